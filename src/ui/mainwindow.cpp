// The main window's layout, display state and live updating.

#include "ui/mainwindow.h"

#include "alerts/host.h"
#include "alerts/triggerstate.h"
#include "app/appcore.h"
#include "engine/maintenance.h"
#include "engine/reasons.h"
#include "persist/appsettings.h"
#include "persist/session.h"
#include "persist/windowstate.h"
#include "platform/counters/counters.h"
#include "platform/processcontrol.h"
#include "ui/guithread.h"
#include "ui/icons.h"
#include "ui/sortlist.h"
#include "ui/sparkline.h"
#include "ui/strings.h"
#include "ui/systemtray.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

namespace ui {

namespace {

// Design size of the window in pixels; the column widths scale with it.
constexpr int kDesignWidth = 869;
// Also the height the window opens with: BuildLayout ends with resize(kDesignWidth,
// kDesignHeight).
constexpr int kDesignHeight = 620;
// The smallest window: below the design size the columns shrink and the
// detail panel scrolls.
constexpr int kSmallestWidth = 480;
// With the processes column hidden the window may shrink further. ApplyLayoutShares picks between
// this minimum and kSmallestWidth.
constexpr int kSmallestNarrowWidth = 400;
constexpr int kSmallestHeight = 360;
// Design widths of the host list's columns.
constexpr int kHostNameWidth = 157;
// Also the floor FitHostValueColumn passes for the Value column, scaled by m_fHScale.
constexpr int kHostValueWidth = 99;

// The twelve items of the processes' column selector.
const char* const kProcessColumnItems[] = {
    "Base Priority", "CPU",         "Elapsed Time",  "IO Read",  "IO Write",   "IO Total",
    "Memory",        "Memory Peak", "Page Faults/s", "Pagefile", "Process ID", "Threads"};

// The sort key of a raw value: unknown values sort after every value.
std::int64_t SortKeyOf(std::uint64_t value)
{
    return counters::IsUnknownValue(value) ? kUnknownKey : static_cast<std::int64_t>(value);
}

// The raw number by which the host list's Value column sorts: the aggregate
// of the counter (position 0).
std::int64_t RawValue(const CRoundSnapshot& values, int display)
{
    // Per-resource lists keep the aggregate at position 0. An empty list yields 0 rather than the
    // unknown value.
    const auto total = [](const std::vector<std::uint64_t>& list) {
        return list.empty() ? std::uint64_t{0} : list[0];
    };
    std::uint64_t value = 0;
    // Single-number counters are read directly and per-resource ones through total. A display
    // index outside these cases leaves value at 0.
    switch (display) {
    case CT_LOAD:
        value = total(values.m_aCpuLoad);
        break;
    case CT_PROCESSES:
        value = values.m_nProcesses;
        break;
    case CT_THREADS:
        value = values.m_nThreads;
        break;
    case CT_READ:
        value = total(values.m_aDiskRead);
        break;
    case CT_WRITE:
        value = total(values.m_aDiskWrite);
        break;
    case CT_FREE:
        value = total(values.m_aDiskFreeMB);
        break;
    case CT_USED:
        value = values.m_nMemUsed;
        break;
    case CT_PAGES:
        value = values.m_nPagesPerSec;
        break;
    case CT_PAGEFILE:
        value = values.m_nPagefile;
        break;
    case CT_RECEIVE:
        value = total(values.m_aNetReceive);
        break;
    case CT_SEND:
        value = total(values.m_aNetSend);
        break;
    case CT_LINK:
        value = total(values.m_aNetLink);
        break;
    default:
        break;
    }
    return SortKeyOf(value);
}

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The optional host columns: their counter (the status has none), their
// design width and the name the settings keep them by.
struct HostColumnInfo {
    const char* title;
    int counter; // -1: the status text
    int width;
    const char* key;
};
// Indexed by the HC_ constants, so entry order must match them. Name and Value have no counter:
// Value shows whatever m_nDisplay selects. key is the name SaveHostColumns writes and BuildLayout
// looks up.
constexpr HostColumnInfo kHostColumns[HC_COUNT] = {
    {"Name", -1, kHostNameWidth, "name"}, {"Value", -1, kHostValueWidth, "value"},
    {"CPU", CT_LOAD, 60, "cpu"},          {"Used", CT_USED, 100, "used"},
    {"Free", CT_FREE, 90, "free"},        {"Receive", CT_RECEIVE, 110, "receive"},
    {"Send", CT_SEND, 110, "send"},       {"Status", -1, 90, "status"},
};

// Detail fields: control id, counter, resource whose instance it uses.
struct DetailField {
    int id;
    CounterType counter;
    ResourceType resource;
};
// RefreshDetail writes the field and sparkline of every entry here, and AddField gives a sparkline
// only to ids found here. Each id must therefore be created through AddField.
constexpr DetailField kDetailFields[] = {
    {1013, CT_USED, RT_MEMORY}, {1014, CT_PAGES, RT_MEMORY},  {1016, CT_PAGEFILE, RT_MEMORY},
    {1020, CT_LOAD, RT_CPU},    {1021, CT_PROCESSES, RT_CPU}, {1023, CT_THREADS, RT_CPU},
    {1024, CT_READ, RT_DISK},   {1025, CT_WRITE, RT_DISK},    {1047, CT_FREE, RT_DISK},
    {1026, CT_RECEIVE, RT_NET}, {1031, CT_SEND, RT_NET},      {1121, CT_LINK, RT_NET},
};

// The settings value of the processes list's optional columns.
constexpr const char* kProcessColumnsValue = "ShownProcessColumns";

// The span of the sparklines beside the values.
constexpr std::int64_t kSparklineSeconds = 300;

// A value beside a sparkline: it asks for the width of a long value whatever
// it shows, so a new text never moves the line, and gives way below that
// only when the window is narrow (the line has gone by then).
class CValueLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override
    {
        // The width comes from the font and a fixed long sample plus 4 pixels, not from the
        // current text, so changing values keep the same width.
        return {fontMetrics().horizontalAdvance(QStringLiteral("000.00 MB (00%)")) + 4,
                QLabel::sizeHint().height()};
    }
};

} // namespace

// Builds one line per trigger that is firing or recovering, in trigger order: the state text, ":
// ", the rule text (or "rule " and the id when the rule is no longer listed), then the resource in
// parentheses. The resource is prefixed by its type word except for memory. An empty result means
// nothing fires, and FillHostRow treats it that way.
QString FiringWarning(const CHost& host, const CRuleList& rules)
{
    QStringList lines;
    for (const CTrigger& trigger : host.m_aTriggers) {
        const std::int32_t state = TriggerStateOf(trigger);
        if (state != TS_FIRING && state != TS_RECOVERING)
            continue;
        const std::optional<CRule> rule = rules.RuleById(trigger.m_strRuleId);
        const std::string resource =
            ResourceNameOf(trigger.m_nResourceType, trigger.m_nResourceIndex,
                           host.GetResourceInstances(trigger.m_nResourceType));
        std::string line(TriggerStateText(static_cast<TriggerState>(state)));
        line += ": ";
        line += rule ? rule->m_strText : "rule " + trigger.m_strRuleId;
        line += " (";
        if (trigger.m_nResourceType != RT_MEMORY) {
            line += ResourceTypeText(trigger.m_nResourceType);
            line += ' ';
        }
        line += resource + ")";
        lines << QString::fromStdString(line);
    }
    return lines.join(QLatin1Char('\n'));
}

QString MaintenanceNote(const CHost& host, std::time_t now)
{
    // Empty when no window is active at now; FillHostRow reads empty as no maintenance.
    const CMaintenanceStatus status = host.m_maintenance.StatusAt(now);
    if (!status.bActive)
        return {};
    return QStringLiteral("Maintenance (%1) until %2")
        .arg(status.bPause ? QStringLiteral("collection paused")
                           : QStringLiteral("notifications muted"),
             QString::fromStdString(LocalTimeText(status.tEnd)));
}

CTalvaneDlg::CTalvaneDlg(CAppCore& core, CSystemTray* tray, QWidget* parent)
    : CMyDialog(kKeyMainWindow, parent), m_core(core), m_pTray(tray)
{
    // Without a tray from the caller, the window creates and owns one, so m_pTray points at a tray
    // from here on.
    if (m_pTray == nullptr) {
        m_pOwnTray = std::make_unique<CSystemTray>();
        m_pTray = m_pOwnTray.get();
    }
    setWindowTitle(Str(IDS_APP_TITLE));
    setWindowIcon(ResourceIcon(IDI_MAINFRAME));
    setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    setAcceptDrops(true);
    BuildLayout();

    // Refresh rewrites the shown values each second. The selection timer is single-shot, so a
    // burst of selection changes within 50 ms ends in one ApplySelection.
    m_refreshTimer.setInterval(1000);
    connect(&m_refreshTimer, &QTimer::timeout, this, &CTalvaneDlg::Refresh);
    m_selectionTimer.setSingleShot(true);
    m_selectionTimer.setInterval(50);
    connect(&m_selectionTimer, &QTimer::timeout, this, &CTalvaneDlg::ApplySelection);

    // This is the reverse of the destructor's order: GUI calls are opened before this window
    // becomes the platform's message sink.
    OpenGuiCalls();
    platform::SetMessageSink(this);
}

CTalvaneDlg::~CTalvaneDlg()
{
    // Release worker threads waiting in Send before taking the sink away:
    // uninstalling waits for every delivery in progress.
    CloseGuiCalls();
    platform::SetMessageSink(nullptr);
    // The tray's reference to the menu is cleared before the menu is deleted.
    if (m_pTrayMenu != nullptr)
        m_pTray->SetMenu(nullptr);
    delete m_pTrayMenu;
}

// --- layout ---------------------------------------------------------------------------

QLabel* CTalvaneDlg::AddField(QGroupBox* group, int row, const QString& label, int labelId,
                              int fieldId)
{
    // The group must already have a QGridLayout; the group lambda and the Session and System boxes
    // create one before any field is added.
    auto* grid = static_cast<QGridLayout*>(group->layout());
    auto* caption = SetCtrlId(new QLabel(label, group), labelId);
    // The values of the selected host have their last minutes beside them.
    const bool hasHistory = std::any_of(std::begin(kDetailFields), std::end(kDetailFields),
                                        [&](const DetailField& f) { return f.id == fieldId; });
    // Fields listed in kDetailFields get a fixed-width CValueLabel, plus a sparkline in column 2
    // that takes the stretch. Other fields stretch themselves and, with the Ignored policy, may be
    // cut short.
    auto* field = SetCtrlId(hasHistory ? new CValueLabel(group) : new QLabel(group), fieldId);
    field->setTextInteractionFlags(Qt::TextSelectableByMouse);
    field->setMinimumWidth(40);
    field->setSizePolicy(hasHistory ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                         QSizePolicy::Preferred);
    grid->addWidget(caption, row, 0);
    grid->addWidget(field, row, 1);
    grid->setColumnStretch(1, hasHistory ? 0 : 1);
    // Kept by id for RefreshDetail, ApplySelection and FieldText. Caption and field also join
    // m_aDetailWidgets, so EnableDetail greys them together.
    m_fields[fieldId] = field;
    m_aDetailWidgets.push_back(caption);
    m_aDetailWidgets.push_back(field);
    if (hasHistory) {
        auto* line = new CSparkline(group);
        line->setObjectName(QStringLiteral("spark%1").arg(fieldId));
        grid->addWidget(line, row, 2);
        grid->setColumnStretch(2, 1);
        m_sparklines[fieldId] = line;
        // A double-click on either opens the value's chart window.
        const auto* info = std::find_if(std::begin(kDetailFields), std::end(kDetailFields),
                                        [&](const DetailField& f) { return f.id == fieldId; });
        for (QWidget* widget : {static_cast<QWidget*>(field), static_cast<QWidget*>(line)}) {
            // The counter is kept as a widget property, so this window's event filter can tell
            // which counter a double-clicked widget stands for.
            widget->setProperty("chartCounter", static_cast<int>(info->counter));
            widget->installEventFilter(this);
        }
        line->setToolTip(QStringLiteral("Double-click: the chart over time"));
    }
    return field;
}

void CTalvaneDlg::BuildLayout()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 4, 8, 8);
    auto* bar = new QMenuBar(this);
    BuildMenus(bar);
    outer->setMenuBar(bar);
    // Holds hosts, details and processes in that order; ApplyLayoutShares sets their stretch
    // factors.
    m_pColumns = new QHBoxLayout;
    outer->addLayout(m_pColumns, 1);

    // Hosts.
    m_pHostSide = SetCtrlId(new QGroupBox(QStringLiteral("Hosts")), 1096);
    auto* hosts = new QVBoxLayout(m_pHostSide);
    auto* displayRow = new QHBoxLayout;
    displayRow->addWidget(SetCtrlId(new QLabel(QStringLiteral("Display")), 1097));
    m_pDisplayCombo = SetCtrlId(new QComboBox, 1056);
    // Entries follow counter-type order, so the combo index serves directly as m_nDisplay, the
    // counter that RawValue and GetCurrentText are given.
    for (int i = 0; i < kCounterTypeCount; ++i)
        m_pDisplayCombo->addItem(QString::fromUtf8(GetCounterTypeLabel(i)));
    displayRow->addWidget(m_pDisplayCombo, 1);
    hosts->addLayout(displayRow);
    m_pHostFilter = new QLineEdit;
    m_pHostFilter->setObjectName(QStringLiteral("hostFilter"));
    m_pHostFilter->setPlaceholderText(QStringLiteral("Filter host names (Ctrl+L)"));
    m_pHostFilter->setClearButtonEnabled(true);
    hosts->addWidget(m_pHostFilter);
    m_pHostList = SetCtrlId(new CSortListCtrl, 1001);
    m_pHostList->setIconSize(QSize(16, 16));
    hosts->addWidget(m_pHostList, 1);
    auto* buttons = new QHBoxLayout;
    m_pAdd = SetCtrlId(new QPushButton(QStringLiteral("Add...")), ID_ADD);
    m_pEdit = SetCtrlId(new QPushButton(QStringLiteral("Edit...")), ID_EDIT);
    m_pRemove = SetCtrlId(new QPushButton(QStringLiteral("Remove...")), ID_REMOVE);
    // Not auto-default, so Enter in the dialog does not press these buttons.
    for (QPushButton* button : {m_pAdd, m_pEdit, m_pRemove}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    hosts->addLayout(buttons);
    m_pColumns->addWidget(m_pHostSide);

    // Details.
    m_pDetailSide = new QWidget;
    auto* detail = new QVBoxLayout(m_pDetailSide);
    detail->setContentsMargins(0, 0, 0, 0);
    auto* display = SetCtrlId(new QGroupBox(QStringLiteral("Display")), 1053);
    auto* displayGrid = new QGridLayout(display);
    // Each box spans two grid columns and joins m_aDetailWidgets. Its entries are filled later by
    // ApplySelection from the selected host's resource names.
    const auto combo = [&](const char* label, int labelId, int comboId, int row) {
        auto* caption = SetCtrlId(new QLabel(QString::fromUtf8(label)), labelId);
        auto* box = SetCtrlId(new QComboBox, comboId);
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(8);
        displayGrid->addWidget(caption, row, 0);
        displayGrid->addWidget(box, row, 1, 1, 2);
        m_aDetailWidgets.push_back(caption);
        m_aDetailWidgets.push_back(box);
        return box;
    };
    m_pCpuCombo = combo("CPU", 1050, 1041, 0);
    m_pDiskCombo = combo("Disk", 1051, 1048, 1);
    m_pNetCombo = combo("Net", 1052, 1046, 2);
    m_pAverage = SetCtrlId(new QCheckBox(QStringLiteral("Average values")), 1049);
    m_pReset = SetCtrlId(new QPushButton(QStringLiteral("Reset...")), 1035);
    m_pReset->setAutoDefault(false);
    displayGrid->addWidget(m_pAverage, 3, 0, 1, 2);
    displayGrid->addWidget(m_pReset, 3, 2, Qt::AlignRight);
    displayGrid->setColumnStretch(1, 1);
    m_aDetailWidgets.push_back(display);
    detail->addWidget(display);

    // The title is padded with spaces to leave room for the 16-pixel icon. The icon is placed by
    // hand at the box's top left and passes mouse events through to the box.
    const auto group = [&](const char* title, int id, int iconId, int iconCtrl) {
        auto* box =
            SetCtrlId(new QGroupBox(QStringLiteral("      ") + QString::fromUtf8(title)), id);
        new QGridLayout(box);
        auto* icon = SetCtrlId(new QLabel(box), iconCtrl);
        icon->setPixmap(ResourceIcon(iconId).pixmap(16, 16));
        icon->setGeometry(8, 0, 16, 16);
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_aDetailWidgets.push_back(box);
        return box;
    };
    auto* memory = group("Memory", 1059, IDI_MEMORY, 1098);
    AddField(memory, 0, QStringLiteral("Used"), 1062, 1013);
    AddField(memory, 1, QStringLiteral("Pages/s"), 1066, 1014);
    AddField(memory, 2, QStringLiteral("Pagefile"), 1067, 1016);
    auto* cpu = group("CPU", 1070, IDI_CPU, 1099);
    AddField(cpu, 0, QStringLiteral("Load"), 1073, 1020);
    AddField(cpu, 1, QStringLiteral("Processes"), 1074, 1021);
    AddField(cpu, 2, QStringLiteral("Threads"), 1075, 1023);
    auto* disk = group("Disk", 1076, IDI_DISK, 1100);
    AddField(disk, 0, QStringLiteral("Read"), 1077, 1024);
    AddField(disk, 1, QStringLiteral("Write"), 1078, 1025);
    AddField(disk, 2, QStringLiteral("Free"), 1079, 1047);
    auto* net = group("Net", 1080, IDI_NET, 1101);
    AddField(net, 0, QStringLiteral("Receive"), 1081, 1026);
    AddField(net, 1, QStringLiteral("Send"), 1082, 1031);
    AddField(net, 2, QStringLiteral("Link"), 1083, 1121);
    m_pMemCpu = new QHBoxLayout;
    m_pMemCpu->addWidget(memory, 1);
    m_pMemCpu->addWidget(cpu, 1);
    detail->addLayout(m_pMemCpu);
    m_pDiskNet = new QHBoxLayout;
    m_pDiskNet->addWidget(disk, 1);
    m_pDiskNet->addWidget(net, 1);
    detail->addLayout(m_pDiskNet);

    auto* session = SetCtrlId(new QGroupBox(QStringLiteral("Session")), 1084);
    new QGridLayout(session);
    AddField(session, 0, QStringLiteral("Boottime"), 1085, 1011);
    AddField(session, 1, QStringLiteral("Uptime"), 1087, 1145);
    m_aDetailWidgets.push_back(session);
    detail->addWidget(session);
    auto* windows = SetCtrlId(new QGroupBox(QStringLiteral("System")), 1089);
    new QGridLayout(windows);
    AddField(windows, 0, QStringLiteral("Name"), 1090, 1135);
    AddField(windows, 1, QStringLiteral("Version"), 1091, 1142);
    AddField(windows, 2, QStringLiteral("Installed"), 1092, 1136);
    AddField(windows, 3, QStringLiteral("BIOS"), 1093, 1139);
    m_aDetailWidgets.push_back(windows);
    detail->addWidget(windows);
    detail->addStretch(1);
    // The panel keeps the size its values need; a column narrower or lower
    // than that scrolls it.
    m_pDetailScroll = new QScrollArea;
    m_pDetailScroll->setObjectName(QStringLiteral("detailScroll"));
    m_pDetailScroll->setFrameShape(QFrame::NoFrame);
    m_pDetailScroll->setWidgetResizable(true);
    m_pDetailScroll->setWidget(m_pDetailSide);
    m_pColumns->addWidget(m_pDetailScroll);

    // Processes.
    m_pProcessGroup = SetCtrlId(new QGroupBox(QStringLiteral("Processes")), 1094);
    auto* processes = new QVBoxLayout(m_pProcessGroup);
    auto* processRow = new QHBoxLayout;
    processRow->addWidget(SetCtrlId(new QLabel(QStringLiteral("Display")), 1095));
    m_pProcessCombo = SetCtrlId(new QComboBox, 1054);
    // The index in this box is what SetSelComboProcesses receives and m_view.m_nComboProcesses
    // keeps.
    for (const char* item : kProcessColumnItems)
        m_pProcessCombo->addItem(QString::fromUtf8(item));
    processRow->addWidget(m_pProcessCombo, 1);
    processes->addLayout(processRow);
    m_pProcessFilter = new QLineEdit;
    m_pProcessFilter->setObjectName(QStringLiteral("processFilter"));
    m_pProcessFilter->setPlaceholderText(QStringLiteral("Filter processes"));
    m_pProcessFilter->setClearButtonEnabled(true);
    processes->addWidget(m_pProcessFilter);
    m_pProcessList = SetCtrlId(new CSortListCtrl, 1043);
    processes->addWidget(m_pProcessList, 1);
    m_pColumns->addWidget(m_pProcessGroup);

    // The average period's text grows as time goes by: it takes the room
    // there is and never widens the column (no jumps while it counts).
    // The column keeps the room it needs with a period of seconds shown,
    // with or without a selected host.
    m_pAverage->setText(QStringLiteral("Average values for last 59 seconds"));
    m_pDetailSide->setMinimumWidth(m_pDetailSide->minimumSizeHint().width());
    m_pAverage->setText(QStringLiteral("Average values"));
    m_pAverage->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    // Lists.
    m_fHScale = static_cast<double>(kDesignWidth) / kDesignWidth;
    m_fVScale = static_cast<double>(kDesignHeight) / kDesignHeight;
    const auto scaled = [this](int width) { return static_cast<int>(width * m_fHScale); };
    std::vector<CSortListModel::Column> hostColumns;
    std::vector<int> hostWidths;
    // Only the Name column takes extra width (share 100); every other column keeps its set width.
    std::vector<int> hostShares(HC_COUNT, 0);
    hostShares[HC_NAME] = 100;
    for (const HostColumnInfo& info : kHostColumns) {
        // Name and Status are left aligned, with the third Column field false. Value and the
        // counter columns are right aligned, with it true.
        const bool text = info.counter < 0 && &info != &kHostColumns[HC_VALUE];
        hostColumns.push_back(
            {QString::fromUtf8(info.title), text ? Qt::AlignLeft : Qt::AlignRight, !text});
        hostWidths.push_back(scaled(info.width));
    }
    m_pHostList->SetColumns(std::move(hostColumns), hostWidths);
    m_pHostList->SetColumnShares(hostShares);
    // No extra columns unless the settings keep some.
    const std::vector<std::string> stored = ReadShownColumns(kKeyMainWindow);
    // Every column from CPU on is hidden unless its key is among the stored names; Name and Value
    // are left alone by this loop.
    for (int c = HC_CPU; c < HC_COUNT; ++c)
        m_pHostList->header()->setSectionHidden(
            c, std::find(stored.begin(), stored.end(), kHostColumns[c].key) == stored.end());
    m_pHostList->EnableHeaderMenu(true, HC_CPU);
    m_pHostList->SetEmptyText(Str(IDS_EMPTY_HOST_LIST));
    m_pHostList->SortBy(0, Qt::AscendingOrder);
    m_pProcessList->SetColumns({{QStringLiteral("Name"), Qt::AlignLeft, false},
                                {QStringLiteral("Value"), Qt::AlignRight, true},
                                {QStringLiteral("PID"), Qt::AlignRight, true},
                                {QStringLiteral("User"), Qt::AlignLeft, false}},
                               {scaled(90), scaled(73), scaled(50), scaled(60)});
    m_pProcessList->SetColumnShares({100, 0, 0, 0});
    m_pProcessList->EnableHeaderMenu(true, PC_PID);
    // The ID shows unless hidden, the owner when chosen.
    const std::vector<std::string> processColumns =
        ReadShownColumns(kKeyMainWindow, kProcessColumnsValue);
    // An empty stored list means nothing was ever saved, and then only the PID shows. The "-" the
    // handler below always writes makes a saved choice of neither column non-empty: for example,
    // ["-"] hides both PID and User.
    const bool storedProcessColumns = !processColumns.empty();
    for (const auto& [column, key] : {std::pair{PC_PID, "pid"}, std::pair{PC_USER, "user"}}) {
        const bool listed =
            std::find(processColumns.begin(), processColumns.end(), key) != processColumns.end();
        m_pProcessList->header()->setSectionHidden(column, storedProcessColumns ? !listed
                                                                                : column != PC_PID);
    }
    connect(m_pProcessList, &CSortListCtrl::columnShownChanged, this, [this] {
        std::vector<std::string> names{"-"}; // a stored choice of none is not the default
        if (m_pProcessList->IsColumnShown(PC_PID))
            names.push_back("pid");
        if (m_pProcessList->IsColumnShown(PC_USER))
            names.push_back("user");
        WriteShownColumns(kKeyMainWindow, names, kProcessColumnsValue);
    });
    m_pProcessList->SetEmptyText(Str(IDS_RETRIEVING));
    m_pProcessList->SortBy(0, Qt::AscendingOrder);
    m_pProcessList->setSelectionMode(QAbstractItemView::SingleSelection);

    // The stretch shares and minimum size are in place before the window takes its design size.
    ApplyLayoutShares();
    resize(kDesignWidth, kDesignHeight);

    // Display controls.
    connect(m_pReset, &QPushButton::clicked, this, [this] {
        if (CHost* host = SelectedHost())
            host->RequestAverageReset();
    });
    // Kept per host in its view, so each host keeps its own choice when the selection moves.
    connect(m_pAverage, &QCheckBox::clicked, this, [this](bool checked) {
        if (CHost* host = SelectedHost())
            host->m_view.m_bCheckAverage = checked ? 1 : 0;
        PostRefresh();
    });
    // Unlike the disk and net boxes, no refresh is posted; the new CPU position shows at the next
    // Refresh.
    connect(m_pCpuCombo, &QComboBox::activated, this, [this](int index) {
        if (CHost* host = SelectedHost())
            host->m_view.m_nComboCpu = index;
    });
    connect(m_pDiskCombo, &QComboBox::activated, this, [this](int index) {
        if (CHost* host = SelectedHost())
            host->m_view.m_nComboDisk = index;
        PostRefresh();
    });
    connect(m_pNetCombo, &QComboBox::activated, this, [this](int index) {
        if (CHost* host = SelectedHost())
            host->m_view.m_nComboNet = index;
        PostRefresh();
    });
    connect(m_pDisplayCombo, &QComboBox::activated, this, [this](int index) {
        m_nDisplay = index;
        PostRefresh();
    });
    // Choosing the same column again does nothing. A new one is handed to the host, and the rows
    // are emptied until the next RefreshProcesses refills them.
    connect(m_pProcessCombo, &QComboBox::activated, this, [this](int index) {
        CHost* host = SelectedHost();
        if (host == nullptr || index == host->m_view.m_nComboProcesses)
            return;
        host->SetSelComboProcesses(index);
        m_pProcessList->Model().Clear();
    });
    // Selection changes only restart the 50 ms timer, so ApplySelection runs once they stop.
    connect(m_pHostList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { m_selectionTimer.start(); });
    connect(m_pHostList, &QAbstractItemView::doubleClicked, this, [this] { OnEdit(); });
    m_pHostList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pHostList, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        std::unique_ptr<QMenu> menu(BuildHostMenu());
        menu->exec(m_pHostList->viewport()->mapToGlobal(at));
    });
    m_pHostList->installEventFilter(this);
    connect(m_pHostList, &CSortListCtrl::columnShownChanged, this, [this] {
        SaveHostColumns();
        PostRefresh();
    });
    // RebuildHostList blocks the selection model's signals, so the selection is applied here
    // directly rather than through the timer.
    connect(m_pHostFilter, &QLineEdit::textChanged, this, [this] {
        RebuildHostList();
        ApplySelection();
    });
    auto* findHost = new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), this);
    connect(findHost, &QShortcut::activated, this, [this] {
        m_pHostFilter->setFocus(Qt::ShortcutFocusReason);
        m_pHostFilter->selectAll();
    });
    // Refiltering uses the selected host's current snapshot; with no selected host there is
    // nothing to filter.
    connect(m_pProcessFilter, &QLineEdit::textChanged, this, [this] {
        if (const CHost* host = SelectedHost())
            RefreshProcesses(*host, *host->GetSnapshot());
    });
    m_pProcessList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pProcessList, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // BuildProcessMenu may return no menu, and then nothing is shown.
        std::unique_ptr<QMenu> menu(BuildProcessMenu());
        if (menu != nullptr)
            menu->exec(m_pProcessList->viewport()->mapToGlobal(at));
    });
    connect(m_pAdd, &QPushButton::clicked, this, &CTalvaneDlg::OnAdd);
    connect(m_pEdit, &QPushButton::clicked, this, &CTalvaneDlg::OnEdit);
    connect(m_pRemove, &QPushButton::clicked, this, &CTalvaneDlg::OnRemove);
}

void CTalvaneDlg::resizeEvent(QResizeEvent* event)
{
    // At the design width and above the detail column is as wide as its
    // values need; below it the other columns give way first, then the
    // panel scrolls.
    const int needed = m_pDetailSide->minimumWidth();
    // Traced: needed 300 at width 769 gives shortfall 100 and a minimum of max(160, 200) = 200. At
    // 869 and wider the minimum is the full 300. A panel needing only 120 keeps 120.
    const int shortfall = std::max(0, kDesignWidth - width());
    m_pDetailScroll->setMinimumWidth(std::max(std::min(needed, 160), needed - shortfall));
    CMyDialog::resizeEvent(event);
}

void CTalvaneDlg::ApplyLayoutShares()
{
    // Shares of the window's width: hosts 40, details 30 (memory and disk
    // 15, CPU and net 15), processes 30; without the processes 50 and 50.
    if (m_bProcessesShown) {
        // When hidden, the processes group's stretch stays as last set; a hidden widget takes no
        // room in the layout.
        m_pColumns->setStretchFactor(m_pHostSide, 40);
        m_pColumns->setStretchFactor(m_pDetailScroll, 30);
        m_pColumns->setStretchFactor(m_pProcessGroup, 30);
        setMinimumSize(kSmallestWidth, kSmallestHeight);
    } else {
        m_pColumns->setStretchFactor(m_pHostSide, 50);
        m_pColumns->setStretchFactor(m_pDetailScroll, 50);
        setMinimumSize(kSmallestNarrowWidth, kSmallestHeight);
    }
}

// --- display --------------------------------------------------------------------------

CHost* CTalvaneDlg::SelectedHost() const
{
    // m_nSelectedHost is -1 when not exactly one host is selected, and callers check the result
    // for null.
    return m_core.Session().GetHost(m_nSelectedHost);
}

CHost* CTalvaneDlg::HostOfRow(int row) const
{
    // Row item data is the host's index in the session, written by FillHostRow.
    return m_core.Session().GetHost(static_cast<int>(m_pHostList->Model().GetItemData(row)));
}

QString CTalvaneDlg::FieldText(int id) const
{
    const auto it = m_fields.find(id);
    return it == m_fields.end() ? QString() : it->second->text();
}

void CTalvaneDlg::PostRefresh()
{
    // Queued, so Refresh runs after the current handler returns rather than inside it.
    QMetaObject::invokeMethod(this, &CTalvaneDlg::Refresh, Qt::QueuedConnection);
}

void CTalvaneDlg::PostRebuild()
{
    // Sent through the message path as an HS_REFRESH host status, so OnHostStatus rebuilds the
    // list and reapplies the selection.
    Post({WM_HOSTSTATUS, HS_REFRESH, 0, {}});
}

void CTalvaneDlg::FillHostRow(int row, const CHost& host, int index)
{
    CSortListModel& model = m_pHostList->Model();
    // The Name column is not written here; RefreshNames fills it. Counter columns are written
    // whether shown or hidden.
    model.SetItemData(row, index);
    const bool hasData = host.IsDataAvailable();
    const std::shared_ptr<const CRoundSnapshot> snapshot = host.GetSnapshot();
    const CRoundSnapshot& values = *snapshot;
    for (int c = HC_CPU; c < HC_COUNT; ++c) {
        const int counter = kHostColumns[c].counter;
        // Status reads Connected whenever data is available, and otherwise shows the host's status
        // text. Without data, counter cells are empty and sort as unknown.
        if (c == HC_STATUS)
            model.SetCell(row, c, hasData ? QStringLiteral("Connected") : Q(host.GetStatusText()));
        else if (hasData)
            model.SetCell(row, c, Q(values.GetCurrentText(static_cast<CounterType>(counter), 0)),
                          RawValue(values, counter));
        else
            model.SetCell(row, c, QString(), kUnknownKey);
    }
    // The icon is set in steps, each later one overriding the earlier: data, waiting or off; then
    // firing; then maintenance, but only when nothing fires.
    if (hasData) {
        model.SetIcon(row, ResourceIcon(IDI_HOST_DATA));
        model.SetCell(row, 1, Q(values.GetCurrentText(static_cast<CounterType>(m_nDisplay), 0)),
                      RawValue(values, m_nDisplay));
    } else {
        model.SetIcon(row, ResourceIcon(host.IsRunning() ? IDI_HOST_WAIT : IDI_HOST_OFF));
        // A host without values has no value to sort by either.
        model.SetCell(row, 1, Q(host.GetStatusText()), kUnknownKey);
    }
    const QString warning = FiringWarning(host, m_core.Session().GetRules());
    model.SetRowWarning(row, warning);
    if (!warning.isEmpty())
        model.SetIcon(row, ResourceIcon(IDI_HOST_FIRING));

    // Maintenance: the mark (unless firing) and the window's end in the tooltip.
    const QString maintenance = MaintenanceNote(host, std::time(nullptr));
    model.SetRowNote(row, maintenance);
    if (!maintenance.isEmpty() && warning.isEmpty())
        model.SetIcon(row, ResourceIcon(IDI_HOST_MAINTENANCE));
    // This comes last, so a paused host shows the pause text in the Value column even with data
    // and sorts as unknown.
    if (host.IsMaintenancePaused())
        model.SetCell(row, 1, QStringLiteral("Paused for maintenance"), kUnknownKey);
}

void CTalvaneDlg::Refresh()
{
    // After shutdown has begun, queued refreshes that still arrive return here without touching
    // the lists or tray.
    if (m_bShutDown)
        return;
    CSession& session = m_core.Session();
    CSortListModel& hostModel = m_pHostList->Model();
    // Existing rows are rewritten in place; adding or removing rows is left to RebuildHostList.
    for (int row = 0; row < hostModel.rowCount(); ++row) {
        const int index = static_cast<int>(hostModel.GetItemData(row));
        if (const CHost* host = session.GetHost(index))
            FillHostRow(row, *host, index);
    }
    // Resorted every pass, since rows sorted by a value column may move as values change.
    hostModel.Resort();
    FitHostValueColumn();

    const std::vector<CHost*> hosts = session.GetHosts();
    if (hosts.empty()) {
        m_pTray->SetTooltip(Str(IDS_APP_TITLE));
    } else {
        // The tooltip counts hosts with data out of all hosts, for example 2 of 5.
        int withData = 0;
        for (const CHost* host : hosts)
            withData += host->IsDataAvailable() ? 1 : 0;
        m_pTray->SetTooltip(StrArg(IDS_MONITORING, withData, static_cast<int>(hosts.size())));
    }

    m_core.Tick();

    const CHost* host = SelectedHost();
    // The detail panel and processes are rewritten only for a selected host with data; otherwise
    // they keep what ApplySelection or ClearDetail left.
    if (host != nullptr && host->IsDataAvailable()) {
        // One round for the whole panel.
        const std::shared_ptr<const CRoundSnapshot> values = host->GetSnapshot();
        m_pAverage->setText(Q(values->GetAveragePeriodText()));
        RefreshDetail(*host, *values);
        RefreshProcesses(*host, *values);
    }
    RefreshCharts();
}

void CTalvaneDlg::FitHostValueColumn()
{
    // Status texts ("Disconnected...") are wider than most values.
    m_pHostList->FitColumn(1, static_cast<int>(kHostValueWidth * m_fHScale));
}

void CTalvaneDlg::RefreshDetail(const CHost& host, const CRoundSnapshot& values)
{
    // position picks the instance. Only the CPU load follows the CPU box; processes, threads and
    // memory use 0; disk and net fields follow their boxes. With the disk box at 1, Read, Write
    // and Free all show instance 1.
    const bool average = host.m_view.m_bCheckAverage != 0;
    for (const DetailField& field : kDetailFields) {
        int position = 0;
        if (field.resource == RT_CPU && field.counter == CT_LOAD)
            position = host.m_view.m_nComboCpu;
        else if (field.resource == RT_DISK)
            position = host.m_view.m_nComboDisk;
        else if (field.resource == RT_NET)
            position = host.m_view.m_nComboNet;
        const std::string text = average ? values.GetAverageText(field.counter, position)
                                         : values.GetCurrentText(field.counter, position);
        m_fields[field.id]->setText(Q(text));
        // The sparkline spans kSparklineSeconds ending now inclusive, from now-299 to now. A
        // negative position is asked of the history as 0.
        const std::int64_t now = std::time(nullptr);
        m_sparklines[field.id]->SetSeries(
            host.GetHistory().GetSeconds(history::ValueOf(field.counter),
                                         static_cast<std::uint32_t>(std::max(position, 0)),
                                         now - kSparklineSeconds + 1, now),
            now - kSparklineSeconds + 1, now);
    }
    // Uptime is not a counter field, so it is written apart from the loop; field 1145 belongs to
    // the Session box.
    m_fields[1145]->setText(Q(values.GetUptimeText()));
}

void CTalvaneDlg::RefreshProcesses(const CHost& host, const CRoundSnapshot& round)
{
    // A source without a process list says so where the filter goes.
    const bool missing = host.IsProcessListMissing();
    // isEnabled() equal to missing means the filter shows the wrong state, so it is switched only
    // on a change. A host that has lost its list also has its rows emptied.
    if (m_pProcessFilter->isEnabled() == missing) {
        m_pProcessFilter->setEnabled(!missing);
        m_pProcessFilter->setPlaceholderText(missing ? QStringLiteral("No process list: the "
                                                                      "host's exporter has none")
                                                     : QStringLiteral("Filter processes"));
        if (missing)
            m_pProcessList->Model().SetRowCount(0);
    }
    // With no process values yet, or the panel hidden, the rows stay as they are.
    if (!host.IsProcessListAvailable() || !m_bProcessesShown)
        return;
    const std::vector<std::string>& names = round.m_aProcessNames;
    const std::vector<std::uint64_t>& values = round.m_aProcessValues;
    const std::vector<std::uint64_t>& ids = round.m_aProcessIds;
    const QString filter = m_pProcessFilter->text().trimmed();
    const bool local = IsSelectedHostLocal();
    // The scroll position and selection are restored after the rewrite, and painting is off so
    // half-written rows never show.
    const int top = m_pProcessList->verticalScrollBar()->value();
    m_pProcessList->setUpdatesEnabled(false);
    CSortListModel& model = m_pProcessList->Model();
    // Rows are rewritten by position: the selection follows its process,
    // known by name and occurrence (the k-th process of that name).
    const ProcessKey selected = SelectedProcess();
    // Rows hold the listed processes the filter keeps; the item data stays
    // the position in the host's listing.
    std::vector<int> listed;
    // listed holds listing positions in order. For example, names a, b, ab with filter "a" give
    // rows 0 and 1 with item data 0 and 2.
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        if (filter.isEmpty() ||
            Q(names[static_cast<std::size_t>(i)]).contains(filter, Qt::CaseInsensitive))
            listed.push_back(i);
    }
    model.SetRowCount(static_cast<int>(listed.size()));
    std::map<std::uint64_t, QString> users;
    for (int row = 0; row < static_cast<int>(listed.size()); ++row) {
        const int i = listed[static_cast<std::size_t>(row)];
        const auto at = static_cast<std::size_t>(i);
        model.SetItemData(row, i);
        model.SetCell(row, PC_NAME, Q(names[at]));
        // The value and id lists may be shorter than the names. Missing entries count as unknown,
        // and the PID text is then empty.
        const std::uint64_t value = at < values.size() ? values[at] : counters::kUnknownValue;
        model.SetCell(row, PC_VALUE, Q(round.GetProcessValueText(i)), SortKeyOf(value));
        const std::uint64_t id = at < ids.size() ? ids[at] : counters::kUnknownValue;
        const bool known = !counters::IsUnknownValue(id);
        model.SetCell(row, PC_PID, known ? QString::number(id) : QString(), SortKeyOf(id));
        QString user;
        // Owners are looked up only for the local host; other hosts' rows get an empty user.
        if (local && known) {
            user = ProcessUser(id);
            users[id] = user;
        }
        model.SetCell(row, PC_USER, user);
    }
    // Owners of processes that have gone are forgotten (their IDs come back).
    if (local && filter.isEmpty())
        m_processUsers = std::move(users);
    model.Resort();
    SelectProcess(selected);
    m_pProcessList->setUpdatesEnabled(true);
    m_pProcessList->verticalScrollBar()->setValue(top);
}

QString CTalvaneDlg::ProcessUser(std::uint64_t pid)
{
    // Only a non-empty cached name counts as a hit. An empty result is stored but asked again next
    // time, so a failed lookup is retried.
    const auto known = m_processUsers.find(pid);
    if (known != m_processUsers.end() && !known->second.isEmpty())
        return known->second;
    QString user = Q(platform::GetProcessUser(static_cast<int>(pid)));
    m_processUsers[pid] = user;
    return user;
}

// occurrence counts rows of the same name with a smaller listing position. Rows named svc at
// positions 4, 5 and 9, with 9 selected, give occurrence 2. Not exactly one selected row gives an
// empty name, which SelectProcess ignores.
CTalvaneDlg::ProcessKey CTalvaneDlg::SelectedProcess() const
{
    const std::vector<int> rows = m_pProcessList->GetSelectedRows();
    if (rows.size() != 1)
        return {};
    const CSortListModel& model = m_pProcessList->Model();
    ProcessKey key;
    key.name = model.GetText(rows.front(), 0);
    const std::int64_t position = model.GetItemData(rows.front());
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.GetText(row, 0) == key.name && model.GetItemData(row) < position)
            ++key.occurrence;
    }
    return key;
}

void CTalvaneDlg::SelectProcess(const ProcessKey& key)
{
    if (key.name.isEmpty())
        return;
    // Positions follow the listing, where equal names are neighbours: the
    // k-th occurrence is the row with the k-th smallest position.
    const CSortListModel& model = m_pProcessList->Model();
    std::vector<std::pair<std::int64_t, int>> matches;
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.GetText(row, 0) == key.name)
            matches.emplace_back(model.GetItemData(row), row);
    }
    std::sort(matches.begin(), matches.end());
    // When the name has gone, the selection is cleared. With fewer matches than the occurrence,
    // the last match is taken: occurrence 2 with two matches picks index 1.
    if (matches.empty()) {
        m_pProcessList->SelectRows({});
        return;
    }
    const auto at = std::min(static_cast<std::size_t>(key.occurrence), matches.size() - 1);
    const std::vector<int> rows{matches[at].second};
    // Left alone when already right, so the selection is not set again on every pass.
    if (m_pProcessList->GetSelectedRows() != rows)
        m_pProcessList->SelectRows(rows);
}

// The selection model's signals are blocked while the rows are cleared and rebuilt, so the
// selection timer is not started. m_nSelectedHost is kept, and its row is selected again if the
// filter keeps it.
void CTalvaneDlg::RebuildHostList()
{
    CSession& session = m_core.Session();
    const std::vector<CHost*> hosts = session.GetHosts();
    const int top = m_pHostList->verticalScrollBar()->value();
    m_pHostList->setUpdatesEnabled(false);
    {
        const QSignalBlocker blocker(m_pHostList->selectionModel());
        m_pHostList->selectionModel()->clearSelection();
        CSortListModel& model = m_pHostList->Model();
        std::vector<int> listed;
        // Rows hold, as item data, the session indexes of the hosts the filter keeps.
        for (int i = 0; i < static_cast<int>(hosts.size()); ++i) {
            if (MatchesHostFilter(*hosts[static_cast<std::size_t>(i)]))
                listed.push_back(i);
        }
        model.SetRowCount(static_cast<int>(listed.size()));
        for (std::size_t row = 0; row < listed.size(); ++row)
            FillHostRow(static_cast<int>(row), *hosts[static_cast<std::size_t>(listed[row])],
                        listed[row]);
        model.Resort();
    }
    // RefreshNames fills the Name column, which FillHostRow leaves alone, and resorts by it.
    RefreshNames();
    FitHostValueColumn();
    m_pHostList->setUpdatesEnabled(true);
    m_pHostList->verticalScrollBar()->setValue(top);
    {
        const QSignalBlocker blocker(m_pHostList->selectionModel());
        for (int row = 0; row < m_pHostList->Model().rowCount(); ++row) {
            if (m_pHostList->Model().GetItemData(row) == m_nSelectedHost) {
                m_pHostList->SelectRows({row});
                break;
            }
        }
    }
    m_pHostList->viewport()->update();
    // Hosts whose address is not known yet resolve it, so ShowIP can show it.
    for (CHost* host : hosts) {
        if (!host->IsRunning() && host->GetAddress().empty())
            host->StartThread(CM_RESOLVE);
    }
}

bool CTalvaneDlg::MatchesHostFilter(const CHost& host) const
{
    const QString filter = m_pHostFilter->text().trimmed();
    if (filter.isEmpty())
        return true;
    // Both are trimmed-filter substring tests, ignoring case; "web" matches a host named Web01 or
    // any address containing it.
    return Q(host.GetHostName()).contains(filter, Qt::CaseInsensitive) ||
           Q(host.GetAddress()).contains(filter, Qt::CaseInsensitive);
}

void CTalvaneDlg::SaveHostColumns() const
{
    // Only optional columns are saved, by key. An empty list hides all of them on the next start,
    // since BuildLayout hides every key it does not find.
    std::vector<std::string> names;
    for (int c = HC_CPU; c < HC_COUNT; ++c) {
        if (m_pHostList->IsColumnShown(c))
            names.push_back(kHostColumns[c].key);
    }
    WriteShownColumns(kKeyMainWindow, names);
}

void CTalvaneDlg::RefreshNames()
{
    const bool showIp = AppSettings().Get().m_bShowIP != 0;
    CSortListModel& model = m_pHostList->Model();
    for (int row = 0; row < model.rowCount(); ++row) {
        const CHost* host = HostOfRow(row);
        if (host == nullptr)
            continue;
        const std::string address = host->GetAddress();
        // With Show IP on, a known address replaces the name; a host with no address yet shows its
        // name.
        model.SetCell(row, 0, Q(showIp && !address.empty() ? address : host->GetHostName()));
    }
    model.Resort();
}

void CTalvaneDlg::EnableDetail(bool enable)
{
    for (QWidget* widget : m_aDetailWidgets)
        widget->setEnabled(enable);
    m_pEdit->setEnabled(enable);
    m_pRemove->setEnabled(enable);
    m_pReset->setEnabled(enable);
    m_pAverage->setEnabled(enable);
    m_pProcessGroup->setEnabled(enable);
}

void CTalvaneDlg::ClearDetail()
{
    EnableDetail(false);
    {
        // Signals are blocked while controls are reset, so no handler reacts to the cleared state.
        const QSignalBlocker average(m_pAverage);
        m_pAverage->setChecked(false);
    }
    m_pAverage->setText(QStringLiteral("Average values"));
    {
        const QSignalBlocker process(m_pProcessCombo);
        m_pProcessCombo->setCurrentIndex(0);
    }
    m_pProcessList->Model().Clear();
    for (QComboBox* box : {m_pCpuCombo, m_pDiskCombo, m_pNetCombo}) {
        const QSignalBlocker blocker(box);
        box->clear();
    }
    for (auto& [id, field] : m_fields)
        field->clear();
    for (auto& [id, line] : m_sparklines)
        line->Clear();
}

void CTalvaneDlg::ApplySelection()
{
    // Stopped in case this is called directly, so a pending timer does not apply the selection a
    // second time.
    m_selectionTimer.stop();
    const std::vector<int> rows = m_pHostList->GetSelectedRows();
    // A single host with data fills the panel. A single host without data clears it but leaves
    // Edit and Remove enabled. No rows or several rows set -1, with Remove enabled whenever at
    // least one row is selected.
    if (rows.size() == 1) {
        m_nSelectedHost = static_cast<int>(m_pHostList->Model().GetItemData(rows.front()));
        CHost* host = SelectedHost();
        if (host != nullptr && host->IsDataAvailable()) {
            EnableDetail(true);
            const auto fill = [](QComboBox* box, const std::vector<std::string>& names,
                                 int selection) {
                const QSignalBlocker blocker(box);
                box->clear();
                for (const std::string& name : names)
                    box->addItem(Q(name));
                // A stored index beyond the names falls back to 0. A box with fewer than two
                // entries is disabled, as there is nothing to choose.
                box->setCurrentIndex(selection < box->count() ? selection : 0);
                box->setEnabled(box->count() >= 2);
            };
            fill(m_pCpuCombo, host->GetCPUNames(), host->m_view.m_nComboCpu);
            fill(m_pDiskCombo, host->GetDiskNames(), host->m_view.m_nComboDisk);
            fill(m_pNetCombo, host->GetNetNames(), host->m_view.m_nComboNet);
            {
                const QSignalBlocker blocker(m_pAverage);
                m_pAverage->setChecked(host->m_view.m_bCheckAverage != 0);
            }
            {
                const QSignalBlocker blocker(m_pProcessCombo);
                m_pProcessCombo->setCurrentIndex(host->m_view.m_nComboProcesses);
            }
            // The previous host's rows are dropped; the Refresh posted below refills them for this
            // host.
            m_pProcessList->Model().Clear();
            m_fields[1011]->setText(Q(host->GetSnapshot()->GetBootTimeText()));
            m_fields[1135]->setText(Q(host->GetOsName()));
            m_fields[1142]->setText(Q(host->GetOsVersion()));
            m_fields[1136]->setText(Q(host->GetInstallDate()));
            m_fields[1139]->setText(Q(host->GetBiosDate()));
        } else {
            ClearDetail();
            m_pEdit->setEnabled(true);
            m_pRemove->setEnabled(true);
        }
    } else {
        m_nSelectedHost = -1;
        ClearDetail();
        m_pRemove->setEnabled(!rows.empty());
    }
    // Process collection follows the selection, so only the newly selected host lists processes.
    UpdateProcessCollection();
    PostRefresh();
}

void CTalvaneDlg::UpdateProcessCollection()
{
    const std::vector<CHost*> hosts = m_core.Session().GetHosts();
    // Only the selected host's process list is on, and only while the panel shows and the window
    // is not hidden in the tray; every other host's is turned off.
    for (int i = 0; i < static_cast<int>(hosts.size()); ++i)
        hosts[static_cast<std::size_t>(i)]->EnableProcessList(
            m_bProcessesShown && !m_bHiddenInTray && i == m_nSelectedHost);
}

void CTalvaneDlg::ShowProcessesPanel(bool show)
{
    if (show == m_bProcessesShown)
        return;
    // The size is kept so toggling the panel only grows the window up to the new minimum. Hiding
    // it at width 450 keeps 450; showing it at 420 grows the window to 480.
    const QSize size = this->size();
    setUpdatesEnabled(false);
    m_bProcessesShown = show;
    m_pProcessGroup->setVisible(show);
    ApplyLayoutShares();
    UpdateProcessCollection();
    resize(size.expandedTo(minimumSize()));
    setUpdatesEnabled(true);
    update();
}

void CTalvaneDlg::OpenStartSession(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    // An unreadable file only prints a note, and the session stays as it was.
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "The example session %s cannot be read: nothing is watched.\n",
                     path.c_str());
        return;
    }
    const QByteArray text = file.readAll();
    // Untitled: a Save asks for a name instead of changing the example.
    CSession& session = m_core.Session();
    // A nonzero result leaves the session as opened, without connecting.
    if (session.OpenFromText(
            std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
            std::string()) != 0)
        return;
    session.ConnectAll();
}

// --- status messages ------------------------------------------------------------------

void CTalvaneDlg::Post(const platform::AppMessage& message)
{
    // Dropped by Qt when the window is gone before the queue gets to it.
    QMetaObject::invokeMethod(
        this, [this, message] { HandleAppMessage(message); }, Qt::QueuedConnection);
}

void CTalvaneDlg::Send(const platform::AppMessage& message)
{
    // The handler runs on the GUI thread while this thread waits. If that call fails, only an
    // error message is kept, on stderr.
    if (!CallOnGuiThread([&] { HandleAppMessage(message); }) && message.id == WM_SHOWERROR)
        std::fprintf(stderr, "%s\n", message.text.c_str());
}

void CTalvaneDlg::HandleAppMessage(const platform::AppMessage& message)
{
    // Messages with any other id are ignored.
    if (message.id == WM_HOSTSTATUS)
        OnHostStatus(message);
    else if (message.id == WM_SHOWERROR)
        ShowError(message.text);
    else if (message.id == WM_COMMAND)
        RunCommand(static_cast<int>(message.wParam));
}

void CTalvaneDlg::OnHostStatus(const platform::AppMessage& message)
{
    if (m_bShutDown)
        return;
    // The core interprets the message first; the window then updates its display from the event it
    // returns.
    const HostStatusEvent event = m_core.OnHostStatus(message);
    if (event.nStatus == HS_REFRESH) {
        const bool wasEmpty = m_pHostList->Model().rowCount() == 0;
        RebuildHostList();
        // A session of one host that was just opened shows that host.
        if (wasEmpty && m_pHostList->Model().rowCount() == 1 && !m_core.Session().IsModified()) {
            // Blocked so that the ApplySelection just below is the only one applied.
            const QSignalBlocker blocker(m_pHostList->selectionModel());
            m_pHostList->SelectRows({0});
        }
        ApplySelection();
        return;
    }
    if (event.pHost == nullptr)
        return; // a host that has left the session, or a host editor's test run
    // This tells whether any host is selected, not whether it is this event's host, so any host's
    // change refreshes the panel.
    const bool selected = m_nSelectedHost != -1;
    switch (event.nStatus) {
    case HS_INITIALIZING:
    case HS_CONNECTING:
    case HS_DISCONNECTING:
        if (selected)
            PostRefresh();
        break;
    // Once initialized, names and resource lists are known, so the selection is applied again to
    // refill the boxes and fields.
    case HS_INITIALIZED:
        RefreshNames();
        if (selected)
            ApplySelection();
        break;
    case HS_QUERYING:
        RefreshNames();
        if (selected)
            PostRefresh();
        break;
    case HS_DATA_AVAILABLE:
    case HS_DISCONNECTED:
        if (selected)
            ApplySelection();
        break;
    case HS_FAILED:
        ShowFailureBalloon(*event.pHost);
        if (selected)
            ApplySelection();
        break;
    case HS_REFRESH:
    case HS_PROCESSES_AVAILABLE:
        break;
    }
}

void CTalvaneDlg::ShowFailureBalloon(const CHost& host)
{
    // Nothing is shown when balloon tips are off in the settings.
    if (AppSettings().Get().m_bBalloonTips == 0)
        return;
    const RunFailure result = host.GetRunFailure();
    std::string text = GetFailureText(result, host.GetHostName());
    std::string title = GetFailureTitle(result);
    if (text.empty()) {
        // A run that failed while closing: the general failure.
        text = StrArg(57363, host.GetHostName()).toStdString();
        title = LoadString(57364);
    }
    // The host's last logged reason is appended, and when a reconnect is scheduled, its retry text
    // as well.
    text += reasons::Tail(reasons::LastReason(host.m_log));
    const int delay = host.GetReconnectDelay();
    if (delay != 0)
        text += "\n" + GetRetryText(delay);
    m_pTray->ShowBalloon(text, title, platform::NIIF_ERROR, 10);
}

} // namespace ui
