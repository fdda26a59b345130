#pragma once

// The three-hop network of the trace tests (tests/support/tracenet.sh):
// routers r1 and r2 (r2 silent) and the target b around the test process's
// own network namespace.
//
//   hop 1  192.0.2.2     2001:db8:1::2   answers
//   hop 2  198.51.100.2  2001:db8:2::2   sends no ICMP
//   hop 3  203.0.113.2   2001:db8:3::2   the target

#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* kTraceHop1 = "192.0.2.2";
inline constexpr const char* kTraceTarget = "203.0.113.2";
inline constexpr const char* kTraceHop1V6 = "2001:db8:1::2";
inline constexpr const char* kTraceTargetV6 = "2001:db8:3::2";

// Moves the calling thread (call it from main before any thread starts, or
// from the first test) into a new network namespace with loopback up, so
// parallel test processes cannot see each other's links. False when that
// is not allowed (not root).
bool EnterOwnNetwork();

// Allows unprivileged ICMP datagram sockets in this namespace (or closes
// them again): net.ipv4.ping_group_range.
bool SetPingGroupRange(bool open);

class CTraceNetwork {
public:
    // `script`: tests/support/tracenet.sh of the source tree.
    explicit CTraceNetwork(const std::filesystem::path& script);
    // Ends the namespaces' holders; their links go with them.
    ~CTraceNetwork();
    CTraceNetwork(const CTraceNetwork&) = delete;
    CTraceNetwork& operator=(const CTraceNetwork&) = delete;

    bool Up() const { return m_bUp; }
    // The script's error output when it failed.
    const std::string& Error() const { return m_strError; }

private:
    std::filesystem::path m_script;
    std::filesystem::path m_pidFile;
    bool m_bUp = false;
    std::string m_strError;
};

// The hops of `traceroute -I -n` to `target` in this namespace: per line the
// hop's address, or "*" when no probe of the hop was answered. Empty when
// the tool failed.
std::vector<std::string> ReferenceTrace(const std::string& target);

#ifdef TALVANE_SOURCE_DIR
inline std::filesystem::path TraceNetScript()
{
    return std::filesystem::path(TALVANE_SOURCE_DIR) / "tests" / "support" / "tracenet.sh";
}
#endif
