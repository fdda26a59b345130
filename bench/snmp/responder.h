#pragma once

// A small SNMP v2c responder for load tests: it forwards each request it
// has not seen to a real agent, records the reply, and from then on answers
// the same request (request ID aside) from its recording. Bound to 0.0.0.0 it
// answers at every 127.x address, from the address it was asked at, so one
// responder plays any number of hosts at a fraction of an agent's cost.

#include <cstdint>
#include <string>

namespace bench_snmp {

struct ResponderStats {
    std::uint64_t replayed = 0;
    std::uint64_t forwarded = 0;
    std::uint64_t dropped = 0;
};

// Runs until SIGTERM: listens on port, forwards misses to 127.0.0.1:agentPort.
// Prints its counts to stderr at the end.
int RunResponder(int port, int agentPort);

} // namespace bench_snmp
