/*
 * Builds the Settings dialog: a tree of pages on the left, and on the right a banner with the
 * chosen page's title and description above a stack holding the pages. Every page is built from
 * one snapshot of the stored settings. On OK the frame visits the pages in tree order; each page
 * shown here checks its fields, reads the stored settings afresh, overwrites only the values it
 * owns and stores them back. The first page that refuses stops the pass, stays in view and keeps
 * the dialog open, while the pages before it have already stored their values. Number fields carry
 * their name and range as widget properties, which the validator, the parse and the message all
 * read.
 */
#include "ui/settingsdlg.h"

#include "alerts/notifytest.h"
#include "app/notifysettings.h"
#include "dblog/schema.h"
#include "persist/appsettings.h"
#include "platform/odbc/odbc.h"
#include "platform/prompt.h"
#include "ui/historycombo.h"
#include "ui/strings.h"
#include "ui/webhookpage.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QValidator>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <optional>

namespace ui {

namespace {

// Shown when neither of the two administrator programs the Manage button tries could be started.
constexpr const char* kTextOdbcPanel = "Failed to open the ODBC control panel.";

// Returns the button code the prompt reports; callers compare it with platform::IDYES where they
// ask a question.
int Ask(const std::string& text, unsigned flags)
{
    return platform::Prompt().Ask(text, flags);
}

// QString::fromStdString reads the bytes as UTF-8.
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// What a number field accepts and the name its message gives it.
struct NumberRange {
    // Null when the range comes from RangeOf, which reads only the bounds; NumberEdit fills it
    // from the field.
    const char* name;
    // Both bounds are inclusive: ParseNumber refuses only values below low or above high.
    std::uint32_t low;
    std::uint32_t high;
};

// A number field: the name its message gives it and the stored value it
// edits, whose range the settings' description gives (persist/appsettings.h).
struct NumberField {
    const char* name;
    // A member pointer into AppSettingsData: NumberEdit reads the stored value through s.*setting
    // and asks SettingRangeOf for its range.
    NumberSetting setting;
};

// Each constant pairs the name that starts the field's error message with the setting the field
// edits.
constexpr NumberField kTooltipDelay{"Tooltip delay", &AppSettingsData::m_nTooltipDelay};
constexpr NumberField kSnmpPort{"SNMP port", &AppSettingsData::m_nSnmpPort};
constexpr NumberField kSnmpTimeout{"SNMP timeout", &AppSettingsData::m_nSnmpTimeout};
constexpr NumberField kSnmpRetries{"SNMP retries", &AppSettingsData::m_nSnmpRetries};
// Logging and Report share this message name; the two are told apart by the page in view, as the
// frame selects each page before calling its OnOK.
constexpr NumberField kLoggingDisconnect{"Disconnects allowed for",
                                         &AppSettingsData::m_nLoggingDisconnect};
constexpr NumberField kReportDisconnect{"Disconnects allowed for",
                                        &AppSettingsData::m_nReportDisconnect};
constexpr NumberField kReportInterval{"Report interval", &AppSettingsData::m_nReportInterval};
constexpr NumberField kStopCount{"Notifications sent before stopping",
                                 &AppSettingsData::m_nStopNotificationsValue};
constexpr NumberField kSpeakerDuration{"PC speaker duration",
                                       &AppSettingsData::m_nPCSpeakerDuration};
constexpr NumberField kSmtpPort{"SMTP Port", &AppSettingsData::m_nSMTPPort};
constexpr NumberField kQueryInterval{"Query interval", &AppSettingsData::m_nQueryInterval};
constexpr NumberField kNoDataSeconds{"Host unreachable after", &AppSettingsData::m_nNoDataSeconds};

// Lets a number field hold digits only, no more than its highest value has,
// and never a value above it; values below the lowest are left to OK, so
// that they can be typed on the way to a valid one.
class CNumberValidator final : public QValidator {
public:
    // Only the top bound is kept; the lower bound is enforced when OK reads the field.
    CNumberValidator(std::uint32_t high, QObject* parent) : QValidator(parent), m_nHigh(high) {}

    // With a top bound of 65535: "" is Intermediate so the field can be cleared, "6553" is
    // Acceptable, "65536" is Invalid by value and "123456" is Invalid by length.
    State validate(QString& input, int&) const override
    {
        if (input.isEmpty())
            return Intermediate;
        // The length test runs before the conversion, so at most as many digits as the top bound
        // has (ten for UINT32_MAX) ever reach toULongLong and it cannot overflow.
        if (input.size() > QString::number(m_nHigh).size())
            return Invalid;
        // Signs, blanks and any other character are refused as typed, so the field text stays pure
        // digits.
        for (QChar c : input) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return Invalid;
        }
        // The text is digits only and no longer than the bound, so the conversion always succeeds
        // here.
        return input.toULongLong() > m_nHigh ? Invalid : Acceptable;
    }

private:
    std::uint32_t m_nHigh;
};

// The range of a field made by NumberEdit.
NumberRange RangeOf(const QLineEdit* edit)
{
    // Reads the properties NumberEdit set; an edit without them reads as 0 for both bounds, as
    // QVariant::toUInt gives 0 for an invalid value.
    return {nullptr, edit->property("low").toUInt(), edit->property("high").toUInt()};
}

// Reads a number field: digits only (blanks around them allowed), within
// its range; else nothing.
std::optional<std::uint32_t> ParseNumber(const QLineEdit* edit)
{
    // Leading and trailing blanks are dropped; text that is empty after trimming gives nothing.
    const QString text = edit->text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    // ok is false for digits beyond unsigned long long range; for a range of 1 to 100, " 42 "
    // gives 42 while "0" and "101" give nothing.
    const qulonglong value = text.toULongLong(&ok);
    const NumberRange range = RangeOf(edit);
    if (!ok || value < range.low || value > range.high)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// On failure the field's message (naming the field and its range) is shown
// and the field gets the focus; the frame shows the field's page first.
bool ReadNumber(QLineEdit* edit, std::uint32_t& value)
{
    if (const auto number = ParseNumber(edit)) {
        value = *number;
        return true;
    }
    const NumberRange range = RangeOf(edit);
    // For a field named "Report interval" with range 10 to 500 the text reads "Report interval:
    // please enter an integer between 10 and 500."
    Ask(edit->property("fieldName").toString().toStdString() +
            ": please enter an integer between " + std::to_string(range.low) + " and " +
            std::to_string(range.high) + ".",
        platform::MB_OK | platform::MB_ICONWARNING);
    // Focus plus selection lets the user type the replacement straight away.
    edit->setFocus();
    edit->selectAll();
    return false;
}

// A field editing the number `field` of `s` within the number's range.
QLineEdit* NumberEdit(QWidget* parent, int id, const AppSettingsData& s, const NumberField& field)
{
    // A setting without a described range accepts the whole 0 to UINT32_MAX span.
    const SettingRange accepted =
        SettingRangeOf(field.setting).value_or(SettingRange{0, UINT32_MAX});
    const NumberRange range{field.name, static_cast<std::uint32_t>(accepted.low),
                            static_cast<std::uint32_t>(accepted.high)};
    // The field starts with the snapshot's stored value for the setting.
    auto* edit = SetCtrlId(new QLineEdit(QString::number(s.*field.setting), parent), id);
    edit->setMaximumWidth(80);
    edit->setProperty("fieldName", QString::fromUtf8(range.name));
    edit->setProperty("low", range.low);
    edit->setProperty("high", range.high);
    // The validator is parented to the edit, so Qt deletes it with the field.
    edit->setValidator(new CNumberValidator(range.high, edit));
    // The tooltip shows the bounds, for example "10 to 500".
    edit->setToolTip(QStringLiteral("%1 to %2").arg(range.low).arg(range.high));
    return edit;
}

// Any nonzero stored value ticks the box.
QCheckBox* Check(QWidget* parent, int id, const char* text, std::uint32_t value)
{
    auto* box = SetCtrlId(new QCheckBox(QString::fromUtf8(text), parent), id);
    box->setChecked(value != 0);
    return box;
}

std::uint32_t Flag(const QCheckBox* box)
{
    // Checked boxes store 1, unchecked ones 0.
    return box->isChecked() ? 1u : 0u;
}

// A row "label [field] unit" for a grid or box layout.
QHBoxLayout* FieldRow(QWidget* parent, QLabel* label, QWidget* field, QLabel* unit)
{
    // Label and unit are optional; the trailing stretch keeps the row packed to the left however
    // wide the page is.
    auto* row = new QHBoxLayout;
    if (label != nullptr)
        row->addWidget(label);
    row->addWidget(field);
    if (unit != nullptr)
        row->addWidget(unit);
    row->addStretch(1);
    (void)parent;
    return row;
}

QLabel* Label(QWidget* parent, const char* text)
{
    return new QLabel(QString::fromUtf8(text), parent);
}

// Used to enable or disable a field together with its labels, following a check box or radio
// choice.
void EnableAll(std::initializer_list<QWidget*> widgets, bool enable)
{
    for (QWidget* widget : widgets)
        widget->setEnabled(enable);
}

// --- General (137) --------------------------------------------------------------------

class CGeneralPage final : public CSettingsPage {
public:
    // Every widget takes its initial state from the snapshot `s` that the frame passes to all
    // pages.
    explicit CGeneralPage(const AppSettingsData& s)
    {
        auto* layout = new QVBoxLayout(this);
        m_pAssociate =
            Check(this, 1117, "Associate files of type TVF to application", s.m_bAssociateFiles);
        m_pAutostart = Check(this, 1104, "Launch iconized in system tray when you log in",
                             s.m_bStartWithDesktop);
        m_pUpdates =
            Check(this, 1113, "Automatically check for updates once every week", s.m_bCheckUpdates);
        m_pBalloon = Check(this, 1126, "Display balloon tip in system tray if error occur",
                           s.m_bBalloonTips);
        m_pGrid = Check(this, 1116, "Display gridlines in list controls", s.m_bGridLines);
        m_pAlpha = Check(this, 1111, "Enable window alpha blending effects", s.m_bWindowAlpha);
        m_pXbtn = Check(this, 1114, "Quit application when [X] button is clicked", s.m_bXbtnQuit);
        for (QWidget* box :
             {m_pAssociate, m_pAutostart, m_pUpdates, m_pBalloon, m_pGrid, m_pAlpha, m_pXbtn})
            layout->addWidget(box);
        m_pDelay = NumberEdit(this, 1039, s, kTooltipDelay);
        layout->addLayout(
            FieldRow(this, Label(this, "Tooltip delay"), m_pDelay, Label(this, "milliseconds")));
        layout->addStretch(1);
    }

    // The tooltip delay is checked before anything is written, so a bad value leaves the stored
    // settings untouched.
    bool OnOK() override
    {
        std::uint32_t delay = 0;
        if (!ReadNumber(m_pDelay, delay))
            return false;
        // Reading the stored settings again, instead of the constructor's snapshot, keeps values
        // that pages earlier in the same OK pass have just stored.
        AppSettingsData s = AppSettings().Get();
        s.m_bAssociateFiles = m_pAssociate->isChecked();
        s.m_bStartWithDesktop = m_pAutostart->isChecked();
        s.m_bCheckUpdates = Flag(m_pUpdates);
        s.m_bBalloonTips = Flag(m_pBalloon);
        s.m_bGridLines = Flag(m_pGrid);
        s.m_bWindowAlpha = Flag(m_pAlpha);
        s.m_bXbtnQuit = Flag(m_pXbtn);
        s.m_nTooltipDelay = delay;
        AppSettings().Set(s);
        return true;
    }

private:
    QCheckBox* m_pAssociate;
    QCheckBox* m_pAutostart;
    QCheckBox* m_pUpdates;
    QCheckBox* m_pBalloon;
    QCheckBox* m_pGrid;
    QCheckBox* m_pAlpha;
    QCheckBox* m_pXbtn;
    QLineEdit* m_pDelay;
};

// --- Hosts (153), with the SNMP settings of hosts without a login -------------------------

class CHostsPage final : public CSettingsPage {
public:
    // The SNMP group sits under the host check boxes in its own grid: labels in column 0, fields
    // in column 1, units in column 2.
    explicit CHostsPage(const AppSettingsData& s)
    {
        auto* layout = new QVBoxLayout(this);
        m_pOpen =
            Check(this, 1105, "Automatically connect to hosts when opening file", s.m_bConnectOpen);
        m_pAdd =
            Check(this, 1118, "Automatically connect to host when it is added", s.m_bConnectAdd);
        m_pReconnect =
            Check(this, 1119, "Reconnect to host if connection fails", s.m_bReconnectFail);
        m_pShowIP = Check(this, 1115, "Display IP addresses for hosts in host list", s.m_bShowIP);
        m_pProcesses =
            Check(this, 1106, "Hide and disable the 'Processes' field", s.m_bDisableProcesses);
        for (QWidget* box : {m_pOpen, m_pAdd, m_pReconnect, m_pShowIP, m_pProcesses})
            layout->addWidget(box);

        auto* snmp = SetCtrlId(new QGroupBox(QStringLiteral("SNMP"), this), 1240);
        auto* grid = new QGridLayout(snmp);
        m_pCommunity = SetCtrlId(new QLineEdit(Q(s.m_strSnmpCommunity), snmp), 1241);
        // The community string is shown masked like a password.
        m_pCommunity->setEchoMode(QLineEdit::Password);
        m_pPort = NumberEdit(snmp, 1242, s, kSnmpPort);
        m_pTimeout = NumberEdit(snmp, 1243, s, kSnmpTimeout);
        m_pRetries = NumberEdit(snmp, 1244, s, kSnmpRetries);
        grid->addWidget(Label(snmp, "Community"), 0, 0);
        grid->addWidget(m_pCommunity, 0, 1, 1, 2);
        grid->addWidget(Label(snmp, "Port"), 1, 0);
        grid->addWidget(m_pPort, 1, 1);
        grid->addWidget(Label(snmp, "Timeout"), 2, 0);
        grid->addWidget(m_pTimeout, 2, 1);
        grid->addWidget(Label(snmp, "milliseconds"), 2, 2);
        grid->addWidget(Label(snmp, "Retries"), 3, 0);
        grid->addWidget(m_pRetries, 3, 1);
        grid->setColumnStretch(2, 1);
        layout->addWidget(snmp);
        layout->addStretch(1);
    }

    bool OnOK() override
    {
        std::uint32_t port = 0;
        std::uint32_t timeout = 0;
        std::uint32_t retries = 0;
        // Short-circuit order: port, then timeout, then retries; only the first bad field gets its
        // message and the focus.
        if (!ReadNumber(m_pPort, port) || !ReadNumber(m_pTimeout, timeout) ||
            !ReadNumber(m_pRetries, retries))
            return false;
        AppSettingsData s = AppSettings().Get();
        s.m_bConnectOpen = Flag(m_pOpen);
        s.m_bConnectAdd = Flag(m_pAdd);
        s.m_bReconnectFail = Flag(m_pReconnect);
        s.m_bShowIP = Flag(m_pShowIP);
        s.m_bDisableProcesses = Flag(m_pProcesses);
        // The community is stored exactly as typed; an empty one is accepted.
        s.m_strSnmpCommunity = m_pCommunity->text().toStdString();
        s.m_nSnmpPort = port;
        s.m_nSnmpTimeout = timeout;
        s.m_nSnmpRetries = retries;
        AppSettings().Set(s);
        return true;
    }

private:
    QCheckBox* m_pOpen;
    QCheckBox* m_pAdd;
    QCheckBox* m_pReconnect;
    QCheckBox* m_pShowIP;
    QCheckBox* m_pProcesses;
    QLineEdit* m_pCommunity;
    QLineEdit* m_pPort;
    QLineEdit* m_pTimeout;
    QLineEdit* m_pRetries;
};

// --- Logging (138) and Report (139) --------------------------------------------------------

class CLogPage final : public CSettingsPage {
public:
    // One class serves both pages: `report` picks each control's id, which disconnect setting the
    // field edits, which stored type and data source the page uses, and whether the interval field
    // exists at all.
    CLogPage(const AppSettingsData& s, bool report) : m_bReport(report)
    {
        auto* layout = new QVBoxLayout(this);
        m_pDisable =
            SetCtrlId(new QRadioButton(QStringLiteral("Disable"), this), report ? 1178 : 1193);
        m_pOdbc = SetCtrlId(new QRadioButton(QStringLiteral("ODBC"), this), report ? 1179 : 1194);
        // The group keeps exactly one of Disable and ODBC checked.
        auto* group = new QButtonGroup(this);
        group->addButton(m_pDisable);
        group->addButton(m_pOdbc);
        m_pSources = SetCtrlId(new QComboBox(this), report ? 1198 : 1195);
        m_pSources->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        m_pManage =
            SetCtrlId(new QPushButton(QStringLiteral("Manage..."), this), report ? 1005 : 1196);
        // Without this, the button could become the dialog's default button and take Enter presses
        // meant for OK.
        m_pManage->setAutoDefault(false);
        layout->addWidget(m_pDisable);
        layout->addWidget(m_pOdbc);
        auto* sourceRow = new QHBoxLayout;
        sourceRow->addSpacing(20);
        sourceRow->addWidget(m_pSources, 1);
        sourceRow->addWidget(m_pManage);
        layout->addLayout(sourceRow);

        m_pGroup = SetCtrlId(new QGroupBox(QStringLiteral("Settings"), this), 1189);
        auto* grid = new QGridLayout(m_pGroup);
        m_pDisconnect = NumberEdit(m_pGroup, report ? 1187 : 1197, s,
                                   report ? kReportDisconnect : kLoggingDisconnect);
        // The report page puts the interval in row 0 and the disconnect field in row 1; the
        // logging page has only the disconnect row at 0.
        int row = 0;
        if (report) {
            m_pInterval = NumberEdit(m_pGroup, 1122, s, kReportInterval);
            grid->addWidget(Label(m_pGroup, "Write report entry at"), row, 0);
            grid->addWidget(m_pInterval, row, 1);
            grid->addWidget(Label(m_pGroup, "seconds interval"), row, 2);
            ++row;
        }
        grid->addWidget(Label(m_pGroup, "Allow disconnects for"), row, 0);
        grid->addWidget(m_pDisconnect, row, 1);
        grid->addWidget(Label(m_pGroup, "seconds"), row, 2);
        grid->setColumnStretch(3, 1);
        layout->addWidget(m_pGroup);
        layout->addStretch(1);

        // The data sources; the configured one is selected, else the first
        // entry with logging switched off.
        platform::OdbcDataSources sources;
        // Fills the parallel lists of data-source names and descriptions.
        platform::ListOdbcDataSources(sources);
        const std::string configured = report ? s.m_strReportDsn : s.m_strLoggingDsn;
        int selected = -1;
        // Each entry shows "name - description" but carries the bare name as item data, which is
        // what OnOK stores; a missing description leaves "name - ".
        for (std::size_t i = 0; i < sources.names.size(); ++i) {
            const std::string description =
                i < sources.descriptions.size() ? sources.descriptions[i] : std::string();
            m_pSources->addItem(Q(sources.names[i] + " - " + description), Q(sources.names[i]));
            // Only the first name equal to the configured one is taken, and an empty configured
            // name never matches.
            if (selected < 0 && !configured.empty() && sources.names[i] == configured)
                selected = static_cast<int>(i);
        }
        const std::uint32_t type = report ? s.m_nReportType : s.m_nLoggingType;
        // ODBC is ticked only when the stored type is 1 and the configured source is still listed;
        // a stored type 1 whose source is gone opens with Disable ticked and the first source
        // selected.
        m_pSources->setCurrentIndex(selected >= 0 ? selected : 0);
        (type == 1 && selected >= 0 ? m_pOdbc : m_pDisable)->setChecked(true);

        // toggled fires both when ODBC is checked and when it is unchecked, so this one connection
        // follows either radio button.
        connect(m_pOdbc, &QRadioButton::toggled, this, [this] { UpdateControls(); });
        // The two program names are tried in turn and the first that starts detached ends the
        // search; only when both fail does the message appear.
        connect(m_pManage, &QPushButton::clicked, this, [] {
            // The data-source administrators of the ODBC driver manager.
            for (const char* program : {"ODBCManageDataSourcesQ5", "ODBCManageDataSourcesQ4"}) {
                if (QProcess::startDetached(QString::fromUtf8(program), {}))
                    return;
            }
            Ask(kTextOdbcPanel, platform::MB_OK);
        });
        // The radio button was set before the connection above, so the initial enabled state has
        // to be applied here.
        UpdateControls();
    }

    // The fields are read top to bottom, interval first on the report page, and they are checked
    // even while disabled, so a bad value in a greyed-out field still blocks OK.
    bool OnOK() override
    {
        std::uint32_t disconnect = 0;
        std::uint32_t interval = 0;
        if (m_pInterval != nullptr && !ReadNumber(m_pInterval, interval))
            return false;
        if (!ReadNumber(m_pDisconnect, disconnect))
            return false;
        const bool odbc = m_pOdbc->isChecked();
        // The bare name from the item data is stored whether ODBC or Disable is ticked.
        const std::string name = m_pSources->currentData().toString().toStdString();
        // A report table that refuses unknown values still takes the other
        // rows; the user has been told what to do about it.
        const int confirmed =
            odbc ? ConfirmLogDataSource(m_bReport ? LT_REPORTLOG : LT_APPLOG, name) : CR_OK;
        // Any other result from the confirmation keeps the dialog open on this page.
        if (confirmed != CR_OK && confirmed != CR_REFUSES_UNKNOWN)
            return false;
        AppSettingsData s = AppSettings().Get();
        if (m_bReport) {
            // Type 1 means ODBC and 0 means disabled; the interval is stored only by the report
            // page, the one that has the field.
            s.m_nReportType = odbc ? 1 : 0;
            s.m_strReportDsn = name;
            s.m_nReportDisconnect = disconnect;
            s.m_nReportInterval = interval;
        } else {
            s.m_nLoggingType = odbc ? 1 : 0;
            s.m_strLoggingDsn = name;
            s.m_nLoggingDisconnect = disconnect;
        }
        AppSettings().Set(s);
        return true;
    }

private:
    // The source list, the Manage button and the Settings group are usable only while ODBC is
    // ticked.
    void UpdateControls()
    {
        const bool on = m_pOdbc->isChecked();
        m_pSources->setEnabled(on);
        m_pManage->setEnabled(on);
        m_pGroup->setEnabled(on);
    }

    const bool m_bReport;
    QRadioButton* m_pDisable;
    QRadioButton* m_pOdbc;
    QComboBox* m_pSources;
    QPushButton* m_pManage;
    QGroupBox* m_pGroup;
    QLineEdit* m_pDisconnect;
    // Stays null on the logging page; OnOK tests for it before reading.
    QLineEdit* m_pInterval = nullptr;
};

// --- Notification (154) ---------------------------------------------------------------------

// The time pickers edit only the local hour and minute of a stored time stamp.
QTime LocalTimeOf(std::uint32_t stamp)
{
    // fromSecsSinceEpoch gives local time, and seconds are dropped; stamp 0 read in a zone at
    // UTC+2 gives 02:00.
    const QTime time = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(stamp)).time();
    return QTime(time.hour(), time.minute());
}

// A stamp whose local time is `time`; the stored one when it already is,
// else one on 2 January 1970 (positive in every time zone).
std::uint32_t StampOf(QTime time, std::uint32_t stored)
{
    // An unchanged hour and minute keep the stored stamp as it is, so a time the user did not
    // touch is written back unaltered.
    if (LocalTimeOf(stored) == time)
        return stored;
    // QDateTime built this way is local time; even at UTC+14, midnight on 2 January is 36000
    // seconds after the epoch, so the cast to unsigned never wraps.
    const QDateTime local(QDate(1970, 1, 2), QTime(time.hour(), time.minute()));
    return static_cast<std::uint32_t>(local.toSecsSinceEpoch());
}

// Chooses the pickers' display format from the C library's current locale.
QString TimeFormat()
{
    // "hh:mm tt" where the locale writes a day-half designator.
    char buffer[16] = {};
    // The date fields make the structure a valid date for strftime; only the hour matters for %p.
    std::tm noon{};
    noon.tm_hour = 12;
    noon.tm_mday = 1;
    noon.tm_year = 70;
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%p", &noon);
    // An empty %p means the locale writes no day-half designator, so the pickers use a 24-hour
    // clock; otherwise "AP" makes Qt show AM or PM.
    return length > 0 ? QStringLiteral("hh:mm AP") : QStringLiteral("HH:mm");
}

class CNotificationPage final : public CSettingsPage {
public:
    // The original stamps are kept so StampOf can return them when the pickers still show their
    // hour and minute.
    explicit CNotificationPage(const AppSettingsData& s)
        : m_tFrom(s.m_tDisableNotificationsFrom), m_tTo(s.m_tDisableNotificationsTo)
    {
        auto* layout = new QVBoxLayout(this);
        m_pStop = Check(this, 1018, "Stop notifications when sent", s.m_bStopNotifications);
        m_pCount = NumberEdit(this, 1042, s, kStopCount);
        m_pTimes = Label(this, "times");
        layout->addLayout(FieldRow(this, nullptr, m_pStop, nullptr));
        auto* countRow = FieldRow(this, nullptr, m_pCount, m_pTimes);
        // The spacing indents the count row under the check box it belongs to.
        countRow->insertSpacing(0, 20);
        layout->addLayout(countRow);

        m_pDisable = Check(this, 1029, "Disable notifications between", s.m_bDisableNotifications);
        m_pFrom = SetCtrlId(new QTimeEdit(LocalTimeOf(m_tFrom), this), 1169);
        m_pTo = SetCtrlId(new QTimeEdit(LocalTimeOf(m_tTo), this), 1171);
        for (QTimeEdit* picker : {m_pFrom, m_pTo})
            picker->setDisplayFormat(TimeFormat());
        m_pAnd = Label(this, "and");
        layout->addWidget(m_pDisable);
        auto* timeRow = new QHBoxLayout;
        timeRow->addSpacing(20);
        timeRow->addWidget(m_pFrom);
        timeRow->addWidget(m_pAnd);
        timeRow->addWidget(m_pTo);
        timeRow->addStretch(1);
        layout->addLayout(timeRow);
        // Host down (alerts/hostdown.h).
        m_pNoData = NumberEdit(this, 1360, s, kNoDataSeconds);
        layout->addLayout(FieldRow(this, Label(this, "Host unreachable after"), m_pNoData,
                                   Label(this, "seconds without data (0: only when it fails)")));
        layout->addStretch(1);

        // Both boxes were set before these connections, so UpdateControls is also called once
        // directly to apply the initial state.
        connect(m_pStop, &QCheckBox::toggled, this, [this] { UpdateControls(); });
        connect(m_pDisable, &QCheckBox::toggled, this, [this] { UpdateControls(); });
        UpdateControls();
    }

    // Order of checks: stop count, then the no-data seconds, then the disable window; the first
    // failure keeps the dialog on this page.
    bool OnOK() override
    {
        std::uint32_t count = 0;
        if (!ReadNumber(m_pCount, count))
            return false;
        std::uint32_t noData = 0;
        if (!ReadNumber(m_pNoData, noData))
            return false;
        // Seconds are dropped so the equality test and StampOf compare hour and minute only.
        const QTime from(m_pFrom->time().hour(), m_pFrom->time().minute());
        const QTime to(m_pTo->time().hour(), m_pTo->time().minute());
        // Equal from and to times are refused only while the disable box is ticked; unticked, any
        // pair is stored.
        if (m_pDisable->isChecked() && from == to) {
            Ask(LoadString(57401), platform::MB_OK);
            return false;
        }
        AppSettingsData s = AppSettings().Get();
        s.m_bStopNotifications = Flag(m_pStop);
        s.m_nStopNotificationsValue = count;
        s.m_bDisableNotifications = Flag(m_pDisable);
        // StampOf keeps each original stamp when its picker was not changed.
        s.m_tDisableNotificationsFrom = StampOf(from, m_tFrom);
        s.m_tDisableNotificationsTo = StampOf(to, m_tTo);
        s.m_nNoDataSeconds = noData;
        AppSettings().Set(s);
        return true;
    }

private:
    void UpdateControls()
    {
        EnableAll({m_pCount, m_pTimes}, m_pStop->isChecked());
        EnableAll({m_pFrom, m_pAnd, m_pTo}, m_pDisable->isChecked());
    }

    const std::uint32_t m_tFrom;
    const std::uint32_t m_tTo;
    QCheckBox* m_pStop;
    QLineEdit* m_pCount;
    QLabel* m_pTimes;
    QCheckBox* m_pDisable;
    QTimeEdit* m_pFrom;
    QLabel* m_pAnd;
    QTimeEdit* m_pTo;
    QLineEdit* m_pNoData;
};

// --- Audio (141) ------------------------------------------------------------------------------

class CAudioPage final : public CSettingsPage {
public:
    // These values are both the button ids in m_pTypes and the stored audio type codes.
    enum { AT_WAV = 0, AT_SPEAKER = 1, AT_SPEECH = 2 };

    explicit CAudioPage(const AppSettingsData& s)
    {
        auto* layout = new QGridLayout(this);
        m_pWav = SetCtrlId(new QRadioButton(QStringLiteral("Play WAV file"), this), 1161);
        m_pSpeaker =
            SetCtrlId(new QRadioButton(QStringLiteral("Sound PC speaker for"), this), 1163);
        m_pSpeech = SetCtrlId(new QRadioButton(QStringLiteral("Use Text-To-Speech"), this), 1162);
        m_pTypes = new QButtonGroup(this);
        m_pTypes->addButton(m_pWav, AT_WAV);
        m_pTypes->addButton(m_pSpeaker, AT_SPEAKER);
        m_pTypes->addButton(m_pSpeech, AT_SPEECH);
        // The stored file is put in the edit text after the history has been loaded.
        m_pFile = SetCtrlId(new CHistoryCombo(this), 1120);
        m_pFile->Load(kKeyAudio, "WAVFile", true);
        m_pFile->setEditText(Q(s.m_strWavFile));
        m_pBrowse = SetCtrlId(new QPushButton(QStringLiteral("Browse..."), this), 1002);
        m_pBrowse->setAutoDefault(false);
        m_pDuration = NumberEdit(this, 1164, s, kSpeakerDuration);
        m_pSeconds = SetCtrlId(Label(this, "seconds"), 1165);
        m_pText = SetCtrlId(new QPlainTextEdit(this), 1040);
        // Stored texts use CRLF line ends while the editor shows LF; OnOK converts back, so
        // "a\r\nb" shows as two lines and is stored as "a\r\nb" again.
        m_pText->setPlainText(
            Q(s.m_strTTSText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        m_pRecoveryText = SetCtrlId(new QPlainTextEdit(this), 1475);
        m_pRecoveryText->setPlainText(
            Q(s.m_strRecoveryTTSText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        // The recovery text box is capped at four line heights, leaving the row stretch to the
        // main speech text.
        m_pRecoveryText->setMaximumHeight(m_pRecoveryText->fontMetrics().lineSpacing() * 4);

        layout->addWidget(m_pWav, 0, 0, 1, 3);
        layout->addWidget(m_pFile, 1, 0, 1, 2);
        layout->addWidget(m_pBrowse, 1, 2);
        layout->addWidget(m_pSpeaker, 2, 0);
        layout->addLayout(FieldRow(this, nullptr, m_pDuration, m_pSeconds), 2, 1, 1, 2);
        layout->addWidget(m_pSpeech, 3, 0, 1, 3);
        layout->addWidget(m_pText, 4, 0, 1, 3);
        layout->addWidget(Label(this, "At a recovery"), 5, 0, 1, 3);
        layout->addWidget(m_pRecoveryText, 6, 0, 1, 3);
        layout->setColumnStretch(1, 1);
        layout->setRowStretch(4, 1);

        // A stored type outside 0 to 2 matches no button, so none is checked, all three choices
        // stay disabled and OnOK keeps the stored type.
        QAbstractButton* chosen = m_pTypes->button(static_cast<int>(s.m_nAudioType));
        if (chosen != nullptr)
            chosen->setChecked(true);
        // idToggled fires for the button turned off and for the one turned on; reacting only to
        // `on` refreshes once per change.
        connect(m_pTypes, &QButtonGroup::idToggled, this, [this](int, bool on) {
            if (on)
                UpdateControls();
        });
        connect(m_pBrowse, &QPushButton::clicked, this, [this] { OnBrowse(); });
        UpdateControls();
    }

    bool OnOK() override
    {
        const int type = m_pTypes->checkedId();
        std::uint32_t duration = 0;
        // The speaker duration is checked whatever the chosen type is.
        if (!ReadNumber(m_pDuration, duration))
            return false;
        // An empty WAV path is refused only when WAV playback is the chosen type.
        if (type == AT_WAV && m_pFile->currentText().isEmpty()) {
            Ask(LoadString(57402), platform::MB_OK);
            return false;
        }
        // The history is saved only after every check on this page has passed.
        m_pFile->Save();
        AppSettingsData s = AppSettings().Get();
        // checkedId is -1 when no button is checked; the stored type is then left as it was.
        if (type >= 0)
            s.m_nAudioType = static_cast<std::uint32_t>(type);
        s.m_strWavFile = m_pFile->currentText().toStdString();
        s.m_nPCSpeakerDuration = duration;
        s.m_strTTSText = m_pText->toPlainText()
                             .replace(QStringLiteral("\n"), QStringLiteral("\r\n"))
                             .toStdString();
        s.m_strRecoveryTTSText = m_pRecoveryText->toPlainText()
                                     .replace(QStringLiteral("\n"), QStringLiteral("\r\n"))
                                     .toStdString();
        AppSettings().Set(s);
        return true;
    }

private:
    void UpdateControls()
    {
        const int type = m_pTypes->checkedId();
        EnableAll({m_pFile, m_pBrowse}, type == AT_WAV);
        EnableAll({m_pDuration, m_pSeconds}, type == AT_SPEAKER);
        m_pText->setEnabled(type == AT_SPEECH);
        m_pRecoveryText->setEnabled(type == AT_SPEECH);
    }

    // Opens the file dialog at the path in the field; a cancelled dialog leaves the field
    // unchanged.
    void OnBrowse()
    {
        platform::FileDialog dialog;
        dialog.title = "Open WAV File";
        dialog.filter = "WAV Files (*.wav)";
        dialog.defaultExt = "wav";
        dialog.initialPath = m_pFile->currentText().toStdString();
        if (const auto path = platform::Prompt().ChooseFile(dialog))
            m_pFile->setEditText(Q(*path));
    }

    QRadioButton* m_pWav;
    QRadioButton* m_pSpeaker;
    QRadioButton* m_pSpeech;
    QButtonGroup* m_pTypes;
    CHistoryCombo* m_pFile;
    QPushButton* m_pBrowse;
    QLineEdit* m_pDuration;
    QLabel* m_pSeconds;
    QPlainTextEdit* m_pText;
    QPlainTextEdit* m_pRecoveryText;
};

// --- Visual (140) -------------------------------------------------------------------------------

class CVisualPage final : public CSettingsPage {
public:
    explicit CVisualPage(const AppSettingsData& s)
    {
        auto* layout = new QVBoxLayout(this);
        m_pBalloon = Check(this, 1157, "Display balloon tip in system tray", s.m_bDisplayBalloon);
        m_pFlash = Check(this, 1159, "Flash icon in system tray", s.m_bFlashTray);
        m_pDialog = Check(this, 1158, "Display dialog box with message", s.m_bDialogBox);
        for (QWidget* box : {m_pBalloon, m_pFlash, m_pDialog})
            layout->addWidget(box);
        layout->addStretch(1);
    }

    // Has no fields to check, so this page never refuses OK.
    bool OnOK() override
    {
        AppSettingsData s = AppSettings().Get();
        s.m_bDisplayBalloon = Flag(m_pBalloon);
        s.m_bFlashTray = Flag(m_pFlash);
        s.m_bDialogBox = Flag(m_pDialog);
        AppSettings().Set(s);
        return true;
    }

private:
    QCheckBox* m_pBalloon;
    QCheckBox* m_pFlash;
    QCheckBox* m_pDialog;
};

// --- Email (143)
// ----------------------------------------------------------------------------------

class CEmailPage final : public CSettingsPage {
public:
    explicit CEmailPage(const AppSettingsData& s)
    {
        auto* layout = new QGridLayout(this);
        m_pServer = SetCtrlId(new QLineEdit(Q(s.m_strSMTPServer), this), 1107);
        m_pPort = NumberEdit(this, 1108, s, kSmtpPort);
        m_pSecurity = SetCtrlId(new QComboBox(this), 1245);
        // The item index equals the stored security code, from 0 up to SMTP_SECURITY_TLS; any
        // larger stored code leaves no selection, and CopyFields then keeps the stored code.
        m_pSecurity->addItems(
            {QStringLiteral("None"), QStringLiteral("STARTTLS"), QStringLiteral("TLS")});
        m_pSecurity->setCurrentIndex(
            s.m_nSMTPSecurity <= SMTP_SECURITY_TLS ? static_cast<int>(s.m_nSMTPSecurity) : -1);
        m_pUser = SetCtrlId(new QLineEdit(Q(s.m_strSMTPUser), this), 1246);
        m_pPassword = SetCtrlId(new QLineEdit(this), 1247);
        m_pPassword->setEchoMode(QLineEdit::Password);
        m_pPassword->setText(Q(s.m_strSMTPPassword));
        m_pCAFile = SetCtrlId(new QLineEdit(Q(s.m_strSMTPCAFile), this), 1248);
        // An empty CA file shows this hint; the field's text, and so the stored value, stays
        // empty.
        m_pCAFile->setPlaceholderText(QStringLiteral("System certificates"));
        m_pSubject = SetCtrlId(new QLineEdit(Q(s.m_strEmailSubject), this), 1109);
        m_pBody = SetCtrlId(new QPlainTextEdit(this), 1110);
        m_pBody->setPlainText(
            Q(s.m_strEmailBody).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        m_pRecoverySubject = SetCtrlId(new QLineEdit(Q(s.m_strRecoverySubject), this), 1476);
        m_pRecoveryBody = SetCtrlId(new QPlainTextEdit(this), 1477);
        m_pRecoveryBody->setPlainText(
            Q(s.m_strRecoveryBody).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        m_pTestTo = SetCtrlId(new QLineEdit(this), 1478);
        m_pTestTo->setPlaceholderText(QStringLiteral("Test recipient"));
        m_pTest = SetCtrlId(new QPushButton(QStringLiteral("Send test notification"), this), 1479);
        m_pTest->setAutoDefault(false);
        m_pTestResult = SetCtrlId(new QLabel(this), 1480);
        m_pTestResult->setWordWrap(true);
        m_pTestResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
        connect(m_pTest, &QPushButton::clicked, this, [this] { OnTest(); });

        // Each row++ moves to the next grid row after that row's last widget is placed.
        int row = 0;
        layout->addWidget(Label(this, "SMTP Server"), row, 0);
        layout->addWidget(m_pServer, row, 1);
        layout->addWidget(Label(this, "SMTP Port"), row, 2);
        layout->addWidget(m_pPort, row++, 3);
        layout->addWidget(Label(this, "Security"), row, 0);
        layout->addWidget(m_pSecurity, row++, 1);
        layout->addWidget(Label(this, "User name"), row, 0);
        layout->addWidget(m_pUser, row, 1);
        layout->addWidget(Label(this, "Password"), row, 2);
        layout->addWidget(m_pPassword, row++, 3);
        layout->addWidget(Label(this, "CA file"), row, 0);
        layout->addWidget(m_pCAFile, row++, 1, 1, 3);
        layout->addWidget(Label(this, "Subject"), row, 0);
        layout->addWidget(m_pSubject, row++, 1, 1, 3);
        layout->addWidget(Label(this, "Body"), row, 0, Qt::AlignTop);
        layout->addWidget(m_pBody, row, 1, 1, 3);
        // The two body editors take the spare height, split between them.
        layout->setRowStretch(row++, 1);
        layout->addWidget(Label(this, "Recovery subject"), row, 0);
        layout->addWidget(m_pRecoverySubject, row++, 1, 1, 3);
        layout->addWidget(Label(this, "Recovery body"), row, 0, Qt::AlignTop);
        layout->addWidget(m_pRecoveryBody, row, 1, 1, 3);
        layout->setRowStretch(row++, 1);
        layout->addWidget(m_pTestTo, row, 0, 1, 2);
        layout->addWidget(m_pTest, row++, 2, 1, 2);
        layout->addWidget(m_pTestResult, row, 0, 1, 4);
        layout->setColumnStretch(1, 1);
    }

    // Sends the sample event to the test recipient through the fields'
    // values and shows the outcome.
    void OnTest()
    {
        // The typed values go into a copy of the stored settings that is never stored, so a test
        // changes nothing until OK; a bad port shows its message and sends nothing.
        AppSettingsData s = AppSettings().Get();
        std::uint32_t port = 0;
        if (!ReadNumber(m_pPort, port))
            return;
        CopyFields(s, port);
        m_pTestResult->setText(QStringLiteral("Sending..."));
        // SendTestEmail runs on this thread and returns the outcome, so the wait cursor covers the
        // whole send and is restored before the result is shown.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const NotifyTestResult result =
            SendTestEmail(NotifySettingsFrom(s), m_pTestTo->text().trimmed().toStdString());
        QApplication::restoreOverrideCursor();
        m_pTestResult->setText(Q(result.strText));
    }

    bool OnOK() override
    {
        std::uint32_t port = 0;
        if (!ReadNumber(m_pPort, port))
            return false;
        AppSettingsData s = AppSettings().Get();
        CopyFields(s, port);
        AppSettings().Set(s);
        return true;
    }

private:
    // Shared by OnTest and OnOK so a test uses exactly the values OK would store; a security combo
    // without selection keeps the stored code.
    void CopyFields(AppSettingsData& s, std::uint32_t port) const
    {
        s.m_strSMTPServer = m_pServer->text().toStdString();
        s.m_nSMTPPort = port;
        if (m_pSecurity->currentIndex() >= 0)
            s.m_nSMTPSecurity = static_cast<std::uint32_t>(m_pSecurity->currentIndex());
        s.m_strSMTPUser = m_pUser->text().toStdString();
        s.m_strSMTPPassword = m_pPassword->text().toStdString();
        s.m_strSMTPCAFile = m_pCAFile->text().toStdString();
        s.m_strEmailSubject = m_pSubject->text().toStdString();
        s.m_strEmailBody = m_pBody->toPlainText()
                               .replace(QStringLiteral("\n"), QStringLiteral("\r\n"))
                               .toStdString();
        s.m_strRecoverySubject = m_pRecoverySubject->text().toStdString();
        s.m_strRecoveryBody = m_pRecoveryBody->toPlainText()
                                  .replace(QStringLiteral("\n"), QStringLiteral("\r\n"))
                                  .toStdString();
    }

    QLineEdit* m_pServer;
    QLineEdit* m_pPort;
    QComboBox* m_pSecurity;
    QLineEdit* m_pUser;
    QLineEdit* m_pPassword;
    QLineEdit* m_pCAFile;
    QLineEdit* m_pSubject;
    QPlainTextEdit* m_pBody;
    QLineEdit* m_pRecoverySubject;
    QPlainTextEdit* m_pRecoveryBody;
    QLineEdit* m_pTestTo;
    QPushButton* m_pTest;
    QLabel* m_pTestResult;
};

// --- Advanced (174)
// ---------------------------------------------------------------------------------

class CAdvancedPage final : public CSettingsPage {
public:
    explicit CAdvancedPage(const AppSettingsData& s)
    {
        auto* layout = new QGridLayout(this);
        m_pLevel = SetCtrlId(new QComboBox(this), 1028);
        m_pLevel->addItems({QStringLiteral("Error"), QStringLiteral("Warn"), QStringLiteral("Info"),
                            QStringLiteral("Debug")});
        // The index equals the stored logging level 0 to 3; larger values leave no selection and
        // are then kept on OK.
        m_pLevel->setCurrentIndex(s.m_nLoggingLevel <= 3 ? static_cast<int>(s.m_nLoggingLevel)
                                                         : -1);
        m_pPriority = SetCtrlId(new QComboBox(this), 1030);
        m_pPriority->addItems(
            {QStringLiteral("Low"), QStringLiteral("Normal"), QStringLiteral("High")});
        // Stored priorities -1, 0 and 1 map to indexes 0, 1 and 2; a stored 2 leaves no selection.
        m_pPriority->setCurrentIndex(
            s.m_nThreadPriority >= -1 && s.m_nThreadPriority <= 1 ? s.m_nThreadPriority + 1 : -1);
        m_pInterval = NumberEdit(this, 1199, s, kQueryInterval);
        m_pScan = Check(this, 1201, "Continuously scan network in the background for new hosts",
                        s.m_bScanNetworkHosts);
        m_pIgnore = Check(this, 1202, "Ignore minor errors that may occur when a host is connected",
                          s.m_bIgnoreMinorErrors);
        m_pCustom = Check(this, 1203, "Add custom command to context menu in host list",
                          s.m_bCustomHostCmd);
        m_pNameLabel = SetCtrlId(Label(this, "Display"), 1205);
        m_pName = SetCtrlId(new QLineEdit(Q(s.m_strCustomHostCmdName), this), 1200);
        m_pRunLabel = SetCtrlId(Label(this, "Command"), 1206);
        m_pRun = SetCtrlId(new QLineEdit(Q(s.m_strCustomHostCmdRun), this), 1204);

        int row = 0;
        layout->addWidget(Label(this, "Default logging level"), row, 0);
        layout->addWidget(m_pLevel, row++, 1);
        layout->addWidget(Label(this, "Default thread priority"), row, 0);
        layout->addWidget(m_pPriority, row++, 1);
        layout->addWidget(Label(this, "Query hosts every"), row, 0);
        layout->addLayout(FieldRow(this, nullptr, m_pInterval, Label(this, "seconds")), row++, 1);
        layout->addWidget(m_pScan, row++, 0, 1, 3);
        layout->addWidget(m_pIgnore, row++, 0, 1, 3);
        layout->addWidget(m_pCustom, row++, 0, 1, 3);
        layout->addWidget(m_pNameLabel, row, 0);
        layout->addWidget(m_pName, row++, 1, 1, 2);
        layout->addWidget(m_pRunLabel, row, 0);
        layout->addWidget(m_pRun, row++, 1, 1, 2);
        layout->setRowStretch(row, 1);
        layout->setColumnStretch(2, 1);

        connect(m_pCustom, &QCheckBox::toggled, this, [this] { UpdateControls(); });
        UpdateControls();
    }

    bool OnOK() override
    {
        std::uint32_t interval = 0;
        if (!ReadNumber(m_pInterval, interval))
            return false;
        // Choosing Debug asks for confirmation on every OK, even if Debug was already stored; any
        // answer but Yes keeps the dialog open on this page before anything is written.
        if (m_pLevel->currentIndex() == LOG_DEBUG &&
            Ask(LoadString(57396), platform::MB_YESNO | platform::MB_ICONINFORMATION) !=
                platform::IDYES)
            return false;
        AppSettingsData s = AppSettings().Get();
        if (m_pLevel->currentIndex() >= 0)
            s.m_nLoggingLevel = static_cast<std::uint32_t>(m_pLevel->currentIndex());
        if (m_pPriority->currentIndex() >= 0)
            s.m_nThreadPriority = m_pPriority->currentIndex() - 1;
        s.m_nQueryInterval = interval;
        s.m_bScanNetworkHosts = Flag(m_pScan);
        s.m_bIgnoreMinorErrors = Flag(m_pIgnore);
        s.m_bCustomHostCmd = Flag(m_pCustom);
        s.m_strCustomHostCmdName = m_pName->text().toStdString();
        s.m_strCustomHostCmdRun = m_pRun->text().toStdString();
        AppSettings().Set(s);
        return true;
    }

private:
    // The custom command's name and command fields, with their labels, follow the check box.
    void UpdateControls()
    {
        EnableAll({m_pNameLabel, m_pName, m_pRunLabel, m_pRun}, m_pCustom->isChecked());
    }

    QComboBox* m_pLevel;
    QComboBox* m_pPriority;
    QLineEdit* m_pInterval;
    QCheckBox* m_pScan;
    QCheckBox* m_pIgnore;
    QCheckBox* m_pCustom;
    QLabel* m_pNameLabel;
    QLineEdit* m_pName;
    QLabel* m_pRunLabel;
    QLineEdit* m_pRun;
};

} // namespace

// --- banner
// -----------------------------------------------------------------------------------------

CSettingsBanner::CSettingsBanner(QWidget* parent) : QWidget(parent)
{
    // Starts at the standard height; FitHeight grows it when the description needs more lines.
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CSettingsBanner::SetTexts(const QString& title, const QString& description)
{
    m_strTitle = title;
    m_strDescription = description;
    FitHeight();
    update();
}

// One function serves both measuring and painting, so the fitted height matches what is drawn.
QFont CSettingsBanner::DescriptionFont()
{
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(12);
    return font;
}

void CSettingsBanner::FitHeight()
{
    // 54 pixels unless the description needs more lines than fit there.
    const QFontMetrics metrics(DescriptionFont());
    // The width leaves 10 pixels on each side, as paintEvent does, and never goes below 50 so
    // wrapping still works before the first layout.
    const QRect needed = metrics.boundingRect(QRect(0, 0, std::max(width() - 20, 50), 1000),
                                              Qt::AlignLeft | Qt::TextWordWrap, m_strDescription);
    // The description starts 28 pixels down and gets 6 below it; a description measuring 45 pixels
    // tall gives 79 when that exceeds kHeight.
    const int height = std::max(kHeight, 28 + needed.height() + 6);
    // Changing the height resizes the widget, which calls FitHeight again; this comparison ends
    // that cycle since the width, and so the result, is unchanged.
    if (height != this->height())
        setFixedHeight(height);
}

void CSettingsBanner::resizeEvent(QResizeEvent* event)
{
    // A new width rewraps the description, so the height is fitted again on every resize.
    QWidget::resizeEvent(event);
    FitHeight();
}

QSize CSettingsBanner::sizeHint() const
{
    // Only the height matters to layouts, which stretch the banner horizontally.
    return {300, kHeight};
}

void CSettingsBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = rect();
    painter.fillRect(area, QColor(96, 96, 128));
    painter.setPen(Qt::white);
    QFont title(QStringLiteral("Tahoma"));
    title.setPixelSize(13);
    title.setBold(true);
    painter.setFont(title);
    // The title takes an 18-pixel band from y 8; the description is drawn from y 28 with word
    // wrap.
    painter.drawText(QRect(10, 8, area.width() - 20, 18), Qt::AlignLeft | Qt::AlignTop, m_strTitle);
    painter.setFont(DescriptionFont());
    painter.drawText(QRect(10, 28, area.width() - 20, area.height() - 30),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_strDescription);
    // The etched lower edge.
    const int bottom = area.bottom();
    // A grey line over a white one along the bottom gives the etched edge.
    painter.setPen(QColor(128, 128, 128));
    painter.drawLine(0, bottom - 1, area.right(), bottom - 1);
    painter.setPen(Qt::white);
    painter.drawLine(0, bottom, area.right(), bottom);
}

// --- frame
// --------------------------------------------------------------------------------------------

CSettingsDlg::CSettingsDlg(QWidget* parent) : CMyDialog({}, parent)
{
    setWindowTitle(QStringLiteral("Settings"));
    auto* layout = new QVBoxLayout(this);
    auto* columns = new QHBoxLayout;
    m_pTree = SetCtrlId(new QTreeWidget(this), 1155);
    m_pTree->setHeaderHidden(true);
    m_pTree->setRootIsDecorated(true);
    m_pTree->setFixedWidth(150);
    columns->addWidget(m_pTree);
    auto* right = SetCtrlId(new QWidget(this), 1156);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(3, 3, 3, 3);
    m_pBanner = new CSettingsBanner(right);
    m_pStack = new QStackedWidget(right);
    rightLayout->addWidget(m_pBanner);
    rightLayout->addWidget(m_pStack, 1);
    columns->addWidget(right, 1);
    layout->addLayout(columns, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    SetCtrlId(buttons->button(QDialogButtonBox::Ok), 1);
    SetCtrlId(buttons->button(QDialogButtonBox::Cancel), 2);
    // OK goes through OnOK rather than accept, so every page checks and stores its fields before
    // the dialog closes.
    connect(buttons, &QDialogButtonBox::accepted, this, &CSettingsDlg::OnOK);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // One snapshot serves every page's constructor.
    const AppSettingsData s = AppSettings().Get();
    // AddPage returns each page's index, used as the parent of the pages below it; the call order
    // fixes both the tree order and the order OnOK visits the pages, General being 0 and Advanced
    // last.
    const int general = AddPage(-1, new CGeneralPage(s), QStringLiteral("General"),
                                QStringLiteral("General settings for the application and how the "
                                               "environment should behave"));
    AddPage(general, new CHostsPage(s), QStringLiteral("Hosts"),
            QStringLiteral("Settings for the display and behaviour of the hosts in the host list"));
    AddPage(general, new CLogPage(s, false), QStringLiteral("Logging"),
            QStringLiteral("Settings for automatic logging of events to an ODBC data source"));
    AddPage(general, new CLogPage(s, true), QStringLiteral("Report"),
            QStringLiteral("Settings for automatic report generation to an ODBC data source"));
    const int notification =
        AddPage(-1, new CNotificationPage(s), QStringLiteral("Notification"),
                QStringLiteral("General settings for how the notifications behave when a "
                               "triggered event occur"));
    AddPage(notification, new CAudioPage(s), QStringLiteral("Audio"),
            QStringLiteral("Settings for how the audio notifications behave when a triggered "
                           "event occur"));
    AddPage(notification, new CVisualPage(s), QStringLiteral("Visual"),
            QStringLiteral("Settings for how the visual notifications behave when a triggered "
                           "event occur"));
    AddPage(notification, new CEmailPage(s), QStringLiteral("Email"),
            QStringLiteral("Settings for how the email notifications behave when a triggered "
                           "event occur"));
    AddPage(notification, new CWebhookPage(s), QStringLiteral("Webhook"),
            QStringLiteral("Settings for the webhook and the program that run when a triggered "
                           "event occur"));
    AddPage(-1, new CAdvancedPage(s), QStringLiteral("Advanced"),
            QStringLiteral("Advanced settings for the application and how the environment "
                           "should behave"));

    // Shows every child page in the tree from the start.
    m_pTree->expandAll();
    // Connected after all pages are added, so building the tree does not run OnTreeSelection on a
    // partly filled list.
    connect(m_pTree, &QTreeWidget::currentItemChanged, this, &CSettingsDlg::OnTreeSelection);
    SelectPage(0);
    ApplyTooltips();
    resize(760, 480);
}

// An out-of-range parent makes the page top-level. The title walks up through the parents, so
// "Logging" under "General" gets the title "General - Logging".
int CSettingsDlg::AddPage(int parentPage, CSettingsPage* page, const QString& name,
                          const QString& description)
{
    PageEntry entry;
    entry.parent = parentPage;
    entry.page = page;
    entry.name = name;
    entry.description = description;
    entry.title = name;
    QTreeWidgetItem* parentItem = nullptr;
    if (parentPage >= 0 && parentPage < GetPageCount()) {
        parentItem = m_pages[static_cast<std::size_t>(parentPage)].item;
        for (int p = parentPage; p >= 0; p = m_pages[static_cast<std::size_t>(p)].parent)
            entry.title =
                m_pages[static_cast<std::size_t>(p)].name + QStringLiteral(" - ") + entry.title;
    } else {
        entry.parent = -1;
    }
    const int index = GetPageCount();
    entry.item =
        parentItem != nullptr ? new QTreeWidgetItem(parentItem) : new QTreeWidgetItem(m_pTree);
    entry.item->setText(0, name);
    // The page index stored in the item is how OnTreeSelection finds the page again.
    entry.item->setData(0, Qt::UserRole, index);
    // Pages enter the stack in the same order as m_pages.
    m_pStack->addWidget(page);
    m_pages.push_back(entry);
    return index;
}

QString CSettingsDlg::GetPageTitle(int index) const
{
    return index >= 0 && index < GetPageCount() ? m_pages[static_cast<std::size_t>(index)].title
                                                : QString();
}

// OnTreeSelection is called directly because currentItemChanged is emitted only when the current
// item changes, so re-selecting the shown page would otherwise leave the banner and stack
// untouched.
void CSettingsDlg::SelectPage(int index)
{
    if (index < 0 || index >= GetPageCount())
        return;
    m_pTree->setCurrentItem(m_pages[static_cast<std::size_t>(index)].item);
    OnTreeSelection();
}

void CSettingsDlg::OnTreeSelection()
{
    const QTreeWidgetItem* item = m_pTree->currentItem();
    if (item == nullptr)
        return;
    // An item without stored data reads as 0, which is still in range.
    const int index = item->data(0, Qt::UserRole).toInt();
    if (index < 0 || index >= GetPageCount())
        return;
    const PageEntry& entry = m_pages[static_cast<std::size_t>(index)];
    // m_nCurrent lets OnOK return to the page the user was on.
    m_nCurrent = index;
    m_pStack->setCurrentWidget(entry.page);
    m_pBanner->SetTexts(entry.title, entry.description);
}

// Each page is brought into view and then asked to check and store its fields; a page that refuses
// stays shown with its message and the dialog stays open, while earlier pages keep what they
// stored. When all pass, the page the user had open is shown again before the dialog is accepted.
void CSettingsDlg::OnOK()
{
    const int shown = m_nCurrent;
    for (int i = 0; i < GetPageCount(); ++i) {
        // A page's message speaks of its fields: the page is in view first.
        SelectPage(i);
        if (!m_pages[static_cast<std::size_t>(i)].page->OnOK())
            return;
    }
    SelectPage(shown);
    accept();
}

} // namespace ui
