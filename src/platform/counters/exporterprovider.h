#pragma once

// Counters of a host read from its metric exporter over HTTP(S): a node
// exporter (Linux and other Unix systems, port 9100 by default) or a Windows
// exporter (port 9182), told apart by the names the exposition holds. See the
// table at the top of exporterprovider.cpp for the source of every counter.

#include "platform/counters/exposition.h"
#include "platform/counters/provider.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace counters::exporter {

inline constexpr int kDefaultPort = 9100;

// Fetches one exposition into body. Returns CS_SUCCESS, or the status the
// collection fails with (CS_CONNECT_FAILED, CS_TIMEOUT, CS_INVALID_DATA for a
// reply over the byte limit or not 200). abort is set when the provider goes
// away: a fetch should stop soon after.
using Fetch = std::function<Status(std::string& body, const std::atomic<bool>& abort)>;

// Where an exposition is fetched: http://host:port/metrics, or
// https://host:port/metrics with the server's certificate verified against
// host.
struct Endpoint {
    std::string host; // a name, a dotted IPv4 address or an IPv6 address (no brackets)
    int port = kDefaultPort;
    bool tls = false;
    std::string caFile; // TLS: trust only this PEM file; empty: the system's certificates
};

// The fetch of the endpoint's /metrics, bounded by the limits' byte count
// and by timeoutMs for the whole request.
Fetch HttpFetch(const Endpoint& endpoint, const expo::Limits& limits, long timeoutMs);
// The same over HTTP.
Fetch HttpFetch(const std::string& address, int port, const expo::Limits& limits, long timeoutMs);

// A provider reading the expositions fetch gives.
std::unique_ptr<ICounterProvider> CreateProvider(Fetch fetch, expo::Limits limits = {});

} // namespace counters::exporter
