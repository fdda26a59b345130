/*
 * Builds the dialog that binds the session's rules to one host's resources and sets that host's
 * notification switches. BuildTree fills the resource tree, and choosing an item sets the current
 * type and index; FillRules then lists the rules of that type, ticking those the host copy already
 * has a trigger for. Ticking or unticking a row adds or removes that trigger on the copy only,
 * while Add, Edit and Remove change the shared rule list at once and refill. RefreshStates runs
 * after each refill and once a second, reading states from the session host of the same name. OnOK
 * checks the notification choices and stores them in the copy before accepting.
 */
#include "ui/triggersdlg.h"

#include "alerts/triggerstate.h"

#include "persist/windowstate.h"
#include "platform/prompt.h"
#include "ui/historycombo.h"
#include "ui/icons.h"
#include "ui/ruledlg.h"
#include "ui/strings.h"

#include <QBrush>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <array>

namespace ui {

namespace {

constexpr unsigned IDS_ACTIVATE_NOTIFICATION = 57423;
constexpr unsigned IDS_EMAIL_EMPTY = 57370;

// Item data of the resource tree: the resource index, and the resource type
// of the item's branch.
constexpr int kIndexRole = Qt::UserRole;
// Every tree item carries its type and index, so OnSelectResource reads both straight from the
// current item; a branch's own item carries index 0.
constexpr int kTypeRole = Qt::UserRole + 1;
// Item data of the rules list: the rule's position in the session's list.
constexpr int kRuleRole = Qt::UserRole;

// Widths in pixels; the list's minimum width below adds them up (311 + 80 + 24 = 415).
constexpr int kRulesColumnWidth = 311;
constexpr int kStateColumn = 1;
constexpr int kStateColumnWidth = 80;
// Period of the State column's refresh timer.
constexpr int kStateRefreshMs = 1000;

// Maps a resource type to its icon id; RT_CPU and any type not listed get the CPU icon.
int TypeIcon(ResourceType type)
{
    switch (type) {
    case RT_DISK:
        return IDI_DISK;
    case RT_MEMORY:
        return IDI_MEMORY;
    case RT_NET:
        return IDI_NET;
    case RT_CPU:
    default:
        return IDI_CPU;
    }
}

} // namespace

// Column 0 holds the resource tree over all four rows; column 1 stacks the rules group, its
// buttons, the notifications and OK/Cancel. Only column 0 and row 0 stretch, so extra space goes
// to the tree and the rules list.
CTriggersDlg::CTriggersDlg(const CHost& host, CRuleList& rules, std::vector<CRuleHost> sessionHosts,
                           QWidget* parent)
    : CMyDialog(kKeyAddHostTriggers, parent), m_rules(rules),
      m_aSessionHosts(std::move(sessionHosts))
{
    // The dialog edits this copy only; the caller's host changes only if it takes GetHost's result
    // after OK.
    m_host = host;
    setWindowTitle(QStringLiteral("Triggers"));
    setMinimumSize(695, 438);
    auto* layout = new QGridLayout(this);

    // Resources: grows with the window.
    auto* resources = new QGroupBox(QStringLiteral("Resources"), this);
    auto* resourcesLayout = new QVBoxLayout(resources);
    m_pTree = SetCtrlId(new QTreeWidget(resources), 1103);
    m_pTree->setHeaderHidden(true);
    m_pTree->setIconSize(QSize(16, 16));
    resourcesLayout->addWidget(m_pTree);
    layout->addWidget(resources, 0, 0, 4, 1);

    // Rules: keeps its width, grows in height.
    auto* rulesGroup = new QGroupBox(QStringLiteral("       Rules"), this);
    m_pRulesIcon = SetCtrlId(new QLabel(rulesGroup), 1064);
    // The icon is placed by hand over the group box's title, whose leading spaces leave room for
    // it.
    m_pRulesIcon->setGeometry(8, 0, 16, 16);
    auto* rulesLayout = new QVBoxLayout(rulesGroup);
    auto* resourceRow = new QHBoxLayout;
    resourceRow->addWidget(new QLabel(QStringLiteral("Resource:"), rulesGroup));
    m_pResource = SetCtrlId(new QLabel(rulesGroup), 1061);
    resourceRow->addWidget(m_pResource, 1);
    rulesLayout->addLayout(resourceRow);
    m_pRules = SetCtrlId(new QTreeWidget(rulesGroup), 1055);
    m_pRules->setColumnCount(2);
    m_pRules->setHeaderLabels({QStringLiteral("Rules"), QStringLiteral("State")});
    m_pRules->setRootIsDecorated(false);
    // Several rows can be selected, but Edit and Remove are enabled only for exactly one
    // (UpdateButtons).
    m_pRules->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pRules->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pRules->header()->setSectionsMovable(true);
    m_pRules->setColumnWidth(0, kRulesColumnWidth);
    m_pRules->setColumnWidth(kStateColumn, kStateColumnWidth);
    m_pRules->setMinimumWidth(kRulesColumnWidth + kStateColumnWidth + 24);
    // Lets eventFilter turn the Delete key in this list into OnRemove.
    m_pRules->installEventFilter(this);
    rulesLayout->addWidget(m_pRules);
    // New rules start unticked: say what the tick does.
    m_pHint = SetCtrlId(new QLabel(rulesGroup), 1249);
    m_pHint->setWordWrap(true);
    rulesLayout->addWidget(m_pHint);
    layout->addWidget(rulesGroup, 0, 1);

    auto* ruleButtons = new QHBoxLayout;
    m_pAdd = SetCtrlId(new QPushButton(QStringLiteral("Add..."), this), 1009);
    m_pEdit = SetCtrlId(new QPushButton(QStringLiteral("Edit..."), this), 1007);
    m_pRemove = SetCtrlId(new QPushButton(QStringLiteral("Remove..."), this), 1006);
    ruleButtons->addStretch(1);
    for (QPushButton* button : {m_pAdd, m_pEdit, m_pRemove}) {
        // Not auto-default, so focusing one of these buttons does not make Enter press it.
        button->setAutoDefault(false);
        ruleButtons->addWidget(button);
    }
    layout->addLayout(ruleButtons, 1, 1);

    // Notifications: stay at the bottom right.
    auto* notifications = new QGroupBox(QStringLiteral("Notifications"), this);
    auto* notificationsGrid = new QGridLayout(notifications);
    m_pAudio = SetCtrlId(new QCheckBox(QStringLiteral("Audio notification"), notifications), 1027);
    m_pVisual =
        SetCtrlId(new QCheckBox(QStringLiteral("Visual notification"), notifications), 1032);
    m_pEmail =
        SetCtrlId(new QCheckBox(QStringLiteral("Email notification to"), notifications), 1033);
    m_pEmailText = SetCtrlId(new CHistoryCombo(notifications), 1058);
    notificationsGrid->addWidget(m_pAudio, 0, 0, 1, 2);
    notificationsGrid->addWidget(m_pVisual, 1, 0, 1, 2);
    notificationsGrid->addWidget(m_pEmail, 2, 0);
    notificationsGrid->addWidget(m_pEmailText, 2, 1);
    // Webhook and program switches.
    m_pWebhook =
        SetCtrlId(new QCheckBox(QStringLiteral("Webhook notification"), notifications), 1481);
    m_pProgram = SetCtrlId(new QCheckBox(QStringLiteral("Run program"), notifications), 1482);
    notificationsGrid->addWidget(m_pWebhook, 3, 0, 1, 2);
    notificationsGrid->addWidget(m_pProgram, 4, 0, 1, 2);
    // These two switches are set from the copy here; the other three are set further down.
    m_pWebhook->setChecked(m_host.m_notification.m_bWebhook.load());
    m_pProgram->setChecked(m_host.m_notification.m_bProgram.load());
    // (end of webhook and program switches)
    notificationsGrid->setColumnStretch(1, 1);
    layout->addWidget(notifications, 2, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    SetCtrlId(buttons->button(QDialogButtonBox::Ok), 1);
    SetCtrlId(buttons->button(QDialogButtonBox::Cancel), 2);
    // OK goes through OnOK, which can refuse and keep the dialog open; Cancel closes directly.
    connect(buttons, &QDialogButtonBox::accepted, this, &CTriggersDlg::OnOK);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons, 3, 1);

    layout->setColumnStretch(0, 1);
    layout->setRowStretch(0, 1);

    // Opening.
    m_pEmailText->Load(kKeyAddHostTriggers, kHistoryEmail, true);
    // The tree's current item is set here, before its signal is connected, so the first fill is
    // the explicit OnSelectResource call below.
    BuildTree();
    const CNotification& notification = m_host.m_notification;
    m_pVisual->setChecked(notification.m_bVisual.load());
    m_pAudio->setChecked(notification.m_bAudio.load());
    m_pEmail->setChecked(notification.m_bEmail.load());
    m_pEmailText->setEditText(QString::fromStdString(notification.GetEmailRecipients()));
    // The recipient box follows the email tick from here on through the toggled connection.
    m_pEmailText->setEnabled(m_pEmail->isChecked());

    connect(m_pEmail, &QCheckBox::toggled, m_pEmailText, &QWidget::setEnabled);
    connect(m_pTree, &QTreeWidget::currentItemChanged, this, [this] { OnSelectResource(); });
    connect(m_pRules, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem* item) { OnRuleChanged(item); });
    connect(m_pRules, &QTreeWidget::itemSelectionChanged, this, &CTriggersDlg::UpdateButtons);
    connect(m_pRules, &QTreeWidget::itemDoubleClicked, this, [this] { OnEdit(); });
    connect(m_pAdd, &QPushButton::clicked, this, &CTriggersDlg::OnAdd);
    connect(m_pEdit, &QPushButton::clicked, this, &CTriggersDlg::OnEdit);
    connect(m_pRemove, &QPushButton::clicked, this, &CTriggersDlg::OnRemove);
    OnSelectResource();
    // Parented to the dialog, so the timer stops and is deleted with it.
    auto* stateTimer = new QTimer(this);
    connect(stateTimer, &QTimer::timeout, this, &CTriggersDlg::RefreshStates);
    stateTimer->start(kStateRefreshMs);

    ApplyTooltips();
    resize(minimumSize());
    // Runs after the resize to the minimum, so a saved placement wins over the default size.
    RestorePlacement();
}

// Adds the four branches in a fixed order. Except for Memory, each branch gets its type's instance
// list: entry 0 renames the branch, and entries 1 to n become children with index n. With three
// names, the branch shows names[0] and has two children with indexes 1 and 2. Non-Memory branches
// left without children are then removed.
void CTriggersDlg::BuildTree()
{
    struct Branch {
        const char* text;
        ResourceType type;
    };
    // Display order; the image of each follows its type.
    constexpr std::array<Branch, 4> branches{{
        {"CPU", RT_CPU},
        {"Disk", RT_DISK},
        {"Net", RT_NET},
        {"Memory", RT_MEMORY},
    }};
    // Kept so the branches can be pruned once all of them are built.
    std::array<QTreeWidgetItem*, 4> tops{};
    for (std::size_t i = 0; i < branches.size(); ++i) {
        auto* top = new QTreeWidgetItem(m_pTree, {QString::fromLatin1(branches[i].text)});
        top->setIcon(0, ResourceIcon(TypeIcon(branches[i].type)));
        top->setData(0, kIndexRole, 0);
        top->setData(0, kTypeRole, static_cast<int>(branches[i].type));
        tops[i] = top;
        if (branches[i].type == RT_MEMORY)
            continue;
        // Entry 0 ("All") names the branch itself; the instances are its children.
        const std::vector<std::string> names = m_host.GetResourceInstances(branches[i].type);
        for (std::size_t n = 0; n < names.size(); ++n) {
            const QString text = QString::fromStdString(names[n]);
            if (n == 0) {
                top->setText(0, text);
                continue;
            }
            auto* child = new QTreeWidgetItem(top, {text});
            child->setIcon(0, top->icon(0));
            child->setData(0, kIndexRole, static_cast<int>(n));
            child->setData(0, kTypeRole, static_cast<int>(branches[i].type));
        }
    }
    m_pTree->expandAll();
    // Set before pruning; if the first branch is removed, the check below selects the first one
    // that remains.
    m_pTree->setCurrentItem(tops[0]);
    // Types without instances cannot be bound; Memory always can.
    for (QTreeWidgetItem* top : tops) {
        // A branch whose list is empty or holds only entry 0 has no children and is removed here.
        if (top->data(0, kTypeRole).toInt() != RT_MEMORY && top->childCount() == 0)
            delete top;
    }
    if (m_pTree->currentItem() == nullptr && m_pTree->topLevelItemCount() > 0)
        m_pTree->setCurrentItem(m_pTree->topLevelItem(0));
}

void CTriggersDlg::OnSelectResource()
{
    const QTreeWidgetItem* item = m_pTree->currentItem();
    // Happens only when the tree is empty.
    if (item == nullptr)
        return;
    m_nResourceType = static_cast<ResourceType>(item->data(0, kTypeRole).toInt());
    m_nResourceIndex = item->data(0, kIndexRole).toInt();
    m_pRulesIcon->setPixmap(ResourceIcon(TypeIcon(m_nResourceType)).pixmap(16, 16));
    m_pResource->setText(item->text(0));
    m_pHint->setText(QStringLiteral("Tick a rule to activate it on %1.").arg(item->text(0)));
    // The rule list is rebuilt for the newly selected type and instance.
    FillRules();
}

void CTriggersDlg::FillRules()
{
    // setCheckState below emits itemChanged; this flag stops OnRuleChanged from treating the fill
    // as the user ticking rows.
    m_bFilling = true;
    m_pRules->clear();
    const std::vector<CRule> rules = m_rules.Snapshot();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const CRule& rule = rules[i];
        // Only rules of the selected type are listed, so a row's position differs from the rule's
        // position in the list.
        if (rule.m_nResourceType != m_nResourceType)
            continue;
        const QString text = QString::fromStdString(rule.m_strText);
        auto* item = new QTreeWidgetItem(m_pRules, {text});
        item->setToolTip(0, text);
        // Stores the position in the full snapshot, which RuleAt, Replace and DeleteRule use, not
        // the row number.
        item->setData(0, kRuleRole, static_cast<int>(i));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // The tick shows whether the host copy holds a trigger for this rule on the selected type
        // and instance.
        const bool bound =
            m_host.TriggerExists(m_nResourceType, m_nResourceIndex, rule.m_strId) >= 0;
        item->setCheckState(0, bound ? Qt::Checked : Qt::Unchecked);
    }
    m_bFilling = false;
    RefreshStates();
    UpdateButtons();
}

// Returns the trigger list of the first session host whose name matches the copy's and whose list
// pointer is set.
const std::vector<CTrigger>* CTriggersDlg::RunningTriggers() const
{
    const std::string name = m_host.GetHostName();
    for (const CRuleHost& host : m_aSessionHosts) {
        if (host.strName == name && host.pTriggers != nullptr)
            return host.pTriggers;
    }
    return nullptr;
}

// For each row, -1 stays the state unless the row is ticked, a running list exists and a running
// trigger matches the selected type, index and the rule's id. The loop does not stop at a match,
// so a later matching trigger overrides an earlier one.
void CTriggersDlg::RefreshStates()
{
    const std::vector<CTrigger>* running = RunningTriggers();
    const std::vector<CRule> rules = m_rules.Snapshot();
    // setText, setFont and setData below emit itemChanged; blocking keeps them out of
    // OnRuleChanged.
    const QSignalBlocker blocker(m_pRules); // not a change of a tick
    for (int row = 0; row < m_pRules->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = m_pRules->topLevelItem(row);
        const auto index = static_cast<std::size_t>(item->data(0, kRuleRole).toInt());
        std::int32_t state = -1;
        const bool ticked = item->checkState(0) == Qt::Checked;
        // The index check guards against a rule list that has shrunk since the rows were filled.
        if (running != nullptr && ticked && index < rules.size()) {
            for (const CTrigger& trigger : *running) {
                if (trigger.m_nResourceType == m_nResourceType &&
                    trigger.m_nResourceIndex == m_nResourceIndex &&
                    trigger.m_strRuleId == rules[index].m_strId)
                    state = TriggerStateOf(trigger);
            }
        }
        const std::string_view text = TriggerStateText(static_cast<TriggerState>(state));
        item->setText(kStateColumn,
                      QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
        // An incident in progress stands out.
        const bool incident = state == TS_FIRING || state == TS_RECOVERING;
        QFont font = item->font(kStateColumn);
        font.setBold(incident);
        item->setFont(kStateColumn, font);
        item->setData(kStateColumn, Qt::ForegroundRole,
                      incident ? QVariant(QBrush(Qt::red)) : QVariant());
    }
}

// Acts only when the tick and the copy's trigger disagree: a newly ticked rule gets a trigger and
// a newly unticked one loses it. itemChanged also fires for other changes, which then find both in
// agreement and do nothing.
void CTriggersDlg::OnRuleChanged(QTreeWidgetItem* item)
{
    if (m_bFilling || item == nullptr)
        return;
    // The row's stored position is looked up again; if the rule is no longer there, nothing
    // changes.
    const std::optional<CRule> rule = m_rules.RuleAt(item->data(0, kRuleRole).toInt());
    if (!rule)
        return;
    // Only a change of the check state acts.
    const bool checked = item->checkState(0) == Qt::Checked;
    const bool bound = m_host.TriggerExists(m_nResourceType, m_nResourceIndex, rule->m_strId) >= 0;
    if (checked && !bound)
        m_host.AddTrigger(m_nResourceType, m_nResourceIndex, rule->m_strId);
    else if (!checked && bound)
        m_host.RemoveTrigger(m_nResourceType, m_nResourceIndex, rule->m_strId);
    // The tick decides whether a running state is looked up, so the State column is read again at
    // once.
    RefreshStates();
}

void CTriggersDlg::UpdateButtons()
{
    const bool single = m_pRules->selectedItems().size() == 1;
    m_pEdit->setEnabled(single);
    m_pRemove->setEnabled(single);
}

// Returns the rule's position in the session's list, as stored on the row, not the row number.
int CTriggersDlg::SelectedRule() const
{
    const QList<QTreeWidgetItem*> selected = m_pRules->selectedItems();
    if (selected.size() != 1)
        return -1;
    return selected.front()->data(0, kRuleRole).toInt();
}

// The new rule goes into the shared list at once, even if this dialog is later cancelled, and the
// list is refilled.
void CTriggersDlg::OnAdd()
{
    CRuleDlg dialog(m_nResourceType, m_rules, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    m_rules.Add(dialog.GetRule());
    FillRules();
}

// Replaces the rule in place at the same session position and refills; the rule list changes at
// once.
void CTriggersDlg::OnEdit()
{
    const int index = SelectedRule();
    // Returns without a dialog when RuleAt yields no rule for that position.
    const std::optional<CRule> rule = m_rules.RuleAt(index);
    if (!rule)
        return;
    CRuleDlg dialog(m_nResourceType, m_rules, *rule, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    m_rules.Replace(index, dialog.GetRule());
    FillRules();
}

void CTriggersDlg::OnRemove()
{
    const int index = SelectedRule();
    if (index < 0)
        return;
    // Pairs the copy's name with the copy's own trigger list, so DeleteRule also considers the
    // bindings edited here along with the session's hosts.
    const CRuleHost edited{m_host.GetHostName(), &m_host.m_aTriggers};
    // The list is refilled only when DeleteRule reports a deletion.
    if (m_rules.DeleteRule(index, edited, m_aSessionHosts))
        FillRules();
}

// Checks in order, and each refusal leaves the dialog open: a host with triggers needs at least
// one notification switch, and a ticked email needs a recipient. Only when both pass are all
// switches stored in the copy and the dialog accepted.
void CTriggersDlg::OnOK()
{
    // The recipient history is saved even when a check below refuses OK.
    m_pEmailText->Save();
    const bool any = m_pAudio->isChecked() || m_pVisual->isChecked() || m_pEmail->isChecked() ||
                     m_pWebhook->isChecked() || m_pProgram->isChecked();
    if (m_host.GetNumberOfTriggers() > 0 && !any) {
        platform::Prompt().Ask(LoadString(IDS_ACTIVATE_NOTIFICATION),
                               platform::MB_OK | platform::MB_ICONINFORMATION);
        return;
    }
    const QString email = m_pEmailText->currentText();
    if (m_pEmail->isChecked() && email.isEmpty()) {
        platform::Prompt().Ask(LoadString(IDS_EMAIL_EMPTY),
                               platform::MB_OK | platform::MB_ICONINFORMATION);
        m_pEmailText->setFocus();
        return;
    }
    CNotification& notification = m_host.m_notification;
    notification.m_bVisual.store(m_pVisual->isChecked());
    notification.m_bAudio.store(m_pAudio->isChecked());
    notification.m_bEmail.store(m_pEmail->isChecked());
    // The recipients are stored even when email is unticked.
    notification.SetEmailRecipients(email.toStdString());
    notification.m_bWebhook.store(m_pWebhook->isChecked());
    notification.m_bProgram.store(m_pProgram->isChecked());
    accept();
}

// Every close, whether accepted or rejected, passes through here, so placement is saved either
// way.
void CTriggersDlg::done(int result)
{
    SavePlacement();
    CMyDialog::done(result);
}

// Delete in the rules list removes the selected rule and is consumed; every other event goes to
// the base class.
bool CTriggersDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_pRules && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        OnRemove();
        return true;
    }
    return CMyDialog::eventFilter(watched, event);
}

} // namespace ui
