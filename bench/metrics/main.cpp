// What a scrape of the metrics endpoint costs with many hosts: the
// rendering of a snapshot alone, and whole scrapes over loopback HTTP (plain
// and gzip-compressed, as Prometheus asks), side by side with a scrape of
// node_exporter on the same machine when it is installed.
//
//   bench_metrics [--hosts N] [--cpus C] [--disks D] [--nets A] [--scrapes S]
//
// Every host is shaped like a small server: C processors, D disks and A
// network adapters (each list with its aggregate, which is not exported),
// every value known. One line of figures per measurement, "key=value" pairs;
// times are the median and the slowest of S runs.

#include "app/metrics.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Options {
    int hosts = 1000;
    int cpus = 4;
    int disks = 2;
    int nets = 2;
    int scrapes = 30;
};

MetricsSnapshot MakeSnapshot(const Options& options)
{
    MetricsSnapshot snapshot;
    snapshot.takenMs = 0;
    for (int i = 0; i < options.hosts; ++i) {
        MetricsHost& host = snapshot.hosts.emplace_back();
        char name[64];
        std::snprintf(name, sizeof name, "server-%04d.example.org", i);
        host.host = name;
        std::snprintf(name, sizeof name, "10.%d.%d.%d", i / 65536, (i / 256) % 256, i % 256);
        host.address = name;
        host.state = "querying";
        host.bValues = true;
        auto fill = [i](std::vector<std::string>& names, std::vector<std::uint64_t>& values,
                        int count, const char* prefix, std::uint64_t base) {
            names.clear();
            values.assign(static_cast<std::size_t>(count) + 1, base);
            for (int j = 0; j < count; ++j) {
                names.push_back(prefix + std::to_string(j));
                values[static_cast<std::size_t>(j) + 1] = base + static_cast<std::uint64_t>(i + j);
            }
        };
        std::vector<std::string> scratch;
        fill(host.cpuNames, host.cpuLoad, options.cpus, "", 17);
        fill(host.diskNames, host.diskRead, options.disks, "/dev/sd", 123456);
        fill(scratch, host.diskWrite, options.disks, "", 654321);
        fill(scratch, host.diskReadTime, options.disks, "", 3);
        fill(scratch, host.diskWriteTime, options.disks, "", 5);
        fill(scratch, host.diskFreeMB, options.disks, "", 40000);
        fill(scratch, host.diskFreePercent, options.disks, "", 61);
        fill(host.netNames, host.netReceive, options.nets, "eth", 250000);
        fill(scratch, host.netSend, options.nets, "", 120000);
        fill(scratch, host.netLink, options.nets, "", 1000000000);
        host.processes = 180;
        host.threads = 700;
        host.memUsed = 3ull << 30;
        host.pagesPerSec = 4;
        host.pagefile = 12;
        host.upTime = 86400;
        host.triggers = 3;
        host.triggersRunning = 3;
        host.bTriggersActive = true;
    }
    return snapshot;
}

struct Times {
    double medianMs = 0, maxMs = 0;
};

Times Summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void* bytes)
{
    *static_cast<std::size_t*>(bytes) += size * count;
    return size * count;
}

// S scrapes of url on one connection; wire bytes of the last one in *wire.
// `before` runs ahead of each scrape, outside the timing.
bool Scrape(const std::string& url, bool gzip, int scrapes, Times& times, double& wire,
            std::size_t& body, const std::function<void()>& before)
{
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    if (gzip)
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    std::vector<double> ms;
    bool ok = true;
    for (int i = 0; i < scrapes && ok; ++i) {
        body = 0;
        if (before)
            before();
        const auto start = Clock::now();
        ok = curl_easy_perform(curl) == CURLE_OK;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        curl_off_t size = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size);
        wire = static_cast<double>(size);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (!ok || status != 200)
        return false;
    times = Summarise(ms);
    return true;
}

void PrintScrape(const char* what, const std::string& url, int scrapes,
                 const std::function<void()>& before = {})
{
    for (bool gzip : {false, true}) {
        Times times;
        double wire = 0;
        std::size_t body = 0;
        if (!Scrape(url, gzip, scrapes, times, wire, body, before)) {
            std::printf("%s gzip=%d failed url=%s\n", what, gzip ? 1 : 0, url.c_str());
            continue;
        }
        std::printf("%s gzip=%d median_ms=%.2f max_ms=%.2f body_bytes=%zu wire_bytes=%.0f\n", what,
                    gzip ? 1 : 0, times.medianMs, times.maxMs, body, wire);
    }
}

// node_exporter on a loopback port, scraped like the endpoint.
void ScrapeNodeExporter(int scrapes)
{
    const char* binary = "/usr/bin/prometheus-node-exporter";
    if (access(binary, X_OK) != 0) {
        std::printf("node_exporter not installed\n");
        return;
    }
    const std::string listen = "--web.listen-address=127.0.0.1:42191";
    char* argv[] = {const_cast<char*>(binary), const_cast<char*>(listen.c_str()),
                    const_cast<char*>("--log.level=error"), nullptr};
    // Its complaints about collectors this machine lacks are not ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, binary, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::printf("node_exporter did not start\n");
        return;
    }
    const std::string url = "http://127.0.0.1:42191/metrics";
    for (int i = 0; i < 50; ++i) {
        Times times;
        double wire = 0;
        std::size_t body = 0;
        if (Scrape(url, false, 1, times, wire, body, {}))
            break;
        std::this_thread::sleep_for(100ms);
    }
    PrintScrape("node_exporter", url, scrapes);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--hosts") == 0)
            options.hosts = value;
        else if (std::strcmp(argv[i], "--cpus") == 0)
            options.cpus = value;
        else if (std::strcmp(argv[i], "--disks") == 0)
            options.disks = value;
        else if (std::strcmp(argv[i], "--nets") == 0)
            options.nets = value;
        else if (std::strcmp(argv[i], "--scrapes") == 0)
            options.scrapes = std::max(1, value);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const MetricsSnapshot snapshot = MakeSnapshot(options);
    std::printf("shape hosts=%d cpus=%d disks=%d nets=%d scrapes=%d\n", options.hosts, options.cpus,
                options.disks, options.nets, options.scrapes);

    std::vector<double> ms;
    std::size_t bytes = 0, lines = 0;
    for (int i = 0; i < options.scrapes; ++i) {
        const auto start = Clock::now();
        const std::string text = RenderMetrics(snapshot, false);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        bytes = text.size();
        lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    const Times render = Summarise(ms);
    std::printf("render median_ms=%.2f max_ms=%.2f bytes=%zu lines=%zu\n", render.medianMs,
                render.maxMs, bytes, lines);

    CMetricsEndpoint endpoint;
    MetricsSettings settings;
    settings.bEnabled = true;
    settings.listen = "127.0.0.1:0";
    const std::string error = endpoint.Apply(settings);
    if (!error.empty()) {
        std::printf("endpoint failed: %s\n", error.c_str());
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.Port()) + "/metrics";
    // As the program runs: a new snapshot every second. A scraper at 1 Hz
    // comes at some point in that second; "fresh" scrapes right after the
    // snapshot is published (the page is made on the request or is being
    // made), "steady" a quarter second later (made in advance).
    std::int64_t taken = 0;
    auto publish = [&endpoint, &snapshot, &taken](std::chrono::milliseconds wait) {
        MetricsSnapshot next = snapshot;
        next.takenMs = ++taken;
        endpoint.Publish(std::move(next));
        std::this_thread::sleep_for(wait);
    };
    PrintScrape("talvane_fresh", url, options.scrapes, [&publish] { publish(0ms); });
    PrintScrape("talvane_steady", url, options.scrapes, [&publish] { publish(250ms); });
    endpoint.Stop();

    ScrapeNodeExporter(options.scrapes);
    curl_global_cleanup();
    return 0;
}
