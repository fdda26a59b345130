// Acknowledge and snooze: a table of incidents driven second by second
// through the state machine with the acknowledgement applied as the trigger
// pass applies it, the snooze lengths (with "tomorrow" across both
// daylight-saving changes), and a trigger evaluation on a host of the scripted
// counter provider acknowledged while firing, with its log entries and its
// recovery.

#include "alerts/acknowledge.h"
#include "alerts/host.h"
#include "alerts/notifygate.h"
#include "alerts/triggerstate.h"
#include "alerts/triggerthread.h"
#include "support/collectorfixture.h"
#include "support/scriptedprovider.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Above 90 % for 0 seconds; with a clear threshold, cleared below it for
// `clearSeconds`.
CRule MakeRule(std::int32_t clear, std::int32_t clearSeconds = 0)
{
    CRule rule;
    rule.Set(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 0, DT_SECONDS);
    if (clear >= 0)
        rule.SetClear(clear, clearSeconds, DT_SECONDS);
    return rule;
}

// Value i is seen at second i + 1; action i ("a" acknowledge, "sN" snooze for
// N seconds, "" nothing) comes just before it. Each step reads as the state's
// first letter, then '!' for a firing that notifies, '~' for a muted one, '-'
// for a recovery; an action adds 'A' when it was taken, 'R' when refused.
std::string Trace(const CRule& rule, const std::vector<std::uint64_t>& values,
                  const std::vector<std::string>& actions)
{
    CTriggerTiming timing;
    timing.Reset(0);
    std::atomic<std::int32_t> state{TS_OK};
    CAcknowledgement ack;
    std::string trace;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int64_t now = static_cast<std::int64_t>(i) + 1;
        if (!trace.empty())
            trace += ' ';
        const std::string action = i < actions.size() ? actions[i] : std::string();
        if (!action.empty()) {
            const bool taken =
                action == "a" ? ack.Acknowledge(state, "t", now)
                              : ack.Snooze(state, now + std::stoll(action.substr(1)), "t", now);
            trace += taken ? 'A' : 'R';
        }
        // As the pass does: the firing asks the acknowledgement, the state
        // is stored, then the recovery ends the incident.
        const CTriggerStep step = StepTrigger(timing, rule, true, values[i], now);
        const bool muted = step.bFire && ack.MutesRepeat(now);
        state = timing.nState;
        trace += TriggerStateText(timing.nState).front();
        if (step.bFire)
            trace += muted ? '~' : '!';
        if (step.bRecover) {
            ack.EndIncident();
            trace += '-';
        }
    }
    return trace;
}

} // namespace

TEST(Acknowledge, IncidentTable)
{
    struct Case {
        const char* name;
        std::int32_t clear; // clear threshold, -1 for none; cleared after 2 seconds
        std::vector<std::uint64_t> values;
        std::vector<std::string> actions;
        const char* trace;
    };
    const std::vector<Case> cases = {
        {"ack stops repeats, the recovery ends it, the next incident notifies",
         -1,
         {95, 95, 95, 95, 50, 95, 95},
         {"", "a"},
         "F! AF~ F~ F~ O- F! F!"},
        {"only a firing trigger can be acknowledged or snoozed",
         -1,
         {50, 95, 95},
         {"a", "", "s100"},
         "RO F! AF~"},
        {"snooze mutes until its end, then repeats resume",
         -1,
         {95, 95, 95, 95, 95, 95},
         {"", "s2"},
         "F! AF~ F~ F! F! F!"},
        {"a recovery inside the snooze ends it",
         -1,
         {95, 95, 50, 95, 95},
         {"", "s100"},
         "F! AF~ O- F! F!"},
        {"ack while recovering holds until the clear condition has held long enough",
         75,
         {95, 70, 95, 95, 95, 70, 70, 70, 95},
         {"", "", "a"},
         "F! R AF F~ F~ R R O- F!"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Trace(MakeRule(c.clear, 2), c.values, c.actions), c.trace) << c.name;
}

TEST(Acknowledge, SnoozeLengths)
{
    struct Parse {
        const char* text;
        bool ok;
        std::int64_t seconds;
        bool tomorrow;
    };
    for (const Parse& p : std::vector<Parse>{{"15m", true, 900, false},
                                             {"1h", true, 3600, false},
                                             {"4H", true, 14400, false},
                                             {"90m", true, 5400, false},
                                             {"Tomorrow", true, 0, true},
                                             {"168h", true, 604800, false},
                                             {"169h", false, 0, false},
                                             {"0m", false, 0, false},
                                             {"-5m", false, 0, false},
                                             {"15", false, 0, false},
                                             {"15s", false, 0, false},
                                             {"1.5h", false, 0, false},
                                             {"", false, 0, false}}) {
        CSnoozeSpan span{-1, false};
        EXPECT_EQ(ParseSnoozeSpan(p.text, span), p.ok) << p.text;
        if (p.ok) {
            EXPECT_EQ(span.nSeconds, p.seconds) << p.text;
            EXPECT_EQ(span.bTomorrow, p.tomorrow) << p.text;
        }
    }
    EXPECT_EQ(SnoozeEnd(kSnooze15Minutes, 1000), 1900);

    // Tomorrow 08:00 local time, on the days the clocks change.
    const char* saved = std::getenv("TZ");
    const std::string savedTz = saved != nullptr ? saved : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // Saturday 12:00 CET before the spring change: Sunday 08:00 CEST.
    EXPECT_EQ(SnoozeEnd(kSnoozeTomorrow, 1774695600), 1774764000);
    // Saturday 23:00 CEST before the autumn change: Sunday 08:00 CET.
    EXPECT_EQ(SnoozeEnd(kSnoozeTomorrow, 1792875600), 1792911600);
    EXPECT_EQ(LocalTimeText(1792911600, true), "2026-10-25 08:00:00");
    if (saved != nullptr)
        ::setenv("TZ", savedTz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

namespace {

// Counts the firings and recoveries that reach the runner.
class CCountingRunner final : public INotificationRunner {
public:
    CCountingRunner() { SetNotificationRunner(this); }
    ~CCountingRunner() override { SetNotificationRunner(nullptr); }
    CCountingRunner(const CCountingRunner&) = delete;
    CCountingRunner& operator=(const CCountingRunner&) = delete;

    void RunNotifications(const CNotificationRequest& request) override
    {
        std::lock_guard guard(m_lock);
        (request.event.bRecovery ? m_nRecoveries : m_nFirings)++;
    }
    int Firings() const
    {
        std::lock_guard guard(m_lock);
        return m_nFirings;
    }
    int Recoveries() const
    {
        std::lock_guard guard(m_lock);
        return m_nRecoveries;
    }

private:
    mutable std::mutex m_lock;
    int m_nFirings = 0;
    int m_nRecoveries = 0;
};

int Count(const CLogRecorder& log, const std::string& part)
{
    int count = 0;
    for (const auto& [level, text] : log.Entries()) {
        if (text.find(part) != std::string::npos)
            ++count;
    }
    return count;
}

} // namespace

// A host whose load stays above the threshold fires each second; once
// acknowledged it keeps firing and logging without notifying, its recovery
// is still sent and ends the acknowledgement. The entry names who and when,
// in the host's log and the application log.
TEST(AcknowledgeLive, AcknowledgedTriggerStopsRepeatsAndStillRecovers)
{
    ASSERT_TRUE(EnsurePrivateNetwork())
        << "name lookups need a private network namespace (run under scripts/in-netns)";
    CNotificationGateSettings gate;
    gate.m_bStopNotifications = false;
    SetNotificationGateSettings(gate);
    {
        CScriptedCounters script;
        script.AddStandardHost();
        script.SetCollectionsPerStep(2);
        // The host's total is the average of its two processors.
        const auto load = [&script](std::uint64_t value) {
            script.SetValues("\\Processor(0)\\% Processor Time", {value});
            script.SetValues("\\Processor(1)\\% Processor Time", {value});
        };
        load(95);
        std::recursive_mutex rulesLock;
        CRuleList rules{rulesLock};
        CLogRecorder appLog;
        CCountingRunner runner;
        const CRule rule = MakeRule(75);
        rules.Add(rule);
        CHost host;
        host.AddTrigger(RT_CPU, 0, rule.m_strId);
        host.Setup("127.0.0.1", "", "", false);
        host.m_bTriggersActive = 1;
        host.SetRuleList(&rules);

        CAckRequest request;
        request.strWho = LocalActor();
        // Nothing is firing before the host runs.
        EXPECT_EQ(AcknowledgeTriggers(host, request, std::time(nullptr)), 0);
        host.Connect();
        ASSERT_TRUE(WaitUntil([&] { return host.IsDataAvailable(); }));
        ASSERT_TRUE(WaitUntil([&] { return runner.Firings() >= 1; }));
        // The state is stored after the firing has reached the runner.
        ASSERT_TRUE(WaitUntil([&] { return FiringTriggerCount(host) == 1; }));

        // Another resource of the host is not touched.
        request.strResource = "Memory";
        EXPECT_EQ(AcknowledgeTriggers(host, request, std::time(nullptr)), 0);
        request.strResource = "cpu"; // the type, letter case aside
        const std::time_t when = std::time(nullptr);
        ASSERT_EQ(AcknowledgeTriggers(host, request, when), 1);
        const int firings = runner.Firings();
        const int triggered = Count(appLog, ") triggered on host '");
        ASSERT_TRUE(
            WaitUntil([&] { return Count(appLog, ") triggered on host '") >= triggered + 2; }));
        // A firing that had asked before the request came may still notify;
        // none after it.
        EXPECT_LE(runner.Firings(), firings + 1);
        const int muted = runner.Firings();
        const std::string entry = "on host 'localhost' acknowledged by user '" +
                                  UserNameOf(::getuid()) + "' at " + LocalTimeText(when, true);
        EXPECT_EQ(Count(appLog, entry), 1) << "application log";
        bool inHostLog = false;
        for (const CLogEntry& e : host.m_log.GetEntries())
            inHostLog = inHostLog || e.m_strText.find(entry) != std::string::npos;
        EXPECT_TRUE(inHostLog);

        load(50);
        ASSERT_TRUE(WaitUntil([&] { return runner.Recoveries() == 1; }));
        EXPECT_EQ(runner.Firings(), muted);
        // The next incident starts unacknowledged (the table shows it notifying).
        EXPECT_FALSE(host.m_aTriggers[0].m_pThread->m_ack.Get().bAcknowledged);
        host.Disconnect();
        EXPECT_TRUE(WaitTriggerThreads(5s));
        EXPECT_TRUE(WaitUntil([] { return CPDH::GetConnectThreadCount() == 0; }));
    }
    SetNotificationGateSettings({});
}
