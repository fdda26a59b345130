#pragma once

// Computer discovery: the sources that list the network's domains (or
// workgroups) and, per domain, its computers, standing in for the operating
// system's server browser.
//
// A source answers two questions: which domains it sees now (ListDomains) and
// which computers one of them holds (ListComputers). Both may block on the
// network for a bounded time (a few seconds at most) and return early, with
// DR_STOPPED, once `stop` is set; the caller polls nothing in between.
// ListDomains is called from the scanner thread, ListComputers from the
// domain threads, several at once: every source is safe to call from many
// threads.
//
// Hostile peers: every text a source hands out is valid UTF-8 (invalid bytes
// replaced), at most kMaxNameLength bytes for names and kMaxTextLength bytes
// for descriptions, and a listing holds at most kMaxDomains domains or
// kMaxComputers computers; the rest is dropped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

// Results of the listing operations.
inline constexpr int DR_OK = 0;
inline constexpr int DR_FAILED = -1;  // the source could not list (no peer, no daemon, ...)
inline constexpr int DR_STOPPED = -2; // the stop flag was set while it listed

inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxTextLength = 1024;
inline constexpr std::size_t kMaxDomains = 64;
inline constexpr std::size_t kMaxComputers = 2048;

// Server type bits of a browse list entry.
inline constexpr std::uint32_t SV_TYPE_WORKSTATION = 0x00000001;
inline constexpr std::uint32_t SV_TYPE_SERVER = 0x00000002;
inline constexpr std::uint32_t SV_TYPE_DOMAIN_CTRL = 0x00000008;
inline constexpr std::uint32_t SV_TYPE_DOMAIN_BAKCTRL = 0x00000010;
inline constexpr std::uint32_t SV_TYPE_SERVER_UNIX = 0x00000800;
inline constexpr std::uint32_t SV_TYPE_NT = 0x00001000;
inline constexpr std::uint32_t SV_TYPE_SERVER_NT = 0x00008000;
inline constexpr std::uint32_t SV_TYPE_DOMAIN_ENUM = 0x80000000;
inline constexpr std::uint32_t SV_TYPE_ALL = 0xFFFFFFFF;

// Platform id of a browse list entry (500: NT family).
inline constexpr std::uint32_t PLATFORM_ID_NT = 500;

// One computer of a domain. Sources that know no version leave major and
// minor at 0; a source that knows the system by name (an mDNS record saying
// "Linux") sets systemName, which then is the Windows text as it stands.
struct ComputerInfo {
    std::string name;
    std::uint32_t platformId = 0;
    std::uint32_t majorVersion = 0; // low four bits only
    std::uint32_t minorVersion = 0;
    std::uint32_t typeFlags = 0;
    std::string description;
    std::string systemName;
    std::string windowsText; // derived by WindowsText() when the scanner stores it

    bool operator==(const ComputerInfo&) const = default;
};

class CDiscoverySource {
public:
    virtual ~CDiscoverySource() = default;
    // Short name for messages: "smb", "mdns", "wsd".
    virtual std::string_view Name() const = 0;
    // Domain names in the order the source found them, without duplicates.
    virtual int ListDomains(std::vector<std::string>& domains, const std::atomic<bool>& stop) = 0;
    // The computers of one domain, replacing `computers`. A domain this source
    // does not know gives DR_OK with an empty list.
    virtual int ListComputers(const std::string& domain, std::vector<ComputerInfo>& computers,
                              const std::atomic<bool>& stop) = 0;
};

// The "Windows" column of a computer: role, UNIX server, version name, or
// systemName when the source named the system.
std::string WindowsText(const ComputerInfo& computer);

// Text from a peer made safe to keep: invalid UTF-8 sequences and control
// characters become U+FFFD / are dropped, and the result is cut at a
// character boundary to at most maxBytes bytes.
std::string SanitizePeerText(std::string_view text, std::size_t maxBytes);

// Several sources as one: domains in source order without duplicates (names
// compared exactly); the computers of a domain from every source that lists
// it, a name already given by an earlier source skipped (case-insensitive).
// ListDomains fails only when every source failed.
class CCombinedSource final : public CDiscoverySource {
public:
    explicit CCombinedSource(std::vector<std::unique_ptr<CDiscoverySource>> sources);
    std::string_view Name() const override { return "all"; }
    int ListDomains(std::vector<std::string>& domains, const std::atomic<bool>& stop) override;
    int ListComputers(const std::string& domain, std::vector<ComputerInfo>& computers,
                      const std::atomic<bool>& stop) override;

private:
    std::vector<std::unique_ptr<CDiscoverySource>> m_sources;
};

// Names accepted by CreateSources.
std::vector<std::string> AvailableSourceNames();

// The sources named (empty: every available source), combined. Unknown
// names are reported in `unknown` and left out.
std::unique_ptr<CDiscoverySource> CreateSources(const std::vector<std::string>& names,
                                                std::vector<std::string>* unknown = nullptr);

} // namespace discovery
