#pragma once

#include <cstdio>
#include <string>
#include <vector>

// talvane --list SESSION.tvf: prints a session file's rules (their texts)
// and its hosts, each with its login, counter source, triggers (resource
// type, index and rule text) and notification switches. Passwords are never
// printed. arguments are the ones after --list.
// Exit code: 0 listed; 1 the file cannot be read, is no session file, or is
// of a newer version; 2 malformed arguments; 3 the file was read only in part
// (damaged, cut short, or more records than can be read): what could be read
// is listed and standard error says how much that was.
int RunListCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);
