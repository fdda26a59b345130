// Many hosts and triggers in one process: a bounded set of owned threads
// (counted by the kernel, /proc/self/status), every host sampled and every
// trigger evaluated, a removed host released by its run, and evaluation that
// goes on while notification runs hang on a silent mail server. Driven by the
// scripted counter provider; the mail server is a real listening socket.

#include "alerts/host.h"
#include "alerts/notifygate.h"
#include "alerts/notifyrun.h"
#include "alerts/notifyrunner.h"
#include "alerts/triggerthread.h"
#include "app/notifysettings.h"
#include "engine/collectorsettings.h"
#include "engine/scheduler.h"
#include "persist/appsettings.h"
#include "support/collectorfixture.h"
#include "support/scriptedprovider.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Patience for work that scales with the number of hosts (sanitizers make a
// round of 10,000 hosts slow); never a figure the test asserts.
constexpr auto kScalePatience = 300s;

// The thread budget of the whole process: four per core and eight more.
int ThreadBudget()
{
    return 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 8;
}

CRule MakeRule(CounterType counter, std::int32_t direction, std::int32_t value,
               std::int32_t duration, const char* id)
{
    CRule rule;
    rule.Set(RT_CPU, counter, direction, value, VT_PERCENT, duration, DT_SECONDS, id);
    return rule;
}

int Triggered(const CLogRecorder& log, const std::string& host)
{
    int count = 0;
    for (const auto& [level, text] : log.Entries()) {
        if (level == LOG_INFO &&
            text.find(") triggered on host '" + host + "'") != std::string::npos)
            ++count;
    }
    return count;
}

class CCountedHost final : public CHost {
public:
    explicit CCountedHost(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
    ~CCountedHost() override { ++m_destroyed; }
    CCountedHost(const CCountedHost&) = delete;
    CCountedHost& operator=(const CCountedHost&) = delete;

private:
    std::atomic<int>& m_destroyed;
};

// A mail server that takes connections into its listen queue and never says
// a word: every run that reaches it hangs until the socket closes.
class CSilentServer {
public:
    CSilentServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_fd, 64);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
    }
    ~CSilentServer() { Close(); }
    CSilentServer(const CSilentServer&) = delete;
    CSilentServer& operator=(const CSilentServer&) = delete;

    int Port() const { return m_nPort; }
    // Closing resets the queued connections: the hanging runs end.
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_nPort = 0;
};

class ScaleTest : public ::testing::Test {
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
    }

    void TearDown() override
    {
        EXPECT_TRUE(WaitTriggerThreads(60s));
        EXPECT_TRUE(CPDH::WaitCollectorThreads(60s));
        script.reset();
        SetNotificationGateSettings({});
    }

    std::recursive_mutex rulesLock;
    CRuleList rules{rulesLock};
    std::unique_ptr<CScriptedCounters> script;
};

} // namespace

TEST_F(ScaleTest, TenThousandHostsWithTenTriggersEachRunOnABoundedSetOfThreads)
{
#ifdef __SANITIZE_THREAD__
    // Races show with fewer hosts; the thread checker makes 10,000 take close
    // to three minutes. The other builds run the documented maximum.
    constexpr int kHosts = 2500;
#else
    constexpr int kHosts = 10000;
#endif
    constexpr int kTriggersPerHost = 10;
    // Never fires: the condition must hold for an hour.
    rules.Add(MakeRule(CT_LOAD, RD_ABOVE, 50, 3600, "{scale-rule}"));
    std::atomic<int> destroyed{0};
    std::vector<CHost*> hosts;
    hosts.reserve(kHosts);
    for (int i = 0; i < kHosts; ++i) {
        auto* host = new CCountedHost(destroyed);
        // Addresses without a reverse name keep their numeric form.
        host->Setup("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250), "",
                    "", false);
        host->m_bTriggersActive = 1;
        host->SetRuleList(&rules);
        for (int t = 0; t < kTriggersPerHost; ++t)
            host->AddTrigger(RT_CPU, t % 3, "{scale-rule}");
        hosts.push_back(host);
    }
    // AddTrigger keeps each triple once: three per host.
    const int triggers = kHosts * 3;

    for (CHost* host : hosts)
        host->Connect();
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (CHost* host : hosts) {
                if (host->GetSnapshot()->m_nSampleCount < 2 || !host->IsDataAvailable())
                    return false;
            }
            return true;
        },
        kScalePatience));
    EXPECT_EQ(GetTriggerThreadCount(), triggers);
    EXPECT_LE(ProcessThreadCount(), ThreadBudget());

    // One host removed in the middle of a round (between its two collections
    // or in its interval wait): its run releases it, the others go on.
    CHost* removed = hosts[kHosts / 2];
    hosts.erase(hosts.begin() + kHosts / 2);
    const std::uint32_t before = hosts.front()->GetSnapshot()->m_nSampleCount;
    DisposeHost(removed);
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return hosts.front()->GetSnapshot()->m_nSampleCount > before; },
                          kScalePatience));
    // Its triggers end with their pass, which may run once more after the
    // host has gone (it then finds no host).
    EXPECT_TRUE(WaitUntil([&] { return GetTriggerThreadCount() == triggers - 3; }));
    EXPECT_EQ(GetTriggerThreadCount(), triggers - 3);

    // Every host removed while running: stopped through its run, released by
    // it; nothing left behind.
    for (CHost* host : hosts)
        DisposeHost(host);
    EXPECT_TRUE(CPDH::WaitCollectorThreads(kScalePatience));
    EXPECT_TRUE(WaitTriggerThreads(kScalePatience));
    EXPECT_EQ(destroyed.load(), kHosts);
    EXPECT_EQ(CPDH::GetCollectorThreadCount(), 0);
    EXPECT_LE(ProcessThreadCount(), ThreadBudget());
    EXPECT_TRUE(WaitUntil([&] { return script->LiveProviders() == 0; }, kScalePatience));
}

TEST_F(ScaleTest, MailRunsHangingOnASilentServerDoNotDelayOtherHostsEvaluation)
{
    CSilentServer server;
    CNotifySettings settings = NotifySettingsFrom(AppSettingsData{});
    settings.smtp.strServer = "127.0.0.1";
    settings.smtp.nPort = server.Port();
    CNotifyRunner runner(settings);
    SetNotificationRunner(&runner);
    CLogRecorder log;

    // Fires at every evaluation on both hosts.
    rules.Add(MakeRule(CT_LOAD, RD_ABOVE, 50, 0, "{busy}"));
    CHost mailing;
    CHost quiet;
    int index = 1;
    for (CHost* host : {&mailing, &quiet}) {
        host->Setup("127.0.0." + std::to_string(++index), "", "", false);
        host->m_bTriggersActive = 1;
        host->SetRuleList(&rules);
        host->AddTrigger(RT_CPU, 0, "{busy}");
        host->m_notification.m_bVisual = false;
    }
    mailing.m_notification.m_bEmail = true;
    mailing.m_notification.SetEmailRecipients("ops@example.com");
    mailing.Connect();
    quiet.Connect();

    // The gate lets five firings through: five mail runs, each stuck in the
    // server's greeting (more than the mail pool has threads).
    ASSERT_TRUE(WaitUntil([] { return ActiveNotificationRuns() == 5; }));
    const int seen = Triggered(log, "127.0.0.3");
    ASSERT_TRUE(WaitUntil([&] { return Triggered(log, "127.0.0.3") >= seen + 3; }));
    EXPECT_EQ(ActiveNotificationRuns(), 5);
    // The mailing host's own evaluation goes on too.
    const int mailed = Triggered(log, "127.0.0.2");
    EXPECT_TRUE(WaitUntil([&] { return Triggered(log, "127.0.0.2") >= mailed + 2; }));

    mailing.Disconnect();
    quiet.Disconnect();
    SetNotificationRunner(nullptr);
    server.Close();
    EXPECT_TRUE(WaitNotificationRuns(60s));
    EXPECT_TRUE(WaitUntil([&] { return !mailing.IsRunning() && !quiet.IsRunning(); }));
}
