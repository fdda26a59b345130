# pugixml parses the same session text side by side with CXmlDocument.
find_package(pugixml REQUIRED)
target_link_libraries(${BENCH_TARGET} PRIVATE pugixml::pugixml)
