/*
 * Builds ICMP and ICMPv6 echo requests and sorts received packets into the probe's echo reply, an
 * error about the probe, or something unrelated. ParseIcmpAnswer takes the bytes in one of three
 * forms and strips an IPv4 header where one is present. It then either matches an echo reply
 * directly, or digs the quoted request out of an error message and matches that with
 * MatchQuotedEcho, while IcmpErrorStatus turns the error's type and code into a status. Matching
 * rests on the sequence number, on the identifier where matchId asks for it, and on the filler
 * bytes that BuildEchoRequest wrote.
 */
#include "platform/icmp/icmpreply.h"

#include <algorithm>

#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

namespace {

// Standard ICMPv4 message types; the ICMPv6 set below uses other numbers for the same messages, so
// every check picks its set by family.
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpUnreachable = 3;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kIcmpTimeExceeded = 11;
constexpr std::uint8_t kIcmpParamProblem = 12;
constexpr std::uint8_t kIcmp6Unreachable = 1;
constexpr std::uint8_t kIcmp6TooBig = 2;
constexpr std::uint8_t kIcmp6TimeExceeded = 3;
constexpr std::uint8_t kIcmp6ParamProblem = 4;
constexpr std::uint8_t kIcmp6EchoRequest = 128;
constexpr std::uint8_t kIcmp6EchoReply = 129;

// An echo header is type, code, checksum, identifier and sequence, 8 bytes in all. The IPv6 header
// has a fixed 40 bytes, and its byte 6 names the next header, 58 for ICMPv6.
constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kIpv6Header = 40;
constexpr std::uint8_t kNextHeaderIcmp6 = 58;

using Bytes = std::span<const std::uint8_t>;

std::uint16_t Read16(Bytes bytes, std::size_t at)
{
    // Fields are in network byte order, so bytes 0x12, 0x34 read as 0x1234. Every caller checks
    // the length before reading.
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

bool AllFiller(Bytes data)
{
    return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == kEchoFiller; });
}

// Strips an IPv4 header; empty when the bytes do not hold a valid one with
// the given protocol.
Bytes SkipIpv4Header(Bytes packet, std::uint8_t protocol)
{
    // The header length sits in the low nibble and counts 32-bit words: 0x45 gives 20 bytes and
    // 0x4F gives 60. A declared length beyond the buffer is refused, and byte 9 must name the
    // expected protocol.
    if (packet.size() < 20 || (packet[0] >> 4) != 4)
        return {};
    const std::size_t length = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    if (length < 20 || packet.size() < length || packet[9] != protocol)
        return {};
    return packet.subspan(length);
}

bool IsErrorType(int family, std::uint8_t type)
{
    if (family == AF_INET6)
        return type == kIcmp6Unreachable || type == kIcmp6TooBig || type == kIcmp6TimeExceeded ||
               type == kIcmp6ParamProblem;
    return type == kIcmpUnreachable || type == kIcmpTimeExceeded || type == kIcmpParamProblem;
}

// Whether `quoted` begins with our echo request; data beyond the header may
// be cut short by the router but must be filler as far as it goes.
IcmpAnswer MatchQuotedEcho(int family, Bytes quoted, std::uint16_t id, std::uint16_t sequence,
                           bool matchId, std::size_t dataSize)
{
    IcmpAnswer answer;
    const std::uint8_t request = family == AF_INET6 ? kIcmp6EchoRequest : kIcmpEchoRequest;
    // The type must be the request type with code 0, and the full header must be present so the
    // identifier and sequence reads stay in bounds.
    if (quoted.size() < kIcmpHeader || quoted[0] != request || quoted[1] != 0)
        return answer;
    if ((matchId && Read16(quoted, 4) != id) || Read16(quoted, 6) != sequence)
        return answer;
    const Bytes data = quoted.subspan(kIcmpHeader);
    answer.kind = IAK_ERROR;
    // Routers may quote only part of the data, so a shorter quote passes. A quote longer than
    // dataSize, or any byte that is not filler, marks it altered.
    answer.dataIntact = data.size() <= dataSize && AllFiller(data);
    return answer;
}

Bytes QuotedPacket(int family, Bytes error)
{
    // Callers pass only messages of at least kIcmpHeader bytes, so this subspan is in range.
    const Bytes inner = error.subspan(kIcmpHeader);
    if (family == AF_INET)
        return SkipIpv4Header(inner, IPPROTO_ICMP);
    // A quoted IPv6 header is recognised only when ICMPv6 follows it directly; anything else
    // yields an empty span, which MatchQuotedEcho rejects.
    if (inner.size() < kIpv6Header || (inner[0] >> 4) != 6 || inner[6] != kNextHeaderIcmp6)
        return {};
    return inner.subspan(kIpv6Header);
}

} // namespace

std::uint32_t IcmpErrorStatus(int family, std::uint8_t type, std::uint8_t code)
{
    if (family == AF_INET6) {
        switch (type) {
        case kIcmp6Unreachable:
            // ICMPv6 unreachable code 0 (no route) maps to the net status and code 4 (port) to the
            // port status; every other code maps to the host status.
            return code == 4 ? IP_DEST_PORT_UNREACHABLE
                             : (code == 0 ? IP_DEST_NET_UNREACHABLE : IP_DEST_HOST_UNREACHABLE);
        case kIcmp6TooBig:
            return IP_PACKET_TOO_BIG;
        case kIcmp6TimeExceeded:
            return IP_TTL_EXPIRED_TRANSIT;
        case kIcmp6ParamProblem:
            return IP_PARAM_PROBLEM;
        default:
            return IP_GENERAL_FAILURE;
        }
    }
    switch (type) {
    case kIcmpUnreachable:
        // In IPv4, code 4 is "fragmentation needed", so it reports too big; code 1 and all
        // unlisted codes fall to the host status.
        switch (code) {
        case 0:
            return IP_DEST_NET_UNREACHABLE;
        case 2:
            return IP_DEST_PROT_UNREACHABLE;
        case 3:
            return IP_DEST_PORT_UNREACHABLE;
        case 4:
            return IP_PACKET_TOO_BIG;
        default:
            return IP_DEST_HOST_UNREACHABLE;
        }
    case kIcmpTimeExceeded:
        return IP_TTL_EXPIRED_TRANSIT;
    case kIcmpParamProblem:
        return IP_PARAM_PROBLEM;
    default:
        return IP_GENERAL_FAILURE;
    }
}

IcmpAnswer ParseIcmpAnswer(int family, IcmpPacketForm form, Bytes packet, std::uint16_t id,
                           std::uint16_t sequence, bool matchId, std::size_t dataSize)
{
    // Error-queue bytes already begin at the quoted request, so no outer message is parsed.
    if (form == IPF_QUOTED_ECHO)
        return MatchQuotedEcho(family, packet, id, sequence, matchId, dataSize);
    Bytes icmp = packet;
    if (form == IPF_IPV4_PACKET) {
        // The IPv4-packet form never matches an IPv6 probe.
        if (family != AF_INET)
            return {};
        icmp = SkipIpv4Header(packet, IPPROTO_ICMP);
    }
    if (icmp.size() < kIcmpHeader)
        return {};
    const std::uint8_t type = icmp[0];
    const std::uint8_t reply = family == AF_INET6 ? kIcmp6EchoReply : kIcmpEchoReply;
    if (type == reply) {
        IcmpAnswer answer;
        // An echo reply with a non-zero code, or with another probe's numbers, returns IAK_NONE.
        if (icmp[1] != 0 || (matchId && Read16(icmp, 4) != id) || Read16(icmp, 6) != sequence)
            return answer;
        const Bytes data = icmp.subspan(kIcmpHeader);
        answer.kind = IAK_ECHO_REPLY;
        answer.status = IP_SUCCESS;
        // An echo reply must return exactly what was sent: with dataSize 32, a 31- or 33-byte
        // reply, or one with a changed byte, is still an answer but has dataIntact false.
        answer.dataIntact = data.size() == dataSize && AllFiller(data);
        return answer;
    }
    // Our own request seen on a raw socket, and every other type, ends here as IAK_NONE.
    if (!IsErrorType(family, type))
        return {};
    IcmpAnswer answer =
        MatchQuotedEcho(family, QuotedPacket(family, icmp), id, sequence, matchId, dataSize);
    // The status is set only for a matched error; an unmatched one keeps IAK_NONE and the default
    // status.
    if (answer.kind == IAK_ERROR)
        answer.status = IcmpErrorStatus(family, type, icmp[1]);
    return answer;
}

std::vector<std::uint8_t> BuildEchoRequest(int family, std::uint16_t id, std::uint16_t sequence,
                                           std::size_t dataSize)
{
    // The whole buffer is first filled with filler and the header then overwritten; the checksum
    // bytes stay zero while the sum is taken.
    std::vector<std::uint8_t> packet(kIcmpHeader + dataSize, kEchoFiller);
    packet[0] = family == AF_INET6 ? kIcmp6EchoRequest : kIcmpEchoRequest;
    packet[1] = 0;
    packet[2] = packet[3] = 0;
    packet[4] = static_cast<std::uint8_t>(id >> 8);
    packet[5] = static_cast<std::uint8_t>(id & 0xFF);
    packet[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence & 0xFF);
    // The ICMPv6 checksum covers a pseudo-header of addresses, so the kernel computes it.
    if (family == AF_INET6)
        return packet;
    // The sum runs over 16-bit big-endian words, and an odd last byte counts as the high byte of a
    // word padded with zero.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < packet.size(); i += 2)
        sum += static_cast<std::uint32_t>((packet[i] << 8) | packet[i + 1]);
    if (packet.size() % 2 != 0)
        sum += static_cast<std::uint32_t>(packet.back() << 8);
    // Carries are folded back in: 0x1A002 becomes 0xA002 + 0x1 = 0xA003, whose complement 0x5FFC
    // is written as the checksum.
    while ((sum >> 16) != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    packet[2] = static_cast<std::uint8_t>(checksum >> 8);
    packet[3] = static_cast<std::uint8_t>(checksum & 0xFF);
    return packet;
}

} // namespace platform
