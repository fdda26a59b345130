/*
 * Builds a dialog that charts one counter of one host over a chosen range. The constructor lays
 * out the range, row, band and export controls around a CChartView and wires them to SetRange,
 * SetOverlay, ResetSpan and the export handlers. Refresh checks that the host is still in the
 * session and has data. Fetch then reads 1-second or 1-minute samples per instance from the host's
 * history, derives threshold lines and firing marks from the session's rules and the host's log,
 * and hands all of it to the view. The span lives in m_tFrom/m_tTo: while m_bFollow is set, each
 * Fetch moves it to end at the present, and a zoom or pan clears m_bFollow.
 */
#include "ui/chartwindow.h"

#include "alerts/host.h"
#include "alerts/trigger.h"
#include "alerts/triggerstate.h"
#include "engine/activitylog.h"
#include "engine/history.h"
#include "persist/session.h"
#include "platform/counters/counters.h"
#include "platform/prompt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>

namespace ui {

namespace {

// The key handed to CMyDialog; RestorePlacement and SavePlacement work on the placement kept under
// it.
constexpr const char* kKeyChartWindow = "Settings\\Chart";
// Bytes per megabyte; a CT_FREE threshold in bytes is divided by it to match that counter's
// Megabytes unit.
constexpr std::uint64_t kMegabyte = 1048576;

// The unit the view formats a counter's values in; a value outside the switch falls back to Count.
CChartView::Unit UnitOf(CounterType counter)
{
    switch (counter) {
    case CT_LOAD:
    case CT_PAGEFILE:
        return CChartView::Unit::Percent;
    case CT_PROCESSES:
    case CT_THREADS:
    case CT_PAGES:
        return CChartView::Unit::Count;
    case CT_USED:
        return CChartView::Unit::Bytes;
    case CT_FREE:
        return CChartView::Unit::Megabytes;
    case CT_READ:
    case CT_WRITE:
    case CT_RECEIVE:
    case CT_SEND:
        return CChartView::Unit::ByteRate;
    case CT_LINK:
        return CChartView::Unit::BitRate;
    }
    return CChartView::Unit::Count;
}

// The resource whose instances a value has; nothing for a value of the
// whole host.
std::optional<ResourceType> InstancesOf(CounterType counter)
{
    // A result makes the rows box usable and makes Fetch build one series per instance name; the
    // counters that reach default (processes, threads, used, pages, page file) get a single
    // series.
    switch (counter) {
    case CT_LOAD:
        return RT_CPU;
    case CT_READ:
    case CT_WRITE:
    case CT_FREE:
        return RT_DISK;
    case CT_RECEIVE:
    case CT_SEND:
    case CT_LINK:
        return RT_NET;
    default:
        return std::nullopt;
    }
}

// A rule's threshold in the chart's values; nothing when the rule compares
// another quantity (a percentage where the chart shows rates or sizes).
std::optional<double> ChartThreshold(const CRule& rule, std::uint64_t threshold)
{
    // Rate counters drop a percentage rule, since their chart shows bytes per second; load, page
    // file and the counts pass the threshold through unchanged, percent or not.
    const bool percent = rule.m_nValueType == VT_PERCENT;
    switch (rule.m_nCounter) {
    case CT_READ:
    case CT_WRITE:
    case CT_RECEIVE:
    case CT_SEND:
        if (percent)
            return std::nullopt;
        break;
    case CT_FREE:
        if (percent)
            return std::nullopt;
        // Bytes to megabytes, e.g. a threshold of 524288000 gives a line at 500.0.
        return static_cast<double>(threshold) / static_cast<double>(kMegabyte);
    default:
        break;
    }
    return static_cast<double>(threshold);
}

// Samples the counters layer marks as unknown become CChartView::kUnknown, so the view and the CSV
// can tell them from real values.
double Known(std::uint64_t value)
{
    return counters::IsUnknownValue(value) ? CChartView::kUnknown : static_cast<double>(value);
}

// Quotes a field only when it holds a comma, a quote or a newline, doubling inner quotes: a"b,c
// becomes "a""b,c".
QString CsvField(const QString& text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// NaN gives an empty field; whole values below 9.0e15 (where a double still holds every integer
// exactly) print without decimals, so 1048576.0 gives "1048576"; anything else gets two decimals,
// so 0.5 gives "0.50".
QString NumberText(double value)
{
    if (std::isnan(value))
        return {};
    if (value == std::floor(value) && std::fabs(value) < 9.0e15)
        return QString::number(static_cast<qint64>(value));
    return QString::number(value, 'f', 2);
}

} // namespace

// Used for the window title, for the name of a single series and for the proposed export file
// names; an unlisted counter gives an empty title.
QString CChartWindow::CounterTitle(CounterType counter)
{
    switch (counter) {
    case CT_LOAD:
        return QStringLiteral("Load");
    case CT_PROCESSES:
        return QStringLiteral("Processes");
    case CT_THREADS:
        return QStringLiteral("Threads");
    case CT_READ:
        return QStringLiteral("Read");
    case CT_WRITE:
        return QStringLiteral("Write");
    case CT_FREE:
        return QStringLiteral("Free");
    case CT_USED:
        return QStringLiteral("Used");
    case CT_PAGES:
        return QStringLiteral("Pages/s");
    case CT_PAGEFILE:
        return QStringLiteral("Page file");
    case CT_RECEIVE:
        return QStringLiteral("Receive");
    case CT_SEND:
        return QStringLiteral("Send");
    case CT_LINK:
        return QStringLiteral("Link speed");
    }
    return {};
}

// The host name is copied here so that HostInSession can later notice when the pointer no longer
// names the same host.
CChartWindow::CChartWindow(CSession& session, const CHost& host, CounterType counter,
                           QWidget* parent)
    : CMyDialog(kKeyChartWindow, parent), m_session(session), m_pHost(&host),
      m_strHostName(host.GetHostName()), m_nCounter(counter)
{
    // Qt::Window makes the dialog a top-level window with its own minimise, maximise and close
    // buttons.
    setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    setWindowTitle(QStringLiteral("%1 - %2").arg(QString::fromStdString(m_strHostName),
                                                 CounterTitle(counter)));

    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(QStringLiteral("Range:"), this));
    m_pRange = new QComboBox(this);
    m_pRange->setObjectName(QStringLiteral("chartRange"));
    m_pRange->addItems(
        {QStringLiteral("15 minutes"), QStringLiteral("1 hour"), QStringLiteral("24 hours")});
    bar->addWidget(m_pRange);
    m_pRows = new QCheckBox(QStringLiteral("One row per instance"), this);
    m_pRows->setObjectName(QStringLiteral("chartRows"));
    // Only counters with per-instance series can be split into rows.
    m_pRows->setEnabled(InstancesOf(counter).has_value());
    bar->addWidget(m_pRows);
    m_pBands = new QCheckBox(QStringLiteral("Min-max band"), this);
    m_pBands->setObjectName(QStringLiteral("chartBands"));
    // Bands start on; the box's toggled signal goes straight to the view, without passing through
    // this window.
    m_pBands->setChecked(true);
    m_pBands->setToolTip(QStringLiteral("Ranges of an hour or more show per minute the lowest and "
                                        "highest value around the average"));
    bar->addWidget(m_pBands);
    bar->addStretch(1);
    auto* reset = new QPushButton(QStringLiteral("Whole range"), this);
    reset->setObjectName(QStringLiteral("chartReset"));
    reset->setToolTip(QStringLiteral("Zoom: wheel or drag a range; pan: right button, Shift+drag "
                                     "or the arrow keys"));
    auto* png = new QPushButton(QStringLiteral("Export PNG..."), this);
    png->setObjectName(QStringLiteral("chartPng"));
    auto* csv = new QPushButton(QStringLiteral("Export CSV..."), this);
    csv->setObjectName(QStringLiteral("chartCsv"));
    // Without setAutoDefault(false) one of these buttons could become the dialog's default and be
    // pressed by Enter.
    for (QPushButton* button : {reset, png, csv}) {
        button->setAutoDefault(false);
        bar->addWidget(button);
    }
    layout->addLayout(bar);
    m_pView = new CChartView(this);
    m_pView->setObjectName(QStringLiteral("chartView"));
    layout->addWidget(m_pView, 1);
    m_pStatus = new QLabel(this);
    m_pStatus->setObjectName(QStringLiteral("chartStatus"));
    m_pStatus->setWordWrap(true);
    layout->addWidget(m_pStatus);

    // The combo index is cast to Range, so the item order above must match R_15_MINUTES, R_1_HOUR,
    // R_24_HOURS.
    connect(m_pRange, &QComboBox::currentIndexChanged, this,
            [this](int index) { SetRange(static_cast<Range>(index)); });
    // The box is checked for one row per instance, so overlay is its negation.
    connect(m_pRows, &QCheckBox::toggled, this, [this](bool rows) { SetOverlay(!rows); });
    connect(m_pBands, &QCheckBox::toggled, m_pView, &CChartView::SetBands);
    connect(reset, &QPushButton::clicked, this, &CChartWindow::ResetSpan);
    connect(png, &QPushButton::clicked, this, &CChartWindow::OnExportPng);
    connect(csv, &QPushButton::clicked, this, &CChartWindow::OnExportCsv);
    // A zoom or pan in the view arrives as the new span; the view's own reset request follows the
    // whole range again.
    connect(m_pView, &CChartView::spanChanged, this, &CChartWindow::OnSpanChanged);
    connect(m_pView, &CChartView::spanReset, this, &CChartWindow::ResetSpan);

    // Default size, set before RestorePlacement.
    resize(820, 440);
    RestorePlacement();
    // First fill at once rather than waiting for the next outside refresh.
    Refresh();
}

CChartWindow::~CChartWindow()
{
    SavePlacement();
}

// 900, 3600 or 86400 seconds; an unexpected value falls back to 15 minutes.
std::int64_t CChartWindow::RangeSeconds() const
{
    switch (m_nRange) {
    case R_15_MINUTES:
        return 15 * 60;
    case R_1_HOUR:
        return 60 * 60;
    case R_24_HOURS:
        return 24 * 60 * 60;
    }
    return 15 * 60;
}

// Called from code with a range the combo does not show, it only moves the combo; the emitted
// currentIndexChanged calls back with a matching index, so the update below runs exactly once.
// Choosing a range always returns to following the newest values.
void CChartWindow::SetRange(Range range)
{
    if (m_pRange->currentIndex() != range) {
        m_pRange->setCurrentIndex(range); // comes back here
        return;
    }
    m_nRange = range;
    m_bFollow = true;
    Refresh();
}

// Same round trip as SetRange: the box is checked when overlay is off, so a mismatch toggles it
// and its toggled signal calls back here with the same overlay.
void CChartWindow::SetOverlay(bool overlay)
{
    if (m_pRows->isChecked() == overlay) {
        m_pRows->setChecked(!overlay); // comes back here
        return;
    }
    m_pView->SetOverlay(overlay);
}

void CChartWindow::ResetSpan()
{
    m_bFollow = true;
    Refresh();
}

// Example with a 15-minute range and now 10000: first is 9100; a pan to 8900..9200 keeps the
// 300-second width and is clamped to 9100..9400. A span wider than the range is cut to the range.
void CChartWindow::OnSpanChanged(std::int64_t from, std::int64_t to)
{
    // Zoomed or panned: the span stays where the user put it, within the range.
    const std::int64_t now = std::time(nullptr);
    const std::int64_t first = now - RangeSeconds();
    const std::int64_t span = std::min(to - from, RangeSeconds());
    m_tFrom = std::clamp(from, first, now - span);
    m_tTo = m_tFrom + span;
    m_bFollow = false;
    Refresh();
}

// A pointer still in the list but now carrying another name also counts as gone.
bool CChartWindow::HostInSession() const
{
    const std::vector<CHost*> hosts = m_session.GetHosts();
    return std::find(hosts.begin(), hosts.end(), m_pHost) != hosts.end() &&
           m_pHost->GetHostName() == m_strHostName;
}

void CChartWindow::Refresh()
{
    // The pointer is cleared before closing so that Host() returns null and no later call reads a
    // host that left the session.
    if (!HostInSession()) {
        m_pHost = nullptr;
        m_pView->ShowHint(QStringLiteral("No data"));
        close();
        return;
    }
    // Without data the host's own status text replaces the sample description.
    if (!m_pHost->IsDataAvailable()) {
        m_pView->ShowHint(QStringLiteral("No data"));
        m_pStatus->setText(QString::fromStdString(m_pHost->GetStatusText()));
        return;
    }
    Fetch();
}

void CChartWindow::Fetch()
{
    const CHost& host = *m_pHost;
    // The later of the clock and the newest history time, so samples stamped ahead of the clock
    // still fall inside a following span.
    const std::int64_t now =
        std::max<std::int64_t>(std::time(nullptr), host.GetHistory().GetLastTime());
    if (m_bFollow) {
        m_tFrom = now - RangeSeconds();
        m_tTo = now;
    }
    // Seconds where they reach back to the span's start, minutes otherwise.
    const history::Retention retention = host.GetHistory().GetRetention();
    // Second samples only when they are kept back to the span's start; e.g. a 3600-second
    // retention serves 15 minutes and 1 hour but switches a 24-hour span to minutes, with a step
    // of 60.
    const bool seconds = m_tFrom >= now - static_cast<std::int64_t>(retention.m_nSeconds);
    const int step = seconds ? 1 : 60;

    std::vector<std::string> names;
    const std::optional<ResourceType> resource = InstancesOf(m_nCounter);
    // An empty optional compares unequal to every resource, so whole-host values leave names
    // empty.
    if (resource == RT_CPU)
        names = host.GetCPUNames();
    else if (resource == RT_DISK)
        names = host.GetDiskNames();
    else if (resource == RT_NET)
        names = host.GetNetNames();
    // A whole-host value, or a resource reporting no instance names, gets one series named by the
    // counter title.
    if (names.empty())
        names.push_back(CounterTitle(m_nCounter).toStdString());

    const history::Value value = history::ValueOf(m_nCounter);
    std::vector<CChartView::Series> series(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        CChartView::Series& s = series[i];
        s.name = QString::fromStdString(names[i]);
        // The series index is the instance position the history is queried with.
        const auto position = static_cast<std::uint32_t>(i);
        if (seconds) {
            for (const history::SecondSample& sample :
                 host.GetHistory().GetSeconds(value, position, m_tFrom - 1, m_tTo)) {
                const double v = Known(sample.value);
                // A second sample has one value, so min, avg and max coincide and no band shows.
                s.points.push_back({sample.time, v, v, v});
            }
        } else {
            for (const history::MinuteSample& sample :
                 host.GetHistory().GetMinutes(value, position, m_tFrom - 60, m_tTo))
                s.points.push_back(
                    {sample.time, Known(sample.min), Known(sample.avg), Known(sample.max)});
        }
    }

    // The host's triggers on this value: their thresholds and firings.
    std::vector<CChartView::Threshold> thresholds;
    std::vector<CChartView::Mark> marks;
    // For each drawn trigger: its series, the rule text and its raw resource index, the two parts
    // a log line is matched on.
    struct Bound {
        int series;
        std::string ruleText;
        std::int32_t index;
    };
    std::vector<Bound> bound;
    int skipped = 0;
    const CRuleList& rules = m_session.GetRules();
    for (const CTrigger& trigger : host.m_aTriggers) {
        const std::optional<CRule> rule = rules.RuleById(trigger.m_strRuleId);
        // Skips triggers whose rule is gone, watches another counter or targets another resource
        // type.
        if (!rule || rule->m_nCounter != m_nCounter ||
            trigger.m_nResourceType != rule->m_nResourceType)
            continue;
        // Whole-host values put every trigger on series 0; an index with no series is dropped
        // without counting as skipped.
        const int index = resource ? trigger.m_nResourceIndex : 0;
        if (index < 0 || static_cast<std::size_t>(index) >= series.size())
            continue;
        // Only percentage rules on rate or free-space counters come back empty here; they are
        // counted so the status can mention them.
        const std::optional<double> line = ChartThreshold(*rule, rule->m_nThreshold);
        if (!line) {
            ++skipped;
            continue;
        }
        const std::int32_t state = TriggerStateOf(trigger);
        // A recovering trigger is drawn like a firing one.
        const bool firing = state == TS_FIRING || state == TS_RECOVERING;
        QString text = QString::fromStdString(rule->m_strText);
        if (resource)
            text += QStringLiteral(" (%1)").arg(series[static_cast<std::size_t>(index)].name);
        // A negative state means no state text is appended.
        if (state >= 0)
            text += QStringLiteral(" - ") +
                    QString::fromUtf8(TriggerStateText(static_cast<TriggerState>(state)));
        thresholds.push_back({index, *line, text, firing, false});
        // The clear line is added only for rules that use it, marked as a clear line, and only
        // when its threshold converts too.
        if (rule->m_bClear)
            if (const std::optional<double> clear = ChartThreshold(*rule, rule->m_nClearThreshold))
                thresholds.push_back({index, *clear, QStringLiteral("clear"), firing, true});
        // The raw m_nResourceIndex is kept, since the log text carries that index even for
        // whole-host values.
        bound.push_back({index, rule->m_strText, trigger.m_nResourceIndex});
    }
    if (!bound.empty()) {
        // "Resource '…' (index N) triggered on host '…' (rule: TEXT)" in the
        // host's log; its tick gives the time.
        const std::uint32_t tickNow = CActivityLog::GetTickCount();
        const std::int64_t wallNow = std::time(nullptr);
        // Each match becomes a mark at the entry's age before now; unsigned subtraction keeps the
        // age right across a wrap of the tick counter, e.g. tickNow 5000 and an entry at 2000 give
        // 3000 ms, a mark 3 seconds before wallNow.
        host.m_log.WalkEntries([&](const CLogEntry& entry) {
            const std::string& text = entry.m_strText;
            if (text.find("' triggered on host '") == std::string::npos &&
                text.find(") triggered on host '") == std::string::npos)
                return;
            // Every bound trigger that matches adds its own mark, so two triggers with the same
            // index and rule text both mark one entry.
            for (const Bound& b : bound) {
                const std::string index = "(index " + std::to_string(b.index) + ") triggered";
                const std::string tail = "(rule: " + b.ruleText + ")";
                // The entry must name the index and end exactly with "(rule: TEXT)".
                if (text.find(index) == std::string::npos || text.size() < tail.size() ||
                    text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
                    continue;
                const std::uint32_t age = tickNow - entry.m_nTick;
                marks.push_back({b.series, wallNow - static_cast<std::int64_t>(age / 1000),
                                 QString::fromStdString(b.ruleText)});
            }
        });
    }

    // The view gets the span, then the series with their step and unit, then the lines and marks.
    m_pView->SetTimeSpan(m_tFrom, m_tTo);
    m_pView->SetData(std::move(series), step, UnitOf(m_nCounter));
    m_pView->SetThresholds(std::move(thresholds));
    m_pView->SetMarks(std::move(marks));
    // The status describes the resolution, then whether the span is zoomed, then how many triggers
    // were left out.
    QString status = seconds ? QStringLiteral("1-second samples")
                             : QStringLiteral("1-minute minimum, average and maximum");
    if (!m_bFollow)
        status += QStringLiteral("; zoomed (double-click or Home: whole range)");
    if (skipped > 0)
        status +=
            QStringLiteral("; %1 trigger(s) compare a percentage and are not drawn").arg(skipped);
    m_pStatus->setText(status);
}

// Rows are keyed by time in a std::map, so they come out in ascending order; a series without a
// point at some time keeps kUnknown there, printed as an empty field. Points outside the view's
// span, including the extra step Fetch reads before it, are dropped.
QString CChartWindow::CsvText() const
{
    const std::vector<CChartView::Series>& series = m_pView->GetSeries();
    QStringList header{QStringLiteral("Time")};
    std::map<std::int64_t, std::vector<double>> rows;
    for (std::size_t i = 0; i < series.size(); ++i) {
        header << CsvField(series[i].name);
        for (const CChartView::Point& p : series[i].points) {
            if (p.time < m_pView->TimeFrom() || p.time > m_pView->TimeTo())
                continue;
            auto& row = rows[p.time];
            row.resize(series.size(), CChartView::kUnknown);
            row[i] = p.avg;
        }
    }
    QString text = header.join(QLatin1Char(',')) + QLatin1Char('\n');
    for (auto& [time, values] : rows) {
        // A time first met in an early series already has its full size, so this only covers a row
        // sized before all series were known.
        values.resize(series.size(), CChartView::kUnknown);
        QStringList fields{
            QDateTime::fromSecsSinceEpoch(time).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))};
        for (const double v : values)
            fields << NumberText(v);
        text += fields.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return text;
}

// QSaveFile replaces the target only on a successful commit, so a failed write leaves an existing
// file as it was; failure to open or to commit returns false.
bool CChartWindow::ExportCsv(const QString& path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    file.write(CsvText().toUtf8());
    return file.commit();
}

bool CChartWindow::ExportPng(const QString& path)
{
    // Only the chart widget is rendered, without the controls or status line; false when the image
    // cannot be saved.
    return m_pView->grab().save(path, "PNG");
}

// Proposes HOST-TITLE.csv; a cancelled dialog does nothing, a failed write reports the path.
void CChartWindow::OnExportCsv()
{
    platform::FileDialog dialog;
    dialog.save = true;
    dialog.title = "Export CSV";
    dialog.filter = "CSV Files (*.csv)";
    dialog.defaultExt = "csv";
    dialog.initialPath = m_strHostName + "-" + CounterTitle(m_nCounter).toStdString() + ".csv";
    if (const auto path = platform::Prompt().ChooseFile(dialog))
        if (!ExportCsv(QString::fromStdString(*path)))
            platform::Prompt().Ask("The file " + *path + " cannot be written.",
                                   platform::MB_OK | platform::MB_ICONERROR);
}

// As OnExportCsv, with HOST-TITLE.png and the chart image.
void CChartWindow::OnExportPng()
{
    platform::FileDialog dialog;
    dialog.save = true;
    dialog.title = "Export PNG";
    dialog.filter = "PNG Images (*.png)";
    dialog.defaultExt = "png";
    dialog.initialPath = m_strHostName + "-" + CounterTitle(m_nCounter).toStdString() + ".png";
    if (const auto path = platform::Prompt().ChooseFile(dialog))
        if (!ExportPng(QString::fromStdString(*path)))
            platform::Prompt().Ask("The file " + *path + " cannot be written.",
                                   platform::MB_OK | platform::MB_ICONERROR);
}

} // namespace ui
