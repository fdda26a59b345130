// The SNMP provider when the network fails under it: a host without a route
// (sends fail inside the library's send call), a route that disappears while
// the host is watched, and an agent with thousands of interface rows. The
// peers are real: the test namespace itself (only loopback, no default route)
// and a second namespace joined by a veth pair with its own snmpd
// (data/snmp-peer.sh). Run under AddressSanitizer, a request freed twice or
// used after it was freed fails the test.

#include "platform/counters/counters.h"
#include "platform/counters/provider.h"
#include "platform/counters/snmpengine.h"
#include "support/childprocess.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace counters;

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

ConnectOptions Snmp(bool v3 = false)
{
    ConnectOptions o;
    o.source = Source::Snmp;
    o.loginActive = v3;
    o.userName = Env("SNMP_V3_USER");
    o.password = Env("SNMP_V3_PASSWORD");
    return o;
}

// A connection to the agent at `address` with a query of System\Processes
// and one more counter of the host, collected once.
struct Watched {
    MachineHandle machine = nullptr;
    QueryHandle query = nullptr;
    CounterHandle processes = nullptr;
    CounterHandle other = nullptr;
};

void Watch(const std::string& address, bool v3, const std::string& other, Watched& w)
{
    ASSERT_EQ(ConnectMachine(address, Snmp(v3), &w.machine), CS_SUCCESS);
    ASSERT_EQ(OpenQuery(w.machine, &w.query), CS_SUCCESS);
    const std::string prefix = "\\\\" + address + "\\";
    ASSERT_EQ(AddCounter(w.query, prefix + "System\\Processes", &w.processes), CS_SUCCESS);
    ASSERT_EQ(AddCounter(w.query, prefix + other, &w.other), CS_SUCCESS);
    ASSERT_EQ(CollectQueryData(w.query), CS_SUCCESS);
}

void UseSettings(int port, int timeoutMs, int retries)
{
    SnmpSettings s;
    s.community = "public";
    s.port = port;
    s.timeoutMs = timeoutMs;
    s.retries = retries;
    SetSnmpSettings(s);
}

int Shell(const std::string& command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

const std::string kPeerScript = std::string(TALVANE_TEST_DATA) + "/snmp-peer.sh";

// A host in a namespace of its own, reached over a veth pair.
class Peer {
public:
    Peer(int index, int interfaces)
        : m_dir(std::filesystem::temp_directory_path() /
                ("talvane-snmp-peer-" + std::to_string(getpid()) + "-" + std::to_string(index)))
    {
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        const std::string out = (m_dir / "address").string();
        m_started = Shell(kPeerScript + " start " + m_dir.string() + " " + std::to_string(index) +
                          " " + std::to_string(interfaces) + " > " + out) == 0;
        m_address = ReadFile(out);
        while (!m_address.empty() && m_address.back() == '\n')
            m_address.pop_back();
    }
    ~Peer()
    {
        Shell(kPeerScript + " stop " + m_dir.string());
        std::filesystem::remove_all(m_dir);
    }
    bool Started() const { return m_started; }
    const std::string& Address() const { return m_address; }
    bool Unroute() { return Shell(kPeerScript + " unroute " + m_dir.string()) == 0; }
    bool Route() { return Shell(kPeerScript + " route " + m_dir.string()) == 0; }

private:
    std::filesystem::path m_dir;
    std::string m_address;
    bool m_started = false;
};

class SnmpFaultsTest : public ::testing::Test {
protected:
    void TearDown() override { SetSnmpSettings(SnmpSettings{}); }
};

} // namespace

// No route at all: the send fails inside the library call, which reports it
// through the request's callback before it returns. Connecting fails with a
// status, for v2c and for v3 (whose first send is engine-ID discovery), again
// and again, and the program run as the probe command ends normally.
TEST_F(SnmpFaultsTest, HostWithoutARouteFailsCleanly)
{
    ASSERT_NE(Shell("ip route get 192.0.2.1 >/dev/null 2>&1"), 0)
        << "the test namespace has a route to 192.0.2.1; run it through scripts/in-netns";
    UseSettings(161, 300, 1);
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "v3" : "v2c");
        for (int attempt = 0; attempt < 3; ++attempt) {
            MachineHandle m = nullptr;
            EXPECT_EQ(ConnectMachine("192.0.2.1", Snmp(v3), &m), CS_CONNECT_FAILED);
            EXPECT_EQ(m, nullptr);
        }
    }

    // The program itself, in a namespace with nothing but loopback.
    const auto base = std::filesystem::temp_directory_path() /
                      ("talvane-probe-noroute-" + std::to_string(getpid()));
    const ProgramResult r =
        RunProgram("/usr/bin/unshare",
                   {"--net", "--", TALVANE_BINARY, "--probe", "192.0.2.1", "--source", "snmp"},
                   {{"ASAN_OPTIONS", "detect_leaks=0"}}, base.string());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Failed to connect to host '192.0.2.1'"), std::string::npos) << r.out;
    std::filesystem::remove(base.string() + ".out");
    std::filesystem::remove(base.string() + ".err");
}

// A watched host whose route goes away (a VPN or Wi-Fi drop): every round
// fails with a status while it is gone, table walks too, and the same
// connections deliver values again once the route is back.
TEST_F(SnmpFaultsTest, RouteRemovedWhileWatched)
{
    Peer peer(1, 0);
    ASSERT_TRUE(peer.Started());
    UseSettings(161, 300, 1);
    const std::string address = peer.Address();
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "v3" : "v2c");
        Watched w;
        ASSERT_NO_FATAL_FAILURE(
            Watch(address, v3, "Network Interface(peer0)\\Bytes Received/sec", w));
        MachineHandle m = w.machine;
        QueryHandle q = w.query;
        CounterHandle processes = w.processes;
        std::uint64_t value = 0;
        ASSERT_EQ(GetFormattedCounterValue(processes, &value), CS_SUCCESS);
        EXPECT_GT(value, 0u);

        ASSERT_TRUE(peer.Unroute());
        for (int round = 0; round < 3; ++round)
            EXPECT_EQ(CollectQueryData(q), CS_CONNECT_FAILED) << "round " << round;
        std::vector<std::string> counters;
        std::vector<std::string> instances;
        EXPECT_EQ(EnumObjects(m, true), CS_SUCCESS);
        EXPECT_EQ(EnumObjectItems(m, "Process", &counters, &instances), CS_CONNECT_FAILED);
        MachineHandle other = nullptr;
        EXPECT_EQ(ConnectMachine(address, Snmp(v3), &other), CS_CONNECT_FAILED);

        ASSERT_TRUE(peer.Route());
        EXPECT_EQ(CollectQueryData(q), CS_SUCCESS);
        value = 0;
        EXPECT_EQ(GetFormattedCounterValue(processes, &value), CS_SUCCESS);
        EXPECT_GT(value, 0u);
        EXPECT_EQ(EnumObjectItems(m, "Process", &counters, &instances), CS_SUCCESS);
        EXPECT_FALSE(instances.empty());
        CloseQuery(q);
        DisconnectMachine(m);
    }
}

// The remote host over IPv6: its agent answers over udp6 at a unique local
// address of the veth link. Read by that address with v2c and v3, its
// figures match what snmpget reads there (give or take the processes that
// come and go in between).
TEST_F(SnmpFaultsTest, RemoteHostByIpv6Address)
{
    Peer peer(3, 0);
    ASSERT_TRUE(peer.Started());
    UseSettings(161, 1000, 1);
    const std::string address = "fd00:7a1:0:3::2";
    const std::string reference =
        CommandOutput("snmpget -m '' -M /nonexistent -v2c -c public -r 1 -t 2 -On -Oqv 'udp6:[" +
                      address + "]:161' 1.3.6.1.2.1.25.1.6.0 2>&1");
    const double processes = std::atof(reference.c_str());
    ASSERT_GT(processes, 0) << reference;
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "v3" : "v2c");
        Watched w;
        ASSERT_NO_FATAL_FAILURE(
            Watch(address, v3, "Network Interface(peer0)\\Current Bandwidth", w));
        std::uint64_t value = 0;
        ASSERT_EQ(GetFormattedCounterValue(w.processes, &value), CS_SUCCESS);
        EXPECT_NEAR(static_cast<double>(value), processes, processes * 0.3 + 20);
        ASSERT_EQ(GetFormattedCounterValue(w.other, &value), CS_SUCCESS);
        EXPECT_EQ(value, 10000000000ull); // a veth end
        CloseQuery(w.query);
        DisconnectMachine(w.machine);
    }
}

// An agent with about 4,000 interface rows: every interface's three counters
// (12,000 values, 120 GET requests) are collected in one round. Sent all at
// once, most requests were lost in the agent's receive buffer and the round
// timed out.
TEST_F(SnmpFaultsTest, ThousandsOfInterfaceRows)
{
    Peer peer(2, 4000);
    ASSERT_TRUE(peer.Started());
    UseSettings(161, 2000, 1);
    const std::string address = peer.Address();
    MachineHandle m = nullptr;
    ASSERT_EQ(ConnectMachine(address, Snmp(), &m), CS_SUCCESS);
    std::vector<std::string> counters;
    std::vector<std::string> instances;
    ASSERT_EQ(EnumObjectItems(m, "Network Interface", &counters, &instances), CS_SUCCESS);
    ASSERT_GE(instances.size(), 4000u);
    QueryHandle q = nullptr;
    ASSERT_EQ(OpenQuery(m, &q), CS_SUCCESS);
    std::vector<CounterHandle> speeds;
    for (const std::string& name : instances) {
        for (const std::string& counter : counters) {
            CounterHandle c = nullptr;
            ASSERT_EQ(AddCounter(q,
                                 "\\\\" + address + "\\Network Interface(" + name + ")\\" + counter,
                                 &c),
                      CS_SUCCESS);
            if (counter == "Current Bandwidth")
                speeds.push_back(c);
        }
    }
    for (int round = 0; round < 2; ++round)
        ASSERT_EQ(CollectQueryData(q), CS_SUCCESS) << "round " << round;
    // veth ends report 10 Gbit/s: every one of them was read.
    int tenGigabit = 0;
    for (CounterHandle c : speeds) {
        std::uint64_t v = 0;
        EXPECT_EQ(GetFormattedCounterValue(c, &v), CS_SUCCESS);
        tenGigabit += v == 10000000000ull ? 1 : 0;
    }
    EXPECT_GE(tenGigabit, 4000);
    CloseQuery(q);
    DisconnectMachine(m);
}

// The program ends while requests are out: one submitted without waiting
// (a collector's round) and one a thread is blocked on. The engine's thread
// is joined at exit, the blocked caller is let go with a status, and nothing
// the requests held is leaked (LeakSanitizer checks the child's exit).
TEST_F(SnmpFaultsTest, ProgramEndsWithRequestsOut)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto endWithRequestsOut = [] {
        // An agent that never answers: a bound socket nobody reads.
        const int silent = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

        snmp::SessionParams params;
        params.address = "127.0.0.1";
        params.port = ntohs(address.sin_port);
        params.timeoutMs = 30000;
        params.community = "public";
        snmp::Engine& engine = snmp::Engine::Instance();
        std::shared_ptr<snmp::Session> submitted, blocked;
        if (engine.Open(params, &submitted) != CS_SUCCESS ||
            engine.Open(params, &blocked) != CS_SUCCESS)
            std::_Exit(3);
        // Jobs live until the engine is done with them: kept to the end.
        static auto* out = new snmp::SnmpJob;
        static auto* waited = new snmp::SnmpJob;
        out->get = {{1, 3, 6, 1, 2, 1, 1, 3, 0}};
        waited->get = out->get;
        if (!engine.Submit(submitted, *out, [] { std::_Exit(4); }))
            std::_Exit(5);
        std::thread([blocked] {
            const Status status = snmp::Engine::Instance().Run(blocked, *waited);
            if (status != CS_NO_MACHINE)
                std::_Exit(6);
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::exit(0);
    };
    EXPECT_EXIT(endWithRequestsOut(), ::testing::ExitedWithCode(0), "");
}
