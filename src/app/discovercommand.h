#pragma once

#include <cstdio>
#include <string>
#include <vector>

// talvane --discover [--for SECONDS] [--source NAME[,NAME...]]: runs the
// network scanner for SECONDS (default 10) with the named discovery sources
// (default all), then prints what it found as the Find Computers window lists
// it: a tab-separated title line, one line per computer (name, domain or
// workgroup, Windows text, description) and "Searching..." for a domain not
// listed yet, then the two counts. arguments are the ones after --discover.
// Exit code: 0 done, 2 malformed arguments or an unknown source.
int RunDiscoverCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);
