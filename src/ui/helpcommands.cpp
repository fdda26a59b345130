/*
 * Runs the Help menu actions and builds the About box. The three online commands first check the
 * connection on a std::async worker while the event loop runs with user input excluded, and they
 * stop with an informational message when the check fails. The manual is looked up among fixed
 * paths relative to the program directory. Addresses go through a replaceable opener that defaults
 * to QDesktopServices. Settings are read fresh from AppSettings on each command.
 */
#include "ui/helpcommands.h"

#include "app/online.h"
#include "persist/appsettings.h"
#include "platform/http/httpclient.h"
#include "platform/prompt.h"
#include "platform/version.h"
#include "ui/icons.h"
#include "ui/onlinedlgs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>

#include <future>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/version.h>
#include <openssl/crypto.h>

#ifndef TALVANE_UNIXODBC_VERSION
// Used when the build does not define the unixODBC version.
#define TALVANE_UNIXODBC_VERSION "unknown"
#endif

namespace ui {

namespace {

UrlOpener g_opener;

// With no opener set, the desktop's default handler opens the address.
bool OpenUrl(const QUrl& url)
{
    return g_opener ? g_opener(url) : QDesktopServices::openUrl(url);
}

int Ask(std::string_view text, unsigned flags)
{
    return platform::Prompt().Ask(std::string(text), flags);
}

OnlineSettings CurrentOnlineSettings()
{
    return OnlineSettingsFrom(AppSettings().Get());
}

// The connection test on a worker; the window's events keep running.
bool CheckOnline(const OnlineSettings& settings)
{
    std::future<bool> online =
        std::async(std::launch::async, [settings] { return IsOnline(settings); });
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QEventLoop loop;
    // Polls every 20 ms and processes non-input events for up to 20 ms per round, so the window
    // repaints but the user cannot start another command meanwhile.
    while (online.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        loop.processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    // The cursor is restored before any message box can appear.
    QGuiApplication::restoreOverrideCursor();
    if (online.get())
        return true;
    Ask(kTextNeedConnection, platform::MB_OK | platform::MB_ICONINFORMATION);
    return false;
}

QString ProgramDir()
{
    return QCoreApplication::applicationDirPath();
}

} // namespace

void SetUrlOpener(UrlOpener opener)
{
    g_opener = std::move(opener);
}

void RunCheckForUpdates(QWidget* parent)
{
    const OnlineSettings settings = CurrentOnlineSettings();
    if (!CheckOnline(settings))
        return;
    CCheckUpdatesDlg dialog(settings, parent);
    dialog.exec();
}

void RunFeedback(QWidget* parent)
{
    const OnlineSettings settings = CurrentOnlineSettings();
    if (!CheckOnline(settings))
        return;
    CFeedbackDlg dialog(settings, parent);
    dialog.exec();
}

void RunOnlineSupport(QWidget* /*parent*/)
{
    const OnlineSettings settings = CurrentOnlineSettings();
    if (!CheckOnline(settings))
        return;
    // Only an explicit OK opens the browser; Cancel or closing the box does nothing.
    if (Ask(kTextOpenBrowser, platform::MB_OKCANCEL | platform::MB_ICONQUESTION) != platform::IDOK)
        return;
    OpenUrl(QUrl(QString::fromStdString(OnlineSupportUrl(settings))));
}

QStringList DocumentationCandidates(const QString& programDir)
{
    const QDir dir(programDir);
    // cleanPath resolves the "..", so for a program in /opt/app/bin the first candidate is
    // /opt/app/share/doc/talvane/manual/index.html.
    return {QDir::cleanPath(dir.filePath(QStringLiteral("../share/doc/talvane/manual/index.html"))),
            QDir::cleanPath(dir.filePath(QStringLiteral("../docs/manual/html/index.html")))};
}

bool RunDocumentation(QWidget* /*parent*/)
{
    return OpenDocumentation(ProgramDir());
}

bool OpenDocumentation(const QString& programDir)
{
    const QStringList candidates = DocumentationCandidates(programDir);
    // When neither candidate exists, the first one is the path named in the error message.
    QString path = candidates.front();
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile()) {
            path = candidate;
            break;
        }
    }
    // A file that exists but that the opener fails to open also ends in the error message.
    if (QFileInfo(path).isFile() && OpenUrl(QUrl::fromLocalFile(path)))
        return true;
    std::string text(kTextDocumentationMissing);
    // The %s in the message text is replaced by the path with native separators.
    text.replace(text.find("%s"), 2, QDir::toNativeSeparators(path).toStdString());
    Ask(text, platform::MB_OK | platform::MB_ICONERROR);
    return false;
}

QString LibraryVersionsText()
{
    const QString curl = QString::fromStdString(platform::http::LibraryVersion());
    // Takes the first space-separated word and the part after its slash; for example,
    // "libcurl/7.88.1 OpenSSL/3.0.11" gives "7.88.1".
    const QString curlVersion = curl.section(QLatin1Char(' '), 0, 0).section(QLatin1Char('/'), 1);
    // The OpenSSL version string is cut to its first two words, the name and the number.
    return QStringLiteral("Qt %1, net-snmp %2, %3, unixODBC %4, libcurl %5")
        .arg(QString::fromUtf8(qVersion()), QString::fromUtf8(netsnmp_get_version()),
             QString::fromUtf8(OpenSSL_version(OPENSSL_VERSION)).section(QLatin1Char(' '), 0, 1),
             QStringLiteral(TALVANE_UNIXODBC_VERSION), curlVersion);
}

std::unique_ptr<QDialog> CreateAboutBox(QWidget* parent)
{
    // The dialog is returned without being shown; the labels and layout are its children and are
    // deleted with it.
    auto about = std::make_unique<QDialog>(parent);
    about->setWindowTitle(QStringLiteral("About Talvane"));
    auto* layout = new QVBoxLayout(about.get());
    auto* picture = new QLabel(about.get());
    picture->setPixmap(ResourceIcon(IDI_MAINFRAME).pixmap(64, 64));
    picture->setAlignment(Qt::AlignCenter);
    layout->addWidget(picture);
    auto* product =
        new QLabel(QStringLiteral("<b>%1 %2</b>")
                       .arg(QString::fromUtf8(kProductName), QString::fromUtf8(kProductVersion)),
                   about.get());
    product->setAlignment(Qt::AlignCenter);
    layout->addWidget(product);
    auto* date = new QLabel(QStringLiteral("August 25, 2004"), about.get());
    date->setAlignment(Qt::AlignCenter);
    layout->addWidget(date);
    auto* link = new QLabel(
        QStringLiteral("<a href=\"https://www.vondrake.example/\">www.vondrake.example</a>"),
        about.get());
    link->setOpenExternalLinks(true);
    link->setAlignment(Qt::AlignCenter);
    layout->addWidget(link);
    auto* libraries = new QLabel(LibraryVersionsText(), about.get());
    // The object name lets this label be found with findChild.
    libraries->setObjectName(QStringLiteral("libraries"));
    libraries->setAlignment(Qt::AlignCenter);
    libraries->setWordWrap(true);
    layout->addWidget(libraries);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, about.get());
    // Only OK is offered, and it accepts; closing the window rejects.
    QObject::connect(buttons, &QDialogButtonBox::accepted, about.get(), &QDialog::accept);
    layout->addWidget(buttons);
    return about;
}

} // namespace ui
