#pragma once

// CTalvaneDlg, the main window: the session's hosts in the host list, the
// values of the selected host in the detail panel and its processes in the
// processes list, all refreshed once a second from the host records; the
// reaction to the collectors' status messages; the commands of its buttons,
// menus, host context menu, keyboard and tray icon; hiding into the
// notification area; the shutdown sequence with the save question.
//
// It receives the application messages (WM_HOSTSTATUS, WM_SHOWERROR) as the
// process's message sink while it exists.

#include "engine/roundsnapshot.h"
#include "engine/types.h"
#include "platform/messages.h"
#include "ui/mydialog.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <ctime>
#include <map>
#include <memory>
#include <vector>

class CAppCore;
class CHost;
class CRuleList;
class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QScrollArea;

namespace ui {

class CChartWindow;
class CSortListCtrl;
class CSparkline;
class CSystemTray;

// Command ids of the menus, the tray and the buttons.
enum Command : int {
    ID_ADD = 1003,
    ID_EDIT = 1008,
    ID_REMOVE = 1010,
    ID_MAXIMIZE = 32771,
    ID_MINIMIZE = 32772,
    ID_CHECK_UPDATES = 32773,
    ID_FEEDBACK = 32774,
    ID_CONNECT = 32775,
    ID_DISCONNECT = 32776,
    ID_SETTINGS = 32777,
    ID_ACTIVITY_LOG = 32778,
    ID_REMOTE_DESKTOP = 32781,
    ID_EVENT_VIEWER = 32782,
    ID_COMPUTER_MANAGEMENT = 32783,
    ID_SHARED_FOLDERS = 32784,
    ID_SERVICES = 32785,
    ID_TRACE_ROUTE = 32786,
    ID_FIND_COMPUTERS = 32787,
    ID_APPLICATION_LOG = 32789,
    ID_REPORT_LOG = 32790,
    ID_DOCUMENTATION = 32791,
    ID_ONLINE_SUPPORT = 32792,
    ID_MAINTENANCE_ALL_HOSTS = 32850, // maintenance windows of all hosts
    ID_CUSTOM_COMMAND = 57397,
    ID_FILE_NEW = 57600,
    ID_FILE_OPEN = 57601,
    ID_FILE_SAVE = 57603,
    ID_FILE_SAVE_AS = 57604,
    ID_ABOUT = 57664,
    ID_EXIT = 57665,
};

// The host list's mark of a host with an incident in progress: one line per
// firing or recovering trigger, e.g. "Firing: Trigger when 'Load' is above
// 90% for 1 minute (CPU All)"; empty for a host without one. The row of such
// a host shows the firing icon, a red name and these lines in its tooltip.
QString FiringWarning(const CHost& host, const CRuleList& rules);
// The host list's maintenance note of a host at `now`: "Maintenance
// (notifications muted) until 2026-12-14 05:00", or empty outside its
// windows (and those of all hosts).
QString MaintenanceNote(const CHost& host, std::time_t now);

// Columns of the host list: the name and the Display value always, the
// others as chosen from the header menu.
enum HostColumn {
    HC_NAME = 0,
    HC_VALUE,
    HC_CPU,
    HC_USED,
    HC_FREE,
    HC_RECEIVE,
    HC_SEND,
    HC_STATUS,
    HC_COUNT
};
// Columns of the processes list.
enum ProcessColumnPos { PC_NAME = 0, PC_VALUE, PC_PID, PC_USER, PC_COUNT };

// Host list icons by position.
enum HostIcon { HI_DATA = 0, HI_OFF = 1, HI_WAIT = 2 };

class CTalvaneDlg : public CMyDialog, public platform::IMessageSink {
    Q_OBJECT
public:
    // tray: the notification-area icon to use (kept by the caller so that it
    // outlives every notification run); null: the window makes its own.
    CTalvaneDlg(CAppCore& core, CSystemTray* tray = nullptr, QWidget* parent = nullptr);
    ~CTalvaneDlg() override;

    // The rest of the initialisation: placement, tray icon, command line
    // (the program's arguments after its name: one session file, or "/i"),
    // refresh timer. Call once, before showing the window.
    void Initialise(const QStringList& arguments);

    // --- display (user-interface thread) --------------------------------------

    // WM_HOSTSTATUS and WM_SHOWERROR.
    void HandleAppMessage(const platform::AppMessage& message);
    // The once-a-second refresh (timer 1), also run at once (timer 0).
    void Refresh();
    // Queues a refresh at once (posting WM_TIMER 0).
    void PostRefresh();
    // Queues a host-list rebuild (posting WM_HOSTSTATUS 0).
    void PostRebuild();
    void RebuildHostList();
    void ApplySelection();
    void RefreshNames();
    void ShowProcessesPanel(bool show);
    bool IsProcessesPanelShown() const { return m_bProcessesShown; }

    // --- commands ------------------------------------------------------------------

    void RunCommand(int id);
    void OnAdd();
    void OnEdit();
    // Appends a copy of the host, connects it when ConnectAdd is on, selects
    // it and rebuilds the list.
    void AppendHost(const CHost& host);
    void OnRemove();
    void OnConnect(bool connect);
    void HideToTrayCommand();
    void RestoreFromTrayCommand();
    // A second instance's hand-over: restore when hidden, open the file.
    void OnHandOver(const std::string& path);
    // The start without a session to restore: opens the example session of
    // this computer at `path` as an untitled session and connects it.
    void OpenStartSession(const std::string& path);
    // Opens a session file as a drop does; 57355 for a failure below -1.
    void OpenSessionFile(const std::string& path);
    // The Settings dialog; after OK saves and applies the settings.
    void OnSettings();
    // The Activity Log window of the one selected host.
    void OnActivityLog();
    void OnTraceRoute();
    // The host commands (ID_REMOTE_DESKTOP ... ID_CUSTOM_COMMAND) for the
    // one selected host; a failed start shows the command's message.
    void OnHostCommand(int id);
    // Find Computers window; a computer chosen there opens the host editor.
    void OnFindComputers();
    void AddComputer(const std::string& name);
    // After the Settings dialog ended with OK: applies what changed.
    void ApplySettingsChange(bool disableProcessesBefore, bool reconnectFailBefore);
    // The shutdown sequence; false when the user cancelled (window stays).
    bool Shutdown();
    bool IsShutDown() const { return m_bShutDown; }

    // --- state for the Part's readers and the tests ---------------------------------

    int GetSelectedHost() const { return m_nSelectedHost; }
    int GetDisplaySelection() const { return m_nDisplay; }
    CSortListCtrl& HostList() { return *m_pHostList; }
    CSortListCtrl& ProcessList() { return *m_pProcessList; }
    CSystemTray& Tray() { return *m_pTray; }
    // Text of a value field by its control id (1013, 1020, ...).
    QString FieldText(int id) const;
    QAction* Action(int id) const;
    QMenu* BuildHostMenu();
    bool IsHiddenInTray() const { return m_bHiddenInTray; }
    QLineEdit& HostFilter() { return *m_pHostFilter; }
    QLineEdit& ProcessFilter() { return *m_pProcessFilter; }
    // The processes list's context menu: End Process and Change Priority
    // for a process of this computer; null for other hosts or no process.
    QMenu* BuildProcessMenu();
    // After the question "End process NAME (PID)?": SIGTERM to it.
    void EndSelectedProcess();
    // The niceness dialog, then the new niceness for the process.
    void ReniceSelectedProcess();
    // The chart window of a value of the selected host (a double-click on
    // the value or its sparkline); an open one for that value is raised.
    // Null without a selected host with data.
    CChartWindow* OpenChart(CounterType counter);
    // The open chart windows.
    std::vector<CChartWindow*> Charts() const;

    // platform::IMessageSink (any thread)
    void Post(const platform::AppMessage& message) override;
    void Send(const platform::AppMessage& message) override;

protected:
    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildMenus(QMenuBar* bar);
    QAction* AddAction(QMenu* menu, int id, const QString& text, const QKeySequence& shortcut = {});
    void BuildLayout();
    void ApplyLayoutShares();
    QLabel* AddField(QGroupBox* group, int row, const QString& label, int labelId, int fieldId);
    void OnHostStatus(const platform::AppMessage& message);
    void FillHostRow(int row, const CHost& host, int index);
    // The detail panel of the selected host from one round of its values.
    void RefreshDetail(const CHost& host, const CRoundSnapshot& values);
    void FitHostValueColumn();
    bool MatchesHostFilter(const CHost& host) const;
    void SaveHostColumns() const;
    // The selected process's row, name and ID (0: none or unknown).
    int SelectedProcessId(QString& name) const;
    bool IsSelectedHostLocal() const;
    QString ProcessUser(std::uint64_t pid);
    void RefreshProcesses(const CHost& host, const CRoundSnapshot& round);
    // The selected process of the processes list: its name and which of the
    // processes of that name it is (0: the first). Empty name: none.
    struct ProcessKey {
        QString name;
        int occurrence = 0;
    };
    ProcessKey SelectedProcess() const;
    void SelectProcess(const ProcessKey& key);
    void ClearDetail();
    void EnableDetail(bool enable);
    void UpdateProcessCollection();
    CHost* SelectedHost() const;
    CHost* HostOfRow(int row) const;
    void ShowFailureBalloon(const CHost& host);
    void ShowError(const std::string& text);
    void ShowAbout();
    void UpdateTrayMenu();
    void RefreshCharts();

    CAppCore& m_core;
    std::unique_ptr<CSystemTray> m_pOwnTray;
    CSystemTray* m_pTray;
    QMenu* m_pTrayMenu = nullptr;
    std::map<int, QAction*> m_actions;

    int m_nSelectedHost = -1;
    int m_nDisplay = 0;
    double m_fHScale = 1.0;
    double m_fVScale = 1.0;
    bool m_bProcessesShown = true;
    bool m_bHiddenInTray = false;
    bool m_bShutDown = false;

    QTimer m_refreshTimer;   // 1: every second
    QTimer m_selectionTimer; // 2: 50 ms after a selection change

    QHBoxLayout* m_pColumns = nullptr;
    QWidget* m_pHostSide = nullptr;
    QWidget* m_pDetailSide = nullptr;
    QScrollArea* m_pDetailScroll = nullptr; // holds m_pDetailSide: a small window scrolls it
    QHBoxLayout* m_pMemCpu = nullptr;
    QHBoxLayout* m_pDiskNet = nullptr;
    QComboBox* m_pDisplayCombo = nullptr;
    CSortListCtrl* m_pHostList = nullptr;
    QPushButton* m_pAdd = nullptr;
    QPushButton* m_pEdit = nullptr;
    QPushButton* m_pRemove = nullptr;
    QComboBox* m_pCpuCombo = nullptr;
    QComboBox* m_pDiskCombo = nullptr;
    QComboBox* m_pNetCombo = nullptr;
    QCheckBox* m_pAverage = nullptr;
    QPushButton* m_pReset = nullptr;
    QGroupBox* m_pProcessGroup = nullptr;
    QComboBox* m_pProcessCombo = nullptr;
    CSortListCtrl* m_pProcessList = nullptr;
    QLineEdit* m_pHostFilter = nullptr;
    QLineEdit* m_pProcessFilter = nullptr;
    std::map<std::uint64_t, QString> m_processUsers; // this computer's, by ID
    std::vector<QWidget*> m_aDetailWidgets;          // groups, labels, fields, combos
    std::map<int, QLabel*> m_fields;
    std::map<int, CSparkline*> m_sparklines; // by the id of the value's field
    std::vector<QPointer<CChartWindow>> m_charts;
};

} // namespace ui
