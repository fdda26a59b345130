// The Triggers dialog and the rule editor on the offscreen platform: the
// resource tree from a verified host, adding rules and binding them per
// instance, the add-twice refusal, deleting a rule that other hosts use,
// the notification checks of OK, the round trip through the host editor, the
// rule editor's clear condition and the State column of running triggers.

#include "alerts/host.h"
#include "alerts/triggerstate.h"
#include "alerts/triggerthread.h"
#include "engine/collectorsettings.h"
#include "platform/prompt.h"
#include "support/scriptedprompt.h"
#include "support/scriptedprovider.h"
#include "ui/hostdlg.h"
#include "ui/ruledlg.h"
#include "ui/triggersdlg.h"
#include "uitestmain.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <cstdlib>
#include <functional>

using ui::CAddHostDlg;
using ui::CRuleDlg;
using ui::CTriggersDlg;

namespace {

// The refusal shown when an added rule matches an existing one, even when written with other
// units.
constexpr const char* kTextDefinedTwice =
    "This rule has already been defined. It cannot be added twice.";
// The plain delete question, which also ends the longer question shown when other hosts use the
// rule.
constexpr const char* kTextDeleteQuestion = "Are you sure you want to delete the selected rule?";

// Finds a child by the object name "ctrl" followed by the id; findChild gives null when no child
// of that name and type exists.
template <class Widget> Widget* Ctrl(QWidget& dialog, int id)
{
    return dialog.findChild<Widget*>(QStringLiteral("ctrl%1").arg(id));
}

// Runs `act` on the next modal dialog of type Dialog once its exec() has
// started. `act` must close the dialog.
template <class Dialog> void OnModal(std::function<void(Dialog&)> act)
{
    // The timer is on the heap and the lambda holds act by value, so both outlive this call; it
    // polls the active modal widget every 5 ms until one of type Dialog appears.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        // No modal widget yet, or one of another type: wait for the next tick.
        if (dialog == nullptr)
            return;
        // Stopping before act runs keeps the timer from firing again while act pumps events or
        // opens further boxes; deleteLater frees it once control is back in the event loop.
        timer->stop();
        timer->deleteLater();
        act(*dialog);
    });
    timer->start();
}

// Fills the rule editor; the combos by their item codes.
void EnterRule(CRuleDlg& editor, CounterType counter, int direction, const char* value,
               ValueType unit, const char* duration, DurationType durationUnit)
{
    // SelectByData picks the item whose data is the given code; a missing code fails the assertion
    // and returns early, leaving the other fields untouched.
    ASSERT_TRUE(ui::SelectByData(Ctrl<QComboBox>(editor, 1038), counter));
    ASSERT_TRUE(ui::SelectByData(Ctrl<QComboBox>(editor, 1036), direction));
    Ctrl<QLineEdit>(editor, 1044)->setText(value);
    ASSERT_TRUE(ui::SelectByData(Ctrl<QComboBox>(editor, 1034), unit));
    Ctrl<QLineEdit>(editor, 1045)->setText(duration);
    ASSERT_TRUE(ui::SelectByData(Ctrl<QComboBox>(editor, 1037), durationUnit));
}

// Texts of a tree's items, depth first.
QStringList TreeTexts(QTreeWidget* tree)
{
    // Each level is indented two spaces more than its parent, so "All" followed by "  0" means 0
    // is a child of that "All".
    QStringList texts;
    std::function<void(QTreeWidgetItem*, const QString&)> walk = [&](QTreeWidgetItem* item,
                                                                     const QString& indent) {
        texts << indent + item->text(0);
        for (int i = 0; i < item->childCount(); ++i)
            walk(item->child(i), indent + "  ");
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        walk(tree->topLevelItem(i), {});
    return texts;
}

// Searches every level for an exact match and takes the first; texts such as "All" occur once per
// branch, so only unique texts are looked up this way.
QTreeWidgetItem* FindResource(QTreeWidget* tree, const QString& text)
{
    const QList<QTreeWidgetItem*> found =
        tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
}

class TriggersDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Default collector settings for each test, so one test's settings do not reach the next.
        SetCollectorSettings(CollectorSettings{});
        script.AddStandardHost();
        // The dialog needs the host's instance lists: a verification run fills them.
        host.Setup("127.0.0.1", "", "", false);
        // The verification run is asynchronous: the test pumps until the host stops running and
        // requires it not to have failed, since the tree's instances come from it.
        host.StartThread(CM_VERIFY);
        ASSERT_TRUE(PumpUntil([this] { return !host.IsRunning(); }));
        ASSERT_FALSE(host.HasFailed());
        // This host is never verified; it serves only as another session host whose triggers may
        // refer to the rules.
        other.Setup("server-b", "", "", false);
    }

    // The dialog gets each session host as a name and a pointer to its trigger array, so it can
    // change other's triggers directly, as the delete test shows.
    std::vector<CRuleHost> SessionHosts() { return {{other.GetHostName(), &other.m_aTriggers}}; }

    // Texts of every question asked so far, oldest first, so back() is the latest.
    std::vector<std::string> Asked() const
    {
        std::vector<std::string> texts;
        for (const auto& question : prompt.Questions())
            texts.push_back(question.text);
        return texts;
    }

    // Adds a rule through "Add..." with the given fields; returns whether the
    // editor accepted it (a refused rule is cancelled afterwards).
    bool AddRule(CTriggersDlg& dialog, CounterType counter, const char* value, ValueType unit,
                 const char* duration, DurationType durationUnit)
    {
        // The handler must be armed before the click, because the click runs the editor modally
        // and returns only after it closes; a refused rule leaves the editor open, so it is
        // rejected to end its loop.
        bool accepted = false;
        OnModal<CRuleDlg>([&](CRuleDlg& editor) {
            EnterRule(editor, counter, RD_ABOVE, value, unit, duration, durationUnit);
            editor.OnOK();
            accepted = editor.result() == QDialog::Accepted;
            if (!accepted)
                editor.reject();
        });
        // The Add... button; it returns once the editor has closed, by which time accepted holds
        // the editor's result.
        Ctrl<QPushButton>(dialog, 1009)->click();
        return accepted;
    }

    // Every message box raised during a test is recorded here instead of being shown.
    CScriptedPrompt prompt;
    CScriptedCounters script;
    CRuleList rules;
    CHost host;
    CHost other;
};

TEST_F(TriggersDialogTest, ResourceTreeFollowsTheHostsInstanceLists)
{
    // Each of CPU, Disk and Net has an "All" item with its instances below it; Memory has no
    // instances and stands alone, last.
    CTriggersDlg dialog(host, rules, SessionHosts());
    QTreeWidget* tree = Ctrl<QTreeWidget>(dialog, 1103);
    EXPECT_EQ(TreeTexts(tree), QStringList({"All", "  0", "  1", "All", "  C:", "  D:", "All",
                                            "  Adapter_One", "  Loopback", "Memory"}));
    EXPECT_EQ(dialog.windowTitle(), "Triggers");
    // The first branch is selected: CPU, "All".
    EXPECT_EQ(dialog.GetResourceType(), RT_CPU);
    EXPECT_EQ(dialog.GetResourceIndex(), 0);
    EXPECT_EQ(Ctrl<QLabel>(dialog, 1061)->text(), "All");
    // New rules start unticked: the hint under the list says what a tick does.
    EXPECT_EQ(Ctrl<QLabel>(dialog, 1249)->text(), "Tick a rule to activate it on All.");

    // The third branch is Net (type 3), the fourth Memory (type 2).
    tree->setCurrentItem(FindResource(tree, "Loopback"));
    EXPECT_EQ(dialog.GetResourceType(), RT_NET);
    // Loopback is the second adapter: "All" is 0, Adapter_One 1, Loopback 2.
    EXPECT_EQ(dialog.GetResourceIndex(), 2);
    EXPECT_EQ(Ctrl<QLabel>(dialog, 1061)->text(), "Loopback");
    EXPECT_EQ(Ctrl<QLabel>(dialog, 1249)->text(), "Tick a rule to activate it on Loopback.");
    // The screenshot is taken only when the folder is given; showing and pumping first lays the
    // dialog out.
    if (const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR")) {
        dialog.show();
        PumpPosted();
        dialog.grab().save(QStringLiteral("%1/triggers.png").arg(folder));
    }
    tree->setCurrentItem(FindResource(tree, "Memory"));
    EXPECT_EQ(dialog.GetResourceType(), RT_MEMORY);
    EXPECT_EQ(dialog.GetResourceIndex(), 0);

    // A host whose lists are unknown offers Memory alone.
    CHost unknown;
    // Without a verification run the host has no instance lists, so the tree offers Memory alone
    // and it is selected.
    unknown.Setup("never-verified", "", "", false);
    CTriggersDlg bare(unknown, rules, {});
    EXPECT_EQ(TreeTexts(Ctrl<QTreeWidget>(bare, 1103)), QStringList({"Memory"}));
    EXPECT_EQ(bare.GetResourceType(), RT_MEMORY);
}

TEST_F(TriggersDialogTest, AddedRulesAreBoundPerInstanceByTheirCheckBoxes)
{
    // The list offers only rules of the selected resource's type, so this Disk rule does not
    // appear for the processor.
    rules.Add(RT_DISK, CT_FREE, RD_BELOW, 10, VT_PERCENT, 1, DT_MINUTES, "");
    CTriggersDlg dialog(host, rules, SessionHosts());
    QTreeWidget* tree = Ctrl<QTreeWidget>(dialog, 1103);
    QTreeWidget* list = Ctrl<QTreeWidget>(dialog, 1055);
    tree->setCurrentItem(FindResource(tree, "0"));
    // The Disk rule is not offered for a processor.
    EXPECT_EQ(list->topLevelItemCount(), 0);

    // The added rule goes to the end of the shared rule list, with a text built from the editor's
    // fields.
    ASSERT_TRUE(AddRule(dialog, CT_LOAD, "80", VT_PERCENT, "5", DT_MINUTES));
    ASSERT_EQ(rules.GetCount(), 2);
    const CRule added = *rules.RuleAt(1);
    EXPECT_EQ(added.m_nResourceType, RT_CPU);
    EXPECT_EQ(added.m_strText, "Trigger when 'Load' is above 80% for 5 minutes");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    QTreeWidgetItem* row = list->topLevelItem(0);
    EXPECT_EQ(row->text(0), QString::fromStdString(added.m_strText));
    // Adding binds nothing: the new row starts unticked.
    EXPECT_EQ(row->checkState(0), Qt::Unchecked);

    // Ticking binds the rule to the selected processor only.
    row->setCheckState(0, Qt::Checked);
    // TriggerExists gives the trigger's position, 0 or more when found; the tick binds the rule to
    // index 1, the processor "0", in the dialog's own copy of the host.
    EXPECT_GE(dialog.GetHost().TriggerExists(RT_CPU, 1, added.m_strId), 0);
    EXPECT_EQ(dialog.GetHost().GetNumberOfTriggers(), 1);
    // Ticks are per instance: "1" shows the same rule unticked, and going back to "0" shows it
    // ticked again.
    tree->setCurrentItem(FindResource(tree, "1"));
    EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Unchecked);
    tree->setCurrentItem(FindResource(tree, "0"));
    EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
    // Selection alone does nothing; Edit and Remove want exactly one row.
    list->topLevelItem(0)->setSelected(true);
    // With exactly one row selected the Edit button is enabled; the selection itself adds no
    // trigger.
    EXPECT_TRUE(Ctrl<QPushButton>(dialog, 1007)->isEnabled());
    EXPECT_EQ(dialog.GetHost().GetNumberOfTriggers(), 1);

    // The same condition written differently is refused (5 minutes = 300 s).
    EXPECT_FALSE(AddRule(dialog, CT_LOAD, "80", VT_PERCENT, "300", DT_SECONDS));
    EXPECT_EQ(Asked().back(), kTextDefinedTwice);
    EXPECT_EQ(rules.GetCount(), 2);
    // 301 seconds is not 5 minutes, so this condition is new: the rule list grows to 3 and the
    // list to 2 rows.
    EXPECT_TRUE(AddRule(dialog, CT_LOAD, "80", VT_PERCENT, "301", DT_SECONDS));
    EXPECT_EQ(rules.GetCount(), 3);
    EXPECT_EQ(list->topLevelItemCount(), 2);

    // Clearing the box removes the trigger; the caller's host is untouched.
    list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    // Unticking removes the binding from the dialog's copy at once.
    EXPECT_EQ(dialog.GetHost().GetNumberOfTriggers(), 0);
    list->topLevelItem(1)->setCheckState(0, Qt::Checked);
    // Cancelling drops the dialog's copy of the host, so the caller's host keeps no triggers; the
    // rules added stay in the shared list, since adding writes there directly.
    dialog.reject();
    EXPECT_EQ(host.GetNumberOfTriggers(), 0);
    EXPECT_EQ(rules.GetCount(), 3);
}

TEST_F(TriggersDialogTest, EditingARuleKeepsItsIdentifierAndTriggers)
{
    rules.Add(RT_NET, CT_RECEIVE, RD_ABOVE, 500, VT_KB_S, 1, DT_HOURS, "");
    const std::string id = rules.RuleAt(0)->m_strId;
    // The rule is already bound to Net "All", index 0, so its row must show ticked.
    host.AddTrigger(RT_NET, 0, id);
    CTriggersDlg dialog(host, rules, SessionHosts());
    QTreeWidget* tree = Ctrl<QTreeWidget>(dialog, 1103);
    QTreeWidget* list = Ctrl<QTreeWidget>(dialog, 1055);
    // The third top-level item is the Net branch's "All".
    tree->setCurrentItem(tree->topLevelItem(2)); // Net, "All"
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
    list->topLevelItem(0)->setSelected(true);

    OnModal<CRuleDlg>([&](CRuleDlg& editor) {
        // Given a rule, the editor opens in edit mode with that rule's fields filled in.
        EXPECT_EQ(editor.windowTitle(), "Edit Rule");
        EXPECT_EQ(Ctrl<QGroupBox>(editor, 1072)->title(), "       Net");
        EXPECT_EQ(Ctrl<QComboBox>(editor, 1038)->currentData().toInt(), CT_RECEIVE);
        EXPECT_EQ(Ctrl<QLineEdit>(editor, 1044)->text(), "500");
        EXPECT_EQ(Ctrl<QComboBox>(editor, 1034)->currentText(), "kB/s");
        EXPECT_EQ(Ctrl<QComboBox>(editor, 1037)->currentText(), "hours");
        // Not an integer: refused by the field check.
        Ctrl<QLineEdit>(editor, 1044)->setText("5x");
        // A refused OK leaves the editor open with a rejected result and asks with the integer
        // message; the second OK, with 600, is accepted and ends the modal loop.
        editor.OnOK();
        EXPECT_EQ(editor.result(), QDialog::Rejected);
        EXPECT_EQ(Asked().back(), "Please enter an integer.");
        Ctrl<QLineEdit>(editor, 1044)->setText("600");
        editor.OnOK();
    });
    Ctrl<QPushButton>(dialog, 1007)->click();
    ASSERT_EQ(rules.GetCount(), 1);
    // Editing replaces the rule in place with the same identifier, so the host's trigger that
    // refers to it still holds and the row stays ticked; the text is rebuilt, with "1 hour" in the
    // singular.
    EXPECT_EQ(rules.RuleAt(0)->m_strId, id);
    EXPECT_EQ(rules.RuleAt(0)->m_strText, "Trigger when 'Receive' is above 600kB/s for 1 hour");
    EXPECT_EQ(list->topLevelItem(0)->text(0), "Trigger when 'Receive' is above 600kB/s for 1 hour");
    EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
}

TEST_F(TriggersDialogTest, RuleEditorOffersTheUnitsOfEachCounter)
{
    // enabled is false for counters without a unit, which get one empty item and a disabled combo.
    struct Case {
        ResourceType type;
        CounterType counter;
        QStringList units;
        bool enabled;
    };
    const Case cases[] = {
        {RT_CPU, CT_LOAD, {"%"}, true},
        {RT_CPU, CT_THREADS, {""}, false},
        {RT_DISK, CT_FREE, {"%", "B", "kB", "MB", "GB", "TB", "PB"}, true},
        {RT_MEMORY, CT_PAGES, {""}, false},
        {RT_MEMORY, CT_USED, {"B", "kB", "MB", "GB", "TB", "PB"}, true},
        {RT_NET, CT_LINK, {"bps", "kbps", "Mbps", "Gbps", "Tbps", "Pbps"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.counter));
        // Without a rule the editor opens in add mode; each resource type offers three counters.
        CRuleDlg editor(c.type, rules);
        EXPECT_EQ(editor.windowTitle(), "Add Rule");
        auto* counter = Ctrl<QComboBox>(editor, 1038);
        EXPECT_EQ(counter->count(), 3);
        ASSERT_TRUE(ui::SelectByData(counter, c.counter));
        auto* unit = Ctrl<QComboBox>(editor, 1034);
        QStringList units;
        for (int i = 0; i < unit->count(); ++i)
            units << unit->itemText(i);
        EXPECT_EQ(units, c.units);
        // The first unit is selected whatever the counter.
        EXPECT_EQ(unit->currentIndex(), 0);
        EXPECT_EQ(unit->isEnabled(), c.enabled);
    }
}

TEST_F(TriggersDialogTest, DeletingARuleAsksAndRemovesItsTriggersEverywhere)
{
    rules.Add(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 10, DT_SECONDS, "");
    rules.Add(RT_CPU, CT_PROCESSES, RD_ABOVE, 400, VT_NONE, 1, DT_SECONDS, "");
    const std::string id = rules.RuleAt(0)->m_strId;
    const std::string kept = rules.RuleAt(1)->m_strId;
    // The rule is bound twice on the dialog's host and once on the other host, and the kept rule
    // once, so the dialog's host starts with three triggers.
    host.AddTrigger(RT_CPU, 1, id);
    host.AddTrigger(RT_CPU, 2, id);
    host.AddTrigger(RT_CPU, 1, kept);
    other.AddTrigger(RT_CPU, 0, id);
    CTriggersDlg dialog(host, rules, SessionHosts());
    QTreeWidget* list = Ctrl<QTreeWidget>(dialog, 1055);
    ASSERT_EQ(list->topLevelItemCount(), 2);
    list->topLevelItem(0)->setSelected(true);

    // No: nothing changes. The question names the other host that uses it.
    prompt.QueueAnswer(platform::IDNO);
    Ctrl<QPushButton>(dialog, 1006)->click();
    ASSERT_EQ(prompt.Questions().size(), 1u);
    // Hosts that use the rule are named between blank lines before the question; only server-b is
    // listed, as the dialog's own host is not counted.
    EXPECT_EQ(Asked().back(), std::string("This rule is also being used by the following hosts:"
                                          "\n\nserver-b\n\n") +
                                  kTextDeleteQuestion);
    EXPECT_EQ(prompt.Questions().back().flags, platform::MB_YESNO | platform::MB_ICONQUESTION);
    EXPECT_EQ(rules.GetCount(), 2);
    // No leaves both the rules and the dialog host's three triggers as they were.
    EXPECT_EQ(dialog.GetHost().GetNumberOfTriggers(), 3);

    // Yes through the Delete key of the list.
    prompt.QueueAnswer(platform::IDYES);
    // The Delete key on the list asks the same question and acts like the Remove button.
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QApplication::sendEvent(list, &del);
    ASSERT_EQ(prompt.Questions().size(), 2u);
    ASSERT_EQ(rules.GetCount(), 1);
    EXPECT_EQ(rules.RuleAt(0)->m_strId, kept);
    // The other host's trigger goes at once, through the pointer from SessionHosts, not on OK.
    EXPECT_EQ(other.GetNumberOfTriggers(), 0);
    ASSERT_EQ(dialog.GetHost().GetNumberOfTriggers(), 1);
    EXPECT_EQ(dialog.GetHost().m_aTriggers.front().m_strRuleId, kept);
    ASSERT_EQ(list->topLevelItemCount(), 1);
    // Each row keeps the rule's index in the rule list; after the deletion the kept rule moved
    // from 1 to 0.
    EXPECT_EQ(list->topLevelItem(0)->data(0, Qt::UserRole).toInt(), 0);

    // A rule no other host uses: the plain question.
    list->topLevelItem(0)->setSelected(true);
    prompt.QueueAnswer(platform::IDYES);
    Ctrl<QPushButton>(dialog, 1006)->click();
    // With no other host using the rule, the question is the plain one.
    EXPECT_EQ(Asked().back(), kTextDeleteQuestion);
    EXPECT_EQ(rules.GetCount(), 0);
    EXPECT_EQ(dialog.GetHost().GetNumberOfTriggers(), 0);
}

TEST_F(TriggersDialogTest, OkChecksAndStoresTheNotificationSwitches)
{
    rules.Add(RT_MEMORY, CT_USED, RD_ABOVE, 2, VT_GB, 1, DT_MINUTES, "");
    const std::string id = rules.RuleAt(0)->m_strId;
    struct Case {
        bool trigger;
        bool audio, visual, email;
        const char* address;
        // An empty message means OK accepts the case.
        const char* message; // empty: accepted
    };
    // No active triggers needs no notification; an active trigger needs at least one, and email
    // needs an address: a single space is accepted as one, as is a comma-separated pair.
    const Case cases[] = {
        {false, false, false, false, "", ""},
        {true, false, false, false, "",
         "You must activate at least one notification for your "
         "active triggers."},
        {true, false, false, true, "",
         "You must enter a valid email address for email notification to work."},
        {true, false, false, true, " ", ""},
        {true, true, false, true, "ops@example.org,dba@example.org", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        CHost copy;
        // Each case works on its own copy, so the trigger added for one case does not carry into
        // the next.
        copy = host;
        if (c.trigger)
            copy.AddTrigger(RT_MEMORY, 0, id);
        CTriggersDlg dialog(copy, rules, {});
        Ctrl<QCheckBox>(dialog, 1027)->setChecked(c.audio);
        Ctrl<QCheckBox>(dialog, 1032)->setChecked(c.visual);
        Ctrl<QCheckBox>(dialog, 1033)->setChecked(c.email);
        // The address combo is enabled only while email is ticked.
        EXPECT_EQ(Ctrl<QComboBox>(dialog, 1058)->isEnabled(), c.email);
        Ctrl<QComboBox>(dialog, 1058)->setEditText(c.address);
        const std::size_t before = prompt.Questions().size();
        dialog.OnOK();
        // A refused OK leaves the dialog rejected and the host's notification as it was in the
        // copy.
        if (*c.message != '\0') {
            EXPECT_EQ(Asked().back(), c.message);
            EXPECT_EQ(dialog.result(), QDialog::Rejected);
            EXPECT_EQ(dialog.GetHost().m_notification, copy.m_notification);
            continue;
        }
        // An accepted OK asks nothing and stores the three switches and the recipients in the
        // dialog's host.
        EXPECT_EQ(prompt.Questions().size(), before);
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        const CNotification& result = dialog.GetHost().m_notification;
        EXPECT_EQ(result.m_bAudio.load(), c.audio);
        EXPECT_EQ(result.m_bVisual.load(), c.visual);
        EXPECT_EQ(result.m_bEmail.load(), c.email);
        EXPECT_EQ(result.GetEmailRecipients(), c.address);
    }
    // The addresses entered are offered again.
    CTriggersDlg again(host, rules, {});
    auto* combo = Ctrl<QComboBox>(again, 1058);
    EXPECT_GE(combo->findText("ops@example.org,dba@example.org"), 0);
    EXPECT_FALSE(combo->isEnabled());
}

TEST_F(TriggersDialogTest, HostEditorHandsTheTriggersDialogItsHostAndTakesTheResult)
{
    rules.Add(RT_DISK, CT_WRITE, RD_ABOVE, 5, VT_MB_S, 30, DT_SECONDS, "");
    const std::string id = rules.RuleAt(0)->m_strId;
    // Both ways: cancelling the triggers dialog must leave the edited host as it was, OK must copy
    // the result into it.
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok);
        CHost edited;
        CAddHostDlg editor(edited, false, {&other}, nullptr, &rules);
        auto* button = Ctrl<QPushButton>(editor, 1015);
        // The triggers button is enabled only once the radio button at 1149 is chosen.
        EXPECT_FALSE(button->isEnabled()); // "Disabled" is chosen
        Ctrl<QRadioButton>(editor, 1149)->setChecked(true);
        ASSERT_TRUE(button->isEnabled());
        Ctrl<QComboBox>(editor, 1102)->setEditText("127.0.0.1");
        Ctrl<QCheckBox>(editor, 1017)->setChecked(false);
        Ctrl<QCheckBox>(editor, 1148)->setChecked(false);
        OnModal<CTriggersDlg>([&](CTriggersDlg& dialog) {
            QTreeWidget* tree = Ctrl<QTreeWidget>(dialog, 1103);
            // D: is the second disk, index 2, and the single Disk rule is the only row.
            tree->setCurrentItem(FindResource(tree, "D:"));
            Ctrl<QTreeWidget>(dialog, 1055)->topLevelItem(0)->setCheckState(0, Qt::Checked);
            Ctrl<QCheckBox>(dialog, 1027)->setChecked(true);
            Ctrl<QCheckBox>(dialog, 1032)->setChecked(false);
            if (ok)
                dialog.OnOK();
            else
                dialog.reject();
        });
        // The click runs the triggers dialog modally and returns when the handler above has closed
        // it.
        button->click();
        EXPECT_EQ(edited.GetNumberOfTriggers(), ok ? 1 : 0);
        EXPECT_EQ(edited.TriggerExists(RT_DISK, 2, id) >= 0, ok);
        EXPECT_EQ(edited.m_notification.m_bAudio.load(), ok);
        // A fresh host starts with visual on and audio off, as the cancelled case shows, so OK is
        // seen by the switch flipping both.
        EXPECT_EQ(edited.m_notification.m_bVisual.load(), !ok);
        editor.OnOK();
        ASSERT_EQ(editor.result(), QDialog::Accepted);
        // The host editor's OK turns triggers on in both cases, since the triggers button was
        // enabled by the radio choice.
        EXPECT_EQ(edited.m_bTriggersActive.load(), 1);
    }
}

} // namespace

TALVANE_UI_TEST_MAIN

// The clear condition in the rule editor: shown and kept when a rule is
// edited, read only while "Clear when" is ticked, and refused like the firing
// fields for a non-integer or for a value beyond the firing threshold.
TEST_F(TriggersDialogTest, RuleEditorReadsTheClearConditionOnlyWhenTicked)
{
    CRule plain;
    plain.Set(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 5, DT_MINUTES);
    CRule withClear = plain;
    // The same rule with a clear condition of 75% for 2 minutes.
    withClear.SetClear(75, 2, DT_MINUTES);

    // OK on an unchanged rule gives the same rule back, so the session
    // saves it as before (no clear elements for a rule without one).
    for (const CRule* rule : {&plain, &withClear}) {
        SCOPED_TRACE(rule->m_bClear);
        CRuleDlg editor(RT_CPU, rules, *rule);
        // The clear box and its five fields follow the rule: all enabled when it has a clear
        // condition, all disabled otherwise.
        EXPECT_EQ(Ctrl<QCheckBox>(editor, 1300)->isChecked(), rule->m_bClear);
        for (int id : {1301, 1302, 1303, 1304, 1305})
            EXPECT_EQ(Ctrl<QWidget>(editor, id)->isEnabled(), rule->m_bClear) << id;
        editor.OnOK();
        ASSERT_EQ(editor.result(), QDialog::Accepted);
        EXPECT_EQ(editor.GetRule(), *rule);
    }

    CRuleDlg editor(RT_CPU, rules, withClear);
    // An above rule clears at or below; the unit label repeats the firing unit.
    EXPECT_EQ(Ctrl<QLabel>(editor, 1301)->text(), "is at or below");
    EXPECT_EQ(Ctrl<QLineEdit>(editor, 1302)->text(), "75");
    EXPECT_EQ(Ctrl<QLabel>(editor, 1303)->text(), "%");
    EXPECT_EQ(Ctrl<QLineEdit>(editor, 1304)->text(), "2");
    EXPECT_EQ(Ctrl<QComboBox>(editor, 1305)->currentData().toInt(), DT_MINUTES);
    // The preview label rebuilds the full rule sentence as the fields change.
    auto* preview = editor.findChild<QLabel*>(QStringLiteral("ruleText"));
    EXPECT_EQ(preview->text(), "Trigger when 'Load' is above 90% for 5 minutes, clear when at or "
                               "below 75% for 2 minutes");
    if (const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR")) {
        editor.show();
        PumpPosted();
        editor.grab().save(QStringLiteral("%1/rule-editor-clear.png").arg(folder));
    }
    // Unticked, the fields are not read: the rule loses its clear condition.
    Ctrl<QCheckBox>(editor, 1300)->setChecked(false);
    // The invalid clear value is ignored because the box is unticked: the preview drops the clear
    // part at once and OK accepts.
    Ctrl<QLineEdit>(editor, 1302)->setText("x");
    EXPECT_EQ(preview->text(), "Trigger when 'Load' is above 90% for 5 minutes");
    editor.OnOK();
    ASSERT_EQ(editor.result(), QDialog::Accepted);
    EXPECT_EQ(editor.GetRule(), plain);
    EXPECT_FALSE(editor.GetRule().m_bClear);

    struct Case {
        int direction;
        const char* value;
        const char* clearValue;
        const char* clearDuration;
        const char* side;
        // A null message means OK accepts the case.
        const char* message; // null: accepted
    };
    // The clear value may equal the firing value and the clear duration may be 0; a clear value
    // past the firing value, a non-integer or an empty duration is refused.
    const Case cases[] = {
        {RD_ABOVE, "90", "75", "30", "is at or below", nullptr},
        {RD_ABOVE, "90", "90", "0", "is at or below", nullptr},
        {RD_ABOVE, "90", "91", "30", "is at or below",
         "The clear value of an 'above' rule must not be above the value it triggers at."},
        {RD_BELOW, "10", "20", "30", "is at or above", nullptr},
        {RD_BELOW, "10", "9", "30", "is at or above",
         "The clear value of a 'below' rule must not be below the value it triggers at."},
        {RD_ABOVE, "90", "7x", "30", "is at or below", "Please enter an integer."},
        {RD_ABOVE, "90", "75", "", "is at or below", "Please enter an integer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clearValue) + " / " + c.clearDuration);
        CRuleDlg add(RT_CPU, rules);
        EnterRule(add, CT_LOAD, c.direction, c.value, VT_PERCENT, "1", DT_MINUTES);
        // The clear fields stay disabled until the box is ticked.
        EXPECT_FALSE(Ctrl<QLineEdit>(add, 1302)->isEnabled());
        Ctrl<QCheckBox>(add, 1300)->setChecked(true);
        EXPECT_TRUE(Ctrl<QLineEdit>(add, 1302)->isEnabled());
        EXPECT_EQ(Ctrl<QLabel>(add, 1301)->text(), c.side);
        Ctrl<QLineEdit>(add, 1302)->setText(c.clearValue);
        Ctrl<QLineEdit>(add, 1304)->setText(c.clearDuration);
        // The clear duration is in seconds, so the stored seconds equal the number typed: "30"
        // gives 30.
        ASSERT_TRUE(ui::SelectByData(Ctrl<QComboBox>(add, 1305), DT_SECONDS));
        const std::size_t asked = prompt.Questions().size();
        add.OnOK();
        if (c.message != nullptr) {
            EXPECT_EQ(add.result(), QDialog::Rejected);
            ASSERT_EQ(prompt.Questions().size(), asked + 1);
            EXPECT_EQ(Asked().back(), c.message);
            continue;
        }
        EXPECT_EQ(prompt.Questions().size(), asked);
        ASSERT_EQ(add.result(), QDialog::Accepted);
        const CRule& rule = add.GetRule();
        EXPECT_TRUE(rule.m_bClear);
        EXPECT_EQ(rule.m_nClearValue, std::atoi(c.clearValue));
        EXPECT_EQ(rule.m_nClearDuration, std::atoi(c.clearDuration));
        EXPECT_EQ(rule.m_nClearDurationType, DT_SECONDS);
        EXPECT_EQ(rule.m_nClearDurationSeconds, std::atoi(c.clearDuration));
    }
}

// The State column reads the triggers the session's host of the same name is
// evaluating, and follows them while the dialog stays open.
TEST_F(TriggersDialogTest, StateColumnFollowsTheRunningTriggers)
{
    using namespace std::chrono_literals;
    // Processor 1 reads 95 first; it is the tree's "1", resource index 2.
    script.SetValues("\\Processor(1)\\% Processor Time", {95});
    CRule hot;
    // Zero durations make the rule fire on the first sample above 90 and clear on the first at or
    // below 75.
    hot.Set(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 0, DT_SECONDS);
    hot.SetClear(75, 0, DT_SECONDS);
    rules.Add(hot);
    // 100000 processes is never reached, so this rule stays OK.
    rules.Add(RT_CPU, CT_PROCESSES, RD_ABOVE, 100000, VT_NONE, 0, DT_SECONDS, "");
    rules.Add(RT_CPU, CT_THREADS, RD_ABOVE, 0, VT_NONE, 0, DT_SECONDS, "");
    const std::string quiet = rules.RuleAt(1)->m_strId;
    const std::string unbound = rules.RuleAt(2)->m_strId;

    // The session's record of the host, evaluating its triggers on CPU "1".
    CHost running;
    running.Setup("127.0.0.1", "", "", false);
    // Visual notification is off, so firing raises no notification window during the test.
    running.m_notification.m_bVisual = false;
    running.AddTrigger(RT_CPU, 2, hot.m_strId);
    running.AddTrigger(RT_CPU, 2, quiet);
    // The threads rule is bound on index 1, the processor "0", so its row under "1" shows no
    // state.
    running.AddTrigger(RT_CPU, 1, unbound); // another resource: not shown
    running.m_bTriggersActive = 1;
    running.SetRuleList(&rules);
    // Triggers active, the rule list attached and a connection are all needed before the host
    // evaluates anything; the wait lasts until the first trigger fires.
    running.Connect();
    ASSERT_TRUE(PumpUntil([&] { return TriggerStateOf(running.m_aTriggers[0]) == TS_FIRING; }));

    host.AddTrigger(RT_CPU, 2, hot.m_strId);
    host.AddTrigger(RT_CPU, 2, quiet);
    std::vector<CRuleHost> sessionHosts = SessionHosts();
    // The running host is matched by its name, which equals the dialog host's name.
    sessionHosts.push_back({running.GetHostName(), &running.m_aTriggers});
    CTriggersDlg dialog(host, rules, sessionHosts);
    QTreeWidget* tree = Ctrl<QTreeWidget>(dialog, 1103);
    QTreeWidget* list = Ctrl<QTreeWidget>(dialog, 1055);
    EXPECT_EQ(list->headerItem()->text(1), "State");
    tree->setCurrentItem(FindResource(tree, "1"));
    ASSERT_EQ(list->topLevelItemCount(), 3);
    const auto states = [list] {
        QStringList texts;
        for (int row = 0; row < list->topLevelItemCount(); ++row)
            texts << list->topLevelItem(row)->text(1);
        return texts;
    };
    // The states come from the dialog's own refresh, so the test pumps until they show.
    ASSERT_TRUE(PumpUntil([&] {
        return states() == QStringList({"Firing", "OK", ""});
    })) << states().join(',').toStdString();
    // A firing state is shown in bold, an OK one is not.
    EXPECT_TRUE(list->topLevelItem(0)->font(1).bold());
    EXPECT_FALSE(list->topLevelItem(1)->font(1).bold());
    if (const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR")) {
        dialog.show();
        PumpPosted();
        dialog.grab().save(QStringLiteral("%1/triggers-state.png").arg(folder));
    }
    // Unticked here, the row shows no state; ticked again, it does.
    list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(list->topLevelItem(0)->text(1), "");
    list->topLevelItem(0)->setCheckState(0, Qt::Checked);
    // The state appears again at once on ticking, without waiting for a refresh.
    EXPECT_EQ(list->topLevelItem(0)->text(1), "Firing");

    // The dialog's own refresh follows the recovery; a disconnected host's
    // triggers show no state.
    script.SetValues("\\Processor(1)\\% Processor Time", {50});
    ASSERT_TRUE(PumpUntil([&] {
        return states() == QStringList({"OK", "OK", ""});
    })) << states().join(',').toStdString();
    EXPECT_FALSE(list->topLevelItem(0)->font(1).bold());
    running.Disconnect();
    ASSERT_TRUE(PumpUntil([&] {
        // RefreshStates is called on each pass so the empty states after the disconnect do not
        // wait on the dialog's own timer.
        dialog.RefreshStates();
        return states() == QStringList({"", "", ""});
    })) << states().join(',').toStdString();
    // The trigger threads must all end within 5 seconds, so none outlive the test.
    EXPECT_TRUE(WaitTriggerThreads(5s));
}
