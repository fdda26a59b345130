// The Trace Route window on the offscreen platform, tracing the private
// three-hop network (tests/support/tracenet.sh): the rows of a finished
// trace, Refresh while a trace waits on the silent hop, the message for a
// name that does not resolve; and the host menu's Trace Route and host
// commands in the main window.

#include "alerts/host.h"
#include "app/appcore.h"
#include "persist/appsettings.h"
#include "support/scriptedprompt.h"
#include "support/testfiles.h"
#include "support/tracenet.h"
#include "ui/mainwindow.h"
#include "ui/sortlist.h"
#include "ui/traceroutedlg.h"
#include "uitestmain.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

#include <cstdlib>
#include <memory>

using ui::CTraceRouteDlg;

namespace {

// The fixture's network is static and shared: SetUpTestSuite builds it once before the first test
// and TearDownTestSuite drops it after the last, so every test traces over the same three hops,
// with hop 2 never answering.
class TraceRouteWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Building the network needs a namespace of the process's own; if entering it fails, the
        // assertion ends the suite's setup with the message instead of letting the traces run
        // against the real network.
        ASSERT_TRUE(EnterOwnNetwork()) << "needs root for a private network namespace";
        // The network object is made from the trace-network script, and Up has to succeed before
        // any test runs; its Error text is streamed into the failure so the reason shows.
        network = std::make_unique<CTraceNetwork>(TraceNetScript());
        ASSERT_TRUE(network->Up()) << network->Error();
    }
    // Resetting the pointer destroys the network once the last test of the suite has finished.
    static void TearDownTestSuite() { network.reset(); }

    // Reads one row of the dialog's list as the text of every column in column order, so a whole
    // hop can be compared with one QStringList.
    static QStringList Row(const CTraceRouteDlg& dialog, int row)
    {
        // Only the model's reading calls are used on the model reached through the cast.
        const ui::CSortListModel& model = const_cast<CTraceRouteDlg&>(dialog).List().Model();
        QStringList cells;
        for (int column = 0; column < model.columnCount(); ++column)
            cells << model.GetText(row, column);
        return cells;
    }
    // One row per hop the trace has reported so far.
    static int Rows(CTraceRouteDlg& dialog) { return dialog.List().Model().rowCount(); }

    // A short timeout (300, against the 60000 of the slow trace below) lets the silent hop's
    // probes give up quickly, so a whole trace ends within a PumpUntil wait.
    static platform::TraceOptions Quick()
    {
        platform::TraceOptions options;
        options.m_nTimeout = 300;
        return options;
    }

    static inline std::unique_ptr<CTraceNetwork> network;
};

TEST_F(TraceRouteWindowTest, ListsTheHopsOfAFinishedTrace)
{
    // No start call follows: constructing the dialog is enough for the trace to run, which the
    // title and empty text checks see before any pumping.
    CTraceRouteDlg dialog(kTraceTarget, nullptr, platform::IcmpEcho(), Quick());
    EXPECT_EQ(dialog.windowTitle(), "Trace Route [203.0.113.2]");
    EXPECT_EQ(dialog.List().GetEmptyText(), "Resolving IP address for host...");
    ASSERT_TRUE(PumpUntil([&] { return dialog.IsTraceDone(); }));
    // IsTraceDone can turn true while reports to the list are still queued; handling the posted
    // events first makes all three rows present.
    PumpPosted();
    ASSERT_EQ(Rows(dialog), 3);
    // Hop 2 never answers, so its address and each of its three times are "*".
    EXPECT_EQ(Row(dialog, 1), (QStringList{"2", "N/A", "*", "*", "*", "*"}));
    // Hops 1 and 3 answer: column 0 is the hop number (row 0 shows "1", row 2 shows "3") and
    // columns 3 to 5 hold one time per probe.
    for (const int row : {0, 2}) {
        const QStringList cells = Row(dialog, row);
        EXPECT_EQ(cells[0], QString::number(row + 1));
        EXPECT_EQ(cells[1], "N/A");
        for (int column = 3; column < 6; ++column)
            EXPECT_TRUE(cells[column].endsWith(" ms")) << cells[column].toStdString();
    }
    EXPECT_EQ(Row(dialog, 0)[2], kTraceHop1);
    EXPECT_EQ(Row(dialog, 2)[2], kTraceTarget);
    // The time columns are right-aligned.
    const auto& columns = dialog.List().Model().GetColumns();
    EXPECT_EQ(columns[3].alignment, Qt::AlignRight);
    EXPECT_EQ(columns[2].alignment, Qt::AlignLeft);
}

// The inner block destroys the first dialog before the second is built, so the widths can only
// reach the second one through what the first kept on its way out.
TEST_F(TraceRouteWindowTest, KeepsColumnWidths)
{
    {
        CTraceRouteDlg dialog("127.0.0.1", nullptr, platform::IcmpEcho(), Quick());
        dialog.List().setColumnWidth(1, 211);
        dialog.List().setColumnWidth(2, 97);
    }
    CTraceRouteDlg again("127.0.0.1", nullptr, platform::IcmpEcho(), Quick());
    EXPECT_EQ(again.List().columnWidth(1), 211);
    EXPECT_EQ(again.List().columnWidth(2), 97);
}

TEST_F(TraceRouteWindowTest, RefreshStartsAFreshListWithoutWaiting)
{
    // With a long timeout the trace sits on the silent hop 2.
    platform::TraceOptions slow;
    // With this timeout the trace is still waiting on hop 2 long after hop 1 is listed, so Refresh
    // meets a running trace.
    slow.m_nTimeout = 60000;
    auto dialog =
        std::make_unique<CTraceRouteDlg>(kTraceTarget, nullptr, platform::IcmpEcho(), slow);
    ASSERT_TRUE(PumpUntil([&] { return Rows(*dialog) == 1; }));
    // OnRefresh returns without waiting for the old trace: the list is empty at once and the old
    // trace is counted as retired instead.
    dialog->OnRefresh();
    EXPECT_EQ(Rows(*dialog), 0);
    EXPECT_EQ(dialog->RetiredCount(), 1u);
    ASSERT_TRUE(PumpUntil([&] { return Rows(*dialog) == 1; }));
    EXPECT_EQ(Row(*dialog, 0)[2], kTraceHop1);
    // The stopped trace ends by itself and is deleted.
    ASSERT_TRUE(PumpUntil([&] { return dialog->RetiredCount() == 0; }));
    EXPECT_EQ(Rows(*dialog), 1) << "the old trace's reports do not reach the list";
    // Closing stops the running trace; the window goes at once.
    dialog.reset();
}

TEST_F(TraceRouteWindowTest, UnresolvableNameShowsTheMessageAndCloses)
{
    // The scripted prompt records each message box instead of showing it, so the failure text can
    // be read back.
    CScriptedPrompt prompt;
    CTraceRouteDlg dialog("no-such-host.invalid", nullptr, platform::IcmpEcho(), Quick());
    dialog.show();
    // The dialog hides itself once resolution fails; the wait ends there, and the dialog is then
    // found rejected.
    ASSERT_TRUE(PumpUntil([&] { return !dialog.isVisible(); }));
    const auto questions = prompt.Questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].text, "Failed to resolve IP address for host 'no-such-host.invalid'.");
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(TraceRouteWindowTest, HostMenuOpensTraceRouteAndRunsHostCommands)
{
    // The custom command and the event viewer both name programs that do not exist, so both fail
    // and report through the prompt; the expected messages show #HOSTNAME# replaced by the host's
    // name.
    CScriptedPrompt prompt;
    AppSettingsData settings;
    settings.m_bCustomHostCmd = 1;
    settings.m_strCustomHostCmdName = "Open Console...";
    settings.m_strCustomHostCmdRun = "no-such-console --host #HOSTNAME#";
    settings.m_strEventViewerCmd = "no-such-viewer #HOSTIP#";
    AppSettings().Set(settings);
    CAppCore core;
    auto window = std::make_unique<ui::CTalvaneDlg>(core);
    window->Initialise({});
    CHost host;
    host.Setup("localhost", "", "", false);
    core.Session().AddHost(host);
    window->RebuildHostList();
    window->HostList().SelectRows({0});
    // ApplySelection makes the selected row count for the menu built next.
    window->ApplySelection();

    // The caller owns the menu built here; the unique_ptr deletes it at the end of the test.
    std::unique_ptr<QMenu> menu(window->BuildHostMenu());
    QStringList enabled;
    for (const QAction* action : menu->actions())
        if (action->isEnabled() && !action->isSeparator())
            enabled << action->text();
    // Only enabled, non-separator actions are collected; the custom command shows under its
    // configured name, last.
    EXPECT_EQ(enabled, (QStringList{"Connect", "Disconnect", "Remote Desktop Connect...",
                                    "Computer Management...", "Shared Folders...", "Services...",
                                    "Event Viewer...", "Trace Route...", "Activity Log...",
                                    "Open Console..."}));

    // The session resolves the host's address; the window and the management
    // tools use it.
    const CHost* added = core.Session().GetHost(0);
    // The event viewer message needs the resolved address, so the test waits for the session's
    // look-up.
    ASSERT_TRUE(PumpUntil([&] { return added->GetAddress() == "127.0.0.1"; }));
    // The rounds of the live host may have rebuilt the list meanwhile.
    window->HostList().SelectRows({0});
    window->ApplySelection();
    QString title;
    QStringList firstRow;
    bool opened = false;
    bool traced = false;
    // A timer of this scope: should no window open, its call dies with it.
    QTimer inWindow;
    inWindow.setSingleShot(true);
    // RunCommand runs the Trace Route window modally and returns only once it closes, so every
    // check on the window happens in this callback, which fires inside that window's own loop.
    QObject::connect(&inWindow, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<CTraceRouteDlg*>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        opened = true;
        title = dialog->windowTitle();
        // The hop's name arrives from its own look-up after the hop itself,
        // and the list shows it once the look-up's report has been handled.
        traced = PumpUntil([&] {
            return dialog->IsTraceDone() && Rows(*dialog) > 0 &&
                   Row(*dialog, 0)[1] != "Resolving..." && !Row(*dialog, 0)[1].isEmpty();
        });
        firstRow = Row(*dialog, 0);
        // Rejecting ends the modal loop, so RunCommand returns and the checks below can read what
        // the callback stored.
        dialog->reject();
    });
    inWindow.start(0);
    window->RunCommand(ui::ID_TRACE_ROUTE);
    ASSERT_TRUE(opened) << "no Trace Route window opened";
    EXPECT_TRUE(traced) << "trace not done: " << firstRow.join('|').toStdString();
    EXPECT_EQ(title, "Trace Route [127.0.0.1]");
    ASSERT_EQ(firstRow.size(), 6);
    EXPECT_EQ(firstRow[1], "localhost");
    EXPECT_EQ(firstRow[2], "127.0.0.1");

    // Each failing command asks one question, in the order run: the custom command names the host,
    // the event viewer its address, with a plain OK box.
    window->RunCommand(ui::ID_CUSTOM_COMMAND);
    window->RunCommand(ui::ID_EVENT_VIEWER);
    const auto questions = prompt.Questions();
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].text,
              "Failed to execute custom command 'no-such-console --host localhost'.");
    EXPECT_EQ(questions[1].text, "Failed to view remote event log for host '127.0.0.1'.");
    EXPECT_EQ(questions[1].flags, static_cast<unsigned>(platform::MB_OK));
    // Shutdown must succeed with the session's live host still present.
    EXPECT_TRUE(window->Shutdown());
}

TEST_F(TraceRouteWindowTest, Screenshot)
{
    const char* target = std::getenv("TALVANE_SCREENSHOT_DIR");
    // The screenshot is taken only when the folder is given; otherwise the test is skipped.
    if (target == nullptr)
        GTEST_SKIP() << "TALVANE_SCREENSHOT_DIR not set";
    CTraceRouteDlg dialog(kTraceTarget, nullptr, platform::IcmpEcho(), Quick());
    dialog.show();
    ASSERT_TRUE(PumpUntil([&] { return dialog.IsTraceDone(); }));
    PumpPosted();
    EXPECT_TRUE(dialog.grab().save(QStringLiteral("%1/trace-route.png").arg(target)));
}

} // namespace

TALVANE_UI_TEST_MAIN
