// The exporter source: a recorded Windows exporter exposition mapped onto
// the counters, the real node exporter of the test services compared with
// what this machine says about itself (/proc, df), and hostile exporters
// (endless bodies, a million series, broken lines) served by a small HTTP
// server in the test.

#include "platform/counters/counters.h"
#include "platform/counters/exporterprovider.h"
#include "platform/counters/localfacts.h"
#include "platform/counters/provider.h"
#include "platform/http/httpclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace counters;

namespace {

// Returns the file's bytes, or an empty string when it cannot be opened, which callers assert
// against.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Query-layer helpers over whatever provider the factory gives.
struct Host {
    MachineHandle machine = nullptr;
    QueryHandle query = nullptr;
    // The query is closed before the machine it belongs to is disconnected. Either handle may
    // still be null when a test stopped early, so each is released only if it was set.
    ~Host()
    {
        if (query != nullptr)
            CloseQuery(query);
        if (machine != nullptr)
            DisconnectMachine(machine);
    }
};

// A failed AddCounter is reported with its path, but the function still returns the null handle.
CounterHandle Add(QueryHandle q, const std::string& path)
{
    CounterHandle c = nullptr;
    EXPECT_EQ(AddCounter(q, path, &c), CS_SUCCESS) << path;
    return c;
}

// A failed read returns 0 with the failure recorded, so it is reported even where 0 happens to be
// expected.
std::uint64_t Value(CounterHandle c)
{
    std::uint64_t v = 0;
    EXPECT_EQ(GetFormattedCounterValue(c, &v), CS_SUCCESS);
    return v;
}

// The counter list is discarded and the status is passed out, so callers can check for
// CS_NO_OBJECT on objects the provider lacks.
std::vector<std::string> Instances(MachineHandle m, const std::string& object, Status* status)
{
    std::vector<std::string> counters, instances;
    *status = EnumObjectItems(m, object, &counters, &instances);
    return instances;
}

// --- Windows exporter, recorded ---------------------------------------------------

class WindowsExporter : public ::testing::Test {
protected:
    // The factory's fetch hands out m_text under m_lock, so Replace and RemoveLines change what
    // the next scrape reads. The host is a documentation-range address that only names the
    // machine: the factory ignores it, and every connection reads the recording.
    void SetUp() override
    {
        m_text = ReadFile(std::string(TALVANE_TEST_DATA) + "/windows_exporter.prom");
        ASSERT_FALSE(m_text.empty());
        SetProviderFactory([this](const std::string&, const ConnectOptions&) {
            return exporter::CreateProvider([this](std::string& body, const std::atomic<bool>&) {
                std::lock_guard lock(m_lock);
                body = m_text;
                return CS_SUCCESS;
            });
        });
        ConnectOptions o;
        o.source = Source::Exporter;
        ASSERT_EQ(ConnectMachine("192.0.2.7", o, &m_host.machine), CS_SUCCESS);
        ASSERT_EQ(OpenQuery(m_host.machine, &m_host.query), CS_SUCCESS);
    }
    // Resetting the factory stops later tests from calling this lambda, which captures this
    // fixture.
    void TearDown() override { SetProviderFactory(nullptr); }
    // Replace changes only the first occurrence and fails the test when the text is absent, so a
    // changed recording shows up here rather than as a wrong rate.
    void Replace(const std::string& from, const std::string& to)
    {
        std::lock_guard lock(m_lock);
        const std::size_t at = m_text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        m_text.replace(at, from.size(), to);
    }

    // Every line containing part is dropped, and the kept lines are ended with "\n", including a
    // last line that had none.
    void RemoveLines(const std::string& part)
    {
        std::lock_guard lock(m_lock);
        std::string kept, line;
        std::istringstream in(m_text);
        while (std::getline(in, line))
            if (line.find(part) == std::string::npos)
                kept += line + "\n";
        m_text = kept;
    }

    std::mutex m_lock;
    std::string m_text;
    Host m_host;
};

TEST_F(WindowsExporter, InstancesAndInstantValues)
{
    // Processor instances are "core,thread" plus "_Total" and volumes come with "_Total". Process
    // names repeat once per process, so the two svchost instances both stay.
    Status status = 0;
    EXPECT_EQ(Instances(m_host.machine, "Processor", &status),
              (std::vector<std::string>{"0,0", "0,1", "_Total"}));
    EXPECT_EQ(Instances(m_host.machine, "LogicalDisk", &status),
              (std::vector<std::string>{"C:", "HarddiskVolume1", "_Total"}));
    EXPECT_EQ(Instances(m_host.machine, "Process", &status),
              (std::vector<std::string>{"explorer", "svchost", "svchost"}));
    EXPECT_EQ(status, CS_SUCCESS);
    Instances(m_host.machine, "PhysicalDisk", &status);
    EXPECT_EQ(status, CS_NO_OBJECT); // volumes only
    // SystemBiosDate is absent from the recording and reads as an empty string with CS_SUCCESS.
    const std::map<std::string, std::string> facts = {
        {"CurrentVersion", "10.0"},
        {"CurrentBuildNumber", "17763"},
        {"ProductName", "Microsoft Windows Server 2019 Standard"},
        {"SystemBiosDate", ""},
    };
    for (const auto& [name, expected] : facts) {
        // Starting at "?" shows that ReadSystemValue writes even an empty result.
        std::string value = "?";
        EXPECT_EQ(ReadSystemValue(m_host.machine, name, &value), CS_SUCCESS);
        EXPECT_EQ(value, expected) << name;
    }

    const std::string nic = "Network Interface(Intel_R__Ethernet_Connection__7__I219_V)";
    // Committed Bytes is total minus free memory: 8 GiB - 2 GiB = 6442450944. The two svchost
    // processes are told apart as svchost#0 and svchost#1. A counter the recording lacks, or an
    // interface with no bandwidth, reads kUnknownValue rather than 0.
    const std::map<std::string, std::uint64_t> expected = {
        {"\\Memory\\Committed Bytes", 6442450944ull}, // 8 GiB total - 2 GiB free
        {"\\Paging File(_Total)\\% Usage", 25},
        {"\\System\\Processes", 132},
        {"\\System\\Threads", 1650},
        {"\\LogicalDisk(C:)\\Free Megabytes", 25600},
        {"\\LogicalDisk(C:)\\% Free Space", 25},
        {"\\LogicalDisk(_Total)\\Free Megabytes", 25700},
        {"\\" + nic + "\\Current Bandwidth", 1000000000ull},
        {"\\Network Interface(isatap__ABCDEF01_)\\Current Bandwidth", kUnknownValue},
        {"\\Process(svchost#0)\\ID Process", 880},
        {"\\Process(svchost#1)\\ID Process", 1012},
        {"\\Process(svchost#1)\\Working Set", 20971520},
        {"\\Process(svchost#1)\\Working Set Peak", 31457280},
        {"\\Process(svchost#1)\\Thread Count", 17},
        {"\\Process(svchost#1)\\Priority Base", 8},
        {"\\Process(svchost#0)\\Page File Bytes", kUnknownValue}, // not sent
        {"\\Process(explorer)\\Thread Count", 60},
    };
    std::map<std::string, CounterHandle> handles;
    for (const auto& [path, value] : expected)
        handles[path] = Add(m_host.query, path);
    // One CollectQueryData fills every counter of the query from a single scrape.
    ASSERT_EQ(CollectQueryData(m_host.query), CS_SUCCESS);
    for (const auto& [path, value] : expected)
        EXPECT_EQ(Value(handles[path]), value) << path;
    // Counters added after a collection are filled by the next one.
    CounterHandle up = Add(m_host.query, "\\System\\System Up Time");
    CounterHandle gone = Add(m_host.query, "\\Process(explorer)\\Working Set");
    ASSERT_EQ(CollectQueryData(m_host.query), CS_SUCCESS);
    const auto now = static_cast<double>(std::time(nullptr));
    // Up time is now minus about 1.7e9 seconds since the epoch, with 5 seconds of slack for the
    // clock moving during the test.
    EXPECT_NEAR(static_cast<double>(Value(up)), now - 1.7e9, 5);
    EXPECT_EQ(Value(gone), 104857600u);

    // A process that ended reads as ended, not as zero.
    RemoveLines("process=\"explorer\"");
    // The next scrape lacks explorer, so its handle now gives CS_INVALID_DATA instead of a number.
    ASSERT_EQ(CollectQueryData(m_host.query), CS_SUCCESS);
    std::uint64_t v = 0;
    EXPECT_EQ(GetFormattedCounterValue(gone, &v), CS_INVALID_DATA);
}

// Rates need two scrapes, so the first gives kUnknownValue. Between the scrapes, core 0,0 gains 25
// idle and 75 user seconds: 75 busy of 100, or 75%. Core 0,1 gains 100 idle seconds. Received
// bytes rise by 1e6 (9.87654321e8 to 9.88654321e8), written bytes by 2e6 (7e9 to 7.002e9), and
// svchost#1's read bytes by 1e6.
TEST_F(WindowsExporter, RatesBetweenScrapes)
{
    CounterHandle cpu0 = Add(m_host.query, "\\Processor(0,0)\\% Processor Time");
    CounterHandle total = Add(m_host.query, "\\Processor(_Total)\\% Processor Time");
    CounterHandle received =
        Add(m_host.query, "\\Network Interface(Intel_R__Ethernet_Connection__7__I219_V)\\Bytes "
                          "Received/sec");
    CounterHandle written = Add(m_host.query, "\\LogicalDisk(C:)\\Disk Write Bytes/sec");
    CounterHandle io = Add(m_host.query, "\\Process(svchost#1)\\IO Data Bytes/sec");
    ASSERT_EQ(CollectQueryData(m_host.query), CS_SUCCESS);
    EXPECT_EQ(Value(cpu0), kUnknownValue); // one reading is no rate
    EXPECT_EQ(Value(received), kUnknownValue);
    // Core 0,0: 100 s more of which 25 idle and 75 user; core 0,1 all idle.
    Replace("core=\"0,0\",mode=\"idle\"} 600", "core=\"0,0\",mode=\"idle\"} 625");
    Replace("core=\"0,0\",mode=\"user\"} 300", "core=\"0,0\",mode=\"user\"} 375");
    Replace("core=\"0,1\",mode=\"idle\"} 900", "core=\"0,1\",mode=\"idle\"} 1000");
    Replace("nic=\"Intel_R__Ethernet_Connection__7__I219_V\"} 9.87654321e+08",
            "nic=\"Intel_R__Ethernet_Connection__7__I219_V\"} 9.88654321e+08");
    Replace("volume=\"C:\"} 7e+09", "volume=\"C:\"} 7.002e+09");
    Replace("mode=\"read\",process=\"svchost\",process_id=\"1012\"} 4096",
            "mode=\"read\",process=\"svchost\",process_id=\"1012\"} 1004096");
    // Timing starts after the first scrape and ends after the second, about the interval the
    // provider measures. The 30% tolerances absorb the difference.
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(CollectQueryData(m_host.query), CS_SUCCESS);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(Value(cpu0), 75u);
    // The total is 75 busy of 200 seconds, or 37.5%, read as 37.
    EXPECT_EQ(Value(total), 37u); // 75 busy of 200
    // Rates divide by our time between the scrapes.
    EXPECT_NEAR(static_cast<double>(Value(received)), 1e6 / seconds, 0.3e6 / seconds);
    EXPECT_NEAR(static_cast<double>(Value(written)), 2e6 / seconds, 0.6e6 / seconds);
    EXPECT_NEAR(static_cast<double>(Value(io)), 1e6 / seconds, 0.3e6 / seconds);
}

// --- the real node exporter --------------------------------------------------------

int NodeExporterPort()
{
    // A port of 0 means the variable is unset, which the tests assert against.
    const char* port = std::getenv("NODE_EXPORTER_PORT");
    return port != nullptr ? std::atoi(port) : 0;
}

// Each line reads as key, number and unit. The key loses its trailing colon, getline skips the
// rest of the line, and the kB number is multiplied by 1024.
std::map<std::string, std::uint64_t> MemInfoBytes()
{
    std::map<std::string, std::uint64_t> m;
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb) {
        std::getline(in, unit);
        key.pop_back();
        m[key] = kb * 1024;
    }
    return m;
}

// Runs the command through popen and returns all its output, or an empty string when it cannot
// start.
std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
    }
    return out;
}

// Expects as many processor instances as online CPUs plus "_Total", no Process object, a
// LogicalDisk instance for "/", system facts equal to what local::ReadLocalSystemValue reports,
// and an "lo" interface.
TEST(NodeExporter, AgreesWithThisComputer)
{
    const int port = NodeExporterPort();
    ASSERT_GT(port, 0) << "node exporter test service not running (NODE_EXPORTER_PORT unset)";
    ConnectOptions o;
    o.source = Source::Exporter;
    o.exporterPort = port;
    Host h;
    ASSERT_EQ(ConnectMachine("127.0.0.1", o, &h.machine), CS_SUCCESS);
    ASSERT_EQ(OpenQuery(h.machine, &h.query), CS_SUCCESS);

    Status status = 0;
    const auto cpus = Instances(h.machine, "Processor", &status);
    ASSERT_EQ(status, CS_SUCCESS);
    // The extra instance is "_Total".
    EXPECT_EQ(cpus.size(), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN)) + 1);
    Instances(h.machine, "Process", &status);
    EXPECT_EQ(status, CS_NO_OBJECT) << "a node exporter lists no processes";
    const auto mounts = Instances(h.machine, "LogicalDisk", &status);
    ASSERT_EQ(status, CS_SUCCESS);
    const bool hasRoot = std::find(mounts.begin(), mounts.end(), "/") != mounts.end();
    EXPECT_TRUE(hasRoot);
    // System facts as this computer tells them itself.
    for (const char* name : {"CurrentVersion", "CurrentBuildNumber", "ProductName"}) {
        std::string value;
        EXPECT_EQ(ReadSystemValue(h.machine, name, &value), CS_SUCCESS);
        EXPECT_EQ(value, local::ReadLocalSystemValue(name)) << name;
    }
    const auto nets = Instances(h.machine, "Network Interface", &status);
    ASSERT_EQ(status, CS_SUCCESS);
    ASSERT_NE(std::find(nets.begin(), nets.end(), "lo"), nets.end());

    CounterHandle committed = Add(h.query, "\\Memory\\Committed Bytes");
    CounterHandle processes = Add(h.query, "\\System\\Processes");
    CounterHandle threads = Add(h.query, "\\System\\Threads");
    CounterHandle upTime = Add(h.query, "\\System\\System Up Time");
    CounterHandle cpuTotal = Add(h.query, "\\Processor(_Total)\\% Processor Time");
    CounterHandle rootFree = hasRoot ? Add(h.query, "\\LogicalDisk(/)\\Free Megabytes") : nullptr;
    CounterHandle loRx = Add(h.query, "\\Network Interface(lo)\\Bytes Received/sec");
    CounterHandle pages = Add(h.query, "\\Memory\\Pages/sec");

    // Asynchronously, as the collector does.
    auto collect = [&] {
        std::mutex m;
        std::condition_variable cv;
        bool woken = false;
        Status s = 0;
        // Only when StartCollectQueryData returns true does the lambda wait for the callback and
        // then call FinishCollectQueryData. Otherwise s holds the status the start call stored.
        if (StartCollectQueryData(
                h.query,
                [&] {
                    std::lock_guard lock(m);
                    woken = true;
                    cv.notify_one();
                },
                &s)) {
            std::unique_lock lock(m);
            // woken is set under the same mutex and checked by the predicate, so a callback that
            // fires before the wait, or a spurious wake-up, cannot stall or end the wait early.
            cv.wait(lock, [&] { return woken; });
            s = FinishCollectQueryData(h.query);
        }
        return s;
    };
    ASSERT_EQ(collect(), CS_SUCCESS);
    const auto mem = MemInfoBytes();
    const double used = static_cast<double>(mem.at("MemTotal") - mem.at("MemAvailable"));
    // Compared with MemTotal - MemAvailable within 5% plus 64 MiB, since memory use moves between
    // the scrape and reading /proc/meminfo.
    EXPECT_NEAR(static_cast<double>(Value(committed)), used, used * 0.05 + (64 << 20));
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    EXPECT_NEAR(static_cast<double>(Value(upTime)), uptime, 5);
    // The processes collector is on in the test service.
    const std::uint64_t procs = Value(processes);
    // The tolerance of 20 plus 10% allows for processes starting or ending between the scrape and
    // ps, including the shell and ps themselves.
    const std::size_t psCount =
        static_cast<std::size_t>(std::atoi(Shell("ps -e --no-headers | wc -l").c_str()));
    EXPECT_NEAR(static_cast<double>(procs), static_cast<double>(psCount),
                20 + static_cast<double>(psCount) * 0.1);
    // Every process has at least one thread, so threads cannot fall below processes.
    EXPECT_GE(Value(threads), procs);
    if (rootFree != nullptr) {
        // df reports free space in MiB for "/", and tail -1 drops the header line; the tolerance
        // is 64 MiB plus 1%.
        const double dfFree = std::atof(Shell("df -B1M --output=avail / | tail -1").c_str());
        EXPECT_NEAR(static_cast<double>(Value(rootFree)), dfFree, 64 + dfFree * 0.01);
    }
    // After one scrape, both rate counters are still unknown.
    EXPECT_EQ(Value(cpuTotal), kUnknownValue);
    EXPECT_EQ(Value(loRx), kUnknownValue);
    // Traffic on lo between the two scrapes: the scrape itself is some.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(collect(), CS_SUCCESS);
    EXPECT_LE(Value(cpuTotal), 100u);
    // Loopback traffic between the scrapes includes the second scrape's own HTTP exchange, so the
    // receive rate is positive.
    EXPECT_GT(Value(loRx), 0u);
    EXPECT_NE(Value(loRx), kUnknownValue);
    // Pages/sec is also a rate and must be known after the second scrape.
    EXPECT_NE(Value(pages), kUnknownValue);
}

// The node exporter of the test services listens on [::1] too: a host given
// by its IPv6 address is read there (the URL takes the address in brackets).
TEST(NodeExporter, ReadOverIpv6Loopback)
{
    const int port = NodeExporterPort();
    ASSERT_GT(port, 0) << "node exporter test service not running (NODE_EXPORTER_PORT unset)";
    ConnectOptions o;
    o.source = Source::Exporter;
    o.exporterPort = port;
    Host h;
    // The address is given without brackets.
    ASSERT_EQ(ConnectMachine("::1", o, &h.machine), CS_SUCCESS);
    std::string value;
    EXPECT_EQ(ReadSystemValue(h.machine, "CurrentVersion", &value), CS_SUCCESS);
    EXPECT_EQ(value, local::ReadLocalSystemValue("CurrentVersion"));
    ASSERT_EQ(OpenQuery(h.machine, &h.query), CS_SUCCESS);
    CounterHandle upTime = Add(h.query, "\\System\\System Up Time");
    ASSERT_EQ(CollectQueryData(h.query), CS_SUCCESS);
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    EXPECT_NEAR(static_cast<double>(Value(upTime)), uptime, 5);
}

// --- HTTPS ---------------------------------------------------------------------

std::string JsonString(const std::string& text)
{
    // Quotes and backslashes are escaped, and newlines become \n. Other bytes below 0x20 become a
    // space. Bytes at or above 0x20, including the high bytes of UTF-8, pass unchanged because the
    // comparison is on unsigned char.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20)
            out += ' ';
        else
            out += c;
    }
    return out + "\"";
}

// The HTTPS listener of the test services (on 127.0.0.1 and [::1], with a
// certificate of its own for 127.0.0.1, ::1 and localhost) serves a recorded
// Windows exporter exposition at /metrics. Read with that certificate as the
// only trusted one, by IPv4 and IPv6 address and by name, it arrives whole
// and the provider takes it; trusting the system's certificates only, the
// same server is refused, and plain HTTP to it gets nothing usable.
TEST(HttpsExporter, CertificateIsVerified)
{
    const char* https = std::getenv("TALVANE_HTTPS_PORT");
    const char* http = std::getenv("TALVANE_HTTP_PORT");
    const char* ca = std::getenv("TALVANE_HTTP_CA");
    ASSERT_TRUE(https != nullptr && http != nullptr && ca != nullptr)
        << "HTTP test service not running (TALVANE_HTTPS_PORT unset)";
    const std::string text = ReadFile(std::string(TALVANE_TEST_DATA) + "/windows_exporter.prom");
    ASSERT_FALSE(text.empty());
    {
        // Over plain HTTP, the test service is told to answer /metrics with status 200 and the
        // recorded text; this must succeed before any HTTPS fetch means anything.
        platform::http::HttpRequest script;
        script.url = std::string("http://127.0.0.1:") + http + "/__script/metrics";
        script.contentType = "application/json";
        script.body = "{\"status\": 200, \"body\": " + JsonString(text) + "}";
        platform::http::HttpReply reply;
        ASSERT_EQ(platform::http::Send(script, reply), platform::http::kHttpOk) << reply.error;
        ASSERT_EQ(reply.status, 200);
    }
    exporter::Endpoint endpoint;
    endpoint.port = std::atoi(https);
    endpoint.tls = true;
    endpoint.caFile = ca;
    const std::atomic<bool> abort{false};
    for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
        SCOPED_TRACE(host);
        endpoint.host = host;
        std::string body;
        // HttpFetch returns a fetch callable, called here directly; it must deliver the body byte
        // for byte.
        EXPECT_EQ(exporter::HttpFetch(endpoint, {}, 10000)(body, abort), CS_SUCCESS);
        EXPECT_EQ(body, text);
        // endpoint is captured by reference, so the provider fetches from this round's host. The
        // factory is reset at the end of the round, before endpoint changes again.
        SetProviderFactory([&endpoint](const std::string&, const ConnectOptions&) {
            return exporter::CreateProvider(exporter::HttpFetch(endpoint, {}, 10000));
        });
        ConnectOptions o;
        o.source = Source::Exporter;
        Host h;
        // The host given here reaches only the factory, which ignores it; the endpoint decides
        // where the fetch goes.
        EXPECT_EQ(ConnectMachine(host, o, &h.machine), CS_SUCCESS);
        std::string value;
        EXPECT_EQ(ReadSystemValue(h.machine, "CurrentBuildNumber", &value), CS_SUCCESS);
        EXPECT_FALSE(value.empty());
        SetProviderFactory(nullptr);
    }
    std::string body;
    endpoint.host = "::1";
    endpoint.caFile.clear(); // the system's certificates do not know it
    // A certificate the trust store cannot verify gives CS_CONNECT_FAILED and leaves body empty.
    EXPECT_EQ(exporter::HttpFetch(endpoint, {}, 10000)(body, abort), CS_CONNECT_FAILED);
    EXPECT_TRUE(body.empty());
    endpoint.tls = false;
    // Plain HTTP to the TLS port only has to fail somehow and leave body empty.
    EXPECT_NE(exporter::HttpFetch(endpoint, {}, 10000)(body, abort), CS_SUCCESS);
    EXPECT_TRUE(body.empty());
}

TEST(NodeExporter, NoExporterFailsTheConnection)
{
    ConnectOptions o;
    o.source = Source::Exporter;
    // Failure must be an error status, and the machine handle stays null.
    o.exporterPort = 1; // nothing listens there
    MachineHandle m = nullptr;
    const Status status = ConnectMachine("127.0.0.1", o, &m);
    EXPECT_TRUE(IsPdhError(status));
    EXPECT_EQ(m, nullptr);
}

// --- hostile exporters ------------------------------------------------------------

// Answers every connection with a header and a body made by `body`, which
// writes through `send` until it returns false (the client went away).
class TinyServer {
public:
    using Body = std::function<void(const std::function<bool(const std::string&)>& send)>;
    // Binds a loopback port chosen by the system. If bind, listen or getsockname fails, the
    // constructor returns with Port() 0 and no serving thread.
    explicit TinyServer(Body body) : m_body(std::move(body))
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 4) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // Shutting the socket down makes a blocked accept4 fail, so Serve returns. The joinable check
    // covers a server whose thread never started.
    ~TinyServer()
    {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        if (m_thread.joinable())
            m_thread.join();
    }
    int Port() const { return m_port; }
    std::uint64_t BytesSent() const { return m_sent.load(); }

private:
    // Connections are served one at a time: one recv for the request, the header, then the body.
    // The send wrapper adds the bytes actually written to m_sent and reports success only for a
    // full write, so a body loop stops once the client closes.
    void Serve()
    {
        for (;;) {
            const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            char buf[4096];
            (void)!recv(c, buf, sizeof buf, 0); // the request; its content does not matter
            auto send = [&](const std::string& data) {
                const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
                if (n > 0)
                    m_sent += static_cast<std::uint64_t>(n);
                return n == static_cast<ssize_t>(data.size());
            };
            // With "Connection: close" and no Content-Length, the body ends only when the server
            // closes the socket.
            if (send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"))
                m_body(send);
            close(c);
        }
    }

    Body m_body;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<std::uint64_t> m_sent{0};
};

// Connects to a loopback exporter on the given port with default options apart from source and
// port.
Status ConnectTo(int port, MachineHandle* m)
{
    ConnectOptions o;
    o.source = Source::Exporter;
    o.exporterPort = port;
    return ConnectMachine("127.0.0.1", o, m);
}

TEST(HostileExporter, EndlessBodyIsCutAtTheLimit)
{
    // 100 MB of well-formed series unless the client stops reading.
    TinyServer server([](const auto& send) {
        // Each line is 31 bytes, so a chunk is 31000 bytes.
        std::string chunk;
        for (int i = 0; i < 1000; ++i)
            chunk += "node_memory_MemTotal_bytes 1e9\n";
        // 100ull << 20 is 100 MiB, about 3383 chunks, unless a send fails first because the client
        // stopped reading.
        for (std::uint64_t sent = 0; sent < 100ull << 20 && send(chunk); sent += chunk.size()) {
        }
    });
    ASSERT_GT(server.Port(), 0);
    const auto start = std::chrono::steady_clock::now();
    MachineHandle m = nullptr;
    // Cut at the byte limit, or by the time-out when the machine is slow
    // (sanitizer builds): refused either way.
    const Status status = ConnectTo(server.Port(), &m);
    // Either the byte limit (CS_INVALID_DATA) or the timeout ends the connection, and no machine
    // handle is returned.
    EXPECT_TRUE(status == CS_INVALID_DATA || status == CS_TIMEOUT) << std::hex << status;
    EXPECT_EQ(m, nullptr);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The client read the limit and a few socket buffers, not 100 MB.
    EXPECT_LT(server.BytesSent(), (16ull << 20) + (16ull << 20));
    EXPECT_LT(seconds, 20.0) << "bounded by the request's time-out at worst";
}

TEST(HostileExporter, TooManySeriesAreRefusedAndBrokenLinesSkipped)
{
    // A million distinct series in 10 MB, under the byte limit: refused by
    // their number, before they are all held.
    {
        // Lines "n<i> 1\n" for i from 0 to 999999 are written in place. The longest is "n999999
        // 1\n" at 10 bytes, so the whole fits in 12 MiB, and to_chars' 8 bytes of room hold any
        // six-digit number. The lines total 9888890 bytes, and resize trims the buffer to what was
        // written.
        std::string body(12u << 20, '\0');
        char* out = body.data();
        for (int i = 0; i < 1000000; ++i) {
            *out++ = 'n';
            out = std::to_chars(out, out + 8, i).ptr;
            std::memcpy(out, " 1\n", 3);
            out += 3;
        }
        body.resize(static_cast<std::size_t>(out - body.data()));
        // Under 16 MiB, so only the number of series can cause the refusal.
        ASSERT_LT(body.size(), 16u << 20);
        TinyServer server([&body](const auto& send) { send(body); });
        MachineHandle m = nullptr;
        EXPECT_EQ(ConnectTo(server.Port(), &m), CS_INVALID_DATA);
    }
    // Broken lines among good ones: the good ones count.
    TinyServer server([](const auto& send) {
        // The good lines are MemTotal 4e9, MemAvailable 1e9 and the cpu line. An unclosed brace,
        // control bytes, 1e400 and "77 junk" are skipped. Committed Bytes is 4e9 - 1e9 = 3e9,
        // while processes and threads stay unknown because their only lines were refused.
        send("node_memory_MemTotal_bytes 4e9\n"
             "node_memory_MemAvailable_bytes{ 1\n"
             "node_memory_MemAvailable_bytes 1e9\n"
             "\x01\xff garbage \"{}\n"
             "node_processes_pids 1e400\n"
             "node_processes_threads 77 junk\n"
             "node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 5\n");
    });
    Host h;
    // The connection succeeds because broken lines are skipped, not fatal to the body.
    ASSERT_EQ(ConnectTo(server.Port(), &h.machine), CS_SUCCESS);
    ASSERT_EQ(OpenQuery(h.machine, &h.query), CS_SUCCESS);
    CounterHandle committed = Add(h.query, "\\Memory\\Committed Bytes");
    CounterHandle processes = Add(h.query, "\\System\\Processes");
    CounterHandle threads = Add(h.query, "\\System\\Threads");
    ASSERT_EQ(CollectQueryData(h.query), CS_SUCCESS);
    EXPECT_EQ(Value(committed), 3000000000u);
    EXPECT_EQ(Value(processes), kUnknownValue);
    EXPECT_EQ(Value(threads), kUnknownValue);
}

} // namespace
