# LLVM's linker where the compiler can use it: the test programs are large
# (debug information, sanitizers, Qt) and lld links them about three times as
# fast as the default linker. TALVANE_LINKER=default keeps the default one.
include(CheckLinkerFlag)
set(TALVANE_LINKER "lld" CACHE STRING "Linker for every target: lld or default")
if(TALVANE_LINKER STREQUAL "lld")
  check_linker_flag(CXX "-fuse-ld=lld" TALVANE_HAVE_LLD)
  if(TALVANE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
