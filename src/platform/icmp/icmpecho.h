#pragma once

// CIcmpEcho: one ICMP echo request with a chosen time-to-live, and its answer
// from the target (echo reply) or from a router on the way (time exceeded,
// unreachable). IPv4 and IPv6.
//
// Sockets: a datagram ICMP socket where net.ipv4.ping_group_range admits the
// process's group (no privilege needed; the kernel picks the identifier and
// passes errors through the socket's error queue), else a raw ICMP socket,
// which needs CAP_NET_RAW and sees every ICMP packet of the host, so answers
// are matched by identifier and sequence, for errors in the quoted header.
// The kind is chosen once per address family when the object is made.
//
// Threads: Echo() may be called from any number of threads at once; each
// call opens and closes its own socket.

#include <atomic>
#include <cstdint>
#include <string>

namespace platform {

// Failure codes of Echo (0 when it succeeded).
inline constexpr std::uint32_t ICMP_ERROR_NOT_LOADED = 2;    // no ICMP socket can be opened
inline constexpr std::uint32_t ICMP_ERROR_BAD_REPLY = 59;    // the answer's data was altered
inline constexpr std::uint32_t ICMP_ERROR_NO_NAME = 11001;   // the target does not resolve
inline constexpr std::uint32_t ICMP_ERROR_TIMED_OUT = 11010; // no answer within the timeout
inline constexpr std::uint32_t ICMP_ERROR_SEND = 11050;      // the socket refused the request
inline constexpr std::uint32_t ICMP_ERROR_STOPPED = 1223;    // the stop flag was set

enum IcmpSocketMode {
    ISM_NONE,     // neither kind can be opened
    ISM_DATAGRAM, // unprivileged ICMP datagram socket
    ISM_RAW,      // raw socket (CAP_NET_RAW)
};

// Which socket kinds may be used.
enum IcmpSocketChoice {
    ISC_AUTO,          // datagram where allowed, else raw
    ISC_DATAGRAM_ONLY, // for tests
    ISC_RAW_ONLY,      // for tests
};

// The answer to one request; all zero before a probe.
struct IcmpEchoReply {
    std::string m_strAddress;         // numeric text of the answering node
    int m_nFamily = 0;                // AF_INET or AF_INET6
    std::uint32_t m_nRoundTripTime{}; // milliseconds
    std::uint32_t m_nStatus{};        // IP_SUCCESS, IP_TTL_EXPIRED_TRANSIT, ... (icmpreply.h)
};

struct IcmpEchoOptions {
    int m_nTimeToLive = 128;
    std::uint32_t m_nTimeout = 1000; // ms
    std::size_t m_nDataSize = 32;    // bytes of filler, at most 65500
    std::uint8_t m_nTypeOfService = 0;
    bool m_bDontFragment = false;
    // Polled every 100 ms while waiting; a set flag ends the wait.
    const std::atomic<bool>* m_pStop = nullptr;
};

class CIcmpEcho {
public:
    explicit CIcmpEcho(IcmpSocketChoice choice = ISC_AUTO);

    IcmpSocketMode Mode(int family) const;
    bool IsLoaded() const;
    // A line for the start-up rights note: which kind of socket is used.
    std::string ModeText() const;

    // Sends one request to `target` (numeric address or name; the first
    // address of a name) and waits for the answer that matches it. True when
    // one answer came back intact: `reply` then holds it. False otherwise
    // with `error` set to one of the ICMP_ERROR_ codes.
    bool Echo(const std::string& target, IcmpEchoReply& reply, const IcmpEchoOptions& options,
              std::uint32_t& error) const;

private:
    IcmpSocketMode m_nMode4 = ISM_NONE;
    IcmpSocketMode m_nMode6 = ISM_NONE;
};

// The process's instance (made on first use).
const CIcmpEcho& IcmpEcho();

// Numeric text of the first address of `target` (a numeric address stays as
// it is, in canonical form); empty when the name does not resolve.
std::string ResolveFirstAddress(const std::string& target, int* family = nullptr);

} // namespace platform
