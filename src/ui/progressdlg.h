#pragma once

// CProgressDlg (dialog 150): a status text and a Cancel button while a
// worker runs. It asks the worker whether it still runs at every tick and
// closes by itself once it does not: with Accepted, or Rejected after
// Cancel. Cancel asks the worker to stop; the window closes at the first
// tick after the worker has ended.

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

class QLabel;
class QPushButton;

namespace ui {

inline constexpr int kProgressTickMs = 250;

class CProgressDlg : public QDialog {
    Q_OBJECT
public:
    // statusText empty: "No Message...". The window stays while `watched`
    // says the work goes on; Cancel calls `cancel` once.
    CProgressDlg(QWidget* parent, const QString& statusText, std::function<bool()> watched,
                 std::function<void()> cancel);

    QString GetStatusText() const;
    // The Cancel button's action (also what ESC and the close box do).
    void reject() override;

private:
    void Tick();

    std::function<bool()> m_watched;
    std::function<void()> m_cancel;
    bool m_bCancelled = false;
    QLabel* m_pStatus;
    QPushButton* m_pCancel;
    QTimer m_timer;
    QElapsedTimer m_started;
};

} // namespace ui
