/*
 * Tests two record types: CTrigger, which ties a resource type, a resource index and a rule
 * identifier to a host pointer and an optional worker thread, and CNotification, which holds alert
 * switches, a recipient text, a count and the last event. The checks expect copies to carry only
 * identity or settings, never the host, thread, count or event. Destroying or overwriting a
 * trigger is expected to set the quit flag on its thread. Trigger lists are checked for copies
 * that keep order, for moves that do not stop threads, and for removal by rule that leaves the
 * other threads untouched.
 */
#include "alerts/notification.h"
#include "alerts/trigger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Host pointers are only stored and compared here, never followed.
alignas(std::max_align_t) char g_hostStorage[8];
// The pointer is non-null, so tests can tell an attached host from nullptr without building a
// CHost.
CHost* const kHost = reinterpret_cast<CHost*>(g_hostStorage);

// Makes a trigger look live: it gets kHost and a new thread object already marked running. The
// shared thread is returned so the test can still read its flags after the trigger is copied,
// moved or destroyed.
std::shared_ptr<CTriggerThread> Attach(CTrigger& trigger)
{
    auto thread = std::make_shared<CTriggerThread>();
    // No real thread runs, so the running flag is set by hand; IsRunning() on the trigger is
    // expected to report it.
    thread->m_bRunning = true;
    trigger.m_pHost = kHost;
    trigger.m_pThread = thread;
    return thread;
}

} // namespace

TEST(Trigger, CopyCarriesIdentityOnly)
{
    CTrigger running(RT_DISK, 2, "rule-a");
    const auto thread = Attach(running);
    ASSERT_TRUE(running.IsRunning());

    // Copy construction is expected to keep the resource type, index and rule id but drop the host
    // and thread, so the copy compares equal yet reports not running.
    const CTrigger copy(running);
    EXPECT_EQ(copy, running);
    EXPECT_EQ(copy.m_nResourceType, RT_DISK);
    EXPECT_EQ(copy.m_nResourceIndex, 2);
    EXPECT_EQ(copy.m_strRuleId, "rule-a");
    EXPECT_EQ(copy.m_pHost, nullptr);
    EXPECT_FALSE(copy.HasThread());
    EXPECT_FALSE(copy.IsRunning());

    CTrigger assigned;
    // Assignment into a default-constructed record is held to the same rule as copy construction.
    assigned = running;
    EXPECT_EQ(assigned, running);
    EXPECT_FALSE(assigned.HasThread());
    EXPECT_FALSE(thread->m_bQuit); // copying never stops the source's thread
}

TEST(Trigger, EqualityIsTheTriple)
{
    // The constructor and Set must build the same triple. Each case below changes one member,
    // including letter case and a trailing space in the rule id, so the id comparison is exact.
    const CTrigger base(RT_NET, 1, "rule-a");
    CTrigger set;
    set.Set(RT_NET, 1, "rule-a");
    EXPECT_EQ(set, base);
    EXPECT_FALSE(CTrigger(RT_CPU, 1, "rule-a") == base);
    EXPECT_FALSE(CTrigger(RT_NET, 0, "rule-a") == base);
    EXPECT_FALSE(CTrigger(RT_NET, 1, "Rule-A") == base);
    EXPECT_FALSE(CTrigger(RT_NET, 1, "rule-a ") == base);
}

TEST(Trigger, ListCopyKeepsOrder)
{
    std::vector<CTrigger> source{
        {RT_CPU, 0, "r1"}, {RT_NET, 2, "r2"}, {RT_CPU, 1, "r1"}, {RT_MEMORY, 0, "r3"}};
    for (CTrigger& t : source)
        Attach(t);
    // A whole-vector copy must keep element order (four entries, one rule repeated) and strip
    // every thread.
    const std::vector<CTrigger> copy = source;
    EXPECT_EQ(copy, source);
    for (const CTrigger& t : copy)
        EXPECT_FALSE(t.HasThread());
}

TEST(Trigger, DestructionAsksTheThreadToQuit)
{
    std::shared_ptr<CTriggerThread> thread;
    {
        CTrigger trigger(RT_CPU, 0, "rule-a");
        thread = Attach(trigger);
    }
    // The block outlives the record; the thread sees the request.
    EXPECT_TRUE(thread->m_bQuit);
    // The running flag is left true, so the destructor only posts the quit request and does not
    // mark the thread finished.
    EXPECT_TRUE(thread->m_bRunning);

    // Without a thread nothing is posted, and a request after the thread ended
    // on its own is harmless.
    CTrigger idle(RT_CPU, 0, "rule-a");
    // With no thread attached, RequestStop has nothing to signal and the record stays not running.
    idle.RequestStop();
    EXPECT_FALSE(idle.IsRunning());
    CTrigger ended(RT_CPU, 0, "rule-a");
    Attach(ended)->m_bRunning = false;
    ended.RequestStop();
    EXPECT_FALSE(ended.IsRunning());
}

TEST(Trigger, AssigningOverARunningRecordStopsItsThread)
{
    CTrigger target(RT_CPU, 0, "rule-a");
    const auto old = Attach(target);
    // Assigning a fresh record over an attached one is expected to set quit on the old thread and
    // leave the target holding the new triple and no thread.
    target = CTrigger(RT_CPU, 1, "rule-b");
    EXPECT_TRUE(old->m_bQuit);
    EXPECT_FALSE(target.HasThread());
    EXPECT_EQ(target, CTrigger(RT_CPU, 1, "rule-b"));
}

TEST(Trigger, ListChangesKeepOtherThreadsRunning)
{
    std::vector<CTrigger> triggers{
        {RT_CPU, 1, "gone"}, {RT_CPU, 2, "kept"}, {RT_CPU, 3, "gone"}, {RT_DISK, 1, "kept"}};
    std::vector<std::shared_ptr<CTriggerThread>> threads;
    for (CTrigger& t : triggers)
        threads.push_back(Attach(t));

    // Growth reallocates and moves the records.
    triggers.reserve(triggers.capacity() + 8);
    // Moving records during reallocation must not count as destroying them, so no thread has been
    // asked to quit.
    for (const auto& thread : threads)
        EXPECT_FALSE(thread->m_bQuit);

    // The rule id is matched exactly, so "Gone" finds nothing.
    EXPECT_TRUE(TriggersUseRule(triggers, "gone"));
    EXPECT_FALSE(TriggersUseRule(triggers, "Gone"));
    // The return value is the number of records removed: two of the four carry "gone".
    EXPECT_EQ(RemoveTriggersOfRule(triggers, "gone"), 2u);
    EXPECT_FALSE(TriggersUseRule(triggers, "gone"));

    const std::vector<CTrigger> expected{{RT_CPU, 2, "kept"}, {RT_DISK, 1, "kept"}};
    EXPECT_EQ(triggers, expected);
    // The threads vector keeps the original order: entries 0 and 2 belonged to removed records, 1
    // and 3 to kept ones.
    EXPECT_TRUE(threads[0]->m_bQuit);
    EXPECT_TRUE(threads[2]->m_bQuit);
    EXPECT_FALSE(threads[1]->m_bQuit);
    EXPECT_FALSE(threads[3]->m_bQuit);
    // The kept records still hold their own threads and host.
    EXPECT_EQ(triggers[0].m_pThread, threads[1]);
    EXPECT_EQ(triggers[1].m_pThread, threads[3]);
    EXPECT_EQ(triggers[1].m_pHost, kHost);
}

TEST(Notification, Defaults)
{
    const CNotification n;
    EXPECT_TRUE(n.m_bVisual);
    EXPECT_FALSE(n.m_bAudio);
    EXPECT_FALSE(n.m_bEmail);
    EXPECT_EQ(n.GetEmailRecipients(), "");
    EXPECT_EQ(n.m_nCount, 0u);
    const CNotificationEvent event = n.GetEvent();
    EXPECT_EQ(event.pHost, nullptr);
    EXPECT_EQ(event.nResourceIndex, 0);
    EXPECT_TRUE(event.strResourceName.empty());
}

TEST(Notification, CopyTakesTheFourSwitchesOnly)
{
    CNotification source;
    source.m_bAudio = true;
    source.m_bVisual = false;
    source.m_bEmail = true;
    source.SetEmailRecipients("ops@example.org; pager@example.org");
    source.m_nCount = 4;
    CNotificationEvent event;
    event.strResourceName = "eth0";
    event.pHost = kHost;
    source.SetEvent(event);

    CNotification target;
    target.m_nCount = 2;
    // The target starts with count 2 so the test can show that CopySettings leaves the count
    // alone. CopySettings, the copy constructor and assignment must each take the three switches
    // and the recipients, but not the event.
    target.CopySettings(source);
    const CNotification constructed(source);
    CNotification assigned;
    assigned = source;
    const CNotification* copies[] = {&target, &constructed, &assigned};
    for (const CNotification* n : copies) {
        EXPECT_TRUE(n->m_bAudio);
        EXPECT_FALSE(n->m_bVisual);
        EXPECT_TRUE(n->m_bEmail);
        EXPECT_EQ(n->GetEmailRecipients(), "ops@example.org; pager@example.org");
        EXPECT_TRUE(n->GetEvent().strResourceName.empty());
        EXPECT_EQ(n->GetEvent().pHost, nullptr);
        EXPECT_EQ(*n, source);
    }
    // CopySettings keeps the target's own count, while the copy constructor starts at 0 instead of
    // taking the source's 4.
    EXPECT_EQ(target.m_nCount, 2u);
    EXPECT_EQ(constructed.m_nCount, 0u);
}

TEST(Notification, ComparisonIgnoresTheLastEvent)
{
    CNotification base;
    base.SetEmailRecipients("ops@example.org");

    CNotification busy;
    busy.CopySettings(base);
    busy.m_nCount = 5;
    CNotificationEvent event;
    event.strCurrentValue = "97%";
    event.nResourceIndex = 3;
    busy.SetEvent(event);
    // Equality looks only at the four settings, so a count and a stored event do not make busy
    // differ from base.
    EXPECT_EQ(busy, base);

    // Builds a fresh copy of base, applies one change and reports whether equality broke. Each
    // call below changes one setting; recipients are compared exactly, including letter case and
    // an empty text.
    const auto differs = [&base](auto change) {
        CNotification other(base);
        change(other);
        return !(other == base);
    };
    EXPECT_TRUE(differs([](CNotification& n) { n.m_bAudio = true; }));
    EXPECT_TRUE(differs([](CNotification& n) { n.m_bVisual = false; }));
    EXPECT_TRUE(differs([](CNotification& n) { n.m_bEmail = true; }));
    EXPECT_TRUE(differs([](CNotification& n) { n.SetEmailRecipients("OPS@example.org"); }));
    EXPECT_TRUE(differs([](CNotification& n) { n.SetEmailRecipients(""); }));
}
