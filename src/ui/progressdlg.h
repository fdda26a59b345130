#pragma once

// CProgressDlg (dialog 150): a status text and a Cancel button while a
// worker runs. It watches a flag of the worker (set while it runs) and closes
// by itself once the flag is clear: with Accepted, or Rejected when the
// cancel flag is set. Cancel sets the cancel flag, which asks the worker to
// stop; the window closes at the first tick after the worker has ended.

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>

class QLabel;
class QPushButton;

namespace ui {

inline constexpr int kProgressTickMs = 250;

class CProgressDlg : public QDialog {
    Q_OBJECT
public:
    // statusText empty: "No Message...".
    CProgressDlg(QWidget* parent, const QString& statusText, const std::atomic<bool>& watched,
                 std::atomic<bool>& cancel);

    QString GetStatusText() const;
    // The Cancel button's action (also what ESC and the close box do).
    void reject() override;

private:
    void Tick();

    const std::atomic<bool>& m_watched;
    std::atomic<bool>& m_cancel;
    QLabel* m_pStatus;
    QPushButton* m_pCancel;
    QTimer m_timer;
    QElapsedTimer m_started;
};

} // namespace ui
