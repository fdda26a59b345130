/*
 * Shows a trace route to one address in a sortable list and lets the user run it again. The
 * constructor builds the list and buttons, sizes the columns and starts the first trace. Each
 * trace event is queued to the user-interface thread, where it rebuilds the rows from the hops.
 * Refresh retires the running trace and starts a new one under a higher generation, so late events
 * from the old trace are dropped. A 250 ms timer destroys retired traces once they are done.
 */
#include "ui/traceroutedlg.h"

#include "app/traceroutecommand.h"
#include "engine/collectorsettings.h"
#include "persist/appsettings.h"
#include "persist/windowstate.h"
#include "platform/prompt.h"
#include "ui/sortlist.h"
#include "ui/strings.h"

#include <QHBoxLayout>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ui {

namespace {

constexpr int kDesignWidth = 520;
constexpr int kDesignHeight = 360;
constexpr int kReapIntervalMs = 250;
constexpr const char* kSettingsKey = "Settings\\Trace Route";

} // namespace

CTraceRouteDlg::CTraceRouteDlg(const std::string& address, QWidget* parent,
                               const platform::CIcmpEcho& echo,
                               const platform::TraceOptions& options)
    : CMyDialog(kSettingsKey, parent), m_strAddress(address), m_echo(echo), m_options(options)
{
    auto* layout = new QVBoxLayout(this);
    m_pList = SetCtrlId(new CSortListCtrl(this), 1171);
    layout->addWidget(m_pList, 1);
    auto* buttons = new QHBoxLayout;
    auto* refresh = SetCtrlId(new QPushButton(QStringLiteral("Refresh"), this), 1172);
    // Only Close is the default, so Enter closes the window instead of restarting the trace.
    refresh->setAutoDefault(false);
    auto* close = SetCtrlId(new QPushButton(QStringLiteral("Close"), this), 1);
    close->setDefault(true);
    buttons->addWidget(refresh);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(refresh, &QPushButton::clicked, this, &CTraceRouteDlg::OnRefresh);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    resize(kDesignWidth, kDesignHeight);
    // Widths scale with the width resize actually reached: at 650 pixels the scale is 1.25, and
    // 150 becomes 187. Saved widths read afterwards replace these.
    const double scale = static_cast<double>(width()) / kDesignWidth;
    const auto scaled = [scale](int units) { return static_cast<int>(units * scale); };
    const auto& titles = TraceColumnTitles();
    std::vector<CSortListModel::Column> columns;
    for (std::size_t i = 0; i < titles.size(); ++i)
        columns.push_back({QString::fromUtf8(titles[i]), i >= 3 ? Qt::AlignRight : Qt::AlignLeft,
                           i == 0 || i >= 3});
    std::vector<int> widths = {scaled(40), scaled(150), scaled(120),
                               scaled(55), scaled(55),  scaled(55)};
    ReadColumnWidths(kSettingsKey, widths);
    m_pList->SetColumns(columns, widths);
    m_pList->SetColumnShares({0, 60, 40, 0, 0, 0});
    m_pList->SetEmptyText(Str(57399));
    m_pList->SetGridLines(AppSettings().Get().m_bGridLines != 0);
    ApplyTooltips();
    RestorePlacement();
    setWindowTitle(QStringLiteral("Trace Route [%1]").arg(QString::fromStdString(address)));

    m_reapTimer.setInterval(kReapIntervalMs);
    connect(&m_reapTimer, &QTimer::timeout, this, &CTraceRouteDlg::DeleteEndedTraces);
    StartTrace();
}

CTraceRouteDlg::~CTraceRouteDlg()
{
    SavePlacement();
    std::vector<int> widths;
    for (int column = 0; column < m_pList->Model().columnCount(); ++column)
        widths.push_back(m_pList->columnWidth(column));
    WriteColumnWidths(kSettingsKey, widths);
    // Each destructor stops and joins its trace; nothing calls into this
    // window afterwards.
    if (m_pTrace)
        m_pTrace->Stop();
    for (auto& retired : m_aRetired)
        retired->Stop();
    m_pTrace.reset();
    m_aRetired.clear();
}

void CTraceRouteDlg::StartTrace()
{
    // The callback carries this number, so OnTraceEvent can drop events from a trace that has
    // since been replaced.
    const unsigned generation = ++m_nGeneration;
    m_pTrace = std::make_unique<platform::CTraceRoute>(
        m_echo, [] { ApplyThreadPriority(CollectorThreadPriority()); });
    m_pList->Model().Clear();
    m_pTrace->Start(
        m_strAddress,
        [this, generation](unsigned event, long) {
            // The callback runs on the trace's thread; the queued call moves the work to the
            // user-interface thread.
            QMetaObject::invokeMethod(
                this, [this, generation, event] { OnTraceEvent(generation, event); },
                Qt::QueuedConnection);
        },
        m_options);
}

void CTraceRouteDlg::OnRefresh()
{
    if (m_pTrace) {
        m_pTrace->Stop();
        // The old trace is kept until IsDone, so its destruction, which joins its thread, happens
        // in DeleteEndedTraces.
        m_aRetired.push_back(std::move(m_pTrace));
        m_reapTimer.start();
    }
    StartTrace();
}

bool CTraceRouteDlg::IsTraceDone() const
{
    return !m_pTrace || m_pTrace->IsDone();
}

void CTraceRouteDlg::OnTraceEvent(unsigned generation, unsigned event)
{
    if (generation != m_nGeneration)
        return;
    // The error message is followed by reject, which ends the window.
    if (event == platform::TE_UNRESOLVED) {
        platform::Prompt().Ask(StrArg(57400, m_strAddress).toStdString(),
                               platform::MB_OK | platform::MB_ICONERROR);
        reject();
        return;
    }
    Rebuild();
}

void CTraceRouteDlg::Rebuild()
{
    const std::vector<platform::CTraceHop> hops = m_pTrace->GetHops();
    CSortListModel& model = m_pList->Model();
    model.SetRowCount(static_cast<int>(hops.size()));
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const platform::CTraceHop& hop = hops[i];
        const auto cells = TraceRowTexts(hop);
        const auto row = static_cast<int>(i);
        // Columns 1 and 2 hold 0 here, which is never used because those cells are set as text
        // only.
        const std::int64_t keys[] = {hop.m_nHop, 0, 0, hop.m_nMin, hop.m_nAvg, hop.m_nMax};
        for (std::size_t column = 0; column < cells.size(); ++column) {
            const QString text = QString::fromStdString(cells[column]);
            if (column == 0 || column >= 3)
                model.SetCell(row, static_cast<int>(column), text, keys[column]);
            else
                model.SetCell(row, static_cast<int>(column), text);
        }
    }
}

void CTraceRouteDlg::DeleteEndedTraces()
{
    // Once no retired traces are left, the timer stops until the next Refresh starts it again.
    std::erase_if(m_aRetired, [](const auto& trace) { return trace->IsDone(); });
    if (m_aRetired.empty())
        m_reapTimer.stop();
}

} // namespace ui
