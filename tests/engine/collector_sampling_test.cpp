// What a collector's rounds produce: resource lists, current values, the
// aggregates at position 0, averages and their reset, and the process list.
// Driven by the scripted counter provider, one scripted step per round.

#include "engine/collectorsettings.h"
#include "engine/history.h"
#include "engine/pdh.h"
#include "support/collectorfixture.h"
#include "support/pdhtestaccess.h"
#include "support/scriptedprovider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

using Op = CScriptedCounters::Op;
using Names = std::vector<std::string>;
using Values = std::vector<std::uint64_t>;

// Shorthand for the value of an unknown counter; the tests expect it to stay unknown rather than
// be read as 0.
constexpr std::uint64_t U = counters::kUnknownValue;

namespace {

// Each test drives one CPDH against the scripted provider. The recorder collects the statuses the
// host posts, keyed by host id, and the waits below count them.
class SamplingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(EnsurePrivateNetwork())
            << "name lookups need a private network namespace (run under scripts/in-netns)";
    }

    void SetUp() override
    {
        // Starts from default settings, because some tests below change them through
        // SetCollectorSettings.
        SetCollectorSettings(CollectorSettings{});
        script.AddStandardHost();
        // A round collects its counters twice, so with two collections per step each listed value
        // in SetValues belongs to one round.
        script.SetCollectionsPerStep(2);
        host.Setup("127.0.0.1", "", "", false);
        // A round ends with HS_PROCESSES_AVAILABLE only while the process list is on, and
        // RunRounds waits for that status.
        host.EnableProcessList(true);
    }

    void TearDown() override
    {
        host.RequestStop(false);
        // Waits until the host's thread has ended before the fixture's members go away.
        EXPECT_TRUE(WaitUntil([&] { return !host.IsRunning(); }));
    }

    // Starts the host and returns once `rounds` rounds are complete (each
    // round posts HS_PROCESSES_AVAILABLE), then stops it: its values stay.
    void RunRounds(int rounds)
    {
        host.StartThread(CM_MONITOR);
        // On failure, prints every status the host posted.
        ASSERT_TRUE(statuses.WaitFor(host.GetHostId(), HS_PROCESSES_AVAILABLE, rounds))
            << ::testing::PrintToString(statuses.Statuses(host.GetHostId()));
        // Stopping right after the wanted round keeps later rounds from changing the values the
        // test reads.
        Stop();
    }

    void Stop()
    {
        // An earlier stop in the same test may already have posted HS_DISCONNECTED, so the wait is
        // for one more than the current count.
        const int before = statuses.Count(host.GetHostId(), HS_DISCONNECTED);
        ASSERT_TRUE(host.RequestStop(false));
        ASSERT_TRUE(statuses.WaitFor(host.GetHostId(), HS_DISCONNECTED, before + 1));
        // A clean stop leaves no run failure behind.
        ASSERT_EQ(host.GetRunFailure(), RunFailure::None);
    }

    CStatusRecorder statuses;
    CScriptedCounters script;
    CPDH host;
};

TEST_F(SamplingTest, RoundFillsValuesAndAggregates)
{
    // 3661 s is 1 hour, 1 minute and 1 second, which the up-time text below checks.
    script.SetValues("\\System\\System Up Time", {3661});
    script.SetValues("\\Processor(0)\\% Processor Time", {10});
    script.SetValues("\\Processor(1)\\% Processor Time", {41});
    script.SetValues("\\System\\Processes", {120});
    script.SetValues("\\System\\Threads", {900});
    script.SetValues("\\Memory\\Committed Bytes", {1ull << 30});
    script.SetValues("\\Memory\\Pages/sec", {12});
    script.SetValues("\\Paging File(_Total)\\% Usage", {7});
    // C: is full: it adds its free megabytes but no size estimate.
    script.SetValues("\\LogicalDisk(C:)\\Free Megabytes", {100});
    script.SetValues("\\LogicalDisk(C:)\\% Free Space", {0});
    script.SetValues("\\LogicalDisk(D:)\\Free Megabytes", {300});
    script.SetValues("\\LogicalDisk(D:)\\% Free Space", {50});
    script.SetValues("\\LogicalDisk(C:)\\Disk Read Bytes/sec", {2048});
    script.SetValues("\\LogicalDisk(D:)\\Disk Read Bytes/sec", {1024});
    script.SetValues("\\LogicalDisk(C:)\\% Disk Read Time", {7});
    script.SetValues("\\LogicalDisk(D:)\\% Disk Read Time", {4});
    script.SetValues("\\LogicalDisk(D:)\\Disk Write Bytes/sec", {4096});
    script.SetValues("\\LogicalDisk(D:)\\% Disk Write Time", {3});
    script.SetValues("\\Network Interface(Adapter_One)\\Bytes Received/sec", {1000});
    script.SetValues("\\Network Interface(Loopback)\\Bytes Received/sec", {24});
    script.SetValues("\\Network Interface(Adapter_One)\\Bytes Sent/sec", {500});
    script.SetValues("\\Network Interface(Adapter_One)\\Current Bandwidth", {100000000});
    RunRounds(1);

    EXPECT_EQ(host.GetSnapshot()->m_nUpTime, 3661u);
    // Position 0 is the aggregate, (10 + 41) / 2 = 25.5 kept as 25; the instances follow in order.
    EXPECT_EQ(host.GetSnapshot()->m_aCpuLoad, (Values{25, 10, 41}));
    EXPECT_EQ(host.GetSnapshot()->m_nProcesses, 120u);
    EXPECT_EQ(host.GetSnapshot()->m_nThreads, 900u);
    EXPECT_EQ(host.GetSnapshot()->m_nMemUsed, 1ull << 30);
    EXPECT_EQ(host.GetSnapshot()->m_nPagesPerSec, 12u);
    EXPECT_EQ(host.GetSnapshot()->m_nPagefile, 7u);
    // Free megabytes add up over all drives, 100 + 300 = 400, but the total size is estimated from
    // D: only (300 MB at 50% is 600 MB), since C: at 0% gives no estimate. 400 of 600 is 66%.
    EXPECT_EQ(host.GetSnapshot()->m_aDiskFreeMB, (Values{400, 100, 300}));
    EXPECT_EQ(host.GetSnapshot()->m_aDiskFreePercent, (Values{66, 0, 50})); // 400 of 600 MB
    // Byte rates add up, 2048 + 1024 = 3072, while time percentages average, (7 + 4) / 2 = 5.
    EXPECT_EQ(host.GetSnapshot()->m_aDiskRead, (Values{3072, 2048, 1024}));
    EXPECT_EQ(host.GetSnapshot()->m_aDiskReadTime, (Values{5, 7, 4}));
    // C: has no write values scripted and reads 0, so the write time average is (0 + 3) / 2 = 1.
    EXPECT_EQ(host.GetSnapshot()->m_aDiskWrite, (Values{4096, 0, 4096}));
    EXPECT_EQ(host.GetSnapshot()->m_aDiskWriteTime, (Values{1, 0, 3}));
    // The adapter named Loopback is added in: 1000 + 24 = 1024.
    EXPECT_EQ(host.GetSnapshot()->m_aNetReceive, (Values{1024, 1000, 24}));
    EXPECT_EQ(host.GetSnapshot()->m_aNetSend, (Values{500, 500, 0}));
    EXPECT_EQ(host.GetSnapshot()->m_aNetLink, (Values{100000000, 100000000, 0}));

    // After one round every average is the current value.
    EXPECT_EQ(host.GetSnapshot()->m_nSampleCount, 1u);
    // With a single sample the sums equal the current values, so each average is that value.
    EXPECT_EQ(host.GetSnapshot()->m_avgCpuLoad.m_aSums, host.GetSnapshot()->m_aCpuLoad);
    EXPECT_EQ(host.GetSnapshot()->m_avgDiskFreePercent.m_aSums,
              host.GetSnapshot()->m_aDiskFreePercent);
    EXPECT_EQ(host.GetSnapshot()->m_avgNetReceive.m_aSums, host.GetSnapshot()->m_aNetReceive);
    EXPECT_EQ(host.GetSnapshot()->m_nAvgMemUsed, host.GetSnapshot()->m_nMemUsed);

    // Byte texts step by 1024, so 2048 B/s shows as 2.0 kB/s, followed by the read time
    // percentage.
    EXPECT_EQ(host.GetSnapshot()->GetCurrentText(CT_FREE, 0), "400.00 MB (66%)");
    EXPECT_EQ(host.GetSnapshot()->GetAverageText(CT_READ, 1), "2.0 kB/s (7%)");
    EXPECT_EQ(host.GetSnapshot()->GetCurrentText(CT_LINK, 0), "100 Mbps");
    EXPECT_EQ(host.GetSnapshot()->GetUptimeText(), "0 days, 1 hour, 1 minute, 1 second");
    EXPECT_EQ(host.GetDiskNames(), (Names{"All Disk Drives", "Drive C:", "Drive D:"}));
    // The instance name Adapter_One is shown as Adapter/One.
    EXPECT_EQ(host.GetNetNames(), (Names{"All Network Adapters", "Adapter/One", "Loopback"}));
}

TEST_F(SamplingTest, ProcessorListsAreSortedAndAveragedIntoAll)
{
    struct Case {
        const char* name;
        Names instances;
        std::vector<std::pair<std::string, std::uint64_t>> loads;
        Names list;
        Values values;
    };
    // Instances sort as strings, so "10" and "11" come before "2". Processors without a script
    // read 0, and the aggregate of the twelve is (0 + 77 + 1) / 12 = 6.5, kept as 6.
    const Case cases[] = {
        {"one processor", {"0", "_Total"}, {{"0", 33}}, {"All", "0"}, {33, 33}},
        // No processor to average: the load of all is unknown, not 0.
        {"no processor instances", {"_Total"}, {}, {"All"}, {U}},
        // Byte order: the third position is instance 10.
        {"twelve processors",
         {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "_Total"},
         {{"0", 0}, {"10", 77}, {"2", 1}},
         {"All", "0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"},
         {6, 0, 0, 77, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.SetInstances("Processor", c.instances);
        for (const auto& [instance, load] : c.loads)
            script.SetValues("\\Processor(" + instance + ")\\% Processor Time", {load});
        // With the process list off, a round does not post HS_PROCESSES_AVAILABLE, so each case
        // waits for HS_DATA_AVAILABLE instead.
        host.EnableProcessList(false);
        host.StartThread(CM_MONITOR);
        // The recorder keeps the counts of earlier cases, so the wait is for one past the current
        // count after the host is started again.
        ASSERT_TRUE(statuses.WaitFor(host.GetHostId(), HS_DATA_AVAILABLE,
                                     statuses.Count(host.GetHostId(), HS_DATA_AVAILABLE) + 1));
        Stop();
        // GetResourceInstances keeps the instance names, while GetCPUNames labels each by its
        // number plus one, so "10" becomes CPU #11.
        EXPECT_EQ(host.GetResourceInstances(RT_CPU), c.list);
        EXPECT_EQ(host.GetSnapshot()->m_aCpuLoad, c.values);
        EXPECT_EQ(host.GetCPUNames().size(), c.list.size());
        EXPECT_EQ(host.GetCPUNames()[0], "All CPUs");
    }
    // Each processor keeps its position but is labelled by its own number.
    EXPECT_EQ(host.GetCPUNames(),
              (Names{"All CPUs", "CPU #1", "CPU #2", "CPU #11", "CPU #12", "CPU #3", "CPU #4",
                     "CPU #5", "CPU #6", "CPU #7", "CPU #8", "CPU #9", "CPU #10"}));
}

TEST_F(SamplingTest, UnknownValuesStayUnknownInAggregatesAndAverages)
{
    // Three rounds. Memory is known in the second round only; the thread
    // count, pages and processor 0 are never known. The loopback adapter "lo"
    // carries traffic that is no network's, and the other adapter does not
    // know its link speed.
    script.SetInstances("Network Interface", {"Adapter_One", "lo"});
    // Memory is unknown in rounds 1 and 3, so its average counts only the one known round, 3 GB.
    script.SetValues("\\Memory\\Committed Bytes", {U, 3ull << 30, U});
    script.SetValues("\\System\\Threads", {U});
    script.SetValues("\\Memory\\Pages/sec", {U});
    script.SetValues("\\Processor(0)\\% Processor Time", {U});
    // Processor 0 is never known, so the aggregate follows processor 1 alone: 80 now, and an
    // average of (40 + 60 + 80) / 3 = 60.
    script.SetValues("\\Processor(1)\\% Processor Time", {40, 60, 80});
    script.SetValues("\\LogicalDisk(C:)\\Free Megabytes", {U});
    script.SetValues("\\LogicalDisk(C:)\\% Free Space", {U});
    script.SetValues("\\LogicalDisk(D:)\\Free Megabytes", {300});
    script.SetValues("\\LogicalDisk(D:)\\% Free Space", {50});
    script.SetValues("\\LogicalDisk(C:)\\% Disk Read Time", {U});
    script.SetValues("\\LogicalDisk(D:)\\% Disk Read Time", {6});
    script.SetValues("\\Network Interface(Adapter_One)\\Bytes Received/sec", {1000});
    script.SetValues("\\Network Interface(Adapter_One)\\Current Bandwidth", {U});
    // lo's traffic is left out of the aggregate receive and send rows, which stay at Adapter_One's
    // 1000 and 0.
    script.SetValues("\\Network Interface(lo)\\Bytes Received/sec", {50000});
    script.SetValues("\\Network Interface(lo)\\Bytes Sent/sec", {50000});
    script.SetValues("\\Network Interface(lo)\\Current Bandwidth", {U});
    RunRounds(3);

    // Aggregates over the known instances only.
    EXPECT_EQ(host.GetSnapshot()->m_aCpuLoad, (Values{80, U, 80}));
    EXPECT_EQ(host.GetSnapshot()->m_aDiskFreeMB, (Values{300, U, 300}));
    EXPECT_EQ(host.GetSnapshot()->m_aDiskFreePercent, (Values{50, U, 50}));
    EXPECT_EQ(host.GetSnapshot()->m_aDiskReadTime, (Values{6, U, 6}));
    EXPECT_EQ(host.GetSnapshot()->m_aNetReceive, (Values{1000, 1000, 50000}));
    EXPECT_EQ(host.GetSnapshot()->m_aNetSend, (Values{0, 0, 50000}));
    // The link speed is unknown everywhere, so the sum is unknown too, not 0.
    EXPECT_EQ(host.GetSnapshot()->m_aNetLink, (Values{U, U, U}));
    EXPECT_EQ(host.GetSnapshot()->m_nMemUsed, U);
    EXPECT_EQ(host.GetSnapshot()->m_nThreads, U);

    struct Text {
        CounterType type;
        int position;
        const char* current;
        const char* average;
    };
    // A rate whose link speed is unknown shows N/A as its percentage. C: has no read bytes
    // scripted, so it shows 0 B/s with its unknown read time as N/A. 50000 B/s is 48.8 kB/s.
    const Text texts[] = {
        {CT_LOAD, 0, "80 %", "60 %"},
        {CT_LOAD, 1, "N/A", "N/A"},
        // Known in one of three rounds: the average is that round's value.
        {CT_USED, 0, "N/A", "3.00 GB"},
        {CT_THREADS, 0, "N/A", "N/A"},
        {CT_PAGES, 0, "N/A", "N/A"},
        {CT_FREE, 0, "300.00 MB (50%)", "300.00 MB (50%)"},
        {CT_FREE, 1, "N/A", "N/A"},
        {CT_READ, 1, "0 B/s (N/A)", "0 B/s (N/A)"},
        {CT_RECEIVE, 0, "1000 B/s (N/A)", "1000 B/s (N/A)"},
        {CT_SEND, 0, "0 B/s (N/A)", "0 B/s (N/A)"},
        {CT_LINK, 0, "N/A", "N/A"},
        {CT_RECEIVE, 2, "48.8 kB/s (N/A)", "48.8 kB/s (N/A)"},
    };
    for (const Text& t : texts) {
        EXPECT_EQ(host.GetSnapshot()->GetCurrentText(t.type, t.position), t.current)
            << "current, type " << t.type << " position " << t.position;
        EXPECT_EQ(host.GetSnapshot()->GetAverageText(t.type, t.position), t.average)
            << "average, type " << t.type << " position " << t.position;
    }
    EXPECT_EQ(host.GetNetNames(), (Names{"All Network Adapters", "Adapter/One", "lo"}));
}

TEST_F(SamplingTest, HostWithoutLogicalDisksUsesPhysicalDisksWithoutFreeSpace)
{
    // Listing LogicalDisk fails with CS_NO_OBJECT, so the host falls back to PhysicalDisk, which
    // has no free-space counters.
    script.FailAt(Op::ListItems, counters::CS_NO_OBJECT, 0, -1, "LogicalDisk");
    // Both _Total instances are left out, leaving only "0 C:".
    script.SetInstances("PhysicalDisk", {"0 C:", "_Total/_Total", "_Total"});
    script.SetValues("\\PhysicalDisk(0 C:)\\Disk Read Bytes/sec", {4096});
    RunRounds(1);

    EXPECT_FALSE(host.GetSnapshot()->m_bDiskFreeAvailable);
    EXPECT_EQ(host.GetDiskNames(), (Names{"All Disk Drives", "Drive 0 C:"}));
    EXPECT_EQ(host.GetSnapshot()->m_aDiskRead, (Values{4096, 4096}));
    EXPECT_EQ(host.GetSnapshot()->m_aDiskFreeMB, (Values{U, U})); // not 0: unknown
    for (int position : {0, 1}) {
        EXPECT_EQ(host.GetSnapshot()->GetCurrentText(CT_FREE, position), "N/A");
        EXPECT_EQ(host.GetSnapshot()->GetAverageText(CT_FREE, position), "N/A");
    }
    // The read time is not scripted, so its percentage reads 0%, unlike the N/A of an unknown
    // value.
    EXPECT_EQ(host.GetSnapshot()->GetCurrentText(CT_READ, 1), "4.0 kB/s (0%)");
}

TEST_F(SamplingTest, HostWhoseAdaptersCannotBeListedStillConnects)
{
    // Listing the adapters fails, yet the host still completes a round, with only the aggregate
    // row and N/A texts.
    script.FailAt(Op::ListItems, counters::CS_NO_OBJECT, 0, -1, "Network Interface");
    RunRounds(1);

    EXPECT_FALSE(host.GetSnapshot()->m_bNetworkAvailable);
    EXPECT_EQ(host.GetNetNames(), (Names{"All Network Adapters"}));
    EXPECT_EQ(host.GetSnapshot()->m_aNetReceive.size(), 1u);
    EXPECT_EQ(host.GetSnapshot()->GetCurrentText(CT_RECEIVE, 0), "N/A");
    EXPECT_EQ(host.GetSnapshot()->GetCurrentText(CT_LINK, 0), "N/A");
}

TEST_F(SamplingTest, OldHostReadsProcessAndThreadCountsFromObjects)
{
    // Version 4.0 takes the old-host rule: the name becomes Microsoft Windows NT, and processes
    // are read from \Objects\Processes (55) rather than \System\Processes.
    script.SetSystemValue("CurrentVersion", "4.0");
    script.SetSystemValue("CSDVersion", "");
    script.SetValues("\\Objects\\Processes", {55});
    script.SetValues("\\System\\Processes", {120});
    RunRounds(1);

    EXPECT_EQ(CPDHTestAccess::MajorVersion(host), 4);
    EXPECT_EQ(CPDHTestAccess::MinorVersion(host), 0);
    EXPECT_EQ(host.GetOsName(), "Microsoft Windows NT");
    // The build part of the version is not set by this test.
    EXPECT_EQ(host.GetOsVersion(), "4.0.2600");
    EXPECT_EQ(host.GetSnapshot()->m_nProcesses, 55u);
}

TEST_F(SamplingTest, EachRoundGoesIntoTheHistoryWithUnknownValuesAsGaps)
{
    CollectorSettings settings;
    settings.m_nHistorySeconds = 120;
    settings.m_nHistoryMinutes = 30;
    SetCollectorSettings(settings);
    // In round 2, processor 0 and memory are unknown and are stored as U, a gap. The aggregate
    // still averages the known processors: 40, 60, 80.
    script.SetValues("\\Processor(0)\\% Processor Time", {30, U, 70});
    script.SetValues("\\Processor(1)\\% Processor Time", {50, 60, 90});
    script.SetValues("\\Memory\\Committed Bytes", {1ull << 30, U, 3ull << 30});
    script.SetValues("\\Network Interface(Adapter_One)\\Bytes Received/sec", {1000, 2000, 3000});
    const std::int64_t start = std::time(nullptr);
    RunRounds(3);
    const std::int64_t end = std::time(nullptr);

    using namespace history;
    EXPECT_EQ(host.GetHistory().GetRetention(), (Retention{120, 30}));
    const auto values = [&](Value value, std::uint32_t position) {
        Values got;
        // Sample times must rise strictly from the test's start, one sample per round.
        std::int64_t last = start - 1;
        for (const SecondSample& s : host.GetHistory().GetSeconds(value, position, start, end)) {
            EXPECT_GT(s.time, last) << "one sample per round, in order";
            last = s.time;
            got.push_back(s.value);
        }
        return got;
    };
    // Positions as in the value arrays: 0 the aggregate, then the instances.
    EXPECT_EQ(values(HV_LOAD, 1), (Values{30, U, 70}));
    EXPECT_EQ(values(HV_LOAD, 2), (Values{50, 60, 90}));
    EXPECT_EQ(values(HV_LOAD, 0), (Values{40, 60, 80}));
    EXPECT_EQ(values(HV_USED, 0), (Values{1ull << 30, U, 3ull << 30}));
    EXPECT_EQ(values(HV_RECEIVE, 1), (Values{1000, 2000, 3000}));
}

TEST_F(SamplingTest, HostsKeepNoHistoryWhenItIsTurnedOff)
{
    CollectorSettings settings;
    settings.m_bKeepHistory = false;
    SetCollectorSettings(settings);
    script.SetValues("\\Processor(0)\\% Processor Time", {30, 40});
    const std::int64_t start = std::time(nullptr);
    RunRounds(2);
    // With history off, nothing is stored for the span of the rounds.
    EXPECT_TRUE(
        host.GetHistory().GetSeconds(history::HV_LOAD, 1, start, std::time(nullptr)).empty());
}

// Readers take the values of one round whole: while the rounds go on, every
// snapshot a reader gets pairs the current values of one round with the
// running sums and the sample count of that same round.
TEST_F(SamplingTest, SnapshotHoldsOneRoundWhole)
{
    constexpr int kRounds = 4;
    Values processes, threads, load;
    // Round r reads r processes, 1000 + r threads and a load of 10r; two extra steps cover rounds
    // that start before the stop.
    for (std::uint64_t round = 1; round <= kRounds + 2; ++round) {
        processes.push_back(round);
        threads.push_back(1000 + round);
        load.push_back(10 * round);
    }
    script.SetValues("\\System\\Processes", processes);
    script.SetValues("\\System\\Threads", threads);
    script.SetValues("\\Processor(0)\\% Processor Time", load);
    script.SetValues("\\Processor(1)\\% Processor Time", load);

    std::atomic<bool> done{false};
    int checked = 0;
    std::thread reader([&] {
        while (!done) {
            const std::shared_ptr<const CRoundSnapshot> snapshot = host.GetSnapshot();
            const CRoundSnapshot& s = *snapshot;
            // No round stores 0 processes, so 0 means there is no round yet.
            if (s.m_nProcesses == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue; // before the first round
            }
            const std::uint64_t n = s.m_nSampleCount;
            const std::uint64_t round = s.m_nProcesses;
            // Processes count up by one per round, so they name the round, which must equal the
            // sample count of the same snapshot.
            EXPECT_EQ(round, n) << "the sample count of another round";
            EXPECT_EQ(s.m_nThreads, 1000 + round);
            EXPECT_EQ(s.m_aCpuLoad, (Values{10 * round, 10 * round, 10 * round}));
            // The sums over n rounds are 1 + ... + n = n(n + 1)/2, so 4 rounds give 10. The
            // average text divides by n: 10 / 4 = 2, which is (4 + 1) / 2.
            EXPECT_EQ(s.m_nAvgProcesses, n * (n + 1) / 2) << "sums of another round";
            EXPECT_EQ(s.m_nAvgThreads, 1000 * n + n * (n + 1) / 2);
            EXPECT_EQ(s.m_avgCpuLoad.m_aSums.at(0), 10 * n * (n + 1) / 2);
            EXPECT_EQ(s.GetAverageText(CT_PROCESSES, 0), std::to_string((n + 1) / 2));
            // Process names and values come from the same round, so their sizes match.
            EXPECT_EQ(s.m_aProcessNames.size(), s.m_aProcessValues.size());
            ++checked;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    RunRounds(kRounds);
    done = true;
    reader.join();
    EXPECT_GT(checked, 0);
    // The round's announcement comes after its snapshot.
    EXPECT_GE(host.GetSnapshot()->m_nSampleCount, static_cast<std::uint32_t>(kRounds));
}

TEST_F(SamplingTest, ResetMakesTheNextRoundsAverageItsCurrentValue)
{
    // Every round a load no average of earlier rounds can equal.
    script.SetValues("\\Processor(0)\\% Processor Time", {10, 20, 61, 33, 95, 47, 88});
    script.SetValues("\\Processor(1)\\% Processor Time", {10, 20, 61, 33, 95, 47, 88});
    host.StartThread(CM_MONITOR);
    const std::uint64_t id = host.GetHostId();
    // After two rounds the average is (10 + 20) / 2 = 15 and the current value is 20; only the
    // first round has posted HS_DATA_AVAILABLE so far.
    ASSERT_TRUE(statuses.WaitFor(id, HS_PROCESSES_AVAILABLE, 2));
    EXPECT_EQ(host.GetSnapshot()->GetAverageAt(host.GetSnapshot()->m_avgCpuLoad, 0), 15u);
    EXPECT_EQ(host.GetSnapshot()->m_aCpuLoad.at(0), 20u);
    EXPECT_EQ(statuses.Count(id, HS_DATA_AVAILABLE), 1);

    const std::int64_t beforeReset = std::time(nullptr);
    // The next round takes up the reset and starts a new average from its own value.
    host.RequestAverageReset();
    // The round that resets posts HS_DATA_AVAILABLE again.
    ASSERT_TRUE(statuses.WaitFor(id, HS_DATA_AVAILABLE, 2));
    const std::uint64_t current = host.GetSnapshot()->m_aCpuLoad.at(0);
    EXPECT_EQ(host.GetSnapshot()->m_nSampleCount, 1u);
    EXPECT_EQ(host.GetSnapshot()->GetAverageAt(host.GetSnapshot()->m_avgCpuLoad, 0), current);
    EXPECT_EQ(host.GetSnapshot()->GetAverageAt(host.GetSnapshot()->m_avgCpuLoad, 1), current);
    EXPECT_GE(host.GetSnapshot()->m_tAverageStart, beforeReset);

    // The round after it averages the two.
    const int rounds = statuses.Count(id, HS_PROCESSES_AVAILABLE);
    ASSERT_TRUE(statuses.WaitFor(id, HS_PROCESSES_AVAILABLE, rounds + 1));
    EXPECT_EQ(host.GetSnapshot()->m_nSampleCount, 2u);
    // The average of the two samples, truncated.
    EXPECT_EQ(host.GetSnapshot()->GetAverageAt(host.GetSnapshot()->m_avgCpuLoad, 0),
              (current + host.GetSnapshot()->m_aCpuLoad.at(0)) / 2);
    Stop();
}

TEST_F(SamplingTest, ProcessListKeepsDuplicatesApartAndDropsEndedProcesses)
{
    // The suffixes #0 and #1 keep the two svchost processes apart; the list shows the names
    // without them.
    script.SetValues("\\Process(System#0)\\Priority Base", {8});
    script.SetValues("\\Process(svchost#0)\\Priority Base", {13});
    script.SetValues("\\Process(svchost#1)\\Priority Base", {4});
    // explorer ended between listing and reading.
    script.SetRawSamples("\\Process(explorer#0)\\Priority Base", counters::CounterKind::Instant,
                         {counters::RawSample{9, 0, 1, counters::CS_INVALID_DATA}});
    RunRounds(1);

    std::vector<std::string> names;
    Values values;
    std::uint32_t column = 0;
    host.GetProcessList(names, values, column);
    // explorer leaves the list rather than showing a row of zeros.
    EXPECT_EQ(names, (Names{"System", "svchost", "svchost"}));
    // Values follow list order; explorer's sample carried CS_INVALID_DATA, which removed its row.
    EXPECT_EQ(values, (Values{8, 13, 4}));
    EXPECT_EQ(column, 682u);
    EXPECT_EQ(host.GetProcessCount(), 3);
    EXPECT_EQ(host.GetProcessName(2), "svchost");
    // Positions count from 0, so 3 is past the end of three processes and gives N/A.
    EXPECT_EQ(host.GetProcessName(3), "N/A");
    EXPECT_EQ(host.GetSnapshot()->GetProcessValueText(1), "High (13)");
    // The process counter was collected twice in one round, matching the two collections per step.
    EXPECT_EQ(script.Collections("\\Process(svchost#1)\\Priority Base"), 2);
}

TEST_F(SamplingTest, ColumnChosenDuringARoundArrivesWithTheNextRound)
{
    const std::string firstColumn = "\\Process(svchost#1)\\Priority Base";
    script.SetValues("\\Process(svchost#1)\\ID Process", {4242});
    host.StartThread(CM_MONITOR);
    const std::uint64_t id = host.GetHostId();
    // Waits for round 1's process list.
    ASSERT_TRUE(statuses.WaitFor(id, HS_PROCESSES_AVAILABLE));
    EXPECT_TRUE(host.IsProcessListAvailable());

    // Round 2 has collected its processes once: it is sampling now.
    ASSERT_TRUE(WaitUntil([&] { return script.Collections(firstColumn) == 3; }));
    // Changing the column in the middle of a round makes the list unavailable until a round has
    // collected the new column from its start.
    host.SetCounterIndex(kProcessColumns[10].m_nCounterIndex); // "Process ID"
    EXPECT_FALSE(host.IsProcessListAvailable());

    // Round 2 ends without HS_PROCESSES_AVAILABLE; round 3 brings the column.
    ASSERT_TRUE(statuses.WaitFor(id, HS_PROCESSES_AVAILABLE, 2));
    EXPECT_EQ(host.GetSnapshot()->m_nSampleCount, 3u);
    // The snapshot records the counter index of the column in use, here that of
    // kProcessColumns[10].
    EXPECT_EQ(host.GetSnapshot()->m_nCounterIndexInUse, 784u);
    EXPECT_TRUE(host.IsProcessListAvailable());
    EXPECT_EQ(host.GetSnapshot()->GetProcessValueText(3), "4242");
    Stop();
}

} // namespace
