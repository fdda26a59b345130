#pragma once

#include "platform/icmp/traceroute.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

// The six cells of a hop's row in the Trace Route window and on the console:
// hop number, host name, address, and minimum, average and maximum ("*" for
// a hop without answers, else "%d ms").
std::array<std::string, 6> TraceRowTexts(const platform::CTraceHop& hop);

// The column titles of that table.
const std::array<const char*, 6>& TraceColumnTitles();

// talvane --traceroute HOST [--max-hops N] [--timeout MS] [--probes N]:
// traces the route to HOST (defaults 30 hops, 1000 ms, 3 probes per hop,
// as the Trace Route window) and prints the window's table, one row per hop
// as soon as its name is known. Exit code: 0 the trace ran (whether or not
// the target answered), 1 the host does not resolve (message 57400),
// 2 malformed arguments.
int RunTraceRouteCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);
