#pragma once

// WS-Discovery source: the computers that announce themselves the way
// Windows 10 and later do. ListDomains sends a Probe for devices to the
// multicast group 239.255.255.250:3702 on every IPv4 interface that is up and
// multicast-capable (loopback excluded), collects the ProbeMatches (and Hello
// messages) for the probe window, resolves the transport address of devices
// that did not give one, and reads each device's metadata with an HTTP Get.
// Only a transport address on the same host as the device's own reply is
// contacted, so a reply cannot send us to a third machine. A device whose
// metadata carries a computer entry ("NAME/Workgroup:GROUP") becomes a
// computer of that group; the groups are the domains. Metadata is kept per
// device for a minute, so steady rescans cost one probe.
//
// ListComputers answers from the result of the last ListDomains.

#include "platform/discovery/discovery.h"

#include <chrono>
#include <map>
#include <mutex>

namespace discovery {

class CWsDiscoverySource final : public CDiscoverySource {
public:
    struct Options {
        std::chrono::milliseconds probeWindow{2000};
        std::chrono::milliseconds httpTimeout{1500};
        std::chrono::seconds metadataLifetime{60};
        std::uint16_t port = 3702;
        std::size_t maxDevices = 256;
    };

    CWsDiscoverySource();
    explicit CWsDiscoverySource(const Options& options);

    std::string_view Name() const override { return "wsd"; }
    int ListDomains(std::vector<std::string>& domains, const std::atomic<bool>& stop) override;
    int ListComputers(const std::string& domain, std::vector<ComputerInfo>& computers,
                      const std::atomic<bool>& stop) override;

    // A device as the probe found it.
    struct Device {
        std::string endpoint;
        std::string peerAddress; // where its reply came from
        std::vector<std::string> xaddrs;
    };

private:
    struct CachedMetadata {
        std::string url;
        std::chrono::steady_clock::time_point fetched;
        bool isComputer = false;
        ComputerInfo computer;
        std::string domain;
    };

    int Probe(std::vector<Device>& devices, const std::atomic<bool>& stop) const;
    const CachedMetadata* Describe(const Device& device, const std::atomic<bool>& stop);

    const Options m_options;
    std::mutex m_probeLock;                           // one probe at a time; guards m_metadata
    std::map<std::string, CachedMetadata> m_metadata; // by endpoint
    std::mutex m_resultLock;                          // guards m_domains
    std::vector<std::pair<std::string, std::vector<ComputerInfo>>> m_domains;
};

} // namespace discovery
