/*
 * Lets the user edit a list of maintenance windows held as a copy in m_aWindows. The constructor
 * lays out the list, a text field with a mode box, Add and Remove buttons and OK/Cancel, then
 * fills the list from the copy. OnAdd parses the field into a window with the chosen mode and
 * appends it, and OnRemove erases the selected row. Both rebuild the whole list through FillList,
 * so list row i shows m_aWindows[i]. EditMaintenanceWindows and EditAllHostsMaintenance run the
 * dialog modally and write Windows() back only when it is accepted, so Cancel leaves the caller's
 * windows untouched.
 */
#include "ui/maintenancedlg.h"

#include "persist/maintenancesettings.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace ui {

namespace {

constexpr const char* kKeyMaintenanceDialog = "Settings\\Maintenance Windows";

QString ItemText(const CMaintenanceWindow& window)
{
    // The mode follows the text form, so "daily 22:00-02:00" with MM_PAUSE reads "daily
    // 22:00-02:00  (pause collection)". Any mode other than MM_PAUSE reads as muting.
    return QString::fromStdString(MaintenanceWindowText(window)) +
           (window.nMode == MM_PAUSE ? QStringLiteral("  (pause collection)")
                                     : QStringLiteral("  (mute notifications)"));
}

} // namespace

// The windows arrive by value and are moved into m_aWindows, so the caller's own vector is not
// touched until an accepted exec.
CMaintenanceDlg::CMaintenanceDlg(std::vector<CMaintenanceWindow> windows, const QString& title,
                                 QWidget* parent)
    : CMyDialog(kKeyMaintenanceDialog, parent), m_aWindows(std::move(windows))
{
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    m_pList = SetCtrlId(new QListWidget(this), 1480);
    layout->addWidget(m_pList);

    auto* grid = new QGridLayout;
    m_pText = SetCtrlId(new QLineEdit(this), 1481);
    m_pText->setPlaceholderText(QStringLiteral("daily 22:00-02:00"));
    // Entry order matters: OnAdd maps index 1 to MM_PAUSE and every other index to MM_MUTE, which
    // makes the first entry the default mode.
    m_pMode = SetCtrlId(new QComboBox(this), 1482);
    m_pMode->addItem(QStringLiteral("Mute notifications"));
    m_pMode->addItem(QStringLiteral("Pause collection"));
    auto* add = SetCtrlId(new QPushButton(QStringLiteral("Add"), this), 1483);
    auto* remove = SetCtrlId(new QPushButton(QStringLiteral("Remove"), this), 1484);
    grid->addWidget(new QLabel(QStringLiteral("Window:"), this), 0, 0);
    grid->addWidget(m_pText, 0, 1);
    grid->addWidget(m_pMode, 0, 2);
    grid->addWidget(add, 0, 3);
    m_pError = SetCtrlId(new QLabel(this), 1485);
    m_pError->setWordWrap(true);
    grid->addWidget(m_pError, 1, 1, 1, 2);
    grid->addWidget(remove, 1, 3);
    auto* help = new QLabel(QStringLiteral("Local time: \"daily 22:00-02:00\", \"weekly "
                                           "Sat,Sun 01:30-02:30\", \"once 2026-12-24 18:00 - "
                                           "2026-12-27 08:00\"."),
                            this);
    help->setWordWrap(true);
    grid->addWidget(help, 2, 0, 1, 4);
    layout->addLayout(grid);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    SetCtrlId(buttons->button(QDialogButtonBox::Ok), 1);
    SetCtrlId(buttons->button(QDialogButtonBox::Cancel), 2);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Enter in the text field adds the same way the button does; OnAdd's bool result is dropped in
    // both connections.
    connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(m_pText, &QLineEdit::returnPressed, this, [this] { OnAdd(); });
    connect(remove, &QPushButton::clicked, this, &CMaintenanceDlg::OnRemove);
    FillList();
    ApplyTooltips();
}

void CMaintenanceDlg::FillList()
{
    // The list is cleared and refilled in vector order, which keeps row index equal to vector
    // index; OnRemove erases by row on that basis.
    m_pList->clear();
    for (const CMaintenanceWindow& window : m_aWindows)
        m_pList->addItem(ItemText(window));
}

bool CMaintenanceDlg::OnAdd()
{
    // The mode is set before the text is parsed into the same window. On a parse failure nothing
    // is appended, and the text stays in the field so it can be corrected.
    CMaintenanceWindow window;
    window.nMode = m_pMode->currentIndex() == 1 ? MM_PAUSE : MM_MUTE;
    if (!ParseMaintenanceWindow(m_pText->text().toStdString(), window)) {
        m_pError->setText(QStringLiteral("Not a window: give \"daily HH:MM-HH:MM\", \"weekly "
                                         "Mon,Tue HH:MM-HH:MM\" or \"once YYYY-MM-DD HH:MM - "
                                         "YYYY-MM-DD HH:MM\" (the end after the start)."));
        return false;
    }
    // A good entry clears any earlier error, empties the field, and selects the new last row.
    m_pError->clear();
    m_aWindows.push_back(window);
    m_pText->clear();
    FillList();
    m_pList->setCurrentRow(m_pList->count() - 1);
    return true;
}

void CMaintenanceDlg::OnRemove()
{
    // currentRow is -1 with nothing selected. The upper bound also stops an erase when the list
    // and the vector are out of step.
    const int row = m_pList->currentRow();
    if (row < 0 || row >= static_cast<int>(m_aWindows.size()))
        return;
    m_aWindows.erase(m_aWindows.begin() + row);
    FillList();
    // If three rows remain and row 2 is removed, min(2, 1) selects row 1. Removing the only row
    // gives min(0, -1) = -1, which leaves nothing selected.
    m_pList->setCurrentRow(std::min(row, m_pList->count() - 1));
}

bool EditMaintenanceWindows(CMaintenancePlan& plan, const QString& title, QWidget* parent)
{
    // The plan's windows are edited as a copy; Set replaces them only when the dialog is accepted.
    CMaintenanceDlg dialog(plan.Get(), title, parent);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    plan.Set(dialog.Windows());
    return true;
}

bool EditAllHostsMaintenance(QWidget* parent)
{
    CMaintenanceDlg dialog(GetAllHostsMaintenance(),
                           QStringLiteral("Maintenance Windows of All Hosts"), parent);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // The result goes both to the stored settings and to the in-memory windows of all hosts, so it
    // is both saved and in force at once.
    WriteAllHostsMaintenance(dialog.Windows());
    SetAllHostsMaintenance(dialog.Windows());
    return true;
}

} // namespace ui
