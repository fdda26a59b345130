# One strong warning set for every target of ours, errors included.
set(TALVANE_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
  -Wsuggest-override -Wold-style-cast -Wcast-align
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TALVANE_WARNINGS -Wduplicated-cond -Wlogical-op -Wuseless-cast)
  # GCC 12 reports null dereferences and overlapping copies inside
  # libstdc++'s std::string once inlining at -O2/-O3 reaches them (bogus
  # warnings of its own, not of our code): checked in unoptimised builds only.
  list(APPEND TALVANE_WARNINGS $<$<CONFIG:Debug>:-Wnull-dereference>
       $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
else()
  list(APPEND TALVANE_WARNINGS -Wnull-dereference)
endif()

function(talvane_warnings target)
  target_compile_options(${target} PRIVATE ${TALVANE_WARNINGS})
endfunction()

add_compile_definitions($<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
