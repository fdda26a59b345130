#include "ui/gui.h"

#include "app/ackcommand.h"
#include "app/appcore.h"
#include "app/headless.h"
#include "engine/activitylog.h"
#include "persist/appsettings.h"
#include "platform/instance/instance.h"
#include "platform/prompt.h"
#include "platform/tray.h"
#include "ui/guiprompt.h"
#include "ui/mainwindow.h"
#include "ui/mydialog.h"
#include "ui/sortlist.h"
#include "ui/systemtray.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <filesystem>

namespace {

// An argument that names a file, as a second instance hands it over: made
// absolute, since the running instance has its own working folder.
std::string HandOverArgument(const char* argument)
{
    if (argument == nullptr)
        return {};
    const QString text = QString::fromLocal8Bit(argument);
    if (text.startsWith(QLatin1Char('/')) && text.size() <= 2)
        return text.toStdString(); // a switch such as "/i"
    return QFileInfo(text).absoluteFilePath().toStdString();
}

// TALVANE_GRAB="FILE.png:SECONDS[:ROW]": selects ROW of the host list (when
// given) at once, writes a picture of the window to FILE after SECONDS and
// ends the program. For the documentation's screenshots and looks checks.
void ScheduleGrab(ui::CTalvaneDlg& window)
{
    const QString request = qEnvironmentVariable("TALVANE_GRAB");
    const QStringList parts = request.split(QLatin1Char(':'));
    if (parts.size() < 2)
        return;
    const QString file = parts[0];
    const int seconds = parts[1].toInt();
    if (parts.size() > 2) {
        const int row = parts[2].toInt();
        QTimer::singleShot(300, &window, [&window, row] { window.HostList().SelectRows({row}); });
    }
    QTimer::singleShot(seconds * 1000, &window, [&window, file] {
        window.grab().save(file);
        window.RunCommand(ui::ID_EXIT);
    });
}

} // namespace

int RunGui(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Talvane"));
    ui::InstallTooltipStyle();
    CActivityLog::RegisterMainThread();

    ui::CGuiPrompt prompt;
    platform::SetPrompt(&prompt);

    platform::CInstanceChecker instance(platform::DefaultInstanceName());
    if (instance.IsOtherInstanceRunning()) {
        instance.ActivateOther(HandOverArgument(argc > 1 ? argv[1] : nullptr));
        platform::SetPrompt(nullptr);
        return 0;
    }

    // The tray outlives the window: notification runs may still hold it
    // while the window goes.
    ui::CSystemTray tray;
    platform::SetTray(&tray);
    int exitCode = 0;
    {
        CAppCore core;
        ui::CTalvaneDlg window(core, &tray);
        const char* program = argc > 0 ? argv[0] : "talvane";
        core.Start(std::filesystem::absolute(program).string());
        const std::string rights = CAppCore::RightsNote();
        if (!rights.empty())
            std::fprintf(stderr, "%s\n", rights.c_str());

        QStringList arguments;
        for (int i = 1; i < argc; ++i)
            arguments.push_back(QString::fromLocal8Bit(argv[i]));
        // Only "/i" hides the window, and only where the icon can bring it back.
        if (arguments.size() == 1 &&
            arguments.front().compare(QStringLiteral("/i"), Qt::CaseInsensitive) == 0 &&
            !QSystemTrayIcon::isSystemTrayAvailable()) {
            std::fprintf(stderr, "No notification area: the window stays visible.\n");
            window.setWindowState(Qt::WindowMinimized);
        }
        window.Initialise(arguments);
        // Nothing named and nothing to restore: this computer's example, so
        // that the first start watches something.
        if (arguments.isEmpty() && ReadLastSession().empty())
            window.OpenStartSession(DefaultSessionPath(program));
        if (!instance.Publish())
            std::fprintf(stderr, "Another instance cannot hand files over to this one (%s).\n",
                         instance.SocketPath().c_str());
        if (!window.IsHiddenInTray())
            window.show();

        ScheduleGrab(window);
        QTimer handOver;
        QObject::connect(&handOver, &QTimer::timeout, &window, [&] {
            instance.Poll(
                [&window](const std::string& path) {
                    window.OnHandOver(path == "/i" || path == "/I" ? std::string() : path);
                },
                [&core](const platform::CInstanceCommand& command) {
                    return AnswerInstanceCommand(core.Session(), command);
                });
        });
        handOver.start(200);
        QObject::connect(&window, &QDialog::finished, &app, &QCoreApplication::quit);
        exitCode = QApplication::exec();
        handOver.stop();
        if (!window.IsShutDown()) {
            // The event loop ended without the shutdown (a session end):
            // stop everything without questions.
            core.Shutdown();
        }
    }
    platform::SetTray(nullptr);
    platform::SetPrompt(nullptr);
    return exitCode;
}
