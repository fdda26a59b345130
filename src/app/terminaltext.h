#pragma once

// Text from outside (a session file, a database) made safe for a terminal.

#include <string>
#include <string_view>

// Control characters and DEL shown as \xNN, so hostile text can neither send
// escape sequences to the terminal nor break a line of tab-separated output.
std::string Printable(std::string_view text);
