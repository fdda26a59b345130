// Recording an event, the #TAG# expansion and the visual run's texts and
// calls. Dates are taken in UTC and times in the C locale, so the texts are
// fixed.

#include "alerts/notify.h"
#include "alerts/notifyrun.h"
#include "app/notifysettings.h"
#include "engine/activitylog.h"
#include "persist/appsettings.h"
#include "platform/tray.h"
#include "support/scriptedprompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// 2026-12-11 14:03:09 and 13:00:00 UTC.
constexpr std::time_t kTriggerTime = 1796997789;
constexpr std::time_t kConnectTime = 1796994000;

// Fixes the process-wide time zone and locale once before any test, because recorded dates and
// times are formatted from time_t values and the expected texts hold UTC times with English day
// and month names.
class FixedClockTextsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // tzset has to follow setenv so the C library rereads TZ; without it, conversions could
        // keep the zone read at startup.
        tzset();
        setenv("LC_ALL", "C", 1);
    }
};
// The namespace-scope initializer registers the environment before main runs, so no custom main is
// needed; gtest owns the object afterwards.
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new FixedClockTextsEnvironment);

// Memory rules take CT_USED and every other type takes CT_LOAD. Each resource type therefore gets
// a rule of its own counter kind, and the rest of the rule is the same for all of them.
CRule LoadRule(ResourceType type)
{
    CRule rule;
    rule.Set(type, type == RT_MEMORY ? CT_USED : CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 5, DT_SECONDS);
    return rule;
}

// Returns the text of every entry, of any level, oldest first. GetEntries lists the newest first,
// so each text is inserted at the front to reverse the order.
std::vector<std::string> InfoTexts(const CActivityLog& log)
{
    std::vector<std::string> texts;
    for (const CLogEntry& entry : log.GetEntries()) // newest first
        texts.insert(texts.begin(), entry.m_strText);
    return texts;
}

// Its dates and times differ from kTriggerTime and kConnectTime. When a test sees them in output,
// the text came from the stored event strings and not from the clock.
CNotificationEvent SampleEvent()
{
    CNotificationEvent event;
    event.strHostName = "db-server";
    event.strHostAddress = "10.0.0.5";
    event.strConnectDate = "Friday, December 11, 2026";
    event.strConnectTime = "13:00:00";
    event.strTriggerDate = "Saturday, December 12, 2026";
    event.strTriggerTime = "01:02:03";
    event.strResourceName = "1";
    event.strResourceType = "CPU";
    event.strCurrentValue = "91%";
    event.strAverageValue = "87%";
    event.nResourceIndex = 2;
    event.rule = LoadRule(RT_CPU);
    return event;
}

TEST(NotifyTags, ExpansionTable)
{
    const CNotificationEvent event = SampleEvent();
    const std::string rule = event.rule.m_strText;
    struct Case {
        std::string text;
        std::string expected;
    };
    // Tags match case-sensitively, and unknown or partial tags stay as they are. The search is by
    // plain substring, not by tokens split on '#'. In "##HOSTNAME##" the inner "#HOSTNAME#" is
    // found and the outer '#' remain. In "#HOST#HOSTNAME#IP#" the tag starting at offset 5 is
    // replaced, giving "#HOSTdb-serverIP#".
    const Case cases[] = {
        {"#HOSTNAME#|#HOSTIP#|#CONNECTDATE#|#CONNECTTIME#|#TRIGGERDATE#|#TRIGGERTIME#",
         "db-server|10.0.0.5|Friday, December 11, 2026|13:00:00|Saturday, December 12, "
         "2026|01:02:03"},
        {"#RESOURCENAME#|#RESOURCETYPE#|#CURRENTVALUE#|#AVERAGEVALUE#|#RULE#|#RESOURCEINDEX#",
         "1|CPU|91%|87%|" + rule + "|2"},
        {"#RULE# and #RULE#", rule + " and " + rule},
        {"#hostname# #HostName#", "#hostname# #HostName#"},
        {"#UNKNOWN# # ## #HOSTNAME", "#UNKNOWN# # ## #HOSTNAME"},
        {"##HOSTNAME##", "#db-server#"},
        {"#HOST#HOSTNAME#IP#", "#HOSTdb-serverIP#"},
        {"", ""},
        {"no tags at all", "no tags at all"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        ExpandTags(text, event);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(NotifyTags, ReplacementsAreSearchedByLaterTagsOnly)
{
    // Tags are expanded one after another in a fixed order. The hostname value brings in a #RULE#,
    // whose turn comes later, so it is expanded. The resource name brings in a #HOSTNAME#, whose
    // turn is already over, so it stays. A value equal to its own tag does not loop, because the
    // search resumes after each replacement.
    CNotificationEvent event = SampleEvent();
    // #RULE# comes after #HOSTNAME#, #HOSTNAME# before #RESOURCENAME#.
    event.strHostName = "x#RULE#y";
    event.strResourceName = "#HOSTNAME#";
    event.strCurrentValue = "#CURRENTVALUE#"; // must not loop
    std::string text = "#HOSTNAME# / #RESOURCENAME# / #CURRENTVALUE#";
    ExpandTags(text, event);
    EXPECT_EQ(text, "x" + event.rule.m_strText + "y / #HOSTNAME# / #CURRENTVALUE#");

    // The custom host command uses the same replacement with its two tags.
    std::string command = "rdp #HOSTIP# /v:#HOSTIP# #RULE#";
    // ReplaceTags works with any list of tag/value pairs. Every occurrence of a listed tag is
    // replaced, here #HOSTIP# twice. A tag not in the list, such as #RULE#, stays literal.
    const CTagValue tags[] = {{"#HOSTNAME#", "h"}, {"#HOSTIP#", "10.1.2.3"}};
    ReplaceTags(command, tags);
    EXPECT_EQ(command, "rdp 10.1.2.3 /v:10.1.2.3 #RULE#");
}

TEST(NotifyRecord, FillsTheEventAndWritesTheInfoEntry)
{
    struct Case {
        ResourceType type;
        std::int32_t index;
        std::vector<std::string> instances;
        const char* name;
        const char* typeText;
    };
    // The name is the host instance at the given index. Indexes out of range, including -1 and any
    // index into an empty list, give "Resource-Out-Of-Bound". Memory is the exception: its name is
    // the type text even with no instances.
    const Case cases[] = {
        {RT_CPU, 2, {"All", "0", "1"}, "1", "CPU"},
        {RT_CPU, 3, {"All", "0", "1"}, "Resource-Out-Of-Bound", "CPU"},
        {RT_DISK, 0, {"All", "C:"}, "All", "Disk Drive"},
        {RT_DISK, 1, {}, "Resource-Out-Of-Bound", "Disk Drive"},
        {RT_MEMORY, 0, {}, "Memory", "Memory"},
        {RT_NET, 1, {"All", "eth0"}, "eth0", "Network Interface"},
        {RT_NET, -1, {"All", "eth0"}, "Resource-Out-Of-Bound", "Network Interface"},
    };
    for (const Case& c : cases) {
        CActivityLog log(nullptr, LOG_DEBUG);
        CNotifyHost host;
        host.strHostName = "db-server";
        host.strAddress = "10.0.0.5";
        host.tConnectTime = kConnectTime;
        host.aInstances = c.instances;
        host.pLog = std::make_shared<CNotifyLog>(&log);
        CNotification block;
        const CRule rule = LoadRule(c.type);

        const CNotificationEvent event =
            RecordEvent(block, host, rule, c.index, "91%", "87%", kTriggerTime);

        SCOPED_TRACE(c.name);
        EXPECT_EQ(event.strResourceName, c.name);
        EXPECT_EQ(event.strResourceType, c.typeText);
        EXPECT_EQ(event.strHostName, "db-server");
        EXPECT_EQ(event.strHostAddress, "10.0.0.5");
        // The trigger texts come from kTriggerTime and the connect texts from host.tConnectTime,
        // both formatted in UTC.
        EXPECT_EQ(event.strTriggerDate, "Friday, December 11, 2026");
        EXPECT_EQ(event.strTriggerTime, "14:03:09");
        EXPECT_EQ(event.strConnectDate, "Friday, December 11, 2026");
        EXPECT_EQ(event.strConnectTime, "13:00:00");
        EXPECT_EQ(event.strCurrentValue, "91%");
        EXPECT_EQ(event.strAverageValue, "87%");
        EXPECT_EQ(event.nResourceIndex, c.index);
        EXPECT_TRUE(event.rule == rule);

        const CNotificationEvent stored = block.GetEvent();
        EXPECT_EQ(stored.strResourceName, event.strResourceName);
        EXPECT_EQ(stored.strTriggerTime, event.strTriggerTime);
        EXPECT_EQ(block.m_nCount.load(), 0u); // recording is not a run

        // There is exactly one entry. For the first case it reads "Resource '1' (index 2)
        // triggered on host 'db-server' (rule: ...)".
        EXPECT_EQ(InfoTexts(log), std::vector<std::string>{"Resource '" + std::string(c.name) +
                                                           "' (index " + std::to_string(c.index) +
                                                           ") triggered on host 'db-server' "
                                                           "(rule: " +
                                                           rule.m_strText + ")"});
    }
}

TEST(NotifyLogLink, EntriesAfterDetachAreDropped)
{
    auto log = std::make_unique<CActivityLog>(nullptr, LOG_DEBUG);
    auto link = std::make_shared<CNotifyLog>(log.get());
    link->Info("before %d", 1);
    EXPECT_EQ(InfoTexts(*log), std::vector<std::string>{"before 1"});

    // The host goes while a run still holds the link.
    link->Detach();
    log.reset();
    link->Info("after %s", "the host");
    link->Error("after %s", "the host");
}

// Records what the visual run asks of the notification area.
class RecordingTray : public platform::ITray {
public:
    // The tray installs itself as the platform tray for its lifetime and clears it on destruction.
    // Each loop iteration's tray gets only that iteration's calls, and no call reaches a destroyed
    // object.
    RecordingTray() { platform::SetTray(this); }
    ~RecordingTray() override { platform::SetTray(nullptr); }

    bool ShowBalloon(const std::string& text, const std::string& title, int iconKind,
                     int timeoutSeconds) override
    {
        // m_lock guards m_calls, so an append from a run's thread and the copy made in Calls
        // cannot race.
        std::lock_guard guard(m_lock);
        m_calls.push_back("balloon " + std::to_string(iconKind) + " " +
                          std::to_string(timeoutSeconds) + " [" + title + "] [" + text + "]");
        return true;
    }
    void SetIconList(const std::vector<int>& iconIds) override
    {
        std::string call = "icons";
        for (const int id : iconIds)
            call += " " + std::to_string(id);
        std::lock_guard guard(m_lock);
        m_calls.push_back(call);
    }
    void Animate(int stepMs, int durationSeconds) override
    {
        std::lock_guard guard(m_lock);
        m_calls.push_back("animate " + std::to_string(stepMs) + " " +
                          std::to_string(durationSeconds));
    }
    void ShowTriggeredDialog(const platform::TriggeredDialog& d) override
    {
        std::lock_guard guard(m_lock);
        m_calls.push_back("dialog [" + d.title + "] [" + d.hostName + "] [" + d.connected + "] [" +
                          d.triggered + "] [" + d.resourceName + "] [" + d.resourceType + "] [" +
                          d.values + "] [" + d.rule + "]");
    }
    // Returns a copy taken under the lock, so callers can compare it without holding m_lock.
    std::vector<std::string> Calls() const
    {
        std::lock_guard guard(m_lock);
        return m_calls;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
};

TEST(NotifyVisual, RunShowsWhatTheSettingsAsk)
{
    CNotificationEvent event = SampleEvent();
    event.strResourceName = "Memory";
    event.strResourceType = "Memory";
    event.nResourceIndex = 0;
    event.rule = LoadRule(RT_MEMORY);
    const std::string rule = event.rule.m_strText;

    // The balloon title and the dialog use the event's stored trigger strings, and the balloon
    // text ends with the rule text and a period. The icon list climbs from 155 to 160 and back
    // down to 156, ten ids in all.
    const std::string balloon =
        "balloon 2 10 [Triggered event at Saturday, December 12, 2026 (01:02:03)] "
        "[Host: db-server (10.0.0.5).\nResource: Memory (Memory index 0).\nRule: " +
        rule + ".]";
    const std::string icons = "icons 155 156 157 158 159 160 159 158 157 156";
    const std::string animate = "animate 100 30";
    const std::string dialog =
        "dialog [Memory triggered on db-server] [db-server (10.0.0.5)] [Friday, December 11, "
        "2026 (13:00:00)] [Saturday, December 12, 2026 (01:02:03)] [Memory (Memory index 0)] "
        "[Memory] [Current: 91%, Average: 87%] [" +
        rule + "]";

    struct Case {
        bool balloon, flash, dialog;
        std::vector<std::string> calls;
    };
    // The calls come in the order balloon, icon list, animation, dialog, each only when its
    // setting is on. Flashing sends both the icon list and the animation. With all three settings
    // off no call is made, yet the info entry is still written.
    const Case cases[] = {
        {true, true, true, {balloon, icons, animate, dialog}},
        {false, true, false, {icons, animate}},
        {true, false, true, {balloon, dialog}},
        {false, false, false, {}},
    };
    for (const Case& c : cases) {
        RecordingTray tray;
        CActivityLog log(nullptr, LOG_DEBUG);
        CNotifyFiring firing;
        firing.event = event;
        firing.settings = NotifySettingsFrom(AppSettingsData{});
        firing.settings.bDisplayBalloon = c.balloon;
        firing.settings.bFlashTray = c.flash;
        firing.settings.bDialogBox = c.dialog;
        firing.pLog = std::make_shared<CNotifyLog>(&log);

        RunVisual(firing);

        EXPECT_EQ(tray.Calls(), c.calls);
        EXPECT_EQ(InfoTexts(log),
                  std::vector<std::string>{"Visual notification executed for host 'db-server'"});
    }
}

TEST(NotifyVisual, BalloonTextsAreCutToTheAreaLimits)
{
    CNotificationEvent event = SampleEvent();
    // The title is cut to 63 bytes: "Triggered event at " is 19 bytes, which leaves 44 of the 70
    // 'd'. The text would be 6 + 240 + 5 x 2 = 256 bytes. It is cut to 254, so the fifth two-byte
    // sequence is dropped whole rather than keeping its first byte.
    event.strTriggerDate = std::string(70, 'd');
    // A multi-byte character across the text limit is dropped whole.
    event.strHostName = std::string(240, 'h') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    const CBalloonTexts texts = BalloonTextsOf(event);
    EXPECT_EQ(texts.strTitle, "Triggered event at " + std::string(44, 'd'));
    EXPECT_EQ(texts.strText, "Host: " + std::string(240, 'h') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(NotifyVisual, HeadlessTrayWritesOneLinePerBalloon)
{
    // CHeadlessTray prints one stdout line per balloon: the title, ": ", then the text with its
    // newline turned into a space. The icon list and the animation print nothing.
    platform::CHeadlessTray tray;
    testing::internal::CaptureStdout();
    tray.ShowBalloon("Host: a (1.2.3.4).\nRule: r.", "Triggered event at x (y)",
                     platform::NIIF_WARNING, 10);
    tray.SetIconList({155, 156});
    tray.Animate(100, 30);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Triggered event at x (y): Host: a (1.2.3.4). Rule: r.\n");

    // Without a dialog of its own the dialog is a plain OK message.
    CScriptedPrompt prompt;
    // The headless tray asks the scripted prompt a single question. Its text starts with the
    // dialog title followed by a blank line, and its buttons are OK only.
    tray.ShowTriggeredDialog(TriggeredDialogOf(SampleEvent()));
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0].text.substr(0, 29), "CPU triggered on db-server\n\nN");
    EXPECT_EQ(prompt.Questions()[0].flags & platform::MB_BUTTONMASK, platform::MB_OK);
}

TEST(NotifyAudio, PCSpeakerSweepCount)
{
    struct Case {
        std::uint32_t seconds;
        std::int64_t startMs;
        std::uint64_t sweeps;
    };
    // The cases fix the rule. Playback ends at the start of the whole second holding startMs, plus
    // seconds, and the time left is split into 125 ms sweeps, rounded up. From 7500 with 15 s, the
    // end is 22000, and 14500 ms gives 116 sweeps. From 5874 with 1 s, 126 ms gives 2 sweeps. Zero
    // seconds gives 0. The last case needs a 64-bit count: 4294967295 x 8.
    const Case cases[] = {
        {0, 1000, 0}, // no sound
        {0, 1999, 0},
        {1, 5000, 8}, // a whole second from the start of one: 8 x 125 ms
        {1, 5999, 1}, // the second is nearly over: one sweep, then it has passed
        {1, 5875, 1},
        {1, 5874, 2},
        {15, 7000, 120},
        {15, 7500, 116},
        {4294967295u, 0, 34359738360u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PCSpeakerSweepCount(c.seconds, c.startMs), c.sweeps)
            << c.seconds << " s from " << c.startMs;
}

} // namespace
