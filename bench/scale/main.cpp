// Many hosts in one process: what opening, sampling and stopping N hosts with
// T triggers each costs, measured from outside the collector (the kernel's
// thread count, CPU time and resident memory of the whole process, wall time).
//
//   bench_scale [--hosts N] [--triggers T] [--seconds W] [--interval S]
//               [--source scripted|snmp|floor] [--port P]
//
// --source scripted: every host is served by the tests' scripted counter
//   provider (no network; the collector's own cost).
// --source snmp: every host is an SNMP host at its own 127.x.y.z address,
//   served by the replaying responder of bench/snmp on port P
//   (bench_snmp --responder P AGENTPORT, see bench/scale/run.sh).
// --source floor: no collectors at all: the same hosts and schedule sampled
//   by a plain net-snmp loop on one thread (floor.cpp), the cost any client
//   of the library pays for the same requests.
//
// One line of figures per phase, "key=value" pairs:
//   start     - hosts created, configured and connected (Connect returned);
//   data      - every host has completed its first round;
//   window    - W seconds of steady sampling: CPU in cores (user + system /
//               wall), threads (peak of /proc/self/status), resident memory,
//               rounds on time (rounds done / rounds due at one per
//               interval + 0.1 s, capped per host);
//   stop      - every host removed (as the session does at shutdown) until
//               every run and trigger evaluation has ended.
// The file uses only interfaces that the thread-per-host design had too, so
// the same source builds against an older tree for a side-by-side run.

#include "alerts/host.h"
#include "alerts/notifygate.h"
#include "alerts/triggerthread.h"
#include "engine/collectorsettings.h"
#include "floor.h"
#include "platform/counters/counters.h"
#include "support/scriptedprovider.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int hosts = 1000;
    int triggers = 0;
    int seconds = 10;
    int interval = 1;
    std::string source = "scripted";
    int port = 0;
};

long StatusField(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0)
            return std::atol(line.c_str() + length);
    }
    return -1;
}

long Threads()
{
    return StatusField("Threads:");
}

double RssMegabytes()
{
    return static_cast<double>(StatusField("VmRSS:")) / 1024.0;
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Waits for the condition, sampling the thread count; false after limit.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit, long& peakThreads)
{
    const auto end = Clock::now() + limit;
    while (!condition()) {
        peakThreads = std::max(peakThreads, Threads());
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

Options Parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--hosts")
            options.hosts = std::atoi(value);
        else if (key == "--triggers")
            options.triggers = std::atoi(value);
        else if (key == "--seconds")
            options.seconds = std::atoi(value);
        else if (key == "--interval")
            options.interval = std::atoi(value);
        else if (key == "--source")
            options.source = value;
        else if (key == "--port")
            options.port = std::atoi(value);
    }
    return options;
}

std::string AddressOf(int i)
{
    return "127." + std::to_string(1 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(1 + i % 250);
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = Parse(argc, argv);
    const bool snmp = options.source == "snmp";
    if (options.source == "floor") {
        std::vector<std::string> addresses;
        for (int i = 0; i < options.hosts; ++i)
            addresses.push_back(AddressOf(i));
        return bench_scale::RunFloor(options.hosts, options.seconds, options.port, addresses);
    }

    CollectorSettings settings;
    settings.m_nQueryInterval = static_cast<std::uint32_t>(options.interval);
    SetCollectorSettings(settings);
    SetNotificationGateSettings({});

    std::unique_ptr<CScriptedCounters> script;
    if (snmp) {
        counters::SnmpSettings snmpSettings;
        snmpSettings.community = "public";
        snmpSettings.port = options.port;
        snmpSettings.timeoutMs = 2000;
        snmpSettings.retries = 1;
        counters::SetSnmpSettings(snmpSettings);
    } else {
        script = std::make_unique<CScriptedCounters>();
        script->AddStandardHost();
        script->SetCollectionsPerStep(2);
        script->SetValues("\\Processor(0)\\% Processor Time", {20});
        script->SetValues("\\Processor(1)\\% Processor Time", {30});
    }

    // Rules that never fire (an hour's duration) over every counter family,
    // one per trigger of a host: every trigger evaluates in full at every
    // cycle, no notification interferes.
    std::recursive_mutex rulesLock;
    CRuleList rules(rulesLock);
    const CounterType counters[] = {CT_LOAD, CT_PROCESSES, CT_THREADS, CT_LOAD, CT_THREADS};
    const int ruleCount = std::max(5, options.triggers);
    for (int r = 0; r < ruleCount; ++r) {
        CRule rule;
        rule.Set(RT_CPU, counters[r % 5], RD_ABOVE, 1000000 + r, VT_NONE, 3600, DT_SECONDS,
                 "{bench-rule-" + std::to_string(r) + "}");
        rules.Add(rule);
    }

    const long threadsBefore = Threads();
    long peakThreads = threadsBefore;
    const double cpuBefore = CpuSeconds();
    const auto started = Clock::now();
    std::vector<CHost*> hosts;
    hosts.reserve(static_cast<std::size_t>(options.hosts));
    for (int i = 0; i < options.hosts; ++i) {
        auto* host = new CHost;
        host->Setup(AddressOf(i), "", "", false);
        host->SetCounterSource(snmp ? counters::Source::Snmp : counters::Source::Automatic);
        host->SetRuleList(&rules);
        host->m_bTriggersActive = options.triggers > 0 ? 1 : 0;
        for (int t = 0; t < options.triggers; ++t) // the load of "All CPUs" and host-wide counts
            host->AddTrigger(RT_CPU, 0, "{bench-rule-" + std::to_string(t) + "}");
        hosts.push_back(host);
    }
    for (CHost* host : hosts)
        host->Connect();
    const auto connected = Clock::now();
    std::printf("start hosts=%d triggers_per_host=%d seconds=%.3f threads=%ld\n", options.hosts,
                options.triggers, Seconds(connected - started), Threads());
    std::fflush(stdout);

    const bool allData = WaitFor(
        [&] {
            return std::all_of(hosts.begin(), hosts.end(),
                               [](const CHost* h) { return h->IsDataAvailable(); });
        },
        std::chrono::seconds(600), peakThreads);
    int withData = 0;
    for (const CHost* host : hosts)
        withData += host->IsDataAvailable() ? 1 : 0;
    std::printf("data all=%d hosts_with_data=%d seconds=%.3f cpu_seconds=%.2f peak_threads=%ld\n",
                allData ? 1 : 0, withData, Seconds(Clock::now() - started),
                CpuSeconds() - cpuBefore, peakThreads);
    std::fflush(stdout);

    // The steady window.
    std::vector<std::uint32_t> samples(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i)
        samples[i] = hosts[i]->GetSnapshot()->m_nSampleCount;
    const double cpuWindow = CpuSeconds();
    const auto windowStart = Clock::now();
    long windowThreads = Threads();
    while (Clock::now() - windowStart < std::chrono::seconds(options.seconds)) {
        windowThreads = std::max(windowThreads, Threads());
        std::this_thread::sleep_for(200ms);
    }
    const double wall = Seconds(Clock::now() - windowStart);
    const double cores = (CpuSeconds() - cpuWindow) / wall;
    // A round takes the interval plus a tenth of a second and its collections.
    const auto due = static_cast<std::uint64_t>(wall / (options.interval + 0.1));
    std::uint64_t done = 0;
    std::uint64_t dueAll = 0;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::uint64_t rounds = hosts[i]->GetSnapshot()->m_nSampleCount - samples[i];
        done += std::min<std::uint64_t>(rounds + 1, due); // a round may straddle each edge
        dueAll += due;
    }
    const double rss = RssMegabytes();
    std::printf("window seconds=%.1f cores=%.3f threads=%ld rss_mb=%.1f rss_kb_per_host=%.1f "
                "rounds_on_time_pct=%.2f trigger_evaluations=%d\n",
                wall, cores, windowThreads, rss, rss * 1024.0 / std::max(1, options.hosts),
                dueAll == 0 ? 0.0 : 100.0 * static_cast<double>(done) / static_cast<double>(dueAll),
                GetTriggerThreadCount());
    std::fflush(stdout);

    // The stop: as the session removes its hosts at shutdown.
    const auto stopping = Clock::now();
    for (CHost* host : hosts)
        DisposeHost(host);
    hosts.clear();
    const bool collectors = CPDH::WaitCollectorThreads(60s);
    const bool triggers = WaitTriggerThreads(60s);
    const double stopSeconds = Seconds(Clock::now() - stopping);
    std::printf("stop seconds=%.3f all_ended=%d threads_after=%ld\n", stopSeconds,
                collectors && triggers ? 1 : 0, Threads());
    std::fflush(stdout);
    script.reset();
    return 0;
}
