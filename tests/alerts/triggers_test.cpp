// Trigger evaluation: the value compared, the condition and its timing, the
// notification gate (count limit, quiet period, one slot per passing firing),
// and trigger threads on hosts connected to the scripted counter provider:
// firing, repeating, the gate's limit, edits and deletions of the rule,
// disconnects and hosts destroyed while their trigger threads run.

#include "alerts/host.h"
#include "alerts/notifygate.h"
#include "alerts/triggerstate.h"
#include "alerts/triggerthread.h"
#include "app/notifysettings.h"
#include "engine/collectorsettings.h"
#include "engine/maintenance.h"
#include "persist/appsettings.h"
#include "support/collectorfixture.h"
#include "support/scriptedprovider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kUnknown = counters::kUnknownValue;

CRule MakeRule(ResourceType type, CounterType counter, RuleDirection direction, std::int32_t value,
               ValueType unit, std::int32_t seconds)
{
    CRule rule;
    rule.Set(type, counter, direction, value, unit, seconds, DT_SECONDS);
    return rule;
}

// Records the firings that reach the runner; installed for its lifetime.
class CRecordingRunner final : public INotificationRunner {
public:
    CRecordingRunner() { SetNotificationRunner(this); }
    ~CRecordingRunner() override { SetNotificationRunner(nullptr); }
    CRecordingRunner(const CRecordingRunner&) = delete;
    CRecordingRunner& operator=(const CRecordingRunner&) = delete;

    void RunNotifications(const CNotificationRequest& request) override
    {
        std::lock_guard guard(m_lock);
        m_requests.push_back(request);
        m_times.push_back(Clock::now());
        m_signal.notify_all();
    }

    std::size_t Count() const
    {
        std::lock_guard guard(m_lock);
        return m_requests.size();
    }
    std::vector<CNotificationRequest> Requests() const
    {
        std::lock_guard guard(m_lock);
        return m_requests;
    }
    Clock::time_point When(std::size_t index) const
    {
        std::lock_guard guard(m_lock);
        return m_times.at(index);
    }
    bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = kCollectorPatience)
    {
        std::unique_lock guard(m_lock);
        return m_signal.wait_for(guard, limit, [&] { return m_requests.size() >= count; });
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_signal;
    std::vector<CNotificationRequest> m_requests;
    std::vector<Clock::time_point> m_times;
};

} // namespace

// --- the value compared and the condition -----------------------------------------

TEST(TriggerCondition, ComparisonsAreStrict)
{
    struct Case {
        std::int32_t direction;
        std::uint64_t value;
        std::uint64_t threshold;
        bool holds;
    };
    const Case cases[] = {
        {RD_ABOVE, 81, 80, true},
        {RD_ABOVE, 80, 80, false},
        {RD_ABOVE, 79, 80, false},
        {RD_BELOW, 79, 80, true},
        {RD_BELOW, 80, 80, false},
        {RD_BELOW, 81, 80, false},
        {RD_ABOVE, kMax, kMax - 1, true},
        {RD_BELOW, 0, 0, false},
        {2, 0, 80, false},
        {-1, 100, 80, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConditionHolds(c.direction, c.value, c.threshold), c.holds)
            << c.direction << " " << c.value << " " << c.threshold;
}

TEST(TriggerCondition, FiresOnlyAfterMoreThanTheDurationAndCountsAgainAfterABreak)
{
    // (holds, now) per cycle of a rule with a 5-second duration whose
    // condition start was set at 100.
    struct Step {
        bool holds;
        std::int64_t now;
        bool fires;
        std::int64_t start; // condition start after the cycle (before a firing resets it)
    };
    const Step steps[] = {
        {true, 101, false, 100},
        {true, 105, false, 100}, // exactly 5 s: not more
        {true, 106, true, 100},  // fires; the caller resets to 106
    };
    std::int64_t start = 100;
    for (const Step& step : steps) {
        EXPECT_EQ(TriggerCycleFires(step.holds, step.now, start, 5), step.fires) << step.now;
        EXPECT_EQ(start, step.start) << step.now;
    }
    start = 106;
    EXPECT_FALSE(TriggerCycleFires(true, 111, start, 5));
    EXPECT_FALSE(TriggerCycleFires(false, 112, start, 5)); // one break starts the count again
    EXPECT_EQ(start, 112);
    EXPECT_FALSE(TriggerCycleFires(true, 117, start, 5));
    EXPECT_TRUE(TriggerCycleFires(true, 118, start, 5));

    // Duration 0: fires once a whole second has passed since the reset.
    start = 200;
    EXPECT_FALSE(TriggerCycleFires(true, 200, start, 0));
    EXPECT_TRUE(TriggerCycleFires(true, 201, start, 0));
}

TEST(TriggerCondition, ValueComparedByCounterUnitAndIndex)
{
    CRoundSnapshot values;
    values.m_aCpuLoad = {45, 30, 60};
    values.m_nProcesses = 70;
    values.m_nThreads = 700;
    values.m_aDiskRead = {3000, 1000, 2000};
    values.m_aDiskReadTime = {15, 10, 20};
    values.m_aDiskWrite = {300, 100, 200};
    values.m_aDiskWriteTime = {5, 4, 6};
    values.m_aDiskFreeMB = {30, 10, 20};
    values.m_aDiskFreePercent = {33, 50, 25};
    values.m_nMemUsed = 1 << 30;
    values.m_nPagesPerSec = 12;
    values.m_nPagefile = 40;
    // Adapter 1 has 8,000 bit/s (1,000 bytes/s); adapter 2 reports no link.
    values.m_aNetLink = {8000, 8000, 0};
    values.m_aNetReceive = {700, 500, 900};
    values.m_aNetSend = {250, 250, 0};

    struct Case {
        ResourceType type;
        CounterType counter;
        ValueType unit;
        std::int32_t index;
        bool inList;
        std::uint64_t value;
    };
    const Case cases[] = {
        {RT_CPU, CT_LOAD, VT_PERCENT, 0, true, 45},
        {RT_CPU, CT_LOAD, VT_PERCENT, 2, true, 60},
        {RT_CPU, CT_LOAD, VT_PERCENT, 3, false, 0},
        {RT_CPU, CT_LOAD, VT_PERCENT, -1, false, 0},
        {RT_CPU, CT_PROCESSES, VT_NONE, 9, true, 70}, // host-wide: the index is ignored
        {RT_CPU, CT_THREADS, VT_NONE, 0, true, 700},
        {RT_DISK, CT_READ, VT_B_S, 1, true, 1000},
        {RT_DISK, CT_READ, VT_PERCENT, 2, true, 20},
        {RT_DISK, CT_WRITE, VT_KB_S, 2, true, 200},
        {RT_DISK, CT_WRITE, VT_PERCENT, 1, true, 4},
        {RT_DISK, CT_FREE, VT_MB, 1, true, 10u * 1048576u},
        {RT_DISK, CT_FREE, VT_PERCENT, 2, true, 25},
        {RT_DISK, CT_FREE, VT_MB, 5, false, 0},
        {RT_MEMORY, CT_USED, VT_GB, 4, true, 1u << 30},
        {RT_MEMORY, CT_PAGES, VT_NONE, 0, true, 12},
        {RT_MEMORY, CT_PAGEFILE, VT_PERCENT, 0, true, 40},
        {RT_NET, CT_RECEIVE, VT_B_S, 1, true, 500},
        {RT_NET, CT_RECEIVE, VT_PERCENT, 1, true, 50}, // 500 * 100 / (8000 / 8)
        {RT_NET, CT_SEND, VT_PERCENT, 1, true, 25},
        {RT_NET, CT_RECEIVE, VT_PERCENT, 2, false, kUnknown}, // link speed 0: no share
        {RT_NET, CT_LINK, VT_BPS, 1, true, 8000},
        {RT_NET, CT_SEND, VT_B_S, 3, false, 0},
        {RT_DISK, CT_LOAD, VT_PERCENT, 0, true, 0}, // counter of another resource type
    };
    for (const Case& c : cases) {
        const CRule rule = MakeRule(c.type, c.counter, RD_ABOVE, 1, c.unit, 0);
        std::uint64_t value = 99;
        EXPECT_EQ(GetComparedValue(values, rule, c.index, value), c.inList)
            << c.counter << " unit " << c.unit << " index " << c.index;
        EXPECT_EQ(value, c.value) << c.counter << " unit " << c.unit << " index " << c.index;
    }

    // Huge values saturate instead of wrapping to small ones, and below the
    // unknown value.
    values.m_aDiskFreeMB = {kMax / 2};
    values.m_aNetReceive = {kMax / 2};
    values.m_aNetLink = {8}; // one byte per second
    std::uint64_t value = 0;
    EXPECT_TRUE(
        GetComparedValue(values, MakeRule(RT_DISK, CT_FREE, RD_ABOVE, 1, VT_MB, 0), 0, value));
    EXPECT_EQ(value, kMax - 1);
    EXPECT_TRUE(GetComparedValue(values, MakeRule(RT_NET, CT_RECEIVE, RD_ABOVE, 1, VT_PERCENT, 0),
                                 0, value));
    EXPECT_EQ(value, kMax - 1);
}

TEST(TriggerCondition, UnknownValuesAreNeverCompared)
{
    // Every value of the host is unknown but the link speed of adapter 1 and
    // the rates of adapter 2: shares of an unknown link or of an unknown
    // rate are unknown too.
    CRoundSnapshot values;
    for (std::vector<std::uint64_t>* array :
         {&values.m_aCpuLoad, &values.m_aDiskRead, &values.m_aDiskReadTime, &values.m_aDiskWrite,
          &values.m_aDiskWriteTime, &values.m_aDiskFreeMB, &values.m_aDiskFreePercent})
        *array = {kUnknown, kUnknown};
    for (std::uint64_t* single : {&values.m_nProcesses, &values.m_nThreads, &values.m_nMemUsed,
                                  &values.m_nPagesPerSec, &values.m_nPagefile})
        *single = kUnknown;
    values.m_aNetLink = {kUnknown, 8000, kUnknown};
    values.m_aNetReceive = {kUnknown, kUnknown, 500};
    values.m_aNetSend = {kUnknown, kUnknown, 500};

    struct Case {
        ResourceType type;
        CounterType counter;
        ValueType unit;
        std::int32_t index;
    };
    const Case cases[] = {
        {RT_CPU, CT_LOAD, VT_PERCENT, 0},   {RT_CPU, CT_PROCESSES, VT_NONE, 0},
        {RT_CPU, CT_THREADS, VT_NONE, 0},   {RT_DISK, CT_READ, VT_B_S, 1},
        {RT_DISK, CT_READ, VT_PERCENT, 1},  {RT_DISK, CT_WRITE, VT_KB_S, 0},
        {RT_DISK, CT_WRITE, VT_PERCENT, 0}, {RT_DISK, CT_FREE, VT_MB, 1},
        {RT_DISK, CT_FREE, VT_PERCENT, 1},  {RT_MEMORY, CT_USED, VT_MB, 0},
        {RT_MEMORY, CT_PAGES, VT_NONE, 0},  {RT_MEMORY, CT_PAGEFILE, VT_PERCENT, 0},
        {RT_NET, CT_RECEIVE, VT_B_S, 1},    {RT_NET, CT_RECEIVE, VT_PERCENT, 1},
        {RT_NET, CT_SEND, VT_PERCENT, 1},   {RT_NET, CT_RECEIVE, VT_PERCENT, 2},
        {RT_NET, CT_SEND, VT_PERCENT, 2},   {RT_NET, CT_LINK, VT_BPS, 0},
        {RT_NET, CT_LINK, VT_BPS, 2},
    };
    for (const Case& c : cases) {
        for (const RuleDirection direction : {RD_ABOVE, RD_BELOW}) {
            const CRule rule = MakeRule(c.type, c.counter, direction, 100, c.unit, 0);
            std::uint64_t value = 0;
            EXPECT_FALSE(GetComparedValue(values, rule, c.index, value))
                << c.counter << " unit " << c.unit << " index " << c.index;
        }
    }
    // The known values around them still compare.
    std::uint64_t value = 0;
    EXPECT_TRUE(
        GetComparedValue(values, MakeRule(RT_NET, CT_LINK, RD_ABOVE, 1, VT_BPS, 0), 1, value));
    EXPECT_EQ(value, 8000u);
    EXPECT_TRUE(
        GetComparedValue(values, MakeRule(RT_NET, CT_SEND, RD_ABOVE, 1, VT_B_S, 0), 2, value));
    EXPECT_EQ(value, 500u);
}

// --- the gate -----------------------------------------------------------------------

namespace {

// An instant of today at a local wall-clock time.
std::time_t LocalAt(int hour, int minute)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 30;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

CNotificationGateSettings QuietPeriod(int fromHour, int fromMinute, int toHour, int toMinute)
{
    CNotificationGateSettings settings;
    settings.m_bDisableNotifications = true;
    settings.m_tDisableNotificationsFrom =
        static_cast<std::uint32_t>(LocalAt(fromHour, fromMinute));
    settings.m_tDisableNotificationsTo = static_cast<std::uint32_t>(LocalAt(toHour, toMinute));
    return settings;
}

} // namespace

TEST(NotificationGate, QuietPeriodInLocalMinutesWithBothEndsOutside)
{
    struct Case {
        int from[2];
        int to[2];
        int now[2];
        bool quiet;
    };
    const Case cases[] = {
        {{22, 0}, {6, 0}, {23, 30}, true},  {{22, 0}, {6, 0}, {5, 59}, true},
        {{22, 0}, {6, 0}, {6, 0}, false},   {{22, 0}, {6, 0}, {22, 0}, false},
        {{22, 0}, {6, 0}, {12, 0}, false},  {{22, 0}, {6, 0}, {0, 0}, true},
        {{8, 0}, {16, 0}, {12, 0}, true},   {{8, 0}, {16, 0}, {8, 0}, false},
        {{8, 0}, {16, 0}, {16, 0}, false},  {{8, 0}, {16, 0}, {7, 59}, false},
        {{8, 0}, {16, 0}, {16, 1}, false},  {{12, 0}, {12, 0}, {12, 0}, false},
        {{12, 0}, {12, 0}, {18, 0}, false}, {{12, 0}, {12, 0}, {3, 0}, false},
    };
    for (const Case& c : cases) {
        const CNotificationGateSettings settings =
            QuietPeriod(c.from[0], c.from[1], c.to[0], c.to[1]);
        EXPECT_EQ(IsQuietTime(settings, LocalAt(c.now[0], c.now[1])), c.quiet)
            << c.from[0] << ":" << c.from[1] << "-" << c.to[0] << ":" << c.to[1] << " at "
            << c.now[0] << ":" << c.now[1];
    }
    CNotificationGateSettings off = QuietPeriod(22, 0, 6, 0);
    off.m_bDisableNotifications = false;
    EXPECT_FALSE(IsQuietTime(off, LocalAt(23, 30)));
}

TEST(NotificationGate, CountLimitHoldsWhenManyFiringsRaceForIt)
{
    CNotificationGateSettings settings; // limit on, 5
    std::atomic<std::uint32_t> count{0};
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (TakeNotificationSlot(count, settings))
                    ++passed;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(passed.load(), 5);
    EXPECT_EQ(count.load(), 5u);

    settings.m_bStopNotifications = false;
    EXPECT_TRUE(TakeNotificationSlot(count, settings));
    EXPECT_EQ(count.load(), 6u);
    settings.m_bStopNotifications = true;
    settings.m_nStopNotificationsValue = 0;
    count = 0;
    EXPECT_FALSE(TakeNotificationSlot(count, settings));
}

TEST(NotificationGate, PassingFiringsAreCountedAndHandedOnWithTheirOwnEvent)
{
    CRecordingRunner runner;
    CNotificationGateSettings settings;
    settings.m_nStopNotificationsValue = 2;
    SetNotificationGateSettings(settings);

    CNotification block;
    block.m_bAudio = true;
    block.m_bEmail = true;
    block.SetEmailRecipients("ops@example.org");
    CNotificationEvent event;
    event.strCurrentValue = "90 %";
    event.strHostName = "alpha";
    const std::time_t noon = LocalAt(12, 0);

    EXPECT_TRUE(RunNotificationGate(block, event, nullptr, noon));
    event.strCurrentValue = "95 %";
    EXPECT_TRUE(RunNotificationGate(block, event, nullptr, noon));
    EXPECT_FALSE(RunNotificationGate(block, event, nullptr, noon)); // the limit
    EXPECT_EQ(block.m_nCount.load(), 2u);

    const auto requests = runner.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].bAudio);
    EXPECT_TRUE(requests[0].bVisual);
    EXPECT_TRUE(requests[0].bEmail);
    EXPECT_EQ(requests[0].strRecipients, "ops@example.org");
    EXPECT_EQ(requests[0].event.strCurrentValue, "90 %");
    EXPECT_EQ(requests[1].event.strCurrentValue, "95 %");

    // A quiet firing uses no slot; one with every kind off uses one and
    // runs nothing.
    block.m_nCount = 0;
    SetNotificationGateSettings(QuietPeriod(11, 0, 13, 0));
    EXPECT_FALSE(RunNotificationGate(block, event, nullptr, noon));
    EXPECT_EQ(block.m_nCount.load(), 0u);
    EXPECT_TRUE(RunNotificationGate(block, event, nullptr, LocalAt(13, 0)));
    block.m_bAudio = false;
    block.m_bVisual = false;
    block.m_bEmail = false;
    EXPECT_TRUE(RunNotificationGate(block, event, nullptr, LocalAt(13, 0)));
    EXPECT_EQ(block.m_nCount.load(), 2u);
    EXPECT_EQ(runner.Count(), 3u);
    SetNotificationGateSettings({});
}

TEST(NotificationGate, SettingsComeFromTheNotificationPage)
{
    AppSettingsData data;
    EXPECT_EQ(NotificationGateSettingsFrom(data), CNotificationGateSettings{});
    data.m_bStopNotifications = 0;
    data.m_nStopNotificationsValue = 9;
    data.m_bDisableNotifications = 2;
    data.m_tDisableNotificationsFrom = 100;
    data.m_tDisableNotificationsTo = 200;
    const CNotificationGateSettings settings = NotificationGateSettingsFrom(data);
    EXPECT_FALSE(settings.m_bStopNotifications);
    EXPECT_EQ(settings.m_nStopNotificationsValue, 9u);
    EXPECT_TRUE(settings.m_bDisableNotifications);
    EXPECT_EQ(settings.m_tDisableNotificationsFrom, 100u);
    EXPECT_EQ(settings.m_tDisableNotificationsTo, 200u);
}

// --- trigger threads on connected hosts ---------------------------------------------

namespace {

// A host that counts its destruction.
class CCountedHost final : public CHost {
public:
    explicit CCountedHost(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
    ~CCountedHost() override { m_destroyed.fetch_add(1); }
    CCountedHost(const CCountedHost&) = delete;
    CCountedHost& operator=(const CCountedHost&) = delete;

private:
    std::atomic<int>& m_destroyed;
};

bool AnyTriggerRunning(const CHost& host)
{
    for (const CTrigger& trigger : host.m_aTriggers) {
        if (trigger.IsRunning())
            return true;
    }
    return false;
}

} // namespace

class TriggerThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(EnsurePrivateNetwork())
            << "name lookups need a private network namespace (run under scripts/in-netns)";
    }

    void SetUp() override
    {
        SetNotificationGateSettings({});
        script = std::make_unique<CScriptedCounters>();
        script->AddStandardHost();
        script->SetCollectionsPerStep(2);
        script->SetValues("\\Processor(0)\\% Processor Time", {90});
        script->SetValues("\\Processor(1)\\% Processor Time", {90});
        script->SetValues("\\System\\Processes", {50});
    }

    void TearDown() override
    {
        EXPECT_TRUE(WaitTriggerThreads(5s));
        script.reset();
        EXPECT_TRUE(WaitUntil([] { return CPDH::GetConnectThreadCount() == 0; }));
        SetNotificationGateSettings({});
    }

    // Connects the host with its triggers active and waits for its data.
    void Connect(CHost& host)
    {
        host.Setup("127.0.0.1", "", "", false);
        host.m_bTriggersActive = 1;
        host.SetRuleList(&rules);
        host.Connect();
        ASSERT_TRUE(WaitUntil([&] { return host.IsDataAvailable(); }));
    }

    static int Triggered(const CLogRecorder& log)
    {
        int count = 0;
        for (const auto& [level, text] : log.Entries()) {
            if (level == LOG_INFO && text.find(") triggered on host '") != std::string::npos)
                ++count;
        }
        return count;
    }

    std::recursive_mutex rulesLock;
    CRuleList rules{rulesLock};
    CLogRecorder log;
    CRecordingRunner runner;
    std::unique_ptr<CScriptedCounters> script;
};

TEST_F(TriggerThreadTest, FiresAfterMoreThanTheDurationAndAgainEachTimeItPassesOnceMore)
{
    const CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 1);
    rules.Add(rule);
    CHost host;
    host.AddTrigger(RT_CPU, 1, rule.m_strId);
    Connect(host);
    const auto connected = Clock::now();

    ASSERT_TRUE(runner.WaitForCount(2, 10s));
    // More than one second (in whole seconds) from the condition start,
    // which the thread sets when it first sees the data.
    EXPECT_GE(runner.When(0) - connected, 950ms);
    EXPECT_LT(runner.When(0) - connected, 4s);
    EXPECT_GE(runner.When(1) - runner.When(0), 950ms);

    const CNotificationRequest first = runner.Requests()[0];
    EXPECT_TRUE(first.bVisual);
    EXPECT_FALSE(first.bAudio);
    EXPECT_FALSE(first.bEmail);
    EXPECT_EQ(first.event.strHostName, "localhost");
    EXPECT_EQ(first.event.strHostAddress, "127.0.0.1");
    EXPECT_EQ(first.event.strResourceType, "CPU");
    EXPECT_EQ(first.event.strCurrentValue, "90 %");
    EXPECT_EQ(first.event.nResourceIndex, 1);
    EXPECT_EQ(first.event.rule.m_strId, rule.m_strId);
    EXPECT_EQ(first.pLog, host.GetNotifyLog());
    EXPECT_TRUE(log.Contains("Resource '" + first.event.strResourceName +
                             "' (index 1) triggered on host 'localhost' (rule: " + rule.m_strText +
                             ")"));
    EXPECT_EQ(host.m_notification.GetEvent().strCurrentValue, "90 %");
    host.Disconnect();
}

TEST_F(TriggerThreadTest, DefaultGateNotifiesFiveTimesThenLogsFiringsSilently)
{
    const CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 0);
    rules.Add(rule);
    CHost host;
    host.AddTrigger(RT_CPU, 0, rule.m_strId);
    Connect(host);

    ASSERT_TRUE(runner.WaitForCount(5, 15s));
    ASSERT_TRUE(WaitUntil([&] { return Triggered(log) >= 7; }, 10s));
    EXPECT_EQ(runner.Count(), 5u);
    EXPECT_EQ(host.m_notification.m_nCount.load(), 5u);

    // Starting the trigger threads again opens the gate again.
    host.KillTriggerThreads(true);
    host.StartTriggerThreads();
    EXPECT_EQ(host.m_notification.m_nCount.load(), 0u);
    EXPECT_TRUE(runner.WaitForCount(6, 10s));
    host.Disconnect();
}

TEST_F(TriggerThreadTest, ValueAtTheThresholdNeverFiresAndAnEditedThresholdActsAtTheNextCycle)
{
    CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 0);
    rules.Add(rule);
    CHost host;
    host.AddTrigger(RT_CPU, 1, rule.m_strId);
    Connect(host);

    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(runner.Count(), 0u);

    rule.Set(RT_CPU, CT_LOAD, RD_ABOVE, 85, VT_PERCENT, 0, DT_SECONDS, rule.m_strId);
    const auto edited = Clock::now();
    ASSERT_EQ(rules.Replace(0, rule), 0);
    ASSERT_TRUE(runner.WaitForCount(1, 10s));
    EXPECT_LT(runner.When(0) - edited, 2500ms);
    EXPECT_EQ(runner.Requests()[0].event.rule.m_nThreshold, 85u);
    host.Disconnect();
}

TEST_F(TriggerThreadTest, RuleOnAValueTheSourceDoesNotHaveNeverFires)
{
    // "Used below 100 MB" (and "above 1 MB") on a host whose source has no
    // memory value (an SNMP agent without the memory table): unknown is
    // neither 0 nor huge, it is never compared. A CPU rule on the same host
    // shows that the rules are evaluated meanwhile.
    script->SetValues("\\Memory\\Committed Bytes", {counters::kUnknownValue});
    const CRule below = MakeRule(RT_MEMORY, CT_USED, RD_BELOW, 100, VT_MB, 0);
    const CRule above = MakeRule(RT_MEMORY, CT_USED, RD_ABOVE, 1, VT_MB, 0);
    const CRule load = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 0);
    for (const CRule* rule : {&below, &above, &load})
        rules.Add(*rule);
    CHost host;
    host.AddTrigger(RT_MEMORY, 0, below.m_strId);
    host.AddTrigger(RT_MEMORY, 0, above.m_strId);
    host.AddTrigger(RT_CPU, 0, load.m_strId);
    Connect(host);

    ASSERT_TRUE(WaitUntil([&] { return Triggered(log) >= 3; }, 10s));
    EXPECT_EQ(host.GetSnapshot()->GetCurrentText(CT_USED, 0), "N/A");
    for (const CNotificationRequest& request : runner.Requests())
        EXPECT_EQ(request.event.rule.m_strId, load.m_strId);
    for (const CRule* rule : {&below, &above})
        EXPECT_FALSE(log.Contains("(rule: " + rule->m_strText + ")")) << rule->m_strText;
    host.Disconnect();
}

TEST_F(TriggerThreadTest, IndexBeyondTheListNeverHoldsForItsValueButNamesTheResourceOutOfBound)
{
    // Load at position 9 has no value; the process count is host-wide.
    const CRule load = MakeRule(RT_CPU, CT_LOAD, RD_BELOW, 101, VT_PERCENT, 0);
    const CRule processes = MakeRule(RT_CPU, CT_PROCESSES, RD_ABOVE, 10, VT_NONE, 0);
    rules.Add(load);
    rules.Add(processes);
    CHost host;
    host.AddTrigger(RT_CPU, 9, load.m_strId);
    host.AddTrigger(RT_CPU, 9, processes.m_strId);
    Connect(host);

    ASSERT_TRUE(runner.WaitForCount(2, 10s));
    for (const CNotificationRequest& request : runner.Requests())
        EXPECT_EQ(request.event.rule.m_strId, processes.m_strId);
    EXPECT_TRUE(log.Contains("Resource 'Resource-Out-Of-Bound' (index 9) triggered on host "
                             "'localhost' (rule: " +
                             processes.m_strText + ")"));
    host.Disconnect();
}

TEST_F(TriggerThreadTest, DeletedRuleEndsItsThreadWithinAboutASecond)
{
    const CRule kept = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 95, VT_PERCENT, 60);
    const CRule deleted = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 96, VT_PERCENT, 60);
    rules.Add(kept);
    rules.Add(deleted);
    CHost host;
    host.AddTrigger(RT_CPU, 0, kept.m_strId);
    host.AddTrigger(RT_CPU, 0, deleted.m_strId);
    Connect(host);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(host.m_aTriggers[1].IsRunning());

    const auto removed = Clock::now();
    ASSERT_EQ(rules.Remove(1), 0);
    ASSERT_TRUE(WaitUntil([&] { return !host.m_aTriggers[1].IsRunning(); }, 5s));
    EXPECT_LT(Clock::now() - removed, 2s);
    EXPECT_TRUE(host.m_aTriggers[0].IsRunning());

    // The trigger itself goes when the threads are started next.
    host.KillTriggerThreads(true);
    host.StartTriggerThreads();
    ASSERT_EQ(host.GetNumberOfTriggers(), 1);
    EXPECT_EQ(host.m_aTriggers[0].m_strRuleId, kept.m_strId);
    host.Disconnect();
}

TEST_F(TriggerThreadTest, DisconnectEndsEveryTriggerThreadAtOnce)
{
    const CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 95, VT_PERCENT, 60);
    rules.Add(rule);
    CHost host;
    for (std::int32_t index = 0; index < 3; ++index)
        host.AddTrigger(RT_CPU, index, rule.m_strId);
    Connect(host);
    std::this_thread::sleep_for(1200ms); // the threads are in their wait between cycles
    ASSERT_TRUE(AnyTriggerRunning(host));

    const auto disconnected = Clock::now();
    host.Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return !AnyTriggerRunning(host); }, 5s));
    // Within 100 ms; the bound leaves room for a loaded machine.
    EXPECT_LT(Clock::now() - disconnected, 500ms);
}

TEST_F(TriggerThreadTest, TriggerThreadsWaitForTheConnectionAndEndWhenItFails)
{
    const CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 0);
    rules.Add(rule);
    script->FailAt(CScriptedCounters::Op::Connect, counters::CS_NO_MACHINE);
    CHost host;
    host.Setup("127.0.0.1", "", "", false);
    host.m_bTriggersActive = 1;
    host.SetRuleList(&rules);
    host.AddTrigger(RT_CPU, 0, rule.m_strId);
    host.Connect();
    ASSERT_TRUE(WaitUntil([&] { return !host.IsRunning(); }));
    ASSERT_TRUE(WaitUntil([&] { return !AnyTriggerRunning(host); }, 5s));
    EXPECT_EQ(runner.Count(), 0u);
}

TEST_F(TriggerThreadTest, RunningHostDeletingItselfLeavesItsTriggerThreadsNothingToTouch)
{
    const CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 0);
    rules.Add(rule);
    std::atomic<int> destroyed{0};
    auto* host = new CCountedHost(destroyed);
    for (std::int32_t index = 0; index < 3; ++index)
        host->AddTrigger(RT_CPU, index, rule.m_strId);
    Connect(*host);
    ASSERT_TRUE(runner.WaitForCount(1, 10s));

    // Without telling the trigger threads: they are mid-cycle or in their
    // wait when the collector thread destroys the host.
    ASSERT_TRUE(host->RequestStop(true));
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
    EXPECT_TRUE(WaitTriggerThreads(5s));
    EXPECT_TRUE(CPDH::WaitCollectorThreads(5s)); // the thread that deleted it has returned
}

TEST_F(TriggerThreadTest, DisposedHostsGoWhetherRunningOrIdle)
{
    const CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 0);
    rules.Add(rule);
    std::atomic<int> destroyed{0};
    auto* running = new CCountedHost(destroyed);
    running->AddTrigger(RT_CPU, 1, rule.m_strId);
    Connect(*running);
    DisposeHost(running);
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));

    auto* idle = new CCountedHost(destroyed);
    DisposeHost(idle);
    EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(TriggerThreadTest, DestroyingAHostWhileHoldingTheRuleListLockDoesNotWaitForItsThreads)
{
    const CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 95, VT_PERCENT, 60);
    rules.Add(rule);
    auto host = std::make_unique<CHost>();
    for (std::int32_t index = 0; index < 3; ++index)
        host->AddTrigger(RT_CPU, index, rule.m_strId);
    Connect(*host);

    // As the session removes an idle host: under its lock, which the trigger
    // threads need for their next rule look-up (a changed list makes them
    // look their rules up again).
    std::this_thread::sleep_for(300ms); // past the first cycle, into the wait
    std::unique_lock guard(rulesLock);
    rules.Add(MakeRule(RT_MEMORY, CT_USED, RD_ABOVE, 90, VT_PERCENT, 60));
    ASSERT_TRUE(host->RequestStop(false));
    ASSERT_TRUE(WaitUntil([&] { return !host->IsRunning(); }));
    std::this_thread::sleep_for(1200ms); // every thread is now blocked on the lock
    EXPECT_GT(GetTriggerThreadCount(), 0);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        host.reset();
        destroyed = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }, 5s));
    guard.unlock(); // lets a destroyer that waits for the threads finish
    destroyer.join();
    EXPECT_TRUE(WaitTriggerThreads(5s));
}

// --- states and recoveries -----------------------------------------------------------

namespace {

CNotificationGateSettings LimitOf(std::uint32_t limit)
{
    CNotificationGateSettings settings;
    settings.m_nStopNotificationsValue = limit;
    return settings;
}

int Recovered(const CLogRecorder& log)
{
    int count = 0;
    for (const auto& [level, text] : log.Entries()) {
        if (level == LOG_INFO && text.find(") recovered on host '") != std::string::npos)
            ++count;
    }
    return count;
}

} // namespace

// A rule with a clear condition notifies once per incident (the limit counts
// per incident and the recovery resets it) and sends its recovery; a rule
// without one on the same host keeps the host's count and sends nothing when
// its value drops.
TEST_F(TriggerThreadTest, RecoveryEndsTheIncidentAndResetsItsCount)
{
    SetNotificationGateSettings(LimitOf(1));
    script->SetValues("\\Processor(0)\\% Processor Time", {95, 95, 95, 50});
    script->SetValues("\\Processor(1)\\% Processor Time", {95, 95, 95, 50});
    CRule clear = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 0);
    clear.SetClear(75, 0, DT_SECONDS);
    const CRule plain = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 89, VT_PERCENT, 0);
    rules.Add(clear);
    rules.Add(plain);
    CHost host;
    host.AddTrigger(RT_CPU, 0, clear.m_strId);
    host.AddTrigger(RT_CPU, 1, plain.m_strId);
    Connect(host);

    ASSERT_TRUE(WaitUntil([&] { return Recovered(log) >= 1; }, 15s));
    // Both fired more than once while at 95; each passed the gate once.
    EXPECT_GE(Triggered(log), 4);
    std::vector<CNotificationRequest> requests = runner.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(host.m_notification.m_nCount.load(), 1u); // the plain rule's firing
    const CNotificationRequest& recovery = requests.back();
    EXPECT_TRUE(recovery.event.bRecovery);
    EXPECT_EQ(recovery.event.rule.m_strId, clear.m_strId);
    EXPECT_EQ(recovery.event.strState, "OK");
    EXPECT_FALSE(recovery.event.strDuration.empty());
    EXPECT_EQ(recovery.event.strCurrentValue, "50 %");
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        EXPECT_FALSE(requests[i].event.bRecovery);
        const bool clearRule = requests[i].event.rule.m_strId == clear.m_strId;
        EXPECT_EQ(requests[i].event.strState, clearRule ? "Firing" : "");
    }
    EXPECT_EQ(TriggerStateOf(host.m_aTriggers[0]), TS_OK);
    EXPECT_FALSE(TriggersFiring(host.m_aTriggers));

    // A second incident of the clear rule notifies again; the plain rule
    // stays at the host's limit.
    script->SetValues("\\Processor(0)\\% Processor Time", {95});
    script->SetValues("\\Processor(1)\\% Processor Time", {95});
    ASSERT_TRUE(runner.WaitForCount(4, 10s));
    EXPECT_TRUE(WaitUntil([&] { return TriggerStateOf(host.m_aTriggers[0]) == TS_FIRING; }, 5s));
    EXPECT_TRUE(TriggersFiring(host.m_aTriggers));
    std::this_thread::sleep_for(1500ms);
    requests = runner.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].event.rule.m_strId, clear.m_strId);
    EXPECT_FALSE(requests[3].event.bRecovery);
    EXPECT_EQ(Recovered(log), 1);
    host.Disconnect();
    EXPECT_TRUE(WaitUntil([&] { return TriggerStateOf(host.m_aTriggers[0]) == -1; }, 5s));
}

// A recovery that falls into the quiet period after a notified firing is
// sent when the quiet period ends, not lost.
TEST_F(TriggerThreadTest, QuietPeriodHoldsARecoveryBackUntilItEnds)
{
    script->SetValues("\\Processor(0)\\% Processor Time", {95});
    CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 0);
    rule.SetClear(75, 0, DT_SECONDS);
    rules.Add(rule);
    CHost host;
    host.AddTrigger(RT_CPU, 0, rule.m_strId);
    Connect(host);
    ASSERT_TRUE(runner.WaitForCount(1, 10s));

    CNotificationGateSettings quiet = LimitOf(1);
    const std::time_t now = std::time(nullptr);
    quiet.m_bDisableNotifications = true;
    quiet.m_tDisableNotificationsFrom = static_cast<std::uint32_t>(now - 3600);
    quiet.m_tDisableNotificationsTo = static_cast<std::uint32_t>(now + 3600);
    ASSERT_TRUE(IsQuietTime(quiet, now));
    SetNotificationGateSettings(quiet);
    script->SetValues("\\Processor(0)\\% Processor Time", {50});
    ASSERT_TRUE(WaitUntil([&] { return Recovered(log) >= 1; }, 10s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(runner.Count(), 1u);

    quiet.m_bDisableNotifications = false;
    SetNotificationGateSettings(quiet);
    ASSERT_TRUE(runner.WaitForCount(2, 10s));
    EXPECT_TRUE(runner.Requests()[1].event.bRecovery);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(runner.Count(), 2u); // sent once
    host.Disconnect();
}

namespace {

// A one-off maintenance window from an hour ago to two hours ahead.
CMaintenanceWindow WindowAroundNow(MaintenanceMode mode)
{
    const auto local = [](std::time_t instant) {
        std::tm tm{};
        localtime_r(&instant, &tm);
        return CLocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
    };
    const std::time_t now = std::time(nullptr);
    CMaintenanceWindow window;
    window.nKind = MW_ONCE;
    window.nMode = mode;
    window.from = local(now - 3600);
    window.to = local(now + 7200);
    return window;
}

} // namespace

// A mute window: the incident is evaluated and logged but runs nothing; when
// the window ends (here: is removed) while it is still firing, it notifies
// once, and its recovery follows as always.
TEST_F(TriggerThreadTest, MaintenanceMutesFiringsAndNotifiesAtItsEndWhenStillFiring)
{
    SetNotificationGateSettings(LimitOf(1));
    script->SetValues("\\Processor(0)\\% Processor Time", {95});
    CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 0);
    rule.SetClear(75, 0, DT_SECONDS);
    rules.Add(rule);
    CHost host;
    host.m_maintenance.Set({WindowAroundNow(MM_MUTE)});
    host.AddTrigger(RT_CPU, 0, rule.m_strId);
    Connect(host);

    ASSERT_TRUE(WaitUntil([&] { return Triggered(log) >= 2; }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return TriggerStateOf(host.m_aTriggers[0]) == TS_FIRING; }, 5s));
    EXPECT_EQ(runner.Count(), 0u);
    EXPECT_TRUE(log.Contains("Notifications for host 'localhost' muted by a maintenance window"));
    // No repeat for an hour from now on: what notifies at the window's end
    // is the held firing.
    CRule longer;
    longer.Set(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 60, DT_MINUTES, rule.m_strId);
    longer.SetClear(75, 0, DT_SECONDS);
    ASSERT_EQ(rules.Replace(0, longer), 0);
    std::this_thread::sleep_for(1500ms); // a cycle with the new rule
    EXPECT_EQ(runner.Count(), 0u);

    host.m_maintenance.Set({});
    ASSERT_TRUE(runner.WaitForCount(1, 10s));
    std::vector<CNotificationRequest> requests = runner.Requests();
    EXPECT_FALSE(requests[0].event.bRecovery);
    EXPECT_EQ(requests[0].event.strState, "Firing");
    EXPECT_EQ(requests[0].event.strCurrentValue, "92 %"); // both processors' 95 and 90

    script->SetValues("\\Processor(0)\\% Processor Time", {50});
    ASSERT_TRUE(runner.WaitForCount(2, 10s));
    requests = runner.Requests();
    ASSERT_EQ(requests.size(), 2u); // one firing, one recovery: nothing doubled
    EXPECT_TRUE(requests[1].event.bRecovery);
    host.Disconnect();
}

// A pause window: the collector takes no samples and says it is paused (not
// failed); it samples again when the window goes.
TEST_F(TriggerThreadTest, PauseWindowStopsSamplingUntilItEnds)
{
    const std::string path = "\\Processor(0)\\% Processor Time";
    CHost host;
    Connect(host);
    const CMaintenanceWindow window = WindowAroundNow(MM_PAUSE);
    host.m_maintenance.Set({window});
    ASSERT_TRUE(WaitUntil([&] { return host.IsMaintenancePaused(); }, 10s));
    const int collected = script->Collections(path);
    EXPECT_EQ(host.GetStatusText(), "Paused for maintenance");
    EXPECT_TRUE(log.Contains("Collection paused for maintenance until " +
                             LocalTimeText(LocalInstant(window.to, false))));
    std::this_thread::sleep_for(1500ms); // more than a round's time
    EXPECT_EQ(script->Collections(path), collected);
    EXPECT_TRUE(host.IsRunning());
    EXPECT_FALSE(host.HasFailed());

    host.m_maintenance.Set({});
    ASSERT_TRUE(WaitUntil([&] { return script->Collections(path) > collected; }, 10s));
    EXPECT_FALSE(host.IsMaintenancePaused());
    EXPECT_TRUE(log.Contains("Collection resumed after maintenance"));
    host.Disconnect();
}
