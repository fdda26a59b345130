// The Settings dialog on the offscreen platform: the pages and their banner
// titles, values loading into the controls and saving back, the page checks
// that keep the dialog open, the SMTP password field, and the main window's
// Settings command saving and applying what changed.

#include "alerts/host.h"
#include "app/appcore.h"
#include "engine/collectorsettings.h"
#include "persist/appsettings.h"
#include "support/scriptedprompt.h"
#include "ui/mainwindow.h"
#include "ui/settingsdlg.h"
#include "uitestmain.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using ui::CSettingsDlg;

namespace {

namespace fs = std::filesystem;

// Private ODBC configuration with one SQLite data source, set up before main.
struct OdbcProfile {
    // A temporary folder holding the ini files and the SQLite database. It is removed when the
    // program ends.
    fs::path root;
    OdbcProfile()
    {
        // mkdtemp replaces the X's in place, so the pattern needs a writable buffer. On success it
        // returns the new folder's name.
        std::string pattern = (fs::temp_directory_path() / "talvane-dsn-XXXXXX").string();
        root = mkdtemp(pattern.data());
        // odbcinst.ini names the SQLite3 driver by its library path. odbc.ini defines the
        // "talvane-log" source with its database inside root. The user file is left empty.
        std::ofstream(root / "odbcinst.ini")
            << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n";
        std::ofstream(root / "odbc.ini") << "[talvane-log]\nDriver=SQLite3\nDescription=Event "
                                            "log\nDatabase="
                                         << (root / "log.db").string() << "\n";
        std::ofstream(root / "user.ini");
        // unixODBC reads ODBCSYSINI as the folder of the system files and ODBCINI as the user
        // file. Setting both keeps the tests away from the machine's own sources.
        setenv("ODBCSYSINI", root.c_str(), 1);
        setenv("ODBCINI", (root / "user.ini").c_str(), 1);
    }
    ~OdbcProfile()
    {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing if removal fails.
        fs::remove_all(root, ignored);
    }
};
// As a namespace-scope object it is built before main, so the ODBC environment is in place before
// any dialog lists data sources.
const OdbcProfile g_odbc;

class SettingsDialogTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // Each test starts from default settings, which the dialog reads as it is built.
        AppSettings().Set(AppSettingsData{});
        dialog = std::make_unique<CSettingsDlg>();
    }

    template <class Widget> Widget* Ctrl(int id)
    {
        // Controls are found by the object name "ctrl<id>", so Ctrl<QLineEdit>(1039) looks for
        // "ctrl1039". A missing control records a failure naming the id.
        auto* widget = dialog->findChild<Widget*>(QStringLiteral("ctrl%1").arg(id));
        EXPECT_NE(widget, nullptr) << id;
        return widget;
    }

    // Rebuilds the dialog from the settings in memory.
    void Reopen(const AppSettingsData& data)
    {
        // The settings are stored first because the new dialog loads its controls from them when
        // it is constructed.
        AppSettings().Set(data);
        dialog = std::make_unique<CSettingsDlg>();
    }

    // Only the question texts are kept, to print in failure messages.
    std::vector<std::string> Asked() const
    {
        std::vector<std::string> texts;
        for (const auto& question : prompt.Questions())
            texts.push_back(question.text);
        return texts;
    }

    // Declared before the dialog, so the prompt exists while the dialog is built and outlives it.
    CScriptedPrompt prompt;
    std::unique_ptr<CSettingsDlg> dialog;
};

TEST_F(SettingsDialogTest, PagesInTreeOrderWithBannerTitles)
{
    // The titles are in SP_ order, so titles[i] is the title of page i.
    const char* const titles[] = {"General",
                                  "General - Hosts",
                                  "General - Logging",
                                  "General - Report",
                                  "Notification",
                                  "Notification - Audio",
                                  "Notification - Visual",
                                  "Notification - Email",
                                  "Notification - Webhook",
                                  "Advanced"};
    ASSERT_EQ(dialog->GetPageCount(), CSettingsDlg::SP_COUNT);
    EXPECT_EQ(dialog->GetCurrentPage(), CSettingsDlg::SP_GENERAL);
    EXPECT_EQ(dialog->Banner().GetTitle(), "General");
    for (int i = 0; i < CSettingsDlg::SP_COUNT; ++i)
        EXPECT_EQ(dialog->GetPageTitle(i), titles[i]);
    // The tree has three top-level entries. The first holds the three General subpages and the
    // second, Notification, starts expanded.
    EXPECT_EQ(dialog->Tree().topLevelItemCount(), 3);
    EXPECT_EQ(dialog->Tree().topLevelItem(0)->childCount(), 3);
    EXPECT_TRUE(dialog->Tree().topLevelItem(1)->isExpanded());

    // Choosing a tree entry changes both the current page and the banner.
    dialog->Tree().setCurrentItem(dialog->Tree().topLevelItem(0)->child(0));
    EXPECT_EQ(dialog->GetCurrentPage(), CSettingsDlg::SP_HOSTS);
    EXPECT_EQ(dialog->Banner().GetTitle(), "General - Hosts");
    EXPECT_EQ(dialog->Banner().GetDescription(),
              "Settings for the display and behaviour of the hosts in the host list");
    EXPECT_TRUE(Ctrl<QLineEdit>(1039)->toolTip().contains("Set the delay in ms before tooltips"));
}

TEST_F(SettingsDialogTest, ValuesLoadIntoControlsAndSaveBack)
{
    AppSettingsData data;
    data.m_bCheckUpdates = 0;
    data.m_bGridLines = 1;
    data.m_nTooltipDelay = 750;
    data.m_bShowIP = 1;
    data.m_bConnectAdd = 0;
    data.m_strSnmpCommunity = "c0mmunity";
    data.m_nSnmpTimeout = 2500;
    data.m_bStopNotifications = 0;
    data.m_nStopNotificationsValue = 12;
    data.m_nAudioType = 2;
    data.m_strTTSText = "line one\r\nline two";
    data.m_bFlashTray = 0;
    data.m_strSMTPServer = "mail.example.org";
    data.m_nSMTPPort = 587;
    data.m_nSMTPSecurity = SMTP_SECURITY_STARTTLS;
    data.m_strSMTPUser = "alerts";
    data.m_nLoggingLevel = LOG_ERROR;
    // A stored priority of 1 shows as "High". Choosing index 0 later saves -1.
    data.m_nThreadPriority = 1;
    data.m_nQueryInterval = 30;
    data.m_bCustomHostCmd = 1;
    data.m_strCustomHostCmdName = "Ping";
    // Both pages take the name of the chosen list entry, used or not.
    data.m_strLoggingDsn = "talvane-log";
    data.m_strReportDsn = "talvane-log";
    Reopen(data);

    EXPECT_FALSE(Ctrl<QCheckBox>(1113)->isChecked());
    EXPECT_TRUE(Ctrl<QCheckBox>(1116)->isChecked());
    EXPECT_EQ(Ctrl<QLineEdit>(1039)->text(), "750");
    EXPECT_TRUE(Ctrl<QCheckBox>(1115)->isChecked());
    EXPECT_FALSE(Ctrl<QCheckBox>(1118)->isChecked());
    EXPECT_EQ(Ctrl<QLineEdit>(1243)->text(), "2500");
    EXPECT_EQ(Ctrl<QLineEdit>(1042)->text(), "12");
    // The count field is disabled when stopping notifications is off.
    EXPECT_FALSE(Ctrl<QLineEdit>(1042)->isEnabled());
    // Audio type 2 selects the speech option, which enables the text box and disables the WAV file
    // box.
    EXPECT_TRUE(Ctrl<QRadioButton>(1162)->isChecked());
    EXPECT_TRUE(Ctrl<QPlainTextEdit>(1040)->isEnabled());
    EXPECT_FALSE(Ctrl<QComboBox>(1120)->isEnabled());
    EXPECT_EQ(Ctrl<QPlainTextEdit>(1040)->toPlainText(), "line one\nline two");
    EXPECT_FALSE(Ctrl<QCheckBox>(1159)->isChecked());
    EXPECT_EQ(Ctrl<QLineEdit>(1107)->text(), "mail.example.org");
    EXPECT_EQ(Ctrl<QLineEdit>(1108)->text(), "587");
    EXPECT_EQ(Ctrl<QComboBox>(1245)->currentText(), "STARTTLS");
    EXPECT_EQ(Ctrl<QComboBox>(1028)->currentText(), "Error");
    EXPECT_EQ(Ctrl<QComboBox>(1030)->currentText(), "High");
    EXPECT_EQ(Ctrl<QLineEdit>(1199)->text(), "30");
    EXPECT_TRUE(Ctrl<QLineEdit>(1200)->isEnabled());
    EXPECT_FALSE(Ctrl<QLineEdit>(1163 + 1)->isEnabled()); // speaker seconds

    // Unchanged pages give back exactly what was loaded.
    dialog->OnOK();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(AppSettings().Get(), data);

    // Edits reach the settings in memory.
    Reopen(data);
    Ctrl<QCheckBox>(1116)->setChecked(false);
    Ctrl<QLineEdit>(1039)->setText("100");
    Ctrl<QCheckBox>(1106)->setChecked(true);
    Ctrl<QLineEdit>(1241)->setText("private");
    Ctrl<QCheckBox>(1018)->setChecked(true);
    Ctrl<QLineEdit>(1042)->setText("999");
    Ctrl<QPlainTextEdit>(1040)->setPlainText("a\nb");
    Ctrl<QLineEdit>(1109)->setText("Subject #HOSTNAME#");
    // Index 2 of the security box saves SMTP_SECURITY_TLS.
    Ctrl<QComboBox>(1245)->setCurrentIndex(2);
    Ctrl<QComboBox>(1030)->setCurrentIndex(0);
    // 3600 is the top of the query interval's range. The page-check test refuses 3601.
    Ctrl<QLineEdit>(1199)->setText("3600");
    Ctrl<QCheckBox>(1202)->setChecked(false);
    dialog->OnOK();
    ASSERT_EQ(dialog->result(), QDialog::Accepted) << ::testing::PrintToString(Asked());
    const AppSettingsData saved = AppSettings().Get();
    EXPECT_EQ(saved.m_bGridLines, 0u);
    EXPECT_EQ(saved.m_nTooltipDelay, 100u);
    EXPECT_EQ(saved.m_bDisableProcesses, 1u);
    EXPECT_EQ(saved.m_strSnmpCommunity, "private");
    EXPECT_EQ(saved.m_bStopNotifications, 1u);
    EXPECT_EQ(saved.m_nStopNotificationsValue, 999u);
    EXPECT_EQ(saved.m_strTTSText, "a\r\nb");
    EXPECT_EQ(saved.m_strEmailSubject, "Subject #HOSTNAME#");
    EXPECT_EQ(saved.m_nSMTPSecurity, SMTP_SECURITY_TLS);
    EXPECT_EQ(saved.m_nThreadPriority, -1);
    EXPECT_EQ(saved.m_nQueryInterval, 3600u);
    EXPECT_EQ(saved.m_bIgnoreMinorErrors, 0u);
    // A valid set of edits is accepted without asking anything.
    EXPECT_TRUE(prompt.Questions().empty());
}

TEST_F(SettingsDialogTest, UnknownStoredChoicesShowNoSelectionAndSurviveOK)
{
    AppSettingsData data;
    // Values outside the known choices leave the boxes with no selection. OK keeps the stored
    // numbers instead of replacing them.
    data.m_nThreadPriority = 5;
    data.m_nSMTPSecurity = 9;
    Reopen(data);
    EXPECT_EQ(Ctrl<QComboBox>(1030)->currentIndex(), -1);
    EXPECT_EQ(Ctrl<QComboBox>(1245)->currentIndex(), -1);
    dialog->OnOK();
    EXPECT_EQ(AppSettings().Get().m_nThreadPriority, 5);
    EXPECT_EQ(AppSettings().Get().m_nSMTPSecurity, 9u);
}

// Remembers which page the dialog showed when each question came.
class PageRecordingPrompt final : public CScriptedPrompt {
public:
    // It holds a reference to the fixture's pointer rather than to a dialog, so it follows the
    // dialog that Reopen puts in its place. It records -1 when no dialog exists.
    explicit PageRecordingPrompt(const std::unique_ptr<CSettingsDlg>& dialog) : m_dialog(dialog) {}
    int Ask(const std::string& text, unsigned flags) override
    {
        pages.push_back(m_dialog ? m_dialog->GetCurrentPage() : -1);
        // The answer and the recorded question still come from the base prompt.
        return CScriptedPrompt::Ask(text, flags);
    }
    std::vector<int> pages;

private:
    const std::unique_ptr<CSettingsDlg>& m_dialog;
};

TEST_F(SettingsDialogTest, PageChecksShowTheRefusingPageThenNameTheField)
{
    struct Case {
        const char* name;
        std::function<void(SettingsDialogTest&)> edit;
        int page;            // page shown when asking and afterwards
        const char* message; // empty: accepted
    };
    // Builds an edit that types value into the line edit with the given id.
    const auto text = [](int id, const char* value) {
        return [id, value](SettingsDialogTest& t) { t.Ctrl<QLineEdit>(id)->setText(value); };
    };
    const Case cases[] = {
        {"tooltip delay not a number", text(1039, "12a"), CSettingsDlg::SP_GENERAL,
         "Tooltip delay: please enter an integer between 0 and 60000."},
        // A stored value beyond the range (the field shows it as it is).
        {"tooltip delay too large", text(1039, "99999999999"), CSettingsDlg::SP_GENERAL,
         "Tooltip delay: please enter an integer between 0 and 60000."},
        {"SNMP timeout zero", text(1243, "0"), CSettingsDlg::SP_HOSTS,
         "SNMP timeout: please enter an integer between 1 and 600000."},
        {"report interval too large", text(1122, "86401"), CSettingsDlg::SP_REPORT,
         "Report interval: please enter an integer between 0 and 86400."},
        {"count zero", text(1042, "0"), CSettingsDlg::SP_NOTIFICATION,
         "Notifications sent before stopping: please enter an integer between 1 and 999."},
        {"equal times while disabling",
         [](SettingsDialogTest& t) {
             t.Ctrl<QCheckBox>(1029)->setChecked(true);
             t.Ctrl<QTimeEdit>(1171)->setTime(t.Ctrl<QTimeEdit>(1169)->time());
         },
         CSettingsDlg::SP_NOTIFICATION,
         "The interval time for disabling notifications is invalid. The from and to times "
         "cannot be equal."},
        {"equal times while not disabling",
         [](SettingsDialogTest& t) {
             t.Ctrl<QTimeEdit>(1171)->setTime(t.Ctrl<QTimeEdit>(1169)->time());
         },
         -1, ""},
        {"WAV without file",
         [](SettingsDialogTest& t) { t.Ctrl<QRadioButton>(1161)->setChecked(true); },
         CSettingsDlg::SP_AUDIO, "You must supply a WAV file for audio notification."},
        {"speech with empty text",
         [](SettingsDialogTest& t) {
             t.Ctrl<QRadioButton>(1162)->setChecked(true);
             t.Ctrl<QPlainTextEdit>(1040)->clear();
         },
         -1, ""},
        {"query interval too large", text(1199, "3601"), CSettingsDlg::SP_ADVANCED,
         "Query interval: please enter an integer between 1 and 3600."},
        {"SMTP port empty", text(1108, ""), CSettingsDlg::SP_EMAIL,
         "SMTP Port: please enter an integer between 1 and 65535."},
        // A positive number too large is a range fault, not a sign fault.
        {"SMTP port beyond 32 bits", text(1108, "4294967296"), CSettingsDlg::SP_EMAIL,
         "SMTP Port: please enter an integer between 1 and 65535."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageRecordingPrompt local(dialog);
        // Each case starts from a new default dialog, so earlier edits and the page shown do not
        // carry over.
        Reopen(AppSettingsData{});
        c.edit(*this);
        dialog->OnOK();
        std::vector<std::string> asked;
        for (const auto& question : local.Questions())
            asked.push_back(question.text);
        // An empty message marks a case that must be accepted without any question.
        if (*c.message == '\0') {
            EXPECT_EQ(dialog->result(), QDialog::Accepted);
            EXPECT_TRUE(asked.empty());
            continue;
        }
        EXPECT_NE(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(asked, std::vector<std::string>{c.message});
        // Exactly one question, asked while the refusing page was shown. That page is still shown
        // afterwards.
        EXPECT_EQ(local.pages, std::vector<int>{c.page});
        EXPECT_EQ(dialog->GetCurrentPage(), c.page);
    }
}

TEST_F(SettingsDialogTest, NumberFieldsTakeOnlyDigitsUpToTheirHighestValue)
{
    struct Case {
        int id;
        const char* typed;
        const char* shown;
    };
    const Case cases[] = {
        {1039, "abc-12x99999999", "12999"}, // tooltip delay, 0 to 60000
        {1042, "9x9-9 9", "999"},           // count, 1 to 999
        {1242, "65536", "6553"},            // SNMP port: 65536 never fits
        {1108, "0", "0"},                   // below the range: left to OK
        {1199, "-1", "1"},                  // no sign
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto* edit = Ctrl<QLineEdit>(c.id);
        edit->clear();
        // Characters are sent as key presses so the field's input filter applies. setText, used
        // elsewhere, places values that only OK's checks refuse.
        for (const QChar ch : QString::fromUtf8(c.typed)) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QCoreApplication::sendEvent(edit, &press);
        }
        // "abc-12x99999999" keeps the digits 1, 2, 9, 9, 9. The next 9 would make 129999, above
        // 60000, so it and the rest are dropped. In "65536" the final 6 would exceed 65535. '-' is
        // never accepted, so "-1" shows "1".
        EXPECT_EQ(edit->text(), c.shown);
    }
}

TEST_F(SettingsDialogTest, DebugLevelNeedsConfirmation)
{
    // LOG_DEBUG is used as the index, so the box lists the levels in their numeric order.
    Ctrl<QComboBox>(1028)->setCurrentIndex(LOG_DEBUG);
    // No keeps the dialog open on the Advanced page and leaves the stored level at the default
    // LOG_INFO.
    prompt.QueueAnswer(platform::IDNO);
    dialog->OnOK();
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(dialog->GetCurrentPage(), CSettingsDlg::SP_ADVANCED);
    EXPECT_EQ(Ctrl<QComboBox>(1028)->currentText(), "Debug");
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0].flags, platform::MB_YESNO | platform::MB_ICONINFORMATION);
    EXPECT_EQ(AppSettings().Get().m_nLoggingLevel, std::uint32_t{LOG_INFO});

    // Yes on the same dialog accepts and stores the Debug level.
    prompt.QueueAnswer(platform::IDYES);
    dialog->OnOK();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(AppSettings().Get().m_nLoggingLevel, std::uint32_t{LOG_DEBUG});
}

TEST_F(SettingsDialogTest, WavFileJoinsTheSortedHistory)
{
    // Two saves with different files: zeta first, then alpha in a reopened dialog. The history
    // lists both sorted by name, and the current file is the last one saved.
    Ctrl<QRadioButton>(1161)->setChecked(true);
    Ctrl<QComboBox>(1120)->setEditText("/sounds/zeta.wav");
    dialog->OnOK();
    Reopen(AppSettings().Get());
    Ctrl<QComboBox>(1120)->setEditText("/sounds/alpha.wav");
    dialog->OnOK();
    EXPECT_EQ(AppSettings().Get().m_strWavFile, "/sounds/alpha.wav");
    Reopen(AppSettings().Get());
    auto* combo = Ctrl<QComboBox>(1120);
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), "/sounds/alpha.wav");
    EXPECT_EQ(combo->itemText(1), "/sounds/zeta.wav");
    EXPECT_EQ(combo->currentText(), "/sounds/alpha.wav");
}

TEST_F(SettingsDialogTest, SmtpPasswordIsNeverShownInClear)
{
    AppSettingsData data;
    data.m_strSMTPPassword = "s3cret-Pass";
    Reopen(data);
    auto* password = Ctrl<QLineEdit>(1247);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // Neither the masked text nor the tooltip may contain any part of the password.
    EXPECT_FALSE(password->displayText().contains("s3cret"));
    EXPECT_FALSE(password->toolTip().contains("s3cret"));
    // No other line edit may show the password either.
    for (const QLineEdit* edit : dialog->findChildren<QLineEdit*>()) {
        if (edit == password)
            continue;
        EXPECT_FALSE(edit->displayText().contains("s3cret")) << edit->objectName().toStdString();
    }
    // A new password is taken; the old one is kept when the field is left alone.
    dialog->OnOK();
    EXPECT_EQ(AppSettings().Get().m_strSMTPPassword, "s3cret-Pass");
    Reopen(AppSettings().Get());
    Ctrl<QLineEdit>(1247)->setText("other");
    dialog->OnOK();
    EXPECT_EQ(AppSettings().Get().m_strSMTPPassword, "other");
}

TEST_F(SettingsDialogTest, DataSourcesAndTheirConfirmation)
{
    AppSettingsData data;
    // Logging uses an ODBC source that exists. The report's stored source is missing from the
    // list.
    data.m_nLoggingType = 1;
    data.m_strLoggingDsn = "talvane-log";
    data.m_nReportType = 1;
    data.m_strReportDsn = "removed-source";
    Reopen(data);
    // Each entry shows the source name and its driver.
    EXPECT_EQ(Ctrl<QComboBox>(1195)->currentText(), "talvane-log - SQLite3");
    EXPECT_TRUE(Ctrl<QRadioButton>(1194)->isChecked());
    EXPECT_TRUE(Ctrl<QLineEdit>(1197)->isEnabled());
    // A configured source that no longer exists: the first entry, disabled.
    EXPECT_EQ(Ctrl<QComboBox>(1198)->currentIndex(), 0);
    // The missing report source falls back to the other report option, with the list on its first
    // entry and disabled. Saving then stores report type 0 and that first entry's name.
    EXPECT_TRUE(Ctrl<QRadioButton>(1178)->isChecked());
    EXPECT_FALSE(Ctrl<QComboBox>(1198)->isEnabled());
    EXPECT_FALSE(Ctrl<QLineEdit>(1122)->isEnabled());

    // ODBC: the table is created in the data source before the page accepts.
    Ctrl<QLineEdit>(1197)->setText("90");
    dialog->OnOK();
    ASSERT_EQ(dialog->result(), QDialog::Accepted) << ::testing::PrintToString(Asked());
    const AppSettingsData saved = AppSettings().Get();
    EXPECT_EQ(saved.m_nLoggingType, 1u);
    EXPECT_EQ(saved.m_strLoggingDsn, "talvane-log");
    EXPECT_EQ(saved.m_nLoggingDisconnect, 90u);
    EXPECT_EQ(saved.m_nReportType, 0u);
    EXPECT_EQ(saved.m_strReportDsn, "talvane-log");
    // The database file exists only because creating the table opened it through the driver.
    EXPECT_TRUE(fs::exists(g_odbc.root / "log.db"));
}

// The "Send test notification" buttons send through the values being edited
// and say in plain words how it went, never showing the webhook's token; the
// Webhook page refuses a custom template that gives no JSON and saves the
// rest, and the recovery texts are saved from the Email page.
TEST_F(SettingsDialogTest, TestButtonsWebhookPageAndRecoveryTexts)
{
    const std::string http =
        std::getenv("TALVANE_HTTP_PORT") ? std::getenv("TALVANE_HTTP_PORT") : "";
    const std::string smtpHost =
        std::getenv("TALVANE_SMTP_HOST") ? std::getenv("TALVANE_SMTP_HOST") : "";
    const std::string smtpPort =
        std::getenv("TALVANE_SMTP_PORT") ? std::getenv("TALVANE_SMTP_PORT") : "";
    // Both servers come from the environment, so without them the test cannot run.
    ASSERT_FALSE(http.empty() || smtpHost.empty()) << "run the tests through scripts/run-tests";

    dialog->SelectPage(CSettingsDlg::SP_WEBHOOK);
    auto* url = Ctrl<QLineEdit>(1460);
    auto* result = Ctrl<QLabel>(1467);
    // The last path segment is the secret. The result text shows it as ***.
    url->setText(QString::fromStdString("http://127.0.0.1:" + http + "/uitest/Sekr1tT0ken"));
    Ctrl<QPushButton>(1466)->click();
    EXPECT_EQ(result->text().toStdString(),
              "The test notification was delivered to http://127.0.0.1:" + http +
                  "/uitest/*** (HTTP status 200).");
    // Port 1 has no listener, so the second test send fails and its message must hide the token
    // too.
    url->setText(QStringLiteral("http://127.0.0.1:1/hooks/Sekr1tT0ken"));
    Ctrl<QPushButton>(1466)->click();
    EXPECT_TRUE(result->text().startsWith(
        "The notification could not be sent to http://127.0.0.1:1/hooks/***: "))
        << result->text().toStdString();
    EXPECT_FALSE(result->text().contains("Sekr1t"));

    Ctrl<QComboBox>(1461)->setCurrentIndex(5); // custom
    auto* text = Ctrl<QPlainTextEdit>(1462);
    EXPECT_FALSE(text->isReadOnly());
    text->setPlainText(QStringLiteral("{\"host\": #HOSTNAME#}")); // a value without quotes
    Ctrl<QLineEdit>(1468)->setText(QStringLiteral("/bin/notify #HOSTNAME#"));
    // The template refusal keeps the dialog open on the Webhook page with one question.
    dialog->OnOK();
    EXPECT_EQ(dialog->GetCurrentPage(), CSettingsDlg::SP_WEBHOOK);
    ASSERT_EQ(Asked().size(), 1u);
    EXPECT_TRUE(Asked()[0].starts_with("The custom webhook template does not give JSON"))
        << Asked()[0];
    // The corrected template lets the later OK be accepted.
    text->setPlainText(QStringLiteral("{\"host\": \"#HOSTNAME#\"}"));

    dialog->SelectPage(CSettingsDlg::SP_EMAIL);
    Ctrl<QLineEdit>(1107)->setText(QString::fromStdString(smtpHost));
    Ctrl<QLineEdit>(1108)->setText(QString::fromStdString(smtpPort));
    Ctrl<QLineEdit>(1476)->setText(QStringLiteral("Up again: #HOSTNAME#"));
    Ctrl<QLineEdit>(1478)->setText(QStringLiteral("ops@example.com"));
    // The test mail goes through the server and port typed on the page, before anything is saved.
    Ctrl<QPushButton>(1479)->click();
    EXPECT_EQ(Ctrl<QLabel>(1480)->text().toStdString(),
              "The test mail to ops@example.com was accepted by " + smtpHost + ":" + smtpPort +
                  ".");
    dialog->OnOK();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    const AppSettingsData saved = AppSettings().Get();
    // The URL saved is the last one typed, even though its test send failed.
    EXPECT_EQ(saved.m_strWebhookUrl, "http://127.0.0.1:1/hooks/Sekr1tT0ken");
    EXPECT_EQ(saved.m_nWebhookTemplate, 5u);
    EXPECT_EQ(saved.m_strWebhookCustomTemplate, "{\"host\": \"#HOSTNAME#\"}");
    EXPECT_EQ(saved.m_strProgramCommand, "/bin/notify #HOSTNAME#");
    EXPECT_EQ(saved.m_strRecoverySubject, "Up again: #HOSTNAME#");
}

// Writes a picture of every page when TALVANE_SCREENSHOT_DIR is set.
TEST_F(SettingsDialogTest, Screenshots)
{
    const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR");
    // Only a null value skips the test.
    if (folder == nullptr)
        GTEST_SKIP() << "TALVANE_SCREENSHOT_DIR not set";
    dialog->show();
    for (int i = 0; i < dialog->GetPageCount(); ++i) {
        dialog->SelectPage(i);
        // Posted events are run so the newly selected page is laid out before the grab.
        PumpPosted();
        const QString path = QStringLiteral("%1/settings-%2.png").arg(folder).arg(i);
        EXPECT_TRUE(dialog->grab().save(path));
    }
}

// The main window's Settings command: saved, then applied to the collectors
// and the host logs.
TEST(SettingsCommandTest, OkSavesAndAppliesTheSettings)
{
    CScriptedPrompt prompt;
    AppSettings().Set(AppSettingsData{});
    // Collector settings are reset too, so the values checked below can only come from this
    // command.
    SetCollectorSettings(CollectorSettings{});
    CAppCore core;
    auto window = std::make_unique<ui::CTalvaneDlg>(core);
    window->Initialise({});
    CHost host;
    host.Setup("server-a", "", "", false);
    core.Session().AddHost(host);
    CHost* added = core.Session().GetHost(0);
    ASSERT_NE(added, nullptr);
    // The host log starts at INFO so the change to ERROR can be seen.
    added->m_log.SetThreshold(LOG_INFO);

    bool seen = false;
    // The zero-delay timer fires inside the modal loop that RunCommand starts. A failed assertion
    // returns only from the lambda, and the check on seen catches it.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<CSettingsDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        seen = true;
        dialog->findChild<QLineEdit*>("ctrl1199")->setText("7");
        dialog->findChild<QComboBox*>("ctrl1028")->setCurrentIndex(LOG_ERROR);
        dialog->findChild<QCheckBox*>("ctrl1116")->setChecked(true);
        dialog->OnOK();
    });
    // RunCommand blocks until the dialog closes.
    window->RunCommand(ui::ID_SETTINGS);
    ASSERT_TRUE(seen);

    const CollectorSettings collector = GetCollectorSettings();
    EXPECT_EQ(collector.m_nQueryInterval, 7u);
    EXPECT_EQ(collector.m_nLoggingLevel, std::uint32_t{LOG_ERROR});
    // The new level reaches the logs of hosts already in the session.
    EXPECT_EQ(added->m_log.GetThreshold(), LOG_ERROR);

    // A fresh object loaded from storage shows that the settings were written out, not just
    // changed in memory.
    CAppSettings stored;
    stored.Load();
    EXPECT_EQ(stored.Get().m_nQueryInterval, 7u);
    EXPECT_EQ(stored.Get().m_nLoggingLevel, std::uint32_t{LOG_ERROR});
    // The grid lines box was checked in the dialog, so it is stored as 1.
    EXPECT_EQ(stored.Get().m_bGridLines, 1u);

    EXPECT_TRUE(window->Shutdown());
}

} // namespace

TALVANE_UI_TEST_MAIN
