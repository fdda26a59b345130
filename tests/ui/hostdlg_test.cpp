// The host editor: field checks, the duplicate check, copying another
// host's triggers, the remembered choices and the verification run.

#include "alerts/host.h"
#include "alerts/rule.h"
#include "engine/collectorsettings.h"
#include "persist/windowstate.h"
#include "platform/counters/counters.h"
#include "platform/secrets/secretstore.h"
#include "support/scriptedprompt.h"
#include "support/scriptedprovider.h"
#include "ui/historycombo.h"
#include "ui/hostdlg.h"
#include "ui/progressdlg.h"
#include "uitestmain.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <algorithm>
#include <cstdlib>

using Op = CScriptedCounters::Op;
using ui::CAddHostDlg;

namespace {

class HostDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetCollectorSettings(CollectorSettings{});
        script.AddStandardHost();
        source.Setup("server-a", "", "", false);
        source.AddTrigger(RT_CPU, 0, "rule-1");
        source.AddTrigger(RT_DISK, 1, "rule-2");
        source.AddTrigger(RT_MEMORY, 0, "rule-3");
        source.m_notification.m_bAudio = true;
        source.m_notification.m_bVisual = false;
        source.m_notification.SetEmailRecipients("ops@example.org");
        other.Setup("server-b", "", "", false);
    }

    template <class Widget> static Widget* Ctrl(CAddHostDlg& dialog, int id)
    {
        return dialog.findChild<Widget*>(QStringLiteral("ctrl%1").arg(id));
    }

    std::vector<std::string> Asked() const
    {
        std::vector<std::string> texts;
        for (const auto& question : prompt.Questions())
            texts.push_back(question.text);
        return texts;
    }

    CScriptedPrompt prompt;
    CScriptedCounters script;
    CHost source;
    CHost other;
};

TEST_F(HostDialogTest, FieldAndDuplicateChecksKeepTheDialogOpen)
{
    struct Case {
        const char* name;
        bool login;
        const char* user;
        const char* password;
        const char* message; // empty: accepted
    };
    const Case cases[] = {
        {"   ", false, "", "", "The host name cannot be empty."},
        {"new-host", true, "admin", "", "The user name and password cannot be empty."},
        {"server-a", false, "", "", "This host is already in the host list."},
        {" new-host ", true, "admin", "secret", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHost host;
        CAddHostDlg dialog(host, false, {&source, &other});
        Ctrl<QComboBox>(dialog, 1102)->setEditText(c.name);
        Ctrl<QCheckBox>(dialog, 1017)->setChecked(c.login);
        Ctrl<QLineEdit>(dialog, 1022)->setText(c.user);
        Ctrl<QLineEdit>(dialog, 1019)->setText(c.password);
        const std::size_t before = prompt.Questions().size();
        dialog.OnOK();
        if (*c.message == '\0') {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(prompt.Questions().size(), before);
            EXPECT_EQ(host.GetHostName(), "new-host"); // trimmed
            EXPECT_EQ(host.GetPassword(), "secret");
            EXPECT_TRUE(host.IsLoginActive());
        } else {
            EXPECT_NE(dialog.result(), QDialog::Accepted);
            ASSERT_EQ(prompt.Questions().size(), before + 1);
            EXPECT_EQ(prompt.Questions().back().text, c.message);
        }
    }
    // An address text counts as a name too; editing keeps its own name.
    CHost named;
    named.Setup("10.1.1.1", "", "", false);
    CAddHostDlg edit(named, true, {&named, &source});
    edit.OnOK();
    EXPECT_EQ(edit.result(), QDialog::Accepted);
}

// Without a Secret Service the keyring box cannot be changed and says why;
// a host that keeps its password there keeps its reference through OK with
// the password field left empty. (Before the test with a real keyring: the
// session bus connection of a process outlives a change of address.)
TEST_F(HostDialogTest, KeyringBoxWithoutAServiceIsDisabledAndKeepsTheReference)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvane-test/bus", 1);
    const AddHostChoices choices = ReadAddHostChoices();
    CHost host;
    host.Setup("server-k", "admin", "", true);
    host.SetKeyringReference("ref-kept");
    CAddHostDlg dialog(host, true, {&host, &source});
    auto* keyring = Ctrl<QCheckBox>(dialog, 1251);
    ASSERT_NE(keyring, nullptr);
    EXPECT_TRUE(keyring->isChecked());
    EXPECT_FALSE(keyring->isEnabled());
    EXPECT_NE(keyring->toolTip().indexOf(QStringLiteral("no keyring service on the session bus")),
              -1)
        << keyring->toolTip().toStdString();
    EXPECT_EQ(Ctrl<QLineEdit>(dialog, 1019)->text(), QString());
    dialog.OnOK();
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << (Asked().empty() ? "" : Asked().back());
    EXPECT_EQ(host.GetKeyringReference(), "ref-kept");
    EXPECT_TRUE(host.IsLoginActive());

    CHost plain;
    CAddHostDlg add(plain, false, {&source});
    EXPECT_FALSE(Ctrl<QCheckBox>(add, 1251)->isChecked());
    EXPECT_FALSE(Ctrl<QCheckBox>(add, 1251)->isEnabled());
    WriteAddHostChoices(choices);
}

// The exporter's HTTPS box shows the host's choice, is open only for the
// exporter source and gives the host what it shows at OK.
TEST_F(HostDialogTest, ExporterHttpsBoxFollowsTheSource)
{
    CHost host;
    host.Setup("server-x", "", "", false);
    host.SetCounterSource(counters::Source::Exporter);
    host.SetExporterTls(true);
    CAddHostDlg dialog(host, true, {&host, &source});
    auto* tls = dialog.findChild<QCheckBox*>(QStringLiteral("exporterTls"));
    auto* sourceBox = Ctrl<QComboBox>(dialog, 1151);
    ASSERT_NE(tls, nullptr);
    ASSERT_NE(sourceBox, nullptr);
    EXPECT_TRUE(tls->isChecked());
    EXPECT_TRUE(tls->isEnabled());
    sourceBox->setCurrentIndex(static_cast<int>(counters::Source::Snmp));
    EXPECT_FALSE(tls->isEnabled());
    sourceBox->setCurrentIndex(static_cast<int>(counters::Source::Exporter));
    EXPECT_TRUE(tls->isEnabled());
    tls->setChecked(false);
    dialog.OnOK();
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << (Asked().empty() ? "" : Asked().back());
    EXPECT_FALSE(host.GetExporterTls());
    EXPECT_EQ(host.GetCounterSource(), counters::Source::Exporter);
}

// The host-down switch and the parent host: the combo offers "(none)" and
// the session's other hosts, shows the host's parent and OK stores the
// choice ("(none)" as no parent).
TEST_F(HostDialogTest, HostDownSwitchAndParentComboReachTheHost)
{
    CHost host;
    host.Setup("server-x", "", "", false);
    host.m_bHostDownAlerts = 1;
    host.m_strParent = "server-a";
    for (const char* chosen : {"server-b", "(none)"}) {
        SCOPED_TRACE(chosen);
        CAddHostDlg dialog(host, true, {&source, &host, &other});
        auto* hostDown = dialog.findChild<QCheckBox*>(QStringLiteral("hostDown"));
        auto* parent = dialog.findChild<QComboBox*>(QStringLiteral("parentHost"));
        ASSERT_NE(hostDown, nullptr);
        ASSERT_NE(parent, nullptr);
        ASSERT_EQ(parent->count(), 3);
        EXPECT_EQ(parent->itemText(0), QStringLiteral("(none)"));
        EXPECT_EQ(parent->itemText(1), QStringLiteral("server-a"));
        EXPECT_EQ(parent->itemText(2), QStringLiteral("server-b"));
        EXPECT_EQ(parent->currentText().toStdString(),
                  host.m_strParent.empty() ? "(none)" : host.m_strParent);
        EXPECT_EQ(hostDown->isChecked(), host.m_bHostDownAlerts != 0);
        parent->setCurrentIndex(parent->findText(QString::fromUtf8(chosen)));
        hostDown->setChecked(!hostDown->isChecked());
        dialog.OnOK();
        ASSERT_EQ(dialog.result(), QDialog::Accepted) << (Asked().empty() ? "" : Asked().back());
    }
    EXPECT_EQ(host.m_strParent, "");
    EXPECT_EQ(host.m_bHostDownAlerts, 1);
}

// With the test keyring (scripts/test-services): OK stores the entered
// password under a new reference, the note says where the password is, and
// editing the host again shows the keyring's password.
TEST_F(HostDialogTest, KeyringBoxStoresThePasswordAndTheHostKeepsTheReference)
{
    const char* address = std::getenv("TALVANE_KEYRING_BUS_ADDRESS");
    ASSERT_NE(address, nullptr) << "run under scripts/run-tests (it starts the test keyring)";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    const AddHostChoices choices = ReadAddHostChoices();
    CHost host;
    CAddHostDlg dialog(host, false, {&source});
    Ctrl<QComboBox>(dialog, 1102)->setEditText(QStringLiteral("server-k"));
    Ctrl<QCheckBox>(dialog, 1148)->setChecked(false);
    Ctrl<QCheckBox>(dialog, 1017)->setChecked(true);
    Ctrl<QLineEdit>(dialog, 1022)->setText(QStringLiteral("admin"));
    Ctrl<QLineEdit>(dialog, 1019)->setText(QStringLiteral("in-the-keyring"));
    auto* keyring = Ctrl<QCheckBox>(dialog, 1251);
    ASSERT_TRUE(keyring->isEnabled());
    EXPECT_FALSE(keyring->isChecked()); // off unless the user chooses it
    const QString fileNote = Ctrl<QLabel>(dialog, 1250)->text();
    keyring->setChecked(true);
    EXPECT_NE(Ctrl<QLabel>(dialog, 1250)->text(), fileNote);
    dialog.OnOK();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    const std::string reference = host.GetKeyringReference();
    ASSERT_FALSE(reference.empty());
    std::string password, message;
    EXPECT_EQ(platform::secrets::LookupPassword(reference, password, message),
              platform::secrets::kSecretOk)
        << message;
    EXPECT_EQ(password, "in-the-keyring");

    CHost reopened;
    reopened.Setup("server-k", "admin", "", true);
    reopened.SetKeyringReference(reference);
    CAddHostDlg edit(reopened, true, {&reopened});
    EXPECT_TRUE(Ctrl<QCheckBox>(edit, 1251)->isChecked());
    EXPECT_EQ(Ctrl<QLineEdit>(edit, 1019)->text(), QStringLiteral("in-the-keyring"));
    platform::secrets::DeletePassword(reference, message);
    WriteAddHostChoices(choices);
}

TEST_F(HostDialogTest, CopyTakesTriggersAndNotificationsOfTheSource)
{
    CHost host;
    CAddHostDlg dialog(host, false, {&source, &other});
    Ctrl<QComboBox>(dialog, 1102)->setEditText("server-c");
    Ctrl<QRadioButton>(dialog, 1012)->setChecked(true);
    auto* from = Ctrl<QComboBox>(dialog, 1150);
    ASSERT_EQ(from->count(), 2);
    EXPECT_TRUE(from->isEnabled());
    from->setCurrentIndex(0);
    dialog.OnOK();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(host.m_aTriggers, source.m_aTriggers);
    EXPECT_TRUE(host.m_notification == source.m_notification);
    EXPECT_EQ(host.m_bTriggersActive.load(), 2);

    // Reopened, active triggers show as custom ones.
    CAddHostDlg again(host, true, {&source, &other, &host});
    EXPECT_TRUE(Ctrl<QRadioButton>(again, 1149)->isChecked());
    EXPECT_FALSE(Ctrl<QPushButton>(again, 1015)->isEnabled()); // no Triggers dialog yet

    // With no other host, copying is not offered.
    CHost lone;
    CAddHostDlg empty(lone, false, {});
    EXPECT_FALSE(Ctrl<QRadioButton>(empty, 1012)->isEnabled());
    EXPECT_TRUE(Ctrl<QRadioButton>(empty, 1166)->isChecked());
}

TEST_F(HostDialogTest, AddRemembersChoicesAndHistory)
{
    {
        CHost host;
        CAddHostDlg dialog(host, false, {});
        Ctrl<QComboBox>(dialog, 1102)->setEditText("zeta");
        Ctrl<QCheckBox>(dialog, 1017)->setChecked(true);
        Ctrl<QLineEdit>(dialog, 1022)->setText("admin ");
        Ctrl<QLineEdit>(dialog, 1019)->setText("pw");
        dialog.OnOK();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
    }
    CHost host;
    CAddHostDlg dialog(host, false, {});
    EXPECT_TRUE(Ctrl<QCheckBox>(dialog, 1017)->isChecked());
    EXPECT_FALSE(Ctrl<QCheckBox>(dialog, 1148)->isChecked());
    EXPECT_EQ(Ctrl<QLineEdit>(dialog, 1022)->text(), "admin ");
    EXPECT_TRUE(Ctrl<QLineEdit>(dialog, 1019)->text().isEmpty());
    // The history is sorted and holds names as they were used (trimmed).
    const std::vector<std::string> history = Ctrl<ui::CHistoryCombo>(dialog, 1102)->GetEntries();
    EXPECT_NE(std::find(history.begin(), history.end(), "zeta"), history.end());
    EXPECT_TRUE(std::is_sorted(history.begin(), history.end()));
    EXPECT_EQ(std::find(history.begin(), history.end(), " new-host "), history.end());
}

TEST_F(HostDialogTest, FailedVerificationAsksWhetherToAddAnyway)
{
    script.AddStandardHost("127.0.0.7");
    script.FailAt(Op::Connect, counters::CS_NO_MACHINE, 0, -1, "", "127.0.0.7");
    for (int answer : {platform::IDNO, platform::IDYES}) {
        CHost host;
        CAddHostDlg dialog(host, false, {});
        Ctrl<QComboBox>(dialog, 1102)->setEditText("127.0.0.7");
        Ctrl<QCheckBox>(dialog, 1017)->setChecked(false);
        Ctrl<QCheckBox>(dialog, 1148)->setChecked(true);
        prompt.QueueAnswer(answer);
        dialog.OnOK();
        EXPECT_EQ(Asked().back(),
                  "Failed to verify connection. Do you still want to add this host?");
        EXPECT_EQ(dialog.result() == QDialog::Accepted, answer == platform::IDYES);
        EXPECT_FALSE(host.IsRunning());
    }
    // A host that answers is verified without a question.
    CHost host;
    CAddHostDlg dialog(host, false, {});
    Ctrl<QComboBox>(dialog, 1102)->setEditText("127.0.0.1");
    Ctrl<QCheckBox>(dialog, 1017)->setChecked(false);
    Ctrl<QCheckBox>(dialog, 1148)->setChecked(true);
    const std::size_t before = prompt.Questions().size();
    dialog.OnOK();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(prompt.Questions().size(), before);
    EXPECT_FALSE(host.HasFailed());
}

// Writes a picture of the editor with a login when TALVANE_SCREENSHOT_DIR is set.
TEST_F(HostDialogTest, Screenshot)
{
    const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR");
    if (folder == nullptr)
        GTEST_SKIP() << "TALVANE_SCREENSHOT_DIR not set";
    CHost host;
    host.Setup("printer-room-2", "monitor", "secret", true);
    CAddHostDlg dialog(host, true, {&source, &host});
    dialog.show();
    // The offscreen screen (800 x 600) caps a new window at two thirds of
    // its height; a desktop gives the editor the height its text needs.
    dialog.resize(dialog.width(), dialog.heightForWidth(dialog.width()));
    PumpPosted();
    EXPECT_TRUE(dialog.grab().save(QStringLiteral("%1/host-editor.png").arg(folder)));
}

// Verification against a real, unreachable SNMP agent: no scripted counters.
class HostVerificationTest : public ::testing::Test {
public:
    void SetUp() override
    {
        SetCollectorSettings(CollectorSettings{});
        counters::SetSnmpSettings({"public", 161, 300, 0});
    }

    // An edited host is a copy of a session host: it carries the session's
    // reconnect delay (ReconnectFail on).
    static void MakeEditedHost(CHost& host)
    {
        host.Setup("127.0.0.9", "", "", false);
        host.SetCounterSource(counters::Source::Snmp); // SNMP agent; nothing listens on 127.0.0.9
        host.SetReconnectDelay(kReconnectDelaySeconds);
    }

    void TearDown() override { counters::SetSnmpSettings({}); }

    // Cancels a verification that still runs when the test gives up, so
    // that a run that retries ends as a failure instead of a hang.
    static void CancelProgressOnTimeout(QTimer& patience, bool& cancelled)
    {
        patience.setSingleShot(true);
        QObject::connect(&patience, &QTimer::timeout, [&cancelled] {
            if (auto* progress =
                    qobject_cast<ui::CProgressDlg*>(QApplication::activeModalWidget())) {
                cancelled = true;
                progress->reject();
            }
        });
        patience.start(kCollectorPatience);
    }

    CScriptedPrompt prompt;
    CRuleList rules;
};

// Verifies through `act` and checks that it ended by itself with `question`.
void ExpectOneFailedAttempt(CScriptedPrompt& prompt, CRuleList& rules,
                            const std::function<void(CAddHostDlg&)>& act, const char* question)
{
    CHost host;
    HostVerificationTest::MakeEditedHost(host);
    CAddHostDlg dialog(host, true, {&host}, nullptr, &rules);
    bool cancelled = false;
    QTimer patience;
    HostVerificationTest::CancelProgressOnTimeout(patience, cancelled);
    const std::size_t before = prompt.Questions().size();
    prompt.QueueAnswer(platform::IDNO);
    act(dialog);
    EXPECT_FALSE(cancelled) << "the verification did not end by itself";
    ASSERT_EQ(prompt.Questions().size(), before + 1);
    EXPECT_EQ(prompt.Questions().back().text, question);
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(host.IsRunning());
    EXPECT_TRUE(host.HasFailed());
    // The copy keeps its delay for the session it goes back to.
    EXPECT_EQ(host.GetReconnectDelay(), kReconnectDelaySeconds);
}

TEST_F(HostVerificationTest, OkTriesAnEditedUnreachableHostOnceAndAsksInEditWords)
{
    ExpectOneFailedAttempt(
        prompt, rules,
        [](CAddHostDlg& dialog) {
            dialog.findChild<QCheckBox*>(QStringLiteral("ctrl1148"))->setChecked(true);
            dialog.OnOK();
        },
        "Failed to verify connection. Do you still want to keep these changes?");
}

TEST_F(HostVerificationTest, TriggersTriesAnEditedUnreachableHostOnce)
{
    ExpectOneFailedAttempt(
        prompt, rules, [](CAddHostDlg& dialog) { dialog.OnTriggers(); },
        "Failed to connect to host.");
}

} // namespace

TALVANE_UI_TEST_MAIN
