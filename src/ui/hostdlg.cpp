/*
 * Builds the dialog that adds or edits a monitored host, changing in place a CHost passed by
 * reference. The constructor lays out the host, login, trigger and maintenance controls. It then
 * fills them from the host or, when adding, from the remembered add-host choices, and wires the
 * toggles to UpdateLoginFields and UpdateTriggerControls. OnOK validates the fields, refuses a
 * duplicate name when adding, optionally verifies the connection behind a progress dialog, applies
 * the trigger mode and stores the password in the keyring before saving the history and accepting.
 * OnTriggers does the same setup and verification before opening the triggers dialog.
 */
#include "ui/hostdlg.h"

#include "alerts/host.h"
#include "persist/windowstate.h"
#include "platform/prompt.h"
#include "platform/secrets/secretstore.h"
#include "ui/guiprompt.h"
#include "ui/historycombo.h"
#include "ui/maintenancedlg.h"
#include "ui/progressdlg.h"
#include "ui/strings.h"
#include "ui/triggersdlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace ui {

namespace {

// The parent is ignored; the text comes from the string table and is shown through the shared
// prompt.
int Ask(QWidget*, unsigned id, unsigned flags)
{
    return platform::Prompt().Ask(LoadString(id), flags);
}

} // namespace

CAddHostDlg::CAddHostDlg(CHost& host, bool edit, std::vector<CHost*> hosts, QWidget* parent,
                         CRuleList* rules)
    : CMyDialog({}, parent), m_host(host), m_bEdit(edit), m_aHosts(std::move(hosts)),
      m_pRules(rules)
{
    setWindowTitle(edit ? QStringLiteral("Edit Host") : QStringLiteral("Add Host"));
    auto* layout = new QVBoxLayout(this);

    // Host and connection.
    auto* hostGroup = new QGroupBox(QStringLiteral("Host"), this);
    auto* hostGrid = new QGridLayout(hostGroup);
    m_pHostName = SetCtrlId(new CHistoryCombo(hostGroup), 1102);
    m_pHostName->setMinimumWidth(240);
    hostGrid->addWidget(new QLabel(QStringLiteral("Name or IP address:"), hostGroup), 0, 0);
    hostGrid->addWidget(m_pHostName, 0, 1);
    m_pSource = SetCtrlId(new QComboBox(hostGroup), 1151);
    m_pSource->addItems({QStringLiteral("Automatic"), QStringLiteral("This computer"),
                         QStringLiteral("SNMP agent"), QStringLiteral("Metric exporter")});
    hostGrid->addWidget(new QLabel(QStringLiteral("Counter source:"), hostGroup), 1, 0);
    hostGrid->addWidget(m_pSource, 1, 1);
    // The exporter's port; only an exporter source has one.
    m_pExporterPort = new QSpinBox(hostGroup);
    m_pExporterPort->setObjectName(QStringLiteral("exporterPort"));
    m_pExporterPort->setRange(1, 65535);
    m_pExporterPort->setPrefix(QStringLiteral("Port "));
    hostGrid->addWidget(m_pExporterPort, 1, 2);
    // HTTPS instead of HTTP, the exporter's certificate verified.
    m_pExporterTls = new QCheckBox(QStringLiteral("HTTPS"), hostGroup);
    m_pExporterTls->setObjectName(QStringLiteral("exporterTls"));
    hostGrid->addWidget(m_pExporterTls, 1, 3);
    // The combo index is turned into a source with SourceFromNumber; only the exporter source
    // enables the port and HTTPS controls.
    connect(m_pSource, &QComboBox::currentIndexChanged, this, [this](int index) {
        const bool exporter = counters::SourceFromNumber(index) == counters::Source::Exporter;
        m_pExporterPort->setEnabled(exporter);
        m_pExporterTls->setEnabled(exporter);
    });
    m_pVerify =
        SetCtrlId(new QCheckBox(QStringLiteral("Verify connection to host"), hostGroup), 1148);
    hostGrid->addWidget(m_pVerify, 2, 1);
    hostGrid->setColumnStretch(1, 1);
    layout->addWidget(hostGroup);

    // Login.
    auto* loginGroup = new QGroupBox(QStringLiteral("Login"), this);
    auto* loginGrid = new QGridLayout(loginGroup);
    m_pLogin = SetCtrlId(new QCheckBox(QStringLiteral("Administrator Login"), loginGroup), 1017);
    loginGrid->addWidget(m_pLogin, 0, 0, 1, 2);
    m_pUserLabel = new QLabel(QStringLiteral("User name:"), loginGroup);
    m_pUserName = SetCtrlId(new QLineEdit(loginGroup), 1022);
    m_pPasswordLabel = new QLabel(QStringLiteral("Password:"), loginGroup);
    m_pPassword = SetCtrlId(new QLineEdit(loginGroup), 1019);
    m_pPassword->setEchoMode(QLineEdit::Password);
    loginGrid->addWidget(m_pUserLabel, 1, 0);
    loginGrid->addWidget(m_pUserName, 1, 1);
    loginGrid->addWidget(m_pPasswordLabel, 2, 0);
    loginGrid->addWidget(m_pPassword, 2, 1);
    m_pPasswordNote = SetCtrlId(new QLabel(Str(IDS_PASSWORD_NOTE), loginGroup), 1250);
    m_pPasswordNote->setWordWrap(true);
    m_pKeyring = SetCtrlId(
        new QCheckBox(QStringLiteral("Keep the password in the system keyring"), loginGroup), 1251);
    loginGrid->addWidget(m_pKeyring, 3, 1);
    loginGrid->addWidget(m_pPasswordNote, 4, 1);
    loginGrid->setColumnStretch(1, 1);
    layout->addWidget(loginGroup);

    // Triggers and notifications.
    auto* triggerGroup = new QGroupBox(QStringLiteral("Triggers and Notifications"), this);
    auto* triggerGrid = new QGridLayout(triggerGroup);
    m_pDisabled = SetCtrlId(new QRadioButton(QStringLiteral("Disabled"), triggerGroup), 1166);
    m_pCustom = SetCtrlId(
        new QRadioButton(QStringLiteral("Use custom triggers and notifications"), triggerGroup),
        1149);
    m_pCopy = SetCtrlId(
        new QRadioButton(QStringLiteral("Copy triggers and notifications from"), triggerGroup),
        1012);
    m_pTriggers = SetCtrlId(new QPushButton(QStringLiteral("Triggers..."), triggerGroup), 1015);
    m_pTriggers->setAutoDefault(false);
    m_pCopySource = SetCtrlId(new QComboBox(triggerGroup), 1150);
    // The group makes the three radio buttons exclusive and ties each to its TM_ mode id, which
    // GetTriggerMode reads back.
    m_pModes = new QButtonGroup(this);
    m_pModes->addButton(m_pDisabled, TM_DISABLED);
    m_pModes->addButton(m_pCustom, TM_CUSTOM);
    m_pModes->addButton(m_pCopy, TM_COPY);
    triggerGrid->addWidget(m_pDisabled, 0, 0);
    triggerGrid->addWidget(m_pCustom, 1, 0);
    triggerGrid->addWidget(m_pTriggers, 1, 1);
    triggerGrid->addWidget(m_pCopy, 2, 0);
    triggerGrid->addWidget(m_pCopySource, 2, 1);
    triggerGrid->setColumnStretch(1, 1);
    m_pHostDown =
        new QCheckBox(QStringLiteral("Notify when the host is unreachable"), triggerGroup);
    m_pHostDown->setObjectName(QStringLiteral("hostDown"));
    triggerGrid->addWidget(m_pHostDown, 3, 0);
    triggerGrid->addWidget(new QLabel(QStringLiteral("Parent host:"), triggerGroup), 4, 0);
    m_pParent = new QComboBox(triggerGroup);
    m_pParent->setObjectName(QStringLiteral("parentHost"));
    triggerGrid->addWidget(m_pParent, 4, 1);
    layout->addWidget(triggerGroup);

    // Maintenance windows (ui/maintenancedlg.h), edited on the host copy.
    auto* maintenance = SetCtrlId(new QPushButton(QStringLiteral("Maintenance..."), this), 1486);
    maintenance->setAutoDefault(false);
    // The maintenance windows are changed on m_host at once, not when OK is pressed.
    connect(maintenance, &QPushButton::clicked, this, [this] {
        EditMaintenanceWindows(m_host.m_maintenance, QStringLiteral("Maintenance Windows"), this);
    });
    layout->addWidget(maintenance, 0, Qt::AlignLeft);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    SetCtrlId(buttons->button(QDialogButtonBox::Ok), 1);
    SetCtrlId(buttons->button(QDialogButtonBox::Cancel), 2);
    // OK goes to OnOK, which calls accept itself only when every check passes.
    connect(buttons, &QDialogButtonBox::accepted, this, &CAddHostDlg::OnOK);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Opening.
    m_pHostName->Load(kKeyAddHost, kHistoryHost, true);
    std::string keyringProblem;
    // Checked once here. When the service is unavailable, the problem text later becomes the
    // keyring box's tooltip.
    m_bKeyringAvailable =
        platform::secrets::CheckSecretService(keyringProblem) == platform::secrets::kSecretOk;
    if (!edit && !host.GetHostName().empty()) // a computer chosen in Find Computers
        m_pHostName->setEditText(QString::fromStdString(host.GetHostName()));
    if (edit) {
        m_pHostName->setEditText(QString::fromStdString(host.GetHostName()));
        m_pUserName->setText(QString::fromStdString(host.GetUserName()));
        m_strKeyringRef = host.GetKeyringReference();
        std::string password = host.GetPassword();
        std::string message;
        // A keyring password that cannot be read leaves the field empty,
        // which keeps it as it is.
        if (password.empty() && !m_strKeyringRef.empty() && m_bKeyringAvailable)
            platform::secrets::LookupPassword(m_strKeyringRef, password, message);
        m_pPassword->setText(QString::fromStdString(password));
        m_pLogin->setChecked(host.IsLoginActive());
        m_pKeyring->setChecked(!m_strKeyringRef.empty());
    } else {
        // A new host starts from the verify, login and user-name choices remembered from the last
        // OK.
        const AddHostChoices choices = ReadAddHostChoices();
        m_pVerify->setChecked(choices.bVerifyConnection != 0);
        m_pLogin->setChecked(choices.bLogin != 0);
        m_pUserName->setText(QString::fromStdString(choices.strUserName));
    }
    // The exporter values are filled for every host but are enabled only when the source is the
    // exporter.
    m_pExporterPort->setValue(host.GetExporterPort());
    m_pExporterTls->setChecked(host.GetExporterTls());
    // The choices are in the order of the source numbers.
    m_pSource->setCurrentIndex(static_cast<int>(host.GetCounterSource()));
    // setCurrentIndex emits no signal when the index does not change, so the enabled state is set
    // here directly as well.
    const bool exporter = host.GetCounterSource() == counters::Source::Exporter;
    m_pExporterPort->setEnabled(exporter);
    m_pExporterTls->setEnabled(exporter);
    const std::string ownName = host.GetHostName();
    // Copy sources leave out hosts with the same name, and each item stores its index into
    // m_aHosts because the list skips entries; for example, hosts A, B and C while editing B give
    // the items A with 0 and C with 2.
    for (std::size_t i = 0; i < m_aHosts.size(); ++i) {
        const std::string name = m_aHosts[i]->GetHostName();
        if (name != ownName)
            m_pCopySource->addItem(QString::fromStdString(name), static_cast<int>(i));
    }
    if (m_pCopySource->count() > 0)
        m_pCopySource->setCurrentIndex(0);
    m_pHostDown->setChecked(host.m_bHostDownAlerts != 0);
    // The first entry carries an empty string, which SetupHostFromFields stores as no parent.
    m_pParent->addItem(QStringLiteral("(none)"), QString());
    for (const CHost* other : m_aHosts) {
        const QString name = QString::fromStdString(other->GetHostName());
        // Leaves out the edited host both by address and by name, so a host cannot be chosen as
        // its own parent.
        if (other != &host && other->GetHostName() != ownName)
            m_pParent->addItem(name, name);
    }
    if (!host.m_strParent.empty()) {
        const QString parentName = QString::fromStdString(host.m_strParent);
        // A parent no longer in the session stays as it was.
        if (m_pParent->findData(parentName) < 0)
            m_pParent->addItem(parentName, parentName);
        m_pParent->setCurrentIndex(m_pParent->findData(parentName));
    }
    (host.m_bTriggersActive.load() != 0 ? m_pCustom : m_pDisabled)->setChecked(true);

    // These toggles are connected only after the fields are filled, so the setChecked calls above
    // trigger nothing; the explicit Update calls below set the starting state instead.
    connect(m_pTriggers, &QPushButton::clicked, this, &CAddHostDlg::OnTriggers);
    connect(m_pLogin, &QCheckBox::toggled, this, &CAddHostDlg::UpdateLoginFields);
    // idToggled fires both for the button turned off and for the one turned on; only the latter
    // updates.
    connect(m_pModes, &QButtonGroup::idToggled, this, [this](int, bool on) {
        if (on)
            UpdateTriggerControls();
    });
    connect(m_pKeyring, &QCheckBox::toggled, this, &CAddHostDlg::UpdateLoginFields);
    UpdateLoginFields();
    UpdateTriggerControls();
    ApplyTooltips();
    if (!m_bKeyringAvailable)
        m_pKeyring->setToolTip(StrArg(IDS_NO_KEYRING, keyringProblem));
    m_pHostName->setFocus();
}

int CAddHostDlg::GetTriggerMode() const
{
    // checkedId is -1 when no button is checked, and that counts as disabled.
    const int mode = m_pModes->checkedId();
    return mode < 0 ? TM_DISABLED : mode;
}

void CAddHostDlg::UpdateLoginFields()
{
    const bool on = m_pLogin->isChecked();
    for (QWidget* widget : std::initializer_list<QWidget*>{
             m_pUserLabel, m_pUserName, m_pPasswordLabel, m_pPassword, m_pPasswordNote})
        widget->setEnabled(on);
    // Without a keyring the box stays as the host has it (a reference is
    // never dropped because the keyring is away) but cannot be changed.
    m_pKeyring->setEnabled(on && m_bKeyringAvailable);
    // The note describes the keyring when its box is ticked, and the plain password otherwise.
    m_pPasswordNote->setText(Str(m_pKeyring->isChecked() ? IDS_KEYRING_NOTE : IDS_PASSWORD_NOTE));
}

void CAddHostDlg::UpdateTriggerControls()
{
    const int mode = GetTriggerMode();
    const bool sources = m_pCopySource->count() > 0;
    m_pCopySource->setEnabled(mode == TM_COPY && sources);
    // Triggers needs the rule list, which may be null.
    m_pTriggers->setEnabled(mode == TM_CUSTOM && m_pRules != nullptr);
    // Copy stays enabled while it is selected even without sources, so a checked button is never
    // greyed out; otherwise it is enabled only when another host exists.
    m_pCopy->setEnabled(mode == TM_COPY || sources);
}

bool CAddHostDlg::CheckFields()
{
    // The name is trimmed, so a name made only of spaces counts as empty.
    const QString name = m_pHostName->currentText().trimmed();
    if (name.isEmpty()) {
        Ask(this, IDS_HOST_EMPTY, platform::MB_OK | platform::MB_ICONINFORMATION);
        return false;
    }
    // An empty password field keeps a password already in the keyring.
    const bool keptInKeyring = m_pKeyring->isChecked() && !m_strKeyringRef.empty();
    // Login needs a user name and a password, except that an empty password is accepted when the
    // keyring already holds a reference for this host.
    if (m_pLogin->isChecked() &&
        (m_pUserName->text().isEmpty() || (m_pPassword->text().isEmpty() && !keptInKeyring))) {
        Ask(this, IDS_LOGIN_EMPTY, platform::MB_OK | platform::MB_ICONINFORMATION);
        return false;
    }
    return true;
}

void CAddHostDlg::SetupHostFromFields()
{
    // The name is stored trimmed, and the user name and password are stored as typed.
    m_host.Setup(m_pHostName->currentText().trimmed().toStdString(),
                 m_pUserName->text().toStdString(), m_pPassword->text().toStdString(),
                 m_pLogin->isChecked());
    m_host.SetCounterSource(counters::SourceFromNumber(m_pSource->currentIndex()));
    m_host.SetExporterPort(m_pExporterPort->value());
    m_host.SetExporterTls(m_pExporterTls->isChecked());
    m_host.m_bHostDownAlerts = m_pHostDown->isChecked() ? 1 : 0;
    m_host.m_strParent = m_pParent->currentData().toString().toStdString();
    // An existing reference is kept, and a new one is made only when the box is ticked and a
    // password was typed. With the box unticked, the host gets an empty reference.
    std::string reference;
    if (m_pKeyring->isChecked()) {
        reference = m_strKeyringRef;
        if (reference.empty() && !m_pPassword->text().isEmpty())
            reference = platform::secrets::NewSecretReference();
    }
    m_host.SetKeyringReference(reference);
}

bool CAddHostDlg::StoreInKeyring()
{
    const std::string reference = m_host.GetKeyringReference();
    const std::string password = m_pPassword->text().toStdString();
    // There is nothing to store without a reference, or with an empty field, which keeps the
    // password already in the keyring.
    if (reference.empty() || password.empty())
        return true;
    std::string message;
    const int result = platform::secrets::StorePassword(
        reference, {m_host.GetHostName(), m_host.GetUserName()}, password, message);
    if (result == platform::secrets::kSecretOk)
        return true;
    // The failure is reported with the keyring's message, and false keeps the dialog open.
    platform::Prompt().Ask(StrArg(IDS_KEYRING_FAILED, message).toStdString(),
                           platform::MB_OK | platform::MB_ICONERROR);
    return false;
}

CAddHostDlg::Verification CAddHostDlg::Verify()
{
    // One attempt: a copy of a session host carries the session's reconnect
    // delay, with which a failed run would start over until stopped.
    const int delay = m_host.GetReconnectDelay();
    m_host.SetReconnectDelay(0);
    // CM_VERIFY starts the host's thread; the progress dialog polls IsRunning and asks the thread
    // to stop when the user cancels.
    m_host.StartThread(CM_VERIFY);
    CProgressDlg progress(
        this, Str(IDS_CONNECTING_HOST), [this] { return m_host.IsRunning(); },
        [this] { m_host.RequestStop(false); });
    const int result = progress.exec();
    // The delay is put back whatever the outcome.
    m_host.SetReconnectDelay(delay);
    // Any result other than Accepted counts as cancelled.
    if (result != QDialog::Accepted)
        return Verification::Cancelled;
    return m_host.HasFailed() ? Verification::Failed : Verification::Verified;
}

void CAddHostDlg::OnTriggers()
{
    // Without a rule list there is nothing to edit, and the fields must pass the same checks as
    // for OK.
    if (m_pRules == nullptr || !CheckFields())
        return;
    // The fields are applied to m_host first, so that the verification and the triggers dialog see
    // the typed values.
    SetupHostFromFields();
    switch (Verify()) {
    case Verification::Cancelled:
        return;
    case Verification::Failed:
        Ask(this, IDS_CONNECT_FAILED, platform::MB_OK | platform::MB_ICONERROR);
        return;
    case Verification::Verified:
        break;
    }
    // Each session host is offered to the triggers dialog by its name, with a pointer to its
    // trigger list.
    std::vector<CRuleHost> ruleHosts;
    ruleHosts.reserve(m_aHosts.size());
    for (CHost* host : m_aHosts)
        ruleHosts.push_back({host->GetHostName(), &host->m_aTriggers});
    CTriggersDlg dialog(m_host, *m_pRules, std::move(ruleHosts), this);
    // The dialog's host replaces m_host only when the triggers dialog is accepted.
    if (dialog.exec() == QDialog::Accepted)
        m_host = dialog.GetHost();
}

void CAddHostDlg::OnOK()
{
    if (!CheckFields())
        return;
    const std::string name = m_pHostName->currentText().trimmed().toStdString();
    // Duplicate names are refused only when adding; an edited host may keep its own name.
    if (!m_bEdit && HostInList(m_aHosts, name)) {
        Ask(this, IDS_HOST_IN_LIST, platform::MB_OK | platform::MB_ICONINFORMATION);
        return;
    }
    SetupHostFromFields();
    if (m_pVerify->isChecked()) {
        switch (Verify()) {
        case Verification::Cancelled:
            return;
        case Verification::Failed:
            // A failed verification can still be accepted with Yes; No or closing the box keeps
            // the dialog open.
            if (Ask(this, m_bEdit ? IDS_VERIFY_FAILED_EDIT : IDS_VERIFY_FAILED,
                    platform::MB_YESNO | platform::MB_ICONQUESTION) != platform::IDYES)
                return;
            break;
        case Verification::Verified:
            break;
        }
    }
    const int mode = GetTriggerMode();
    if (mode == TM_COPY) {
        // The stored data is the index into m_aHosts and is range-checked before use.
        const int source = m_pCopySource->currentData().toInt();
        if (source >= 0 && static_cast<std::size_t>(source) < m_aHosts.size()) {
            const CHost& from = *m_aHosts[static_cast<std::size_t>(source)];
            m_host.SetTriggers(from.m_aTriggers);
            m_host.m_notification.CopySettings(from.m_notification);
        }
    }
    // The mode number is stored as it is into the atomic flag.
    m_host.m_bTriggersActive.store(mode);
    // A keyring failure returns before the history and the choices are saved, and the dialog stays
    // open.
    if (!StoreInKeyring())
        return;

    // The trimmed name replaces the edit text, so the history stores it without surrounding
    // spaces.
    m_pHostName->setEditText(QString::fromStdString(name));
    m_pHostName->Save();
    // Remembered for the next Add Host: the verify choice, the login choice and the user name.
    WriteAddHostChoices({m_pVerify->isChecked() ? 1u : 0u, m_pLogin->isChecked() ? 1u : 0u,
                         m_pUserName->text().toStdString()});
    accept();
}

} // namespace ui
