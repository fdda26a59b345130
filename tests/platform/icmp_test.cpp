// Echo requests and trace routes over real ICMP sockets in a private
// three-hop network (tests/support/tracenet.sh), in both socket kinds and
// both address families, checked against `traceroute -I`; and the answer
// parser on hand-made packets.

#include "platform/icmp/icmpecho.h"
#include "platform/icmp/icmpreply.h"
#include "platform/icmp/traceroute.h"
#include "support/tracenet.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>

using namespace platform;

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- the parser ----------------------------------------------------------------

Bytes Ipv4Header(std::size_t payload, std::uint8_t protocol = IPPROTO_ICMP)
{
    // Builds a minimal 20-byte IPv4 header: 0x45 is version 4 with a 5-word header, bytes 2 and 3
    // hold the big-endian total length, byte 8 is the TTL and byte 9 the protocol. For example, a
    // payload of 40 gives a total of 60, stored as 0x00 0x3C. The checksum and addresses stay
    // zero.
    Bytes header(20, 0);
    header[0] = 0x45;
    header[2] = static_cast<std::uint8_t>((20 + payload) >> 8);
    header[3] = static_cast<std::uint8_t>((20 + payload) & 0xFF);
    header[8] = 64;
    header[9] = protocol;
    return header;
}

Bytes Ipv6Header(std::size_t payload)
{
    // Builds a 40-byte IPv6 header with version 6 in the top nibble, the big-endian payload length
    // in bytes 4 and 5, next header 58 (ICMPv6) and hop limit 64. The addresses stay zero.
    Bytes header(40, 0);
    header[0] = 0x60;
    header[4] = static_cast<std::uint8_t>(payload >> 8);
    header[5] = static_cast<std::uint8_t>(payload & 0xFF);
    header[6] = 58;
    header[7] = 64;
    return header;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    // Concatenates the parts in the order given, so callers can stack an IP header in front of an
    // ICMP message.
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An echo reply as the target sends it back: the request with type changed.
Bytes EchoReply(int family, std::uint16_t id, std::uint16_t sequence, std::size_t size)
{
    // Only the type byte changes, so identifier, sequence and data are exactly those of the
    // request. 129 is the ICMPv6 echo reply type and 0 the ICMPv4 one.
    Bytes reply = BuildEchoRequest(family, id, sequence, size);
    reply[0] = family == AF_INET6 ? 129 : 0;
    return reply;
}

// An ICMP error quoting `quotedBytes` of the request's ICMP part.
Bytes ErrorAbout(int family, std::uint8_t type, std::uint8_t code, std::uint16_t id,
                 std::uint16_t sequence, std::size_t quotedBytes)
{
    // The request always carries 32 data bytes before it is cut to `quotedBytes`. Its 8-byte ICMP
    // header is included in that count, so 8 quotes only the header with its id and sequence, and
    // 40 quotes everything.
    Bytes request = BuildEchoRequest(family, id, sequence, 32);
    request.resize(quotedBytes);
    // An 8-byte ICMP error header with type and code, then a zero checksum and four zero bytes.
    const Bytes head = {type, code, 0, 0, 0, 0, 0, 0};
    // The quoted IP header always declares 40 bytes, the full 8 + 32 of the request, even when
    // fewer are quoted.
    const Bytes inner = family == AF_INET6 ? Ipv6Header(40) : Ipv4Header(40);
    return Join({head, inner, request});
}

TEST(IcmpAnswerParse, TableOfPackets)
{
    constexpr std::uint16_t id = 0x1234;
    constexpr std::uint16_t seq = 7;
    // Changing the last data byte keeps the length right, so the parser must compare contents to
    // report the data as not intact.
    Bytes altered = EchoReply(AF_INET, id, seq, 32);
    altered.back() = 'X';
    // Dropping 4 bytes leaves 28 of the 32 expected data bytes.
    Bytes shortReply = EchoReply(AF_INET, id, seq, 32);
    shortReply.resize(shortReply.size() - 4);
    Bytes badHeader = Join({Ipv4Header(40), EchoReply(AF_INET, id, seq, 32)});
    // The header-length nibble counts 32-bit words, so 4 means 16 bytes, below the 20-byte minimum
    // of an IPv4 header.
    badHeader[0] = 0x44; // header length 16: invalid
    // Each row gives the packet, where it starts (`form`), and whether the identifier must match.
    // The last three fields are the expected kind, status and data-intact flag.
    const struct {
        const char* name;
        int family;
        IcmpPacketForm form;
        Bytes packet;
        bool matchId;
        IcmpAnswerKind kind;
        std::uint32_t status;
        bool intact;
    } cases[] = {
        {"v4 reply after IP header", AF_INET, IPF_IPV4_PACKET,
         Join({Ipv4Header(40), EchoReply(AF_INET, id, seq, 32)}), true, IAK_ECHO_REPLY, IP_SUCCESS,
         true},
        {"v4 reply, other sequence", AF_INET, IPF_IPV4_PACKET,
         Join({Ipv4Header(40), EchoReply(AF_INET, id, seq + 1, 32)}), true, IAK_NONE, 0, false},
        {"v4 reply, other identifier", AF_INET, IPF_IPV4_PACKET,
         Join({Ipv4Header(40), EchoReply(AF_INET, id + 1, seq, 32)}), true, IAK_NONE, 0, false},
        {"identifier ignored for datagram sockets", AF_INET, IPF_ICMP,
         EchoReply(AF_INET, id + 1, seq, 32), false, IAK_ECHO_REPLY, IP_SUCCESS, true},
        {"our own request looped back", AF_INET, IPF_IPV4_PACKET,
         Join({Ipv4Header(40), BuildEchoRequest(AF_INET, id, seq, 32)}), true, IAK_NONE, 0, false},
        {"reply with altered data", AF_INET, IPF_ICMP, altered, true, IAK_ECHO_REPLY, IP_SUCCESS,
         false},
        {"reply cut short", AF_INET, IPF_ICMP, shortReply, true, IAK_ECHO_REPLY, IP_SUCCESS, false},
        {"v4 time exceeded quoting 8 bytes", AF_INET, IPF_IPV4_PACKET,
         Join({Ipv4Header(56), ErrorAbout(AF_INET, 11, 0, id, seq, 8)}), true, IAK_ERROR,
         IP_TTL_EXPIRED_TRANSIT, true},
        {"v4 time exceeded quoting all data", AF_INET, IPF_IPV4_PACKET,
         Join({Ipv4Header(80), ErrorAbout(AF_INET, 11, 0, id, seq, 40)}), true, IAK_ERROR,
         IP_TTL_EXPIRED_TRANSIT, true},
        {"v4 time exceeded about another probe", AF_INET, IPF_IPV4_PACKET,
         Join({Ipv4Header(56), ErrorAbout(AF_INET, 11, 0, id, seq + 9, 8)}), true, IAK_NONE, 0,
         false},
        {"v4 host unreachable", AF_INET, IPF_ICMP, ErrorAbout(AF_INET, 3, 1, id, seq, 8), true,
         IAK_ERROR, IP_DEST_HOST_UNREACHABLE, true},
        {"v4 error quoting too little", AF_INET, IPF_ICMP, ErrorAbout(AF_INET, 11, 0, id, seq, 6),
         true, IAK_NONE, 0, false},
        {"v4 invalid header length", AF_INET, IPF_IPV4_PACKET, badHeader, true, IAK_NONE, 0, false},
        {"v6 reply", AF_INET6, IPF_ICMP, EchoReply(AF_INET6, id, seq, 32), true, IAK_ECHO_REPLY,
         IP_SUCCESS, true},
        {"v6 time exceeded", AF_INET6, IPF_ICMP, ErrorAbout(AF_INET6, 3, 0, id, seq, 40), true,
         IAK_ERROR, IP_TTL_EXPIRED_TRANSIT, true},
        {"v6 packet too big", AF_INET6, IPF_ICMP, ErrorAbout(AF_INET6, 2, 0, id, seq, 8), true,
         IAK_ERROR, IP_PACKET_TOO_BIG, true},
        {"v4 reply read as v6", AF_INET6, IPF_ICMP, EchoReply(AF_INET, id, seq, 32), true, IAK_NONE,
         0, false},
        {"quoted request from an error queue", AF_INET, IPF_QUOTED_ECHO,
         BuildEchoRequest(AF_INET, 999, seq, 32), false, IAK_ERROR, IP_GENERAL_FAILURE, true},
        {"empty", AF_INET, IPF_ICMP, {}, true, IAK_NONE, 0, false},
        {"three bytes", AF_INET, IPF_IPV4_PACKET, {0x45, 0, 0}, true, IAK_NONE, 0, false},
    };
    // Status and intactness are only checked when an answer was expected, since an IAK_NONE result
    // carries nothing to compare.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The final 32 is the data size the request was sent with; the altered and cut-short rows
        // are judged against it.
        const IcmpAnswer answer =
            ParseIcmpAnswer(c.family, c.form, c.packet, id, seq, c.matchId, 32);
        EXPECT_EQ(answer.kind, c.kind);
        if (c.kind == IAK_NONE)
            continue;
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.dataIntact, c.intact);
    }
}

// Checks the request checksum independently: a correct one's-complement checksum makes the sum
// over the whole message come out as 0xFFFF. Sizes 0, 1, 32 and 33 cover empty data and an odd
// trailing byte.
TEST(IcmpAnswerParse, RequestChecksumVerifies)
{
    for (const std::size_t size : {0u, 1u, 32u, 33u}) {
        const Bytes request = BuildEchoRequest(AF_INET, 0xBEEF, 0x0102, size);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < request.size(); i += 2) {
            // An odd last byte is taken as the high half of a word whose low half is zero.
            const std::uint32_t low = i + 1 < request.size() ? request[i + 1] : 0;
            sum += (static_cast<std::uint32_t>(request[i]) << 8) | low;
        }
        // Folds carries back into 16 bits; for example 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
        while ((sum >> 16) != 0)
            sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu) << size;
    }
}

// --- sockets in the private network ---------------------------------------------

class IcmpNetworkTest : public ::testing::TestWithParam<IcmpSocketChoice> {
protected:
    // Runs once for the whole suite. The namespace comes first so the ping group range and the
    // three-hop network are set up inside it and not on the host.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(EnterOwnNetwork()) << "needs root for a private network namespace";
        ASSERT_TRUE(SetPingGroupRange(true));
        network = std::make_unique<CTraceNetwork>(TraceNetScript());
        ASSERT_TRUE(network->Up()) << network->Error();
    }
    // Dropping the network object is the only teardown; the namespace itself is not left here.
    static void TearDownTestSuite() { network.reset(); }

    // Each parameter gets its own echo object. Both families must come up in the requested kind,
    // so neither falls back to the other kind.
    void SetUp() override
    {
        echo = std::make_unique<CIcmpEcho>(GetParam());
        const IcmpSocketMode want = GetParam() == ISC_RAW_ONLY ? ISM_RAW : ISM_DATAGRAM;
        ASSERT_EQ(echo->Mode(AF_INET), want);
        ASSERT_EQ(echo->Mode(AF_INET6), want);
        // The start-up note names the socket kind.
        EXPECT_NE(echo->ModeText().find(want == ISM_RAW ? "raw ICMP sockets (CAP_NET_RAW)"
                                                        : "ICMP datagram sockets"),
                  std::string::npos)
            << echo->ModeText();
    }

    // Shared by every test in the suite; it stays up between tests until TearDownTestSuite.
    static inline std::unique_ptr<CTraceNetwork> network;
    std::unique_ptr<CIcmpEcho> echo;
};

// Runs a trace to its end and returns its hops.
std::vector<CTraceHop> TraceToEnd(const CIcmpEcho& echo, const std::string& target,
                                  const TraceOptions& options,
                                  std::vector<unsigned>* events = nullptr)
{
    // The callback may run on the trace's own thread, so appends go through the mutex.
    std::mutex lock;
    std::vector<unsigned> seen;
    CTraceRoute trace(echo);
    EXPECT_TRUE(trace.Start(
        target,
        [&](unsigned event, long) {
            const std::lock_guard<std::mutex> guard(lock);
            seen.push_back(event);
        },
        options));
    // Polls every 10 ms with no upper bound, so a trace that never finishes hangs the test.
    while (!trace.IsDone())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (events != nullptr)
        *events = seen;
    return trace.GetHops();
}

TEST_P(IcmpNetworkTest, EchoAnswersFromTargetAndRouters)
{
    const struct {
        const char* target;
        int ttl;
        const char* from;
        std::uint32_t status;
    } cases[] = {
        {"127.0.0.1", 64, "127.0.0.1", IP_SUCCESS},
        {"::1", 64, "::1", IP_SUCCESS},
        {kTraceTarget, 64, kTraceTarget, IP_SUCCESS},
        {kTraceTarget, 1, kTraceHop1, IP_TTL_EXPIRED_TRANSIT},
        {kTraceTargetV6, 64, kTraceTargetV6, IP_SUCCESS},
        {kTraceTargetV6, 1, kTraceHop1V6, IP_TTL_EXPIRED_TRANSIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " ttl " + std::to_string(c.ttl));
        IcmpEchoOptions options;
        options.m_nTimeToLive = c.ttl;
        options.m_nTimeout = 2000;
        IcmpEchoReply reply;
        // Starts from a nonzero value so the check below proves Echo wrote 0.
        std::uint32_t error = 99;
        ASSERT_TRUE(echo->Echo(c.target, reply, options, error)) << error;
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(reply.m_strAddress, c.from);
        EXPECT_EQ(reply.m_nStatus, c.status);
        // A reply must arrive within the 2000 ms timeout, so its round trip must be below it.
        EXPECT_LT(reply.m_nRoundTripTime, 2000u);
    }
    // The silent router and a name that does not resolve.
    IcmpEchoOptions options;
    // TTL 2 makes the probe expire at the second router. That router does not answer, so the short
    // 200 ms timeout is what ends the call.
    options.m_nTimeToLive = 2;
    options.m_nTimeout = 200;
    IcmpEchoReply reply;
    std::uint32_t error = 0;
    EXPECT_FALSE(echo->Echo(kTraceTarget, reply, options, error));
    EXPECT_EQ(error, ICMP_ERROR_TIMED_OUT);
    // On timeout no responder address is filled in.
    EXPECT_TRUE(reply.m_strAddress.empty());
    // The reserved .invalid name cannot resolve, so this fails before any packet is sent.
    EXPECT_FALSE(echo->Echo("no-such-host.invalid", reply, options, error));
    EXPECT_EQ(error, ICMP_ERROR_NO_NAME);
}

TEST_P(IcmpNetworkTest, TraceMatchesTracerouteWithSilentHop)
{
    for (const char* target : {kTraceTarget, kTraceTargetV6}) {
        SCOPED_TRACE(target);
        TraceOptions options;
        // Each unanswered probe costs 300 ms, which bounds how long the silent hop takes.
        options.m_nTimeout = 300;
        std::vector<unsigned> events;
        const std::vector<CTraceHop> hops = TraceToEnd(*echo, target, options, &events);
        const std::vector<std::string> reference = ReferenceTrace(target);
        // The reference must show the same three-hop path; otherwise comparing against it means
        // nothing.
        ASSERT_EQ(reference.size(), 3u) << "traceroute -I failed or took another path";
        ASSERT_EQ(hops.size(), reference.size());
        for (std::size_t i = 0; i < hops.size(); ++i) {
            SCOPED_TRACE(i + 1);
            EXPECT_EQ(hops[i].m_nHop, static_cast<int>(i + 1));
            EXPECT_EQ(hops[i].m_strAddress, reference[i]);
            // Once the trace is done, no hop may still be marked as waiting for a name lookup.
            EXPECT_FALSE(hops[i].m_bLookup);
        }
        // The silent hop: no address, no name, no times, an error code.
        EXPECT_EQ(hops[1].m_strName, "N/A");
        EXPECT_NE(hops[1].m_nError, 0u);
        EXPECT_EQ(hops[1].m_nMin, 0u);
        EXPECT_EQ(hops[1].m_nAvg, 0u);
        EXPECT_EQ(hops[1].m_nMax, 0u);
        // Answered hops: their times in order; the documentation addresses
        // have no names.
        for (const std::size_t i : {0u, 2u}) {
            EXPECT_EQ(hops[i].m_nError, 0u);
            EXPECT_LE(hops[i].m_nMin, hops[i].m_nAvg);
            EXPECT_LE(hops[i].m_nAvg, hops[i].m_nMax);
            EXPECT_EQ(hops[i].m_strName, "N/A");
        }
        // Three hops added, two names resolved, nothing else.
        EXPECT_EQ(std::count(events.begin(), events.end(), TE_HOP_ADDED), 3);
        EXPECT_EQ(std::count(events.begin(), events.end(), TE_HOP_RESOLVED), 2);
        EXPECT_EQ(events.size(), 5u);
    }
}

// The lambda turns each parameter into a readable test-name suffix: Raw or Datagram.
INSTANTIATE_TEST_SUITE_P(Sockets, IcmpNetworkTest,
                         ::testing::Values(ISC_RAW_ONLY, ISC_DATAGRAM_ONLY),
                         [](const ::testing::TestParamInfo<IcmpSocketChoice>& param) {
                             return std::string(param.param == ISC_RAW_ONLY ? "Raw" : "Datagram");
                         });

// Sets up the same network but leaves the ping group range as the namespace has it. The one test
// that needs it off sets it explicitly.
class TraceRouteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(EnterOwnNetwork());
        network = std::make_unique<CTraceNetwork>(TraceNetScript());
        ASSERT_TRUE(network->Up()) << network->Error();
    }
    static void TearDownTestSuite() { network.reset(); }
    static inline std::unique_ptr<CTraceNetwork> network;
};

TEST_F(TraceRouteTest, LoopbackHopHasItsName)
{
    // Unlike the documentation addresses in the private network, loopback has a name, so the
    // single hop is named.
    const std::vector<CTraceHop> hops = TraceToEnd(IcmpEcho(), "localhost", {});
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0].m_strAddress, "127.0.0.1");
    EXPECT_EQ(hops[0].m_strName, "localhost");
}

TEST_F(TraceRouteTest, UnresolvableTargetIsReportedOnce)
{
    std::vector<unsigned> events;
    const std::vector<CTraceHop> hops = TraceToEnd(IcmpEcho(), "no-such-host.invalid", {}, &events);
    EXPECT_TRUE(hops.empty());
    // An unresolvable target adds no hops and reports exactly one event.
    EXPECT_EQ(events, std::vector<unsigned>{TE_UNRESOLVED});
}

TEST_F(TraceRouteTest, WithoutIcmpSocketsEveryHopIsSilent)
{
    // With the range off, a datagram-only object can open no ICMP socket and has no raw fallback.
    ASSERT_TRUE(SetPingGroupRange(false));
    const CIcmpEcho closed(ISC_DATAGRAM_ONLY);
    ASSERT_FALSE(closed.IsLoaded());
    EXPECT_NE(closed.ModeText().find("not available"), std::string::npos);
    IcmpEchoReply reply;
    std::uint32_t error = 0;
    EXPECT_FALSE(closed.Echo("127.0.0.1", reply, {}, error));
    EXPECT_EQ(error, ICMP_ERROR_NOT_LOADED);

    const std::vector<CTraceHop> hops = TraceToEnd(closed, kTraceTarget, {});
    // With no probe ever answered, the trace runs through all 30 hops its default options allow,
    // and each hop carries the not-loaded error.
    ASSERT_EQ(hops.size(), 30u);
    for (const CTraceHop& hop : hops) {
        EXPECT_EQ(hop.m_strAddress, "*");
        EXPECT_EQ(hop.m_strName, "N/A");
        EXPECT_EQ(hop.m_nError, ICMP_ERROR_NOT_LOADED);
    }
}

TEST_F(TraceRouteTest, StopEndsAWaitingTraceAndDropsItsHop)
{
    // Hop 2 is silent: with a long timeout the trace sits in its wait.
    std::mutex lock;
    std::condition_variable changed;
    int added = 0;
    TraceOptions options;
    // A 60-second timeout keeps the trace blocked in its wait on the silent hop 2 long enough for
    // Stop to arrive.
    options.m_nTimeout = 60000;
    auto trace = std::make_unique<CTraceRoute>();
    ASSERT_TRUE(trace->Start(
        kTraceTarget,
        [&](unsigned event, long) {
            const std::lock_guard<std::mutex> guard(lock);
            if (event == TE_HOP_ADDED)
                ++added;
            changed.notify_all();
        },
        options));
    // A trace that is still running refuses a second start.
    EXPECT_FALSE(trace->Start(kTraceTarget, {}, options)) << "a second start while running";
    {
        std::unique_lock<std::mutex> guard(lock);
        // An added event comes only when a hop is finished. Seeing the first one means hop 1 is
        // recorded and the trace has moved past it.
        changed.wait(guard, [&] { return added == 1; });
    }
    trace->Stop();
    while (!trace->IsDone())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Only hop 1 survives; the hop that was waiting when Stop came is not added.
    EXPECT_EQ(trace->GetHops().size(), 1u);
    // The resolved target address stays readable after the stop.
    EXPECT_EQ(trace->GetTargetAddress(), kTraceTarget);
    trace.reset(); // joins; nothing left running

    // A stopped trace object starts again with a fresh list.
    CTraceRoute again;
    TraceOptions quick;
    // A short timeout, because these runs only need to finish.
    quick.m_nTimeout = 200;
    ASSERT_TRUE(again.Start(
        "127.0.0.1", [](unsigned, long) {}, quick));
    while (!again.IsDone())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Restarting the same object after the loopback trace has finished must be accepted.
    ASSERT_TRUE(again.Start(
        kTraceTarget, [](unsigned, long) {}, quick));
    while (!again.IsDone())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Three hops, not the 1 + 3 = 4 a kept list would hold, showing that Start clears the previous
    // hops.
    ASSERT_EQ(again.GetHops().size(), 3u);
    EXPECT_EQ(again.GetHops()[0].m_strAddress, kTraceHop1);
}

} // namespace
