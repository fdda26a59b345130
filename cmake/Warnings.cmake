# One strong warning set for every target of ours, errors included.
set(TALVANE_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
  -Wsuggest-override -Wold-style-cast -Wcast-align -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TALVANE_WARNINGS -Wduplicated-cond -Wlogical-op -Wuseless-cast)
endif()

function(talvane_warnings target)
  target_compile_options(${target} PRIVATE ${TALVANE_WARNINGS})
endfunction()

add_compile_definitions($<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
