# Scripted hosts are served by the tests' scripted counter provider, which reports
# script errors through GoogleTest.
find_package(GTest REQUIRED)
target_sources(${BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/scriptedprovider.cpp)
target_link_libraries(${BENCH_TARGET} PRIVATE GTest::gtest)
# The floor is written against net-snmp directly.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::NETSNMP_BENCH)
  pkg_check_modules(NETSNMP_BENCH REQUIRED IMPORTED_TARGET netsnmp)
endif()
target_link_libraries(${BENCH_TARGET} PRIVATE PkgConfig::NETSNMP_BENCH)
