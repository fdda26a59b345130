# Scripted hosts are served by the tests' scripted counter provider, which reports
# script errors through GoogleTest.
find_package(GTest REQUIRED)
target_sources(${BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/scriptedprovider.cpp
                                       ${PROJECT_SOURCE_DIR}/tests/support/scriptedprompt.cpp)
target_link_libraries(${BENCH_TARGET} PRIVATE GTest::gtest)
