// The main window's commands: buttons, menus, the host context menu, the
// keyboard, the tray icon, hiding into the notification area, and the
// shutdown sequence.

#include "ui/mainwindow.h"

#include "alerts/host.h"
#include "app/ackcommand.h"
#include "app/appcore.h"
#include "app/hostcommands.h"
#include "persist/appsettings.h"
#include "platform/counters/counters.h"
#include "platform/processcontrol.h"
#include "platform/prompt.h"
#include "platform/version.h"
#include "ui/ackmenu.h"
#include "ui/activitylogdlg.h"
#include "ui/findcomputersdlg.h"
#include "ui/guiprompt.h"
#include "ui/guithread.h"
#include "ui/helpcommands.h"
#include "ui/hostdlg.h"
#include "ui/icons.h"
#include "ui/logviewerdlg.h"
#include "ui/maintenancedlg.h"
#include "ui/settingsdlg.h"
#include "ui/sortlist.h"
#include "ui/strings.h"
#include "ui/systemtray.h"
#include "ui/traceroutedlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace ui {

namespace {

int Ask(unsigned id, unsigned flags)
{
    // Loads the string resource for the id and returns the button the user pressed, as a platform
    // code such as platform::IDYES.
    return platform::Prompt().Ask(LoadString(id), flags);
}

// Commands whose windows or tools this program does not have.
bool Unavailable(int)
{
    return false; // every command has its window or tool now
}

} // namespace

// --- menus ---------------------------------------------------------------------------

QAction* CTalvaneDlg::AddAction(QMenu* menu, int id, const QString& text,
                                const QKeySequence& shortcut)
{
    // The command id is kept as the action's data, so menu code can tell actions apart by id and
    // not by text.
    QAction* action = menu->addAction(text);
    action->setData(id);
    if (!shortcut.isEmpty()) {
        action->setShortcut(shortcut);
        // WindowShortcut makes the key fire only while this window is active, not from the chart
        // windows or dialogs it opens.
        action->setShortcutContext(Qt::WindowShortcut);
    }
    action->setEnabled(!Unavailable(id));
    connect(action, &QAction::triggered, this, [this, id] { RunCommand(id); });
    // m_actions lets Action look up an action by command id later. Action returns nullptr for any
    // id that was never added here.
    m_actions.emplace(id, action);
    return action;
}

QAction* CTalvaneDlg::Action(int id) const
{
    const auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

void CTalvaneDlg::BuildMenus(QMenuBar* bar)
{
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    AddAction(file, ID_FILE_NEW, QStringLiteral("&New"), QKeySequence(Qt::CTRL | Qt::Key_N));
    AddAction(file, ID_FILE_OPEN, QStringLiteral("&Open..."), QKeySequence(Qt::CTRL | Qt::Key_O));
    AddAction(file, ID_FILE_SAVE, QStringLiteral("&Save"), QKeySequence(Qt::CTRL | Qt::Key_S));
    AddAction(file, ID_FILE_SAVE_AS, QStringLiteral("Save &As..."));
    file->addSeparator();
    AddAction(file, ID_SETTINGS, QStringLiteral("&Settings..."));
    AddAction(file, ID_MAINTENANCE_ALL_HOSTS, QStringLiteral("&Maintenance for All Hosts..."));
    file->addSeparator();
    AddAction(file, ID_EXIT, QStringLiteral("E&xit"));
    QMenu* network = bar->addMenu(QStringLiteral("&Network"));
    AddAction(network, ID_FIND_COMPUTERS, QStringLiteral("&Find Computers..."),
              QKeySequence(Qt::CTRL | Qt::Key_F));
    QMenu* database = bar->addMenu(QStringLiteral("&Database"));
    AddAction(database, ID_APPLICATION_LOG, QStringLiteral("&Application Log..."),
              QKeySequence(Qt::CTRL | Qt::Key_A));
    AddAction(database, ID_REPORT_LOG, QStringLiteral("&Report Log..."),
              QKeySequence(Qt::CTRL | Qt::Key_R));
    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    AddAction(help, ID_CHECK_UPDATES, QStringLiteral("Check For &Updates..."));
    AddAction(help, ID_FEEDBACK, QStringLiteral("&Feedback..."));
    AddAction(help, ID_DOCUMENTATION, QStringLiteral("&Documentation..."),
              QKeySequence(Qt::Key_F1));
    AddAction(help, ID_ONLINE_SUPPORT, QStringLiteral("Online &Support..."));
    help->addSeparator();
    AddAction(help, ID_ABOUT, QStringLiteral("&About Talvane..."));

    // The tray menu (129).
    m_pTrayMenu = new QMenu;
    // Tray items only carry their id as data. Unlike AddAction they are not connected to
    // RunCommand here. The menu is handed to the tray in Initialise, whose Command signal is
    // connected to RunCommand.
    const auto trayItem = [this](int id, const QString& text) {
        QAction* action = m_pTrayMenu->addAction(text);
        action->setData(id);
        action->setEnabled(!Unavailable(id));
        return action;
    };
    trayItem(ID_MAXIMIZE, QStringLiteral("Maximize"));
    trayItem(ID_MINIMIZE, QStringLiteral("Minimize"));
    m_pTrayMenu->addSeparator();
    trayItem(ID_SETTINGS, QStringLiteral("&Settings..."));
    trayItem(ID_ABOUT, QStringLiteral("&About Talvane..."));
    // --- Acknowledge and snooze the last firing, while it is still firing.
    m_pTrayMenu->addSeparator();
    // The handler looks up the last firing again when it is triggered, so it acts on whatever is
    // last at that moment. It does nothing when there is none.
    const AckActions last =
        AddAckActions(m_pTrayMenu, QStringLiteral(" Last Firing"), false,
                      [this](const std::optional<CSnoozeSpan>& snooze) {
                          if (const std::optional<CFiringRef> firing = LastFiring())
                              AcknowledgeFiring(m_core.Session(), *firing, snooze);
                      });
    // Two aboutToShow slots are connected to this menu. This one enables the acknowledge actions
    // only while the last firing is still active, and UpdateTrayMenu, connected below, sets
    // Maximize and Minimize.
    connect(m_pTrayMenu, &QMenu::aboutToShow, this, [this, last] {
        const std::optional<CFiringRef> firing = LastFiring();
        last.SetEnabled(firing && FiringIsActive(m_core.Session(), *firing));
    });
    // ---
    m_pTrayMenu->addSeparator();
    trayItem(ID_EXIT, QStringLiteral("E&xit"));
    connect(m_pTrayMenu, &QMenu::aboutToShow, this, &CTalvaneDlg::UpdateTrayMenu);
}

void CTalvaneDlg::UpdateTrayMenu()
{
    // Maximize is enabled only while the window is hidden and not minimized, that is, in the tray.
    // Minimize is enabled only while the window is on screen and not minimized. A normal visible
    // window gives Maximize off and Minimize on.
    const bool shown = isVisible() && !isMinimized();
    for (QAction* action : m_pTrayMenu->actions()) {
        if (action->data().toInt() == ID_MAXIMIZE)
            action->setEnabled(!isVisible() && !isMinimized());
        else if (action->data().toInt() == ID_MINIMIZE)
            action->setEnabled(shown);
    }
}

QMenu* CTalvaneDlg::BuildHostMenu()
{
    // The menu is parented to the window, so it is deleted with the window if the caller does not
    // delete it sooner.
    auto* menu = new QMenu(this);
    const std::size_t selected = m_pHostList->GetSelectedRows().size();
    const auto item = [&](int id, const char* text, bool enabled) {
        QAction* action = menu->addAction(QString::fromUtf8(text));
        action->setData(id);
        action->setEnabled(enabled && !Unavailable(id));
        connect(action, &QAction::triggered, this, [this, id] { RunCommand(id); });
    };
    // Connect and Disconnect act on every selected row, so they need at least one. The per-host
    // tools below need exactly one.
    item(ID_CONNECT, "Connect", selected != 0);
    item(ID_DISCONNECT, "Disconnect", selected != 0);
    menu->addSeparator();
    item(ID_REMOTE_DESKTOP, "Remote Desktop Connect...", selected == 1);
    item(ID_COMPUTER_MANAGEMENT, "Computer Management...", selected == 1);
    item(ID_SHARED_FOLDERS, "Shared Folders...", selected == 1);
    item(ID_SERVICES, "Services...", selected == 1);
    item(ID_EVENT_VIEWER, "Event Viewer...", selected == 1);
    menu->addSeparator();
    item(ID_TRACE_ROUTE, "Trace Route...", selected == 1);
    item(ID_ACTIVITY_LOG, "Activity Log...", selected == 1);
    const AppSettingsData settings = AppSettings().Get();
    // The custom command item appears only when the setting is on, and its label is the configured
    // name.
    if (settings.m_bCustomHostCmd != 0) {
        menu->addSeparator();
        item(ID_CUSTOM_COMMAND, settings.m_strCustomHostCmdName.c_str(), selected == 1);
    }
    // --- Acknowledge and snooze the host's firing triggers.
    {
        const std::vector<int> rows = m_pHostList->GetSelectedRows();
        CHost* host = rows.size() == 1 ? HostOfRow(rows.front()) : nullptr;
        menu->addSeparator();
        // The row's item data is the host's position in the session. It is captured by value, and
        // the host is looked up again when the action fires, so a host removed meanwhile is
        // skipped.
        const int index =
            host == nullptr ? -1 : static_cast<int>(m_pHostList->Model().GetItemData(rows.front()));
        // The acknowledge actions are enabled only for a single selected host with at least one
        // firing trigger.
        AddAckActions(menu, QString(), host != nullptr && FiringTriggerCount(*host) > 0,
                      [this, index](const std::optional<CSnoozeSpan>& snooze) {
                          if (CHost* chosen = m_core.Session().GetHost(index))
                              AcknowledgeHost(*chosen, snooze);
                      });
    }
    // ---
    return menu;
}

// --- initialisation --------------------------------------------------------------------

void CTalvaneDlg::Initialise(const QStringList& arguments)
{
    // The stored settings are applied to the window before the host list is built, so the first
    // rebuild already uses them.
    const AppSettingsData settings = AppSettings().Get();
    SetTooltipDelay(static_cast<int>(settings.m_nTooltipDelay));
    EnableFade(settings.m_bWindowAlpha != 0);
    m_pHostList->SetGridLines(settings.m_bGridLines != 0);
    m_pProcessList->SetGridLines(settings.m_bGridLines != 0);
    ApplyTooltips();
    RestorePlacement();
    if (settings.m_bDisableProcesses != 0)
        ShowProcessesPanel(false);

    // Minimize is the tray's default item because the window starts shown. HideToTrayCommand and
    // RestoreFromTrayCommand swap it.
    m_pTray->Create(Str(IDS_APP_TITLE), ResourceIcon(IDI_MAINFRAME), false);
    m_pTray->SetMenu(m_pTrayMenu);
    m_pTray->SetDefaultMenuItem(ID_MINIMIZE);
    connect(m_pTray, &CSystemTray::Command, this, &CTalvaneDlg::RunCommand);
    m_pTray->SetAckHandler(
        [this](const CFiringRef& firing, const std::optional<CSnoozeSpan>& snooze) {
            AcknowledgeFiring(m_core.Session(), firing, snooze);
        });

    {
        // The blocker keeps the reset to index 0 from reaching the combo's change handler, so
        // m_nDisplay is set directly below.
        const QSignalBlocker blocker(m_pDisplayCombo);
        m_pDisplayCombo->setCurrentIndex(0);
    }
    m_nDisplay = 0;
    ClearDetail();
    RebuildHostList();

    // Only a single argument is acted on. "/i" reopens the last session, hides into the tray where
    // there is one and connects all hosts. Another short switch such as "/x" is ignored. Anything
    // longer, such as "/home/a.tlv", is opened as a session file.
    if (arguments.size() == 1) {
        const QString& argument = arguments.front();
        // Paths here begin with '/' too: only short forms such as "/i" are
        // switches.
        const bool isSwitch = argument.startsWith(QLatin1Char('/')) && argument.size() <= 2;
        if (argument.compare(QStringLiteral("/i"), Qt::CaseInsensitive) == 0) {
            m_core.OpenLastSession();
            if (QSystemTrayIcon::isSystemTrayAvailable())
                HideToTrayCommand();
            m_core.Session().ConnectAll();
        } else if (!isSwitch) {
            OpenSessionFile(argument.toStdString());
        }
    }
    // The refresh timer starts last, once the list and any session are in place.
    m_refreshTimer.start();
}

// --- commands ---------------------------------------------------------------------------

void CTalvaneDlg::RunCommand(int id)
{
    // Every entry point funnels through here, so this guard covers menus, the tray and the host
    // menu alike.
    if (Unavailable(id))
        return;
    switch (id) {
    case ID_ADD:
        OnAdd();
        break;
    case ID_EDIT:
        OnEdit();
        break;
    case ID_REMOVE:
        OnRemove();
        break;
    case ID_CONNECT:
        OnConnect(true);
        break;
    case ID_DISCONNECT:
        OnConnect(false);
        break;
    case ID_MAXIMIZE:
        RestoreFromTrayCommand();
        break;
    case ID_MINIMIZE:
        HideToTrayCommand();
        break;
    case ID_ABOUT:
        ShowAbout();
        break;
    case ID_CHECK_UPDATES:
        RunCheckForUpdates(this);
        break;
    case ID_FEEDBACK:
        RunFeedback(this);
        break;
    case ID_DOCUMENTATION:
        RunDocumentation(this);
        break;
    case ID_ONLINE_SUPPORT:
        RunOnlineSupport(this);
        break;
    case ID_SETTINGS:
        OnSettings();
        break;
    case ID_MAINTENANCE_ALL_HOSTS:
        // A refresh is posted only when the maintenance dialog reports that it changed something.
        if (EditAllHostsMaintenance(this))
            PostRefresh();
        break;
    case ID_ACTIVITY_LOG:
        OnActivityLog();
        break;
    case ID_TRACE_ROUTE:
        OnTraceRoute();
        break;
    case ID_REMOTE_DESKTOP:
    case ID_EVENT_VIEWER:
    case ID_COMPUTER_MANAGEMENT:
    case ID_SHARED_FOLDERS:
    case ID_SERVICES:
    case ID_CUSTOM_COMMAND:
        OnHostCommand(id);
        break;
    case ID_FIND_COMPUTERS:
        OnFindComputers();
        break;
    case ID_APPLICATION_LOG:
        OpenLogViewer(LT_APPLOG, this);
        break;
    case ID_REPORT_LOG:
        OpenLogViewer(LT_REPORTLOG, this);
        break;
    case ID_FILE_NEW:
        m_core.Session().New();
        break;
    case ID_FILE_OPEN:
        // Only return values below -1 show the failure message. A result of -1 or above passes
        // silently.
        if (m_core.Session().Open() < -1)
            Ask(IDS_OPEN_FAILED, platform::MB_OK | platform::MB_ICONERROR);
        break;
    case ID_FILE_SAVE:
        if (m_core.Session().Save() < -1)
            Ask(IDS_SAVE_FAILED, platform::MB_OK | platform::MB_ICONERROR);
        break;
    case ID_FILE_SAVE_AS:
        if (m_core.Session().SaveAs() < -1)
            Ask(IDS_SAVE_FAILED, platform::MB_OK | platform::MB_ICONERROR);
        break;
    // A visible window goes through close(), whose closeEvent is not spontaneous and therefore
    // shuts down rather than hiding. A hidden window calls Shutdown directly, and a cancelled save
    // question leaves the program running.
    case ID_EXIT:
        if (isVisible())
            close();
        else if (Shutdown())
            done(QDialog::Accepted);
        break;
    default:
        break;
    }
}

void CTalvaneDlg::OnAdd()
{
    // The dialog fills the empty host, and it is added only when the dialog is accepted.
    CHost host;
    CSession& session = m_core.Session();
    CAddHostDlg dialog(host, false, session.GetHosts(), this, &session.GetRules());
    if (dialog.exec() != QDialog::Accepted)
        return;
    AppendHost(host);
}

void CTalvaneDlg::OnFindComputers()
{
    CFindComputersDlg dialog(m_core.NetworkScanner(), this);
    connect(&dialog, &CFindComputersDlg::AddHostRequested, this,
            [this](const QString& name) { AddComputer(name.toStdString()); });
    // Each host the scan dialog asks for opens its own add dialog through AddComputer while the
    // scan dialog stays open.
    dialog.exec();
}

void CTalvaneDlg::AddComputer(const std::string& name)
{
    CHost host;
    // Only the name is filled in beforehand. The user completes or changes the rest in the add
    // dialog.
    host.Setup(name, {}, {}, false);
    CSession& session = m_core.Session();
    CAddHostDlg dialog(host, false, session.GetHosts(), this, &session.GetRules());
    if (dialog.exec() != QDialog::Accepted)
        return;
    AppendHost(host);
}

void CTalvaneDlg::AppendHost(const CHost& host)
{
    CSession& session = m_core.Session();
    session.AddHost(host);
    // The new host is taken to be the last one in the session. It is connected when ConnectAdd is
    // on, and it becomes the selection after the posted rebuild.
    const int last = session.GetHostCount() - 1;
    if (AppSettings().Get().m_bConnectAdd != 0) {
        if (CHost* added = session.GetHost(last))
            added->Connect();
    }
    m_nSelectedHost = last;
    PostRebuild();
}

void CTalvaneDlg::OnEdit()
{
    const std::vector<int> rows = m_pHostList->GetSelectedRows();
    if (rows.size() != 1)
        return;
    CSession& session = m_core.Session();
    const int index = static_cast<int>(m_pHostList->Model().GetItemData(rows.front()));
    CHost* host = session.GetHost(index);
    if (host == nullptr)
        return;
    // The dialog edits a copy, so a cancel leaves the live host untouched.
    CHost edited;
    edited = *host;
    CAddHostDlg dialog(edited, true, session.GetHosts(), this, &session.GetRules());
    if (dialog.exec() != QDialog::Accepted)
        return;
    host = session.GetHost(index); // the session may have changed meanwhile
    if (host == nullptr)
        return;
    // When the connection settings differ, the host is removed and re-added at the end as a new
    // host. RenameParent gets the old and new names over the remaining hosts. Otherwise ApplyEdit
    // changes the running host in place.
    if (host->ConnectionDiffers(edited) != 0) {
        const std::string oldName = host->GetHostName();
        session.RemoveHost(index);
        RenameParent(session.GetHosts(), oldName, edited.GetHostName());
        AppendHost(edited);
        return;
    }
    host->ApplyEdit(edited);
}

void CTalvaneDlg::OnRemove()
{
    const std::vector<int> rows = m_pHostList->GetSelectedRows();
    if (rows.empty())
        return;
    if (Ask(IDS_REMOVE_HOSTS, platform::MB_YESNO | platform::MB_ICONQUESTION) != platform::IDYES)
        return;
    // Rows are view positions. The item data maps each row to the host's index in the session.
    std::vector<int> indexes;
    for (int row : rows)
        indexes.push_back(static_cast<int>(m_pHostList->Model().GetItemData(row)));
    // Removing from the highest index down keeps the lower indexes valid. For 1 and 3, removing 3
    // first leaves 1 in place, whereas removing 1 first would shift the old 3 to 2.
    std::sort(indexes.begin(), indexes.end());
    CSession& session = m_core.Session();
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it)
        session.RemoveHost(*it);
    m_nSelectedHost = -1;
    // The rows name positions that no longer exist: empty the list until
    // the rebuild.
    m_pHostList->Model().Clear();
    PostRebuild();
}

void CTalvaneDlg::OnConnect(bool connect)
{
    // Only hosts whose running state differs are touched, so an already connected host is never
    // connected again.
    for (int row : m_pHostList->GetSelectedRows()) {
        CHost* host = HostOfRow(row);
        if (host == nullptr)
            continue;
        if (connect && !host->IsRunning())
            host->Connect();
        else if (!connect && host->IsRunning())
            host->Disconnect();
    }
    PostRefresh();
}

void CTalvaneDlg::HideToTrayCommand()
{
    // While hidden, the selected host's process list is switched off and the detail panel is
    // emptied. Nothing is shown to use them.
    HideToTray(this);
    m_bHiddenInTray = true;
    m_pTray->SetDefaultMenuItem(ID_MAXIMIZE);
    if (m_nSelectedHost != -1) {
        if (CHost* host = SelectedHost())
            host->EnableProcessList(false);
        ClearDetail();
    }
}

void CTalvaneDlg::RestoreFromTrayCommand()
{
    // The flag is cleared first. The process list is turned back on only when the processes panel
    // is shown.
    m_bHiddenInTray = false;
    if (m_bProcessesShown && m_nSelectedHost != -1) {
        if (CHost* host = SelectedHost())
            host->EnableProcessList(true);
        ApplySelection();
    }
    RestoreFromTray(this);
    m_pTray->SetDefaultMenuItem(ID_MINIMIZE);
}

void CTalvaneDlg::OnHandOver(const std::string& path)
{
    // A hidden window gets the full restore, which re-enables the process list. A window that is
    // merely behind others is only brought back.
    if (m_bHiddenInTray || !isVisible())
        RestoreFromTrayCommand();
    else
        RestoreFromTray(this);
    // An empty path only brings the window forward.
    if (!path.empty())
        OpenSessionFile(path);
}

void CTalvaneDlg::OpenSessionFile(const std::string& path)
{
    // As with File Open, only results below -1 are reported.
    if (m_core.OpenSession(path, false) < -1)
        Ask(IDS_OPEN_FAILED, platform::MB_OK | platform::MB_ICONERROR);
}

void CTalvaneDlg::OnSettings()
{
    // The values from before the dialog let ApplySettingsChange act only on settings that changed.
    const AppSettingsData before = AppSettings().Get();
    // While the window is hidden in the tray, the dialog has no parent, so it is not tied to an
    // invisible window.
    CSettingsDlg dialog(isVisible() ? this : nullptr);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The values stay in effect for this run even when they cannot be stored.
    if (AppSettings().Save() != 0)
        platform::Prompt().Ask("Failed to save the settings.",
                               platform::MB_OK | platform::MB_ICONERROR);
    m_core.ApplySettings();
    ApplySettingsChange(before.m_bDisableProcesses != 0, before.m_bReconnectFail != 0);
}

void CTalvaneDlg::OnActivityLog()
{
    const std::vector<int> rows = m_pHostList->GetSelectedRows();
    if (rows.size() != 1)
        return;
    CHost* host = HostOfRow(rows.front());
    if (host == nullptr)
        return;
    // The dialog receives the host's own log, not a snapshot taken elsewhere.
    CActivityLogDlg dialog(host->GetHostName(), host->m_log, this);
    dialog.exec();
}

void CTalvaneDlg::OnTraceRoute()
{
    const std::vector<int> rows = m_pHostList->GetSelectedRows();
    if (rows.size() != 1)
        return;
    const CHost* host = HostOfRow(rows.front());
    if (host == nullptr)
        return;
    // Before the collector has resolved the address the trace resolves the
    // name itself.
    std::string address = host->GetAddress();
    if (address.empty())
        address = host->GetHostName();
    CTraceRouteDlg dialog(address, this);
    dialog.exec();
}

// --- processes of this computer ----------------------------------------------------

bool CTalvaneDlg::IsSelectedHostLocal() const
{
    // A host counts as local when its counter source is Local, or when the source is Automatic and
    // its address is a local one. With no selection, it is not local.
    const CHost* host = SelectedHost();
    if (host == nullptr)
        return false;
    const counters::Source source = host->GetCounterSource();
    return source == counters::Source::Local ||
           (source == counters::Source::Automatic && counters::IsLocalAddress(host->GetAddress()));
}

int CTalvaneDlg::SelectedProcessId(QString& name) const
{
    // Returns 0 unless exactly one row is selected and its PID text is a positive number. "1234"
    // gives 1234, while "" or "0" give 0. The name is filled whenever one row is selected.
    const std::vector<int> rows = m_pProcessList->GetSelectedRows();
    if (rows.size() != 1)
        return 0;
    const CSortListModel& model = m_pProcessList->Model();
    bool ok = false;
    const int pid = model.GetText(rows.front(), PC_PID).toInt(&ok);
    name = model.GetText(rows.front(), PC_NAME);
    return ok && pid > 0 ? pid : 0;
}

QMenu* CTalvaneDlg::BuildProcessMenu()
{
    QString name;
    // nullptr means no menu: process control is offered only for a process on this computer.
    if (!IsSelectedHostLocal() || SelectedProcessId(name) == 0)
        return nullptr;
    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("End Process...")), &QAction::triggered, this,
            &CTalvaneDlg::EndSelectedProcess);
    connect(menu->addAction(QStringLiteral("Change Priority...")), &QAction::triggered, this,
            &CTalvaneDlg::ReniceSelectedProcess);
    return menu;
}

void CTalvaneDlg::EndSelectedProcess()
{
    QString name;
    const int pid = SelectedProcessId(name);
    // Checked again when the action runs, since the selection or host may have changed since the
    // menu opened.
    if (pid == 0 || !IsSelectedHostLocal())
        return;
    const std::string question =
        "End process " + name.toStdString() + " (" + std::to_string(pid) + ")?";
    if (platform::Prompt().Ask(question, platform::MB_YESNO | platform::MB_ICONQUESTION) !=
        platform::IDYES)
        return;
    // EndProcess returns 0 on success. Any other code is turned into a message naming the action
    // and the PID.
    if (const int error = platform::EndProcess(pid); error != 0)
        platform::Prompt().Ask(platform::ProcessControlMessage(error, "ending", pid),
                               platform::MB_OK | platform::MB_ICONERROR);
}

void CTalvaneDlg::ReniceSelectedProcess()
{
    QString name;
    const int pid = SelectedProcessId(name);
    if (pid == 0 || !IsSelectedHostLocal())
        return;
    int nice = 0;
    // The current nice value is read first to fill the dialog. If that read fails, no dialog opens
    // and its error is reported below.
    int error = platform::GetProcessNice(pid, nice);
    if (error == 0) {
        QInputDialog dialog(this);
        dialog.setObjectName(QStringLiteral("niceDialog"));
        dialog.setWindowTitle(QStringLiteral("Change Priority"));
        dialog.setLabelText(QStringLiteral("Nice value of %1 (%2), -20 (highest) to 19 (lowest):")
                                .arg(name)
                                .arg(pid));
        dialog.setInputMode(QInputDialog::IntInput);
        // The range -20 to 19 is enforced by the dialog itself, so SetProcessNice receives only
        // values inside it.
        dialog.setIntRange(-20, 19);
        dialog.setIntValue(nice);
        if (dialog.exec() != QDialog::Accepted)
            return;
        error = platform::SetProcessNice(pid, dialog.intValue());
    }
    if (error != 0)
        platform::Prompt().Ask(
            platform::ProcessControlMessage(error, "changing the priority of", pid),
            platform::MB_OK | platform::MB_ICONERROR);
}

void CTalvaneDlg::OnHostCommand(int id)
{
    const std::vector<int> rows = m_pHostList->GetSelectedRows();
    if (rows.size() != 1)
        return;
    const CHost* host = HostOfRow(rows.front());
    if (host == nullptr)
        return;
    // The command gets a copy of the host's name, address, user and login state, not the host
    // itself.
    HostCommandTarget target;
    target.m_strHostName = host->GetHostName();
    target.m_strAddress = host->GetAddress();
    target.m_strUserName = host->GetUserName();
    target.m_bLoginActive = host->IsLoginActive();
    const HostCommandOutcome outcome = RunHostCommand(id, target, AppSettings().Get());
    // A message id of 0 means the command has nothing to report.
    if (outcome.m_nMessage != 0)
        platform::Prompt().Ask(StrArg(outcome.m_nMessage, outcome.m_strArgument).toStdString(),
                               platform::MB_OK);
}

void CTalvaneDlg::ApplySettingsChange(bool disableProcessesBefore, bool reconnectFailBefore)
{
    const AppSettingsData settings = AppSettings().Get();
    SetTooltipDelay(static_cast<int>(settings.m_nTooltipDelay));
    EnableFade(settings.m_bWindowAlpha != 0);
    m_pHostList->SetGridLines(settings.m_bGridLines != 0);
    m_pProcessList->SetGridLines(settings.m_bGridLines != 0);
    // Flags are compared as booleans, so only a real on/off change reaches the session or the
    // panel.
    if ((settings.m_bReconnectFail != 0) != reconnectFailBefore)
        m_core.Session().SetReconnectFail(settings.m_bReconnectFail != 0);
    if ((settings.m_bDisableProcesses != 0) != disableProcessesBefore)
        ShowProcessesPanel(settings.m_bDisableProcesses == 0);
    // Levels above 3 are clamped to 3 before the cast. A stored 7 becomes 3, and a stored 2 stays
    // 2.
    const auto level = static_cast<LogLevel>(std::min(settings.m_nLoggingLevel, 3u));
    for (CHost* host : m_core.Session().GetHosts())
        host->m_log.SetThreshold(level);
    RefreshNames();
}

void CTalvaneDlg::ShowError(const std::string& text)
{
    // Without a visible window, the box is shown with no parent.
    ShowMessageBox(isVisible() ? this : nullptr, text, platform::MB_OK | platform::MB_ICONERROR);
}

void CTalvaneDlg::ShowAbout()
{
    const std::unique_ptr<QDialog> about = CreateAboutBox(this);
    about->exec();
}

// --- shutdown ---------------------------------------------------------------------------

bool CTalvaneDlg::Shutdown()
{
    // Repeated calls return true at once. This lets closeEvent and ID_EXIT both call Shutdown
    // without asking twice.
    if (m_bShutDown)
        return true;
    // The save question first, so that a cancel leaves everything running.
    CSession& session = m_core.Session();
    if (session.IsModified()) {
        const int answer = platform::Prompt().Ask(
            std::string(kTextSaveSession), platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION);
        if (answer == platform::IDCANCEL)
            return false;
        // A failed save aborts the shutdown as well, keeping the unsaved session open.
        if (answer == platform::IDYES && session.Save() != 0) {
            Ask(IDS_SAVE_FAILED, platform::MB_OK | platform::MB_ICONERROR);
            return false;
        }
    }
    // The flag is set before anything stops, so closeEvent and changeEvent see that shutdown has
    // begun.
    m_bShutDown = true;
    m_refreshTimer.stop();
    m_selectionTimer.stop();
    // From here the window answers no more questions from worker threads:
    // a log writer's last error goes to standard error instead.
    CloseGuiCalls();
    // The core shuts down before the placement is saved and the tray icon is removed.
    m_core.Shutdown();
    SavePlacement();
    m_pTray->Remove();
    return true;
}

// --- events ------------------------------------------------------------------------------

void CTalvaneDlg::reject()
{
    // ESC never closes the main window.
}

void CTalvaneDlg::keyPressEvent(QKeyEvent* event)
{
    // The default dialog handling of Escape and Enter is bypassed here, so these keys neither
    // close the window nor press a button.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Neither closes the window nor presses a button.
        event->accept();
        return;
    default:
        CMyDialog::keyPressEvent(event);
    }
}

bool CTalvaneDlg::eventFilter(QObject* watched, QEvent* event)
{
    // Delete on the host list removes the selected hosts, after OnRemove's confirmation. Returning
    // true keeps the key from the list.
    if (watched == m_pHostList && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        OnRemove();
        return true;
    }
    // Any watched widget with a "chartCounter" property opens the chart for that counter on double
    // click. The property's int is cast to CounterType.
    if (event->type() == QEvent::MouseButtonDblClick &&
        watched->property("chartCounter").isValid()) {
        OpenChart(static_cast<CounterType>(watched->property("chartCounter").toInt()));
        return true;
    }
    return CMyDialog::eventFilter(watched, event);
}

void CTalvaneDlg::closeEvent(QCloseEvent* event)
{
    // After Shutdown the close always goes through.
    if (m_bShutDown) {
        event->accept();
        return;
    }
    // The title bar's close box hides into the notification area unless
    // XbtnQuit is on (and there is a notification area to come back from).
    if (event->spontaneous() && AppSettings().Get().m_bXbtnQuit == 0 &&
        QSystemTrayIcon::isSystemTrayAvailable()) {
        event->ignore();
        HideToTrayCommand();
        return;
    }
    // A cancelled save question keeps the window open and everything running.
    if (!Shutdown()) {
        event->ignore();
        return;
    }
    event->accept();
    // done ends the dialog's exec once shutdown has finished.
    done(QDialog::Accepted);
}

void CTalvaneDlg::changeEvent(QEvent* event)
{
    CMyDialog::changeEvent(event);
    // Minimising hides into the notification area, where there is one.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && !m_bShutDown &&
        QSystemTrayIcon::isSystemTrayAvailable()) {
        // Queued so that the state change completes first. Clearing the minimized flag means the
        // window comes back in its normal state from the tray.
        QMetaObject::invokeMethod(
            this,
            [this] {
                setWindowState(windowState() & ~Qt::WindowMinimized);
                HideToTrayCommand();
            },
            Qt::QueuedConnection);
    }
}

void CTalvaneDlg::dragEnterEvent(QDragEnterEvent* event)
{
    // Any drag carrying URLs is accepted on entry. The drop filters them.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void CTalvaneDlg::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    // Only the first URL is used, and only when it is a local file.
    if (urls.isEmpty() || !urls.front().isLocalFile())
        return;
    event->acceptProposedAction();
    const std::string path = urls.front().toLocalFile().toStdString();
    // Opening asks questions: leave the drag first.
    QMetaObject::invokeMethod(
        this, [this, path] { OpenSessionFile(path); }, Qt::QueuedConnection);
}

} // namespace ui
