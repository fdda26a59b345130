// The in-memory history of one host: the 1-second ring (wrap, retention,
// gaps), the 1-minute min/avg/max ring (down-sampling, the minute boundary,
// gaps, retention) and the compact codes.

#include "engine/history.h"
#include "platform/counters/counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

using namespace history;

namespace {

constexpr std::uint64_t U = counters::kUnknownValue;
// A whole minute, so minute numbers are t0 / 60 + k.
constexpr std::int64_t t0 = 1'800'000'000 - 1'800'000'000 % 60;

void RecordOne(CHostHistory& store, std::int64_t t, std::uint64_t value, std::uint32_t position = 0)
{
    const Entry entry{HV_LOAD, position, value};
    store.Record(t, {&entry, 1});
}

std::vector<std::uint64_t> SecondValues(const CHostHistory& store, std::int64_t from,
                                        std::int64_t to, std::uint32_t position = 0)
{
    std::vector<std::uint64_t> values;
    for (const SecondSample& s : store.GetSeconds(HV_LOAD, position, from, to))
        values.push_back(s.value);
    return values;
}

TEST(HistoryCodes, SecondsExactBelow2048AndWithin1In1024Above)
{
    for (std::uint64_t v :
         std::initializer_list<std::uint64_t>{0ull, 1ull, 100ull, 1023ull, 1024ull, 2047ull})
        EXPECT_EQ(DecodeSecond(EncodeSecond(v)), v);
    for (std::uint64_t v :
         std::initializer_list<std::uint64_t>{2048ull, 2049ull, 123'456ull, 1'000'000'007ull,
                                              1ull << 40, (1ull << 62) + 12345, U - 1}) {
        const double back = static_cast<double>(DecodeSecond(EncodeSecond(v)));
        EXPECT_NEAR(back / static_cast<double>(v), 1.0, 1.0 / 1024) << v;
    }
    EXPECT_EQ(DecodeSecond(EncodeSecond(U)), U);
}

struct SecondsCase {
    const char* name;
    Retention retention;
    // Value recorded at t0 + offset; U is an unknown value.
    std::vector<std::pair<int, std::uint64_t>> rounds;
    int from, to; // query, offsets from t0
    std::vector<std::pair<int, std::uint64_t>> expected;
};

class HistorySeconds : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(HistorySeconds, Ring)
{
    const SecondsCase& c = GetParam();
    CHostHistory store(c.retention);
    for (const auto& [offset, value] : c.rounds)
        RecordOne(store, t0 + offset, value);
    std::vector<std::pair<int, std::uint64_t>> got;
    for (const SecondSample& s : store.GetSeconds(HV_LOAD, 0, t0 + c.from, t0 + c.to))
        got.emplace_back(static_cast<int>(s.time - t0), s.value);
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HistorySeconds,
    ::testing::Values(
        SecondsCase{
            "InOrder", {5, 10}, {{0, 1}, {1, 2}, {2, 3}}, -10, 10, {{0, 1}, {1, 2}, {2, 3}}},
        // Seven rounds in a ring of five: the two oldest are gone.
        SecondsCase{"Wrap",
                    {5, 10},
                    {{0, 10}, {1, 11}, {2, 12}, {3, 13}, {4, 14}, {5, 15}, {6, 16}},
                    -10,
                    10,
                    {{2, 12}, {3, 13}, {4, 14}, {5, 15}, {6, 16}}},
        // Seconds without a round have no sample; an unknown value is a gap.
        SecondsCase{"NoRoundAndUnknown",
                    {10, 10},
                    {{0, 5}, {3, U}, {5, 0}},
                    0,
                    9,
                    {{0, 5}, {3, U}, {5, 0}}},
        // A jump longer than the ring leaves nothing stale behind.
        SecondsCase{"LongJump", {4, 10}, {{0, 1}, {1, 2}, {2, 3}, {9, 4}}, -10, 20, {{9, 4}}},
        // A wrap over seconds without rounds does not bring old values back.
        SecondsCase{"SparseWrap", {4, 10}, {{0, 1}, {3, 2}, {5, 3}}, -10, 10, {{3, 2}, {5, 3}}},
        // A clock set back is ignored until it passes the last second.
        SecondsCase{
            "ClockBack", {10, 10}, {{5, 1}, {2, 9}, {5, 9}, {6, 2}}, 0, 9, {{5, 1}, {6, 2}}},
        SecondsCase{
            "QueryWindow", {10, 10}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 1, 2, {{1, 2}, {2, 3}}}),
    [](const auto& param) { return std::string(param.param.name); });

struct Minute {
    std::uint64_t min, avg, max;
};

struct MinutesCase {
    const char* name;
    Retention retention;
    std::vector<std::pair<int, std::uint64_t>> rounds;
    // One per completed minute from the first; nullopt: a gap.
    std::vector<std::optional<Minute>> expected;
};

class HistoryMinutes : public ::testing::TestWithParam<MinutesCase> {};

TEST_P(HistoryMinutes, DownSampling)
{
    const MinutesCase& c = GetParam();
    CHostHistory store(c.retention);
    for (const auto& [offset, value] : c.rounds)
        RecordOne(store, t0 + offset, value);
    const std::vector<MinuteSample> got = store.GetMinutes(HV_LOAD, 0, 0, t0 + 100'000);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            EXPECT_EQ(got[i].time, got[i - 1].time + 60);
        }
        if (!c.expected[i]) {
            EXPECT_EQ(got[i].min, U);
            EXPECT_EQ(got[i].avg, U);
            EXPECT_EQ(got[i].max, U);
            continue;
        }
        const Minute& e = *c.expected[i];
        // The stated precision: the average exact below 64 and within 1/128
        // (rounded) above, the minimum within avg/31, the maximum about 2 %.
        EXPECT_NEAR(static_cast<double>(got[i].avg), static_cast<double>(e.avg),
                    static_cast<double>(e.avg) / 128 + 0.5);
        EXPECT_NEAR(static_cast<double>(got[i].min), static_cast<double>(e.min),
                    static_cast<double>(e.avg) / 62 + 0.5);
        EXPECT_NEAR(static_cast<double>(got[i].max), static_cast<double>(e.max),
                    static_cast<double>(e.max) * 0.02 + 0.5);
    }
}

std::vector<std::pair<int, std::uint64_t>> Ramp(int from, int count, std::uint64_t first)
{
    std::vector<std::pair<int, std::uint64_t>> rounds;
    for (int i = 0; i < count; ++i)
        rounds.emplace_back(from + i, first + static_cast<std::uint64_t>(i));
    return rounds;
}

std::vector<std::pair<int, std::uint64_t>> Join(std::vector<std::pair<int, std::uint64_t>> a,
                                                const std::vector<std::pair<int, std::uint64_t>>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HistoryMinutes,
    ::testing::Values(
        // 0..59 in minute 0; the round at 60 closes it. Minute 1 is in progress.
        MinutesCase{"OneMinute", {900, 10}, Join(Ramp(0, 60, 0), {{60, 7}}), {Minute{0, 30, 59}}},
        // The boundary: 59 belongs to the first minute, 60 to the second.
        MinutesCase{"Boundary",
                    {900, 10},
                    {{58, 10}, {59, 20}, {60, 40}, {119, 40}, {120, 0}},
                    {Minute{10, 15, 20}, Minute{40, 40, 40}}},
        // Unknown seconds do not count: no zeros drag the average down.
        MinutesCase{"UnknownSkipped",
                    {900, 10},
                    {{0, 50}, {1, U}, {2, U}, {3, 70}, {60, 1}},
                    {Minute{50, 60, 70}}},
        // A minute with only unknown values, and one without rounds, are gaps.
        MinutesCase{"Gaps",
                    {900, 10},
                    {{0, 5}, {60, U}, {61, U}, {180, 9}, {240, 1}},
                    {Minute{5, 5, 5}, std::nullopt, std::nullopt, Minute{9, 9, 9}}},
        // Large values.
        MinutesCase{"LargeValues",
                    {900, 10},
                    {{0, 1'000'000}, {1, 3'000'000}, {2, 2'000'000}, {60, 0}},
                    {Minute{1'000'000, 2'000'000, 3'000'000}}},
        // A single burst in a quiet minute: the maximum is kept.
        MinutesCase{"Burst",
                    {900, 10},
                    {{0, 100}, {1, 6000}, {2, 100}, {60, 0}},
                    {Minute{100, 2067, 6000}}},
        // Retention of 3 minutes: of 5 completed minutes the last 3 remain.
        MinutesCase{"Retention",
                    {900, 3},
                    {{0, 1}, {60, 2}, {120, 3}, {180, 4}, {240, 5}, {300, 6}},
                    {Minute{3, 3, 3}, Minute{4, 4, 4}, Minute{5, 5, 5}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(History, SeriesArePerValueAndPosition)
{
    CHostHistory store;
    const Entry round1[] = {{HV_LOAD, 0, 10}, {HV_LOAD, 2, 30}, {HV_RECEIVE, 1, 5000}};
    const Entry round2[] = {{HV_LOAD, 0, 11}, {HV_RECEIVE, 1, 6000}};
    store.Record(t0, round1);
    store.Record(t0 + 1, round2);
    EXPECT_EQ(SecondValues(store, t0, t0 + 1, 0), (std::vector<std::uint64_t>{10, 11}));
    // Position 2 was missing from the second round: no sample, not a repeat.
    EXPECT_EQ(SecondValues(store, t0, t0 + 1, 2), (std::vector<std::uint64_t>{30}));
    EXPECT_TRUE(SecondValues(store, t0, t0 + 1, 1).empty());
    ASSERT_EQ(store.GetSeconds(HV_RECEIVE, 1, t0, t0 + 1).size(), 2U);
    EXPECT_TRUE(store.GetSeconds(HV_SEND, 1, t0, t0 + 1).empty());
}

TEST(History, RetentionChangeDropsAndSameKeeps)
{
    CHostHistory store;
    RecordOne(store, t0, 1);
    store.SetRetention(Retention{});
    EXPECT_EQ(SecondValues(store, t0, t0), (std::vector<std::uint64_t>{1}));
    store.SetRetention(Retention{60, 60});
    EXPECT_TRUE(SecondValues(store, t0, t0).empty());
    EXPECT_EQ(store.GetLastTime(), 0);
    RecordOne(store, t0 + 1, 2);
    EXPECT_EQ(SecondValues(store, t0, t0 + 1), (std::vector<std::uint64_t>{2}));
}

TEST(History, ReaderSeesWholeRoundsWhileTheCollectorWrites)
{
    // One writer (the host's round) and one reader (the window), as in the
    // program: every sample read back is the value written for its second.
    CHostHistory store(Retention{120, 5});
    constexpr int kRounds = 3000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::uint64_t v = static_cast<std::uint64_t>(i % 1000);
            const Entry round[] = {{HV_LOAD, 0, v}, {HV_LOAD, 1, v + 1}};
            store.Record(t0 + i, round);
        }
        done = true;
    });
    int bad = 0;
    while (!done) {
        for (const SecondSample& s : store.GetSeconds(HV_LOAD, 1, 0, t0 + kRounds))
            bad += s.value != static_cast<std::uint64_t>((s.time - t0) % 1000) + 1 ? 1 : 0;
        for (const MinuteSample& m : store.GetMinutes(HV_LOAD, 0, 0, t0 + kRounds))
            bad += m.min > m.avg || m.avg > m.max ? 1 : 0;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(store.GetSeconds(HV_LOAD, 0, 0, t0 + kRounds).size(), 120U);
}

TEST(History, TypicalHostFitsIn256KB)
{
    // 8 processors, 2 disks, 2 adapters, each list with its aggregate at 0.
    CHostHistory store;
    std::vector<Entry> round;
    const auto add = [&](Value value, std::uint32_t positions) {
        for (std::uint32_t p = 0; p < positions; ++p)
            round.push_back({value, p, 1000});
    };
    add(HV_LOAD, 9);
    for (Value v : {HV_PROCESSES, HV_THREADS, HV_USED, HV_PAGES, HV_PAGEFILE})
        add(v, 1);
    for (Value v : {HV_READ, HV_READ_TIME, HV_WRITE, HV_WRITE_TIME, HV_FREE_MB, HV_FREE_PERCENT,
                    HV_RECEIVE, HV_SEND, HV_LINK})
        add(v, 3);
    // Just connected: only the first blocks of the seconds are held.
    for (int s = 0; s < 3; ++s)
        store.Record(t0 + s, round);
    EXPECT_LE(store.GetMemoryBytes(), 48U * 1024U);
    // A full day behind it (every minute, then every second of the last 15).
    std::int64_t t = t0 + 60;
    for (int m = 0; m < 1440; ++m, t += 60)
        store.Record(t, round);
    for (int s = 0; s < 900; ++s)
        store.Record(++t, round);
    EXPECT_EQ(store.GetMinutes(HV_LOAD, 8, 0, t).size(), 1440U);
    EXPECT_EQ(store.GetSeconds(HV_LOAD, 8, 0, t).size(), 900U);
    EXPECT_LE(store.GetMemoryBytes(), 256U * 1024U);
}

} // namespace
