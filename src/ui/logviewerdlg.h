#pragma once

// The Application Log (dialog 144) and Report Log (dialog 173) windows: the
// rows the log writers stored in any data source of the machine, filtered by
// days, address pattern and (application log) level, loaded on a worker
// thread block by block into a CLogRowModel, deletable by whole days and
// saved as tab-separated text. The two windows are one class with the table
// as parameter.
//
// Threads: the window's worker runs the query (CLogQuery) or the deletion
// and hands every block and the outcome to the window's thread as queued
// calls; the window joins it before it goes. Stop cancels the query without
// waiting for it.

#include "dblog/logquery.h"
#include "ui/mydialog.h"

#include <QElapsedTimer>
#include <QTimer>

#include <string>
#include <thread>
#include <vector>

class QComboBox;
class QDateEdit;
class QLabel;
class QPushButton;

namespace ui {

class CHistoryCombo;
class CLogChart;
class CLogListView;
class CLogRowModel;

class CLogViewerDlg : public CMyDialog {
    Q_OBJECT
public:
    CLogViewerDlg(LogTable table, QWidget* parent = nullptr);
    ~CLogViewerDlg() override;

    // The steps after the window is laid out: data sources, history, level;
    // then a refresh when the log is enabled, else the note that it is
    // disabled. False (after message 57409) when the machine has no data
    // source: the window is not to be shown.
    bool StartUp();

    void OnRefresh();
    void OnStop();
    void OnDelete();
    void OnSaveAs();
    // The replace and read-only questions and the export to `path`.
    void SaveTo(const std::string& path);
    // Whether a query or deletion runs.
    bool IsBusy() const { return m_bBusy; }

    LogFilter CurrentFilter() const;
    CLogRowModel& Model() { return *m_pModel; }
    CLogListView& List() { return *m_pList; }
    QComboBox& DataSources() { return *m_pDsn; }
    QDateEdit& FromDate() { return *m_pFrom; }
    CHistoryCombo& IpCombo() { return *m_pIp; }
    QComboBox* LevelCombo() { return m_pLevel; }
    QLabel& StatusLine() { return *m_pStatus; }
    // Report log: the chart of the selected host (null in the application log).
    CLogChart* Chart() { return m_pChart; }
    // Charts the host whose rows are selected, or shows the hint when the
    // selection is empty or spans several hosts.
    void UpdateChart();

private:
    void EnableControls(bool bEnable);
    void StartWorker(std::function<void()> work);
    void JoinWorker();
    void OnBlock(LogBlock&& block);
    // Hands the blocks received so far to the list.
    void ShowPending();
    void OnQueryDone(int nResult, const std::string& strError);
    void OnDeleteDone(int nResult, const std::string& strError);
    QString ElapsedText() const;
    void SaveState();

    LogTable m_table;
    std::string m_strKey;
    CLogRowModel* m_pModel = nullptr;
    CLogListView* m_pList = nullptr;
    QComboBox* m_pDsn = nullptr;
    std::vector<std::string> m_dsnNames; // by entry of m_pDsn
    QDateEdit* m_pFrom = nullptr;
    QDateEdit* m_pTo = nullptr;
    CHistoryCombo* m_pIp = nullptr;
    QComboBox* m_pLevel = nullptr; // application log only
    QPushButton* m_pRefresh = nullptr;
    QPushButton* m_pStop = nullptr;
    QPushButton* m_pDelete = nullptr;
    QPushButton* m_pSave = nullptr;
    QLabel* m_pStatus = nullptr;
    CLogChart* m_pChart = nullptr; // report log only

    CLogQuery m_query;
    std::thread m_worker;
    bool m_bBusy = false;
    QElapsedTimer m_elapsed;
    // Blocks received but not yet in the list: the list takes them at most
    // every kShowInterval, so a million rows are not laid out a thousand times.
    std::vector<LogBlock> m_pending;
    QTimer m_show;
};

// Opens the window of `table` over `parent` (Database > Application Log...
// and Report Log...).
void OpenLogViewer(LogTable table, QWidget* parent);

} // namespace ui
