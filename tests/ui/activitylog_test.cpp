// The Activity Log window on the offscreen platform: a host's entries newest
// first with their level, thread and time texts, the level filter, sorting,
// and saving the shown rows (replace and read-only questions included).

#include "alerts/host.h"
#include "app/appcore.h"
#include "engine/activitylog.h"
#include "persist/appsettings.h"
#include "support/scriptedprompt.h"
#include "ui/activitylogdlg.h"
#include "ui/mainwindow.h"
#include "ui/sortlist.h"
#include "uitestmain.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

using ui::CActivityLogDlg;

namespace {

std::string ReadAll(const std::filesystem::path& path)
{
    // Binary mode keeps the "\r\n" line ends of saved files unchanged, so the save tests can
    // compare them exactly.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ActivityLogTest : public ::testing::Test {
protected:
    // The calling thread is registered as the main thread before anything is logged, so its
    // entries get the " [M]" thread text. The Debug logging level makes the dialog's filter start
    // at Debug.
    void SetUp() override
    {
        CActivityLog::RegisterMainThread();
        AppSettingsData data;
        data.m_nLoggingLevel = LOG_DEBUG;
        AppSettings().Set(data);
        log.Error("first error");
        log.Info("connected");
        // The join makes the worker's entry land between "connected" and "second error", which is
        // the order every newest-first expectation relies on. Logging from another thread gives
        // that row a thread text without "[M]".
        std::thread([this] { log.Debug("worker detail %d", 7); }).join();
        log.Error("second error");
        // The folder name carries the process id, so test processes running at the same time never
        // share a folder.
        folder = std::filesystem::temp_directory_path() /
                 ("talvane-actlog-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }
    // Owner permissions on locked.txt come back first because the read-only test leaves it
    // owner_read. The error_code overloads keep tests without that file, or without the folder,
    // from throwing.
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::permissions(folder / "locked.txt", std::filesystem::perms::owner_all,
                                     ignored);
        std::filesystem::remove_all(folder, ignored);
    }

    // Returns one column's texts in the model's row order, which is the displayed, sorted order.
    // Columns are 0 level, 1 thread, 2 time and 3 message.
    static QStringList Column(CActivityLogDlg& dialog, int column)
    {
        const ui::CSortListModel& model = dialog.List().Model();
        QStringList texts;
        // Display order: the view's rows are the model's rows after sorting.
        for (int row = 0; row < model.rowCount(); ++row)
            texts << model.GetText(row, column);
        return texts;
    }

    // Records the file dialogs and questions the dialog raises, and hands back the files and
    // answers queued on it.
    CScriptedPrompt prompt;
    // Each test gets a fresh log holding the four entries written in SetUp.
    CActivityLog log{nullptr, LOG_DEBUG};
    std::filesystem::path folder;
};

TEST_F(ActivityLogTest, ListsTheHostsEntriesNewestFirst)
{
    CActivityLogDlg dialog("server-a", log);
    EXPECT_EQ(dialog.windowTitle(), "Activity Log [server-a]");
    EXPECT_EQ(dialog.LevelCombo().currentText(), "Debug");
    EXPECT_EQ(Column(dialog, 3),
              (QStringList{"second error", "worker detail 7", "connected", "first error"}));
    EXPECT_EQ(Column(dialog, 0), (QStringList{"Error", "Debug", "Info", "Error"}));
    const QStringList threads = Column(dialog, 1);
    EXPECT_TRUE(threads[0].endsWith(" [M]"));
    EXPECT_FALSE(threads[1].contains("[M]"));
    // The level cell of the newest row carries an icon in the decoration role.
    EXPECT_FALSE(
        dialog.List().Model().index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    const std::vector<CLogEntry> entries = log.GetEntries();
    // Row 0's time text must equal the log's own formatting of entries[0].
    EXPECT_EQ(Column(dialog, 2)[0].toStdString(), log.GetTimeText(entries[0]));
    EXPECT_EQ(dialog.List().Model().GetSortColumn(), 2);
    EXPECT_EQ(dialog.List().Model().GetSortOrder(), Qt::DescendingOrder);

    // Oldest first when sorted by time ascending.
    dialog.List().SortBy(2, Qt::AscendingOrder);
    EXPECT_EQ(Column(dialog, 3).front(), "first error");
}

TEST_F(ActivityLogTest, FilterShowsLevelsUpToTheChosenOne)
{
    struct Case {
        int level;
        QStringList messages;
    };
    // The combo index equals the level value. With no warning entries logged, the Warn and Error
    // cases show the same two rows.
    const Case cases[] = {
        {LOG_ERROR, {"second error", "first error"}},
        {LOG_WARN, {"second error", "first error"}},
        {LOG_INFO, {"second error", "connected", "first error"}},
        {LOG_DEBUG, {"second error", "worker detail 7", "connected", "first error"}},
    };
    CActivityLogDlg dialog("server-a", log);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        dialog.LevelCombo().setCurrentIndex(c.level);
        // setCurrentIndex alone does not emit activated in Qt, so the signal is emitted by hand to
        // run the dialog's filter handler.
        emit dialog.LevelCombo().activated(c.level);
        EXPECT_EQ(Column(dialog, 3), c.messages);
    }
    // The filter starts at the LoggingLevel setting.
    AppSettingsData data;
    data.m_nLoggingLevel = LOG_ERROR;
    AppSettings().Set(data);
    // A new dialog reads the LoggingLevel setting when it is built, so this one starts at Error.
    CActivityLogDlg errors("server-a", log);
    EXPECT_EQ(Column(errors, 3), (QStringList{"second error", "first error"}));
}

TEST_F(ActivityLogTest, SaveWritesTheShownRowsAndAsksBeforeReplacing)
{
    CActivityLogDlg dialog("server-a", log);
    dialog.LevelCombo().setCurrentIndex(LOG_ERROR);
    emit dialog.LevelCombo().activated(LOG_ERROR);
    const auto path = folder / "events.txt";
    // The queued path is what the save dialog returns, so OnSaveAs writes there without user
    // input.
    prompt.QueueFile(path.string());
    dialog.OnSaveAs();
    ASSERT_EQ(prompt.Dialogs().size(), 1u);
    EXPECT_EQ(prompt.Dialogs()[0].title, "Save Displayed List Entries");
    EXPECT_EQ(prompt.Dialogs()[0].filter, "Text Files (*.txt)");
    EXPECT_TRUE(prompt.Dialogs()[0].save);
    const std::string written = ReadAll(path);
    EXPECT_EQ(written.substr(0, written.find("\r\n")), "Level\tThread\tTime\tMessage");
    EXPECT_NE(written.find("\tsecond error\r\n"), std::string::npos);
    // The filter is at Error, so only the shown rows are written and the Info entry is absent.
    EXPECT_EQ(written.find("connected"), std::string::npos);
    // The file did not exist yet, so no replace question is asked.
    EXPECT_TRUE(prompt.Questions().empty());

    // Replacing: No keeps the file, Yes writes it.
    dialog.LevelCombo().setCurrentIndex(LOG_DEBUG);
    emit dialog.LevelCombo().activated(LOG_DEBUG);
    prompt.QueueAnswer(platform::IDNO);
    dialog.SaveTo(path.string());
    // Answering No must leave the file byte for byte as the first save wrote it.
    EXPECT_EQ(ReadAll(path), written);
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0].text,
              path.string() + " already exists.\nDo you want to replace it?");
    prompt.QueueAnswer(platform::IDYES);
    dialog.SaveTo(path.string());
    EXPECT_NE(ReadAll(path).find("connected"), std::string::npos);
}

TEST_F(ActivityLogTest, ReadOnlyFileIsNotWritten)
{
    const auto path = folder / "locked.txt";
    std::ofstream(path) << "keep";
    // With owner_read only, SaveTo must refuse and report an error instead of asking to replace.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    CActivityLogDlg dialog("server-a", log);
    dialog.SaveTo(path.string());
    EXPECT_EQ(ReadAll(path), "keep");
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0].text, path.string() + " is read only.");
    // The report is a plain error box with only OK, not a yes/no question.
    EXPECT_EQ(prompt.Questions()[0].flags, platform::MB_OK | platform::MB_ICONERROR);
}

TEST_F(ActivityLogTest, EmptyLogExportsTheTitleLineOnly)
{
    CActivityLog empty(nullptr, LOG_DEBUG);
    CActivityLogDlg dialog("idle", empty);
    EXPECT_EQ(dialog.List().Model().rowCount(), 0);
    const auto path = folder / "empty.txt";
    dialog.SaveTo(path.string());
    // Even with no rows, the header line and its "\r\n" are still written.
    EXPECT_EQ(ReadAll(path), "Level\tThread\tTime\tMessage\r\n");
}

// The host context menu's "Activity Log..." opens the selected host's log.
TEST(ActivityLogCommandTest, OpensTheLogOfTheSelectedHost)
{
    CScriptedPrompt prompt;
    // Default settings keep settings from earlier tests from carrying over into the main window.
    AppSettings().Set(AppSettingsData{});
    CAppCore core;
    auto window = std::make_unique<ui::CTalvaneDlg>(core);
    window->Initialise({});
    for (const char* name : {"server-a", "server-b"}) {
        CHost host;
        host.Setup(name, "", "", false);
        core.Session().AddHost(host);
    }
    // Only the second host, at session index 1, gets a log entry, so the dialog's messages show
    // which host's log opened.
    core.Session().GetHost(1)->m_log.Error("disk failure on %s", "server-b");
    window->RebuildHostList();
    int row = -1;
    // The list may order hosts differently from the session, so the row is found by its item data
    // (the session index) rather than assumed.
    for (int r = 0; r < window->HostList().Model().rowCount(); ++r) {
        if (window->HostList().Model().GetItemData(r) == 1)
            row = r;
    }
    ASSERT_GE(row, 0);
    window->HostList().SelectRows({row});
    window->ApplySelection();

    std::unique_ptr<QMenu> menu(window->BuildHostMenu());
    bool enabled = false;
    for (const QAction* action : menu->actions()) {
        // Menu actions carry their command id in data(), which identifies the Activity Log entry.
        if (action->data().toInt() == ui::ID_ACTIVITY_LOG)
            enabled = action->isEnabled();
    }
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(window->Action(ui::ID_SETTINGS)->isEnabled());

    QString title;
    QStringList messages;
    // RunCommand blocks while the dialog runs modally. This zero-delay timer fires inside that
    // modal loop, reads the dialog, then rejects it so RunCommand returns.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<CActivityLogDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        const ui::CSortListModel& model = dialog->List().Model();
        for (int r = 0; r < model.rowCount(); ++r)
            messages << model.GetText(r, 3);
        dialog->reject();
    });
    window->RunCommand(ui::ID_ACTIVITY_LOG);
    EXPECT_EQ(title, "Activity Log [server-b]");
    EXPECT_TRUE(messages.contains("disk failure on server-b"));
    EXPECT_TRUE(window->Shutdown());
}

TEST_F(ActivityLogTest, Screenshot)
{
    const char* target = std::getenv("TALVANE_SCREENSHOT_DIR");
    // The screenshot is taken only on request. Without the folder variable the test is skipped,
    // not failed.
    if (target == nullptr)
        GTEST_SKIP() << "TALVANE_SCREENSHOT_DIR not set";
    CActivityLogDlg dialog("server-a", log);
    dialog.show();
    // Posted events are processed so the shown dialog is laid out before it is grabbed.
    PumpPosted();
    EXPECT_TRUE(dialog.grab().save(QStringLiteral("%1/activitylog.png").arg(target)));
}

} // namespace

TALVANE_UI_TEST_MAIN
