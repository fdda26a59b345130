/*
 * Builds the dialog that adds or edits one alert rule for a single resource type. The rule has a
 * counter, a direction, a value and unit, a duration, and an optional clear condition. Build
 * creates the widgets and connects them so the unit list follows the counter and the clear row's
 * words follow the direction and unit. A preview label shows the rule text as it would be stored.
 * OnOK reads the integer fields and builds a CRule. It checks the clear value against the trigger
 * and, for a new rule, asks the rule list whether it refuses the rule as a second copy. Only then
 * does it store the rule in m_rule and accept. The empty settings key passed to CMyDialog means no
 * placement is remembered.
 */
#include "ui/ruledlg.h"

#include "platform/prompt.h"
#include "ui/icons.h"
#include "ui/strings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <initializer_list>

namespace ui {

namespace {

// The framework's own message for an integer field that holds something else.
constexpr const char* kTextEnterInteger = "Please enter an integer.";
constexpr const char* kTextClearAbove =
    "The clear value of an 'above' rule must not be above the value it triggers at.";
constexpr const char* kTextClearBelow =
    "The clear value of a 'below' rule must not be below the value it triggers at.";
constexpr const char* kTipClear =
    "Give the rule a clear condition of its own: once it has held for the given time the "
    "trigger is no longer firing and a recovery notification is sent. Without it the "
    "trigger stops firing once its condition has not held for the rule's duration, "
    "without a notification.";

// The enum value is stored as item data, so SelectByData and currentData work with the codes, not
// the texts.
void AddDurationUnits(QComboBox* combo)
{
    combo->addItem(QStringLiteral("seconds"), static_cast<int>(DT_SECONDS));
    combo->addItem(QStringLiteral("minutes"), static_cast<int>(DT_MINUTES));
    combo->addItem(QStringLiteral("hours"), static_cast<int>(DT_HOURS));
}

struct CounterItem {
    const char* text;
    CounterType code;
};

struct TypeDesign {
    const char* group; // leading blanks leave room for the icon
    int icon;
    std::array<CounterItem, 3> counters;
};

// Each resource type has its group title, icon and three counters; any type not listed falls back
// to the CPU design.
const TypeDesign& Design(ResourceType type)
{
    static const TypeDesign cpu{
        "       CPU",
        IDI_CPU,
        {{{"load", CT_LOAD}, {"processes", CT_PROCESSES}, {"threads", CT_THREADS}}}};
    static const TypeDesign disk{
        "       Disk", IDI_DISK, {{{"read", CT_READ}, {"write", CT_WRITE}, {"free", CT_FREE}}}};
    static const TypeDesign memory{
        "       Memory",
        IDI_MEMORY,
        {{{"used", CT_USED}, {"pages/s", CT_PAGES}, {"pagefile", CT_PAGEFILE}}}};
    static const TypeDesign net{
        "       Net", IDI_NET, {{{"receive", CT_RECEIVE}, {"send", CT_SEND}, {"link", CT_LINK}}}};
    switch (type) {
    case RT_DISK:
        return disk;
    case RT_MEMORY:
        return memory;
    case RT_NET:
        return net;
    case RT_CPU:
    default:
        return cpu;
    }
}

} // namespace

// When the code is not among the items, the selection stays as it was and false is returned.
bool SelectByData(QComboBox* combo, int code)
{
    const int position = combo->findData(code);
    if (position < 0)
        return false;
    combo->setCurrentIndex(position);
    return true;
}

CRuleDlg::CRuleDlg(ResourceType resourceType, const CRuleList& rules, QWidget* parent)
    : CMyDialog({}, parent), m_nResourceType(resourceType), m_bEdit(false), m_rules(rules)
{
    setWindowTitle(QStringLiteral("Add Rule"));
    Build();
}

CRuleDlg::CRuleDlg(ResourceType resourceType, const CRuleList& rules, const CRule& rule,
                   QWidget* parent)
    : CMyDialog({}, parent), m_nResourceType(resourceType), m_bEdit(true), m_rules(rules),
      m_rule(rule)
{
    setWindowTitle(QStringLiteral("Edit Rule"));
    Build();
    // The counter is chosen first because the unit list depends on it.
    SelectByData(m_pCounter, rule.m_nCounter);
    // Refills the units for the chosen counter, which also resets the selection to the first unit.
    // That is why the rule's unit is selected only after this call.
    FillUnits();
    SelectByData(m_pDirection, rule.m_nDirection);
    m_pValue->setText(QString::number(rule.m_nValue));
    SelectByData(m_pUnit, rule.m_nValueType);
    m_pDuration->setText(QString::number(rule.m_nDuration));
    SelectByData(m_pDurationUnit, rule.m_nDurationType);
    // An unchecked clear leaves its fields at the defaults from BuildClear ("0", first unit),
    // disabled by UpdateClear.
    if (rule.m_bClear) {
        m_pClear->setChecked(true);
        m_pClearValue->setText(QString::number(rule.m_nClearValue));
        m_pClearDuration->setText(QString::number(rule.m_nClearDuration));
        SelectByData(m_pClearDurationUnit, rule.m_nClearDurationType);
    }
}

void CRuleDlg::Build()
{
    const TypeDesign& design = Design(m_nResourceType);
    auto* layout = new QVBoxLayout(this);

    auto* group = SetCtrlId(new QGroupBox(QString::fromLatin1(design.group), this), 1072);
    auto* icon = SetCtrlId(new QLabel(group), 1069);
    // The icon label is not in the grid but placed by hand in the group's top-left corner.
    icon->setPixmap(ResourceIcon(design.icon).pixmap(16, 16));
    icon->setGeometry(8, 0, 16, 16);
    auto* grid = new QGridLayout(group);

    m_pCounter = SetCtrlId(new QComboBox(group), 1038);
    for (const CounterItem& item : design.counters)
        m_pCounter->addItem(QString::fromLatin1(item.text), static_cast<int>(item.code));
    m_pDirection = SetCtrlId(new QComboBox(group), 1036);
    m_pDirection->addItem(QStringLiteral("above"), static_cast<int>(RD_ABOVE));
    m_pDirection->addItem(QStringLiteral("below"), static_cast<int>(RD_BELOW));
    m_pValue = SetCtrlId(new QLineEdit(group), 1044);
    m_pUnit = SetCtrlId(new QComboBox(group), 1034);
    m_pDuration = SetCtrlId(new QLineEdit(group), 1045);
    m_pDurationUnit = SetCtrlId(new QComboBox(group), 1037);
    AddDurationUnits(m_pDurationUnit);
    // The numeric fields start at "0", so the first preview has numbers to show.
    m_pValue->setText(QStringLiteral("0"));
    m_pDuration->setText(QStringLiteral("0"));

    grid->addWidget(new QLabel(QStringLiteral("Trigger when"), group), 0, 0);
    grid->addWidget(m_pCounter, 0, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("is"), group), 1, 0);
    grid->addWidget(m_pDirection, 1, 1);
    grid->addWidget(m_pValue, 2, 1);
    grid->addWidget(m_pUnit, 2, 2);
    grid->addWidget(new QLabel(QStringLiteral("for"), group), 3, 0);
    grid->addWidget(m_pDuration, 3, 1);
    grid->addWidget(m_pDurationUnit, 3, 2);
    BuildClear(grid, group);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
    layout->addWidget(group);

    // The rule text as it will read, kept up to date while the fields change.
    auto* preview = new QLabel(this);
    preview->setObjectName(QStringLiteral("ruleText"));
    preview->setWordWrap(true);
    layout->addWidget(preview);
    // One lambda is shared by every connection below, so any field change redraws the whole
    // preview.
    const auto updatePreview = [this, preview] { preview->setText(PreviewText()); };

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    SetCtrlId(buttons->button(QDialogButtonBox::Ok), 1);
    SetCtrlId(buttons->button(QDialogButtonBox::Cancel), 2);
    connect(buttons, &QDialogButtonBox::accepted, this, &CRuleDlg::OnOK);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // These selections happen before any signal is connected, so no handler runs yet. FillUnits is
    // called directly instead.
    m_pCounter->setCurrentIndex(0);
    m_pDirection->setCurrentIndex(0);
    m_pDurationUnit->setCurrentIndex(0);
    FillUnits();
    // Connected before the preview's connection on the same combo, and Qt calls slots in
    // connection order. So a counter change refills the units before the preview is redrawn.
    connect(m_pCounter, &QComboBox::currentIndexChanged, this, [this] { FillUnits(); });
    // The clear row's words follow the direction and the unit.
    for (QComboBox* combo : {m_pDirection, m_pUnit})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { UpdateClear(); });
    connect(m_pClear, &QCheckBox::toggled, this, [this] { UpdateClear(); });
    for (QComboBox* combo :
         {m_pCounter, m_pDirection, m_pUnit, m_pDurationUnit, m_pClearDurationUnit})
        connect(combo, &QComboBox::currentIndexChanged, this, updatePreview);
    connect(m_pClear, &QCheckBox::toggled, this, updatePreview);
    for (QLineEdit* edit : {m_pValue, m_pDuration, m_pClearValue, m_pClearDuration})
        connect(edit, &QLineEdit::textChanged, this, updatePreview);
    // Both are run once by hand for the initial state, since no signal has fired yet.
    UpdateClear();
    updatePreview();
    // It replaces the clear box's own tooltip only if the string table has a text for control
    // 1300.
    ApplyTooltips();
    m_pCounter->setFocus();
}

QString CRuleDlg::PreviewText() const
{
    bool valueOk = false;
    bool durationOk = false;
    const int value = m_pValue->text().trimmed().toInt(&valueOk);
    const int duration = m_pDuration->text().trimmed().toInt(&durationOk);
    // A value or duration that is not an integer blanks the preview instead of showing a wrong
    // rule.
    if (!valueOk || !durationOk)
        return {};
    CRule rule;
    rule.Set(m_nResourceType, static_cast<CounterType>(m_pCounter->currentData().toInt()),
             m_pDirection->currentData().toInt(), value,
             static_cast<ValueType>(m_pUnit->currentData().toInt()), duration,
             static_cast<DurationType>(m_pDurationUnit->currentData().toInt()), "-");
    QString text = QString::fromStdString(rule.m_strText);
    bool clearValueOk = false;
    bool clearDurationOk = false;
    const int clearValue = m_pClearValue->text().trimmed().toInt(&clearValueOk);
    const int clearDuration = m_pClearDuration->text().trimmed().toInt(&clearDurationOk);
    // The clear part is added only when the box is ticked and both clear fields parse. Otherwise
    // the preview shows the trigger alone.
    if (m_pClear->isChecked() && clearValueOk && clearDurationOk) {
        rule.SetClear(clearValue, clearDuration,
                      static_cast<DurationType>(m_pClearDurationUnit->currentData().toInt()));
        text += QStringLiteral(", ") + QString::fromStdString(ClearText(rule));
    }
    return text;
}

void CRuleDlg::BuildClear(QGridLayout* grid, QWidget* group)
{
    m_pClear = SetCtrlId(new QCheckBox(QStringLiteral("Clear when"), group), 1300);
    m_pClear->setToolTip(QStringLiteral("<p style='max-width:300px'>%1</p>").arg(kTipClear));
    m_pClearSide = SetCtrlId(new QLabel(group), 1301);
    m_pClearValue = SetCtrlId(new QLineEdit(group), 1302);
    m_pClearUnit = SetCtrlId(new QLabel(group), 1303);
    m_pClearDuration = SetCtrlId(new QLineEdit(group), 1304);
    m_pClearDurationUnit = SetCtrlId(new QComboBox(group), 1305);
    AddDurationUnits(m_pClearDurationUnit);
    m_pClearValue->setText(QStringLiteral("0"));
    m_pClearDuration->setText(QStringLiteral("0"));
    grid->addWidget(m_pClear, 4, 0);
    grid->addWidget(m_pClearSide, 4, 1);
    grid->addWidget(m_pClearValue, 5, 1);
    grid->addWidget(m_pClearUnit, 5, 2);
    m_pClearFor = new QLabel(QStringLiteral("for"), group);
    grid->addWidget(m_pClearFor, 6, 0);
    grid->addWidget(m_pClearDuration, 6, 1);
    grid->addWidget(m_pClearDurationUnit, 6, 2);
}

void CRuleDlg::UpdateClear()
{
    // The clear side is the opposite of the trigger: a "below" rule clears when the counter "is at
    // or above" the clear value.
    m_pClearSide->setText(m_pDirection->currentData().toInt() == RD_BELOW
                              ? QStringLiteral("is at or above")
                              : QStringLiteral("is at or below"));
    // SetClear takes no unit, so the clear value is read in the trigger's unit; this label shows
    // that unit.
    m_pClearUnit->setText(m_pUnit->currentText());
    const bool on = m_pClear->isChecked();
    // Unticking disables the clear fields but keeps their text, so ticking again restores it.
    for (QWidget* field : std::initializer_list<QWidget*>{m_pClearSide, m_pClearValue, m_pClearUnit,
                                                          m_pClearDuration, m_pClearDurationUnit})
        field->setEnabled(on);
}

bool CRuleDlg::ReadClear(CRule& rule)
{
    // An unticked box sets no clear condition and always passes.
    if (!m_pClear->isChecked())
        return true;
    std::int32_t value = 0;
    std::int32_t duration = 0;
    if (!ReadInteger(m_pClearValue, value) || !ReadInteger(m_pClearDuration, duration))
        return false;
    rule.SetClear(value, duration,
                  static_cast<DurationType>(m_pClearDurationUnit->currentData().toInt()));
    // Compared in base units, as the trigger compares them.
    const bool beyond = rule.m_nDirection == RD_BELOW ? rule.m_nClearThreshold < rule.m_nThreshold
                                                      : rule.m_nClearThreshold > rule.m_nThreshold;
    if (beyond) {
        // Focus and selection go to the clear value so the user can type over it at once.
        platform::Prompt().Ask(rule.m_nDirection == RD_BELOW ? kTextClearBelow : kTextClearAbove,
                               platform::MB_OK | platform::MB_ICONWARNING);
        m_pClearValue->setFocus();
        m_pClearValue->selectAll();
        return false;
    }
    return true;
}

void CRuleDlg::FillUnits()
{
    const auto counter = static_cast<CounterType>(m_pCounter->currentData().toInt());
    // Clearing and refilling changes the current index, which also updates the clear unit label
    // and the preview through the connections in Build.
    m_pUnit->clear();
    for (ValueType unit : UnitsOffered(counter))
        m_pUnit->addItem(QString::fromLatin1(ValueTypeUnit(unit).data(),
                                             static_cast<qsizetype>(ValueTypeUnit(unit).size())),
                         static_cast<int>(unit));
    m_pUnit->setCurrentIndex(0);
    // Counts have no unit: one empty entry, and nothing to choose.
    m_pUnit->setEnabled(!(m_pUnit->count() == 1 && m_pUnit->itemData(0).toInt() == VT_NONE));
}

bool CRuleDlg::ReadInteger(QLineEdit* edit, std::int32_t& value)
{
    bool ok = false;
    // toInt fails on empty text, on non-digits, and on numbers outside int range such as
    // "3000000000". Surrounding blanks are trimmed first.
    const int number = edit->text().trimmed().toInt(&ok);
    if (!ok) {
        // Each failing field is reported on its own; the value field is checked before the
        // duration.
        platform::Prompt().Ask(kTextEnterInteger, platform::MB_OK | platform::MB_ICONWARNING);
        edit->setFocus();
        edit->selectAll();
        return false;
    }
    value = number;
    return true;
}

void CRuleDlg::OnOK()
{
    std::int32_t value = 0;
    std::int32_t duration = 0;
    // The duration is only read once the value has passed, so one warning is shown at a time.
    if (!ReadInteger(m_pValue, value) || !ReadInteger(m_pDuration, duration))
        return;
    CRule rule;
    rule.Set(m_nResourceType, static_cast<CounterType>(m_pCounter->currentData().toInt()),
             m_pDirection->currentData().toInt(), value,
             static_cast<ValueType>(m_pUnit->currentData().toInt()), duration,
             static_cast<DurationType>(m_pDurationUnit->currentData().toInt()),
             m_bEdit ? std::string_view(m_rule.m_strId) : std::string_view());
    // The clear condition is checked after the trigger is set, because the comparison needs the
    // trigger's threshold.
    if (!ReadClear(rule))
        return;
    // The duplicate check runs only when adding; an edited rule may equal the rule it replaces.
    if (!m_bEdit && m_rules.RefuseAddTwice(rule))
        return;
    // m_rule is overwritten only on success, so a cancelled edit leaves the rule as it was passed
    // in.
    m_rule = rule;
    accept();
}

} // namespace ui
