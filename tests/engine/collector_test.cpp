// The host collector's run: statuses, results of failed steps, address setup,
// connect thread, reconnect, stop at every wait point, delete-when-done, and
// the settings and texts around it. Driven by the scripted counter provider.

#include "engine/collectorsettings.h"
#include "engine/pdh.h"
#include "platform/counters/counters.h"
#include "support/collectorfixture.h"
#include "support/pdhtestaccess.h"
#include "support/scriptedprovider.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using Op = CScriptedCounters::Op;
using Clock = std::chrono::steady_clock;

namespace {

// A stop must end the run within 250 ms while sampling and 100 ms while
// waiting; the tests allow far more, but far less than the run would take
// without the stop.
constexpr auto kStopBound = 3s;

// Counter path that the scripted provider keys on: the tests count its collections to see how far
// sampling got, refuse it at Prepare, and feed it a timed-out sample.
const std::string kUpTimePath = "\\System\\System Up Time";

// Every entry logged, so the tests can look for the collector's trace.
CollectorSettings DebugSettings()
{
    // Default settings with every level logged; SetUp installs them, and the stop tests reinstall
    // them after a wait point has changed the query interval.
    CollectorSettings settings;
    settings.m_nLoggingLevel = LOG_DEBUG;
    return settings;
}

// Each test gets debug settings, a fresh scripted provider holding the standard host, and
// recorders for posted statuses and log entries. TearDown waits for leftover connect threads and
// then restores default settings.
class CollectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once for the suite, so without a private network namespace every test fails here
        // rather than sending lookups to a real name server.
        ASSERT_TRUE(EnsurePrivateNetwork())
            << "name lookups need a private network namespace (run under scripts/in-netns)";
    }

    void SetUp() override
    {
        // Settings are installed before any collector of the test exists, so each collector starts
        // at the debug threshold.
        SetCollectorSettings(DebugSettings());
        NewScript();
    }

    void TearDown() override
    {
        // Connect threads released by the script must be gone before the
        // next test installs its own.
        script.reset();
        // EXPECT rather than ASSERT: a failed ASSERT would return from TearDown before the default
        // settings are put back for the next test.
        EXPECT_TRUE(WaitUntil([] { return CPDH::GetConnectThreadCount() == 0; }));
        SetCollectorSettings(CollectorSettings{});
    }

    void NewScript()
    {
        // Resetting first ends the old script before the new one is built; assigning make_unique's
        // result directly would keep both alive for a moment.
        script.reset();
        script = std::make_unique<CScriptedCounters>();
        script->AddStandardHost();
        // The failure table refers to collection calls by index: 0 is the first collection, 1 the
        // first process collection, 2 and 3 the second ones.
        script->SetCollectionsPerStep(2);
    }

    // Stops a running collector and waits until it is idle.
    void Stop(CPDH& host)
    {
        // Counting first makes the wait below look for one more HS_DISCONNECTED than already
        // recorded; on a second run of the same object the first run's status would otherwise
        // satisfy it at once.
        const int before = statuses.Count(host.GetHostId(), HS_DISCONNECTED);
        // RequestStop returns false on an idle collector, so this assertion also checks that the
        // run was still active. The false argument keeps the object alive after the run.
        ASSERT_TRUE(host.RequestStop(false));
        ASSERT_TRUE(statuses.WaitFor(host.GetHostId(), HS_DISCONNECTED, before + 1));
        // The status is posted before the run's thread finishes, so the end of the thread is
        // polled separately.
        ASSERT_TRUE(WaitUntil([&] { return !host.IsRunning(); }));
    }

    // Waits for the end of a run that ends by itself.
    void WaitForEnd(CPDH& host)
    {
        // Only for runs that stop by themselves: a monitor run with a reconnect delay posts
        // HS_FAILED and then keeps running, so this check could pass while that run is still busy.
        ASSERT_TRUE(WaitUntil([&] {
            const auto list = statuses.Statuses(host.GetHostId());
            return !list.empty() && (list.back() == HS_DISCONNECTED || list.back() == HS_FAILED);
        }));
        ASSERT_TRUE(WaitUntil([&] { return !host.IsRunning(); }));
    }

    // Records each posted status per host id, with its time; the tests read the list, count or
    // wait for the n-th occurrence, and take the time of an occurrence.
    CStatusRecorder statuses;
    // Collects log entries so the tests can look for trace lines and exact error entries.
    CLogRecorder log;
    // Owned by the fixture and replaced by NewScript; it scripts connect, listing, prepare and
    // collect results and counts the calls.
    std::unique_ptr<CScriptedCounters> script;
};

using Statuses = std::vector<int>;

TEST_F(CollectorTest, MonitorRunPostsItsStatusesAndReleasesItsConnection)
{
    CPDH host;
    // The arguments are host, user name, password and the login flag; no login here, so the
    // provider must see loginActive false.
    host.Setup("127.0.0.1", "", "", false);
    const std::uint64_t id = host.GetHostId();
    // The id keys every status lookup below; zero would mean the host has no id.
    EXPECT_NE(id, 0u);
    EXPECT_EQ(host.GetStatusText(), "Disconnected...");

    host.StartThread(CM_MONITOR);
    // HS_DATA_AVAILABLE is the first status that proves a full sampling round; IsRunning, the
    // resolved name and the connect time are only checked after it.
    ASSERT_TRUE(statuses.WaitFor(id, HS_DATA_AVAILABLE));
    EXPECT_TRUE(host.IsRunning());
    EXPECT_TRUE(host.IsDataAvailable());
    EXPECT_EQ(host.GetStatusText(), "Querying...");
    // The address resolves back to its /etc/hosts name.
    EXPECT_EQ(host.GetHostName(), "localhost");
    EXPECT_EQ(host.GetAddress(), "127.0.0.1");
    // Non-zero only once a connection has been made during this run.
    EXPECT_NE(host.GetConnectTime(), 0);
    // Without SetCounterSource the provider is asked for the Automatic source.
    EXPECT_EQ(script->LastOptions().source, counters::Source::Automatic);
    EXPECT_FALSE(script->LastOptions().loginActive);

    Stop(host);
    // After the stop the recorded list must end in 8 (HS_DISCONNECTED), with no result and no data
    // left.
    EXPECT_EQ(statuses.Statuses(id), (Statuses{1, 2, 3, 4, 5, 8}));
    EXPECT_EQ(host.GetRunFailure(), RunFailure::None);
    EXPECT_FALSE(host.HasFailed());
    EXPECT_FALSE(host.IsDataAvailable());
    EXPECT_EQ(host.GetStatusText(), "Disconnected...");
    // The log must show status 7 being posted, although the recorded list above holds no 7.
    EXPECT_TRUE(log.Contains("CPDH::PostHostStatus(7)"));
    EXPECT_TRUE(log.Errors().empty()) << ::testing::PrintToString(log.Errors());
    // Polled, because the provider may be released a little after the run's thread ends.
    EXPECT_TRUE(WaitUntil([&] { return script->LiveProviders() == 0; }));

    // A second run of the same object starts afresh.
    host.StartThread(CM_MONITOR);
    // The second HS_DATA_AVAILABLE for the same id, since the first run's one is still recorded.
    ASSERT_TRUE(statuses.WaitFor(id, HS_DATA_AVAILABLE, 2));
    Stop(host);
}

TEST_F(CollectorTest, LoginAndSourceReachTheConnectionButNeverTheLog)
{
    CPDH host;
    // The login flag set, so the user name and password must reach the provider.
    host.Setup("127.0.0.1", "monitor", "s3cret-pass", true);
    host.SetCounterSource(counters::Source::Snmp);
    // CM_VERIFY ends by itself once resources are set up, so WaitForEnd suffices and no stop is
    // needed.
    host.StartThread(CM_VERIFY);
    WaitForEnd(host);

    // Options of the last connect call the provider received.
    const counters::ConnectOptions options = script->LastOptions();
    EXPECT_EQ(options.source, counters::Source::Snmp);
    EXPECT_TRUE(options.loginActive);
    EXPECT_EQ(options.userName, "monitor");
    EXPECT_EQ(options.password, "s3cret-pass");
    // The setup trace carries host, user and login flag, with no password field.
    EXPECT_TRUE(log.Contains("CPDH::Setup(127.0.0.1, monitor, 1)"));
    // Every entry at every level is searched for part of the password.
    for (const auto& [level, text] : log.Entries())
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

// One failure scenario: its label, the RunFailure expected at the end, a hook run after the loop's
// default Setup, and the exact error entry that must be logged.
struct FailureCase {
    const char* name;
    // Compared with HS_QUERYING counts through its order in RunFailure, not only by equality.
    RunFailure result;
    std::function<void(CScriptedCounters&, CPDH&)> arrange;
    std::string errorEntry;
};

TEST_F(CollectorTest, FailureAtEachStepEndsTheRunWithItsResult)
{
    using counters::RawSample;
    // A sample whose status is CS_TIMEOUT; reading it as a formatted value is what fails the
    // Values and ProcessValues cases.
    const RawSample timedOut{0, 0, 1, counters::CS_TIMEOUT};
    const std::vector<FailureCase> cases = {
        {"login without user name", RunFailure::Login,
         [](CScriptedCounters&, CPDH& host) { host.Setup("127.0.0.1", "", "pw", true); },
         "LogonUser(127.0.0.1, ), error: 0xC0000BBD"},
        {"credentials refused", RunFailure::Login,
         [](CScriptedCounters& s, CPDH& host) {
             // Calls Setup again, replacing the loop's login-free setup; the refusal itself comes
             // from the scripted connect result below.
             host.Setup("127.0.0.1", "monitor", "wrong", true);
             s.FailAt(Op::Connect, counters::CS_ACCESS_DENIED);
         },
         "ImpersonateLoggedOnUser(127.0.0.1, monitor), error: 0xC0000BDB \xE2\x80\x94 the SNMP "
         "agent at "
         "127.0.0.1:161 refused the user name or password"},
        {"no connection", RunFailure::SystemFacts,
         [](CScriptedCounters& s, CPDH&) { s.FailAt(Op::Connect, counters::CS_CONNECT_FAILED); },
         "MyRegConnectRegistry(\\\\127.0.0.1), error: 0xC0000BDD \xE2\x80\x94 no connection to "
         "127.0.0.1 "
         "could be opened (no route, or the request could not be sent)"},
        {"system facts unreadable", RunFailure::SystemFacts,
         [](CScriptedCounters& s, CPDH&) { s.FailAt(Op::ReadSystemValue, counters::CS_TIMEOUT); },
         "MyRegConnectRegistry(\\\\127.0.0.1), error: 0xC0000BDC \xE2\x80\x94 no SNMP response "
         "from "
         "127.0.0.1:161 within 1000 ms"},
        {"processors not listable", RunFailure::Resources,
         [](CScriptedCounters& s, CPDH&) {
             // The name argument limits the failure to listing the Processor object; other
             // listings go on normally.
             s.FailAt(Op::ListItems, counters::CS_NO_OBJECT, 0, -1, "Processor");
         },
         "PdhEnumObjectItems(Processor), error: 0xC0000BB8 \xE2\x80\x94 the host does not provide "
         "this "
         "object"},
        {"disks not listable", RunFailure::Resources,
         [](CScriptedCounters& s, CPDH&) {
             // Both disk objects are failed; the required error entry is the one for PhysicalDisk.
             s.FailAt(Op::ListItems, counters::CS_NO_OBJECT, 0, -1, "LogicalDisk");
             s.FailAt(Op::ListItems, counters::CS_NO_OBJECT, 0, -1, "PhysicalDisk");
         },
         "PdhEnumObjectItems(PhysicalDisk), error: 0xC0000BB8 \xE2\x80\x94 the host does not "
         "provide this "
         "object"},
        {"counter refused", RunFailure::AddCounters,
         [](CScriptedCounters& s, CPDH&) {
             // Only adding the up-time counter is refused; the expected entry shows its path
             // prefixed by the host.
             s.FailAt(Op::Prepare, counters::CS_NO_COUNTER, 0, -1, kUpTimePath);
         },
         "PdhAddCounter(\\\\127.0.0.1\\System\\System Up Time), error: 0xC0000BB9 \xE2\x80\x94 the "
         "host does "
         "not provide this counter"},
        {"process list refresh", RunFailure::ProcessList,
         [](CScriptedCounters& s, CPDH&) { s.FailAt(Op::RefreshObjects, counters::CS_TIMEOUT); },
         "PdhEnumObjects(), error: 0xC0000BDC \xE2\x80\x94 no SNMP response from 127.0.0.1:161 "
         "within "
         "1000 ms"},
        {"first collection", RunFailure::CollectFirst,
         [](CScriptedCounters& s, CPDH&) { s.FailAt(Op::Collect, counters::CS_TIMEOUT, 0); },
         "PdhCollectQueryData(), error: 0xC0000BDC \xE2\x80\x94 no SNMP response from "
         "127.0.0.1:161 "
         "within 1000 ms"},
        {"first process collection", RunFailure::CollectProcessesFirst,
         [](CScriptedCounters& s, CPDH&) { s.FailAt(Op::Collect, counters::CS_TIMEOUT, 1); },
         "PdhCollectQueryData(), error: 0xC0000BDC \xE2\x80\x94 no SNMP response from "
         "127.0.0.1:161 "
         "within 1000 ms"},
        {"second collection", RunFailure::CollectSecond,
         [](CScriptedCounters& s, CPDH&) { s.FailAt(Op::Collect, counters::CS_TIMEOUT, 2); },
         "PdhCollectQueryData(), error: 0xC0000BDC \xE2\x80\x94 no SNMP response from "
         "127.0.0.1:161 "
         "within 1000 ms"},
        {"second process collection", RunFailure::CollectProcessesSecond,
         [](CScriptedCounters& s, CPDH&) { s.FailAt(Op::Collect, counters::CS_TIMEOUT, 3); },
         "PdhCollectQueryData(), error: 0xC0000BDC \xE2\x80\x94 no SNMP response from "
         "127.0.0.1:161 "
         "within 1000 ms"},
        {"counter read", RunFailure::Values,
         [&](CScriptedCounters& s, CPDH&) {
             // Replaces the up-time counter's samples with one timed-out sample, so the counter
             // read fails while connecting and collecting succeed.
             s.SetRawSamples(kUpTimePath, counters::CounterKind::Instant, {timedOut});
         },
         "PdhGetFormattedCounterValue(), error: 0xC0000BDC"},
        {"process read", RunFailure::ProcessValues,
         [&](CScriptedCounters& s, CPDH&) {
             // The same for a process counter; this case can only be reached because the loop
             // enables the process list.
             s.SetRawSamples("\\Process(System#0)\\Priority Base", counters::CounterKind::Instant,
                             {timedOut});
         },
         "PdhGetFormattedCounterValue(), error: 0xC0000BDC"},
    };

    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script per case, so failure rules of one case never apply to the next.
        NewScript();
        // A recorder made for this case, so the error entry is looked up among this case's
        // entries.
        CLogRecorder caseLog;
        CPDH host;
        host.Setup("127.0.0.1", "", "", false);
        // Enabled for every case so the process steps (refresh, process collections, process
        // reads) take place.
        host.EnableProcessList(true);
        // Runs after the default Setup, so a case may set the host up again with login data.
        c.arrange(*script, host);

        host.StartThread(CM_MONITOR);
        // No reconnect delay is set here, so each failed monitor run must stop by itself at
        // HS_FAILED, unlike in the reconnect tests.
        WaitForEnd(host);
        const Statuses posted = statuses.Statuses(host.GetHostId());
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted.back(), HS_FAILED);
        // A run that fails is never reported as disconnected.
        EXPECT_EQ(statuses.Count(host.GetHostId(), HS_DISCONNECTED), 0);
        // Sampling began exactly for the failures inside a round.
        EXPECT_EQ(statuses.Count(host.GetHostId(), HS_QUERYING),
                  c.result <= RunFailure::ProcessList ? 1 : 0);
        EXPECT_EQ(host.GetRunFailure(), c.result);
        EXPECT_TRUE(host.HasFailed());
        EXPECT_FALSE(host.IsDataAvailable());
        EXPECT_EQ(host.GetStatusText(), "Failed...");
        const auto errors = caseLog.Errors();
        // The entry must match in full, error text included, not only its call name.
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.errorEntry), errors.end())
            << "errors: " << ::testing::PrintToString(errors);
        // A failed run leaves no connection or query behind.
        EXPECT_TRUE(WaitUntil([&] { return script->LiveProviders() == 0; }));
    }
}

TEST_F(CollectorTest, UnknownHostNameFailsToResolveAndKeepsTheName)
{
    CPDH host;
    // The .invalid top-level name is reserved and never resolves.
    host.Setup("no-such-host.invalid", "", "", false);
    host.StartThread(CM_MONITOR);
    WaitForEnd(host);

    // Only 1 then 9 (HS_FAILED): the run fails before any connect status.
    EXPECT_EQ(statuses.Statuses(host.GetHostId()), (Statuses{1, 9}));
    EXPECT_EQ(host.GetRunFailure(), RunFailure::Address);
    // When the lookup fails, the entered text stays as both address and name.
    EXPECT_EQ(host.GetAddress(), "no-such-host.invalid");
    EXPECT_EQ(host.GetHostName(), "no-such-host.invalid");
    const auto errors = log.Errors();
    ASSERT_EQ(errors.size(), 1u);
    // rfind at position 0 is a prefix test; the error code after "0x" is left open.
    EXPECT_EQ(errors[0].rfind("gethostbyname(no-such-host.invalid), error: 0x", 0), 0u);
    // Without a name server (a private network) the lookup cannot say more.
    EXPECT_TRUE(errors[0].ends_with(" \xE2\x80\x94 name not found") ||
                errors[0].ends_with(" \xE2\x80\x94 name server not reachable (temporary failure "
                                    "in name resolution)"))
        << errors[0];
    // Nothing is connected for a host without an address.
    EXPECT_EQ(script->Calls(Op::Connect), 0);
}

TEST_F(CollectorTest, ResolveModeFillsInNameAndAddressOnly)
{
    struct Case {
        const char* entered;
        const char* name;
        const char* address;
    };
    // Each case is the text entered, the expected name and the expected address; IPv6 addresses
    // are expected in lower-case compressed form, so "0:0:0::0001" becomes "::1".
    const Case cases[] = {
        {"127.0.0.1", "localhost", "127.0.0.1"},
        // No reverse name: the address stays the name.
        {"127.0.0.9", "127.0.0.9", "127.0.0.9"},
        {"localhost", "localhost", "127.0.0.1"},
        // IPv6 addresses, shown in their usual text form. Where the hosts
        // file names ::1 the name is that name instead (checked below).
        {"::1", "::1", "::1"},
        {"0:0:0::0001", "0:0:0::0001", "::1"},
        {"FD00:7A1:0:0::2", "FD00:7A1:0:0::2", "fd00:7a1::2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entered);
        CPDH host;
        host.Setup(c.entered, "", "", false);
        host.StartThread(CM_RESOLVE);
        WaitForEnd(host);
        // Resolve mode posts 1, 2 and then 8 and never connects.
        EXPECT_EQ(statuses.Statuses(host.GetHostId()), (Statuses{1, 2, 8}));
        // For ::1 the hosts file may give a name, so either the entered text comes back or a name
        // containing "localhost".
        const bool v6Loopback = std::string(c.address) == "::1";
        if (!v6Loopback || host.GetHostName() == c.name)
            EXPECT_EQ(host.GetHostName(), c.name);
        else // a name of ::1 in the hosts file, which leads back to it
            EXPECT_NE(host.GetHostName().find("localhost"), std::string::npos)
                << host.GetHostName();
        EXPECT_EQ(host.GetAddress(), c.address);
    }
    EXPECT_TRUE(log.Errors().empty()) << log.Errors().front();
    EXPECT_EQ(script->Calls(Op::Connect), 0);
}

// Names from a hosts file of this test (bound over /etc/hosts in a private
// mount namespace): a name with only an IPv6 address resolves to it; a name
// with both keeps its IPv4 address, even where the IPv6 one comes first.
// In a process of its own (the C library keeps the hosts file open once it
// has read it), which ends with 0 when every lookup gave what it should.
TEST_F(CollectorTest, NameWithOnlyAnIpv6AddressResolvesToIt)
{
    // The threadsafe style starts the child by running the test binary again instead of only
    // forking this process, which already has collector threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto resolveWithTestHosts = [this] {
        // A mount namespace of its own, with all mounts made private recursively, so the bind over
        // /etc/hosts does not propagate to the host system. Exit code 2 marks a setup failure,
        // apart from 1 for a wrong lookup.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "no private mount namespace: %s\n", std::strerror(errno));
            std::_Exit(2);
        }
        // The process id keeps concurrent runs from sharing the file.
        const std::string hosts =
            ::testing::TempDir() + "talvane-hosts-" + std::to_string(getpid());
        {
            std::ifstream original("/etc/hosts");
            std::ofstream out(hosts);
            out << "fd00:7a1::9 only-v6.test\n::1 both.test\n127.0.0.1 both.test\n"
                << original.rdbuf();
        }
        const bool mounted = mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        // The bind mount holds the file itself, so its path can go at once and nothing is left in
        // the temporary directory.
        std::remove(hosts.c_str()); // the mount keeps it
        if (!mounted) {
            std::fprintf(stderr, "cannot bind the hosts file: %s\n", std::strerror(errno));
            std::_Exit(2);
        }
        bool ok = true;
        for (const auto& [entered, address] :
             {std::pair{"only-v6.test", "fd00:7a1::9"}, std::pair{"both.test", "127.0.0.1"}}) {
            CPDH host;
            host.Setup(entered, "", "", false);
            host.StartThread(CM_RESOLVE);
            WaitForEnd(host);
            // A lookup passes only with the resolve statuses, the entered name kept and the
            // expected address.
            const bool good = statuses.Statuses(host.GetHostId()) == Statuses{1, 2, 8} &&
                              host.GetHostName() == entered && host.GetAddress() == address;
            if (!good)
                std::fprintf(stderr, "%s: address '%s', want '%s'\n", entered,
                             host.GetAddress().c_str(), address);
            ok = ok && good;
        }
        // _Exit neither flushes stdio buffers nor runs exit handlers, so stderr is flushed by hand
        // first.
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
    };
    // Exit code 0 is required; the empty pattern accepts any output on stderr.
    EXPECT_EXIT(resolveWithTestHosts(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CollectorTest, VerifyModeEndsOnceResourcesAreSetUp)
{
    CPDH host;
    host.Setup("127.0.0.1", "", "", false);
    host.StartThread(CM_VERIFY);
    WaitForEnd(host);

    // Verify mode stops after status 3 with a clean end, and no sampling round is started.
    EXPECT_EQ(statuses.Statuses(host.GetHostId()), (Statuses{1, 2, 3, 8}));
    EXPECT_EQ(host.GetRunFailure(), RunFailure::None);
    // The names come from the standard host: an "All CPUs" entry followed by one entry per
    // processor.
    EXPECT_EQ(host.GetCPUNames(), (std::vector<std::string>{"All CPUs", "CPU #1", "CPU #2"}));
    EXPECT_EQ(host.GetOsVersion(), "5.1.2600 (Service Pack 1)");
    // No collection of the up-time counter and no AddCounters trace: verify never adds counters.
    EXPECT_EQ(script->Collections(kUpTimePath), 0);
    EXPECT_FALSE(log.Contains("CPDH::AddCounters()"));
    EXPECT_TRUE(WaitUntil([&] { return script->LiveProviders() == 0; }));
}

TEST_F(CollectorTest, FailedHostReconnectsAfterItsDelay)
{
    // Only the first connect fails (start index 0, one failure); the reconnect that follows
    // succeeds.
    script->FailAt(Op::Connect, counters::CS_CONNECT_FAILED, 0, 1);
    CPDH host;
    host.Setup("127.0.0.1", "", "", false);
    host.SetReconnectDelay(1);
    host.StartThread(CM_MONITOR);

    ASSERT_TRUE(statuses.WaitFor(host.GetHostId(), HS_DATA_AVAILABLE));
    // One failed attempt (ending in 9), then a full second start up to data available.
    EXPECT_EQ(statuses.Statuses(host.GetHostId()), (Statuses{1, 2, 3, 9, 1, 2, 3, 4, 5}));
    // Time from HS_FAILED to the second HS_INITIALIZING; with a 1 s delay, at least 900 ms leaves
    // 100 ms of slack.
    const auto waited = statuses.When(host.GetHostId(), HS_INITIALIZING, 2) -
                        statuses.When(host.GetHostId(), HS_FAILED);
    EXPECT_GE(waited, 900ms);
    EXPECT_TRUE(log.Contains("CPDH::ReconnectDelay(1)"));
    // A successful reconnect clears the failed state and the run result.
    EXPECT_FALSE(host.HasFailed());
    Stop(host);
    EXPECT_EQ(host.GetRunFailure(), RunFailure::None);
}

TEST_F(CollectorTest, StopDuringTheReconnectWaitEndsDisconnected)
{
    // Every connect fails, and the long delay keeps the run waiting to reconnect.
    script->FailAt(Op::Connect, counters::CS_CONNECT_FAILED);
    CPDH host;
    host.Setup("127.0.0.1", "", "", false);
    host.SetReconnectDelay(kReconnectDelaySeconds);
    host.StartThread(CM_MONITOR);
    ASSERT_TRUE(statuses.WaitFor(host.GetHostId(), HS_FAILED));
    EXPECT_EQ(host.GetStatusText(), "Failed...");
    // Still running after HS_FAILED: the run is in its reconnect wait, not finished.
    EXPECT_TRUE(host.IsRunning());

    const auto stopped = Clock::now();
    Stop(host);
    // The stop must interrupt the long delay rather than wait it out.
    EXPECT_LT(statuses.When(host.GetHostId(), HS_DISCONNECTED) - stopped, kStopBound);
    EXPECT_EQ(statuses.Statuses(host.GetHostId()), (Statuses{1, 2, 3, 9, 8}));
    EXPECT_EQ(host.GetStatusText(), "Disconnected...");
    // A stop during the wait ends disconnected, not failed.
    EXPECT_FALSE(host.HasFailed());
}

// Where a run can be waiting when the stop comes.
struct WaitPoint {
    // Label shown by SCOPED_TRACE.
    const char* name;
    // Optional hook run on the fresh script before the host starts; null means no preparation.
    std::function<void(CScriptedCounters&)> arrange;
    // Returns true once the run has reached the point.
    std::function<bool(CScriptedCounters&, CPDH&)> reach;
    Statuses expected; // before the final 8
};

// Adds the list of wait points used by the stop tests.
class CollectorStopTest : public CollectorTest {
protected:
    std::vector<WaitPoint> WaitPoints()
    {
        return {
            {"connect call",
             [](CScriptedCounters& s) { s.BlockConnect(); },
             [](CScriptedCounters& s, CPDH&) {
                 // The connect call is held inside the provider until ReleaseConnect; this waits
                 // until a connect has reached it.
                 return s.WaitForBlockedConnect(kCollectorPatience);
             },
             {1, 2, 3}},
            {"sampling",
             nullptr,
             [](CScriptedCounters& s, CPDH&) {
                 // One collection of the up-time counter means the run is inside a sampling round.
                 return WaitUntil([&] { return s.Collections(kUpTimePath) == 1; });
             },
             {1, 2, 3, 4}},
            {"interval wait",
             [](CScriptedCounters&) {
                 CollectorSettings settings = GetCollectorSettings();
                 // A 60 s interval keeps the run waiting after its first round far longer than
                 // kStopBound.
                 settings.m_nQueryInterval = 60;
                 SetCollectorSettings(settings);
             },
             [this](CScriptedCounters&, CPDH& host) {
                 // Captures the fixture, so the list must be used while the test object lives.
                 return statuses.WaitFor(host.GetHostId(), HS_DATA_AVAILABLE);
             },
             {1, 2, 3, 4, 5}},
        };
    }
};

TEST_F(CollectorStopTest, StopEndsTheRunAtEveryWaitPoint)
{
    // Every point is run against a fresh script and host within the same test.
    for (const WaitPoint& point : WaitPoints()) {
        SCOPED_TRACE(point.name);
        NewScript();
        if (point.arrange)
            point.arrange(*script);
        CPDH host;
        host.Setup("127.0.0.1", "", "", false);
        host.StartThread(CM_MONITOR);
        // ASSERT, since stopping before the point is reached would test nothing.
        ASSERT_TRUE(point.reach(*script, host));

        const auto stopped = Clock::now();
        Stop(host);
        EXPECT_LT(statuses.When(host.GetHostId(), HS_DISCONNECTED) - stopped, kStopBound);
        // The statuses posted up to the point, followed by HS_DISCONNECTED.
        Statuses expected = point.expected;
        expected.push_back(HS_DISCONNECTED);
        EXPECT_EQ(statuses.Statuses(host.GetHostId()), expected);
        EXPECT_EQ(host.GetRunFailure(), RunFailure::None);
        EXPECT_FALSE(host.IsDataAvailable());

        // A connect thread left behind releases its connection once the call
        // returns.
        script->ReleaseConnect();
        EXPECT_TRUE(WaitUntil([] { return CPDH::GetConnectThreadCount() == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return script->LiveProviders() == 0; }));
        // Undoes the interval change of the interval-wait point before the next point.
        SetCollectorSettings(DebugSettings());
    }
}

TEST_F(CollectorStopTest, RemovedHostDestroysItselfWithoutAFinalStatus)
{
    std::vector<WaitPoint> points = WaitPoints();
    // Added only here: a host removed while waiting to reconnect must also destroy itself.
    points.push_back({"reconnect wait",
                      [](CScriptedCounters& s) { s.FailAt(Op::Connect, counters::CS_TIMEOUT); },
                      [this](CScriptedCounters&, CPDH& host) {
                          return statuses.WaitFor(host.GetHostId(), HS_FAILED);
                      },
                      {1, 2, 3, 9}});
    for (const WaitPoint& point : points) {
        SCOPED_TRACE(point.name);
        NewScript();
        CLogRecorder pointLog;
        if (point.arrange)
            point.arrange(*script);
        std::atomic<int> destroyed{0};
        // Allocated with new because RequestStop(true) hands the object to its run, which destroys
        // it and raises the counter.
        auto* host = new CCountedCollector(destroyed);
        host->Setup("127.0.0.1", "", "", false);
        // A long delay keeps the reconnect-wait point inside its wait until the stop.
        host->SetReconnectDelay(kReconnectDelaySeconds);
        // Read while the object is still reachable; afterwards only the id is used.
        const std::uint64_t id = host->GetHostId();
        host->StartThread(CM_MONITOR);
        ASSERT_TRUE(point.reach(*script, *host));

        const Statuses before = statuses.Statuses(id);
        const auto stopped = Clock::now();
        ASSERT_TRUE(host->RequestStop(true));
        // From here the object may be destroyed at any time, so the pointer is dropped.
        host = nullptr; // belongs to its thread now
        ASSERT_TRUE(WaitUntil([&] { return destroyed == 1; }));
        EXPECT_LT(Clock::now() - stopped, kStopBound);
        // A deleted host posts no status: the list is the same as before the stop.
        EXPECT_EQ(statuses.Statuses(id), before);
        EXPECT_EQ(before, point.expected);
        // Both traces are required: the delete path and the destructor.
        EXPECT_TRUE(pointLog.Contains("CPDH::DeleteThis()"));
        EXPECT_TRUE(pointLog.Contains("CPDH::~CPDH()"));

        // The connect thread outlives the host without touching it.
        script->ReleaseConnect();
        EXPECT_TRUE(WaitUntil([] { return CPDH::GetConnectThreadCount() == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return script->LiveProviders() == 0; }));
        SetCollectorSettings(DebugSettings());
    }
}

TEST_F(CollectorTest, StopRequestOnAnIdleCollectorChangesNothing)
{
    CPDH host;
    // On an idle collector the request returns false and leaves both flags cleared.
    EXPECT_FALSE(host.RequestStop(true));
    EXPECT_FALSE(CPDHTestAccess::StopRequested(host));
    EXPECT_FALSE(CPDHTestAccess::DeleteWhenDone(host));
    EXPECT_EQ(host.GetStatusText(), "Disconnected...");
}

TEST_F(CollectorTest, QueryIntervalIsTakenAtTheEndOfEachRound)
{
    CollectorSettings settings = GetCollectorSettings();
    // An interval of 2 s between rounds, with the process list on so HS_PROCESSES_AVAILABLE marks
    // each round's end.
    settings.m_nQueryInterval = 2;
    SetCollectorSettings(settings);
    CPDH host;
    host.Setup("127.0.0.1", "", "", false);
    host.EnableProcessList(true);
    host.StartThread(CM_MONITOR);
    ASSERT_TRUE(statuses.WaitFor(host.GetHostId(), HS_PROCESSES_AVAILABLE, 2));
    // The interval is read from the settings when a round ends.
    EXPECT_EQ(CPDHTestAccess::QueryInterval(host), 2);
    // One second of sampling plus the interval's remaining 1.1 s.
    EXPECT_GE(statuses.When(host.GetHostId(), HS_PROCESSES_AVAILABLE, 2) -
                  statuses.When(host.GetHostId(), HS_PROCESSES_AVAILABLE, 1),
              1900ms);
    Stop(host);
}

TEST_F(CollectorTest, LoggingLevelAndMinorErrorsFollowTheSettings)
{
    CPDH existing;
    CollectorSettings settings;
    // Settings changed while a collector already exists must reach it.
    settings.m_nLoggingLevel = LOG_ERROR;
    settings.m_bIgnoreMinorErrors = false;
    SetCollectorSettings(settings);
    // The existing collector's log threshold follows the new level.
    EXPECT_EQ(existing.m_log.GetThreshold(), LOG_ERROR);
    EXPECT_FALSE(counters::GetIgnoreMinorErrors());
    // With minor errors not ignored, CS_NO_DATA counts as a counter error.
    EXPECT_TRUE(counters::IsPdhError(counters::CS_NO_DATA));

    // Levels above LOG_DEBUG are brought down to LOG_DEBUG.
    settings.m_nLoggingLevel = 7; // beyond Debug: everything
    settings.m_bIgnoreMinorErrors = true;
    SetCollectorSettings(settings);
    EXPECT_EQ(existing.m_log.GetThreshold(), LOG_DEBUG);
    // Ignoring minor errors makes CS_NO_DATA no longer an error.
    EXPECT_FALSE(counters::IsPdhError(counters::CS_NO_DATA));
    CPDH created;
    // A collector made after the change starts at the current threshold.
    EXPECT_EQ(created.m_log.GetThreshold(), LOG_DEBUG);
}

TEST(CollectorPriorityTest, ThreadPriorityMovesTheThreadsNiceLevel)
{
    // The process's nice level is the base the expected values are computed from.
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    // Runs the change in a new thread, so the test thread keeps its own nice level; the thread's
    // id comes from SYS_gettid because getpriority takes a thread id on Linux.
    const auto niceAfter = [](std::int32_t priority, bool& applied) {
        int nice = 0;
        std::thread([&] {
            applied = ApplyThreadPriority(priority);
            nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        }).join();
        return nice;
    };
    bool applied = false;
    // Low adds 5 to the nice level, capped at 19: a base of 0 gives 5, a base of 17 gives 19.
    EXPECT_EQ(niceAfter(kPriorityLow, applied), std::min(base + 5, 19));
    EXPECT_TRUE(applied);
    // Normal gives the base, since each new thread starts at the creating thread's nice level.
    EXPECT_EQ(niceAfter(kPriorityNormal, applied), base);
    EXPECT_TRUE(applied);
    // Raising needs a privilege; without it the thread stays normal.
    const int high = niceAfter(kPriorityHigh, applied);
    // High lowers the nice level by 5, floored at -20 (base 0 gives -5), only when the call
    // reports success.
    EXPECT_EQ(high, applied ? std::max(base - 5, -20) : base);
}

TEST(CollectorTextsTest, FailureMessagesFollowTheResult)
{
    struct Case {
        RunFailure result;
        const char* text;
        const char* title;
    };
    // Some results share a text: Login and AddCounters, ProcessList and ProcessValues. None and an
    // out-of-range value give empty strings.
    const Case cases[] = {
        {RunFailure::Address, "Failed to resolve address for host 'db1'.",
         "Address Resolve Failed"},
        {RunFailure::Login, "Failed to connect to host 'db1'.", "Failed To Connect"},
        {RunFailure::AddCounters, "Failed to connect to host 'db1'.", "Failed To Connect"},
        {RunFailure::ProcessList, "Connection to host 'db1' failed.", "Connection Failed"},
        {RunFailure::ProcessValues, "Connection to host 'db1' failed.", "Connection Failed"},
        {RunFailure::None, "", ""},
        {static_cast<RunFailure>(-15), "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetFailureText(c.result, "db1"), c.text) << static_cast<int>(c.result);
        EXPECT_EQ(GetFailureTitle(c.result), c.title) << static_cast<int>(c.result);
    }
    // The delay in seconds goes into the retry text unchanged.
    EXPECT_EQ(GetRetryText(15), "Retrying in 15 seconds.");
    EXPECT_EQ(GetHostStatusText(HS_DATA_AVAILABLE, "db1"), "Data available for host 'db1'");
    EXPECT_EQ(GetHostStatusText(HS_DISCONNECTING, "db1"), "Host 'db1' disconnecting");
    // HS_PROCESSES_AVAILABLE has no status text.
    EXPECT_EQ(GetHostStatusText(HS_PROCESSES_AVAILABLE, "db1"), "");
    // A host name holding a format directive is shown as it is.
    EXPECT_EQ(GetFailureText(RunFailure::Address, "%s%n"),
              "Failed to resolve address for host '%s%n'.");
}

TEST_F(CollectorTest, SetupTakesThePasswordAndLogsNone)
{
    CPDH host;
    // Setup with a password and login flag set; the password must stay readable from the object.
    host.Setup("db1", "admin", "secret", true);
    EXPECT_EQ(host.GetPassword(), "secret");
    EXPECT_TRUE(host.IsLoginActive());
    // The log trace carries host, user and login flag with no password.
    EXPECT_TRUE(log.Contains("CPDH::Setup(db1, admin, 1)"));
}

TEST_F(CollectorTest, CopyTakesTheConfigurationAndEqualityTheConnection)
{
    CPDH source;
    source.Setup("127.0.0.1", "admin", "secret", true);
    source.SetCounterSource(counters::Source::Local);
    source.SetReconnectDelay(15);
    source.SetCounterIndex(784);
    source.EnableProcessList(true);
    // A verify run fills in the resolved name and CPU names before the copy.
    source.StartThread(CM_VERIFY);
    WaitForEnd(source);

    CPDH copy;
    // Assignment copies configuration and results of the run but keeps the copy's own id and
    // leaves its address empty.
    copy = source;
    EXPECT_NE(copy.GetHostId(), source.GetHostId());
    EXPECT_EQ(copy.GetHostName(), "localhost");
    EXPECT_EQ(copy.GetUserName(), "admin");
    EXPECT_EQ(copy.GetPassword(), "secret");
    EXPECT_TRUE(copy.IsLoginActive());
    EXPECT_EQ(copy.GetCounterSource(), counters::Source::Local);
    EXPECT_EQ(copy.GetReconnectDelay(), 15);
    EXPECT_EQ(copy.GetCounterIndex(), 784u);
    EXPECT_TRUE(copy.IsProcessListEnabled());
    EXPECT_EQ(copy.GetCPUNames(), source.GetCPUNames());
    EXPECT_EQ(copy.GetAddress(), ""); // the address is found by each run
    // Equal even though ids and addresses differ.
    EXPECT_TRUE(copy == source);

    // Each change alters one thing: host name case, user name case, password case, login flag or
    // counter source; each must make the objects unequal.
    const std::function<void(CPDH&)> changes[] = {
        [](CPDH& h) { h.Setup("LOCALHOST", "admin", "secret", true); },
        [](CPDH& h) { h.Setup("localhost", "Admin", "secret", true); },
        [](CPDH& h) { h.Setup("localhost", "admin", "Secret", true); },
        [](CPDH& h) { h.Setup("localhost", "admin", "secret", false); },
        [](CPDH& h) { h.SetCounterSource(counters::Source::Snmp); },
    };
    CPDH reference;
    reference.Setup("localhost", "admin", "secret", true);
    reference.SetCounterSource(counters::Source::Local);
    // Each change is applied to a fresh copy of the reference, so only one field differs.
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        CPDH other;
        other = reference;
        changes[i](other);
        EXPECT_FALSE(other == reference) << i;
    }
    CPDH same;
    same = reference;
    // An unchanged copy must still compare equal.
    EXPECT_TRUE(same == reference);
}

} // namespace

TEST_F(CollectorTest, ExporterWithoutProcessesKeepsSamplingWithoutTheList)
{
    // A node exporter has no Process object: the rounds go on, the process
    // list stays unavailable instead of failing the host (another source
    // without the object still fails: see the failure table above).
    script->FailAt(CScriptedCounters::Op::ListItems, counters::CS_NO_OBJECT, 0, -1, "Process");
    CPDH host;
    host.Setup("127.0.0.1", "", "", false);
    // Exporter source: the missing Process object is accepted instead of failing the run.
    host.SetCounterSource(counters::Source::Exporter);
    host.EnableProcessList(true);
    host.StartThread(CM_MONITOR);
    ASSERT_TRUE(statuses.WaitFor(host.GetHostId(), HS_DATA_AVAILABLE, 1));
    EXPECT_FALSE(host.HasFailed());
    EXPECT_FALSE(host.IsProcessListAvailable());
    // Missing and unavailable are kept apart, so the window can say the list is missing.
    EXPECT_TRUE(host.IsProcessListMissing()) << "the window says so instead of an empty list";
    EXPECT_EQ(script->LastOptions().source, counters::Source::Exporter);
    // Asked once per connection, not again (and logged as an error) each round.
    const int listings = script->Calls(CScriptedCounters::Op::ListItems);
    // Two more sample rounds beyond the current count, waited for for at most 20 s.
    const std::uint32_t rounds = host.GetSnapshot()->m_nSampleCount + 2;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (host.GetSnapshot()->m_nSampleCount < rounds && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(host.GetSnapshot()->m_nSampleCount, rounds);
    // No listing calls in the later rounds: the missing object was asked for only while
    // connecting.
    EXPECT_EQ(script->Calls(CScriptedCounters::Op::ListItems), listings);
    Stop(host);
}
