/*
 * Runs the modal Application Log or Report Log dialog: it reads a filter from the controls,
 * fetches rows on a worker thread and shows them in a CLogRowModel and, for the report log, a
 * CLogChart of the selected host. The worker passes each fetched block back to the GUI thread
 * through queued calls. OnBlock collects the blocks, and a single-shot timer adds them to the
 * model in batches until OnQueryDone flushes the rest and sorts. Deleting days runs on the same
 * single worker thread, and m_bBusy together with the disabled controls keeps a second job from
 * starting. OpenLogViewer calls StartUp before exec, and the destructor cancels and joins the
 * worker and saves dates, widths and placement.
 */
#include "ui/logviewerdlg.h"

#include "dblog/texts.h"
#include "persist/appsettings.h"
#include "persist/windowstate.h"
#include "platform/odbc/odbc.h"
#include "platform/prompt.h"
#include "ui/historycombo.h"
#include "ui/logchart.h"
#include "ui/logrowmodel.h"
#include "ui/savelist.h"
#include "ui/strings.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>

namespace ui {

namespace {

constexpr const char* kAnyAddress = "*.*.*.*";
// Average character width of the design font: column widths are given in
// its pixels and scaled with the dialog's font.
constexpr double kDesignCharWidth = 6.0;
// How often the rows that arrived are added to the list while a query runs.
constexpr int kShowIntervalMs = 200;

// All message boxes go through the platform prompt, which returns the button chosen, for example
// IDYES.
int Ask(const std::string& text, unsigned flags)
{
    return platform::Prompt().Ask(text, flags);
}

LogDate ToLogDate(const QDate& date)
{
    return {date.year(), date.month(), date.day()};
}

std::vector<int> DesignWidths(LogTable table)
{
    // The application log has four columns (time, host, address, message); the report log gives
    // every column 98 design pixels and the time column 150.
    if (table == LT_APPLOG)
        return {175, 118, 118, 220};
    std::vector<int> widths(LogColumnTitles(table).size(), 98);
    widths[0] = 150;
    return widths;
}

} // namespace

CLogViewerDlg::CLogViewerDlg(LogTable table, QWidget* parent)
    : CMyDialog(table == LT_APPLOG ? kKeyApplicationLog : kKeyReportLog, parent), m_table(table),
      m_strKey(table == LT_APPLOG ? kKeyApplicationLog : kKeyReportLog)
{
    const bool bApp = table == LT_APPLOG;
    setWindowTitle(bApp ? QStringLiteral("Application Log") : QStringLiteral("Report Log"));
    setSizeGripEnabled(true);
    auto* layout = new QVBoxLayout(this);

    auto* filters = new QGridLayout;
    filters->addWidget(new QLabel(QStringLiteral("Data source"), this), 0, 0);
    m_pDsn = SetCtrlId(new QComboBox(this), 1171);
    // The data source box spans the filter columns to the right of its label; the application log
    // has the extra level column.
    filters->addWidget(m_pDsn, 0, 1, 1, bApp ? 5 : 3);
    filters->addWidget(new QLabel(QStringLiteral("From"), this), 1, 0);
    m_pFrom = SetCtrlId(new QDateEdit(this), 1172);
    filters->addWidget(m_pFrom, 1, 1);
    filters->addWidget(new QLabel(QStringLiteral("to"), this), 1, 2);
    m_pTo = SetCtrlId(new QDateEdit(this), 1173);
    filters->addWidget(m_pTo, 1, 3);
    for (QDateEdit* edit : {m_pFrom, m_pTo}) {
        edit->setCalendarPopup(true);
        edit->setDateRange(QDate(1970, 1, 1), QDate(2038, 1, 1));
        edit->setMinimumWidth(edit->sizeHint().width() +
                              4 * QFontMetrics(font()).averageCharWidth());
    }
    filters->addWidget(new QLabel(QStringLiteral("IP address"), this), 2, 0);
    m_pIp = SetCtrlId(new CHistoryCombo(this), 1174);
    m_pIp->setMinimumContentsLength(15);
    filters->addWidget(m_pIp, 2, 1);
    if (bApp) {
        filters->addWidget(new QLabel(QStringLiteral("Level detail"), this), 2, 2);
        m_pLevel = SetCtrlId(new QComboBox(this), 1170);
        m_pLevel->addItems({QStringLiteral("Error"), QStringLiteral("Warn"), QStringLiteral("Info"),
                            QStringLiteral("Debug")});
        filters->addWidget(m_pLevel, 2, 3);
    }
    filters->setColumnStretch(bApp ? 5 : 4, 1);
    layout->addLayout(filters);

    m_pModel = new CLogRowModel(table, this);
    m_pList = SetCtrlId(new CLogListView(*m_pModel, this), 1175);
    // The stored grid-line setting is nonzero when lines are wanted.
    m_pList->SetGridLines(AppSettings().Get().m_bGridLines != 0);
    if (bApp) {
        layout->addWidget(m_pList, 1);
    } else {
        // The chart of the selected host below the list.
        auto* splitter = new QSplitter(Qt::Vertical, this);
        splitter->setChildrenCollapsible(false);
        splitter->addWidget(m_pList);
        m_pChart = SetCtrlId(new CLogChart(this), 1231);
        splitter->addWidget(m_pChart);
        splitter->setStretchFactor(0, 1);
        splitter->setStretchFactor(1, 1);
        layout->addWidget(splitter, 1);
        // The chart follows the selection: each change recomputes whether one host is selected and
        // redraws.
        connect(m_pList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &CLogViewerDlg::UpdateChart);
        // Called once here so that the chart shows its hint before any rows exist.
        UpdateChart();
    }
    m_pStatus = SetCtrlId(new QLabel(this), 1176);
    layout->addWidget(m_pStatus);

    auto* buttons = new QHBoxLayout;
    m_pRefresh = SetCtrlId(new QPushButton(QStringLiteral("Refresh"), this), 1177);
    m_pStop = SetCtrlId(new QPushButton(QStringLiteral("Stop"), this), 1178);
    m_pDelete = SetCtrlId(new QPushButton(QStringLiteral("Delete..."), this), 1179);
    m_pSave = SetCtrlId(new QPushButton(QStringLiteral("Save As..."), this), 1230);
    auto* close = SetCtrlId(new QPushButton(QStringLiteral("Close"), this), 1);
    for (QPushButton* button : {m_pRefresh, m_pStop, m_pDelete, m_pSave, close}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
        if (button == m_pSave)
            buttons->addStretch(1);
    }
    m_pStop->setEnabled(false);
    layout->addLayout(buttons);
    // Single-shot: after a block arrives the timer runs once, and blocks arriving meanwhile join
    // the same batch.
    m_show.setSingleShot(true);
    m_show.setInterval(kShowIntervalMs);
    connect(&m_show, &QTimer::timeout, this, &CLogViewerDlg::ShowPending);
    connect(m_pRefresh, &QPushButton::clicked, this, &CLogViewerDlg::OnRefresh);
    connect(m_pStop, &QPushButton::clicked, this, &CLogViewerDlg::OnStop);
    connect(m_pDelete, &QPushButton::clicked, this, &CLogViewerDlg::OnDelete);
    connect(m_pSave, &QPushButton::clicked, this, &CLogViewerDlg::OnSaveAs);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    resize(bApp ? 700 : 900, bApp ? 460 : 720);
    // Design widths are scaled by the font's average character width: with a width of 9 pixels the
    // scale is 1.5, so 98 becomes 147.
    const double scale = QFontMetrics(font()).averageCharWidth() / kDesignCharWidth;
    std::vector<int> widths = DesignWidths(table);
    for (int& width : widths)
        width = static_cast<int>(width * scale);
    // The time column takes the locale's longest "%c" text (and the level icon).
    const QString sample = QString::fromStdString(FormatLogTime({2026, 12, 30, 23, 59, 59}, "%c"));
    widths[0] = std::max(widths[0], QFontMetrics(font()).horizontalAdvance(sample) + 40);
    if (!bApp)
        ReadColumnWidths(m_strKey, widths);
    for (std::size_t c = 0; c < widths.size(); ++c)
        m_pList->header()->resizeSection(static_cast<int>(c), widths[c]);
    ApplyTooltips();
    // Placement is restored after the default resize, so a stored size wins.
    RestorePlacement();

    // The "From" date as stored (default now), "to" today.
    m_pFrom->setDate(QDateTime::fromSecsSinceEpoch(ReadDateTimeFrom(m_strKey)).date());
    m_pTo->setDate(QDate::currentDate());
}

CLogViewerDlg::~CLogViewerDlg()
{
    // The query is cancelled first so that the join below does not wait for a full fetch; the
    // worker must end before the members it uses are destroyed.
    m_query.Cancel();
    JoinWorker();
    SaveState();
}

void CLogViewerDlg::SaveState()
{
    SavePlacement();
    // The From date is stored as the seconds of its midnight in local time.
    WriteDateTimeFrom(m_strKey, QDateTime(m_pFrom->date(), QTime(0, 0)).toSecsSinceEpoch());
    if (m_table == LT_REPORTLOG) {
        std::vector<int> widths;
        for (int c = 0; c < m_pModel->columnCount(); ++c)
            widths.push_back(m_pList->header()->sectionSize(c));
        WriteColumnWidths(m_strKey, widths);
    }
}

bool CLogViewerDlg::StartUp()
{
    const AppSettingsData settings = AppSettings().Get();
    const bool bApp = m_table == LT_APPLOG;
    platform::OdbcDataSources sources;
    platform::ListOdbcDataSources(sources);
    // The names are kept beside the combo items, whose texts are "name - description", so
    // CurrentFilter can map an index back to a name.
    m_dsnNames = sources.names;
    for (std::size_t i = 0; i < sources.names.size(); ++i)
        m_pDsn->addItem(QString::fromStdString(sources.names[i] + " - " + sources.descriptions[i]));
    const std::string& strDsn = bApp ? settings.m_strLoggingDsn : settings.m_strReportDsn;
    const int nMatch =
        strDsn.empty() ? -1 : m_pDsn->findText(QString::fromStdString(strDsn), Qt::MatchStartsWith);
    m_pDsn->setCurrentIndex(std::max(nMatch, 0));

    m_pIp->Load(m_strKey, kHistoryIpAddress, false);
    if (m_pIp->findText(QString::fromUtf8(kAnyAddress),
                        Qt::MatchFixedString | Qt::MatchCaseSensitive) < 0)
        m_pIp->addItem(QString::fromUtf8(kAnyAddress));
    m_pIp->setCurrentText(QString::fromUtf8(kAnyAddress));
    if (m_pLevel != nullptr)
        m_pLevel->setCurrentIndex(static_cast<int>(std::min(settings.m_nLoggingLevel, 3u)));

    if (sources.names.empty()) {
        Ask(DbLogText(IDS_LOG_NO_DATA_SOURCES), platform::MB_OK | platform::MB_ICONERROR);
        // False means OpenLogViewer does not show the dialog.
        return false;
    }
    const bool bEnabled = (bApp ? settings.m_nLoggingType : settings.m_nReportType) != 0;
    // A query starts at once only when logging of this kind is switched on; otherwise the dialog
    // opens empty after the notice.
    if (bEnabled)
        OnRefresh();
    else
        Ask(DbLogText(bApp ? IDS_LOG_APPLOG_DISABLED : IDS_LOG_REPORT_DISABLED),
            platform::MB_OK | platform::MB_ICONINFORMATION);
    return true;
}

LogFilter CLogViewerDlg::CurrentFilter() const
{
    LogFilter filter;
    filter.table = m_table;
    const int nDsn = m_pDsn->currentIndex();
    // An out-of-range index leaves the data source name empty.
    if (nDsn >= 0 && static_cast<std::size_t>(nDsn) < m_dsnNames.size())
        filter.strDsn = m_dsnNames[static_cast<std::size_t>(nDsn)];
    filter.from = ToLogDate(m_pFrom->date());
    filter.to = ToLogDate(m_pTo->date());
    filter.strIp = m_pIp->currentText().toStdString();
    if (m_pLevel != nullptr)
        filter.nLevel = m_pLevel->currentIndex();
    return filter;
}

void CLogViewerDlg::EnableControls(bool bEnable)
{
    for (QWidget* widget : std::initializer_list<QWidget*>{m_pDsn, m_pFrom, m_pTo, m_pIp,
                                                           m_pRefresh, m_pDelete, m_pSave})
        widget->setEnabled(bEnable);
    if (m_pLevel != nullptr)
        m_pLevel->setEnabled(bEnable);
    // m_bBusy is true exactly while the controls are disabled, which is what turns away new
    // Refresh and Delete requests.
    m_bBusy = !bEnable;
}

void CLogViewerDlg::StartWorker(std::function<void()> work)
{
    // A joinable std::thread must be joined before it is assigned a new thread, or std::terminate
    // is called.
    JoinWorker();
    m_worker = std::thread(std::move(work));
}

void CLogViewerDlg::JoinWorker()
{
    if (m_worker.joinable())
        m_worker.join();
}

QString CLogViewerDlg::ElapsedText() const
{
    return QString::number(static_cast<double>(m_elapsed.elapsed()) / 1000.0, 'f', 2);
}

void CLogViewerDlg::OnRefresh()
{
    if (m_bBusy)
        return;
    // The filter is read here on the GUI thread and copied into the worker, which never touches
    // the controls.
    const LogFilter filter = CurrentFilter();
    EnableControls(false);
    m_pStop->setEnabled(true);
    m_pModel->Clear();
    UpdateChart();
    m_pList->SetEmptyText(QString::fromUtf8(DbLogText(IDS_LOG_RETRIEVING)));
    m_pStatus->setText(QString::fromUtf8(DbLogText(IDS_LOG_RETRIEVING)));
    m_pending.clear();
    m_elapsed.start();
    // The query is reset before the worker starts, so a cancel left over from Stop does not end
    // the new query.
    m_query.Reset();
    StartWorker([this, filter] {
        std::string strError;
        const int nResult = m_query.Run(
            filter,
            [this](LogBlock&& block) {
                // This runs on the worker thread: the block is moved into a call queued to the GUI
                // thread, and returning true lets the query go on.
                QMetaObject::invokeMethod(
                    this, [this, b = std::move(block)]() mutable { OnBlock(std::move(b)); },
                    Qt::QueuedConnection);
                return true;
            },
            strError);
        // Queued after every block call from the same thread, so OnQueryDone runs only after all
        // blocks have reached OnBlock.
        QMetaObject::invokeMethod(
            this, [this, nResult, strError] { OnQueryDone(nResult, strError); },
            Qt::QueuedConnection);
    });
}

void CLogViewerDlg::OnBlock(LogBlock&& block)
{
    m_pending.push_back(std::move(block));
    // The first rows at once, later ones together.
    if (m_pModel->RowCount() == 0)
        ShowPending();
    else if (!m_show.isActive())
        m_show.start();
}

void CLogViewerDlg::ShowPending()
{
    m_show.stop();
    if (m_pending.empty())
        return;
    // The pending vector is moved out and then cleared, leaving it in a known empty state for the
    // next blocks.
    m_pModel->AppendBlocks(std::move(m_pending));
    m_pending.clear();
    m_pStatus->setText(
        QStringLiteral("%1 rows so far (%2 s)")
            .arg(QLocale().toString(static_cast<qulonglong>(m_pModel->RowCount())), ElapsedText()));
}

void CLogViewerDlg::UpdateChart()
{
    if (m_pChart == nullptr)
        return;
    std::vector<std::pair<int, int>> rows;
    // Each selection range is a run of display rows, top to bottom inclusive.
    for (const QItemSelectionRange& range : m_pList->selectionModel()->selection())
        rows.emplace_back(range.top(), range.bottom());
    if (!m_pModel->OneHost(rows)) {
        m_pChart->Clear(rows.empty()
                            ? QStringLiteral("Select the rows of one host to see its chart.")
                            : QStringLiteral("The selected rows belong to several hosts: "
                                             "select the rows of one host to see its "
                                             "chart."));
        return;
    }
    LogTime first;
    LogTime last;
    // The host is taken from the first selected row; OneHost has already checked that all selected
    // rows share it.
    const auto records = m_pModel->HostRecords(rows.front().first, first, last);
    m_pChart->SetHost(m_pModel->HostText(rows.front().first), records, LogTimeSeconds(first),
                      LogTimeSeconds(last));
}

void CLogViewerDlg::OnStop()
{
    // Only requests the stop; the worker's end is still reported through OnQueryDone.
    m_query.Cancel();
    m_pStop->setEnabled(false);
}

void CLogViewerDlg::OnQueryDone(int nResult, const std::string& strError)
{
    // The worker has posted its last call, so the join returns promptly and frees m_worker for the
    // next job.
    JoinWorker();
    // Blocks still waiting for the timer are added before the count is reported.
    ShowPending();
    m_pStop->setEnabled(false);
    m_pList->SetEmptyText({});
    const QString rows = QLocale().toString(static_cast<qulonglong>(m_pModel->RowCount()));
    if (nResult == LQ_OK || nResult == LQ_CANCELLED) {
        // Rows were appended unsorted while they arrived; the current sort is applied once here.
        m_pModel->Resort();
        UpdateChart();
        m_pStatus->setText(
            nResult == LQ_OK
                ? QStringLiteral("%1 rows shown; the query took %2 s").arg(rows, ElapsedText())
                : QStringLiteral("Stopped after %2 s: %1 rows shown").arg(rows, ElapsedText()));
        if (nResult == LQ_OK && m_pModel->RowCount() == 0) {
            m_pStatus->clear();
            Ask(DbLogText(IDS_LOG_NO_ENTRIES), platform::MB_OK | platform::MB_ICONINFORMATION);
        } else {
            // The IP address goes into the history only after a query that showed rows or was
            // stopped.
            m_pIp->Save();
        }
    } else {
        // After an error, partial rows are dropped so the list does not look like a complete
        // result.
        m_pModel->Clear();
        m_pStatus->clear();
        Ask(strError, platform::MB_OK | platform::MB_ICONERROR);
    }
    EnableControls(true);
}

void CLogViewerDlg::OnDelete()
{
    if (m_bBusy)
        return;
    const LogFilter filter = CurrentFilter();
    // The deletion covers the whole date range of the filter in the selected data source, and it
    // runs only after Yes.
    if (Ask(DeleteQuestionText(m_table, filter.from, filter.to, filter.strDsn),
            platform::MB_YESNO | platform::MB_ICONQUESTION) != platform::IDYES)
        return;
    EnableControls(false);
    m_elapsed.start();
    StartWorker([this, filter] {
        std::string strError;
        const int nResult =
            DeleteLogDays(filter.table, filter.strDsn, filter.from, filter.to, strError);
        QMetaObject::invokeMethod(
            this, [this, nResult, strError] { OnDeleteDone(nResult, strError); },
            Qt::QueuedConnection);
    });
}

void CLogViewerDlg::OnDeleteDone(int nResult, const std::string& strError)
{
    JoinWorker();
    // The list is cleared after any deletion, successful or not, because its rows may no longer
    // exist in the database.
    m_pModel->Clear();
    UpdateChart();
    m_pStatus->clear();
    if (nResult != LD_OK)
        Ask(strError, platform::MB_OK | platform::MB_ICONERROR);
    EnableControls(true);
}

void CLogViewerDlg::OnSaveAs()
{
    SaveListAs([this](const QString& path) { return m_pList->Export(path); });
}

void CLogViewerDlg::SaveTo(const std::string& path)
{
    SaveListTo(path, [this](const QString& to) { return m_pList->Export(to); });
}

void OpenLogViewer(LogTable table, QWidget* parent)
{
    CLogViewerDlg dialog(table, parent);
    // The dialog is shown modally only if a data source exists.
    if (dialog.StartUp())
        dialog.exec();
}

} // namespace ui
