# The hand-written comparison client talks to net-snmp directly.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::NETSNMP_BENCH)
  pkg_check_modules(NETSNMP_BENCH REQUIRED IMPORTED_TARGET netsnmp)
endif()
target_link_libraries(${BENCH_TARGET} PRIVATE PkgConfig::NETSNMP_BENCH)
