#pragma once

// The Maintenance Windows dialog: the list of a host's (or all hosts')
// maintenance windows, each shown in its text form with its mode, and a
// field to add one ("daily 22:00-02:00", "weekly Sat,Sun 01:30-02:30",
// "once 2026-12-24 18:00 - 2026-12-27 08:00"; engine/maintenance.h) with its
// mode: mute notifications (the default) or pause collection. Works on a
// copy of the windows; on OK Windows() has the result.

#include "engine/maintenance.h"
#include "ui/mydialog.h"

#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;

namespace ui {

class CMaintenanceDlg : public CMyDialog {
    Q_OBJECT
public:
    CMaintenanceDlg(std::vector<CMaintenanceWindow> windows, const QString& title,
                    QWidget* parent = nullptr);

    const std::vector<CMaintenanceWindow>& Windows() const { return m_aWindows; }

    // "Add": the window of the text field and mode box; false, with the
    // reason under the field, when the text is no window.
    bool OnAdd();
    // "Remove": the selected window.
    void OnRemove();

private:
    void FillList();

    std::vector<CMaintenanceWindow> m_aWindows;
    QListWidget* m_pList;
    QLineEdit* m_pText;
    QComboBox* m_pMode;
    QLabel* m_pError;
};

// Opens the dialog on the plan's windows and stores the result in the plan
// on OK; true then.
bool EditMaintenanceWindows(CMaintenancePlan& plan, const QString& title, QWidget* parent);
// The same for the windows of all hosts (Settings\Maintenance): on OK they
// are stored and take effect at once; true then.
bool EditAllHostsMaintenance(QWidget* parent);

} // namespace ui
