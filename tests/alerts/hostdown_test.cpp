// Host down and no data: the state of a watched host through failures,
// silence and returning data; hosts whose collector really fails or stalls
// (the scripted provider's faults, SNMP hosts without a route) notifying
// once per incident with a recovery; parents suppressing their children's
// notifications; the unreachable mail through the test SMTP server.

#include "alerts/host.h"
#include "alerts/hostdown.h"
#include "alerts/notifygate.h"
#include "alerts/notifyrun.h"
#include "alerts/notifyrunner.h"
#include "alerts/triggerthread.h"
#include "app/notifysettings.h"
#include "engine/collectorsettings.h"
#include "persist/appsettings.h"
#include "platform/counters/counters.h"
#include "platform/uuid.h"
#include "support/collectorfixture.h"
#include "support/pdhtestaccess.h"
#include "support/scriptedprovider.h"
#include "support/testdatabases.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// --- the state of one host ---------------------------------------------------------

struct Check {
    bool watched;
    bool failed;
    std::uint64_t rounds;
    std::int64_t now;
    char expect;                  // 'D' down (F: by failure), 'U' up, '-' nothing
    std::int64_t downSeconds = 0; // with 'U'
};

struct StateCase {
    const char* name;
    std::int64_t limit;
    std::vector<Check> checks;
};

TEST(HostDownState, OneUnreachableAndOneRecoveryPerIncident)
{
    const StateCase cases[] = {
        {"rounds keep coming",
         60,
         {{true, false, 1, 0, '-'}, {true, false, 2, 30, '-'}, {true, false, 3, 89, '-'}}},
        {"silence longer than the limit, then data",
         60,
         {{true, false, 5, 100, '-'},
          {true, false, 5, 160, '-'}, // exactly the limit: not yet
          {true, false, 5, 161, 'D'},
          {true, false, 5, 170, '-'},
          {true, false, 5, 500, '-'},
          {true, false, 6, 530, 'U', 430},
          {true, false, 7, 531, '-'}}},
        {"failure, reconnect attempts, then data",
         60,
         {{true, false, 1, 0, '-'},
          {true, true, 1, 3, 'F'},
          {true, false, 1, 4, '-'}, // reconnecting: the flag is clear, no data yet
          {true, true, 1, 20, '-'},
          {true, false, 1, 200, '-'}, // silence on top of it: still one incident
          {true, false, 2, 210, 'U', 210},
          {true, true, 2, 211, 'F'}}},
        {"a host failing before its first round",
         60,
         {{true, true, 0, 10, 'F'}, {true, true, 0, 11, '-'}}},
        {"no-data limit 0: only failures count",
         0,
         {{true, false, 1, 0, '-'}, {true, false, 1, 100000, '-'}, {true, true, 1, 100001, 'F'}}},
        {"a host no longer watched forgets its incident",
         5,
         {{true, true, 1, 0, 'F'},
          {false, false, 1, 1, '-'},
          {true, false, 1, 2, '-'}, // watched again: the silence starts now
          {true, false, 1, 7, '-'},
          {true, false, 1, 8, 'D'}}},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        CHostDownTiming timing;
        for (const Check& check : c.checks) {
            SCOPED_TRACE(check.now);
            const CHostDownStep step =
                StepHostDown(timing, check.watched, check.failed, check.rounds, check.now, c.limit);
            EXPECT_EQ(step.bDown, check.expect == 'D' || check.expect == 'F');
            EXPECT_EQ(step.bFailed, check.expect == 'F');
            EXPECT_EQ(step.bUp, check.expect == 'U');
            if (check.expect == 'U') {
                EXPECT_EQ(step.nDownSeconds, check.downSeconds);
            }
        }
    }
    // The limit is the setting, but at least two query intervals.
    EXPECT_EQ(NoDataLimit(60, 1), 60);
    EXPECT_EQ(NoDataLimit(60, 600), 1200);
    EXPECT_EQ(NoDataLimit(0, 600), 0);
}

// Parents are found by name or address; a loop of parents is ignored and
// warned about once, not once a second.
TEST(HostDownParents, ChainsAreFollowedAndLoopsIgnored)
{
    CLogRecorder log;
    CHost router, sw, server, a, b;
    router.Setup("router1", "", "", false);
    sw.Setup("switch1", "", "", false);
    server.Setup("server1", "", "", false);
    a.Setup("loop-a", "", "", false);
    b.Setup("loop-b", "", "", false);
    sw.m_strParent = "router1";
    server.m_strParent = "switch1";
    a.m_strParent = "loop-b";
    b.m_strParent = "loop-a";
    std::vector<CHost*> hosts{&router, &sw, &server, &a, &b};

    EXPECT_EQ(FindParentHost(hosts, server), &sw);
    EXPECT_EQ(FindParentHost(hosts, router), nullptr);
    bool cycle = false;
    EXPECT_EQ(UnreachableAncestor(hosts, server, cycle), nullptr);
    router.m_hostDown.timing.bDown = true;
    EXPECT_EQ(UnreachableAncestor(hosts, server, cycle), &router);
    EXPECT_FALSE(cycle);
    EXPECT_EQ(UnreachableAncestor(hosts, a, cycle), nullptr);
    EXPECT_TRUE(cycle);

    CheckHostsDown(hosts, 1000);
    CheckHostsDown(hosts, 1001);
    int warnings = 0;
    for (const auto& [level, text] : log.Entries())
        if (level == LOG_WARN && text.find("the parent hosts form a loop") != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 2); // one for each host of the loop
    EXPECT_TRUE(log.Contains(
        "Parent host 'loop-b' of host 'loop-a' ignored: the parent hosts form a loop"));
}

// --- watched hosts ---------------------------------------------------------------

// Records what reaches the runner; installed for its lifetime.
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
    }
    std::vector<CNotificationRequest> Requests() const
    {
        std::lock_guard guard(m_lock);
        return m_requests;
    }

private:
    mutable std::mutex m_lock;
    std::vector<CNotificationRequest> m_requests;
};

std::string Dump(const CLogRecorder& log)
{
    std::string out;
    for (const auto& [level, text] : log.Entries())
        out += std::to_string(level) + ": " + text + "\n";
    return out;
}

// The application's once-a-second check, done more often, until the
// condition holds; false after the limit.
bool CheckUntil(std::vector<CHost*> hosts, const std::function<bool()>& condition)
{
    return WaitUntil([&] {
        CheckHostsDown(hosts, std::time(nullptr));
        return condition();
    });
}

// The gate as for firings: a recovery in the quiet period goes out when it
// ends; an unreachable notification beyond the count limit is not sent, and
// then neither is its recovery. The host's run is stood in for by its flags.
TEST(HostDownGate, QuietPeriodDelaysTheRecoveryAndTheCountLimitHoldsTheIncident)
{
    setenv("TZ", "UTC", 1);
    tzset();
    CNotificationGateSettings gate; // quiet from 16:00 to 08:00 UTC when on
    gate.m_bDisableNotifications = true;
    gate.m_nStopNotificationsValue = 1;
    SetNotificationGateSettings(gate);
    SetNoDataSeconds(0); // the hours without rounds below are no incident
    CRecordingRunner runner;
    CLogRecorder log;
    CHost host;
    host.Setup("gated", "", "", false);
    host.m_bHostDownAlerts = 1;
    const std::vector<CHost*> hosts{&host};
    constexpr std::int64_t kNoon = 1796990400; // 2026-12-11 12:00 UTC
    constexpr std::int64_t kHour = 3600;

    CPDHTestAccess::Running(host) = true;
    CPDHTestAccess::Failed(host) = true;
    CheckHostsDown(hosts, kNoon);
    CPDHTestAccess::Failed(host) = false;
    ++CPDHTestAccess::Rounds(host);
    CheckHostsDown(hosts, kNoon + 5 * kHour); // 17:00, quiet: held back
    CheckHostsDown(hosts, kNoon + 6 * kHour);
    EXPECT_EQ(runner.Requests().size(), 1u);
    CheckHostsDown(hosts, kNoon + 20 * kHour + 60); // 08:01 the next day
    ASSERT_EQ(runner.Requests().size(), 2u);
    EXPECT_TRUE(runner.Requests()[1].event.bRecovery);
    EXPECT_EQ(runner.Requests()[1].event.strDuration, "5 hours");

    CPDHTestAccess::Failed(host) = true; // the count limit (1) is used up
    CheckHostsDown(hosts, kNoon + 21 * kHour);
    CPDHTestAccess::Failed(host) = false;
    ++CPDHTestAccess::Rounds(host);
    CheckHostsDown(hosts, kNoon + 22 * kHour);
    EXPECT_EQ(runner.Requests().size(), 2u);
    int unreachable = 0;
    for (const auto& [level, text] : log.Entries())
        if (text == "Host 'gated' unreachable: connection failed")
            ++unreachable;
    EXPECT_EQ(unreachable, 2);
    CPDHTestAccess::Running(host) = false;
    SetNotificationGateSettings({});
    SetNoDataSeconds(kDefaultNoDataSeconds);
}

class HostDownTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(EnsurePrivateNetwork())
            << "name lookups need a private network namespace (run under scripts/in-netns)";
    }
    void SetUp() override
    {
        SetNotificationGateSettings({});
        SetNoDataSeconds(2);
    }
    void TearDown() override
    {
        SetNoDataSeconds(kDefaultNoDataSeconds);
        EXPECT_TRUE(WaitTriggerThreads(5s));
        EXPECT_TRUE(CPDH::WaitCollectorThreads(20s));
    }

    CLogRecorder log;
};

// A collector whose connect is refused, then reconnects (the failure flag
// clears while it tries again) and delivers: one incident, however many
// checks it spans, notified once when it starts and once when data is back.
TEST_F(HostDownTest, FailingCollectorNotifiesOnceAndRecoversOnce)
{
    CRecordingRunner runner;
    auto script = std::make_unique<CScriptedCounters>();
    script->AddStandardHost();
    script->SetCollectionsPerStep(2);
    CHost host;
    host.Setup("127.0.0.1", "", "", false);
    host.SetReconnectDelay(1);
    host.m_bHostDownAlerts = 1;
    const std::vector<CHost*> hosts{&host};

    script->FailAt(CScriptedCounters::Op::Connect, counters::CS_NO_MACHINE, 0, 1);
    host.Connect();
    ASSERT_TRUE(CheckUntil(hosts, [&] { return host.m_hostDown.timing.bDown; })) << Dump(log);
    ASSERT_TRUE(CheckUntil(hosts, [&] { return !host.m_hostDown.timing.bDown; })) << Dump(log);
    CheckHostsDown(hosts, std::time(nullptr));

    const std::string name = host.GetHostName(); // as the lookup gave it
    EXPECT_TRUE(log.Contains("Host '" + name + "' unreachable: connection failed")) << Dump(log);
    const std::vector<CNotificationRequest> requests = runner.Requests();
    ASSERT_EQ(requests.size(), 2u) << Dump(log);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const CNotificationEvent& event = requests[i].event;
        EXPECT_EQ(event.bRecovery, i == 1);
        EXPECT_TRUE(requests[i].bVisual);
        EXPECT_EQ(event.strHostName, name);
        EXPECT_EQ(event.rule.m_strText, std::string(kHostUnreachableText) + " (connection failed)");
        EXPECT_EQ(event.strState, i == 1 ? "OK" : "Unreachable");
    }
    int reachable = 0;
    for (const auto& [level, text] : log.Entries())
        if (text == "Host '" + name + "' reachable again after " + requests[1].event.strDuration)
            ++reachable;
    EXPECT_EQ(reachable, 1) << Dump(log);
    host.Disconnect();
}

// The stored message whose data contains token.
std::optional<std::string> FindStored(const std::string& token)
{
    const std::string store = ServiceEnv("TALVANE_SMTP_STORE");
    if (store.empty())
        return std::nullopt;
    for (const auto& entry : std::filesystem::directory_iterator(store)) {
        if (entry.path().extension() != ".eml")
            continue;
        std::string data = ReadFile(entry.path());
        if (data.find(token) != std::string::npos)
            return data;
    }
    return std::nullopt;
}

// A router watched over SNMP at an address without a route (its collector
// really fails) mails its unreachable notification through the test SMTP
// server; while it is down, the unreachable notification of a child behind
// it (failing the same way) and the firings of a child that still delivers
// (this computer, with a rule that always holds) are logged as suppressed
// and nothing of theirs is sent.
TEST_F(HostDownTest, UnreachableParentMailsAndSuppressesItsChildren)
{
    const counters::SnmpSettings saved = counters::GetSnmpSettings();
    counters::SnmpSettings snmp;
    snmp.timeoutMs = 200;
    snmp.retries = 0;
    counters::SetSnmpSettings(snmp);
    const std::string token = platform::NewUuid();
    CNotifySettings settings = NotifySettingsFrom(AppSettingsData{});
    settings.smtp.strServer = ServiceEnv("TALVANE_SMTP_HOST");
    settings.smtp.nPort = std::atoi(ServiceEnv("TALVANE_SMTP_PORT").c_str());
    CNotifyRunner runner(settings);
    SetNotificationRunner(&runner);

    std::recursive_mutex rulesLock;
    CRuleList rules{rulesLock};
    CRule always;
    always.Set(RT_CPU, CT_PROCESSES, RD_ABOVE, 0, VT_NONE, 0, DT_SECONDS);
    rules.Add(always);

    auto watch = [&](CHost& host, const char* address, counters::Source source,
                     const std::string& who) {
        host.Setup(address, "", "", false);
        host.SetCounterSource(source);
        host.m_bHostDownAlerts = 1;
        host.m_notification.m_bVisual = false;
        host.m_notification.m_bEmail = true;
        host.m_notification.SetEmailRecipients(who + "-" + token + "@example.com");
    };
    CHost router, behind, local;
    watch(router, "192.0.2.1", counters::Source::Snmp, "router");
    watch(behind, "192.0.2.2", counters::Source::Snmp, "behind");
    watch(local, "127.0.0.1", counters::Source::Local, "local");
    behind.m_strParent = "192.0.2.1";
    local.m_strParent = "192.0.2.1";
    local.SetRuleList(&rules);
    local.m_bTriggersActive = 1;
    local.AddTrigger(RT_CPU, 0, always.m_strId);
    const std::vector<CHost*> hosts{&router, &behind, &local};

    router.Connect();
    ASSERT_TRUE(CheckUntil(hosts, [&] { return router.m_hostDown.timing.bDown; })) << Dump(log);
    behind.Connect();
    local.Connect();
    ASSERT_TRUE(CheckUntil(hosts, [&] {
        return log.Contains("Unreachable notification of host '192.0.2.2' suppressed: parent "
                            "host '192.0.2.1' is unreachable") &&
               log.Contains("Notification of resource 'All' (index 0) on host '" +
                            local.GetHostName() +
                            "' suppressed: parent host '192.0.2.1' is unreachable");
    })) << Dump(log);
    EXPECT_TRUE(log.Contains("Host '192.0.2.1' unreachable: connection failed"));
    EXPECT_TRUE(log.Contains("Host '192.0.2.2' unreachable: connection failed"));

    ASSERT_TRUE(WaitNotificationRuns(60s));
    SetNotificationRunner(nullptr);
    const std::optional<std::string> mail = FindStored("router-" + token);
    ASSERT_TRUE(mail.has_value());
    EXPECT_NE(mail->find("Triggered event on 192.0.2.1 (192.0.2.1)"), std::string::npos);
    EXPECT_NE(mail->find("Resource: 192.0.2.1 (Host index 0)"), std::string::npos);
    EXPECT_NE(mail->find("Current Value: Unreachable"), std::string::npos);
    EXPECT_NE(mail->find("Rule: Host unreachable (connection failed)"), std::string::npos);
    EXPECT_FALSE(FindStored("behind-" + token).has_value());
    EXPECT_FALSE(FindStored("local-" + token).has_value());

    router.Disconnect();
    behind.Disconnect();
    local.Disconnect();
    counters::SetSnmpSettings(saved);
}

} // namespace
