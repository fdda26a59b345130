/*
 * Shows the modal progress window that polls a running job. A 250 ms timer, plus one tick queued
 * at once, asks the `watched` callback whether the work still runs and updates the elapsed time in
 * the title. When the callback says the work has ended, the window closes itself. Cancel, ESC and
 * the close box all go to reject, which calls the `cancel` callback only once and then waits for
 * the work to end instead of closing. The result is Rejected if Cancel was used and Accepted
 * otherwise.
 */
#include "ui/progressdlg.h"

#include "engine/format.h"
#include "ui/mydialog.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

CProgressDlg::CProgressDlg(QWidget* parent, const QString& statusText,
                           std::function<bool()> watched, std::function<void()> cancel)
    : QDialog(parent), m_watched(std::move(watched)), m_cancel(std::move(cancel))
{
    setWindowTitle(QStringLiteral("Progress"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Status"), this);
    auto* groupLayout = new QVBoxLayout(group);
    // An empty status text is replaced by "No Message..." so the label never shows blank.
    m_pStatus =
        new QLabel(statusText.isEmpty() ? QStringLiteral("No Message...") : statusText, group);
    m_pStatus->setMinimumWidth(260);
    groupLayout->addWidget(m_pStatus);
    layout->addWidget(group);
    auto* buttons = new QDialogButtonBox(this);
    // Control number 2, as on the other Cancel buttons.
    m_pCancel = SetCtrlId(buttons->addButton(QDialogButtonBox::Cancel), 2);
    connect(m_pCancel, &QPushButton::clicked, this, &CProgressDlg::reject);
    layout->addWidget(buttons);
    // Sized to its contents only when it has a parent.
    if (parent != nullptr)
        adjustSize();

    // The clock starts before the first tick, so the title counts from the window's creation.
    m_started.start();
    connect(&m_timer, &QTimer::timeout, this, &CProgressDlg::Tick);
    m_timer.start(kProgressTickMs);
    // The first tick at once: a run that already ended closes the window
    // before it is seen.
    QTimer::singleShot(0, this, &CProgressDlg::Tick);
}

QString CProgressDlg::GetStatusText() const
{
    return m_pStatus->text();
}

// Does not call QDialog::reject, so the window stays open until Tick sees the work has ended.
void CProgressDlg::reject()
{
    // The flag makes `cancel` run once, even when ESC is pressed again or the close box is used
    // after Cancel.
    if (!m_bCancelled) {
        m_bCancelled = true;
        m_cancel();
    }
    m_pStatus->setText(QStringLiteral("Cancelling action..."));
    m_pCancel->setEnabled(false);
}

void CProgressDlg::Tick()
{
    // Checked before the title is updated, so a finished run closes without a last title change.
    if (!m_watched()) {
        m_timer.stop();
        // The result tells the caller whether the run ended after a cancel.
        done(m_bCancelled ? QDialog::Rejected : QDialog::Accepted);
        return;
    }
    // Whole seconds by integer division: 3,750 ms gives 3.
    const auto seconds = m_started.elapsed() / 1000;
    setWindowTitle(QString::fromStdString(FormatDuration(seconds, "Progress [%H:%M:%S]")));
}

} // namespace ui
