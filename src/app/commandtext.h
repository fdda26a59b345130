#pragma once

// Text in and out of the command-line commands (--list, --log, --probe,
// --traceroute).

#include <string>
#include <string_view>

// Text from outside (a session file, a database) made safe for a terminal:
// control characters and DEL shown as \xNN, so hostile text can neither send
// escape sequences to the terminal nor break a line of tab-separated output.
std::string Printable(std::string_view text);

// A number argument: decimal digits only (at most nine), within low..high.
bool ParseNumber(const std::string& text, int low, int high, int& value);
