// The metrics endpoint: the exposition of a snapshot (unknown values left
// out, labels escaped, base units), a running headless session scraped over
// HTTP and checked with promtool and against /proc, and a real Prometheus
// server of the test services scraping it.

#include "app/metrics.h"
#include "platform/counters/counters.h"
#include "support/childprocess.h"
#include "support/testfiles.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

struct Reply {
    long status = 0; // 0: no reply
    std::string body;
    std::string contentType;
    std::string headers; // the header lines as received
};

std::size_t Append(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// One GET with libcurl, an independent client.
Reply Get(const std::string& url, const std::vector<std::string>& headers = {})
{
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& header : headers)
        list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (type != nullptr)
            reply.contentType = type;
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// `promtool check metrics` on the text: exit code and what it said.
ProgramResult PromtoolCheck(const std::string& text, const fs::path& dir)
{
    const fs::path file = dir / "scrape.txt";
    std::ofstream(file, std::ios::binary) << text;
    return RunProgram("/bin/sh", {"-c", "promtool check metrics < '" + file.string() + "'"}, {},
                      (dir / "promtool").string(), 30s);
}

// The samples of a metric: the label text inside the braces and the value.
std::vector<std::pair<std::string, double>> Samples(const std::string& text,
                                                    const std::string& name)
{
    std::vector<std::pair<std::string, double>> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name, 0) != 0)
            continue;
        std::string rest = line.substr(name.size());
        std::string labels;
        if (!rest.empty() && rest[0] == '{') {
            const std::size_t close = rest.rfind('}');
            labels = rest.substr(1, close - 1);
            rest = rest.substr(close + 1);
        }
        if (rest.empty() || rest[0] != ' ')
            continue; // a longer name sharing the prefix
        samples.emplace_back(labels, std::strtod(rest.c_str() + 1, nullptr));
    }
    return samples;
}

std::uint64_t MeminfoKb(const std::string& key)
{
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.rfind(key + ":", 0) == 0)
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return 0;
}

int ProcStatCpus()
{
    std::ifstream stat("/proc/stat");
    std::string line;
    int cpus = 0;
    while (std::getline(stat, line)) {
        if (line.size() > 3 && line.rfind("cpu", 0) == 0 && line[3] >= '0' && line[3] <= '9')
            ++cpus;
    }
    return cpus;
}

constexpr std::uint64_t kUnknown = counters::kUnknownValue;

TEST(MetricsRender, LeavesUnknownOutEscapesLabelsAndUsesBaseUnits)
{
    MetricsSnapshot snapshot;
    snapshot.takenMs = 1000;
    MetricsHost& odd = snapshot.hosts.emplace_back();
    odd.host = "we\"ird\\na\nme";
    odd.address = "10.0.0.1";
    odd.state = "querying";
    odd.bValues = true;
    odd.cpuNames = {"0", "1"};
    odd.cpuLoad = {40, 55, kUnknown}; // the aggregate, cpu 0, cpu 1 unknown
    odd.diskNames = {"sda"};
    odd.diskRead = {100, 100};
    odd.diskWrite = {kUnknown, kUnknown};
    odd.diskReadTime = {3, 3};
    odd.diskWriteTime = {kUnknown, kUnknown};
    odd.diskFreeMB = {2, 2};
    odd.diskFreePercent = {50, 50};
    odd.netNames = {"eth0"};
    odd.netReceive = {10, 10};
    odd.netSend = {20, 20};
    odd.netLink = {1000000000, 1000000000};
    odd.memUsed = kUnknown;
    odd.processes = 12;
    odd.threads = kUnknown;
    odd.pagesPerSec = 0; // a known zero stays
    odd.pagefile = 7;
    odd.upTime = 99;
    odd.triggers = 2;
    MetricsHost& down = snapshot.hosts.emplace_back();
    down.host = "down";
    down.address = "10.0.0.2";
    down.state = "failed";
    down.memUsed = 5; // not a complete round: no values at all

    const std::string text = RenderMetrics(snapshot, false);
    const std::string labels = R"(host="we\"ird\\na\nme",address="10.0.0.1")";

    // Unknown values have no sample; known zeros have one.
    EXPECT_EQ(text.find("talvane_memory_used_bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("talvane_threads"), std::string::npos) << text;
    EXPECT_EQ(text.find("talvane_disk_write_bytes_per_second"), std::string::npos) << text;
    EXPECT_EQ(Samples(text, "talvane_memory_pages_per_second").size(), 1u);
    // Per instance without the aggregate, in base units.
    const auto cpu = Samples(text, "talvane_cpu_load_ratio");
    ASSERT_EQ(cpu.size(), 1u) << text;
    EXPECT_EQ(cpu[0].first, labels + R"(,instance="0")");
    EXPECT_DOUBLE_EQ(cpu[0].second, 0.55);
    EXPECT_DOUBLE_EQ(Samples(text, "talvane_disk_free_bytes").at(0).second, 2.0 * 1048576);
    EXPECT_DOUBLE_EQ(Samples(text, "talvane_disk_free_ratio").at(0).second, 0.5);
    EXPECT_DOUBLE_EQ(Samples(text, "talvane_network_link_speed_bytes_per_second").at(0).second,
                     125000000.0);
    EXPECT_DOUBLE_EQ(Samples(text, "talvane_pagefile_usage_ratio").at(0).second, 0.07);
    // The failed host: state and trigger figures only.
    EXPECT_NE(text.find("talvane_host_up{host=\"down\",address=\"10.0.0.2\"} 0\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("talvane_host_state{host=\"down\",address=\"10.0.0.2\",state=\"failed\"} 1"),
        std::string::npos);
    for (const auto& [sampleLabels, value] : Samples(text, "talvane_processes"))
        EXPECT_EQ(sampleLabels, labels) << "only the host with values";
    EXPECT_DOUBLE_EQ(Samples(text, "talvane_self_snapshot_timestamp_seconds").at(0).second, 1.0);

    CTempDir dir("talvane-metrics-render");
    const ProgramResult check = PromtoolCheck(text, dir.Path());
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err << text;

    // OpenMetrics: counters are named without _total in their TYPE line and
    // the exposition ends with # EOF.
    const std::string open = RenderMetrics(snapshot, true);
    EXPECT_NE(open.find("# TYPE talvane_self_log_rows_dropped counter\n"), std::string::npos);
    EXPECT_NE(open.find("\ntalvane_self_log_rows_dropped_total{log=\"report\"} 0\n"),
              std::string::npos);
    EXPECT_TRUE(open.ends_with("\n# EOF\n"));
    EXPECT_NE(text.find("# TYPE talvane_self_log_rows_dropped_total counter\n"), std::string::npos);
}

// Basic authentication against the stored hash, through the endpoint's
// request handling (no server needed).
TEST(MetricsAuth, NeedsTheUserAndPasswordOnceSet)
{
    const std::string hash = MakePasswordHash("s3cret", 1000);
    EXPECT_EQ(hash.find("s3cret"), std::string::npos);
    EXPECT_TRUE(PasswordMatches("s3cret", hash)) << hash;
    EXPECT_FALSE(PasswordMatches("S3cret", hash));
    EXPECT_NE(MakePasswordHash("s3cret", 1000), hash) << "salted";
    const std::vector<std::string> malformed = {"", "s3cret", "pbkdf2-sha256$0$00$00",
                                                "pbkdf2-sha256$10$zz$" + std::string(64, '0'),
                                                "pbkdf2-sha256$10$00$0000"};
    for (const std::string& bad : malformed)
        EXPECT_FALSE(PasswordMatches("s3cret", bad)) << bad;

    CMetricsEndpoint endpoint;
    MetricsSettings settings; // not enabled: no server, the handling alone
    settings.user = "prom";
    settings.passwordHash = hash;
    ASSERT_EQ(endpoint.Apply(settings), "");
    const struct {
        std::string authorization;
        int status;
    } cases[] = {
        {"", 401},
        {"Basic cHJvbTp3cm9uZw==", 401},  // prom:wrong
        {"Basic b3RoZXI6czNjcmV0", 401},  // other:s3cret
        {"Bearer cHJvbTpzM2NyZXQ=", 401}, // another scheme
        {"Basic !!!!", 401},
        {"Basic cHJvbTpzM2NyZXQ=", 200}, // prom:s3cret
        {"basic cHJvbTpzM2NyZXQ=", 200}, // the scheme in any case
        {"Basic cHJvbTp3cm9uZw==", 401}, // a right one before does not open the door
    };
    for (const auto& test : cases) {
        platform::httpserver::Request request;
        request.method = "GET";
        request.path = "/metrics";
        request.authorization = test.authorization;
        platform::httpserver::Response response;
        endpoint.Serve(request, response);
        EXPECT_EQ(response.status, test.status) << test.authorization;
        if (test.status == 401) {
            ASSERT_EQ(response.headers.size(), 1u);
            EXPECT_EQ(response.headers[0].first, "WWW-Authenticate");
            EXPECT_EQ(response.body.find("talvane_"), std::string::npos);
        } else {
            EXPECT_NE(response.body.find("talvane_self_hosts 0"), std::string::npos);
        }
    }
}

// A gzip body inflated with zlib; "<not gzip>" when it is not one member.
std::string Gunzip(const std::string& packed)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return "<not gzip>";
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? out : "<not gzip>";
}

MetricsSnapshot OneHostSnapshot(const std::string& name, std::int64_t takenMs)
{
    MetricsSnapshot snapshot;
    snapshot.takenMs = takenMs;
    MetricsHost& host = snapshot.hosts.emplace_back();
    host.host = name;
    host.address = "10.0.0.1";
    host.state = "querying";
    host.bValues = true;
    host.processes = 42;
    // Big enough that the server would compress it on its own as well.
    for (int i = 0; i < 200; ++i) {
        host.cpuNames.push_back(std::to_string(i));
        host.cpuLoad.push_back(static_cast<std::uint64_t>(i % 100));
    }
    host.cpuLoad.push_back(0);
    return snapshot;
}

// Every scrape gets the last published snapshot, plain or compressed once
// (never twice: the server compresses other pages itself), as the client's
// Accept-Encoding asks; a new snapshot replaces the one made in advance.
TEST(MetricsEndpoint, ServesEachPublishedSnapshotPlainOrCompressedOnce)
{
    CMetricsEndpoint endpoint;
    MetricsSettings settings;
    settings.bEnabled = true;
    settings.listen = "127.0.0.1:0";
    ASSERT_EQ(endpoint.Apply(settings), "");
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.Port()) + "/metrics";
    for (const std::int64_t taken : {1000, 2000, 3000}) {
        const MetricsSnapshot snapshot = OneHostSnapshot("h" + std::to_string(taken), taken);
        const std::string expected = RenderMetrics(snapshot, false);
        endpoint.Publish(snapshot);
        const struct {
            std::string acceptEncoding;
            bool compressed;
        } cases[] = {{"", false},
                     {"Accept-Encoding: gzip", true},
                     {"Accept-Encoding: deflate, gzip;q=0.5", true},
                     {"Accept-Encoding: gzip;q=0, *", false},
                     {"Accept-Encoding: identity", false},
                     {"Accept-Encoding: *", true}};
        for (const auto& test : cases) {
            // Twice: made on the request, then (usually) in advance.
            for (int round = 0; round < 2; ++round) {
                const Reply reply = Get(url, {test.acceptEncoding});
                ASSERT_EQ(reply.status, 200) << test.acceptEncoding;
                const bool gzip = reply.headers.find("Content-Encoding: gzip") != std::string::npos;
                EXPECT_EQ(gzip, test.compressed) << test.acceptEncoding << reply.headers;
                EXPECT_EQ(gzip ? Gunzip(reply.body) : reply.body, expected)
                    << test.acceptEncoding << " round " << round;
            }
        }
    }
    endpoint.Stop();
    EXPECT_FALSE(endpoint.IsRunning());
}

// With a certificate and key the endpoint speaks HTTPS only; files it cannot
// load keep it from starting, with the reason.
TEST(MetricsTls, ServesHttpsWithTheConfiguredCertificate)
{
    CTempDir dir("talvane-metrics-tls");
    const std::string cert = (dir.Path() / "cert.pem").string();
    const std::string key = (dir.Path() / "key.pem").string();
    const ProgramResult made = RunProgram(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
        {}, (dir.Path() / "openssl").string(), 60s);
    ASSERT_EQ(made.exitCode, 0) << made.err;

    CMetricsEndpoint endpoint;
    MetricsSettings settings;
    settings.bEnabled = true;
    settings.listen = "127.0.0.1:0";
    settings.certFile = (dir.Path() / "missing.pem").string();
    settings.keyFile = key;
    EXPECT_NE(endpoint.Apply(settings).find("missing.pem"), std::string::npos);
    EXPECT_FALSE(endpoint.IsRunning());

    settings.certFile = cert;
    ASSERT_EQ(endpoint.Apply(settings), "");
    const std::string port = std::to_string(endpoint.Port());
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + port + "/metrics";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("talvane_self_hosts 0"), std::string::npos);
    EXPECT_NE(Get("http://127.0.0.1:" + port + "/metrics").status, 200) << "no plain HTTP";
    endpoint.Stop();
    EXPECT_FALSE(endpoint.IsRunning());
}

// Session text as the program writes it: one host of this computer.
void WriteLocalSession(const fs::path& path, const std::string& host)
{
    std::string text = "<?xml version=\"1.0\"?>\n<SESSION version=\"001\">\n<HOST>\n<HOSTNAME>" +
                       host +
                       "</HOSTNAME>\n<USERNAME/>\n<PASSWORD>AA==</PASSWORD>\n"
                       "<LOGINACTIVE>0</LOGINACTIVE>\n<TRIGGERSACTIVE>0</TRIGGERSACTIVE>\n"
                       "<SOURCE>1</SOURCE>\n</HOST>\n</SESSION>\n";
    std::ofstream(path, std::ios::binary) << text;
}

class MetricsEndpointTest : public ::testing::Test {
protected:
    void SetUp() override { m_env = PrivateUserEnvironment(m_dir.string()); }
    // The settings file as the store writes it (two values of Settings\Metrics).
    void WriteSettings(const std::string& listen)
    {
        fs::create_directories(m_dir / "config" / "Vondrake");
        std::ofstream(m_dir / "config" / "Vondrake" / "Talvane.conf")
            << "[Settings]\nMetrics\\Enabled=1\nMetrics\\Listen=" << listen << "\n";
    }
    // Starts a headless session of this computer with the endpoint at
    // `listen`; returns the base URL it serves at.
    std::string StartSession(const std::string& listen)
    {
        WriteSettings(listen);
        WriteLocalSession(m_dir / "local.tvf", "localhost");
        m_child = std::make_unique<CChildProcess>(
            TALVANE_BINARY, std::vector<std::string>{"--headless", (m_dir / "local.tvf").string()},
            m_env, (m_dir / "headless").string());
        if (!m_child->WaitForOutput("Data available for host 'localhost'", 30s))
            return {};
        std::smatch match;
        const std::string out = m_child->Out();
        if (!std::regex_search(out, match,
                               std::regex(R"(Metrics served at (http://[^ ]+)/metrics)")))
            return {};
        return match[1];
    }

    CTempDir m_tmp{"talvane-metrics"};
    const fs::path m_dir = m_tmp.Path();
    std::map<std::string, std::string> m_env;
    std::unique_ptr<CChildProcess> m_child;
};

// A headless session of this computer serves its values to an HTTP client and
// to the test services' Prometheus, which scrapes TALVANE_METRICS_PORT on
// loopback every second; the endpoint ends with the program.
TEST_F(MetricsEndpointTest, ServesTheSessionToClientsAndPrometheus)
{
    const std::string prometheus = Env("TALVANE_PROMETHEUS_PORT");
    const std::string target = Env("TALVANE_METRICS_PORT");
    ASSERT_FALSE(prometheus.empty() || target.empty())
        << "the Prometheus test service is not running";
    const std::string base = StartSession("127.0.0.1:" + target);
    ASSERT_FALSE(base.empty()) << m_child->Out() << m_child->Err();

    // The first snapshot with values comes at the next second's tick.
    Reply reply;
    for (int i = 0; i < 30; ++i) {
        reply = Get(base + "/metrics");
        if (reply.body.find("talvane_memory_used_bytes") != std::string::npos)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(reply.status, 200) << m_child->Err();
    EXPECT_EQ(reply.contentType, std::string(kTextFormatContentType));
    const ProgramResult check = PromtoolCheck(reply.body, m_dir);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err << reply.body;

    // Values against the kernel's own figures.
    const auto used = Samples(reply.body, "talvane_memory_used_bytes");
    ASSERT_EQ(used.size(), 1u) << reply.body;
    EXPECT_EQ(used[0].first, R"(host="localhost",address="127.0.0.1")");
    const double total = static_cast<double>(MeminfoKb("MemTotal")) * 1024;
    const double kernelUsed = total - static_cast<double>(MeminfoKb("MemAvailable")) * 1024;
    EXPECT_NEAR(used[0].second, kernelUsed, total * 0.05);
    const auto cpu = Samples(reply.body, "talvane_cpu_load_ratio");
    EXPECT_EQ(static_cast<int>(cpu.size()), ProcStatCpus()) << reply.body;
    for (const auto& [labels, value] : cpu) {
        EXPECT_NE(labels.find(R"(,instance=")"), std::string::npos) << labels;
        EXPECT_GE(value, 0.0);
        EXPECT_LE(value, 1.0);
    }
    EXPECT_EQ(Samples(reply.body, "talvane_host_up").at(0).second, 1.0);
    EXPECT_GE(Samples(reply.body, "talvane_self_threads").at(0).second, 2.0);

    // OpenMetrics when asked; other paths and oversized headers are refused
    // and the server goes on serving.
    const Reply open =
        Get(base + "/metrics", {"Accept: application/openmetrics-text; version=1.0.0"});
    EXPECT_EQ(open.contentType, std::string(kOpenMetricsContentType));
    EXPECT_TRUE(open.body.ends_with("# EOF\n"));
    EXPECT_EQ(Get(base + "/nothing").status, 404);
    const Reply huge = Get(base + "/metrics", {"X-Filler: " + std::string(100000, 'x')});
    EXPECT_TRUE(huge.status == 0 || huge.status >= 400) << huge.status;
    EXPECT_EQ(Get(base + "/metrics").status, 200);

    // Prometheus has the series with its labels and a plausible value.
    const std::string query =
        "http://127.0.0.1:" + prometheus +
        "/api/v1/query?query=talvane_cpu_load_ratio%7Bhost%3D%22localhost%22%7D";
    const std::regex series(
        R"re("metric":\{[^}]*"address":"127\.0\.0\.1"[^}]*\},"value":\[[0-9.]+,"([0-9.e+-]+)"\])re");
    const std::regex labels(R"re("host":"localhost")re");
    const std::regex instance(R"re("instance":"[0-9]+")re");
    std::string body;
    std::smatch match;
    bool found = false;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!found && std::chrono::steady_clock::now() < until) {
        body = Get(query).body;
        found = std::regex_search(body, match, series) && std::regex_search(body, labels) &&
                std::regex_search(body, instance);
        if (!found)
            std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(found) << body;
    const double value = std::strtod(match[1].str().c_str(), nullptr);
    EXPECT_GE(value, 0.0);
    EXPECT_LE(value, 1.0);

    m_child->Signal(SIGTERM);
    EXPECT_EQ(m_child->Wait(30s), 0) << m_child->Err();
    EXPECT_EQ(Get(base + "/metrics").status, 0) << "nothing listens after the end";
}

} // namespace
