// The Help menu's windows against the HTTP test server: the Check For
// Updates page and its swallowed keys, the Feedback form's refusal, its
// disabled state while sending and its three outcomes, Online Support's
// question and address, the manual's 103 message, and the About box's
// library versions against the tools of those libraries.

#include "app/appcore.h"
#include "app/online.h"
#include "persist/appsettings.h"
#include "platform/http/httpclient.h"
#include "support/scriptedprompt.h"
#include "support/testdatabases.h"
#include "support/testfiles.h"
#include "ui/helpcommands.h"
#include "ui/mainwindow.h"
#include "ui/onlinedlgs.h"
#include "uitestmain.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// First line of a command's output.
std::string CommandLine(const char* command)
{
    // Reads only the first line of the command's output, at most 511 characters because fgets
    // keeps one byte of the 512 for the terminator. The result is empty when popen fails or the
    // command prints nothing.
    std::string line;
    if (FILE* pipe = popen(command, "r")) {
        char buffer[512] = {};
        if (fgets(buffer, sizeof buffer, pipe) != nullptr)
            line = buffer;
        pclose(pipe);
    }
    // Trailing line ends are removed so the line can be searched for inside the About label's
    // text. "x\r\n" becomes "x".
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// Saves a picture of the window for the manual when TALVANE_SCREENSHOTS names
// a folder.
void Screenshot(QWidget& window, const char* name)
{
    // An unset or empty variable means no picture is taken, so normal test runs write nothing.
    const char* folder = std::getenv("TALVANE_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0')
        return;
    // The name is joined onto the folder. The result of save is not checked, so a failed write
    // does not fail the test.
    window.grab().save(QDir(QString::fromUtf8(folder)).filePath(QString::fromUtf8(name)));
}

// Each test gets its own site name on the shared HTTP test server. That keeps scripted replies and
// recorded requests apart between tests and between processes. The app's online settings point at
// that server, and opening a URL is replaced by recording it in m_opened.
class OnlineWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        // The name joins the process id and a random number below 100000, for example
        // "ui4242-1234". It is used both as the online root path and as the key of the __script
        // and __requests endpoints.
        m_strSite = "ui" + std::to_string(getpid()) + "-" + std::to_string(random() % 100000);
        m_strPort = ServiceEnv("TALVANE_HTTP_PORT");
        // Without the port there is no server to talk to, so the test stops here.
        ASSERT_FALSE(m_strPort.empty());
        AppSettingsData data;
        data.m_strOnlineScheme = "http";
        data.m_strOnlineHost = "127.0.0.1:" + m_strPort;
        data.m_strOnlineRoot = "/" + m_strSite;
        AppSettings().Set(data);
        // The opener returns true, so the commands act as if a browser had started. The URL is
        // kept for the test to inspect.
        ui::SetUrlOpener([this](const QUrl& url) {
            m_opened.push_back(url);
            return true;
        });
    }
    // The opener is cleared because the lambda captures this. Otherwise a later test could call
    // into a destroyed fixture.
    void TearDown() override { ui::SetUrlOpener({}); }

    // The settings are read anew on each call, so a mid-test change such as a new host is seen.
    OnlineSettings Settings() const { return OnlineSettingsFrom(AppSettings().Get()); }

    // Posts a JSON script that tells the server how to answer the next request to this site: the
    // status, whether to drop the connection, the delay in seconds and the body. Only double
    // quotes in the body are escaped. Script(500, "thanks", false, 0.4) sends {"status": 500,
    // "close": false, "delay": 0.400000, "body": "thanks"}, since std::to_string prints six
    // decimals.
    void Script(int status, const std::string& body, bool close = false, double delay = 0)
    {
        std::string json = "{\"status\": " + std::to_string(status) +
                           ", \"close\": " + (close ? "true" : "false") +
                           ", \"delay\": " + std::to_string(delay) + ", \"body\": \"";
        for (char c : body)
            json += c == '"' ? std::string("\\\"") : std::string(1, c);
        json += "\"}";
        platform::http::HttpRequest request;
        request.url = "http://127.0.0.1:" + m_strPort + "/__script/" + m_strSite;
        request.body = json;
        platform::http::HttpReply reply;
        // A failed send is fatal for the helper and shows the client's error text.
        ASSERT_EQ(platform::http::Send(request, reply), platform::http::kHttpOk) << reply.error;
    }
    // The bodies the script received, in order.
    std::vector<std::string> Bodies() const
    {
        platform::http::HttpRequest request;
        // A GET on __requests/<site> returns what the server recorded for this site. The loop
        // below pulls out each "body" value.
        request.url = "http://127.0.0.1:" + m_strPort + "/__requests/" + m_strSite;
        request.bPost = false;
        platform::http::HttpReply reply;
        EXPECT_EQ(platform::http::Send(request, reply), platform::http::kHttpOk);
        std::vector<std::string> bodies;
        std::size_t at = 0;
        while ((at = reply.body.find("\"body\": \"", at)) != std::string::npos) {
            // 9 is the length of the marker "body": " (with its quotes), so at now points at the
            // body's first character.
            at += 9;
            std::string body;
            for (; at < reply.body.size() && reply.body[at] != '"'; ++at) {
                // A backslash escapes the next character. \n becomes a line feed, and any other
                // escaped character, such as a quote, is kept as it is. This stops an escaped
                // quote from ending the body early.
                if (reply.body[at] == '\\') {
                    const char c = reply.body[++at];
                    body += c == 'n' ? '\n' : c;
                } else {
                    body += reply.body[at];
                }
            }
            bodies.push_back(body);
        }
        return bodies;
    }

    std::string m_strSite;
    std::string m_strPort;
    std::vector<QUrl> m_opened;
};

TEST_F(OnlineWindowsTest, CheckForUpdatesShowsThePlaceholderThenThePage)
{
    Script(200,
           "<html><body><h1>Version history</h1><p>1.1: first release</p>"
           "<script>document.write('scripted');</script></body></html>",
           false, 0.5);
    ui::CCheckUpdatesDlg dialog(Settings());
    dialog.show();
    EXPECT_TRUE(dialog.Placeholder().isVisible());
    EXPECT_EQ(dialog.Placeholder().item(0)->text(), "Retrieving version information...");
    EXPECT_FALSE(dialog.Browser().isVisible());
    Screenshot(dialog, "check-for-updates-waiting.png");
    // This waits up to 10 seconds for the page while events are processed.
    ASSERT_TRUE(PumpUntil([&] { return dialog.IsLoaded(); }, 10s));
    EXPECT_FALSE(dialog.Placeholder().isVisible());
    EXPECT_TRUE(dialog.Browser().isVisible());
    const QString shown = dialog.Browser().toPlainText();
    EXPECT_TRUE(shown.contains("Version history")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("scripted")) << shown.toStdString();
    Screenshot(dialog, "check-for-updates.png");

    // Reload, menu, find, new window, print and the right button do nothing.
    const std::pair<int, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_F5, Qt::NoModifier},     {Qt::Key_F10, Qt::NoModifier},
        {Qt::Key_F, Qt::ControlModifier}, {Qt::Key_M, Qt::ControlModifier},
        {Qt::Key_N, Qt::ControlModifier}, {Qt::Key_P, Qt::ControlModifier},
    };
    // Each key must be reported as handled by the browser widget. That is how these keys are
    // swallowed rather than passed on.
    for (const auto& [key, mods] : keys) {
        QKeyEvent press(QEvent::KeyPress, key, mods);
        EXPECT_TRUE(QCoreApplication::sendEvent(&dialog.Browser(), &press)) << key;
    }
    QMouseEvent right(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    EXPECT_TRUE(QCoreApplication::sendEvent(dialog.Browser().viewport(), &right));
    // Posted events are run first, so any reload that a key or the right click set off would
    // already have started a fetch before the count is checked.
    PumpPosted();
    EXPECT_EQ(dialog.FetchCount(), 1);
    const std::vector<std::string> bodies = Bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // This is the form the window posts for its page: the action, the protocol, the application
    // name and its version.
    EXPECT_EQ(bodies[0], "Action=CheckForUpdates&Protocol=1.0&Application=Talvane&Version=1.1");
}

// The background check's Yes reaches the main window as WM_COMMAND 32773,
// which opens the Check For Updates window with the page.
TEST_F(OnlineWindowsTest, YesToANewVersionOpensCheckForUpdatesFromTheMainWindow)
{
    // The reply carries a LATEST value for the background check to compare with the running
    // version.
    Script(200, "<html><LATEST>2.0</LATEST> history</html>");
    CAppCore core;
    ui::CTalvaneDlg window(core);
    CScriptedPrompt prompt;
    // The queued Yes answers the question the check asks about the new version.
    prompt.QueueAnswer(platform::IDYES);
    ASSERT_EQ(RunUpdateCheck(Settings(), 1'800'000'000), kCheckNewVersion);

    QString shown;
    // The window opens modally, so its own event loop runs this timer every 20 ms. Once the page
    // has loaded, the timer copies the text and rejects the window, which lets the modal call
    // return.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<ui::CCheckUpdatesDlg*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->IsLoaded())
            return;
        shown = dialog->Browser().toPlainText();
        dialog->reject();
    });
    closer.start(20);
    ASSERT_TRUE(PumpUntil([&] { return !shown.isEmpty(); }, 10s));
    EXPECT_TRUE(shown.contains("history")) << shown.toStdString();
    EXPECT_EQ(Bodies().size(), 2u); // the check and the window's page
    // Shutdown must succeed with the modal window already closed.
    EXPECT_TRUE(window.Shutdown());
}

TEST_F(OnlineWindowsTest, CheckForUpdatesWindowClosedWhileWaitingEndsAtOnce)
{
    // The 20-second delay holds the reply far longer than the 15-second bound checked below.
    Script(200, "slow", false, 20.0);
    const auto start = std::chrono::steady_clock::now();
    {
        ui::CCheckUpdatesDlg dialog(Settings());
        dialog.show();
        // This waits until the server has recorded the request, so the fetch is in flight when the
        // dialog is destroyed at the end of this block.
        ASSERT_TRUE(PumpUntil([&] { return !Bodies().empty(); }, 10s));
    }
    // The measured time includes the dialog's destruction, which must not wait for the slow reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(OnlineWindowsTest, FeedbackRefusesABlankComment)
{
    CScriptedPrompt prompt;
    ui::CFeedbackDlg dialog(Settings());
    // All three choice boxes start on their first entry.
    EXPECT_EQ(dialog.About().currentIndex(), 0);
    EXPECT_EQ(dialog.Problem().currentIndex(), 0);
    EXPECT_EQ(dialog.Used().currentIndex(), 0);
    // A comment made only of spaces, tabs and line feeds counts as blank.
    dialog.Comment().setPlainText(QStringLiteral("  \n\t \n"));
    dialog.OnSubmit();
    const auto questions = prompt.Questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].text, "The 'Comment' field cannot be empty!");
    EXPECT_EQ(questions[0].flags, platform::MB_OK);
    EXPECT_FALSE(dialog.IsSending());
    EXPECT_TRUE(dialog.Form().isEnabled());
    // Posted events are run before asking the server, so a send queued by OnSubmit would have been
    // recorded.
    PumpPosted();
    EXPECT_TRUE(Bodies().empty());
}

TEST_F(OnlineWindowsTest, FeedbackOutcomes)
{
    struct Case {
        int status;
        bool close;
        // An empty message means any non-empty error text is accepted, because a dropped
        // connection's wording comes from the HTTP layer.
        std::string message; // empty: any error text
        unsigned icon;
        bool accepted;
    } cases[] = {
        {200, false, "Your feedback was sent successfully!", platform::MB_ICONINFORMATION, true},
        {500, false, "Failed to get return code for operation.", platform::MB_ICONERROR, false},
        {200, true, "", platform::MB_ICONERROR, false},
    };
    for (const Case& c : cases) {
        // The bool adds 0 or 1, so the trace reads 200, 500 or 201, one value per case.
        SCOPED_TRACE(c.status + c.close);
        // The 0.4-second delay keeps the send pending, so the disabled state can be checked right
        // after OnSubmit.
        Script(c.status, "thanks", c.close, 0.4);
        CScriptedPrompt prompt;
        ui::CFeedbackDlg dialog(Settings());
        dialog.show();
        // These indexes match the words in the expected body: 3 gives "A bug", 2 gives "Annoying"
        // and 1 gives "At work".
        dialog.About().setCurrentIndex(3);
        dialog.Problem().setCurrentIndex(2);
        dialog.Used().setCurrentIndex(1);
        // The spaces around the address are trimmed in the body, and '@' becomes %40.
        dialog.Email().setText(QStringLiteral("  admin@example.org "));
        // In the body, spaces, '&' and '=' are percent-encoded while the inner line feed stays
        // raw. The trailing line feed is dropped.
        dialog.Comment().setPlainText(QStringLiteral("The list flickers.\nTwice & more = bad\n"));
        if (c.status == 200 && !c.close)
            Screenshot(dialog, "feedback.png");
        dialog.OnSubmit();
        // Disabled while sending; a second submit sends nothing more.
        EXPECT_TRUE(dialog.IsSending());
        EXPECT_FALSE(dialog.Form().isEnabled());
        EXPECT_FALSE(dialog.Submit().isEnabled());
        // This second submit comes while the first is still pending. The single body checked below
        // shows it sent nothing.
        dialog.OnSubmit();
        ASSERT_TRUE(PumpUntil([&] { return !dialog.IsSending(); }, 10s));
        const auto questions = prompt.Questions();
        ASSERT_EQ(questions.size(), 1u);
        if (!c.message.empty())
            EXPECT_EQ(questions[0].text, c.message);
        else
            EXPECT_FALSE(questions[0].text.empty());
        // Only the icon bits are compared, so the button flags do not matter.
        EXPECT_EQ(questions[0].flags & platform::MB_ICONMASK, c.icon);
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
        // After a failure the form is enabled again for another try. After success it stays
        // disabled as the dialog closes.
        EXPECT_EQ(dialog.Form().isEnabled(), !c.accepted);
        const std::vector<std::string> bodies = Bodies();
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_NE(bodies[0].find("&about=A%20bug&problem=Annoying&used=At%20work"
                                 "&email=admin%40example.org"
                                 "&comment=The%20list%20flickers.\nTwice%20%26%20more%20%3D%20bad"),
                  std::string::npos)
            << bodies[0];
        EXPECT_EQ(bodies[0].back(), 'd'); // trailing line feed trimmed
    }
}

TEST_F(OnlineWindowsTest, OnlineSupportAsksThenOpensTheSupportAddress)
{
    {
        CScriptedPrompt prompt;
        // Cancel must leave the browser unopened.
        prompt.QueueAnswer(platform::IDCANCEL);
        ui::RunOnlineSupport(nullptr);
        ASSERT_EQ(prompt.Questions().size(), 1u);
        EXPECT_EQ(prompt.Questions()[0].text,
                  "This will open your default web browser. Do you want to continue?");
        EXPECT_EQ(prompt.Questions()[0].flags, platform::MB_OKCANCEL | platform::MB_ICONQUESTION);
        EXPECT_TRUE(m_opened.empty());
        prompt.QueueAnswer(platform::IDOK);
        ui::RunOnlineSupport(nullptr);
        ASSERT_EQ(m_opened.size(), 1u);
        // The address is built from the scheme, host and root in the settings, followed by the
        // support script and its query.
        EXPECT_EQ(m_opened[0].toString().toStdString(),
                  "http://127.0.0.1:" + m_strPort + "/" + m_strSite +
                      "/cgi-bin/qrzt.cgi?Action=OnlineSupport&Protocol=1.0&Application=Talvane"
                      "&Version=1.1");
    }
    // No connection: 57419 and nothing else, for all three commands.
    AppSettingsData data = AppSettings().Get();
    // Port 1 on the loopback address has no server in this setup, so each command finds no
    // connection.
    data.m_strOnlineHost = "127.0.0.1:1";
    AppSettings().Set(data);
    CScriptedPrompt prompt;
    ui::RunOnlineSupport(nullptr);
    ui::RunFeedback(nullptr);
    ui::RunCheckForUpdates(nullptr);
    const auto questions = prompt.Questions();
    ASSERT_EQ(questions.size(), 3u);
    for (const auto& question : questions) {
        EXPECT_EQ(question.text, "You need to be connected to the internet for this to work.");
        EXPECT_EQ(question.flags, platform::MB_OK | platform::MB_ICONINFORMATION);
    }
    // Only the URL from the earlier OK remains. The failed support command opened nothing.
    EXPECT_EQ(m_opened.size(), 1u);
}

TEST_F(OnlineWindowsTest, DocumentationOpensTheManualOrNamesTheMissingFile)
{
    CTempDir dir("talvane-doc");
    // The bin folder is never created. The manual is looked for under share/doc beside it, in the
    // same parent folder.
    const QString bin = QString::fromStdString((dir.Path() / "bin").string());
    const QString index =
        QString::fromStdString((dir.Path() / "share/doc/talvane/manual/index.html").string());
    CScriptedPrompt prompt;
    // With no manual, the call fails and the message names the full path it tried.
    EXPECT_FALSE(ui::OpenDocumentation(bin));
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0].text,
              "Failed to open '" + index.toStdString() + "'. Please check your installation.");
    EXPECT_EQ(prompt.Questions()[0].flags, platform::MB_OK | platform::MB_ICONERROR);

    // Creates the parent folders and an index file so that the second call finds the manual.
    QDir().mkpath(QFileInfo(index).path());
    QFile file(index);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<html></html>");
    file.close();
    EXPECT_TRUE(ui::OpenDocumentation(bin));
    ASSERT_EQ(m_opened.size(), 1u);
    // The manual is opened as a local-file URL.
    EXPECT_EQ(m_opened[0], QUrl::fromLocalFile(index));

    // The browser cannot be started: 103 again.
    ui::SetUrlOpener([](const QUrl&) { return false; });
    EXPECT_FALSE(ui::OpenDocumentation(bin));
    EXPECT_EQ(prompt.Questions().size(), 2u);
}

TEST_F(OnlineWindowsTest, AboutNamesTheLibrariesInUse)
{
    const std::unique_ptr<QDialog> about = ui::CreateAboutBox(nullptr);
    about->show();
    Screenshot(*about, "about.png");
    // The library list is found by its object name, so the check does not depend on layout.
    const auto* label = about->findChild<QLabel*>(QStringLiteral("libraries"));
    ASSERT_NE(label, nullptr);
    const std::string text = label->text().toStdString();
    // The Qt version is taken from the running library, not the headers.
    EXPECT_NE(text.find("Qt " + std::string(qVersion())), std::string::npos) << text;
    // Each against the library's own tool.
    const std::string curl = CommandLine("curl-config --version"); // "libcurl 7.88.1"
    EXPECT_NE(text.find(curl), std::string::npos) << text << " / " << curl;
    const std::string odbc = CommandLine("odbcinst --version"); // "unixODBC 2.3.11"
    EXPECT_NE(text.find(odbc), std::string::npos) << text << " / " << odbc;
    const std::string snmp = CommandLine("net-snmp-config --version"); // "5.9.3"
    EXPECT_NE(text.find("net-snmp " + snmp), std::string::npos) << text << " / " << snmp;
    // The example value in the comment just above is "OpenSSL 3.0.11" followed by the build date.
    const std::string ssl = CommandLine("openssl version"); // "OpenSSL 3.0.11 19 Sep 2023"
    // The search for a space starts at offset 8, just past "OpenSSL ", so it stops after the
    // version number. With that value, find returns 14 and the prefix is "OpenSSL 3.0.11". Only
    // the name and version are expected in the label.
    EXPECT_NE(text.find(ssl.substr(0, ssl.find(' ', 8))), std::string::npos)
        << text << " / " << ssl;
}

} // namespace

TALVANE_UI_TEST_MAIN
