// What trigger evaluation costs the machine: 100 connected hosts (scripted
// counters, one collector thread each) with and without 10 triggers each,
// measured over a window of wall time. Reported per run:
//   cpu_share  - CPU time of the whole process (all threads, user + system)
//                as a percentage of one core;
//   wakeups/s  - context switches of all threads per second (voluntary +
//                involuntary; a sleeping thread that wakes costs one);
//   threads    - threads of the process during the window.
// The trigger share is the difference between the two host runs. For scale,
// SleepPoll runs the same number of bare threads that wake every 100 ms, the
// floor of a design that polls its quit flag ten times a second.
//
// Run inside the test network namespace, Release build:
//   scripts/in-netns build/h-triggers-bench/bench/bench_triggers
// TALVANE_BENCH_SECONDS sets the window (default 10).

#include "alerts/host.h"
#include "alerts/notifygate.h"
#include "alerts/triggerthread.h"
#include "support/scriptedprovider.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHosts = 100;
constexpr int kTriggersPerHost = 10;

std::chrono::seconds Window()
{
    const char* text = std::getenv("TALVANE_BENCH_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 10);
}

int ThreadCount()
{
    int count = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::sscanf(line, "Threads: %d", &count) == 1)
                break;
        }
        std::fclose(status);
    }
    return count;
}

struct Usage {
    double cpuSeconds = 0;
    long switches = 0;
    Clock::time_point when;
};

Usage Now()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Usage now;
    now.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    now.switches = usage.ru_nvcsw + usage.ru_nivcsw;
    now.when = Clock::now();
    return now;
}

// Sleeps through the window and reports what the process used meanwhile.
void MeasureWindow(benchmark::State& state)
{
    const Usage before = Now();
    const int threads = ThreadCount();
    std::this_thread::sleep_for(Window());
    const Usage after = Now();
    const double seconds = std::chrono::duration<double>(after.when - before.when).count();
    state.SetIterationTime(seconds);
    state.counters["cpu_share_%"] = (after.cpuSeconds - before.cpuSeconds) / seconds * 100.0;
    state.counters["wakeups/s"] = static_cast<double>(after.switches - before.switches) / seconds;
    state.counters["threads"] = threads;
}

// The ten rules of every host: conditions that are checked every cycle and
// never fire within the window.
std::vector<CRule> MakeRules()
{
    struct Plan {
        ResourceType type;
        CounterType counter;
        ValueType unit;
    };
    const Plan plans[kTriggersPerHost] = {
        {RT_CPU, CT_LOAD, VT_PERCENT},    {RT_CPU, CT_LOAD, VT_PERCENT},
        {RT_CPU, CT_LOAD, VT_PERCENT},    {RT_CPU, CT_PROCESSES, VT_NONE},
        {RT_DISK, CT_READ, VT_PERCENT},   {RT_DISK, CT_FREE, VT_MB},
        {RT_MEMORY, CT_USED, VT_MB},      {RT_MEMORY, CT_PAGEFILE, VT_PERCENT},
        {RT_NET, CT_RECEIVE, VT_PERCENT}, {RT_NET, CT_SEND, VT_KB_S},
    };
    std::vector<CRule> rules;
    for (const Plan& plan : plans) {
        CRule rule;
        rule.Set(plan.type, plan.counter, RD_ABOVE, 1, plan.unit, 1, DT_HOURS);
        rules.push_back(rule);
    }
    return rules;
}

void RunHosts(benchmark::State& state, bool withTriggers)
{
    CScriptedCounters script;
    script.AddStandardHost();
    script.SetCollectionsPerStep(2);
    script.SetValues("\\Processor(0)\\% Processor Time", {50});
    script.SetValues("\\Processor(1)\\% Processor Time", {60});
    script.SetValues("\\Memory\\Committed Bytes", {1u << 30});
    CRuleList rules;
    const std::vector<CRule> ruleSet = MakeRules();
    for (const CRule& rule : ruleSet)
        rules.Add(rule);

    std::vector<std::unique_ptr<CHost>> hosts;
    for (int h = 0; h < kHosts; ++h) {
        auto host = std::make_unique<CHost>();
        host->Setup("127.0.0.1", "", "", false);
        host->SetRuleList(&rules);
        host->m_bTriggersActive = withTriggers ? 1 : 0;
        for (int t = 0; t < kTriggersPerHost; ++t) {
            const CRule& rule = ruleSet[static_cast<std::size_t>(t)];
            host->AddTrigger(rule.m_nResourceType, t < 3 ? t : 1, rule.m_strId);
        }
        host->Connect();
        hosts.push_back(std::move(host));
    }
    const auto limit = Clock::now() + 60s;
    for (const auto& host : hosts) {
        while (!host->IsDataAvailable() && Clock::now() < limit)
            std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(2s); // every trigger thread in its cycle

    for (auto _ : state)
        MeasureWindow(state);
    state.counters["trigger_threads"] = GetTriggerThreadCount();

    for (const auto& host : hosts)
        host->Disconnect();
    for (const auto& host : hosts) {
        while (host->IsRunning())
            std::this_thread::sleep_for(10ms);
    }
    hosts.clear();
    WaitTriggerThreads(10s);
}

void BM_HostsWithoutTriggers(benchmark::State& state)
{
    RunHosts(state, false);
}

void BM_HostsWithTriggers(benchmark::State& state)
{
    RunHosts(state, true);
}

void BM_SleepPoll(benchmark::State& state)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kHosts * kTriggersPerHost; ++t) {
        threads.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed))
                std::this_thread::sleep_for(100ms);
        });
    }
    std::this_thread::sleep_for(1s);
    for (auto _ : state)
        MeasureWindow(state);
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace

BENCHMARK(BM_HostsWithoutTriggers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HostsWithTriggers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SleepPoll)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
