// The SNMP provider against the private snmpd of the test services (run
// inside the test network namespace, where the agent answers at every 127.x
// address). Values are checked against what /proc and statvfs say about the
// same machine, with margins for the agent's caching.

#include "platform/counters/counters.h"
#include "platform/counters/provider.h"
#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace counters;

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The agent's coordinates; a missing service fails the test.
struct Agent {
    int port = 0;
    std::string community, user, password;
};

Agent RequireAgent()
{
    Agent a;
    a.port = std::atoi(Env("SNMP_PORT").c_str());
    a.community = Env("SNMP_COMMUNITY");
    a.user = Env("SNMP_V3_USER");
    a.password = Env("SNMP_V3_PASSWORD");
    EXPECT_GT(a.port, 0) << "snmpd test service not running (SNMP_PORT unset)";
    EXPECT_FALSE(a.password.empty()) << "SNMP_V3_PASSWORD unset";
    return a;
}

void UseAgent(const Agent& a, int timeoutMs = 2000, int retries = 1, int port = 0)
{
    SnmpSettings s;
    s.community = a.community;
    s.port = port != 0 ? port : a.port;
    s.timeoutMs = timeoutMs;
    s.retries = retries;
    SetSnmpSettings(s);
}

ConnectOptions Snmp(bool v3 = false, const std::string& user = "", const std::string& password = "")
{
    ConnectOptions o;
    o.source = Source::Snmp;
    o.loginActive = v3;
    o.userName = user;
    o.password = password;
    return o;
}

std::map<std::string, std::uint64_t> MemInfoKb()
{
    std::map<std::string, std::uint64_t> m;
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        ls >> key >> value;
        if (!key.empty() && key.back() == ':')
            key.pop_back();
        m[key] = value;
    }
    return m;
}

// RAM in use as the local source and `free` count it.
std::uint64_t CommittedFromProc()
{
    auto m = MemInfoKb();
    return (m["MemTotal"] - m["MemAvailable"]) * 1024;
}

int ProcessCountFromProc()
{
    int n = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
            ++n;
    }
    closedir(d);
    return n;
}

std::string OsReleasePrettyName()
{
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string v = line.substr(12);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return "";
}

// A query over one machine with named counters, read after each collection.
class Reader {
public:
    Reader(MachineHandle m, const std::string& address) : m_machine(m), m_address(address)
    {
        EXPECT_EQ(OpenQuery(m_machine, &m_query), CS_SUCCESS);
    }
    ~Reader() { CloseQuery(m_query); }
    void Add(const std::string& name, const std::string& objectInstanceCounter)
    {
        CounterHandle c = nullptr;
        ASSERT_EQ(AddCounter(m_query, "\\\\" + m_address + "\\" + objectInstanceCounter, &c),
                  CS_SUCCESS)
            << objectInstanceCounter;
        m_counters[name] = c;
    }
    Status Collect() { return CollectQueryData(m_query); }
    std::uint64_t Get(const std::string& name)
    {
        std::uint64_t v = 0;
        EXPECT_EQ(GetFormattedCounterValue(m_counters.at(name), &v), CS_SUCCESS) << name;
        return v;
    }

private:
    MachineHandle m_machine;
    std::string m_address;
    QueryHandle m_query = nullptr;
    std::map<std::string, CounterHandle> m_counters;
};

class SnmpProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent = RequireAgent();
        UseAgent(agent);
    }
    void TearDown() override
    {
        for (MachineHandle m : machines)
            DisconnectMachine(m);
        SetSnmpSettings(SnmpSettings{});
    }
    MachineHandle Connect(const std::string& address, const ConnectOptions& o = Snmp())
    {
        MachineHandle m = nullptr;
        const Status status = ConnectMachine(address, o, &m);
        EXPECT_EQ(status, CS_SUCCESS) << std::hex << status;
        if (m != nullptr)
            machines.push_back(m);
        return m;
    }
    Agent agent;
    std::vector<MachineHandle> machines;
};

} // namespace

TEST_F(SnmpProviderTest, InstanceListsAreThisMachines)
{
    const std::string address = "127.0.0.2";
    MachineHandle m = Connect(address);
    ASSERT_NE(m, nullptr);
    std::vector<std::string> counters, instances;

    ASSERT_EQ(EnumObjectItems(m, "Processor", &counters, &instances), CS_SUCCESS);
    EXPECT_EQ(counters, std::vector<std::string>{"% Processor Time"});
    std::vector<std::string> cpus;
    for (long i = 0; i < sysconf(_SC_NPROCESSORS_ONLN); ++i)
        cpus.push_back(std::to_string(i));
    cpus.push_back("_Total");
    EXPECT_EQ(instances, cpus);

    ASSERT_EQ(EnumObjectItems(m, "Network Interface", &counters, &instances), CS_SUCCESS);
    EXPECT_NE(std::find(instances.begin(), instances.end(), "lo"), instances.end());
    EXPECT_EQ(counters.size(), 3u);

    ASSERT_EQ(EnumObjectItems(m, "LogicalDisk", &counters, &instances), CS_SUCCESS);
    EXPECT_NE(std::find(instances.begin(), instances.end(), "/"), instances.end());
    ASSERT_EQ(EnumObjectItems(m, "PhysicalDisk", &counters, &instances), CS_SUCCESS);
    EXPECT_FALSE(instances.empty());

    ASSERT_EQ(EnumObjectItems(m, "Paging File", &counters, &instances), CS_SUCCESS);
    EXPECT_EQ(instances, std::vector<std::string>{"_Total"});
    ASSERT_EQ(EnumObjectItems(m, "Memory", &counters, &instances), CS_SUCCESS);
    EXPECT_TRUE(instances.empty());

    ASSERT_EQ(EnumObjects(m, true), CS_SUCCESS);
    ASSERT_EQ(EnumObjectItems(m, "Process", &counters, &instances), CS_SUCCESS);
    EXPECT_EQ(counters.size(), 12u); // every process column of the catalogue
    EXPECT_NE(std::find(instances.begin(), instances.end(), "snmpd"), instances.end());
    const int fromProc = ProcessCountFromProc();
    EXPECT_NEAR(static_cast<double>(instances.size()), fromProc, fromProc * 0.3 + 20);

    EXPECT_EQ(EnumObjectItems(m, "Telephony", &counters, &instances), CS_NO_OBJECT);
}

TEST_F(SnmpProviderTest, ValuesAgreeWithProcAndStatvfs)
{
    const std::string address = "127.0.0.3";
    MachineHandle m = Connect(address);
    ASSERT_NE(m, nullptr);
    Reader r(m, address);
    r.Add("uptime", "System\\System Up Time");
    r.Add("processes", "System\\Processes");
    r.Add("threads", "System\\Threads");
    r.Add("oldprocesses", "Objects\\Processes");
    r.Add("committed", "Memory\\Committed Bytes");
    r.Add("pages", "Memory\\Pages/sec");
    r.Add("pagefile", "Paging File(_Total)\\% Usage");
    r.Add("freemb", "LogicalDisk(/)\\Free Megabytes");
    r.Add("freepct", "LogicalDisk(/)\\% Free Space");
    r.Add("read", "LogicalDisk(/)\\Disk Read Bytes/sec");
    r.Add("readtime", "LogicalDisk(/)\\% Disk Read Time");
    r.Add("cpu0", "Processor(0)\\% Processor Time");
    r.Add("cputotal", "Processor(_Total)\\% Processor Time");
    r.Add("link", "Network Interface(lo)\\Current Bandwidth");

    const std::uint64_t committedBefore = CommittedFromProc();
    ASSERT_EQ(r.Collect(), CS_SUCCESS);
    const std::uint64_t committedAfter = CommittedFromProc();

    double uptimeSeconds = 0;
    std::ifstream("/proc/uptime") >> uptimeSeconds;
    EXPECT_NEAR(static_cast<double>(r.Get("uptime")), uptimeSeconds, 5.0);

    const int procs = ProcessCountFromProc();
    EXPECT_NEAR(static_cast<double>(r.Get("processes")), procs, procs * 0.3 + 20);
    EXPECT_EQ(r.Get("oldprocesses"), r.Get("processes"));
    EXPECT_EQ(r.Get("threads"), kUnknownValue); // no agent table has it

    // Other builds on the machine move memory by gigabytes within the
    // agent's 5 s cache.
    const double total = static_cast<double>(MemInfoKb()["MemTotal"]) * 1024;
    const double low = static_cast<double>(std::min(committedBefore, committedAfter)) - total * 0.1;
    const double high =
        static_cast<double>(std::max(committedBefore, committedAfter)) + total * 0.1;
    EXPECT_GE(static_cast<double>(r.Get("committed")), low);
    EXPECT_LE(static_cast<double>(r.Get("committed")), high);
    // No swap is no share of it.
    if (MemInfoKb()["SwapTotal"] == 0)
        EXPECT_EQ(r.Get("pagefile"), kUnknownValue);
    else
        EXPECT_LE(r.Get("pagefile"), 100u);

    struct statvfs fs {};
    ASSERT_EQ(statvfs("/", &fs), 0);
    // What an unprivileged user can still write, and its share of used +
    // free, as df reports them (reserved blocks are neither).
    const double frsize = static_cast<double>(fs.f_frsize);
    const double freeMb = static_cast<double>(fs.f_bavail) * frsize / 1048576.0;
    const double usedMb = static_cast<double>(fs.f_blocks - fs.f_bfree) * frsize / 1048576.0;
    EXPECT_NEAR(static_cast<double>(r.Get("freemb")), freeMb, (usedMb + freeMb) * 0.02);
    EXPECT_NEAR(static_cast<double>(r.Get("freepct")), freeMb * 100 / (usedMb + freeMb), 2.0);
    // hrProcessorLoad appears a minute after the agent starts: unknown before.
    const std::uint64_t cpu0 = r.Get("cpu0");
    EXPECT_TRUE(cpu0 == kUnknownValue || cpu0 <= 100u) << cpu0;
    EXPECT_EQ(r.Get("link"), 10000000u); // the agent reports 10 Mbit/s for lo

    // Unknown until the agent's counters have moved between two readings
    // (its cache holds them for seconds); never above 100 % once known.
    ASSERT_EQ(r.Collect(), CS_SUCCESS);
    for (const char* share : {"cputotal", "readtime"}) {
        const std::uint64_t v = r.Get(share);
        EXPECT_TRUE(IsUnknownValue(v) || v <= 100u) << share << " " << v;
    }
}

// While traffic flows on lo the received and sent rates rise, and once the
// first refresh of the agent's interface cache has been seen they never fall
// back to a false 0 between refreshes.
TEST_F(SnmpProviderTest, InterfaceRatesFollowTrafficOnLoopback)
{
    const std::string address = "127.0.0.4";
    MachineHandle m = Connect(address);
    ASSERT_NE(m, nullptr);
    Reader r(m, address);
    r.Add("in", "Network Interface(lo)\\Bytes Received/sec");
    r.Add("out", "Network Interface(lo)\\Bytes Sent/sec");

    const int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socklen_t len = sizeof to;
    getsockname(sink, reinterpret_cast<sockaddr*>(&to), &len);
    const int source = socket(AF_INET, SOCK_DGRAM, 0);

    // About 2 MB/s in 8 KB datagrams until told to stop.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread traffic([&] {
        std::vector<char> payload(8192, 'x');
        std::vector<char> drain(65536);
        while (!stop.load()) {
            for (int i = 0; i < 25; ++i) {
                if (sendto(source, payload.data(), payload.size(), 0,
                           reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
                    sent += payload.size();
                recv(sink, drain.data(), drain.size(), MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> in;
    std::vector<std::uint64_t> out;
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(r.Collect(), CS_SUCCESS);
        in.push_back(r.Get("in"));
        out.push_back(r.Get("out"));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    traffic.join();
    close(source);
    close(sink);

    const double offered = static_cast<double>(sent.load()) / seconds;
    // The first reading has no rate yet (unknown); then the agent's cache.
    const auto firstIn =
        std::find_if(in.begin(), in.end(), [](auto v) { return v != 0 && !IsUnknownValue(v); });
    ASSERT_NE(firstIn, in.end()) << "received rate never rose";
    // No false 0 once the first refresh was seen; every reading is within a
    // broad band around the offered load (the agent refreshes every ~3 s,
    // the traffic is bursty, other tests talk on lo too).
    for (auto it = firstIn; it != in.end(); ++it) {
        EXPECT_GT(*it, 0u) << "at reading " << (it - in.begin());
        EXPECT_GT(static_cast<double>(*it), offered * 0.3);
        EXPECT_LT(static_cast<double>(*it), offered * 4 + 1e6);
    }
    EXPECT_NE(
        std::find_if(out.begin(), out.end(), [](auto v) { return v != 0 && !IsUnknownValue(v); }),
        out.end());
}

TEST_F(SnmpProviderTest, ProcessCountersOfTheAgentItself)
{
    const std::string address = "127.0.0.5";
    MachineHandle m = Connect(address);
    ASSERT_NE(m, nullptr);
    std::ifstream pidFile(Env("TALVANE_SERVICES_DIR") + "/snmpd/snmpd.pid");
    pid_t pid = 0;
    pidFile >> pid;
    ASSERT_GT(pid, 0);

    std::vector<std::string> counters, instances;
    ASSERT_EQ(EnumObjects(m, true), CS_SUCCESS);
    ASSERT_EQ(EnumObjectItems(m, "Process", &counters, &instances), CS_SUCCESS);
    const auto snmpds = std::count(instances.begin(), instances.end(), "snmpd");
    ASSERT_GE(snmpds, 1);

    // Which snmpd#k is ours is the agent's order: look at every one.
    Reader r(m, address);
    for (long k = 0; k < snmpds; ++k) {
        r.Add("id" + std::to_string(k), "Process(snmpd#" + std::to_string(k) + ")\\ID Process");
        r.Add("ws" + std::to_string(k), "Process(snmpd#" + std::to_string(k) + ")\\Working Set");
        r.Add("cpu" + std::to_string(k),
              "Process(snmpd#" + std::to_string(k) + ")\\% Processor Time");
        r.Add("prio" + std::to_string(k),
              "Process(snmpd#" + std::to_string(k) + ")\\Priority Base");
    }
    ASSERT_EQ(r.Collect(), CS_SUCCESS);
    ASSERT_EQ(r.Collect(), CS_SUCCESS);
    bool found = false;
    for (long k = 0; k < snmpds; ++k) {
        const std::string n = std::to_string(k);
        if (r.Get("id" + n) != static_cast<std::uint64_t>(pid))
            continue;
        found = true;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        std::uint64_t rssKb = 0;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                rssKb = std::stoull(line.substr(6));
        EXPECT_NEAR(static_cast<double>(r.Get("ws" + n)), static_cast<double>(rssKb) * 1024,
                    static_cast<double>(rssKb) * 1024 * 0.5 + 4e6);
        // Unknown until the agent's 30 s process cache has refreshed once;
        // a share of the whole machine after that.
        const std::uint64_t cpu = r.Get("cpu" + n);
        EXPECT_TRUE(cpu == kUnknownValue || cpu <= 100u) << cpu;
        EXPECT_EQ(r.Get("prio" + n), kUnknownValue); // the agent has no priorities
    }
    EXPECT_TRUE(found) << "no snmpd instance reads the agent's process ID " << pid;
}

TEST_F(SnmpProviderTest, PathsThatDoNotNameAnythingServed)
{
    const Agent a = agent;
    auto provider = CreateSnmpProvider("127.0.0.6", Snmp());
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(provider->Connect(), CS_SUCCESS);
    struct Case {
        const char* object;
        const char* instance;
        int occurrence;
        const char* counter;
        Status expected;
    } cases[] = {
        {"Telephony", "", 0, "Lines", CS_NO_OBJECT},
        {"Memory", "", 0, "Cache Faults/sec", CS_NO_COUNTER},
        {"Memory", "x", 0, "Committed Bytes", CS_NO_INSTANCE},
        {"Processor", "", 0, "% Processor Time", CS_NO_INSTANCE},
        {"Processor", "999", 0, "% Processor Time", CS_NO_INSTANCE},
        {"Process", "no-such-process-name", 0, "ID Process", CS_NO_INSTANCE},
        {"Process", "snmpd", 99, "ID Process", CS_NO_INSTANCE},
        {"Paging File", "swapfile", 0, "% Usage", CS_NO_INSTANCE},
        {"Network Interface", "lo", 0, "Bytes Received/sec", CS_SUCCESS},
        {"memory", "", 0, "committed bytes", CS_SUCCESS}, // names compare without case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.object) + "(" + c.instance + ")\\" + c.counter);
        ProviderCounter pc;
        pc.path.machine = "127.0.0.6";
        pc.path.object = c.object;
        pc.path.instance = c.instance;
        pc.path.occurrence = c.occurrence;
        pc.path.counter = c.counter;
        EXPECT_EQ(provider->Prepare(pc), c.expected);
    }
    (void)a;
}

TEST_F(SnmpProviderTest, SystemFactsFromTheAgent)
{
    MachineHandle m = Connect("127.0.0.7");
    ASSERT_NE(m, nullptr);
    utsname u{};
    uname(&u);
    const std::string release = u.release;
    const auto secondDot = release.find('.', release.find('.') + 1);
    std::string value = "unset";
    ASSERT_EQ(ReadSystemValue(m, "ProductName", &value), CS_SUCCESS);
    EXPECT_EQ(value, OsReleasePrettyName());
    ASSERT_EQ(ReadSystemValue(m, "CurrentVersion", &value), CS_SUCCESS);
    EXPECT_EQ(value, release.substr(0, secondDot));
    ASSERT_EQ(ReadSystemValue(m, "CurrentBuildNumber", &value), CS_SUCCESS);
    EXPECT_EQ(value, release.substr(secondDot + 1));
    for (const char* missing : {"CSDVersion", "InstallDate", "SystemBiosDate", "NoSuchValue"}) {
        value = "unset";
        ASSERT_EQ(ReadSystemValue(m, missing, &value), CS_SUCCESS) << missing;
        EXPECT_EQ(value, "") << missing;
    }
}

// What `snmpget -v2c` reads at the agent (the value alone), "" on failure.
static std::string SnmpGet(const std::string& peer, const std::string& community, const char* oid)
{
    const std::string command = "snmpget -m '' -M /nonexistent -v2c -c " + community +
                                " -r 1 -t 2 -On -Oqv '" + peer + "' " + oid + " 2>/dev/null";
    std::string out = CommandOutput(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The agent answers on [::1] over udp6 too: a host given by an IPv6 address
// is read there, with v2c and v3, and its figures match snmpget's.
TEST_F(SnmpProviderTest, Ipv6LoopbackAgreesWithSnmpget)
{
    const std::string peer = "udp6:[::1]:" + std::to_string(agent.port);
    const std::string reference = SnmpGet(peer, agent.community, "1.3.6.1.2.1.1.1.0");
    ASSERT_FALSE(reference.empty()) << "snmpget at " << peer << " failed";
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "v3" : "v2c");
        MachineHandle m = Connect("::1", Snmp(v3, agent.user, agent.password));
        ASSERT_NE(m, nullptr);
        // sysDescr "Linux <name> <release> ...": the release is what the
        // version and build number are made of.
        std::string version;
        std::string build;
        ASSERT_EQ(ReadSystemValue(m, "CurrentVersion", &version), CS_SUCCESS);
        ASSERT_EQ(ReadSystemValue(m, "CurrentBuildNumber", &build), CS_SUCCESS);
        std::istringstream words(reference);
        std::string os, name, release;
        words >> os >> name >> release;
        EXPECT_EQ(version + "." + build, release) << reference;

        Reader r(m, "::1");
        r.Add("processes", "System\\Processes");
        ASSERT_EQ(r.Collect(), CS_SUCCESS);
        const double processes =
            std::atof(SnmpGet(peer, agent.community, "1.3.6.1.2.1.25.1.6.0").c_str());
        ASSERT_GT(processes, 0);
        EXPECT_NEAR(static_cast<double>(r.Get("processes")), processes, processes * 0.3 + 20);
    }
    // Brackets belong to URLs and peer names, not to the address itself.
    MachineHandle m = nullptr;
    EXPECT_NE(ConnectMachine("[::1]", Snmp(), &m), CS_SUCCESS);
    if (m != nullptr)
        DisconnectMachine(m);
}

TEST_F(SnmpProviderTest, Version3WithRightAndWrongPasswords)
{
    // Right password: values flow.
    MachineHandle right = Connect("127.0.0.8", Snmp(true, agent.user, agent.password));
    ASSERT_NE(right, nullptr);
    Reader r(right, "127.0.0.8");
    r.Add("processes", "System\\Processes");
    ASSERT_EQ(r.Collect(), CS_SUCCESS);
    EXPECT_GT(r.Get("processes"), 0u);

    // A wrong password, while the right one is still connected to the same
    // agent, is refused, and does not spoil the right one.
    MachineHandle wrong = nullptr;
    EXPECT_EQ(ConnectMachine("127.0.0.9", Snmp(true, agent.user, agent.password + "x"), &wrong),
              CS_ACCESS_DENIED);
    EXPECT_EQ(wrong, nullptr);
    EXPECT_EQ(ConnectMachine("127.0.0.9", Snmp(true, "nobody", agent.password), &wrong),
              CS_ACCESS_DENIED);
    EXPECT_EQ(ConnectMachine("127.0.0.9", Snmp(true, agent.user, "short"), &wrong),
              CS_ACCESS_DENIED);
    ASSERT_EQ(r.Collect(), CS_SUCCESS);
    EXPECT_GT(r.Get("processes"), 0u);

    // And the wrong one stays refused after the right one was used again.
    EXPECT_EQ(ConnectMachine("127.0.0.9", Snmp(true, agent.user, agent.password + "x"), &wrong),
              CS_ACCESS_DENIED);
    MachineHandle again = Connect("127.0.0.10", Snmp(true, agent.user, agent.password));
    EXPECT_NE(again, nullptr);
}

// Nothing answers on a closed port: v2c and v3 (whose engine-ID discovery is
// the first contact) both give up after time-out x (retries + 1), and a host
// that is being waited for does not hold up the others.
TEST_F(SnmpProviderTest, SilentAgentTimesOutWithoutHoldingUpOthers)
{
    const int closedPort = agent.port + 1;
    UseAgent(agent, 400, 1, closedPort);
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "v3" : "v2c");
        MachineHandle m = nullptr;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ConnectMachine("127.0.0.1", Snmp(v3, agent.user, agent.password), &m),
                  CS_TIMEOUT);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(m, nullptr);
        EXPECT_GE(waited, std::chrono::milliseconds(800)); // it did wait for the retry
        EXPECT_LT(waited, std::chrono::seconds(30));       // and did not hang
    }

    MachineHandle m = nullptr;
    EXPECT_EQ(ConnectMachine("not-an-address", Snmp(), &m), CS_NO_MACHINE);

    // A long wait on a silent v3 agent while a live one is sampled.
    UseAgent(agent, 8000, 0, closedPort);
    std::atomic<bool> silentDone{false};
    std::thread silent([&] {
        MachineHandle dead = nullptr;
        EXPECT_EQ(ConnectMachine("127.0.0.11", Snmp(true, agent.user, agent.password), &dead),
                  CS_TIMEOUT);
        silentDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    UseAgent(agent);
    MachineHandle live = Connect("127.0.0.12");
    ASSERT_NE(live, nullptr);
    Reader r(live, "127.0.0.12");
    r.Add("uptime", "System\\System Up Time");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(r.Collect(), CS_SUCCESS);
    EXPECT_FALSE(silentDone.load()) << "the live host waited for the silent one";
    silent.join();
}
