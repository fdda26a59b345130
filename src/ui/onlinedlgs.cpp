/*
 * Builds the two online windows, the update check and the feedback form, each with a worker thread
 * that does the network call. The constructor of the update window starts the fetch at once. The
 * feedback window starts a post from OnSubmit. Each worker returns its result through a queued
 * call, so OnPage and OnDone run on the GUI thread and are the only places that change the
 * widgets. The shared atomic stop flag lets the destructor cut the request short before it joins
 * the thread and saves the placement. The update window filters the page's keys and right clicks;
 * the feedback window disables its form while a post is in progress.
 */
#include "ui/onlinedlgs.h"

#include "platform/prompt.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace ui {

namespace {

// Turns the view into the std::string the prompt takes; the prompt's answer is returned but unused
// by these callers.
int Ask(std::string_view text, unsigned flags)
{
    return platform::Prompt().Ask(std::string(text), flags);
}

// Keys the page must not see: reload, menu, find, new window, print and
// friends of a web browser.
bool IsSwallowedKey(const QKeyEvent& key)
{
    // F5 and F10 are swallowed whatever the modifiers.
    const Qt::KeyboardModifiers mods = key.modifiers();
    if (key.key() == Qt::Key_F5 || key.key() == Qt::Key_F10)
        return true;
    // The letters need Ctrl without Alt. Shift is not looked at, so Ctrl+Shift+P is swallowed and
    // Ctrl+Alt+P is not.
    if ((mods & Qt::ControlModifier) == 0 || (mods & Qt::AltModifier) != 0)
        return false;
    return key.key() == Qt::Key_F || key.key() == Qt::Key_M || key.key() == Qt::Key_N ||
           key.key() == Qt::Key_P;
}

} // namespace

// --- Check For Updates -----------------------------------------------------------------

CCheckUpdatesDlg::CCheckUpdatesDlg(const OnlineSettings& settings, QWidget* parent)
    : CMyDialog("Settings\\Check For Updates", parent), m_settings(settings)
{
    setWindowTitle(QStringLiteral("Check For Updates"));
    auto* layout = new QVBoxLayout(this);
    // Group, list and Close button get control numbers so ApplyTooltips can give them string-table
    // tips.
    auto* group = SetCtrlId(new QGroupBox(QStringLiteral("Version History"), this), 1229);
    auto* groupLayout = new QVBoxLayout(group);
    m_pList = SetCtrlId(new QListWidget(group), 1000);
    m_pList->addItem(
        QString::fromUtf8(kTextRetrieving.data(), static_cast<qsizetype>(kTextRetrieving.size())));
    // The list only holds the "retrieving" line until the page arrives, so nothing in it can be
    // selected.
    m_pList->setSelectionMode(QAbstractItemView::NoSelection);
    groupLayout->addWidget(m_pList);
    m_pBrowser = new QTextBrowser(group);
    m_pBrowser->setObjectName(QStringLiteral("browser"));
    // Links leave for the default browser; the page itself never navigates.
    m_pBrowser->setOpenLinks(false);
    // Only http and https links are handed to the desktop; other schemes are dropped.
    connect(m_pBrowser, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
            QDesktopServices::openUrl(url);
    });
    m_pBrowser->setContextMenuPolicy(Qt::NoContextMenu);
    // Keys go to the browser widget itself but mouse buttons go to its viewport, so the filter
    // sits on both.
    m_pBrowser->installEventFilter(this);
    m_pBrowser->viewport()->installEventFilter(this);
    // Hidden until OnPage swaps it in for the placeholder list.
    m_pBrowser->hide();
    groupLayout->addWidget(m_pBrowser);
    layout->addWidget(group, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = SetCtrlId(new QPushButton(QStringLiteral("Close"), this), 1);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    // The design size, applied before RestorePlacement so a stored placement overrides it.
    resize(563, 355);
    ApplyTooltips();
    RestorePlacement();
    // Started last, once every widget exists, because OnPage may touch the list and the browser as
    // soon as the event loop runs.
    Fetch();
}

CCheckUpdatesDlg::~CCheckUpdatesDlg()
{
    // Asks the running request to stop so the join below does not wait for the whole network call.
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    SavePlacement();
}

void CCheckUpdatesDlg::Fetch()
{
    // Counts each start, which FetchCount reports.
    ++m_nFetches;
    // The settings are captured by value, so the worker never reads the window's members apart
    // from the stop flag.
    m_thread = std::thread([this, settings = m_settings] {
        const PageResult page = FetchVersionHistory(settings, &m_bStop);
        const QString text = QString::fromStdString(page.strBody);
        const bool ok = page.bOk;
        // Dropped by Qt when the window is gone first (it joins before).
        QMetaObject::invokeMethod(
            this, [this, ok, text] { OnPage(ok, text); }, Qt::QueuedConnection);
    });
}

// Runs on the GUI thread through the queued call. A failure shows the error text in the browser as
// plain text.
void CCheckUpdatesDlg::OnPage(bool ok, const QString& text)
{
    if (ok)
        m_pBrowser->setHtml(text);
    else
        m_pBrowser->setPlainText(QStringLiteral("The version information could not be "
                                                "retrieved: %1")
                                     .arg(text));
    m_pList->hide();
    m_pBrowser->show();
    m_bLoaded = true;
}

bool CCheckUpdatesDlg::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    // ShortcutOverride is accepted and filtered as well, so application shortcuts on these keys do
    // not fire either.
    case QEvent::ShortcutOverride:
        if (IsSwallowedKey(*static_cast<QKeyEvent*>(event))) {
            event->accept();
            return true;
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // Right presses and double clicks are dropped; other buttons still reach the page, so left
        // clicks open links.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton)
            return true;
        break;
    case QEvent::ContextMenu:
        // Filtered as well, alongside the NoContextMenu policy.
        return true;
    default:
        break;
    }
    // Everything not swallowed goes on to the normal filtering.
    return CMyDialog::eventFilter(watched, event);
}

// --- Feedback --------------------------------------------------------------------------

CFeedbackDlg::CFeedbackDlg(const OnlineSettings& settings, QWidget* parent)
    : CMyDialog("Settings\\Feedback", parent), m_settings(settings)
{
    setWindowTitle(QStringLiteral("Feedback"));
    auto* layout = new QVBoxLayout(this);
    m_pForm = SetCtrlId(new QGroupBox(QStringLiteral("Form"), this), 1137);
    auto* form = new QFormLayout(m_pForm);
    // Each combo keeps its first entry selected until the user picks another; OnSubmit sends the
    // shown texts.
    m_pAbout = SetCtrlId(new QComboBox(m_pForm), 1063);
    m_pAbout->addItems({QStringLiteral("The program in general"),
                        QStringLiteral("An interface design issue"),
                        QStringLiteral("A feature suggestion"), QStringLiteral("A bug")});
    form->addRow(QStringLiteral("This comment is about"), m_pAbout);
    m_pProblem = SetCtrlId(new QComboBox(m_pForm), 1065);
    m_pProblem->addItems({QStringLiteral("Not a problem"), QStringLiteral("Noticeable"),
                          QStringLiteral("Annoying"), QStringLiteral("Intolerable")});
    form->addRow(QStringLiteral("How bad is the problem?"), m_pProblem);
    m_pUsed = SetCtrlId(new QComboBox(m_pForm), 1068);
    m_pUsed->addItems({QStringLiteral("At home"), QStringLiteral("At work"),
                       QStringLiteral("Both at home and work")});
    form->addRow(QStringLiteral("This software is being used"), m_pUsed);
    m_pEmail = SetCtrlId(new QLineEdit(m_pForm), 1057);
    form->addRow(QStringLiteral("Your email address"), m_pEmail);
    m_pComment = SetCtrlId(new QPlainTextEdit(m_pForm), 1060);
    form->addRow(QStringLiteral("Comment"), m_pComment);
    layout->addWidget(m_pForm, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_pSubmit = SetCtrlId(new QPushButton(QStringLiteral("Submit"), this), 1071);
    connect(m_pSubmit, &QPushButton::clicked, this, &CFeedbackDlg::OnSubmit);
    buttons->addWidget(m_pSubmit);
    auto* cancel = SetCtrlId(new QPushButton(QStringLiteral("Cancel"), this), 2);
    // Without auto-default, focusing Cancel does not make it the button that Enter presses.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    resize(420, 380);
    ApplyTooltips();
    // No fetch here: the first network call waits for Submit.
    RestorePlacement();
}

CFeedbackDlg::~CFeedbackDlg()
{
    // Same shutdown order as the update window: stop flag, join, then save the placement.
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    SavePlacement();
}

void CFeedbackDlg::SetFormEnabled(bool enabled)
{
    // The group holds the labels and fields; "Submit" sits beside "Cancel".
    m_pForm->setEnabled(enabled);
    // Cancel stays enabled, so the window can still be closed while a post runs.
    m_pSubmit->setEnabled(enabled);
}

void CFeedbackDlg::OnSubmit()
{
    // A started thread whose OnDone has not run yet means a post is in progress; a second click is
    // ignored.
    if (m_thread.joinable() && !m_bDone)
        return; // a post is running
    FeedbackForm form;
    form.strAbout = m_pAbout->currentText().toStdString();
    form.strProblem = m_pProblem->currentText().toStdString();
    form.strUsed = m_pUsed->currentText().toStdString();
    // E-mail and comment are trimmed, so a comment of only blanks counts as empty.
    form.strEmail = TrimBlanks(m_pEmail->text().toStdString());
    form.strComment = TrimBlanks(m_pComment->toPlainText().toStdString());
    if (form.strComment.empty()) {
        // The form stays enabled so the user can write the comment and submit again.
        Ask(kTextCommentEmpty, platform::MB_OK);
        return;
    }
    SetFormEnabled(false);
    // A std::thread that is still joinable cannot be assigned a new thread, so the finished
    // previous worker is joined first.
    if (m_thread.joinable())
        m_thread.join(); // the previous post, already done
    // Cleared before the new thread starts, so IsSending is true from here until OnDone.
    m_bDone = false;
    // The body, including the system description, is built on the GUI thread; the worker only
    // posts it.
    const std::string body = FeedbackBody(form, DescribeThisSystem());
    m_thread = std::thread([this, body, settings = m_settings] {
        const FeedbackResult result = PostFeedback(settings, body, &m_bStop);
        QMetaObject::invokeMethod(
            this, [this, result] { OnDone(result); }, Qt::QueuedConnection);
    });
}

// Runs on the GUI thread through the queued call; m_bDone lets the next Submit join this finished
// worker.
void CFeedbackDlg::OnDone(const FeedbackResult& result)
{
    m_bDone = true;
    switch (result.nOutcome) {
    case FO_SENT:
        Ask(kTextFeedbackSent, platform::MB_OK | platform::MB_ICONINFORMATION);
        // On success the window closes with the form still disabled.
        accept();
        return;
    // FO_STATUS shows the fixed failure text, while FO_ERROR shows the error text the post
    // returned.
    case FO_STATUS:
        Ask(kTextFeedbackFailed, platform::MB_OK | platform::MB_ICONERROR);
        break;
    case FO_ERROR:
        Ask(result.strError, platform::MB_OK | platform::MB_ICONERROR);
        break;
    }
    // After a failure the form is enabled again for another try.
    SetFormEnabled(true);
}

} // namespace ui
