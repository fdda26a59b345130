// The query layer: handles, provider choice, AddCounter, and the arithmetic
// that turns raw samples into formatted values. Driven by the scripted
// provider, which is itself checked here since the collector tests rely on it.

#include "platform/counters/counters.h"
#include "platform/counters/provider.h"
#include "support/scriptedprovider.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using namespace counters;
using Op = CScriptedCounters::Op;

namespace {

constexpr const char* kHost = "10.9.8.7";

// The scripted host is set up before each test connects. TearDown closes whatever the test left
// open; tests that close handles themselves set them to nullptr so nothing is closed twice.
class QueryTest : public ::testing::Test {
protected:
    void SetUp() override { script.AddStandardHost(); }

    void TearDown() override
    {
        if (query != nullptr) {
            EXPECT_EQ(CloseQuery(query), CS_SUCCESS);
        }
        if (machine != nullptr) {
            EXPECT_EQ(DisconnectMachine(machine), CS_SUCCESS);
        }
    }

    void Open()
    {
        // ASSERT inside a void helper ends only the helper, so callers use the handles only after
        // it returned cleanly.
        ASSERT_EQ(ConnectMachine(kHost, {}, &machine), CS_SUCCESS);
        ASSERT_EQ(OpenQuery(machine, &query), CS_SUCCESS);
    }

    CounterHandle Add(const std::string& pathWithoutMachine)
    {
        CounterHandle c = nullptr;
        // The machine prefix "\\" + kHost is added here, so callers pass paths starting at the
        // object.
        EXPECT_EQ(AddCounter(query, std::string("\\\\") + kHost + pathWithoutMachine, &c),
                  CS_SUCCESS)
            << pathWithoutMachine;
        return c;
    }

    // Collects once and reads every counter given.
    std::vector<std::uint64_t> Round(std::initializer_list<CounterHandle> list)
    {
        // One collection per call: rate and percent counters need this call twice before they read
        // a value.
        EXPECT_EQ(CollectQueryData(query), CS_SUCCESS);
        std::vector<std::uint64_t> values;
        for (CounterHandle c : list) {
            // v starts at 0xDEAD so a read that wrote nothing shows up in the returned list.
            std::uint64_t v = 0xDEAD;
            EXPECT_EQ(GetFormattedCounterValue(c, &v), CS_SUCCESS);
            values.push_back(v);
        }
        return values;
    }

    CScriptedCounters script;
    MachineHandle machine = nullptr;
    QueryHandle query = nullptr;
};

// A raw sample is the counter value, its base (elapsed ticks for rates, the base count for
// percentages), the ticks per second, and its own status.
RawSample Sample(std::uint64_t value, std::uint64_t base, std::uint64_t frequency = 1,
                 Status status = CS_SUCCESS)
{
    return RawSample{value, base, frequency, status};
}

TEST_F(QueryTest, RateCountersComputeFromTheLastTwoCollections)
{
    // Bytes sent: 1000 bytes in 0.5 s, then 3000 in 1.5 s, then the clock does
    // not move, then the counter goes backwards (a reset adapter).
    script.SetRawSamples(R"(\Network Interface(Adapter_One)\Bytes Sent/sec)",
                         CounterKind::RatePerSec,
                         {Sample(5000, 1000000, 1000000), Sample(6000, 1500000, 1000000),
                          Sample(9000, 3000000, 1000000), Sample(9500, 3000000, 1000000),
                          Sample(100, 4000000, 1000000), Sample(2100, 5000000, 1000000)});
    // Samples are scripted before Open, so the counter's first collection consumes the first
    // sample.
    Open();
    CounterHandle sent = Add(R"(\Network Interface(Adapter_One)\Bytes Sent/sec)");
    std::uint64_t v = 1;
    // Before any collection there is nothing to read: CS_NO_DATA, and the value is zeroed rather
    // than left at 1.
    ASSERT_EQ(GetFormattedCounterValue(sent, &v), CS_NO_DATA);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(Round({sent})[0], kUnknownValue); // one sample: no rate yet
    // (6000 - 5000) bytes over (1500000 - 1000000) ticks at 1000000 per second is 1000 / 0.5 s =
    // 2000.
    EXPECT_EQ(Round({sent})[0], 2000u);         // 1000 / 0.5 s
    EXPECT_EQ(Round({sent})[0], 2000u);         // 3000 / 1.5 s
    EXPECT_EQ(Round({sent})[0], 2000u);         // time did not move: the value stays
    EXPECT_EQ(Round({sent})[0], 0u);            // went backwards: no negative rate
    EXPECT_EQ(Round({sent})[0], 2000u);         // 2000 / 1 s from the new start
}

TEST_F(QueryTest, PercentCountersAreClampedAndKeepTheirValueWhenTheBaseStands)
{
    // Worked samples: (130 - 100) / (1100 - 1000) = 30%, then (400 - 130) / 100 = 270% clamped to
    // 100. A repeat of base 1200 keeps 100, then (450 - 400) / (1400 - 1200) = 25%, then no change
    // in value over base 1500 reads 0.
    script.SetRawSamples(R"(\Processor(0)\% Processor Time)", CounterKind::PercentTime,
                         {Sample(100, 1000), Sample(130, 1100), Sample(400, 1200),
                          Sample(400, 1200), Sample(450, 1400), Sample(450, 1500)});
    Open();
    CounterHandle load = Add(R"(\Processor(0)\% Processor Time)");
    EXPECT_EQ(Round({load})[0], kUnknownValue); // one sample: no share yet
    EXPECT_EQ(Round({load})[0], 30u);           // 30 of 100
    EXPECT_EQ(Round({load})[0], 100u);          // 270 of 100: clamped
    EXPECT_EQ(Round({load})[0], 100u);          // base stood still: kept, not 0
    EXPECT_EQ(Round({load})[0], 25u);           // 50 of 200
    EXPECT_EQ(Round({load})[0], 0u);            // idle
}

TEST_F(QueryTest, HugeDeltasDoNotOverflow)
{
    // At 2^62, multiplying a delta by 100 or by a tick rate before dividing would pass 2^64, so
    // these samples catch arithmetic done in that order.
    const std::uint64_t big = std::uint64_t{1} << 62;
    script.SetRawSamples(R"(\Network Interface(Loopback)\Bytes Received/sec)",
                         CounterKind::RatePerSec,
                         {Sample(0, 0, 1000000000), Sample(big, 2000000000, 1000000000)});
    script.SetRawSamples(R"(\Processor(1)\% Processor Time)", CounterKind::PercentTime,
                         {Sample(0, 0), Sample(big, big)});
    Open();
    CounterHandle rx = Add(R"(\Network Interface(Loopback)\Bytes Received/sec)");
    CounterHandle cpu = Add(R"(\Processor(1)\% Processor Time)");
    Round({rx, cpu});
    const auto values = Round({rx, cpu});
    // 2^62 bytes over 2000000000 ticks at 1000000000 per second is 2^61 per second, i.e. big / 2.
    // The tolerance is one part in a billion of big.
    EXPECT_NEAR(static_cast<double>(values[0]), static_cast<double>(big / 2),
                static_cast<double>(big) * 1e-9);
    // A value delta equal to its base delta of 2^62 must read exactly 100.
    EXPECT_EQ(values[1], 100u);
}

TEST_F(QueryTest, ScriptedValuesReadBackWhateverTheKind)
{
    // Each scripted value holds for two collections, matching the collector's two collections per
    // read.
    script.SetCollectionsPerStep(2);
    script.SetValues(R"(\Processor(0)\% Processor Time)", {10, 40, 70});
    script.SetValues(R"(\Memory\Pages/sec)", {5, 6});
    script.SetValues(R"(\Memory\Committed Bytes)", {1 << 20, 2 << 20});
    Open();
    CounterHandle load = Add(R"(\Processor(0)\% Processor Time)");
    CounterHandle pages = Add(R"(\Memory\Pages/sec)");
    CounterHandle used = Add(R"(\Memory\Committed Bytes)");
    // Collector rounds: two collections, then read.
    const std::vector<std::vector<std::uint64_t>> expected = {
        {10, 5, 1 << 20}, {40, 6, 2 << 20}, {70, 6, 2 << 20}};
    // Each iteration collects twice, once here and once in Round, so the three rounds read 10, 40
    // and 70. Pages/sec runs out after two values and keeps its last, 6.
    for (const auto& round : expected) {
        ASSERT_EQ(CollectQueryData(query), CS_SUCCESS);
        EXPECT_EQ(Round({load, pages, used}), round);
    }
    // Three rounds of two collections gives 6 for a counter still in the query.
    EXPECT_EQ(script.Collections(R"(\Memory\Pages/sec)"), 6);
}

TEST_F(QueryTest, EndedInstancesReadInvalidDataAndRecoverAfterAGap)
{
    script.SetValues(R"(\Process(svchost#1)\Page Faults/sec)", {7});
    Open();
    CounterHandle faults = Add(R"(\Process(svchost#1)\Page Faults/sec)");
    // The first round's result is discarded; the value 7 is expected from the second round on.
    Round({faults});
    EXPECT_EQ(Round({faults})[0], 7u);

    // With one svchost listed, occurrence #1 no longer exists.
    script.SetInstances("Process", {"System", "svchost", "explorer"}); // #1 ended
    std::uint64_t v = 99;
    ASSERT_EQ(CollectQueryData(query), CS_SUCCESS);
    // An ended instance reads CS_INVALID_DATA and zeroes the output instead of keeping the 7.
    EXPECT_EQ(GetFormattedCounterValue(faults, &v), CS_INVALID_DATA);
    EXPECT_EQ(v, 0u);

    // A new svchost#1: the rate starts afresh instead of spanning the gap.
    script.SetInstances("Process", {"System", "svchost", "svchost", "explorer"});
    // After the gap the counter reads unknown for one round, then 7 again.
    EXPECT_EQ(Round({faults})[0], kUnknownValue);
    EXPECT_EQ(Round({faults})[0], 7u);
}

TEST_F(QueryTest, UnknownRawSamplesReadUnknownInEveryKind)
{
    // Per kind: the samples and what each collection reads. An unknown sample
    // reads unknown and restarts a rate: two known samples are needed again.
    const std::uint64_t u = kUnknownValue;
    struct Case {
        const char* path;
        CounterKind kind;
        std::vector<RawSample> samples;
        std::vector<std::uint64_t> expected;
    };
    // Worked rates: (300 - 100) over (2000 - 1000) ticks at 1000 per second is 200. The unknown
    // sample breaks the pair, so 900 at 4000 only starts a new one, and (1000 - 900) over 1 s
    // gives 100. Instant reads 0 as a real value, distinct from unknown.
    const Case cases[] = {
        {R"(\Memory\Committed Bytes)",
         CounterKind::Instant,
         {Sample(5, 0), Sample(u, 0), Sample(0, 0), Sample(u, 0)},
         {5, u, 0, u}},
        {R"(\Network Interface(Adapter_One)\Bytes Sent/sec)",
         CounterKind::RatePerSec,
         {Sample(100, 1000, 1000), Sample(300, 2000, 1000), Sample(u, 3000, 1000),
          Sample(900, 4000, 1000), Sample(1000, 5000, 1000)},
         {u, 200, u, u, 100}},
        {R"(\Processor(0)\% Processor Time)",
         CounterKind::PercentTime,
         // Never two known readings apart in time: never a value.
         {Sample(10, 100), Sample(u, 200), Sample(50, 300), Sample(60, 300)},
         {u, u, u, u}},
    };
    for (const Case& c : cases)
        script.SetRawSamples(c.path, c.kind, c.samples);
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Counters are added one by one, so each one's first collection is the first Round after
        // its own Add.
        CounterHandle h = Add(c.path);
        std::vector<std::uint64_t> read;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            read.push_back(Round({h})[0]);
        EXPECT_EQ(read, c.expected);
    }
}

TEST_F(QueryTest, AbsurdRatesSaturateBelowUnknown)
{
    // A delta of kUnknownValue - 1 over one tick at 1e9 ticks per second would far exceed 64 bits.
    // The result saturates at kUnknownValue - 1 so it never reads as unknown.
    script.SetRawSamples(R"(\Network Interface(Adapter_One)\Bytes Sent/sec)",
                         CounterKind::RatePerSec,
                         {Sample(0, 0, 1000000000), Sample(kUnknownValue - 1, 1, 1000000000)});
    Open();
    CounterHandle sent = Add(R"(\Network Interface(Adapter_One)\Bytes Sent/sec)");
    Round({sent});
    EXPECT_EQ(Round({sent})[0], kUnknownValue - 1);
}

TEST_F(QueryTest, AddCounterChecksPathMachineObjectAndCounter)
{
    Open();
    struct Case {
        std::string path;
        Status status;
    };
    const Case cases[] = {
        {"Memory\\Committed Bytes", CS_BAD_PATH},
        {R"(\\10.9.8.6\Memory\Committed Bytes)", CS_NO_MACHINE},
        {R"(\\10.9.8.7\Nothing\Committed Bytes)", CS_NO_OBJECT},
        {R"(\\10.9.8.7\Memory\Nothing)", CS_NO_COUNTER},
    };
    for (const Case& c : cases) {
        // h starts non-null so each failing AddCounter is seen to reset it to nullptr.
        CounterHandle h = reinterpret_cast<CounterHandle>(0x1);
        EXPECT_EQ(AddCounter(query, c.path, &h), c.status) << c.path;
        EXPECT_EQ(h, nullptr);
    }
    // Without a machine, and in another case of letters, the path is the query's.
    CounterHandle h = nullptr;
    EXPECT_EQ(AddCounter(query, R"(\memory\committed bytes)", &h), CS_SUCCESS);
    // A process that ended between listing and adding is not a failure.
    EXPECT_EQ(AddCounter(query, R"(\Process(gone#0)\ID Process)", &h), CS_SUCCESS);
    std::uint64_t v = 5;
    ASSERT_EQ(CollectQueryData(query), CS_SUCCESS);
    EXPECT_EQ(GetFormattedCounterValue(h, &v), CS_INVALID_DATA);
    EXPECT_EQ(v, 0u);
}

TEST_F(QueryTest, AnInstanceEndingInHashAndDigitsIsFoundByItsWholeName)
{
    script.AddObject("LogicalDisk", {"Free Megabytes"}, {"/mnt/disk#2"});
    // The script's key is the form MakeCounterPath gives an instance named "/mnt/disk#2" with
    // occurrence 0.
    script.SetValues(R"(\LogicalDisk(/mnt/disk#2#0)\Free Megabytes)", {321});
    Open();
    // Parsed alone, "(/mnt/disk#2)" would mean "/mnt/disk" occurrence 2. The test expects the
    // listed instance "/mnt/disk#2" to be matched by its whole name instead.
    CounterHandle free = Add(R"(\LogicalDisk(/mnt/disk#2)\Free Megabytes)");
    EXPECT_EQ(Round({free})[0], 321u);
}

TEST_F(QueryTest, HandlesAreCheckedAndCountersLeaveTheirQuery)
{
    Open();
    CounterHandle a = Add(R"(\Memory\Committed Bytes)");
    CounterHandle b = Add(R"(\Memory\Pages/sec)");
    CounterHandle c = Add(R"(\System\Processes)");
    EXPECT_EQ(RemoveCounter(a), CS_SUCCESS);
    // A removed handle is rejected on every later use, including a second removal.
    EXPECT_EQ(RemoveCounter(a), CS_INVALID_HANDLE);
    std::uint64_t v = 0;
    EXPECT_EQ(GetFormattedCounterValue(a, &v), CS_INVALID_HANDLE);
    ASSERT_EQ(CollectQueryData(query), CS_SUCCESS);
    // The removed counter takes no part in the next collection, while the counters still in the
    // query each took one.
    EXPECT_EQ(script.Collections(R"(\Memory\Committed Bytes)"), 0);
    EXPECT_EQ(script.Collections(R"(\System\Processes)"), 1);
    EXPECT_EQ(GetFormattedCounterValue(b, &v), CS_SUCCESS);
    EXPECT_EQ(GetFormattedCounterValue(c, &v), CS_SUCCESS);

    // Removing every counter leaves a query that still collects.
    EXPECT_EQ(RemoveCounter(b), CS_SUCCESS);
    EXPECT_EQ(RemoveCounter(c), CS_SUCCESS);
    EXPECT_EQ(CollectQueryData(query), CS_SUCCESS);

    CounterHandle d = Add(R"(\System\Threads)");
    EXPECT_EQ(CloseQuery(query), CS_SUCCESS);
    // Closing a query invalidates it and every counter still in it, as d shows.
    EXPECT_EQ(CloseQuery(query), CS_INVALID_HANDLE);
    EXPECT_EQ(CollectQueryData(query), CS_INVALID_HANDLE);
    EXPECT_EQ(GetFormattedCounterValue(d, &v), CS_INVALID_HANDLE);
    // Reset so TearDown does not close the query a third time.
    query = nullptr;

    // A null machine handle is rejected, and the output query stays null.
    EXPECT_EQ(OpenQuery(nullptr, &query), CS_INVALID_HANDLE);
    EXPECT_EQ(query, nullptr);
    std::string name;
    // A pointer to a local variable is not a live machine handle and is reported as
    // CS_INVALID_HANDLE.
    EXPECT_EQ(LookupNameByIndex(reinterpret_cast<MachineHandle>(&v), 2, &name), CS_INVALID_HANDLE);
    EXPECT_EQ(LookupNameByIndex(machine, 238, &name), CS_SUCCESS);
    EXPECT_EQ(name, "Processor");
    // 3 is not in the name table, so the lookup gives CS_NO_INDEX.
    EXPECT_EQ(LookupNameByIndex(machine, 3, &name), CS_NO_INDEX);
}

TEST_F(QueryTest, AQueryOutlivesTheDisconnectOfItsMachine)
{
    Open();
    CounterHandle used = Add(R"(\Memory\Committed Bytes)");
    EXPECT_EQ(DisconnectMachine(machine), CS_SUCCESS);
    EXPECT_EQ(DisconnectMachine(machine), CS_INVALID_HANDLE);
    // The open query still holds the provider after the machine handle is gone.
    EXPECT_EQ(script.LiveProviders(), 1);
    std::uint64_t v = 0;
    EXPECT_EQ(CollectQueryData(query), CS_SUCCESS);
    EXPECT_EQ(GetFormattedCounterValue(used, &v), CS_SUCCESS);
    machine = nullptr;
    EXPECT_EQ(CloseQuery(query), CS_SUCCESS);
    query = nullptr;
    // Closing the last query releases the provider.
    EXPECT_EQ(script.LiveProviders(), 0);
}

TEST_F(QueryTest, ListingAndSystemValuesComeFromTheHost)
{
    Open();
    std::vector<std::string> names, instances;
    ASSERT_EQ(EnumObjects(machine, true), CS_SUCCESS);
    ASSERT_EQ(EnumObjectItems(machine, "Process", &names, &instances), CS_SUCCESS);
    // Instances come back in host order with duplicates and the _Total entry, not sorted or
    // merged.
    EXPECT_EQ(instances,
              (std::vector<std::string>{"System", "svchost", "svchost", "explorer", "_Total"}));
    EXPECT_EQ(names.size(), 12u);
    EXPECT_EQ(EnumObjectItems(machine, "Nothing", &names, &instances), CS_NO_OBJECT);

    std::string value = "x";
    EXPECT_EQ(ReadSystemValue(machine, "CSDVersion", &value), CS_SUCCESS);
    EXPECT_EQ(value, "Service Pack 1");
    // An unknown value name is not an error: it reads back as an empty string.
    EXPECT_EQ(ReadSystemValue(machine, "NoSuchValue", &value), CS_SUCCESS);
    EXPECT_EQ(value, "");
}

TEST_F(QueryTest, ScriptedFailuresHitTheChosenOperation)
{
    // FailAt takes the operation, the status to return, how many calls succeed first, how many
    // fail (-1 for every call) and an optional target. So collection three times out and
    // collection four succeeds.
    script.FailAt(Op::Collect, CS_TIMEOUT, /*after*/ 2, /*times*/ 1);
    script.FailAt(Op::ListItems, CS_NO_OBJECT, 0, -1, "LogicalDisk");
    script.FailAt(Op::Prepare, CS_ACCESS_DENIED, 0, 1, R"(\Process(svchost#0)\Working Set)");
    script.FailAt(Op::RefreshObjects, CS_MORE_DATA, 0, 1);
    Open();

    std::vector<std::string> names, instances;
    EXPECT_EQ(EnumObjectItems(machine, "LogicalDisk", &names, &instances), CS_NO_OBJECT);
    EXPECT_EQ(EnumObjectItems(machine, "PhysicalDisk", &names, &instances), CS_SUCCESS);
    EXPECT_EQ(EnumObjects(machine, true), CS_MORE_DATA);
    EXPECT_EQ(EnumObjects(machine, true), CS_SUCCESS);

    CounterHandle h = nullptr;
    // The path without "#0" resolves to svchost#0 and meets the one scripted Prepare failure; the
    // retry with an explicit "#0" then succeeds.
    EXPECT_EQ(AddCounter(query, R"(\Process(svchost)\Working Set)", &h), CS_ACCESS_DENIED);
    EXPECT_EQ(AddCounter(query, R"(\Process(svchost#0)\Working Set)", &h), CS_SUCCESS);

    EXPECT_EQ(CollectQueryData(query), CS_SUCCESS);
    EXPECT_EQ(CollectQueryData(query), CS_SUCCESS);
    EXPECT_EQ(CollectQueryData(query), CS_TIMEOUT);
    EXPECT_EQ(CollectQueryData(query), CS_SUCCESS);
    EXPECT_EQ(script.Calls(Op::Collect), 4);
}

TEST_F(QueryTest, FailedConnectsLeaveNoMachine)
{
    script.FailAt(Op::Connect, CS_ACCESS_DENIED, 0, 1);
    MachineHandle m = reinterpret_cast<MachineHandle>(0x1);
    // A failed connect nulls the preset handle and leaves no provider alive.
    EXPECT_EQ(ConnectMachine(kHost, {}, &m), CS_ACCESS_DENIED);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(script.LiveProviders(), 0);
    EXPECT_EQ(ConnectMachine("", {}, &m), CS_INVALID_ARGUMENT);
    ASSERT_EQ(ConnectMachine(kHost, {}, &machine), CS_SUCCESS);
    // Two calls: the empty address was refused as CS_INVALID_ARGUMENT before reaching the
    // provider.
    EXPECT_EQ(script.Calls(Op::Connect), 2);
}

TEST_F(QueryTest, ConnectOptionsReachTheProvider)
{
    ConnectOptions options;
    options.source = Source::Snmp;
    options.loginActive = true;
    options.userName = "monitor";
    options.password = "secret";
    ASSERT_EQ(ConnectMachine(kHost, options, &machine), CS_SUCCESS);
    const ConnectOptions seen = script.LastOptions();
    EXPECT_EQ(seen.source, Source::Snmp);
    EXPECT_TRUE(seen.loginActive);
    EXPECT_EQ(seen.userName, "monitor");
    EXPECT_EQ(seen.password, "secret");
}

TEST_F(QueryTest, ABlockedConnectHoldsUpNoOtherMachine)
{
    Open(); // before the block
    CounterHandle used = Add(R"(\Memory\Committed Bytes)");
    // The next connect stalls inside the provider until ReleaseConnect; WaitForBlockedConnect
    // confirms the thread has reached that point.
    script.BlockConnect();
    std::atomic<Status> status{CS_NO_DATA};
    MachineHandle slow = nullptr;
    std::thread connecting([&] { status = ConnectMachine("10.0.0.5", {}, &slow); });
    ASSERT_TRUE(script.WaitForBlockedConnect());

    // While that connect is held, the machine opened earlier still collects, reads and lists, so
    // the stall holds up only its own connect.
    EXPECT_EQ(CollectQueryData(query), CS_SUCCESS);
    std::uint64_t v = 1;
    EXPECT_EQ(GetFormattedCounterValue(used, &v), CS_SUCCESS);
    std::vector<std::string> names, instances;
    EXPECT_EQ(EnumObjectItems(machine, "Processor", &names, &instances), CS_SUCCESS);
    // CS_NO_DATA is the thread's starting value, so seeing it still means ConnectMachine has not
    // returned.
    EXPECT_EQ(status.load(), CS_NO_DATA); // still waiting

    script.ReleaseConnect();
    connecting.join();
    EXPECT_EQ(status.load(), CS_SUCCESS);
    EXPECT_EQ(DisconnectMachine(slow), CS_SUCCESS);
}

TEST(ScriptedCounters, DestroyingTheScriptReleasesAConnectThatOutlivesIt)
{
    std::atomic<Status> status{CS_NO_DATA};
    MachineHandle late = nullptr;
    std::thread connecting;
    {
        CScriptedCounters script;
        script.AddStandardHost();
        script.BlockConnect();
        connecting = std::thread([&] { status = ConnectMachine("10.0.0.9", {}, &late); });
        ASSERT_TRUE(script.WaitForBlockedConnect());
    }
    connecting.join();
    EXPECT_EQ(status.load(), CS_SUCCESS);
    std::string value;
    EXPECT_EQ(ReadSystemValue(late, "CurrentVersion", &value), CS_SUCCESS);
    EXPECT_EQ(value, "5.1");
    EXPECT_EQ(DisconnectMachine(late), CS_SUCCESS);
}

TEST(ScriptedCounters, AddressesWithoutAScriptAreUnreachable)
{
    CScriptedCounters script;
    script.AddStandardHost("10.0.0.1");
    MachineHandle m = nullptr;
    EXPECT_EQ(ConnectMachine("10.0.0.2", {}, &m), CS_NO_MACHINE);
    ASSERT_EQ(ConnectMachine("10.0.0.1", {}, &m), CS_SUCCESS);
    // Calls can count per address; here only the scripted address reached the provider's connect.
    EXPECT_EQ(script.Calls(Op::Connect, "10.0.0.1"), 1);
    EXPECT_EQ(DisconnectMachine(m), CS_SUCCESS);
}

TEST(QueryThreads, CollectorsOnSeparateMachinesRunAtOnce)
{
    CScriptedCounters script;
    script.AddStandardHost();
    script.SetValues(R"(\Processor(_Total)\% Processor Time)", {20});
    constexpr int kThreads = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            MachineHandle m = nullptr;
            QueryHandle q = nullptr;
            QueryHandle processes = nullptr;
            // Each thread uses its own address, so every thread gets its own machine and provider.
            const std::string address = "10.1.0." + std::to_string(t + 1);
            if (ConnectMachine(address, {}, &m) != CS_SUCCESS || OpenQuery(m, &q) != CS_SUCCESS ||
                OpenQuery(m, &processes) != CS_SUCCESS) {
                ++wrong;
                return;
            }
            CounterHandle load = nullptr;
            AddCounter(q, "\\\\" + address + R"(\Processor(_Total)\% Processor Time)", &load);
            for (int round = 0; round < 50; ++round) {
                std::vector<std::string> names, instances;
                EnumObjectItems(m, "Process", &names, &instances);
                std::vector<CounterHandle> list;
                for (std::size_t i = 0; i < instances.size(); ++i) {
                    CounterHandle c = nullptr;
                    // Every listed instance is added with "#0", so repeated names map to the same
                    // occurrence; the counters are removed again at the end of each round.
                    AddCounter(processes, R"(\Process()" + instances[i] + R"(#0)\ID Process)", &c);
                    list.push_back(c);
                }
                CollectQueryData(q);
                CollectQueryData(processes);
                std::uint64_t v = 0;
                // From round 1 on, the total load must read 20 despite the other threads working
                // at once; any miss is counted.
                if (round > 0 && (GetFormattedCounterValue(load, &v) != CS_SUCCESS || v != 20))
                    ++wrong;
                for (CounterHandle c : list)
                    RemoveCounter(c);
            }
            CloseQuery(processes);
            CloseQuery(q);
            DisconnectMachine(m);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Every thread closed its queries and disconnected, so no provider is left alive.
    EXPECT_EQ(script.LiveProviders(), 0);
}

TEST(ProviderChoice, AutomaticPicksThisComputerOnlyForItsOwnAddresses)
{
    char host[256] = {};
    // The buffer is zeroed and one byte is held back so the name stays terminated even if
    // truncated.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_TRUE(IsLocalAddress("127.0.0.1"));
    EXPECT_TRUE(IsLocalAddress("localhost"));
    EXPECT_TRUE(IsLocalAddress("::1"));
    EXPECT_TRUE(IsLocalAddress(host));
    // Other loopback addresses are where test agents answer.
    EXPECT_FALSE(IsLocalAddress("127.0.0.2"));
    EXPECT_FALSE(IsLocalAddress("192.0.2.77")); // documentation range
    EXPECT_FALSE(IsLocalAddress(""));
    EXPECT_FALSE(IsLocalAddress("not an address"));
}

TEST(ProviderChoice, ForcedLocalSourceServesThisComputerAtAnyAddress)
{
    ConnectOptions options;
    options.source = Source::Local;
    MachineHandle m = nullptr;
    // Source::Local serves this computer even at an address that is not its own.
    ASSERT_EQ(ConnectMachine("192.0.2.77", options, &m), CS_SUCCESS);
    std::vector<std::string> names, instances;
    EXPECT_EQ(EnumObjectItems(m, "Processor", &names, &instances), CS_SUCCESS);
    EXPECT_FALSE(instances.empty());
    EXPECT_EQ(DisconnectMachine(m), CS_SUCCESS);

    // A factory returning nothing makes the host unreachable.
    SetProviderFactory([](const std::string&, const ConnectOptions&) { return nullptr; });
    EXPECT_EQ(ConnectMachine("127.0.0.1", {}, &m), CS_NO_MACHINE);
    SetProviderFactory(nullptr);
    ASSERT_EQ(ConnectMachine("127.0.0.1", {}, &m), CS_SUCCESS);
    EXPECT_EQ(DisconnectMachine(m), CS_SUCCESS);
}

TEST(SnmpSettings, StoredProcessWide)
{
    // The settings are process-wide, so the earlier ones are saved and restored at the end.
    const SnmpSettings before = GetSnmpSettings();
    SnmpSettings s;
    s.community = "private";
    s.port = 1161;
    s.timeoutMs = 300;
    s.retries = 0;
    SetSnmpSettings(s);
    const SnmpSettings got = GetSnmpSettings();
    EXPECT_EQ(got.community, "private");
    EXPECT_EQ(got.port, 1161);
    EXPECT_EQ(got.timeoutMs, 300);
    EXPECT_EQ(got.retries, 0);
    SetSnmpSettings(before);
}

} // namespace

namespace {

// A remote source whose replies come back at once: its completion runs on
// another thread and finishes the collection while StartCollect is still
// returning (as the SNMP I/O thread can on a fast network).
class CInstantRepliesProvider final : public ICounterProvider {
public:
    ~CInstantRepliesProvider() override
    {
        // The last completion thread is joined here, since StartCollect joins only the one before
        // it.
        if (m_reply.joinable())
            m_reply.join();
    }
    Status Connect() override { return CS_SUCCESS; }
    Status RefreshObjects() override { return CS_SUCCESS; }
    Status ListItems(const std::string&, std::vector<std::string>*,
                     std::vector<std::string>*) override
    {
        return CS_SUCCESS;
    }
    Status Prepare(ProviderCounter& counter) override
    {
        // Instant counters read each sample as it is, so the counter value after round n is n.
        counter.kind = CounterKind::Instant;
        return CS_SUCCESS;
    }
    Status Collect(std::vector<ProviderCounter*>& counters) override
    {
        for (ProviderCounter* c : counters)
            c->sample = RawSample{++m_value, 0, 1, CS_SUCCESS};
        return CS_SUCCESS;
    }
    bool StartCollect(std::vector<ProviderCounter*>&, std::function<void()> wake, Status*) override
    {
        // A thread from the previous round must be joined before m_reply is reassigned.
        if (m_reply.joinable())
            m_reply.join();
        // wake runs at once on its own thread, and the 50 ms sleep keeps StartCollect from
        // returning until the completion has likely run.
        m_reply = std::thread(std::move(wake));
        // Still inside the start when the completion runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    }
    Status FinishCollect(std::vector<ProviderCounter*>& counters) override
    {
        // The finish path fills the samples the same way as a plain collection.
        return Collect(counters);
    }
    Status ReadSystemValue(const std::string&, std::string* value) override
    {
        value->clear();
        return CS_SUCCESS;
    }

private:
    std::uint64_t m_value = 0;
    std::thread m_reply;
};

} // namespace

TEST(QueryAsync, ACollectionFinishedBeforeItsStartReturnsKeepsItsValues)
{
    // Every connect now gets the instant-reply provider whatever the address.
    SetProviderFactory([](const std::string&, const ConnectOptions&) {
        return std::make_unique<CInstantRepliesProvider>();
    });
    MachineHandle m = nullptr;
    ASSERT_EQ(ConnectMachine("192.0.2.5", {}, &m), CS_SUCCESS);
    QueryHandle q = nullptr;
    ASSERT_EQ(OpenQuery(m, &q), CS_SUCCESS);
    CounterHandle c = nullptr;
    // With no machine in the path, the counter belongs to the query's machine.
    ASSERT_EQ(AddCounter(q, "\\System\\Processes", &c), CS_SUCCESS);
    for (std::uint64_t round = 1; round <= 3; ++round) {
        std::promise<Status> finished;
        Status started = CS_SUCCESS;
        // StartCollectQueryData returning true means the collection went on asynchronously. The
        // callback calls FinishCollectQueryData and hands its status to the promise.
        ASSERT_TRUE(StartCollectQueryData(
            q, [q, &finished] { finished.set_value(FinishCollectQueryData(q)); }, &started));
        // Waiting on the future ensures the finish has run before the value is read.
        ASSERT_EQ(finished.get_future().get(), CS_SUCCESS) << "round " << round;
        std::uint64_t value = 0;
        EXPECT_EQ(GetFormattedCounterValue(c, &value), CS_SUCCESS);
        // The value read must be the round number: a collection finished before its start returned
        // must not be lost or overwritten.
        EXPECT_EQ(value, round);
    }
    EXPECT_EQ(CloseQuery(q), CS_SUCCESS);
    EXPECT_EQ(DisconnectMachine(m), CS_SUCCESS);
    // Restores the built-in provider choice so later tests are unaffected.
    SetProviderFactory(nullptr);
}
