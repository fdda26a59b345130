# libcurl's SMTP client is the peer the delivery benchmarks compare with.
find_package(CURL REQUIRED)
target_link_libraries(${BENCH_TARGET} PRIVATE CURL::libcurl)
