#pragma once

// The Help menu's commands (Check For Updates, Feedback, Documentation and
// F1, Online Support) and the About box's library versions. The
// interactive commands first test the connection to the vendor's host
// (message 57419 when there is none); the test runs on a worker while the
// window keeps painting.

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QDialog;
class QWidget;

namespace ui {

void RunCheckForUpdates(QWidget* parent);
void RunFeedback(QWidget* parent);
void RunOnlineSupport(QWidget* parent);
// Opens the manual's index page; 103 with the path when it is missing or
// cannot be opened. True when it was opened.
bool RunDocumentation(QWidget* parent);
// The same for a program in `programDir`.
bool OpenDocumentation(const QString& programDir);

// Where the manual's index page is looked for, best first: installed
// (<prefix>/share/doc/talvane/manual/index.html beside bin/) and in the
// build tree (docs/manual/html/index.html beside src/).
QStringList DocumentationCandidates(const QString& programDir);

// Opens addresses in the default browser (QDesktopServices); tests replace it.
using UrlOpener = std::function<bool(const QUrl&)>;
void SetUrlOpener(UrlOpener opener); // empty: the default browser

// "Qt 6.4.2, net-snmp 5.9.3, OpenSSL 3.0.11, unixODBC 2.3.11, libcurl 7.88.1"
QString LibraryVersionsText();
// The About box: product and version, release date, picture, the vendor's
// address and the library versions.
std::unique_ptr<QDialog> CreateAboutBox(QWidget* parent);

} // namespace ui
