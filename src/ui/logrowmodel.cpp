/*
 * Holds the rows of a log window as the record blocks a query delivers and shows them through a Qt
 * table model and a tree view. AppendBlocks moves each block's strings into a shared pool and its
 * records into a per-block vector. It gives every record a number in arrival order and appends
 * those numbers to m_display, which maps view rows to records. Sorting reorders only m_display and
 * then moves the view's persistent indexes to the new rows. The report-log helpers (OneHost,
 * HostText, HostRecords) feed the chart of the selected host, and CLogListView paints the
 * empty-list text and grid lines and exports the shown rows.
 */
#include "ui/logrowmodel.h"

#include "ui/icons.h"
#include "ui/sortlist.h"

#include <QFile>
#include <QHeaderView>
#include <QPainter>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <strings.h>

namespace ui {

namespace {

// COL_MESSAGE and COL_FIRST_VALUE share the value 3: the fourth column is the message in the
// application log and the first numeric value in the report log.
enum { COL_TIME = 0, COL_HOSTNAME = 1, COL_ADDRESS = 2, COL_FIRST_VALUE = 3, COL_MESSAGE = 3 };

QString Utf8(const std::string& str)
{
    return QString::fromUtf8(str.data(), static_cast<qsizetype>(str.size()));
}

} // namespace

CLogRowModel::CLogRowModel(LogTable table, QObject* parent)
    : QAbstractTableModel(parent), m_table(table)
{
}

void CLogRowModel::Clear()
{
    beginResetModel();
    // Rows refer to strings by their position in the pool, so the pool is emptied together with
    // the blocks and the numbering starts again at record 0.
    m_pool.clear();
    m_appBlocks.clear();
    m_reportBlocks.clear();
    m_blockStarts.clear();
    m_display.clear();
    // clear() keeps the capacity, so the display order of a million rows would stay allocated
    // without this.
    m_display.shrink_to_fit();
    m_nRecords = 0;
    endResetModel();
}

void CLogRowModel::AppendBlocks(std::vector<LogBlock>&& blocks)
{
    std::size_t nRows = 0;
    for (LogBlock& block : blocks) {
        nRows += block.RowCount();
        // The strings of every block are appended, including blocks without rows and before the
        // early return, so that pool positions keep following the order in which the query
        // delivered them.
        m_pool.insert(m_pool.end(), std::make_move_iterator(block.newStrings.begin()),
                      std::make_move_iterator(block.newStrings.end()));
    }
    if (nRows == 0)
        return;
    const int nFirst = static_cast<int>(m_display.size());
    // The last row is inclusive: with 10 rows shown and 5 arriving, rows 10 to 14 are announced.
    beginInsertRows({}, nFirst, nFirst + static_cast<int>(nRows) - 1);
    for (LogBlock& block : blocks) {
        const std::size_t nBlockRows = block.RowCount();
        if (nBlockRows == 0)
            continue;
        // Blocks without rows get no start entry, so m_blockStarts stays strictly increasing,
        // which Locate's binary search needs.
        m_blockStarts.push_back(m_nRecords);
        if (m_table == LT_APPLOG)
            m_appBlocks.push_back(std::move(block.appRows));
        else
            m_reportBlocks.push_back(std::move(block.reportRows));
        for (std::size_t i = 0; i < nBlockRows; ++i)
            m_display.push_back(m_nRecords + static_cast<std::uint32_t>(i));
        m_nRecords += static_cast<std::uint32_t>(nBlockRows);
    }
    endInsertRows();
}

std::size_t CLogRowModel::MemoryBytes() const
{
    std::size_t n = m_display.capacity() * sizeof(std::uint32_t) +
                    m_blockStarts.capacity() * sizeof(std::uint32_t);
    for (const auto& b : m_reportBlocks)
        n += b.capacity() * sizeof(ReportLogRecord);
    for (const auto& b : m_appBlocks) {
        n += b.capacity() * sizeof(AppLogRecord);
        for (const AppLogRecord& r : b)
            n += r.strMessage.capacity() > 15 ? r.strMessage.capacity() + 1 : 0;
    }
    for (const std::string& str : m_pool)
        n += sizeof(std::string) + (str.capacity() > 15 ? str.capacity() + 1 : 0);
    return n;
}

std::pair<std::size_t, std::size_t> CLogRowModel::Locate(std::uint32_t nRecord) const
{
    // Finds the block whose start is the last one not above nRecord. With starts {0, 500, 1200}
    // and record 700, upper_bound points at 1200 (index 2), so the result is block 1, row 200.
    const auto it = std::upper_bound(m_blockStarts.begin(), m_blockStarts.end(), nRecord);
    const auto nBlock = static_cast<std::size_t>(it - m_blockStarts.begin()) - 1;
    return {nBlock, nRecord - m_blockStarts[nBlock]};
}

const AppLogRecord& CLogRowModel::App(std::uint32_t nRecord) const
{
    const auto [nBlock, nRow] = Locate(nRecord);
    return m_appBlocks[nBlock][nRow];
}

const ReportLogRecord& CLogRowModel::Report(std::uint32_t nRecord) const
{
    const auto [nBlock, nRow] = Locate(nRecord);
    return m_reportBlocks[nBlock][nRow];
}

bool CLogRowModel::OneHost(const std::vector<std::pair<int, int>>& rows) const
{
    if (m_table != LT_REPORTLOG || rows.empty())
        return false;
    const auto host = [this](int row) {
        const ReportLogRecord& r = Report(m_display[static_cast<std::size_t>(row)]);
        return std::make_pair(r.nHostName, r.nHostAddress);
    };
    // All ranges are checked before any row is read, so an invalid range returns false instead of
    // indexing outside m_display.
    for (const auto& [first, last] : rows)
        if (first < 0 || last < first || static_cast<std::size_t>(last) >= m_display.size())
            return false;
    // Every selected row is compared with the host of the first row by pool position of its name
    // and address.
    const auto wanted = host(rows.front().first);
    for (const auto& [first, last] : rows)
        for (int row = first; row <= last; ++row)
            if (host(row) != wanted)
                return false;
    return true;
}

QString CLogRowModel::HostText(int row) const
{
    if (m_table != LT_REPORTLOG || row < 0 || static_cast<std::size_t>(row) >= m_display.size())
        return {};
    const ReportLogRecord& r = Report(m_display[static_cast<std::size_t>(row)]);
    return Utf8(m_pool[r.nHostName]) + " (" + Utf8(m_pool[r.nHostAddress]) + ")";
}

std::vector<const ReportLogRecord*> CLogRowModel::HostRecords(int row, LogTime& first,
                                                              LogTime& last) const
{
    std::vector<const ReportLogRecord*> records;
    if (m_table != LT_REPORTLOG || row < 0 || static_cast<std::size_t>(row) >= m_display.size())
        return records;
    const ReportLogRecord& wanted = Report(m_display[static_cast<std::size_t>(row)]);
    std::int64_t nFirst = INT64_MAX;
    std::int64_t nLast = INT64_MIN;
    bool bOrdered = true;
    std::int64_t nPrevious = INT64_MIN;
    // Blocks in arrival order, which is time order unless the database
    // delivered otherwise.
    for (const auto& block : m_reportBlocks) {
        for (const ReportLogRecord& r : block) {
            // The earliest and latest times are taken over all hosts' rows, so the chart's time
            // axis spans the whole query and not just this host.
            const std::int64_t nKey = LogTimeKey(r.time);
            if (nKey < nFirst) {
                nFirst = nKey;
                first = r.time;
            }
            if (nKey > nLast) {
                nLast = nKey;
                last = r.time;
            }
            if (r.nHostName != wanted.nHostName || r.nHostAddress != wanted.nHostAddress)
                continue;
            // Order is only checked for this host's rows; the sort below runs only when one of
            // them is earlier than the one before it.
            bOrdered = bOrdered && nKey >= nPrevious;
            nPrevious = nKey;
            records.push_back(&r);
        }
    }
    if (!bOrdered)
        std::stable_sort(records.begin(), records.end(),
                         [](const ReportLogRecord* a, const ReportLogRecord* b) {
                             return LogTimeKey(a->time) < LogTimeKey(b->time);
                         });
    return records;
}

QString CLogRowModel::Text(int row, int column) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_display.size())
        return {};
    const std::uint32_t nRecord = m_display[static_cast<std::size_t>(row)];
    if (m_table == LT_APPLOG) {
        const AppLogRecord& r = App(nRecord);
        const auto orNa = [this](std::uint32_t n) {
            // An empty host name or address in the application log is shown as "N/A"; the report
            // log shows it as stored.
            return m_pool[n].empty() ? QStringLiteral("N/A") : Utf8(m_pool[n]);
        };
        switch (column) {
        case COL_TIME:
            return Utf8(FormatLogTime(r.time, "%c"));
        case COL_HOSTNAME:
            return orNa(r.nHostName);
        case COL_ADDRESS:
            return orNa(r.nHostAddress);
        case COL_MESSAGE:
            return Utf8(r.strMessage);
        default:
            return {};
        }
    }
    const ReportLogRecord& r = Report(nRecord);
    switch (column) {
    case COL_TIME:
        return Utf8(FormatLogTime(r.time, "%c"));
    case COL_HOSTNAME:
        return Utf8(m_pool[r.nHostName]);
    case COL_ADDRESS:
        return Utf8(m_pool[r.nHostAddress]);
    default:
        // Any column after the address is a report value, numbered from 0 at COL_FIRST_VALUE.
        return Utf8(FormatReportValue(r, column - COL_FIRST_VALUE));
    }
}

int CLogRowModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_display.size());
}

int CLogRowModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(LogColumnTitles(m_table).size());
}

QVariant CLogRowModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        // The tooltip repeats the cell text, so a cell cut off by its column width can still be
        // read.
        return Text(index.row(), index.column());
    case Qt::DecorationRole:
        if (m_table == LT_APPLOG && index.column() == COL_TIME)
            return LevelIcon(App(m_display[static_cast<std::size_t>(index.row())]).nType);
        return {};
    case Qt::TextAlignmentRole:
        if (m_table == LT_REPORTLOG && index.column() >= COL_FIRST_VALUE)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::BackgroundRole:
        // The sort column is tinted on every row so that it stands out.
        if (index.column() == m_nSortColumn)
            return kSortColumnColour;
        return {};
    default:
        return {};
    }
}

QVariant CLogRowModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    const auto& titles = LogColumnTitles(m_table);
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        static_cast<std::size_t>(section) >= titles.size())
        return {};
    return QString::fromUtf8(titles[static_cast<std::size_t>(section)]);
}

std::vector<std::uint32_t> CLogRowModel::PoolRanks() const
{
    std::vector<std::uint32_t> order(m_pool.size());
    // Sorts pool positions without regard to case and then inverts the order into a rank per
    // position. For the pool {"b", "A", "c"} the order is [1, 0, 2], and the ranks are 1 for "b",
    // 0 for "A" and 2 for "c".
    std::iota(order.begin(), order.end(), 0U);
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return strcasecmp(m_pool[a].c_str(), m_pool[b].c_str()) < 0;
    });
    std::vector<std::uint32_t> ranks(m_pool.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        ranks[order[i]] = static_cast<std::uint32_t>(i);
    return ranks;
}

// Ascending order of a column; unknown values are handled by the caller.
bool CLogRowModel::Less(std::uint32_t a, std::uint32_t b, int column) const
{
    if (m_table == LT_APPLOG) {
        const AppLogRecord& ra = App(a);
        const AppLogRecord& rb = App(b);
        switch (column) {
        case COL_TIME:
            return LogTimeKey(ra.time) < LogTimeKey(rb.time);
        case COL_HOSTNAME:
            // Hosts are compared by their precomputed ranks, one integer comparison instead of a
            // case-folded string comparison per call; m_ranks is valid only while Resort runs.
            return m_ranks[ra.nHostName] < m_ranks[rb.nHostName];
        case COL_ADDRESS:
            return m_ranks[ra.nHostAddress] < m_ranks[rb.nHostAddress];
        default:
            return strcasecmp(ra.strMessage.c_str(), rb.strMessage.c_str()) < 0;
        }
    }
    const ReportLogRecord& ra = Report(a);
    const ReportLogRecord& rb = Report(b);
    switch (column) {
    case COL_TIME:
        return LogTimeKey(ra.time) < LogTimeKey(rb.time);
    case COL_HOSTNAME:
        return m_ranks[ra.nHostName] < m_ranks[rb.nHostName];
    case COL_ADDRESS:
        return m_ranks[ra.nHostAddress] < m_ranks[rb.nHostAddress];
    default:
        // Report values are compared as stored numbers; Resort has already handled rows whose
        // value is unknown.
        return ra.anValues[column - COL_FIRST_VALUE] < rb.anValues[column - COL_FIRST_VALUE];
    }
}

void CLogRowModel::sort(int column, Qt::SortOrder order)
{
    // An out-of-range column leaves the sort unchanged.
    if (column < 0 || column >= columnCount())
        return;
    m_nSortColumn = column;
    m_order = order;
    Resort();
}

void CLogRowModel::Resort()
{
    const int column = m_nSortColumn;
    const bool bDescending = m_order == Qt::DescendingOrder;
    const bool bValue = m_table == LT_REPORTLOG && column >= COL_FIRST_VALUE;
    const int nValue = column - COL_FIRST_VALUE;
    // The ranks are built before the layout change is announced, and they cover all pool strings
    // because any row may refer to any of them.
    m_ranks = PoolRanks();
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<std::uint32_t> records;
    records.reserve(static_cast<std::size_t>(before.size()));
    // The record behind each persistent index (selection, current row) is remembered so its index
    // can be moved to wherever that record lands.
    for (const QModelIndex& index : before)
        records.push_back(m_display[static_cast<std::size_t>(index.row())]);

    // The time column by keys made once per record, not per comparison.
    std::vector<std::int64_t> timeKeys;
    if (column == COL_TIME) {
        // Records are numbered in arrival order across blocks and only one of the two block lists
        // is ever filled, so timeKeys[n] is the key of record n.
        timeKeys.reserve(m_nRecords);
        for (const auto& block : m_appBlocks)
            for (const AppLogRecord& r : block)
                timeKeys.push_back(LogTimeKey(r.time));
        for (const auto& block : m_reportBlocks)
            for (const ReportLogRecord& r : block)
                timeKeys.push_back(LogTimeKey(r.time));
    }
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        if (!timeKeys.empty())
            return bDescending ? timeKeys[b] < timeKeys[a] : timeKeys[a] < timeKeys[b];
        if (bValue) {
            const bool bUnknownA = Report(a).IsNull(nValue);
            const bool bUnknownB = Report(b).IsNull(nValue);
            if (bUnknownA || bUnknownB)
                return !bUnknownA && bUnknownB;
        }
        return bDescending ? Less(b, a, column) : Less(a, b, column);
    };
    // Rows of the same key keep their order (time, then arrival). Rows that
    // are in order already (the time order a query delivers) are left so.
    if (!std::is_sorted(m_display.begin(), m_display.end(), less))
        std::stable_sort(m_display.begin(), m_display.end(), less);

    if (!before.isEmpty()) {
        // The reverse map from record to display row. For example, if record 7 moves from row 2 to
        // row 40, rowOf[7] is 40, and the persistent index that was on row 2 moves to row 40 in
        // the same column.
        std::vector<int> rowOf(m_nRecords, -1);
        for (std::size_t row = 0; row < m_display.size(); ++row)
            rowOf[m_display[row]] = static_cast<int>(row);
        QModelIndexList after;
        for (qsizetype i = 0; i < before.size(); ++i)
            after.push_back(index(rowOf[records[static_cast<std::size_t>(i)]], before[i].column()));
        changePersistentIndexList(before, after);
    }
    m_ranks.clear();
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// --- the list --------------------------------------------------------------------------

CLogListView::CLogListView(CLogRowModel& model, QWidget* parent) : QTreeView(parent), m_model(model)
{
    setModel(&model);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // One row height for all: a million rows are laid out without asking
    // each one.
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    header()->setSectionsMovable(true);
    header()->setStretchLastSection(false);
    header()->setSortIndicatorShown(true);
    header()->setSectionsClickable(true);
    // The header starts with the model's sort column, so the first indicator matches the order
    // Resort applies.
    header()->setSortIndicator(model.GetSortColumn(), model.GetSortOrder());
    connect(header(), &QHeaderView::sortIndicatorChanged, this,
            [this](int section, Qt::SortOrder order) {
                // A header click sorts at once; the viewport is repainted because the sort-column
                // tint moves too.
                m_model.sort(section, order);
                viewport()->update();
            });
}

void CLogListView::SetEmptyText(const QString& text)
{
    m_strEmptyText = text;
    viewport()->update();
}

void CLogListView::SetGridLines(bool on)
{
    m_bGridLines = on;
    viewport()->update();
}

bool CLogListView::Export(const QString& path) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::vector<int> columns;
    for (int visual = 0; visual < header()->count(); ++visual) {
        const int logical = header()->logicalIndex(visual);
        // Only visible columns are exported, in the order the user arranged them.
        if (!header()->isSectionHidden(logical))
            columns.push_back(logical);
    }
    bool bWritten = true;
    std::string strBuffer;
    const auto line = [&](const auto& cell) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i != 0)
                strBuffer += '\t';
            // Cell texts are written as UTF-8.
            strBuffer += cell(columns[i]).toStdString();
        }
        strBuffer += "\r\n";
        // The text is written in pieces of about 64 KiB, so exporting a million rows does not
        // build the whole file in memory first.
        if (strBuffer.size() > 1 << 16) {
            bWritten =
                bWritten && file.write(strBuffer.data(), static_cast<qint64>(strBuffer.size())) ==
                                static_cast<qint64>(strBuffer.size());
            strBuffer.clear();
        }
    };
    line([&](int c) { return m_model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(); });
    for (int row = 0; row < m_model.rowCount(); ++row)
        line([&](int c) { return m_model.Text(row, c); });
    bWritten = bWritten && file.write(strBuffer.data(), static_cast<qint64>(strBuffer.size())) ==
                               static_cast<qint64>(strBuffer.size());
    file.close();
    // close() flushes any buffered data, and a failure during that flush shows up in error().
    return bWritten && file.error() == QFileDevice::NoError;
}

void CLogListView::paintEvent(QPaintEvent* event)
{
    QTreeView::paintEvent(event);
    // The hint is painted only over an empty list and only when one is set.
    if (m_model.rowCount() != 0 || m_strEmptyText.isEmpty())
        return;
    PaintEmptyListText(*this, m_strEmptyText);
}

void CLogListView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const
{
    QTreeView::drawRow(painter, option, index);
    if (!m_bGridLines)
        return;
    // Grid lines are drawn over the finished row, inside its rectangle.
    PaintGridLines(*this, painter, option.rect);
}

} // namespace ui
