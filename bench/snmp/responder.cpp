/*
 * Sits between SNMP v1/v2c clients and a loopback agent and answers repeated requests from memory.
 * Each datagram is parsed only far enough to cut out its request-id element. The rest of the
 * request keys a table of recorded replies: a hit is answered at once with the client's request ID
 * put back, and a miss is sent to the agent under a fresh ID of the responder's own. RunResponder
 * owns both tables and runs one poll loop over the client-facing and agent-facing sockets until a
 * signal sets g_stop.
 */
#include "responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench_snmp {

namespace {

// Set only from the signal handlers; the loop checks it after each poll, so it stops within one
// 200 ms timeout.
std::atomic<bool> g_stop{false};

// One BER element: tag, and where its contents start and end.
struct Tlv {
    std::uint8_t tag = 0;
    std::size_t start = 0; // of the tag
    std::size_t body = 0;  // of the contents
    std::size_t end = 0;   // one past the contents
};

// Reads a single-byte tag and a definite length, short or long form with up to four length bytes;
// fails if the header or contents pass limit. Example: 30 82 01 00 gives len 256, body at+4, end
// at+260. Indefinite length (0x80) fails because n is 0.
std::optional<Tlv> ReadTlv(const std::string& m, std::size_t at, std::size_t limit)
{
    if (at + 2 > limit)
        return std::nullopt;
    Tlv t;
    t.tag = static_cast<std::uint8_t>(m[at]);
    t.start = at;
    std::size_t p = at + 1;
    std::size_t len = static_cast<std::uint8_t>(m[p++]);
    if (len & 0x80) {
        const std::size_t n = len & 0x7F;
        if (n == 0 || n > 4 || p + n > limit)
            return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i)
            len = (len << 8) | static_cast<std::uint8_t>(m[p++]);
    }
    if (p + len > limit)
        return std::nullopt;
    t.body = p;
    t.end = p + len;
    return t;
}

// Writes the shortest definite form for lengths below 2^24, e.g. 200 as 81 C8 and 300 as 82 01 2C.
void PutLength(std::string& out, std::size_t len)
{
    if (len < 0x80) {
        out += static_cast<char>(len);
    } else if (len < 0x100) {
        out += static_cast<char>(0x81);
        out += static_cast<char>(len);
    } else if (len < 0x10000) {
        out += static_cast<char>(0x82);
        out += static_cast<char>(len >> 8);
        out += static_cast<char>(len & 0xFF);
    } else {
        out += static_cast<char>(0x83);
        out += static_cast<char>(len >> 16);
        out += static_cast<char>((len >> 8) & 0xFF);
        out += static_cast<char>(len & 0xFF);
    }
}

std::string Wrap(std::uint8_t tag, const std::string& body)
{
    std::string out(1, static_cast<char>(tag));
    PutLength(out, body.size());
    return out + body;
}

// A v1/v2c message split around its request ID.
struct Message {
    std::string head; // version and community elements, verbatim
    std::uint8_t pduTag = 0;
    std::string requestId; // the request-id element, verbatim
    std::string rest;      // error status, error index, varbinds
};

// Walks SEQUENCE, version INTEGER, community OCTET STRING, a context-constructed PDU (tag A0 to
// BF), then the request-id INTEGER. Any bytes after the PDU or after the outer sequence are
// dropped.
std::optional<Message> Split(const std::string& m)
{
    auto seq = ReadTlv(m, 0, m.size());
    if (!seq || seq->tag != 0x30)
        return std::nullopt;
    auto version = ReadTlv(m, seq->body, seq->end);
    if (!version || version->tag != 0x02)
        return std::nullopt;
    auto community = ReadTlv(m, version->end, seq->end);
    if (!community || community->tag != 0x04)
        return std::nullopt;
    auto pdu = ReadTlv(m, community->end, seq->end);
    if (!pdu || (pdu->tag & 0xE0) != 0xA0)
        return std::nullopt;
    auto reqid = ReadTlv(m, pdu->body, pdu->end);
    if (!reqid || reqid->tag != 0x02)
        return std::nullopt;
    Message msg;
    msg.head = m.substr(seq->body, community->end - seq->body);
    msg.pduTag = pdu->tag;
    msg.requestId = m.substr(reqid->start, reqid->end - reqid->start);
    msg.rest = m.substr(reqid->end, pdu->end - reqid->end);
    return msg;
}

// Lengths are encoded again, so a request-id element of another size still gives correct outer
// lengths.
std::string Join(const Message& msg)
{
    return Wrap(0x30, msg.head + Wrap(msg.pduTag, msg.requestId + msg.rest));
}

// Everything but the request ID, so the same request with a new ID matches; the PDU tag keeps a
// GetNext apart from a Get on the same varbinds.
std::string KeyOf(const Message& request)
{
    return request.head + static_cast<char>(request.pduTag) + request.rest;
}

// What is needed to answer a forwarded request: where to send it, which local address to send it
// from, which key to record under and the client's own request-id element to put back.
struct Pending {
    sockaddr_in client{};
    in_addr local{};
    std::string key;
    std::string clientRequestId;
};

int OpenSocket(int port, bool pktinfo)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    if (pktinfo)
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // A nonzero port listens on every address; port 0 gives a loopback socket on a kernel-chosen
    // port, used toward the agent.
    addr.sin_addr.s_addr = htonl(port != 0 ? INADDR_ANY : INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Answers from the address the request was sent to.
void Reply(int fd, const std::string& data, const sockaddr_in& to, const in_addr& from)
{
    iovec iov{const_cast<char*>(data.data()), data.size()};
    // Room for exactly one in_pktinfo; its ipi_spec_dst sets the reply's source address, and the
    // zero interface index leaves the choice of interface to routing.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = from;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    sendmsg(fd, &msg, 0);
}

} // namespace

int RunResponder(int port, int agentPort)
{
    signal(SIGTERM, [](int) { g_stop = true; });
    signal(SIGINT, [](int) { g_stop = true; });
    const int server = OpenSocket(port, true);
    const int upstream = OpenSocket(0, false);
    if (server < 0 || upstream < 0) {
        std::perror("responder: socket");
        return 1;
    }
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    agent.sin_port = htons(static_cast<std::uint16_t>(agentPort));

    std::unordered_map<std::string, Message> recorded; // key -> reply
    std::map<std::string, Pending> pending;            // our request ID -> waiting client
    // Four-byte IDs with a non-zero top byte: BER encodes them as they are,
    // so the agent's reply carries the same bytes.
    std::uint32_t nextId = 0x01000000;
    ResponderStats stats;
    std::string buffer(65536, '\0');

    pollfd fds[2] = {{server, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!g_stop.load()) {
        // A timeout, or a signal interrupting poll, loops back to the g_stop check.
        if (poll(fds, 2, 200) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in client{};
            iovec iov{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[256];
            msghdr msg{};
            msg.msg_name = &client;
            msg.msg_namelen = sizeof client;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(server, &msg, 0);
            if (n > 0) {
                in_addr local{};
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        in_pktinfo info{};
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        local = info.ipi_addr;
                    }
                const std::string request(buffer.data(), static_cast<std::size_t>(n));
                auto parsed = Split(request);
                if (!parsed) {
                    ++stats.dropped;
                } else if (auto hit = recorded.find(KeyOf(*parsed)); hit != recorded.end()) {
                    // A copy, so the stored reply keeps the agent's ID and every replay gets the
                    // ID of its own client.
                    Message reply = hit->second;
                    reply.requestId = parsed->requestId;
                    Reply(server, Join(reply), client, local);
                    ++stats.replayed;
                } else {
                    // Ask the agent with an ID of our own; the reply is recorded.
                    Message forward = *parsed;
                    const std::uint32_t id = nextId++;
                    // Keeps the top byte in 01 to 7E: never zero, so no leading byte can be
                    // dropped, and below 80, so no sign byte is needed. Every ID is then four
                    // content bytes, e.g. 0x01000000 is 02 04 01 00 00 00.
                    if (nextId >= 0x7F000000)
                        nextId = 0x01000000;
                    std::string idBody;
                    for (int shift = 24; shift >= 0; shift -= 8)
                        idBody += static_cast<char>((id >> shift) & 0xFF);
                    forward.requestId = Wrap(0x02, idBody);
                    // Keyed by the whole encoded element, the bytes the agent sends back in its
                    // reply; after the counter wraps, a reused ID replaces an older entry.
                    pending[forward.requestId] =
                        Pending{client, local, KeyOf(*parsed), parsed->requestId};
                    const std::string out = Join(forward);
                    sendto(upstream, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&agent),
                           sizeof agent);
                    ++stats.forwarded;
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = recv(upstream, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                auto parsed = Split(std::string(buffer.data(), static_cast<std::size_t>(n)));
                // A reply that does not parse, or whose ID is not pending, is ignored.
                auto it = parsed ? pending.find(parsed->requestId) : pending.end();
                if (it != pending.end()) {
                    // Recorded under the request's key, so later identical requests are replayed;
                    // a second reply for the same key replaces the first.
                    recorded[it->second.key] = *parsed;
                    Message reply = *parsed;
                    reply.requestId = it->second.clientRequestId;
                    Reply(server, Join(reply), it->second.client, it->second.local);
                    pending.erase(it);
                }
            }
        }
    }
    // Counts for the whole run, printed once the loop ends.
    std::fprintf(stderr, "responder: %llu replayed, %llu forwarded, %llu dropped, %zu recorded\n",
                 static_cast<unsigned long long>(stats.replayed),
                 static_cast<unsigned long long>(stats.forwarded),
                 static_cast<unsigned long long>(stats.dropped), recorded.size());
    close(server);
    close(upstream);
    return 0;
}

} // namespace bench_snmp
