#pragma once

// CActivityLogDlg (dialog 165, "Activity Log [<host>]"): the recent events
// of one host's diagnostic log, filtered by level, newest first, sortable,
// and saved as tab-separated text with "Save As...". It takes a snapshot of
// the log when it opens and whenever the filter changes.

#include "ui/mydialog.h"

#include <string>

class CActivityLog;
class QComboBox;
class QPushButton;

namespace ui {

class CSortListCtrl;

class CActivityLogDlg : public CMyDialog {
    Q_OBJECT
public:
    CActivityLogDlg(const std::string& hostName, const CActivityLog& log,
                    QWidget* parent = nullptr);
    ~CActivityLogDlg() override;

    // Refills the list with the log's entries up to the filter's level.
    void Fill();
    // "Save As...": asks for the file, then writes the shown rows.
    void OnSaveAs();
    // The replace and read-only questions and the export to `path`.
    void SaveTo(const std::string& path);

    CSortListCtrl& List() { return *m_pList; }
    QComboBox& LevelCombo() { return *m_pLevel; }

private:
    const CActivityLog& m_log;
    QComboBox* m_pLevel = nullptr;
    CSortListCtrl* m_pList = nullptr;
    QPushButton* m_pSave = nullptr;
};

} // namespace ui
