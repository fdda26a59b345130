// Maintenance windows in the windows: the dialog that edits them, the host
// list's note with the window's end and the tooltip that carries it.

#include "alerts/host.h"
#include "ui/maintenancedlg.h"
#include "ui/mainwindow.h"
#include "ui/sortlist.h"
#include "uitestmain.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

#include <cstdlib>
#include <ctime>
#include <vector>

using ui::CMaintenanceDlg;

namespace {

// Finds a control by its object name, "ctrl" followed by the id. The result is nullptr when no
// child of that type has the name.
template <class Widget> Widget* Ctrl(QWidget& dialog, int id)
{
    return dialog.findChild<Widget*>(QStringLiteral("ctrl%1").arg(id));
}

} // namespace

TEST(MaintenanceDialog, AddsWindowsThatReadRefusesOthersAndRemoves)
{
    CMaintenanceWindow daily;
    // The dialog starts with this one window, which has the default mode.
    ASSERT_TRUE(ParseMaintenanceWindow("daily 22:00-02:00", daily));
    CMaintenanceDlg dialog({daily}, QStringLiteral("Maintenance Windows"));
    auto* list = Ctrl<QListWidget>(dialog, 1480);
    auto* text = Ctrl<QLineEdit>(dialog, 1481);
    auto* mode = Ctrl<QComboBox>(dialog, 1482);
    auto* error = Ctrl<QLabel>(dialog, 1485);
    // All four controls must exist before they are used below.
    ASSERT_TRUE(list && text && mode && error);
    ASSERT_EQ(list->count(), 1);
    // Each list line is the window's text, two spaces, and the mode in parentheses.
    EXPECT_EQ(list->item(0)->text(), "daily 22:00-02:00  (mute notifications)");

    // Hour 25 is not valid. OnAdd returns false, fills the error label and adds nothing.
    text->setText(QStringLiteral("weekly Sun 25:00-02:00"));
    EXPECT_FALSE(dialog.OnAdd());
    EXPECT_FALSE(error->text().isEmpty());
    EXPECT_EQ(dialog.Windows().size(), 1u);
    EXPECT_EQ(text->text(), "weekly Sun 25:00-02:00"); // kept for correcting

    text->setText(QStringLiteral("weekly Sun 03:00-04:00"));
    // Mode index 1 gives MM_PAUSE, shown as "pause collection". A valid entry also clears the
    // error label.
    mode->setCurrentIndex(1);
    EXPECT_TRUE(dialog.OnAdd());
    EXPECT_TRUE(error->text().isEmpty());
    ASSERT_EQ(dialog.Windows().size(), 2u);
    EXPECT_EQ(dialog.Windows()[1].nMode, MM_PAUSE);
    EXPECT_EQ(list->item(1)->text(), "weekly Sun 03:00-04:00  (pause collection)");

    // Removing row 0 leaves only the weekly window, now at index 0.
    list->setCurrentRow(0);
    dialog.OnRemove();
    ASSERT_EQ(dialog.Windows().size(), 1u);
    EXPECT_EQ(MaintenanceWindowText(dialog.Windows()[0]), "weekly Sun 03:00-04:00");
}

TEST(MaintenanceMark, NoteNamesTheModeAndTheEndAndJoinsTheTooltip)
{
    const std::time_t now = std::time(nullptr);
    // Turns an instant into local calendar fields. tm_year counts from 1900 and tm_mon from 0,
    // hence the additions.
    const auto local = [](std::time_t instant) {
        std::tm tm{};
        localtime_r(&instant, &tm);
        return CLocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
    };
    CMaintenanceWindow window;
    window.nKind = MW_ONCE;
    // A one-off window from ten minutes ago to an hour ahead, so "now" is inside it.
    window.from = local(now - 600);
    window.to = local(now + 3600);
    CHost host;
    // A host without windows has no note.
    EXPECT_EQ(ui::MaintenanceNote(host, now), "");
    host.m_maintenance.Set({window});
    // The note ends with the window's end as local time text.
    const QString end = QString::fromStdString(LocalTimeText(LocalInstant(window.to, false)));
    EXPECT_EQ(ui::MaintenanceNote(host, now), "Maintenance (notifications muted) until " + end);
    window.nMode = MM_PAUSE;
    host.m_maintenance.Set({window});
    EXPECT_EQ(ui::MaintenanceNote(host, now), "Maintenance (collection paused) until " + end);
    // Two hours later the window has ended, so there is no note.
    EXPECT_EQ(ui::MaintenanceNote(host, now + 7200), "");

    // A one-row model shows how the tooltip is built: the cell text, then the warning if there is
    // one, then the note, joined by line breaks. A note alone does not colour the row.
    ui::CSortListModel model;
    model.SetColumns({{"Name", Qt::AlignLeft, false}});
    model.SetRowCount(1);
    model.SetCell(0, 0, QStringLiteral("server"));
    model.SetRowNote(0, QStringLiteral("note"));
    EXPECT_EQ(model.index(0, 0).data(Qt::ToolTipRole).toString(), "server\nnote");
    EXPECT_FALSE(model.index(0, 0).data(Qt::ForegroundRole).isValid()); // not red
    model.SetRowWarning(0, QStringLiteral("Firing: x"));
    EXPECT_EQ(model.index(0, 0).data(Qt::ToolTipRole).toString(), "server\nFiring: x\nnote");
}

// Writes a picture of the dialog when TALVANE_SCREENSHOT_DIR is set.
TEST(MaintenanceDialog, Screenshot)
{
    // Skips unless TALVANE_SCREENSHOT_DIR is set. The dialog is shown and events are processed
    // before the grab.
    const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR");
    if (folder == nullptr)
        GTEST_SKIP() << "TALVANE_SCREENSHOT_DIR not set";
    std::vector<CMaintenanceWindow> windows;
    for (const char* text : {"daily 22:00-02:00", "weekly Sat,Sun 01:30-02:30",
                             "once 2026-12-24 18:00 - 2026-12-27 08:00"}) {
        CMaintenanceWindow window;
        ASSERT_TRUE(ParseMaintenanceWindow(text, window)) << text;
        windows.push_back(window);
    }
    // One window set to pause, so the picture shows both modes.
    windows[1].nMode = MM_PAUSE;
    CMaintenanceDlg dialog(windows, QStringLiteral("Maintenance Windows - fileserver"));
    dialog.show();
    QApplication::processEvents();
    EXPECT_TRUE(dialog.grab().save(QStringLiteral("%1/maintenance.png").arg(folder)));
}

TALVANE_UI_TEST_MAIN
