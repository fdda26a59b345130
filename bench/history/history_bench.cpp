// The in-memory history: bytes per host at the default retentions, the cost
// of recording a round per value for 1, 100 and 1,000 hosts, and the cost of
// reading one series back (24 hours of minutes, 5 minutes of seconds).
//
// A typical host here: 8 processors, 2 disks, 2 adapters, each list with its
// aggregate at position 0 (41 series). The rings are allocated in blocks as
// they fill: BM_Record's bytes are those of its run, BM_Bytes' a full day's.

#include "engine/history.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

using namespace history;

namespace {

constexpr std::int64_t kStart = 1'800'000'000 - 1'800'000'000 % 60;

std::vector<Entry> TypicalRound(int processors)
{
    std::vector<Entry> round;
    const auto add = [&](Value value, int positions) {
        for (int p = 0; p < positions; ++p)
            round.push_back({value, static_cast<std::uint32_t>(p), 0});
    };
    add(HV_LOAD, processors + 1);
    for (Value v : {HV_PROCESSES, HV_THREADS, HV_USED, HV_PAGES, HV_PAGEFILE})
        add(v, 1);
    for (Value v : {HV_READ, HV_READ_TIME, HV_WRITE, HV_WRITE_TIME, HV_FREE_MB, HV_FREE_PERCENT,
                    HV_RECEIVE, HV_SEND, HV_LINK})
        add(v, 3);
    return round;
}

// Values that change every round, as a busy host's do.
void Vary(std::vector<Entry>& round, std::uint64_t step)
{
    for (std::size_t i = 0; i < round.size(); ++i)
        round[i].sample = (step * 2654435761u + i * 40503u) % 5'000'000u;
}

void BM_Record(benchmark::State& state)
{
    const auto hosts = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<CHostHistory>> stores;
    for (std::size_t h = 0; h < hosts; ++h)
        stores.push_back(std::make_unique<CHostHistory>());
    std::vector<Entry> round = TypicalRound(8);
    std::int64_t t = kStart;
    for (auto& store : stores)
        store->Record(t, round); // allocates the rings
    std::uint64_t step = 0;
    for (auto _ : state) {
        ++t;
        Vary(round, ++step);
        for (auto& store : stores)
            store->Record(t, round);
    }
    const auto values = static_cast<double>(state.iterations()) * static_cast<double>(hosts) *
                        static_cast<double>(round.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(values));
    state.counters["ns_per_value"] =
        benchmark::Counter(values, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    std::size_t bytes = 0;
    for (const auto& store : stores)
        bytes += store->GetMemoryBytes();
    state.counters["KiB_per_host"] = static_cast<double>(bytes) / static_cast<double>(hosts) / 1024;
    state.counters["MiB_total"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Record)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Bytes per host with a full day behind it, for 2, 4 and 8 processors.
void BM_Bytes(benchmark::State& state)
{
    CHostHistory store;
    const std::vector<Entry> round = TypicalRound(static_cast<int>(state.range(0)));
    std::int64_t t = kStart;
    for (int minute = 0; minute < 1440; ++minute, t += 60)
        store.Record(t, round);
    for (int s = 0; s < 900; ++s)
        store.Record(++t, round);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.GetMemoryBytes());
    state.counters["series"] = static_cast<double>(round.size());
    state.counters["KiB_per_host"] = static_cast<double>(store.GetMemoryBytes()) / 1024;
}
BENCHMARK(BM_Bytes)->Arg(2)->Arg(4)->Arg(8);

// A host with a full day behind it: one round every second of the last 15
// minutes, and every minute of the 24 hours before.
CHostHistory& FullDay()
{
    static CHostHistory store;
    static bool filled = false;
    if (!filled) {
        std::vector<Entry> round = TypicalRound(8);
        std::int64_t t = kStart;
        for (int minute = 0; minute < 1440; ++minute, t += 60) {
            for (int s = 0; s < 4; ++s) {
                Vary(round, static_cast<std::uint64_t>(t + s));
                store.Record(t + s * 15, round);
            }
        }
        for (int s = 0; s < 900; ++s, ++t) {
            Vary(round, static_cast<std::uint64_t>(t));
            store.Record(t, round);
        }
        filled = true;
    }
    return store;
}

void BM_QueryDayOfMinutes(benchmark::State& state)
{
    CHostHistory& store = FullDay();
    const std::int64_t now = store.GetLastTime();
    std::size_t points = 0;
    for (auto _ : state) {
        const auto minutes = store.GetMinutes(HV_RECEIVE, 1, now - 86400, now);
        points = minutes.size();
        benchmark::DoNotOptimize(minutes.data());
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_QueryDayOfMinutes)->Unit(benchmark::kMicrosecond);

void BM_QueryFiveMinutesOfSeconds(benchmark::State& state)
{
    CHostHistory& store = FullDay();
    const std::int64_t now = store.GetLastTime();
    std::size_t points = 0;
    for (auto _ : state) {
        const auto seconds = store.GetSeconds(HV_LOAD, 0, now - 299, now);
        points = seconds.size();
        benchmark::DoNotOptimize(seconds.data());
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_QueryFiveMinutesOfSeconds)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
