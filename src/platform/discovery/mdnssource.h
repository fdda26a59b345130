#pragma once

// DNS-SD / mDNS source: Linux and macOS machines that announce a workstation,
// SSH, SMB or device-info service, listed under the domain "local". It asks
// the local avahi-daemon over D-Bus (Avahi's client library), so it needs no
// privilege and shares the daemon's cache. ListDomains browses the four
// service types for at most the browse window (less once the daemon says it
// has listed everything), resolves each service to its host and reads each
// host's HINFO record; it gives "local" when it found a computer. No daemon:
// DR_FAILED. ListComputers answers from the last ListDomains.
//
// Each listing uses its own client and poll loop on the calling thread.

#include "platform/discovery/discovery.h"

#include <chrono>
#include <mutex>

namespace discovery {

class CMdnsSource final : public CDiscoverySource {
public:
    struct Options {
        std::chrono::milliseconds browseWindow{3000};
    };

    CMdnsSource();
    explicit CMdnsSource(const Options& options);

    std::string_view Name() const override { return "mdns"; }
    int ListDomains(std::vector<std::string>& domains, const std::atomic<bool>& stop) override;
    int ListComputers(const std::string& domain, std::vector<ComputerInfo>& computers,
                      const std::atomic<bool>& stop) override;

private:
    const Options m_options;
    std::mutex m_lock; // guards m_computers
    std::vector<ComputerInfo> m_computers;
};

} // namespace discovery
