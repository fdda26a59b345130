/*
 * Sends one ICMP or ICMPv6 echo request per Echo call and waits either for its answer or for an
 * ICMP error about it. It uses datagram or raw ICMP sockets, whichever the process may open. The
 * socket kind is tested per family once, when CIcmpEcho is built. Echo then resolves the target,
 * opens and configures a fresh socket, and sends a request built by BuildEchoRequest. It polls in
 * 100 ms slices until ParseIcmpAnswer accepts a packet, the deadline passes or the stop flag is
 * set. Datagram sockets report ICMP errors through their error queue and raw sockets report them
 * as ordinary packets, so there are two read paths.
 */
#include "platform/icmp/icmpecho.h"

#include "platform/filedescriptor.h"
#include "platform/icmp/icmpreply.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollSliceMs = 100;
// Echo cuts any larger requested payload to this size.
constexpr std::size_t kMaxDataSize = 65500;

int OpenIcmpSocket(int family, IcmpSocketMode mode)
{
    // Non-blocking, so the reads after each poll never stall; close-on-exec keeps the socket out
    // of child processes.
    const int type = (mode == ISM_RAW ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
    const int protocol = family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    return socket(family, type, protocol);
}

IcmpSocketMode ProbeMode(int family, IcmpSocketChoice choice)
{
    // Datagram sockets are tried before raw ones, skipping whichever the choice excludes; each
    // socket is opened only to learn whether it may be, then closed at once.
    for (const IcmpSocketMode mode : {ISM_DATAGRAM, ISM_RAW}) {
        if ((choice == ISC_DATAGRAM_ONLY && mode != ISM_DATAGRAM) ||
            (choice == ISC_RAW_ONLY && mode != ISM_RAW))
            continue;
        const CFileDescriptor probe(OpenIcmpSocket(family, mode));
        if (probe.Get() >= 0)
            return mode;
    }
    return ISM_NONE;
}

struct Target {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = 0;
};

std::optional<Target> Resolve(const std::string& text)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    Target target;
    // The first IPv4 or IPv6 entry in the resolver's order is taken; when there is none, family
    // stays 0 and the result is nullopt.
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        std::memcpy(&target.address, entry->ai_addr, entry->ai_addrlen);
        target.length = entry->ai_addrlen;
        target.family = entry->ai_family;
        break;
    }
    freeaddrinfo(found);
    if (target.family == 0)
        return std::nullopt;
    return target;
}

std::string NumericText(const sockaddr* address, socklen_t length)
{
    std::array<char, NI_MAXHOST> text{};
    // A failed conversion gives an empty text rather than an error.
    if (getnameinfo(address, length, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return text.data();
}

// Per-process identifier for raw sockets; sequences from one counter so
// that concurrent probes of this process never share a pair.
std::uint16_t RawIdentifier()
{
    // Only the low 16 bits of the process id fit the echo identifier field.
    static const auto id = static_cast<std::uint16_t>(getpid() & 0xFFFF);
    return id;
}

std::uint16_t NextSequence()
{
    static std::atomic<std::uint16_t> sequence{0};
    // fetch_add returns the old value, so the first sequence is 1; after 65535 the counter wraps
    // to 0.
    return static_cast<std::uint16_t>(sequence.fetch_add(1, std::memory_order_relaxed) + 1);
}

bool SetOption(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool ConfigureSocket(int fd, int family, IcmpSocketMode mode, const IcmpEchoOptions& options)
{
    // Each && stops at the first option that fails, and Echo then reports ICMP_ERROR_SEND.
    bool ok = true;
    if (family == AF_INET) {
        ok = ok && SetOption(fd, IPPROTO_IP, IP_TTL, options.m_nTimeToLive);
        ok = ok && SetOption(fd, IPPROTO_IP, IP_TOS, options.m_nTypeOfService);
        // IP_PMTUDISC_DO sets the Don't Fragment bit on outgoing packets; IP_PMTUDISC_DONT lets
        // them be fragmented.
        ok = ok && SetOption(fd, IPPROTO_IP, IP_MTU_DISCOVER,
                             options.m_bDontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
        // With IP_RECVERR, ICMP errors about a datagram socket's requests are queued on its error
        // queue, where ReadErrorQueue reads them; raw sockets get such errors as ordinary packets.
        if (mode == ISM_DATAGRAM)
            ok = ok && SetOption(fd, IPPROTO_IP, IP_RECVERR, 1);
    } else {
        ok = ok && SetOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, options.m_nTimeToLive);
        ok = ok && SetOption(fd, IPPROTO_IPV6, IPV6_TCLASS, options.m_nTypeOfService);
        ok = ok && SetOption(fd, IPPROTO_IPV6, IPV6_DONTFRAG, options.m_bDontFragment ? 1 : 0);
        if (mode == ISM_DATAGRAM)
            ok = ok && SetOption(fd, IPPROTO_IPV6, IPV6_RECVERR, 1);
    }
    return ok;
}

// One probe in flight on its socket.
struct Probe {
    int fd = -1;
    int family = 0;
    IcmpSocketMode mode = ISM_NONE;
    std::uint16_t id = 0;
    std::uint16_t sequence = 0;
    std::size_t dataSize = 0;
};

struct Received {
    IcmpAnswer answer;
    std::string from;
};

// Reads one queued error of a datagram socket: the quoted request and the
// node that reported it.
std::optional<Received> ReadErrorQueue(const Probe& probe)
{
    std::array<std::uint8_t, 2048> data{};
    std::array<char, 512> control{};
    sockaddr_storage peer{};
    iovec vector{data.data(), data.size()};
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // The data read is the request the error quotes; the control messages carry the extended error
    // followed by the reporting node's address.
    const ssize_t size = recvmsg(probe.fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (size < 0)
        return std::nullopt;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        const bool v4 = header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_RECVERR;
        const bool v6 = header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_RECVERR;
        if (!v4 && !v6)
            continue;
        sock_extended_err error{};
        std::memcpy(&error, CMSG_DATA(header), sizeof error);
        // An error that did not come from an ICMP message gives an empty Received with a default
        // answer.
        if (error.ee_origin != SO_EE_ORIGIN_ICMP && error.ee_origin != SO_EE_ORIGIN_ICMP6)
            return Received{};
        // The offender address follows sock_extended_err in the same control data; its length is
        // taken from the probe's family.
        const auto* offender =
            reinterpret_cast<const sockaddr*>(CMSG_DATA(header) + sizeof(sock_extended_err));
        const socklen_t offenderLength =
            probe.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        Received received;
        received.answer = ParseIcmpAnswer(probe.family, IPF_QUOTED_ECHO,
                                          {data.data(), static_cast<std::size_t>(size)}, probe.id,
                                          probe.sequence, false, probe.dataSize);
        // For an error, the status comes from the ICMP type and code in the extended error rather
        // than from the quoted bytes.
        if (received.answer.kind == IAK_ERROR)
            received.answer.status = IcmpErrorStatus(probe.family, error.ee_type, error.ee_code);
        received.from = NumericText(offender, offenderLength);
        return received;
    }
    return Received{};
}

std::optional<Received> ReadAnswer(const Probe& probe)
{
    // Room for the payload plus headers, so an answer as large as the request is not cut short.
    std::vector<std::uint8_t> data(probe.dataSize + 1024);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t size = recvfrom(probe.fd, data.data(), data.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (size < 0)
        return std::nullopt;
    // Raw IPv4 sockets deliver the IP header in front of the ICMP message; raw IPv6 and datagram
    // sockets deliver the ICMP message alone.
    const IcmpPacketForm form =
        probe.mode == ISM_RAW && probe.family == AF_INET ? IPF_IPV4_PACKET : IPF_ICMP;
    Received received;
    received.answer =
        ParseIcmpAnswer(probe.family, form, {data.data(), static_cast<std::size_t>(size)}, probe.id,
                        probe.sequence, probe.mode == ISM_RAW, probe.dataSize);
    received.from = NumericText(reinterpret_cast<const sockaddr*>(&peer), peerLength);
    return received;
}

// Waits for the answer to `probe` until the deadline or the stop flag.
std::optional<Received> AwaitAnswer(const Probe& probe, Clock::time_point deadline,
                                    const std::atomic<bool>* stop, std::uint32_t& error)
{
    for (;;) {
        if (stop != nullptr && stop->load()) {
            error = ICMP_ERROR_STOPPED;
            return std::nullopt;
        }
        // Time left is measured against a deadline fixed at send time: with a 1000 ms time-out and
        // 250 ms gone, left is 750 and the poll waits at most 100, so the stop flag is seen within
        // about 100 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            error = ICMP_ERROR_TIMED_OUT;
            return std::nullopt;
        }
        pollfd entry{probe.fd, POLLIN, 0};
        // A poll time-out, interruption or failure just starts the next pass, which checks the
        // stop flag and the deadline again.
        if (poll(&entry, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs))) <= 0)
            continue;
        std::optional<Received> received;
        // A pending error is read before ordinary data.
        if ((entry.revents & POLLERR) != 0)
            received = ReadErrorQueue(probe);
        else if ((entry.revents & POLLIN) != 0)
            received = ReadAnswer(probe);
        // Failed reads and packets that ParseIcmpAnswer gives kind IAK_NONE are dropped, and the
        // wait goes on until the deadline.
        if (received && received->answer.kind != IAK_NONE)
            return received;
    }
}

} // namespace

// Both families are tested once here; the modes found are kept for every later Echo.
CIcmpEcho::CIcmpEcho(IcmpSocketChoice choice)
    : m_nMode4(ProbeMode(AF_INET, choice)), m_nMode6(ProbeMode(AF_INET6, choice))
{
}

IcmpSocketMode CIcmpEcho::Mode(int family) const
{
    return family == AF_INET6 ? m_nMode6 : m_nMode4;
}

bool CIcmpEcho::IsLoaded() const
{
    return m_nMode4 != ISM_NONE || m_nMode6 != ISM_NONE;
}

std::string CIcmpEcho::ModeText() const
{
    // Describes the IPv4 mode, or the IPv6 mode when IPv4 has none; ISM_NONE for both falls to the
    // default text.
    switch (m_nMode4 != ISM_NONE ? m_nMode4 : m_nMode6) {
    case ISM_DATAGRAM:
        return "Echo probes and trace route use ICMP datagram sockets "
               "(net.ipv4.ping_group_range admits this user).";
    case ISM_RAW:
        return "Echo probes and trace route use raw ICMP sockets (CAP_NET_RAW).";
    default:
        return "Echo probes and trace route are not available: ICMP sockets are closed to this "
               "user (see net.ipv4.ping_group_range, or run with CAP_NET_RAW).";
    }
}

// Each early return sets error and leaves reply untouched; CFileDescriptor closes the socket on
// every path.
bool CIcmpEcho::Echo(const std::string& target, IcmpEchoReply& reply,
                     const IcmpEchoOptions& options, std::uint32_t& error) const
{
    if (!IsLoaded()) {
        error = ICMP_ERROR_NOT_LOADED;
        return false;
    }
    const std::optional<Target> address = Resolve(target);
    if (!address) {
        error = ICMP_ERROR_NO_NAME;
        return false;
    }
    Probe probe;
    probe.family = address->family;
    probe.mode = Mode(probe.family);
    probe.dataSize = std::min(options.m_nDataSize, kMaxDataSize);
    // One family can lack a socket kind while the other has one, and opening can fail now though
    // it worked at start-up; both give ICMP_ERROR_NOT_LOADED.
    const CFileDescriptor socket(probe.mode == ISM_NONE ? -1
                                                        : OpenIcmpSocket(probe.family, probe.mode));
    if (socket.Get() < 0) {
        error = ICMP_ERROR_NOT_LOADED;
        return false;
    }
    probe.fd = socket.Get();
    probe.id = RawIdentifier();
    probe.sequence = NextSequence();
    if (!ConfigureSocket(probe.fd, probe.family, probe.mode, options)) {
        error = ICMP_ERROR_SEND;
        return false;
    }
    const std::vector<std::uint8_t> request =
        BuildEchoRequest(probe.family, probe.id, probe.sequence, probe.dataSize);
    // The clock is read before sendto, so both the deadline and the round-trip time include the
    // send itself.
    const Clock::time_point sent = Clock::now();
    if (sendto(probe.fd, request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&address->address), address->length) < 0) {
        error = ICMP_ERROR_SEND;
        return false;
    }
    const std::optional<Received> received = AwaitAnswer(
        probe, sent + std::chrono::milliseconds(options.m_nTimeout), options.m_pStop, error);
    if (!received)
        return false;
    // An answer that ParseIcmpAnswer does not mark as intact fails with ICMP_ERROR_BAD_REPLY even
    // though it arrived.
    if (!received->answer.dataIntact) {
        error = ICMP_ERROR_BAD_REPLY;
        return false;
    }
    reply.m_strAddress = received->from;
    reply.m_nFamily = probe.family;
    // Whole milliseconds, truncated: an answer after 0.8 ms reports 0.
    reply.m_nRoundTripTime = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
    // An ICMP error about the request can also end in true; m_nStatus is then what tells it apart
    // from an echo reply.
    reply.m_nStatus = received->answer.status;
    error = 0;
    return true;
}

const CIcmpEcho& IcmpEcho()
{
    // Built on first use under C++'s thread-safe static initialisation, so the socket tests run
    // once per process.
    static const CIcmpEcho echo;
    return echo;
}

// Empty when the name does not resolve; *family is written only on success.
std::string ResolveFirstAddress(const std::string& target, int* family)
{
    const std::optional<Target> address = Resolve(target);
    if (!address)
        return {};
    if (family != nullptr)
        *family = address->family;
    return NumericText(reinterpret_cast<const sockaddr*>(&address->address), address->length);
}

} // namespace platform
