// The Find Computers window on the offscreen platform: rows per computer and
// "Searching..." per domain still being listed, the counters, the context
// menu, 57422 for a domain row, the selection kept across refreshes, the
// scanner stopped on close unless ScanNetworkHosts is on, a fresh start on
// reopening; and from the main window, the computer wsdd announces on the
// test LAN added through the host editor.

#include "alerts/host.h"
#include "app/appcore.h"
#include "persist/appsettings.h"
#include "platform/discovery/networkscanner.h"
#include "support/scripteddiscovery.h"
#include "support/scriptedprompt.h"
#include "ui/findcomputersdlg.h"
#include "ui/hostdlg.h"
#include "ui/mainwindow.h"
#include "ui/sortlist.h"
#include "uitestmain.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QTimer>

#include <memory>

using namespace std::chrono_literals;
using discovery::CNetworkScanner;
using ui::CFindComputersDlg;

namespace {

// One list row as its four column texts; the defaulted equality lets a whole vector of rows be
// compared in a single EXPECT_EQ.
struct RowText {
    std::string computer, domain, windows, description;
    bool operator==(const RowText&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a mismatched row as its
// four texts joined by "|".
void PrintTo(const RowText& row, std::ostream* out)
{
    *out << row.computer << "|" << row.domain << "|" << row.windows << "|" << row.description;
}

// Each test gets its own scanner, fed by a scripted discovery source, with background scanning
// switched off.
class FindComputersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ScanNetworkHosts starts off, so closing the window stops the scanner; the closing test
        // relies on this.
        AppSettingsData data;
        data.m_bScanNetworkHosts = 0;
        AppSettings().Set(data);
        // The scanner takes ownership of the source, and `source` keeps a raw pointer for later
        // scripting. The pointer stays valid only while `scanner` lives.
        auto owned = std::make_unique<CScriptedDiscovery>();
        source = owned.get();
        source->Change([](CScriptedDiscovery& s) {
            s.m_domains = {"WORKGROUP", "SLOWDOM"};
            s.m_computers["WORKGROUP"] = {ScriptedComputer("FILESERVER",
                                                           discovery::SV_TYPE_NT |
                                                               discovery::SV_TYPE_SERVER_NT |
                                                               discovery::SV_TYPE_DOMAIN_CTRL,
                                                           5, 0, "Main files"),
                                          ScriptedComputer("DESK7", 0, 0, 0, "Reception")};
            // SLOWDOM is held, so its listing never finishes. The window then shows it as a
            // "Searching..." row instead of computers.
            s.m_held = {"SLOWDOM"};
        });
        CNetworkScanner::Options options;
        // A 50 ms rescan lets scripted changes reach the list within a few rounds of the polling
        // loops.
        options.rescanInterval = 50ms;
        scanner = std::make_unique<CNetworkScanner>(std::move(owned), options);
    }

    // Reads columns 0 to 3 in model order, so the result follows whatever sort is current.
    static std::vector<RowText> Rows(CFindComputersDlg& dialog)
    {
        std::vector<RowText> rows;
        const ui::CSortListModel& model = dialog.List().Model();
        for (int r = 0; r < model.rowCount(); ++r)
            rows.push_back({model.GetText(r, 0).toStdString(), model.GetText(r, 1).toStdString(),
                            model.GetText(r, 2).toStdString(), model.GetText(r, 3).toStdString()});
        return rows;
    }

    // Returns the first row whose column 0 matches, or -1. It also finds the "Searching..." row,
    // since that text sits in column 0.
    static int RowOf(CFindComputersDlg& dialog, const std::string& computer)
    {
        const ui::CSortListModel& model = dialog.List().Model();
        for (int r = 0; r < model.rowCount(); ++r)
            if (model.GetText(r, 0).toStdString() == computer)
                return r;
        return -1;
    }

    // Builds a fresh context menu for the current selection and reports only its first action; the
    // unique_ptr deletes the menu afterwards.
    static bool MenuEnabled(CFindComputersDlg& dialog)
    {
        std::unique_ptr<QMenu> menu(dialog.CreateContextMenu());
        return menu->actions().front()->isEnabled();
    }

    // Refreshes until the list shows both WORKGROUP computers.
    static bool ShowsWorkgroup(CFindComputersDlg& dialog)
    {
        // Refresh is called on every poll, because the list changes only when it is refreshed. 3
        // rows means DESK7 and FILESERVER plus SLOWDOM's "Searching..." row.
        return PumpUntil([&] {
            dialog.Refresh();
            return dialog.List().Model().rowCount() == 3;
        });
    }

    CScriptedPrompt prompt;
    CScriptedDiscovery* source = nullptr;
    std::unique_ptr<CNetworkScanner> scanner;
};

TEST_F(FindComputersTest, ComputersAndSearchingRowsWithCounters)
{
    // Holding the domain listing keeps the window empty, so its placeholder text can be checked.
    source->Change([](CScriptedDiscovery& s) { s.m_bHoldDomains = true; });
    CFindComputersDlg dialog(*scanner);
    EXPECT_EQ(dialog.windowTitle(), "Find Computers");
    EXPECT_EQ(dialog.List().Model().rowCount(), 0);
    EXPECT_EQ(dialog.List().GetEmptyText(), "Finding computers on the network...");
    // The scanner is not started by the fixture, so this shows that opening the window starts it.
    EXPECT_TRUE(scanner->IsRunning());

    source->Change([](CScriptedDiscovery& s) { s.m_bHoldDomains = false; });
    // Sorted ascending on column 0: DESK7, FILESERVER, then "Searching..." ("D" < "F" < "S").
    // DESK7 has no type bits and shows "Unknown"; FILESERVER's NT server and domain controller
    // bits, with version 5.0, show "Windows 2000 Server [PDC]".
    ASSERT_TRUE(ShowsWorkgroup(dialog));
    dialog.List().SortBy(0, Qt::AscendingOrder);
    EXPECT_EQ(Rows(dialog),
              (std::vector<RowText>{
                  {"DESK7", "WORKGROUP", "Unknown", "Reception"},
                  {"FILESERVER", "WORKGROUP", "Windows 2000 Server [PDC]", "Main files"},
                  {"Searching...", "SLOWDOM", "", ""},
              }));
    // SLOWDOM counts as a domain while it is still being searched, but its row counts as no
    // computer.
    EXPECT_EQ(dialog.DomainCountText(), "2");
    EXPECT_EQ(dialog.ComputerCountText(), "2");

    // Once SLOWDOM is listed its row is replaced by its computers.
    source->Change([](CScriptedDiscovery& s) {
        s.m_computers["SLOWDOM"] = {ScriptedComputer("S1")};
        s.m_held.clear();
    });
    ASSERT_TRUE(PumpUntil([&] {
        dialog.Refresh();
        return RowOf(dialog, "S1") >= 0;
    }));
    EXPECT_EQ(RowOf(dialog, "Searching..."), -1);
    // 3 = DESK7, FILESERVER and SLOWDOM's S1.
    EXPECT_EQ(dialog.ComputerCountText(), "3");
}

TEST_F(FindComputersTest, AddToHostListOnlyForOneComputerRow)
{
    CFindComputersDlg dialog(*scanner);
    ASSERT_TRUE(ShowsWorkgroup(dialog));
    QStringList added;
    QObject::connect(&dialog, &CFindComputersDlg::AddHostRequested,
                     [&](const QString& name) { added << name; });

    // With no row selected, and then with two rows selected, the menu item is disabled. Calling
    // the handler anyway emits nothing.
    EXPECT_FALSE(MenuEnabled(dialog));
    dialog.List().SelectRows({0, 1});
    EXPECT_FALSE(MenuEnabled(dialog));
    dialog.OnAddToHostList();
    EXPECT_EQ(added.count(), 0);

    // A domain still being listed cannot be added (57422).
    dialog.List().SelectRows({RowOf(dialog, "Searching...")});
    // A single domain row enables the menu, but adding it shows an error box instead of emitting
    // AddHostRequested.
    EXPECT_TRUE(MenuEnabled(dialog));
    dialog.OnAddToHostList();
    EXPECT_EQ(added.count(), 0);
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0].text,
              "This domain is currently being searched and cannot be added.");
    EXPECT_EQ(prompt.Questions()[0].flags, platform::MB_OK | platform::MB_ICONERROR);

    // The selection stays on the computer across refreshes that re-sort.
    dialog.List().SortBy(0, Qt::DescendingOrder);
    dialog.List().SelectRows({RowOf(dialog, "DESK7")});
    source->Change([](CScriptedDiscovery& s) {
        s.m_computers["WORKGROUP"].insert(s.m_computers["WORKGROUP"].begin(),
                                          ScriptedComputer("ZETA"));
    });
    ASSERT_TRUE(PumpUntil([&] {
        dialog.Refresh();
        return RowOf(dialog, "ZETA") >= 0;
    }));
    // Exactly one row stays selected after the refreshes.
    const std::vector<int> selected = dialog.List().GetSelectedRows();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(dialog.List().Model().GetText(selected[0], 0), "DESK7");
    dialog.OnAddToHostList();
    EXPECT_EQ(added, QStringList{"DESK7"});
}

TEST_F(FindComputersTest, ClosingStopsTheScannerUnlessScanningInTheBackground)
{
    {
        CFindComputersDlg dialog(*scanner);
        ASSERT_TRUE(ShowsWorkgroup(dialog));
        // reject() closes the window the way Cancel would, inside a scope so the dialog is
        // destroyed before the checks.
        dialog.reject();
    }
    // With ScanNetworkHosts off, closing clears what the scanner found. The stop itself finishes
    // later, hence the polling.
    EXPECT_TRUE(scanner->Snapshot().empty());
    ASSERT_TRUE(PumpUntil([&] { return !scanner->IsRunning(); }));

    // Reopened: starts over from an empty list.
    source->Change([](CScriptedDiscovery& s) { s.m_bHoldDomains = true; });
    {
        CFindComputersDlg dialog(*scanner);
        EXPECT_EQ(dialog.List().Model().rowCount(), 0);
        EXPECT_EQ(dialog.DomainCountText(), "0");
        source->Change([](CScriptedDiscovery& s) { s.m_bHoldDomains = false; });
        ASSERT_TRUE(ShowsWorkgroup(dialog));

        // The setting is turned on while the window is open; only its value at closing time
        // decides whether the scan keeps running.
        AppSettingsData data = AppSettings().Get();
        data.m_bScanNetworkHosts = 1;
        AppSettings().Set(data);
        dialog.reject();
    }
    // The scanner keeps running and keeps both domains, WORKGROUP and the still-held SLOWDOM.
    EXPECT_TRUE(scanner->IsRunning());
    EXPECT_EQ(scanner->Snapshot().size(), 2u);
}

TEST_F(FindComputersTest, Screenshot)
{
    const char* target = std::getenv("TALVANE_SCREENSHOT_DIR");
    // The picture is only written when a target folder is given.
    if (target == nullptr)
        GTEST_SKIP() << "TALVANE_SCREENSHOT_DIR not set";
    source->Change([](CScriptedDiscovery& s) {
        // SLOWDOM is still held from SetUp, so the six rows awaited below are three OFFICE
        // computers, two local ones and one "Searching..." row.
        s.m_domains = {"OFFICE", "local", "SLOWDOM"};
        s.m_computers["OFFICE"] = {
            ScriptedComputer("FILESERVER", discovery::SV_TYPE_SERVER_UNIX, 4, 17,
                             "Samba file server"),
            ScriptedComputer("ACCOUNTS-PC", 0, 0, 0, "WSD Device ACCOUNTS-PC"),
            ScriptedComputer("OLDSERVER",
                             discovery::SV_TYPE_NT | discovery::SV_TYPE_SERVER_NT |
                                 discovery::SV_TYPE_DOMAIN_CTRL,
                             5, 2, "Domain controller")};
        // Setting systemName gives these two computers a system text of their own.
        discovery::ComputerInfo mac = ScriptedComputer("studio-mac", 0, 0, 0, "Studio Mac mini");
        mac.systemName = "macOS";
        discovery::ComputerInfo nas = ScriptedComputer("nas", 0, 0, 0, "Backup NAS");
        nas.systemName = "Linux";
        s.m_computers["local"] = {mac, nas};
    });
    CFindComputersDlg dialog(*scanner);
    ASSERT_TRUE(PumpUntil([&] {
        dialog.Refresh();
        return dialog.List().Model().rowCount() == 6;
    }));
    dialog.List().SortBy(1, Qt::AscendingOrder);
    dialog.List().SelectRows({RowOf(dialog, "ACCOUNTS-PC")});
    dialog.show();
    // Posted events are processed before grabbing, so the shown window is laid out when it is
    // captured.
    PumpPosted();
    EXPECT_TRUE(dialog.grab().save(QStringLiteral("%1/find-computers.png").arg(target)));
}

// An unset variable gives an empty string, which the test below treats as a missing service.
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The whole path from the Network menu with the program's own sources: wsdd's
// computer appears and goes through the host editor into the session.
TEST(FindComputersMainWindow, AddsTheAnnouncedComputerAsAHost)
{
    // The name of the computer that wsdd announces comes from the environment of the test
    // services.
    const std::string computer = Env("TALVANE_WSD_COMPUTER");
    ASSERT_FALSE(computer.empty()) << "the discovery test service is not running";
    CScriptedPrompt prompt;
    AppSettingsData data;
    data.m_bConnectAdd = 0;
    AppSettings().Set(data);
    CAppCore core;
    auto window = std::make_unique<ui::CTalvaneDlg>(core);
    ASSERT_TRUE(window->Action(ui::ID_FIND_COMPUTERS)->isEnabled());

    QString editorName;
    bool listed = false;
    // RunCommand opens the Find Computers window modally and does not return until it closes. The
    // test's steps therefore run from a zero-delay timer, queued beforehand, that fires inside the
    // modal loop.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<CFindComputersDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // Polls for up to 20 s and selects the computer's row as soon as it appears.
        listed = PumpUntil(
            [&] {
                const ui::CSortListModel& model = dialog->List().Model();
                for (int r = 0; r < model.rowCount(); ++r)
                    if (model.GetText(r, 0).toStdString() == computer) {
                        dialog->List().SelectRows({r});
                        return true;
                    }
                return false;
            },
            20s);
        if (listed) {
            // OnAddToHostList opens the host editor modally too, so its steps are queued the same
            // way before the call.
            QTimer::singleShot(0, [&] {
                auto* editor = qobject_cast<ui::CAddHostDlg*>(QApplication::activeModalWidget());
                ASSERT_NE(editor, nullptr);
                editorName =
                    editor->findChild<QComboBox*>(QStringLiteral("ctrl1102"))->currentText();
                // Unchecking ctrl1148 lets OK accept without running the connection verification.
                editor->findChild<QCheckBox*>(QStringLiteral("ctrl1148"))->setChecked(false);
                editor->OnOK();
            });
            dialog->OnAddToHostList();
        }
        // reject() is reached whether or not the computer was found, so RunCommand always returns.
        dialog->reject();
    });
    window->RunCommand(ui::ID_FIND_COMPUTERS);
    ASSERT_TRUE(listed);
    EXPECT_EQ(editorName.toStdString(), computer);
    ASSERT_EQ(core.Session().GetHostCount(), 1);
    EXPECT_EQ(core.Session().GetHost(0)->GetHostName(), computer);
    // ScanNetworkHosts is off: closing the window stopped the scan.
    EXPECT_TRUE(core.NetworkScanner().Snapshot().empty());
    EXPECT_TRUE(window->Shutdown());
}

// ScanNetworkHosts: the scanner runs from start-up on, and stops when the
// setting is switched off and applied.
TEST(FindComputersMainWindow, BackgroundScanFollowsTheSetting)
{
    CScriptedPrompt prompt;
    AppSettingsData data;
    data.m_bScanNetworkHosts = 1;
    AppSettings().Set(data);
    // The setting is saved, not only set, before Start, and the save must report 0.
    ASSERT_EQ(AppSettings().Save(), 0);
    CAppCore core;
    core.Start(TALVANE_BINARY);
    // With the setting on, Start alone has the scanner running; no window was opened.
    EXPECT_TRUE(core.NetworkScanner().IsRunning());
    data = AppSettings().Get();
    data.m_bScanNetworkHosts = 0;
    AppSettings().Set(data);
    // Applying the switched-off setting stops the scanner. The stop is not immediate, hence the
    // polling.
    core.ApplySettings();
    EXPECT_TRUE(PumpUntil([&] { return !core.NetworkScanner().IsRunning(); }));
    // Shuts down the core started above before the test ends.
    core.Shutdown();
}

} // namespace

TALVANE_UI_TEST_MAIN
