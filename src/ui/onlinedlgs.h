#pragma once

// The windows of the Help menu's online commands:
// - CCheckUpdatesDlg (dialog 176, "Check For Updates"): the page the vendor's
//   script returns for the check body, shown in a QTextBrowser (HTML without
//   scripts, no embedded browser engine); a placeholder list says 57415
//   until it arrives. F5, F10, Ctrl+F/M/N/P and the right mouse button do
//   nothing in the page.
// - CFeedbackDlg (dialog 142, "Feedback"): three combos, the e-mail address
//   and the comment, posted to the script; the form is disabled while the
//   post runs and cannot be sent twice at once.
//
// Each window fetches or posts on one worker thread of its own, which it
// joins when it goes (cutting the request short); the worker hands its
// result back through the window's event queue.

#include "app/online.h"
#include "ui/mydialog.h"

#include <atomic>
#include <thread>

class QComboBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTextBrowser;

namespace ui {

class CCheckUpdatesDlg : public CMyDialog {
    Q_OBJECT
public:
    CCheckUpdatesDlg(const OnlineSettings& settings, QWidget* parent = nullptr);
    ~CCheckUpdatesDlg() override;

    QTextBrowser& Browser() { return *m_pBrowser; }
    QListWidget& Placeholder() { return *m_pList; }
    // Whether the page (or the failure text) arrived; how many fetches ran.
    bool IsLoaded() const { return m_bLoaded; }
    int FetchCount() const { return m_nFetches; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Fetch();
    void OnPage(bool ok, const QString& text);

    OnlineSettings m_settings;
    QListWidget* m_pList = nullptr;
    QTextBrowser* m_pBrowser = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    bool m_bLoaded = false;
    int m_nFetches = 0;
};

class CFeedbackDlg : public CMyDialog {
    Q_OBJECT
public:
    CFeedbackDlg(const OnlineSettings& settings, QWidget* parent = nullptr);
    ~CFeedbackDlg() override;

    // "Submit": refuses an empty comment, disables the form and posts it.
    void OnSubmit();
    bool IsSending() const { return m_thread.joinable() && !m_bDone; }

    QComboBox& About() { return *m_pAbout; }
    QComboBox& Problem() { return *m_pProblem; }
    QComboBox& Used() { return *m_pUsed; }
    QLineEdit& Email() { return *m_pEmail; }
    QPlainTextEdit& Comment() { return *m_pComment; }
    QGroupBox& Form() { return *m_pForm; }
    QPushButton& Submit() { return *m_pSubmit; }

private:
    void OnDone(const FeedbackResult& result);
    void SetFormEnabled(bool enabled);

    OnlineSettings m_settings;
    QGroupBox* m_pForm = nullptr;
    QComboBox* m_pAbout = nullptr;
    QComboBox* m_pProblem = nullptr;
    QComboBox* m_pUsed = nullptr;
    QLineEdit* m_pEmail = nullptr;
    QPlainTextEdit* m_pComment = nullptr;
    QPushButton* m_pSubmit = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    bool m_bDone = false;
};

} // namespace ui
