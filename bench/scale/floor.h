#pragma once

#include <string>
#include <vector>

namespace bench_scale {

// Samples hostCount SNMP hosts (at addresses[i], port) on the collectors'
// schedule with a plain net-snmp loop on one thread for `seconds` after a
// three-second ramp, and prints "start" and "window" lines like the
// benchmark's own. 0 when it ran.
int RunFloor(int hostCount, int seconds, int port, const std::vector<std::string>& addresses);

} // namespace bench_scale
