#pragma once

// `talvane --headless [SESSION.tvf] [--for SECONDS]`: everything the main
// window does, without windows. Host-log entries at or above the logging
// level are printed as they happen, a status table every second; questions
// get their safe default; SIGINT, SIGTERM or the end of SECONDS end the run
// with the orderly shutdown. Settings whose file changes (talvane --config)
// take effect at the next second; SIGHUP reloads the settings and, when its
// file changed, the session.

#include <cstdio>
#include <span>
#include <string>
#include <vector>

class CHost;

// The status table printed every second: a "--- stamp ---" line, a header,
// then per host its name (its address with showIp) and the current texts of
// "All" for Load, Used, Pagefile, Free, Receive and Send, or its status text
// while it has no data ("(no hosts)" without hosts). Every column is as wide
// as its widest value (never narrower than before: 24, 7, 11, 9, 16, 12), so
// no value is cut; unknown values read "N/A".
std::string FormatStatusTable(const std::vector<CHost*>& hosts, bool showIp,
                              const std::string& stamp);

// The session opened when none is given: this computer.
std::string DefaultSessionPath(const char* argv0);

// args: the words after --headless. Returns the exit code: 0; 1 the session
// could not be opened (or another instance did not answer); 2 malformed
// arguments; 3 the session file was read only in part (its warning is on
// standard error; the hosts that were read are watched until the end).
int RunHeadless(std::span<char* const> args, const char* argv0, std::FILE* out, std::FILE* err);
