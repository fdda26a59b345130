#pragma once

// Echo requests and the ICMP packets that answer them, as bytes. Pure
// functions with no sockets, so the parser can be fuzzed and tested on
// fixtures. Every length is checked against the buffer; nothing here reads
// past `packet`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// Status of an answer, in the numbering the trace and its callers use.
inline constexpr std::uint32_t IP_SUCCESS = 0;
inline constexpr std::uint32_t IP_DEST_NET_UNREACHABLE = 11002;
inline constexpr std::uint32_t IP_DEST_HOST_UNREACHABLE = 11003;
inline constexpr std::uint32_t IP_DEST_PROT_UNREACHABLE = 11004;
inline constexpr std::uint32_t IP_DEST_PORT_UNREACHABLE = 11005;
inline constexpr std::uint32_t IP_PACKET_TOO_BIG = 11009;
inline constexpr std::uint32_t IP_REQ_TIMED_OUT = 11010;
inline constexpr std::uint32_t IP_TTL_EXPIRED_TRANSIT = 11013;
inline constexpr std::uint32_t IP_PARAM_PROBLEM = 11015;
inline constexpr std::uint32_t IP_GENERAL_FAILURE = 11050;

// The filler of every request's data ('E').
inline constexpr std::uint8_t kEchoFiller = 0x45;

// How the received bytes begin.
enum IcmpPacketForm {
    IPF_IPV4_PACKET, // IPv4 header, then ICMP (raw IPv4 sockets)
    IPF_ICMP,        // ICMP or ICMPv6 message (datagram sockets, raw IPv6)
    IPF_QUOTED_ECHO, // the echo request an error refers to (a datagram socket's error queue)
};

enum IcmpAnswerKind {
    IAK_NONE,       // not an answer to the probe (another probe's, our own request, junk)
    IAK_ECHO_REPLY, // the target answered
    IAK_ERROR,      // a router or the target reported an error about the probe
};

struct IcmpAnswer {
    IcmpAnswerKind kind = IAK_NONE;
    std::uint32_t status = IP_GENERAL_FAILURE;
    // False when the echoed or quoted data differs from the request's data.
    bool dataIntact = false;
};

// The status for an ICMP (family AF_INET) or ICMPv6 (AF_INET6) error type
// and code.
std::uint32_t IcmpErrorStatus(int family, std::uint8_t type, std::uint8_t code);

// Parses `packet` as an answer to the echo request (`id`, `sequence`,
// `dataSize` filler bytes). `matchId` is false where the kernel chose and
// already matched the identifier (datagram sockets).
IcmpAnswer ParseIcmpAnswer(int family, IcmpPacketForm form, std::span<const std::uint8_t> packet,
                           std::uint16_t id, std::uint16_t sequence, bool matchId,
                           std::size_t dataSize);

// An echo request with `dataSize` filler bytes. The IPv4 checksum is filled
// in; ICMPv6 checksums are the kernel's.
std::vector<std::uint8_t> BuildEchoRequest(int family, std::uint16_t id, std::uint16_t sequence,
                                           std::size_t dataSize);

} // namespace platform
