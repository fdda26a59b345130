#pragma once

#include <cstdio>
#include <string>
#include <vector>

// talvane --list SESSION.tvf: prints a session file's rules (their texts)
// and its hosts, each with its login, counter source, triggers (resource
// type, index and rule text) and notification switches. Passwords are never
// printed. arguments are the ones after --list.
// Exit code: 0 listed; 1 the file cannot be read, is no session file, is of
// a newer version, or is damaged (what could be read is still listed);
// 2 malformed arguments.
int RunListCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);
