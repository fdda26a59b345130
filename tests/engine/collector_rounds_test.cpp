// SNMP hosts whose agent answers slowly: while a round waits for the replies
// no thread waits with it, so many more hosts are being asked at once than
// the scheduler has threads, and every host keeps delivering rounds. The
// agent is the test services' snmpd behind a relay in this test that holds
// each reply back; the relay counts the hosts it owes a reply at once.

#include "engine/collectorsettings.h"
#include "engine/pdh.h"
#include "engine/scheduler.h"
#include "platform/counters/counters.h"
#include "support/collectorfixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

int BoundUdp(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

std::uint16_t PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Relays datagrams between SNMP sessions and an agent; a reply goes back
// `delay` after the agent sent it, once delays are switched on. Each session
// (client port) gets an upstream socket of its own.
class CSlowRelay {
public:
    explicit CSlowRelay(std::uint16_t agentPort) : m_nAgentPort(agentPort)
    {
        m_fd = BoundUdp(0);
        m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    ~CSlowRelay()
    {
        m_thread.request_stop();
        m_thread.join();
        for (auto& [port, session] : m_sessions)
            close(session.upstream);
        close(m_fd);
    }
    CSlowRelay(const CSlowRelay&) = delete;
    CSlowRelay& operator=(const CSlowRelay&) = delete;

    std::uint16_t Port() const { return PortOf(m_fd); }
    void SetDelay(std::chrono::milliseconds delay) { m_delayMs = static_cast<int>(delay.count()); }
    // The most sessions that were owed a reply at the same moment since the
    // last reset.
    int PeakWaiting() const { return m_peak; }
    void ResetPeak() { m_peak = 0; }

private:
    struct Session {
        sockaddr_in client{};
        int upstream = -1;
        int owed = 0; // requests relayed, reply not yet delivered
    };
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::uint16_t client;
        std::string data;
    };

    void Serve(const std::stop_token& stop)
    {
        std::vector<char> buffer(65536);
        while (!stop.stop_requested()) {
            std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
            std::vector<std::uint16_t> owners{0};
            for (auto& [port, session] : m_sessions) {
                fds.push_back({session.upstream, POLLIN, 0});
                owners.push_back(port);
            }
            poll(fds.data(), fds.size(), 5);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0)
                    continue;
                if (i == 0)
                    FromClient(buffer);
                else
                    FromAgent(owners[i], buffer);
            }
            const auto now = std::chrono::steady_clock::now();
            while (!m_held.empty() && m_held.front().due <= now) {
                Held& h = m_held.front();
                Session& s = m_sessions[h.client];
                sendto(m_fd, h.data.data(), h.data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&s.client), sizeof s.client);
                --s.owed;
                m_held.pop_front();
            }
        }
    }

    void FromClient(std::vector<char>& buffer)
    {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0)
            return;
        Session& s = m_sessions[ntohs(from.sin_port)];
        if (s.upstream < 0) {
            s.client = from;
            s.upstream = BoundUdp(0);
        }
        ++s.owed;
        const int waiting = static_cast<int>(std::count_if(
            m_sessions.begin(), m_sessions.end(), [](const auto& e) { return e.second.owed > 0; }));
        m_peak = std::max(m_peak.load(), waiting);
        sockaddr_in agent{};
        agent.sin_family = AF_INET;
        agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        agent.sin_port = htons(m_nAgentPort);
        sendto(s.upstream, buffer.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&agent), sizeof agent);
    }

    void FromAgent(std::uint16_t client, std::vector<char>& buffer)
    {
        Session& s = m_sessions[client];
        const ssize_t n = recv(s.upstream, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return;
        // Replies keep their order: every one waits the same time.
        m_held.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(m_delayMs),
                          client, std::string(buffer.data(), static_cast<std::size_t>(n))});
    }

    const std::uint16_t m_nAgentPort;
    int m_fd = -1;
    std::atomic<int> m_delayMs{0};
    std::atomic<int> m_peak{0};
    std::map<std::uint16_t, Session> m_sessions; // relay thread only
    std::deque<Held> m_held;                     // relay thread only
    std::jthread m_thread;                       // last: uses the members above
};

class SnmpRoundsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(EnsurePrivateNetwork())
            << "name lookups need a private network namespace (run under scripts/in-netns)";
    }
    void TearDown() override
    {
        EXPECT_TRUE(CPDH::WaitCollectorThreads(60s));
        counters::SetSnmpSettings(counters::SnmpSettings{});
    }
};

} // namespace

TEST_F(SnmpRoundsTest, SlowRepliesAreAwaitedWithoutAThreadPerHost)
{
    const char* agentPort = std::getenv("SNMP_PORT");
    ASSERT_NE(agentPort, nullptr) << "run under scripts/run-tests (the test services' snmpd)";
    CSlowRelay relay(static_cast<std::uint16_t>(std::atoi(agentPort)));
    counters::SnmpSettings snmp;
    snmp.port = relay.Port();
    snmp.timeoutMs = 3000;
    snmp.retries = 0;
    counters::SetSnmpSettings(snmp);

    // Three hosts for every thread the scheduler may have: a collector that
    // held a thread while its agent answers could never have them all asked
    // at once.
    const int threads = static_cast<int>(Scheduler().MaxThreads());
    const int count = 3 * threads;
    CStatusRecorder statuses;
    std::vector<std::unique_ptr<CPDH>> hosts;
    for (int i = 0; i < count; ++i) {
        auto host = std::make_unique<CPDH>();
        host->Setup("127.0.0.1", "", "", false);
        host->SetCounterSource(counters::Source::Snmp);
        host->StartThread(CM_MONITOR);
        hosts.push_back(std::move(host));
    }
    for (const auto& host : hosts)
        ASSERT_TRUE(statuses.WaitFor(host->GetHostId(), HS_DATA_AVAILABLE));

    relay.SetDelay(600ms);
    relay.ResetPeak();
    std::vector<std::uint32_t> rounds;
    for (const auto& host : hosts)
        rounds.push_back(host->GetSnapshot()->m_nSampleCount);
    std::this_thread::sleep_for(5s);

    EXPECT_GT(relay.PeakWaiting(), threads)
        << "hosts waiting for their agent at once, with " << threads << " scheduler threads";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_GT(hosts[i]->GetSnapshot()->m_nSampleCount, rounds[i])
            << "host " << i << " delivered no round";
        EXPECT_TRUE(hosts[i]->IsDataAvailable()) << "host " << i;
    }
    for (const auto& host : hosts)
        host->RequestStop(false);
}
