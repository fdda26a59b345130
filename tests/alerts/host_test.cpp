// The host record: defaults, the process column, the trigger list and its
// identity rules, copying and comparing hosts, the connection test of the
// edit flow, the duplicate test, and starting and stopping trigger threads
// on a host that is not connected.

#include "alerts/host.h"
#include "alerts/triggerthread.h"
#include "engine/maintenance.h"
#include "support/collectorfixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Builds a CPU-load rule that holds above value percent for one minute. The host tests use only
// its id, which a trigger names and which StartTriggerThreads looks up in the rule list.
CRule MakeRule(std::int32_t value)
{
    CRule rule;
    rule.Set(RT_CPU, CT_LOAD, RD_ABOVE, value, VT_PERCENT, 1, DT_MINUTES);
    return rule;
}

// A host with every user choice set away from its default.
void Configure(CHost& host)
{
    // Setup takes the name, user, password and the login switch. Every value set here differs from
    // a new host's, so a field that copying or comparing dropped would show up as a difference in
    // the tests below.
    host.Setup("alpha", "admin", "secret", true);
    host.SetCounterSource(counters::Source::Snmp);
    host.m_view.m_bCheckAverage = 1;
    host.m_view.m_nComboCpu = 2;
    host.m_view.m_nComboDisk = 1;
    host.m_view.m_nComboNet = 3;
    host.SetSelComboProcesses(4);
    host.m_bTriggersActive = 2;
    // The disk trigger is added before the CPU one. The copy test then checks that this order is
    // kept rather than sorted.
    host.AddTrigger(RT_DISK, 1, "rule-b");
    host.AddTrigger(RT_CPU, 0, "rule-a");
    host.m_notification.m_bAudio = true;
    host.m_notification.m_bVisual = false;
    host.m_notification.m_bEmail = true;
    host.m_notification.SetEmailRecipients("ops@example.org");
}

} // namespace

TEST(Host, NewHostHasTheDefaults)
{
    CHost host;
    EXPECT_EQ(host.m_bTriggersActive.load(), 0);
    EXPECT_EQ(host.GetNumberOfTriggers(), 0);
    EXPECT_EQ(host.m_view.m_bCheckAverage, 0);
    EXPECT_EQ(host.m_view.m_nComboCpu, 0);
    EXPECT_EQ(host.m_view.m_nComboDisk, 0);
    EXPECT_EQ(host.m_view.m_nComboNet, 0);
    EXPECT_EQ(host.m_view.m_nComboProcesses, 0);
    EXPECT_EQ(host.GetCounterIndex(), 682u); // Base Priority
    EXPECT_TRUE(host.m_notification.m_bVisual);
    EXPECT_FALSE(host.m_notification.m_bAudio);
    EXPECT_FALSE(host.m_notification.m_bEmail);
    EXPECT_EQ(host.m_notification.m_nCount.load(), 0u);
    // A new host has no rule list until SetRuleList. Without one, StartTriggerThreads neither
    // drops nor starts anything, as the last test shows.
    EXPECT_EQ(host.GetRuleList(), nullptr);
}

TEST(Host, ProcessColumnSetsTheCounterOnlyForKnownPositions)
{
    CHost host;
    host.SetSelComboProcesses(1);
    EXPECT_EQ(host.m_view.m_nComboProcesses, 1);
    EXPECT_EQ(host.GetCounterIndex(), kProcessColumns[1].m_nCounterIndex);
    host.SetSelComboProcesses(11);
    EXPECT_EQ(host.GetCounterIndex(), kProcessColumns[11].m_nCounterIndex);
    // Positions 0 to 11 are known. An outside position such as 12 or -1 is still stored as given,
    // but it leaves the counter index at the last known column's, here column 11's.
    for (const int outside : {12, -1}) {
        host.SetSelComboProcesses(outside);
        EXPECT_EQ(host.m_view.m_nComboProcesses, outside);
        EXPECT_EQ(host.GetCounterIndex(), kProcessColumns[11].m_nCounterIndex);
    }
}

TEST(Host, TriggerListHoldsEachTripleOnce)
{
    CHost host;
    // Adding the same type, index and id a second time adds nothing, so the count stays at 1.
    EXPECT_EQ(host.AddTrigger(RT_CPU, 1, "rule-a"), 0);
    EXPECT_EQ(host.AddTrigger(RT_CPU, 1, "rule-a"), 0);
    EXPECT_EQ(host.GetNumberOfTriggers(), 1);
    host.AddTrigger(RT_CPU, 1, "Rule-A"); // ids compare exactly
    host.AddTrigger(RT_CPU, 2, "rule-a");
    host.AddTrigger(RT_NET, 1, "rule-a");
    ASSERT_EQ(host.GetNumberOfTriggers(), 4);

    // TriggerExists gives the trigger's position in the list, or -1 when no entry matches all
    // three parts.
    EXPECT_EQ(host.TriggerExists(RT_CPU, 1, "rule-a"), 0);
    EXPECT_EQ(host.TriggerExists(RT_CPU, 1, "Rule-A"), 1);
    EXPECT_EQ(host.TriggerExists(RT_NET, 1, "rule-a"), 3);
    EXPECT_EQ(host.TriggerExists(RT_DISK, 1, "rule-a"), -1);

    // Removing by triple returns 0 whether the entry was there or not. Only the count shows that
    // the removal of "Rule-A" took effect.
    EXPECT_EQ(host.RemoveTrigger(RT_CPU, 1, "Rule-A"), 0);
    EXPECT_EQ(host.RemoveTrigger(RT_DISK, 1, "rule-a"), 0); // absent: nothing happens
    ASSERT_EQ(host.GetNumberOfTriggers(), 3);
    EXPECT_EQ(host.TriggerExists(RT_CPU, 2, "rule-a"), 1);
    // After the earlier removal the list is CPU 1, CPU 2, NET 1, and removing position 0 leaves
    // two entries. A position must lie in 0..count-1, so 2 and -1 both give -1 and change nothing.
    EXPECT_EQ(host.RemoveTrigger(0), 0);
    EXPECT_EQ(host.RemoveTrigger(2), -1);
    EXPECT_EQ(host.RemoveTrigger(-1), -1);
    ASSERT_EQ(host.GetNumberOfTriggers(), 2);
    // Each removal moves the later entries down one position.
    EXPECT_EQ(host.m_aTriggers[0], CTrigger(RT_CPU, 2, "rule-a"));
    EXPECT_EQ(host.m_aTriggers[1], CTrigger(RT_NET, 1, "rule-a"));
}

TEST(Host, CopyTakesTheUsersChoicesAndComparesEqual)
{
    CHost source;
    Configure(source);
    // The count and event are set on the source only to show that assignment leaves them behind
    // while still comparing equal.
    source.m_notification.m_nCount = 4;
    CNotificationEvent event;
    event.strCurrentValue = "90 %";
    source.m_notification.SetEvent(event);

    CHost copy;
    // Assignment copies the user's choices, and the copied triggers carry no thread of their own.
    copy = source;
    EXPECT_TRUE(copy == source);
    EXPECT_EQ(copy.GetHostName(), "alpha");
    EXPECT_EQ(copy.GetPassword(), "secret");
    EXPECT_EQ(copy.GetCounterSource(), counters::Source::Snmp);
    EXPECT_EQ(copy.m_view.m_nComboProcesses, 4);
    EXPECT_EQ(copy.GetCounterIndex(), kProcessColumns[4].m_nCounterIndex);
    EXPECT_EQ(copy.m_bTriggersActive.load(), 2);
    ASSERT_EQ(copy.GetNumberOfTriggers(), 2);
    EXPECT_EQ(copy.m_aTriggers[0], CTrigger(RT_DISK, 1, "rule-b")); // order kept
    EXPECT_FALSE(copy.m_aTriggers[0].HasThread());
    EXPECT_EQ(copy.m_notification.GetEmailRecipients(), "ops@example.org");
    // Count and last event belong to the running host, not to its choices.
    EXPECT_EQ(copy.m_notification.m_nCount.load(), 0u);
    EXPECT_EQ(copy.m_notification.GetEvent().strCurrentValue, "");

    CHost editorCopy;
    // SetTriggers replaces the whole list with the given one, keeping its order.
    editorCopy.SetTriggers(source.m_aTriggers);
    EXPECT_EQ(editorCopy.m_aTriggers, source.m_aTriggers);
}

// What the host editor changes on a host whose connection stays must reach
// the host: the switches of the host-down alerts, the parent and the
// maintenance windows were once dropped there.
TEST(Host, EditWithoutNewConnectionTakesEveryEditedChoice)
{
    CHost host;
    Configure(host);
    CHost edited;
    // The edited copy changes only choices that need no new connection. The assertions before
    // ApplyEdit confirm that the hosts differ and that ConnectionDiffers gives 0.
    edited = host;
    edited.m_bHostDownAlerts = 1;
    edited.m_strParent = "router1";
    CMaintenanceWindow window;
    ASSERT_TRUE(ParseMaintenanceWindow("daily 22:00-02:00", window));
    edited.m_maintenance.Set({window});
    edited.m_notification.m_bWebhook = true;
    edited.m_notification.SetEmailRecipients("night@example.org");
    edited.m_bTriggersActive = 0;
    edited.SetTriggers({CTrigger(RT_MEMORY, 0, "rule-a")});
    ASSERT_FALSE(host == edited);
    ASSERT_EQ(host.ConnectionDiffers(edited), 0);

    // Because the hosts differed before the apply, equality afterwards shows that ApplyEdit took
    // every edited value onto the host.
    host.ApplyEdit(edited);
    EXPECT_TRUE(host == edited);
}

TEST(Host, RenamedParentKeepsItsChildren)
{
    CHost router, child, other, orphan;
    router.Setup("router1", "", "", false);
    child.m_strParent = "router1";
    other.m_strParent = "switch7";
    // The null entry, a host with another parent and a host with none are passed together. Only
    // the child naming "router1" has its parent renamed.
    std::vector<CHost*> hosts = {&router, &child, &other, &orphan, nullptr};
    RenameParent(hosts, "router1", "core-router");
    EXPECT_EQ(child.m_strParent, "core-router");
    EXPECT_EQ(other.m_strParent, "switch7");
    EXPECT_EQ(orphan.m_strParent, "");
}

TEST(Host, EveryChoiceTakesPartInTheComparison)
{
    // Each change moves exactly one choice away from the configured base. If the changed copy
    // still compared equal, that choice would be missing from ==.
    const std::vector<std::pair<const char*, std::function<void(CHost&)>>> changes = {
        {"host name", [](CHost& h) { h.Setup("beta", "admin", "secret", true); }},
        {"password", [](CHost& h) { h.Setup("alpha", "admin", "Secret", true); }},
        {"login", [](CHost& h) { h.Setup("alpha", "admin", "secret", false); }},
        {"source", [](CHost& h) { h.SetCounterSource(counters::Source::Local); }},
        {"average", [](CHost& h) { h.m_view.m_bCheckAverage = 0; }},
        {"cpu", [](CHost& h) { h.m_view.m_nComboCpu = 0; }},
        {"disk", [](CHost& h) { h.m_view.m_nComboDisk = 0; }},
        {"net", [](CHost& h) { h.m_view.m_nComboNet = 0; }},
        {"processes", [](CHost& h) { h.SetSelComboProcesses(5); }},
        {"triggers active", [](CHost& h) { h.m_bTriggersActive = 1; }},
        {"trigger order",
         [](CHost& h) {
             // Swapping the two triggers keeps the same set of entries, so the order alone has to
             // make the hosts differ.
             h.SetTriggers({h.m_aTriggers[1], h.m_aTriggers[0]});
         }},
        {"trigger removed", [](CHost& h) { h.RemoveTrigger(1); }},
        {"audio", [](CHost& h) { h.m_notification.m_bAudio = false; }},
        {"visual", [](CHost& h) { h.m_notification.m_bVisual = true; }},
        {"e-mail", [](CHost& h) { h.m_notification.m_bEmail = false; }},
        {"recipients", [](CHost& h) { h.m_notification.SetEmailRecipients("Ops@example.org"); }},
    };
    CHost base;
    Configure(base);
    for (const auto& [name, change] : changes) {
        CHost changed;
        changed = base;
        ASSERT_TRUE(changed == base) << name;
        change(changed);
        EXPECT_FALSE(changed == base) << name;
    }
    // The notification count is not part of the comparison: changing only the count keeps the
    // hosts equal.
    CHost eventOnly;
    eventOnly = base;
    eventOnly.m_notification.m_nCount = 3;
    EXPECT_TRUE(eventOnly == base);
}

class HostAddressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(EnsurePrivateNetwork())
            << "name lookups need a private network namespace (run under scripts/in-netns)";
    }

    // A host entered as "127.0.0.1": the run resolves its name to
    // "localhost" and keeps the address text.
    static void Resolve(CHost& host, const std::string& user, const std::string& password)
    {
        // The login switch is on exactly when a user is given, so Resolve(host, "", "") sets up a
        // host without login.
        host.Setup("127.0.0.1", user, password, !user.empty());
        // The thread started in CM_RESOLVE mode only resolves the name. The wait ends once the
        // host no longer reports running.
        host.StartThread(CM_RESOLVE);
        ASSERT_TRUE(WaitUntil([&] { return !host.IsRunning(); }));
        ASSERT_EQ(host.GetHostName(), "localhost");
        ASSERT_EQ(host.GetAddress(), "127.0.0.1");
    }
};

TEST_F(HostAddressTest, ConnectionDiffersOnlyForAnotherAddressLoginOrSource)
{
    CHost host;
    Resolve(host, "admin", "secret");

    struct Case {
        const char* name;
        const char* user;
        const char* password;
        bool login;
        counters::Source source;
        int differs;
    };
    // Either the resolved name or the kept address text counts as the same host, and the name is
    // compared with letter case, so "LOCALHOST" asks for a new connection. Any change of the login
    // switch, user, password or source also gives 1.
    const Case cases[] = {
        {"localhost", "admin", "secret", true, counters::Source::Automatic, 0},
        {"127.0.0.1", "admin", "secret", true, counters::Source::Automatic,
         0}, // the host's address
        {"127.0.0.2", "admin", "secret", true, counters::Source::Automatic, 1},
        {"LOCALHOST", "admin", "secret", true, counters::Source::Automatic, 1},
        {"localhost", "admin", "secret", false, counters::Source::Automatic, 1},
        {"localhost", "root", "secret", true, counters::Source::Automatic, 1},
        {"localhost", "admin", "Secret", true, counters::Source::Automatic, 1},
        {"localhost", "admin", "secret", true, counters::Source::Snmp, 1},
    };
    // Each case starts from a fresh copy of the resolved host, so only the case's own fields and
    // the added trigger and notification choices differ.
    for (const Case& c : cases) {
        CHost edited;
        edited = host;
        edited.Setup(c.name, c.user, c.password, c.login);
        edited.SetCounterSource(c.source);
        // Triggers and notifications never ask for a new connection.
        edited.m_bTriggersActive = 1;
        edited.AddTrigger(RT_CPU, 0, "rule-a");
        edited.m_notification.m_bEmail = true;
        EXPECT_EQ(host.ConnectionDiffers(edited), c.differs) << c.name << " " << c.user;
    }
}

TEST_F(HostAddressTest, DuplicateTestMatchesNameOrAddressText)
{
    CHost resolved;
    Resolve(resolved, "", "");
    CHost entered;
    entered.Setup("alpha", "", "", false);
    // The null entry must be skipped. The resolved host matches by its name or its address text;
    // the entered host matches only by the name it was given.
    std::vector<CHost*> hosts{&entered, nullptr, &resolved};

    EXPECT_TRUE(HostInList(hosts, "alpha"));
    EXPECT_TRUE(HostInList(hosts, "localhost"));
    EXPECT_TRUE(HostInList(hosts, "127.0.0.1"));
    // The name comparison is exact, so "Alpha" does not match "alpha".
    EXPECT_FALSE(HostInList(hosts, "Alpha"));
    EXPECT_FALSE(HostInList(hosts, "127.0.0.2"));
    // An empty list matches no name.
    EXPECT_FALSE(HostInList({}, "alpha"));
}

TEST(HostTriggers, StartDropsTriggersOfDeletedRulesAndResetsTheCountOnlyWhenActive)
{
    CRuleList rules;
    const CRule kept = MakeRule(80);
    const CRule other = MakeRule(90);
    rules.Add(kept);
    rules.Add(other);

    CHost host;
    host.SetRuleList(&rules);
    host.AddTrigger(RT_CPU, 0, kept.m_strId);
    // Two triggers name a rule that is not in the list. A start with triggers active drops both of
    // them and keeps the other two in their order.
    host.AddTrigger(RT_CPU, 1, "deleted-rule");
    host.AddTrigger(RT_CPU, 2, "deleted-rule");
    host.AddTrigger(RT_CPU, 3, other.m_strId);
    // The count is set to 5 so the test can tell whether a start resets it.
    host.m_notification.m_nCount = 5;

    host.StartTriggerThreads(); // inactive: nothing at all
    EXPECT_EQ(host.GetNumberOfTriggers(), 4);
    EXPECT_EQ(host.m_notification.m_nCount.load(), 5u);
    EXPECT_FALSE(host.m_aTriggers[0].HasThread());

    // Once triggers are active, the start drops the unknown triggers, sets the notification count
    // back to 0 and gives each kept trigger a thread that points back to this host.
    host.m_bTriggersActive = 1;
    host.StartTriggerThreads();
    ASSERT_EQ(host.GetNumberOfTriggers(), 2);
    EXPECT_EQ(host.m_aTriggers[0], CTrigger(RT_CPU, 0, kept.m_strId));
    EXPECT_EQ(host.m_aTriggers[1], CTrigger(RT_CPU, 3, other.m_strId));
    EXPECT_EQ(host.m_notification.m_nCount.load(), 0u);
    EXPECT_TRUE(host.m_aTriggers[0].HasThread());
    EXPECT_EQ(host.m_aTriggers[0].m_pHost, &host);

    // Not connected: the threads end by themselves, and a stop with wait
    // returns once they have.
    host.KillTriggerThreads(true);
    EXPECT_FALSE(host.m_aTriggers[0].IsRunning());
    EXPECT_FALSE(host.m_aTriggers[1].IsRunning());
    // Once this wait has returned, no trigger thread started here is left running into the orphan
    // case below.
    EXPECT_TRUE(WaitTriggerThreads(5s));

    // Without a rule list nothing is dropped or started.
    CHost orphan;
    orphan.m_bTriggersActive = 1;
    orphan.AddTrigger(RT_CPU, 0, "any");
    orphan.StartTriggerThreads();
    EXPECT_EQ(orphan.GetNumberOfTriggers(), 1);
    EXPECT_FALSE(orphan.m_aTriggers[0].HasThread());
}
