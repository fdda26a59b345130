// Pictures of the windows for the manual: builds each window on the
// offscreen platform with a small example session and saves it under the
// folder given as the first argument. Not a test; run by the target
// manual-screenshots (after a change to a window's layout).

#include "alerts/host.h"
#include "alerts/rule.h"
#include "app/online.h"
#include "engine/activitylog.h"
#include "ui/activitylogdlg.h"
#include "ui/helpcommands.h"
#include "ui/hostdlg.h"
#include "ui/mydialog.h"
#include "ui/onlinedlgs.h"
#include "ui/ruledlg.h"
#include "ui/settingsdlg.h"
#include "ui/triggersdlg.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QPlainTextEdit>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// Showing the window and then processing pending events lets it lay out and paint before grab
// renders it. A failed save is reported but the remaining pictures are still taken, and hiding
// afterwards keeps windows from piling up.
void Save(QWidget& window, const QDir& folder, const char* name)
{
    window.show();
    QApplication::processEvents();
    if (!window.grab().save(folder.filePath(QString::fromUtf8(name))))
        std::fprintf(stderr, "could not write %s\n", name);
    window.hide();
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the output folder, is accepted; anything else exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: manual-screenshots FOLDER\n");
        return 2;
    }
    // A private settings store and the offscreen platform.
    const std::filesystem::path config =
        std::filesystem::temp_directory_path() / "talvane-screenshots";
    // Both variables are set before QApplication is constructed, because the platform plugin is
    // chosen during that construction.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ui::InstallTooltipStyle();
    // The folder is not created here; if it is missing, every save fails and is reported on
    // stderr.
    const QDir folder(QString::fromLocal8Bit(argv[1]));

    // Example rules passed to the host, triggers and rule dialogs.
    CRuleList rules;
    rules.Add(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 5, DT_MINUTES,
              "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9");
    rules.Add(RT_DISK, CT_FREE, RD_BELOW, 10, VT_PERCENT, 1, DT_HOURS,
              "1b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9");
    // The host shown by the triggers dialog, with email notification switched on.
    CHost host;
    host.Setup("fileserver", "", "", false, false);
    host.m_notification.SetEmailRecipients("admin@example.org");
    host.m_notification.m_bEmail = true;

    {
        // Each dialog lives in its own block, so it is destroyed before the next window is built.
        CHost edited;
        edited.Setup("fileserver", "monitor", "", true, false);
        ui::CAddHostDlg dialog(edited, true, {}, nullptr, &rules);
        Save(dialog, folder, "host-editor.png");
    }
    {
        ui::CTriggersDlg dialog(host, rules, {});
        Save(dialog, folder, "triggers.png");
    }
    {
        // The rule being edited repeats the first example rule, with a clear condition added.
        CRule rule;
        rule.Set(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 5, DT_MINUTES);
        rule.SetClear(60, 2, DT_MINUTES);
        ui::CRuleDlg dialog(RT_CPU, rules, rule);
        Save(dialog, folder, "rule-editor.png");
    }
    {
        ui::CSettingsDlg dialog;
        Save(dialog, folder, "settings.png");
    }
    {
        // The entries follow one host from start-up through a triggered rule to an email, and the
        // rule text matches the first example rule.
        CActivityLog log;
        log.Info("Host '%s' initializing", "fileserver");
        log.Info("Host '%s' connecting", "fileserver");
        log.Info("Data available for host '%s'", "fileserver");
        log.Info("Resource '%s' (index %d) triggered on host '%s' (rule: %s)", "All", 0,
                 "fileserver", "Trigger when 'Load' is above 80% for 5 minutes");
        log.Info("Email notification executed for host '%s'", "fileserver");
        ui::CActivityLogDlg dialog("fileserver", log);
        Save(dialog, folder, "activity-log.png");
    }
    // Returns 0 even when a picture could not be saved; such failures show only on stderr.
    return 0;
}
