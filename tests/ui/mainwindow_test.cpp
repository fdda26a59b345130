// The main window on the offscreen platform with hosts on the scripted
// counter provider: the empty list, live values and icons, the selection
// rules, the controls that refresh at once, the failure entry and balloon,
// the remove question, the keys that must not close the window and the mark
// of a host with a firing trigger.

#include "alerts/host.h"
#include "alerts/triggerstate.h"
#include "app/appcore.h"
#include "engine/collectorsettings.h"
#include "engine/reasons.h"
#include "persist/session.h"
#include "persist/windowstate.h"
#include "platform/prompt.h"
#include "support/childprocess.h"
#include "support/scriptedprompt.h"
#include "support/scriptedprovider.h"
#include "ui/icons.h"
#include "ui/mainwindow.h"
#include "ui/sortlist.h"
#include "ui/sparkline.h"
#include "ui/systemtray.h"
#include "uitestmain.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/wait.h>
#include <unistd.h>

using Op = CScriptedCounters::Op;
using ui::CTalvaneDlg;

namespace {

// 2^30 = 1073741824 bytes.
constexpr std::uint64_t kGiB = 1ull << 30;

// A child sleeping until it is ended (killed and reaped by the destructor).
struct SleepingChild {
    // Forks while the member is initialised, so the child exists before the constructor body runs.
    // In the child pid is 0; a failed fork leaves -1, which the destructor skips.
    pid_t pid = ::fork();
    SleepingChild()
    {
        // The child becomes "sleep 60". If exec fails it leaves with _exit(127), so it never runs
        // the rest of the test.
        if (pid == 0) {
            ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // A child still running at the end is killed and reaped, so no process outlives the test.
    ~SleepingChild()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The signal that ended it, 0 when it is still running after the limit.
    int WaitForEnd()
    {
        int status = 0;
        // WNOHANG lets PumpUntil poll without blocking the event loop. The loop has to keep
        // running for the window to send the signal.
        const bool ended = PumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended)
            return 0;
        // The child is reaped now, so the destructor must not kill or wait for this pid again. A
        // normal exit also returns 0.
        pid = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
};

// Each test gets a window over a fresh core. The prompt and the scripted counters are declared
// first, so they are built before the core and window and destroyed after them.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Default collector settings, then the scripted values the tests expect. A list of values
        // is served round by round; the sparkline test reads them back in that order.
        SetCollectorSettings(CollectorSettings{});
        script.AddStandardHost();
        script.SetCollectionsPerStep(2);
        script.SetValues("\\Memory\\Committed Bytes", {kGiB, 3 * kGiB});
        script.SetValues("\\Processor(_Total)\\% Processor Time", {37});
        script.SetValues("\\Processor(0)\\% Processor Time", {30});
        script.SetValues("\\Processor(1)\\% Processor Time", {44});
        script.SetValues("\\LogicalDisk(C:)\\Free Megabytes", {100});
        script.SetValues("\\LogicalDisk(D:)\\Free Megabytes", {300});
        script.SetValues("\\Network Interface(Adapter_One)\\Bytes Received/sec", {2048});
        script.SetValues("\\Network Interface(Loopback)\\Bytes Received/sec", {512});
        window = std::make_unique<CTalvaneDlg>(core);
        window->Initialise({});
    }

    // The script answers No to the save question, so Shutdown succeeds and the window is destroyed
    // before the members it depends on.
    void TearDown() override
    {
        // Nothing to save: the question is answered No by the script.
        EXPECT_TRUE(window->Shutdown());
        window.reset();
    }

    // Appends a host for `address` and optionally connects it.
    CHost& AddHost(const std::string& address, bool connect)
    {
        // The returned reference is the session's last host, not the local copy. After PostRebuild
        // and PumpPosted the list already shows the host.
        CHost host;
        host.Setup(address, "", "", false);
        core.Session().AddHost(host);
        CHost& added = *core.Session().GetHost(core.Session().GetHostCount() - 1);
        if (connect)
            added.Connect();
        window->PostRebuild();
        PumpPosted();
        return added;
    }

    // The three hosts of the sorting tests, the window shown: busy (the
    // standard values), idle (never connected) and calm (12 % CPU), both
    // connected ones with data.
    struct SortingHosts {
        CHost& busy;
        CHost& idle;
        CHost& calm;
    };
    SortingHosts AddSortingHosts()
    {
        script.AddStandardHost("127.0.0.3");
        script.SetValues("\\Processor(_Total)\\% Processor Time", {12}, "127.0.0.3");
        window->show();
        SortingHosts hosts{AddHost("127.0.0.1", true), AddHost("127.0.0.2", false),
                           AddHost("127.0.0.3", true)};
        WaitForData(hosts.busy);
        WaitForData(hosts.calm);
        return hosts;
    }

    // The hosts' indexes in the order the host list shows them.
    std::vector<int> HostOrder()
    {
        // Each row's item data is its host's session index, so the result shows the sort order by
        // host.
        const ui::CSortListModel& model = window->HostList().Model();
        std::vector<int> hosts;
        for (int row = 0; row < model.rowCount(); ++row)
            hosts.push_back(static_cast<int>(model.GetItemData(row)));
        return hosts;
    }

    // Waits until the host has completed a few rounds and the window shows it.
    void WaitForData(CHost& host, std::uint32_t rounds = 2)
    {
        // Waits for a snapshot with at least `rounds` samples, then refreshes so the window shows
        // them. A failed wait returns from this helper only; the test goes on.
        ASSERT_TRUE(PumpUntil([&] {
            return host.IsDataAvailable() && host.GetSnapshot()->m_nSampleCount >= rounds;
        }));
        window->Refresh();
    }

    // Returns -1 when the host has no row, for example when the filter hides it.
    int RowOf(const CHost& host)
    {
        const int index = HostIndex(host);
        for (int row = 0; row < window->HostList().Model().rowCount(); ++row)
            if (window->HostList().Model().GetItemData(row) == index)
                return row;
        return -1;
    }

    // Matches by address, so it finds this exact host object.
    int HostIndex(const CHost& host)
    {
        for (int i = 0; i < core.Session().GetHostCount(); ++i)
            if (core.Session().GetHost(i) == &host)
                return i;
        return -1;
    }

    // ApplySelection acts on the new selection at once instead of waiting for the window's own
    // handling. Posted events are then pumped so the detail panel follows.
    void Select(const std::vector<int>& rows)
    {
        window->HostList().SelectRows(rows);
        window->ApplySelection();
        PumpPosted();
    }

    template <class Widget> Widget* Ctrl(int id)
    {
        return window->findChild<Widget*>(QStringLiteral("ctrl%1").arg(id));
    }

    // Tests compare this cache key with that of a ResourceIcon to tell which icon a row shows.
    qint64 IconKey(int row) const
    {
        return window->HostList()
            .Model()
            .index(row, 0)
            .data(Qt::DecorationRole)
            .value<QIcon>()
            .cacheKey();
    }

    CScriptedPrompt prompt;
    CScriptedCounters script;
    CAppCore core;
    std::unique_ptr<CTalvaneDlg> window;
};

TEST_F(MainWindowTest, EmptySessionShowsHintAndProgramTooltip)
{
    // No hosts: the hint text, the program's name as the tray tooltip, and the Remove button
    // (1010) disabled.
    window->Refresh();
    EXPECT_EQ(window->HostList().Model().rowCount(), 0);
    EXPECT_EQ(window->HostList().GetEmptyText(), "Click 'Add' below to add hosts.");
    EXPECT_EQ(window->Tray().GetTooltip(), "Talvane");
    EXPECT_EQ(window->ProcessList().GetEmptyText(), "Retrieving information...");
    EXPECT_FALSE(Ctrl<QPushButton>(1010)->isEnabled());
    EXPECT_FALSE(Ctrl<QPushButton>(1008)->isEnabled());
    EXPECT_TRUE(Ctrl<QPushButton>(1003)->isEnabled());
}

TEST_F(MainWindowTest, HostsShowLiveValuesStatusesAndIcons)
{
    CHost& live = AddHost("127.0.0.1", true);
    CHost& idle = AddHost("127.0.0.2", false);
    WaitForData(live);

    // One connected host with data and one never connected. The tray counts only the monitored
    // one: "1 of 2".
    const int liveRow = RowOf(live);
    const int idleRow = RowOf(idle);
    const ui::CSortListModel& model = window->HostList().Model();
    EXPECT_EQ(model.GetText(liveRow, 0), QString::fromStdString(live.GetHostName()));
    EXPECT_EQ(model.GetText(liveRow, 1),
              QString::fromStdString(live.GetSnapshot()->GetCurrentText(CT_LOAD, 0)));
    EXPECT_EQ(IconKey(liveRow), ui::ResourceIcon(ui::IDI_HOST_DATA).cacheKey());
    EXPECT_EQ(model.GetText(idleRow, 1), "Disconnected...");
    EXPECT_EQ(IconKey(idleRow), ui::ResourceIcon(ui::IDI_HOST_OFF).cacheKey());
    EXPECT_EQ(window->Tray().GetTooltip(), "Monitoring 1 of 2 hosts");

    // A host that is connecting: the waiting icon and its status text.
    script.BlockConnect();
    idle.Connect();
    ASSERT_TRUE(script.WaitForBlockedConnect());
    window->Refresh();
    EXPECT_EQ(IconKey(RowOf(idle)), ui::ResourceIcon(ui::IDI_HOST_WAIT).cacheKey());
    EXPECT_EQ(model.GetText(RowOf(idle), 1), "Connecting...");
    script.ReleaseConnect();

    // The selected host's detail panel and processes follow the values.
    Select({RowOf(live)});
    // The process list fills in the background, so the test waits for its first rows.
    ASSERT_TRUE(PumpUntil([&] { return window->ProcessList().Model().rowCount() > 0; }));
    EXPECT_EQ(window->FieldText(1020),
              QString::fromStdString(live.GetSnapshot()->GetCurrentText(CT_LOAD, 0)));
    EXPECT_EQ(window->FieldText(1135), QString::fromStdString(live.GetOsName()));
    EXPECT_FALSE(window->FieldText(1145).isEmpty()); // uptime
    // Only the selected live host lists processes.
    EXPECT_TRUE(live.IsProcessListEnabled());
    EXPECT_FALSE(idle.IsProcessListEnabled());
}

// A host whose trigger fires gets the firing icon, a red name and a tooltip
// line naming the trigger; the mark goes with the trigger.
TEST_F(MainWindowTest, HostWithAFiringTriggerIsMarked)
{
    // CPU 1 at 95 % is above the rule's 90, so the trigger fires once data arrives.
    script.SetValues("\\Processor(1)\\% Processor Time", {95});
    CRule rule;
    rule.Set(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 0, DT_SECONDS);
    rule.SetClear(75, 0, DT_SECONDS);
    core.Session().GetRules().Add(rule);
    CHost& quiet = AddHost("127.0.0.2", false);
    // Triggers before connecting: a host added unconnected starts resolving
    // its name, and Connect does nothing while that runs.
    CHost watched;
    watched.Setup("127.0.0.1", "", "", false);
    // The host is set up with its trigger before it is added to the session and connected, for the
    // reason given above.
    watched.m_notification.m_bVisual = false;
    watched.AddTrigger(RT_CPU, 2, rule.m_strId);
    watched.m_bTriggersActive = 1;
    core.Session().AddHost(watched);
    CHost& live = *core.Session().GetHost(core.Session().GetHostCount() - 1);
    live.Connect();
    window->PostRebuild();
    WaitForData(live);

    const ui::CSortListModel& model = window->HostList().Model();
    const QString line = "Firing: Trigger when 'Load' is above 90% for 0 seconds (CPU 1)";
    // The firing state comes from the host's collection, so each poll refreshes the window before
    // reading the row's warning.
    ASSERT_TRUE(PumpUntil([&] {
        window->Refresh();
        return model.GetRowWarning(RowOf(live)) == line;
    })) << model.GetRowWarning(RowOf(live)).toStdString();
    const QModelIndex name = model.index(RowOf(live), 0);
    EXPECT_EQ(IconKey(RowOf(live)), ui::ResourceIcon(ui::IDI_HOST_FIRING).cacheKey());
    EXPECT_EQ(name.data(Qt::ToolTipRole).toString(), model.GetText(RowOf(live), 0) + "\n" + line);
    EXPECT_EQ(name.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
    EXPECT_EQ(model.GetRowWarning(RowOf(quiet)), "");
    EXPECT_FALSE(model.index(RowOf(quiet), 0).data(Qt::ForegroundRole).isValid());
    if (const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR")) {
        window->show();
        PumpPosted();
        window->grab().save(QStringLiteral("%1/main-window-firing.png").arg(folder));
    }

    // Without the trigger the host is back to its plain icon and tooltip.
    live.RemoveTrigger(RT_CPU, 2, rule.m_strId);
    ASSERT_TRUE(PumpUntil([&] {
        window->Refresh();
        return model.GetRowWarning(RowOf(live)).isEmpty();
    }));
    EXPECT_EQ(IconKey(RowOf(live)), ui::ResourceIcon(ui::IDI_HOST_DATA).cacheKey());
    EXPECT_EQ(model.index(RowOf(live), 0).data(Qt::ToolTipRole).toString(),
              model.GetText(RowOf(live), 0));
    EXPECT_FALSE(model.index(RowOf(live), 0).data(Qt::ForegroundRole).isValid());
}

TEST_F(MainWindowTest, SparklinesShowTheRecentRoundsWithUnknownValuesAsGaps)
{
    // The marker for an unknown round. It is stored as a round's value, as the check on rounds[1]
    // shows.
    constexpr std::uint64_t U = counters::kUnknownValue;
    // Memory in use: known, unknown, then known and rising to its peak.
    script.SetValues("\\Memory\\Committed Bytes", {kGiB, U, 3 * kGiB, 2 * kGiB});
    CHost& host = AddHost("127.0.0.1", true);
    // Wide enough for the lines: values keep their room first.
    window->resize(1600, 640);
    window->show();
    // Four rounds, so the 3 GiB round and one after it are in the history.
    WaitForData(host, 4);
    Select({RowOf(host)});
    window->Refresh();

    const auto* line = window->findChild<ui::CSparkline*>(QStringLiteral("spark1013"));
    ASSERT_NE(line, nullptr);
    const std::vector<history::SecondSample> rounds =
        host.GetHistory().GetSeconds(history::HV_USED, 0, 0, host.GetHistory().GetLastTime());
    ASSERT_GE(rounds.size(), 4U);
    ASSERT_EQ(rounds[1].value, U);
    // The unknown round breaks the line: a lone first point, then the rest.
    ASSERT_EQ(line->Segments().size(), 2U);
    EXPECT_EQ(line->Segments()[0].size(), 1);
    EXPECT_EQ(static_cast<std::size_t>(line->Segments()[1].size()), rounds.size() - 2);
    EXPECT_EQ(line->GetScaleMax(), 3 * kGiB);
    // Heights follow the values: the peak at the top, 1 GiB at a third.
    const double top = line->Segments()[1][0].y();
    const double bottom = line->height() - 1.0;
    EXPECT_NEAR(top, 1.0, 0.01);
    EXPECT_NEAR(line->Segments()[0][0].y(), bottom - (bottom - top) / 3, 0.01);
    EXPECT_LT(line->Segments()[0][0].x(), line->Segments()[1][0].x());
    // The newest round is at the right end of the five minutes.
    EXPECT_GT(line->Segments()[1].back().x(), line->width() - 3.0);
    // Every value has its line beside it, and new values move nothing.
    std::vector<QRect> before;
    // Every field with a sparkline. The positions of both the line and the label are compared
    // before and after one more round.
    const int ids[] = {1013, 1014, 1016, 1020, 1021, 1023, 1024, 1025, 1047, 1026, 1031, 1121};
    for (int id : ids) {
        const auto* other = window->findChild<ui::CSparkline*>(QStringLiteral("spark%1").arg(id));
        ASSERT_NE(other, nullptr) << id;
        EXPECT_GT(other->width(), 20) << id;
        before.push_back(other->geometry());
        before.push_back(Ctrl<QLabel>(id)->geometry());
    }
    // Waits until the sample count is one more than now, so a new round has come in.
    WaitForData(host, host.GetSnapshot()->m_nSampleCount + 1);
    PumpPosted();
    std::vector<QRect> after;
    for (int id : ids) {
        after.push_back(
            window->findChild<ui::CSparkline*>(QStringLiteral("spark%1").arg(id))->geometry());
        after.push_back(Ctrl<QLabel>(id)->geometry());
    }
    EXPECT_EQ(after, before);

    // A cleared selection clears the lines.
    Select({});
    // With nothing selected there is no host to draw, so every segment goes.
    EXPECT_TRUE(line->Segments().empty());
}

// Not a check: the picture of the README. Run with
// --gtest_also_run_disabled_tests and TALVANE_SCREENSHOT=<file.png>.
TEST_F(MainWindowTest, DISABLED_ScreenshotWithSparklines)
{
    const char* file = std::getenv("TALVANE_SCREENSHOT");
    const char* width = std::getenv("TALVANE_SCREENSHOT_WIDTH");
    if (file == nullptr)
        GTEST_SKIP() << "TALVANE_SCREENSHOT not set";
    CHost& host = AddHost("127.0.0.1", true);
    WaitForData(host, 2);
    Select({RowOf(host)});
    // Five minutes behind the live rounds, with a stretch of unknown values.
    using namespace history;
    // The history is written for each second from now − 299 to now − 3. The loop tries again, up
    // to three times, until the oldest written second is still in the history.
    for (int attempt = 0; attempt < 3; ++attempt) {
        host.GetHistory().Clear();
        const std::int64_t now = std::time(nullptr);
        for (std::int64_t t = now - 299; t < now - 2; ++t) {
            // x is the second's place in a five-minute cycle. Each wave adds a quicker wave with
            // 0.3 of its amplitude, and the sum is cut to an integer.
            const double x = static_cast<double>(t % 300);
            const auto wave = [&](double period, double base, double amplitude) {
                return static_cast<std::uint64_t>(base + amplitude * std::sin(x / period) +
                                                  amplitude * 0.3 * std::sin(x / 3.1));
            };
            // Load is unknown for the 19 seconds strictly between now − 140 and now − 120, so the
            // picture shows a gap.
            const bool gap = t > now - 140 && t < now - 120;
            std::vector<Entry> round;
            for (std::uint32_t p = 0; p < 3; ++p) {
                round.push_back({HV_LOAD, p, gap ? counters::kUnknownValue : wave(17.0, 45, 30)});
                round.push_back({HV_READ, p, wave(9.0, 400'000, 300'000)});
                round.push_back({HV_WRITE, p, wave(23.0, 900'000, 600'000)});
                round.push_back({HV_FREE_MB, p, 40'000 - static_cast<std::uint64_t>(x)});
                round.push_back({HV_RECEIVE, p, wave(5.0, 30'000, 20'000)});
                round.push_back({HV_SEND, p, wave(11.0, 8'000, 6'000)});
                round.push_back({HV_LINK, p, 1'000'000'000});
            }
            round.push_back(
                {HV_USED, 0,
                 wave(60.0, 2.2 * static_cast<double>(kGiB), 0.4 * static_cast<double>(kGiB))});
            round.push_back({HV_PAGES, 0, wave(7.0, 20, 14)});
            round.push_back({HV_PAGEFILE, 0, wave(80.0, 12, 3)});
            round.push_back({HV_PROCESSES, 0, wave(40.0, 180, 6)});
            round.push_back({HV_THREADS, 0, wave(40.0, 900, 40)});
            host.GetHistory().Record(t, round);
        }
        if (host.GetHistory().GetSeconds(HV_LOAD, 0, now - 299, now - 299).size() == 1)
            break;
    }
    // TALVANE_SCREENSHOT_WIDTH, if set, replaces the default width of 1600.
    window->resize(width != nullptr ? std::atoi(width) : 1600, 640);
    window->show();
    window->Refresh();
    PumpPosted();
    ASSERT_TRUE(window->grab().save(QString::fromLocal8Bit(file)));
}

TEST_F(MainWindowTest, TwoSelectedHostsLeaveOnlyRemoveEnabled)
{
    CHost& first = AddHost("127.0.0.1", true);
    CHost& second = AddHost("127.0.0.2", true);
    WaitForData(first);
    WaitForData(second);

    Select({RowOf(first)});
    EXPECT_EQ(window->GetSelectedHost(), HostIndex(first));
    EXPECT_TRUE(Ctrl<QPushButton>(1008)->isEnabled());
    EXPECT_TRUE(Ctrl<QCheckBox>(1049)->isEnabled());
    EXPECT_FALSE(window->FieldText(1013).isEmpty());

    // With two hosts selected there is no single selected host (-1). Only Remove stays enabled,
    // the detail groups are disabled, the fields empty, and neither host lists processes.
    Select({RowOf(first), RowOf(second)});
    EXPECT_EQ(window->GetSelectedHost(), -1);
    EXPECT_TRUE(Ctrl<QPushButton>(1010)->isEnabled());
    for (int id : {1008, 1035})
        EXPECT_FALSE(Ctrl<QPushButton>(id)->isEnabled()) << id;
    EXPECT_FALSE(Ctrl<QCheckBox>(1049)->isEnabled());
    EXPECT_EQ(Ctrl<QCheckBox>(1049)->text(), "Average values");
    EXPECT_FALSE(Ctrl<QGroupBox>(1094)->isEnabled());
    EXPECT_FALSE(Ctrl<QGroupBox>(1059)->isEnabled());
    EXPECT_EQ(Ctrl<QComboBox>(1041)->count(), 0);
    EXPECT_TRUE(window->FieldText(1013).isEmpty());
    EXPECT_TRUE(window->FieldText(1135).isEmpty());
    EXPECT_FALSE(first.IsProcessListEnabled());
    EXPECT_FALSE(second.IsProcessListEnabled());
}

TEST_F(MainWindowTest, DiskNetDisplayAndAverageChangesRefreshAtOnce)
{
    CHost& host = AddHost("127.0.0.1", true);
    WaitForData(host, 3);
    Select({RowOf(host)});
    PumpPosted();

    // The combo to change, the index to choose, and the field whose text must follow. Field 0
    // stands for the host list's value column at row 0, the only host.
    struct Case {
        int control;
        int choice;
        int field; // 0: the host list's value
        std::function<std::string()> expected;
    };
    const Case cases[] = {
        {1048, 1, 1047, [&] { return host.GetSnapshot()->GetCurrentText(CT_FREE, 1); }},
        {1046, 1, 1026, [&] { return host.GetSnapshot()->GetCurrentText(CT_RECEIVE, 1); }},
        {1056, CT_USED, 0, [&] { return host.GetSnapshot()->GetCurrentText(CT_USED, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        auto* combo = Ctrl<QComboBox>(c.control);
        ASSERT_GT(combo->count(), c.choice);
        const QString before =
            c.field != 0 ? window->FieldText(c.field) : window->HostList().Model().GetText(0, 1);
        // setCurrentIndex does not emit activated, which is sent only on user interaction, so the
        // test emits it itself.
        combo->setCurrentIndex(c.choice);
        emit combo->activated(c.choice);
        PumpPosted();
        const QString after =
            c.field != 0 ? window->FieldText(c.field) : window->HostList().Model().GetText(0, 1);
        EXPECT_NE(after, before);
        EXPECT_EQ(after, QString::fromStdString(c.expected()));
    }
    // The disk and network choices are stored on the host; the display choice is kept by the
    // window.
    EXPECT_EQ(host.m_view.m_nComboDisk, 1);
    EXPECT_EQ(host.m_view.m_nComboNet, 1);
    EXPECT_EQ(window->GetDisplaySelection(), CT_USED);
    // The committed bytes end at 3 GiB, shown as "3.00 GB" once the display shows memory in use.
    EXPECT_EQ(window->HostList().Model().GetText(0, 1), "3.00 GB");

    // The average check box: averages at once, Link stays the current speed.
    ASSERT_NE(host.GetSnapshot()->GetAverageText(CT_USED, 0),
              host.GetSnapshot()->GetCurrentText(CT_USED, 0));
    Ctrl<QCheckBox>(1049)->click();
    PumpPosted();
    EXPECT_EQ(host.m_view.m_bCheckAverage, 1);
    EXPECT_EQ(window->FieldText(1013),
              QString::fromStdString(host.GetSnapshot()->GetAverageText(CT_USED, 0)));
    // The link speed field keeps the current value even while averages are shown.
    EXPECT_EQ(window->FieldText(1121),
              QString::fromStdString(host.GetSnapshot()->GetCurrentText(CT_LINK, 1)));
    EXPECT_TRUE(Ctrl<QCheckBox>(1049)->text().startsWith("Average values for last"));
}

TEST_F(MainWindowTest, FailedHostLogsFailureWithRetryAndShowsBalloon)
{
    script.AddStandardHost("127.0.0.9");
    script.FailAt(Op::Connect, counters::CS_NO_MACHINE, 0, -1, "", "127.0.0.9");
    CHost& host = AddHost("127.0.0.9", true);
    ASSERT_EQ(host.GetReconnectDelay(), kReconnectDelaySeconds);
    // Collects the host's error-level entries that name this address.
    const auto errors = [&] {
        std::vector<std::string> texts;
        for (const CLogEntry& entry : host.m_log.GetEntries())
            if (entry.m_nLevel == LOG_ERROR &&
                entry.m_strText.find("host '127.0.0.9'") != std::string::npos)
                texts.push_back(entry.m_strText);
        return texts;
    };
    ASSERT_TRUE(PumpUntil([&] { return !errors().empty(); }));
    const RunFailure result = host.GetRunFailure();
    const std::string failure = GetFailureText(result, "127.0.0.9");
    ASSERT_FALSE(failure.empty()) << static_cast<int>(result);
    // The entry is the failure text followed by the retry delay, which is 15 seconds here.
    EXPECT_EQ(errors().front(), failure + " Retrying in 15 seconds.");

    const ui::CSystemTray::Balloon balloon = window->Tray().GetLastBalloon();
    // The balloon carries the plain reason of the entries before it.
    EXPECT_EQ(reasons::LastReason(host.m_log), "not connected to 127.0.0.9");
    // The balloon joins the failure text and the last reason with a separator, then puts the retry
    // line on a new line.
    EXPECT_EQ(balloon.text.toStdString(),
              failure + " \xE2\x80\x94 not connected to 127.0.0.9\nRetrying in 15 seconds.");
    EXPECT_EQ(balloon.title.toStdString(), GetFailureTitle(result));
    EXPECT_EQ(balloon.iconKind, platform::NIIF_ERROR);
    EXPECT_EQ(balloon.timeoutSeconds, 10);
    // Disconnecting stops the retrying before teardown.
    host.Disconnect();
}

TEST_F(MainWindowTest, RemoveAsksFirstAndRemovesSelectedHosts)
{
    CHost& first = AddHost("127.0.0.1", false);
    CHost& second = AddHost("127.0.0.2", false);
    CHost& third = AddHost("127.0.0.3", false);
    // With nothing selected Remove asks nothing and removes nothing.
    window->OnRemove(); // nothing selected: no question
    EXPECT_TRUE(prompt.Questions().empty());

    const CHost* kept = &second;
    Select({RowOf(first), RowOf(third)});
    // No keeps all three hosts.
    prompt.QueueAnswer(platform::IDNO);
    window->OnRemove();
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0].text, "Are you sure you want to remove the selected hosts?");
    EXPECT_EQ(prompt.Questions()[0].flags, platform::MB_YESNO | platform::MB_ICONQUESTION);
    EXPECT_EQ(core.Session().GetHostCount(), 3);

    // DEL in the host list asks the same question.
    prompt.QueueAnswer(platform::IDYES);
    // DEL in the host list goes through the same question. Yes removes the first and third hosts,
    // leaves the second as the only host, and clears the selection.
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QCoreApplication::sendEvent(&window->HostList(), &del);
    ASSERT_EQ(prompt.Questions().size(), 2u);
    EXPECT_EQ(prompt.Questions()[1].text, prompt.Questions()[0].text);
    ASSERT_EQ(core.Session().GetHostCount(), 1);
    EXPECT_EQ(core.Session().GetHost(0), kept);
    ASSERT_TRUE(PumpUntil([&] { return window->HostList().Model().rowCount() == 1; }));
    EXPECT_EQ(window->GetSelectedHost(), -1);
}

TEST_F(MainWindowTest, ProcessSelectionFollowsItsProcessAcrossRefreshes)
{
    // Base priorities, the processes list's first column.
    script.SetValues("\\Process(System)\\Priority Base", {8});
    script.SetValues("\\Process(svchost#0)\\Priority Base", {6});
    script.SetValues("\\Process(svchost#1)\\Priority Base", {9});
    script.SetValues("\\Process(explorer)\\Priority Base", {4});
    window->show();
    CHost& host = AddHost("127.0.0.1", true);
    WaitForData(host);
    Select({RowOf(host)});
    ui::CSortListCtrl& list = window->ProcessList();
    const ui::CSortListModel& model = list.Model();
    // Positions in the host's listing, which is sorted by name: System 0,
    // explorer 1, svchost 2 and 3.
    const auto position = [&](int row) { return model.GetItemData(row); };
    ASSERT_TRUE(PumpUntil([&] { return model.rowCount() == 4; }));
    // The first click on the numbers column sorts largest first, so the second svchost, at
    // position 3, comes to row 0.
    emit list.header()->sectionClicked(1); // numbers: largest first
    // The once-a-second refresh rewrites the rows.
    ASSERT_TRUE(PumpUntil([&] { return position(0) == 3; }));
    list.SelectRows({0}); // the second svchost

    // The second svchost drops from top to bottom, explorer goes on top.
    script.SetValues("\\Process(svchost#1)\\Priority Base", {2});
    script.SetValues("\\Process(explorer)\\Priority Base", {13});
    ASSERT_TRUE(PumpUntil([&] { return position(0) == 1 && position(3) == 3; }));
    ASSERT_EQ(list.GetSelectedRows().size(), 1u);
    const int selected = list.GetSelectedRows().front();
    EXPECT_EQ(model.GetText(selected, 0), "svchost");
    EXPECT_EQ(position(selected), 3);
    EXPECT_EQ(selected, 3);
}

TEST_F(MainWindowTest, ExporterWithoutProcessesSaysSoWhereTheFilterGoes)
{
    // A node exporter has no Process object.
    script.FailAt(Op::ListItems, counters::CS_NO_OBJECT, 0, -1, "Process");
    window->show();
    CHost& host = AddHost("127.0.0.1", false);
    host.SetCounterSource(counters::Source::Exporter);
    host.Connect();
    WaitForData(host);
    Select({RowOf(host)});
    QLineEdit& filter = window->ProcessFilter();
    ASSERT_TRUE(PumpUntil([&] { return !filter.isEnabled(); }));
    EXPECT_TRUE(filter.placeholderText().contains("exporter"))
        << filter.placeholderText().toStdString();
    EXPECT_EQ(window->ProcessList().Model().rowCount(), 0);

    // The same host from a source with processes: the filter and list return.
    script.ClearFailures();
    host.Disconnect();
    ASSERT_TRUE(PumpUntil([&] { return !host.IsRunning(); }));
    host.SetCounterSource(counters::Source::Local);
    host.Connect();
    ASSERT_TRUE(PumpUntil([&] { return host.IsProcessListAvailable(); }));
    ASSERT_TRUE(PumpUntil([&] { return filter.isEnabled(); }));
    EXPECT_EQ(filter.placeholderText(), "Filter processes");
    ASSERT_TRUE(PumpUntil([&] { return window->ProcessList().Model().rowCount() > 0; }));
}

TEST_F(MainWindowTest, HostValuesSortLargestFirstWithoutValuesLastAndShowWhole)
{
    const SortingHosts hosts = AddSortingHosts();
    CHost& busy = hosts.busy;
    CHost& idle = hosts.idle;
    CHost& calm = hosts.calm;
    ui::CSortListCtrl& list = window->HostList();
    // The first click sorts largest first: busy (37 %), calm (12 %). The second click reverses the
    // order. The idle host has no value and is last both ways.
    emit list.header()->sectionClicked(1);
    EXPECT_EQ(list.Model().GetSortOrder(), Qt::DescendingOrder);
    EXPECT_EQ(HostOrder(), (std::vector<int>{HostIndex(busy), HostIndex(calm), HostIndex(idle)}));
    emit list.header()->sectionClicked(1);
    EXPECT_EQ(HostOrder(), (std::vector<int>{HostIndex(calm), HostIndex(busy), HostIndex(idle)}));

    // The status text of a host without values fits its column whole, and
    // the name column makes room: no horizontal scrolling.
    PumpPosted();
    EXPECT_EQ(list.Model().GetText(RowOf(idle), 1), "Disconnected...");
    // The status column is at least as wide as its widest text, and both columns fit the viewport,
    // so no horizontal scrolling is needed.
    EXPECT_GE(list.header()->sectionSize(1),
              static_cast<QAbstractItemView&>(list).sizeHintForColumn(1));
    EXPECT_LE(list.header()->sectionSize(0) + list.header()->sectionSize(1),
              list.viewport()->width());
}

TEST_F(MainWindowTest, StartSessionIsTheUntitledConnectedExampleWithItsHostSelected)
{
    const std::string example = std::string(TALVANE_SOURCE_DIR) + "/examples/localhost.tvf";
    // The example is opened as an untitled session with its host connected and selected.
    window->OpenStartSession(example);
    ASSERT_TRUE(PumpUntil([&] { return window->GetSelectedHost() == 0; }));
    CSession& session = core.Session();
    ASSERT_EQ(session.GetHostCount(), 1);
    EXPECT_EQ(window->HostList().GetSelectedRows(), std::vector<int>{0});
    // Untitled: Save asks for a name instead of writing over the example.
    EXPECT_TRUE(session.GetFileName().empty());
    EXPECT_FALSE(session.IsModified());
    CHost& host = *session.GetHost(0);
    ASSERT_TRUE(PumpUntil([&] { return host.IsDataAvailable(); }));
    // The selection shows the host's values once they come.
    ASSERT_TRUE(PumpUntil([&] { return !window->FieldText(1020).isEmpty(); }));

    // A missing example leaves the session as it is.
    window->OpenStartSession(std::string(TALVANE_SOURCE_DIR) + "/examples/missing.tvf");
    EXPECT_EQ(session.GetHostCount(), 1);
}

TEST_F(MainWindowTest, EscapeAndReturnDoNotCloseTheWindow)
{
    window->show();
    bool finished = false;
    QObject::connect(window.get(), &QDialog::finished, [&] { finished = true; });
    // By default QDialog closes on Escape and uses Return for its default button. The window must
    // neither hide nor finish on either key, whether sent to itself, the host list or combo 1056.
    for (QWidget* target :
         {static_cast<QWidget*>(window.get()), static_cast<QWidget*>(&window->HostList()),
          static_cast<QWidget*>(Ctrl<QComboBox>(1056))}) {
        for (int key : {Qt::Key_Escape, Qt::Key_Return}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &press);
        }
    }
    PumpPosted();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(finished);
    EXPECT_FALSE(window->IsShutDown());
}

TEST_F(MainWindowTest, CancelledSaveQuestionKeepsTheWindowOpen)
{
    // The added host makes the session differ from what was saved, so Shutdown asks. Cancel keeps
    // the window and the host.
    AddHost("127.0.0.1", false); // the session now differs from its saved state
    prompt.QueueAnswer(platform::IDCANCEL);
    EXPECT_FALSE(window->Shutdown());
    EXPECT_FALSE(window->IsShutDown());
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0].text, "Do you want to save the current session?");
    EXPECT_EQ(core.Session().GetHostCount(), 1);
}

TEST_F(MainWindowTest, ExtraHostColumnsFromTheHeaderMenuSortWithUnknownsLastAndPersist)
{
    const SortingHosts hosts = AddSortingHosts();
    CHost& busy = hosts.busy;
    CHost& idle = hosts.idle;
    CHost& calm = hosts.calm;
    ui::CSortListCtrl& list = window->HostList();
    // As before by default: the name and the Display value only.
    for (int c = ui::HC_CPU; c < ui::HC_COUNT; ++c)
        EXPECT_FALSE(list.IsColumnShown(c)) << c;
    const int listWidth = list.width();

    // The header menu has one action per extra column. Action 0 is CPU and action 5 is Status, and
    // their stored names are "cpu" and "status".
    std::unique_ptr<QMenu> menu(list.CreateHeaderMenu());
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), ui::HC_COUNT - ui::HC_CPU);
    EXPECT_EQ(actions[0]->text(), "CPU");
    EXPECT_EQ(actions[5]->text(), "Status");
    actions[0]->trigger();
    actions[5]->trigger();
    EXPECT_TRUE(list.IsColumnShown(ui::HC_CPU));
    EXPECT_TRUE(list.IsColumnShown(ui::HC_STATUS));
    EXPECT_FALSE(list.IsColumnShown(ui::HC_USED));
    EXPECT_EQ(ReadShownColumns(kKeyMainWindow), (std::vector<std::string>{"cpu", "status"}));
    // The new columns take their width from the name column, so the list's width is unchanged.
    EXPECT_EQ(list.width(), listWidth); // the name column made room

    window->Refresh();
    EXPECT_EQ(list.Model().GetText(RowOf(busy), ui::HC_CPU), "37 %");
    EXPECT_EQ(list.Model().GetText(RowOf(idle), ui::HC_CPU), "");
    EXPECT_EQ(list.Model().GetText(RowOf(idle), ui::HC_STATUS), "Disconnected...");
    // Sorted by CPU, the host without data stays last in both directions, and a refresh keeps the
    // chosen order.
    emit list.header()->sectionClicked(ui::HC_CPU);
    EXPECT_EQ(HostOrder(), (std::vector<int>{HostIndex(busy), HostIndex(calm), HostIndex(idle)}));
    emit list.header()->sectionClicked(ui::HC_CPU);
    EXPECT_EQ(HostOrder(), (std::vector<int>{HostIndex(calm), HostIndex(busy), HostIndex(idle)}));
    // The refresh keeps that order.
    window->Refresh();
    EXPECT_EQ(HostOrder(), (std::vector<int>{HostIndex(calm), HostIndex(busy), HostIndex(idle)}));

    // Hidden again: the choice is kept and the list is as before.
    std::unique_ptr<QMenu> again(list.CreateHeaderMenu());
    again->actions()[0]->trigger();
    again->actions()[5]->trigger();
    EXPECT_FALSE(list.IsColumnShown(ui::HC_CPU));
    EXPECT_TRUE(ReadShownColumns(kKeyMainWindow).empty());

    // A stored choice shows its columns in the next window.
    WriteShownColumns(kKeyMainWindow, {"free", "send"});
    // The menus are released before the window they came from.
    menu.reset();
    again.reset();
    EXPECT_TRUE(window->Shutdown());
    window.reset();
    window = std::make_unique<CTalvaneDlg>(core);
    EXPECT_TRUE(window->HostList().IsColumnShown(ui::HC_FREE));
    EXPECT_TRUE(window->HostList().IsColumnShown(ui::HC_SEND));
    EXPECT_FALSE(window->HostList().IsColumnShown(ui::HC_CPU));
    // Clears the stored choice so later tests start with the default columns.
    WriteShownColumns(kKeyMainWindow, {});
}

TEST_F(MainWindowTest, HostFilterNarrowsTheListAndLetsAFilteredSelectionGo)
{
    // A long OS name in the detail panel must not change the widths of the three column groups.
    script.SetSystemValue("ProductName",
                          "Scripted Operating System Datacenter Edition with a long name");
    window->show();
    CHost& busy = AddHost("127.0.0.1", true);
    CHost& web = AddHost("Web-Server", false);
    CHost& db = AddHost("db-server", false);
    WaitForData(busy);
    // The three columns keep their widths when a host with long texts is
    // selected: nothing jumps.
    const auto widths = [&] {
        std::vector<int> result;
        for (int id : {1096, 1094})
            result.push_back(Ctrl<QGroupBox>(id)->width());
        result.push_back(Ctrl<QGroupBox>(1053)->width());
        return result;
    };
    PumpPosted();
    const std::vector<int> before = widths();
    Select({RowOf(busy)});
    ASSERT_EQ(window->GetSelectedHost(), HostIndex(busy));
    ASSERT_FALSE(window->FieldText(1020).isEmpty());
    window->Refresh();
    PumpPosted();
    EXPECT_EQ(widths(), before);
    const ui::CSortListModel& model = window->HostList().Model();

    QLineEdit& filter = window->HostFilter();
    filter.setText(QStringLiteral("SERVER")); // as typed: case does not matter
    PumpPosted();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(RowOf(busy), -1);
    EXPECT_EQ(window->GetSelectedHost(), -1);
    EXPECT_TRUE(window->FieldText(1020).isEmpty());
    filter.setText(QStringLiteral("web"));
    PumpPosted();
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.GetItemData(0), HostIndex(web));
    filter.setText(QStringLiteral("nothing like it"));
    PumpPosted();
    EXPECT_EQ(model.rowCount(), 0);
    filter.clear();
    PumpPosted();
    // Clearing the filter shows all three hosts again.
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_NE(RowOf(db), -1);

    // Ctrl+L goes to the filter.
    auto shortcuts = window->findChildren<QShortcut*>();
    const auto it = std::find_if(shortcuts.begin(), shortcuts.end(), [](QShortcut* shortcut) {
        return shortcut->key() == QKeySequence(QStringLiteral("Ctrl+L"));
    });
    ASSERT_NE(it, shortcuts.end());
    window->activateWindow();
    // The shortcut is triggered by emitting its signal. The filter then has the focus.
    emit(*it)->activated();
    EXPECT_TRUE(PumpUntil([&] { return filter.hasFocus(); }));
}

TEST_F(MainWindowTest, ProcessesShowIdAndUserFilterAndAreEndedAndRenicedOnThisComputer)
{
    SleepingChild child;
    ASSERT_GT(child.pid, 0);
    // A process that has gone: a child already reaped.
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    script.SetValues("\\Process(explorer)\\ID Process", {static_cast<std::uint64_t>(child.pid)});
    script.SetValues("\\Process(svchost#0)\\ID Process", {static_cast<std::uint64_t>(gone)});
    // svchost#1 has no known ID: its ID and owner cells are empty and it gets no process menu.
    script.SetValues("\\Process(svchost#1)\\ID Process", {counters::kUnknownValue});
    window->show();
    CHost& host = AddHost("127.0.0.1", true);
    WaitForData(host);
    Select({RowOf(host)});
    ui::CSortListCtrl& list = window->ProcessList();
    const ui::CSortListModel& model = list.Model();
    ASSERT_TRUE(PumpUntil([&] { return model.rowCount() == 4; }));
    const auto rowOf = [&](const QString& pid) {
        for (int row = 0; row < model.rowCount(); ++row)
            if (model.GetText(row, ui::PC_PID) == pid)
                return row;
        return -1;
    };
    const QString childPid = QString::number(child.pid);
    ASSERT_TRUE(PumpUntil([&] { return rowOf(childPid) >= 0; }));
    const int explorer = rowOf(childPid);
    EXPECT_EQ(model.GetText(explorer, ui::PC_NAME), "explorer");
    // The ID shows by default, the owner when chosen from the header menu.
    EXPECT_TRUE(list.IsColumnShown(ui::PC_PID));
    EXPECT_FALSE(list.IsColumnShown(ui::PC_USER));
    {
        std::unique_ptr<QMenu> columns(list.CreateHeaderMenu());
        // The process header menu has two actions; action 1 shows the owner. The choice is stored
        // under "ShownProcessColumns" and cleared again afterwards.
        ASSERT_EQ(columns->actions().size(), 2);
        columns->actions()[1]->trigger();
        EXPECT_TRUE(list.IsColumnShown(ui::PC_USER));
        EXPECT_EQ(ReadShownColumns(kKeyMainWindow, "ShownProcessColumns"),
                  (std::vector<std::string>{"-", "pid", "user"}));
        columns->actions()[1]->trigger();
        WriteShownColumns(kKeyMainWindow, {}, "ShownProcessColumns");
    }
    // The owner shown is the one ps reports for the child.
    EXPECT_EQ(model.GetText(explorer, ui::PC_USER).toStdString(), PsField("user", child.pid));
    // An unknown ID: no ID and no user, and sorted after every ID.
    list.SortBy(ui::PC_PID, Qt::AscendingOrder);
    EXPECT_EQ(model.GetText(3, ui::PC_PID), "");
    EXPECT_EQ(model.GetText(3, ui::PC_USER), "");
    list.SortBy(ui::PC_PID, Qt::DescendingOrder);
    EXPECT_EQ(model.GetText(3, ui::PC_PID), "");

    // The filter narrows the list as typed, case ignored.
    window->ProcessFilter().setText(QStringLiteral("SVC"));
    EXPECT_EQ(model.rowCount(), 2);
    for (int row = 0; row < model.rowCount(); ++row)
        EXPECT_EQ(model.GetText(row, ui::PC_NAME), "svchost");
    window->ProcessFilter().clear();
    EXPECT_EQ(model.rowCount(), 4);

    // Renice from the dialog, checked with ps.
    list.SelectRows({rowOf(childPid)});
    std::unique_ptr<QMenu> menu(window->BuildProcessMenu());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    // Triggering the renice action blocks in the input dialog's own loop. A timer started
    // beforehand finds that dialog every 10 ms, enters 7 and accepts.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        answer.stop();
        dialog->setIntValue(7);
        dialog->accept();
    });
    answer.start(10);
    menu->actions()[1]->trigger();
    // ps confirms the child's niceness is now 7.
    EXPECT_EQ(PsField("ni", child.pid), "7");

    // End after the question.
    prompt.QueueAnswer(platform::IDYES);
    // After Yes the child is sent SIGTERM, which WaitForEnd reports.
    menu->actions()[0]->trigger();
    ASSERT_FALSE(prompt.Questions().empty());
    EXPECT_EQ(prompt.Questions().back().text,
              "End process explorer (" + std::to_string(child.pid) + ")?");
    EXPECT_EQ(child.WaitForEnd(), SIGTERM);

    // A process that has gone: a clear message, nothing else happens.
    const QString gonePid = QString::number(gone);
    ASSERT_GE(rowOf(gonePid), 0);
    list.SelectRows({rowOf(gonePid)});
    prompt.QueueAnswer(platform::IDYES);
    // The reaped pid gives an error box with only OK, naming the pid.
    window->EndSelectedProcess();
    const auto questions = prompt.Questions();
    ASSERT_GE(questions.size(), 2u);
    EXPECT_EQ(questions.back().text, "No such process: ending process " + std::to_string(gone) +
                                         " failed, the process has ended");
    EXPECT_EQ(questions.back().flags, platform::MB_OK | platform::MB_ICONERROR);

    // Another computer's processes (an SNMP agent's) have no menu; neither
    // has a process without a known ID.
    host.SetCounterSource(counters::Source::Snmp);
    EXPECT_EQ(window->BuildProcessMenu(), nullptr);
    host.SetCounterSource(counters::Source::Automatic);
    EXPECT_NE(std::unique_ptr<QMenu>(window->BuildProcessMenu()), nullptr);
    list.SelectRows({rowOf(QString())});
    EXPECT_EQ(window->BuildProcessMenu(), nullptr);
}

// Not a check: the manual's picture of the extra host columns and the
// filters. Run with --gtest_also_run_disabled_tests and
// TALVANE_SCREENSHOT_DIR=<folder> (writes main-window-columns.png).
TEST_F(MainWindowTest, DISABLED_ScreenshotWithHostColumnsAndFilters)
{
    const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR");
    if (folder == nullptr)
        GTEST_SKIP() << "TALVANE_SCREENSHOT_DIR not set";
    // Four connected hosts with different loads, plus one never connected. Memory is load × 1 GiB
    // / 20, so 37 gives 1.85 GiB; receive is load × 3000 B/s.
    const std::vector<std::pair<std::string, std::uint64_t>> loads = {
        {"127.0.0.1", 37}, {"127.0.0.3", 12}, {"127.0.0.4", 81}, {"127.0.0.5", 4}};
    for (const auto& [address, load] : loads) {
        // This computer is the fixture's host of every address.
        const std::string host = address == "127.0.0.1" ? CScriptedCounters::kAnyHost : address;
        if (address != "127.0.0.1")
            script.AddStandardHost(address);
        script.SetValues("\\Processor(_Total)\\% Processor Time", {load}, host);
        script.SetValues("\\Memory\\Committed Bytes", {load * kGiB / 20}, host);
        script.SetValues("\\Network Interface(Adapter_One)\\Bytes Received/sec", {load * 3000},
                         host);
    }
    // Two processes of this test's own (their owner shows).
    script.SetValues("\\Process(svchost#0)\\ID Process", {static_cast<std::uint64_t>(getpid())});
    script.SetValues("\\Process(svchost#1)\\ID Process", {static_cast<std::uint64_t>(getppid())});
    script.SetValues("\\Process(svchost#0)\\Priority Base", {8});
    script.SetValues("\\Process(svchost#1)\\Priority Base", {8});
    window->resize(1400, 640);
    window->show();
    std::vector<CHost*> hosts;
    for (const auto& [address, load] : loads)
        hosts.push_back(&AddHost(address, true));
    AddHost("127.0.1.9", false);
    for (CHost* host : hosts)
        WaitForData(*host);
    std::unique_ptr<QMenu> menu(window->HostList().CreateHeaderMenu());
    // Shows the first, second and sixth extra columns. Both stored column choices are cleared at
    // the end so later runs start with the defaults.
    for (int column : {0, 1, 5})
        menu->actions()[column]->trigger();
    menu.reset();
    std::unique_ptr<QMenu> processMenu(window->ProcessList().CreateHeaderMenu());
    processMenu->actions()[1]->trigger(); // the owner
    window->HostFilter().setText(QStringLiteral("127.0.0"));
    PumpPosted();
    Select({RowOf(*hosts[0])});
    ASSERT_TRUE(PumpUntil([&] { return window->ProcessList().Model().rowCount() == 4; }));
    window->ProcessFilter().setText(QStringLiteral("svc"));
    emit window->HostList().header()->sectionClicked(ui::HC_CPU);
    window->Refresh();
    PumpPosted();
    const QString file =
        QString::fromLocal8Bit(folder) + QStringLiteral("/main-window-columns.png");
    ASSERT_TRUE(window->grab().save(file));
    processMenu.reset();
    WriteShownColumns(kKeyMainWindow, {});
    WriteShownColumns(kKeyMainWindow, {}, "ShownProcessColumns");
}

} // namespace

TALVANE_UI_TEST_MAIN
