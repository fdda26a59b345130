/*
 * Keeps a table of rows in CSortListModel and shows it in CSortListCtrl, a flat QTreeView that
 * owns that model. Callers size the table with SetRowCount and fill it with SetCell and the row
 * setters; each of these emits dataChanged only when a stored value really changes. Resort
 * reorders the row vector itself by the stored sort column and direction, so model row numbers are
 * also display row numbers, and it moves persistent indexes (selection, current item) along with
 * their rows. The view turns header clicks into sort calls, spreads width changes over columns by
 * their share percentages, and adds an optional column menu, grid lines, an empty-list text and
 * tab-separated export in the header's visual order.
 */
#include "ui/sortlist.h"

#include <QAction>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <memory>
#include <numeric>

namespace ui {

// --- CSortListModel ---------------------------------------------------------------

CSortListModel::CSortListModel(QObject* parent) : QAbstractTableModel(parent) {}

// Replaces the columns inside a model reset and resizes every row's cells to the new count; cells
// of dropped columns are lost.
void CSortListModel::SetColumns(std::vector<Column> columns)
{
    beginResetModel();
    m_columns = std::move(columns);
    for (Row& row : m_rows)
        row.cells.resize(m_columns.size());
    // A sort column beyond the new count falls back to column 0, so Less and IsUnknown are not
    // pointed past the columns by an old sort.
    if (m_nSortColumn >= static_cast<int>(m_columns.size()))
        m_nSortColumn = 0;
    endResetModel();
}

// A negative count is treated as 0. Rows are only appended or cut at the end, so rows 0..n-1 keep
// their cells and their selection.
void CSortListModel::SetRowCount(int rows)
{
    rows = std::max(rows, 0);
    const int current = static_cast<int>(m_rows.size());
    if (rows > current) {
        beginInsertRows({}, current, rows - 1);
        m_rows.resize(static_cast<std::size_t>(rows));
        // Only the appended rows actually grow here; resizing the existing rows to the same size
        // leaves them unchanged.
        for (Row& row : m_rows)
            row.cells.resize(m_columns.size());
        endInsertRows();
    } else if (rows < current) {
        beginRemoveRows({}, rows, current - 1);
        m_rows.resize(static_cast<std::size_t>(rows));
        endRemoveRows();
    }
}

void CSortListModel::SetCell(int row, int column, const QString& text)
{
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return;
    Cell& cell = m_rows[static_cast<std::size_t>(row)].cells[static_cast<std::size_t>(column)];
    // Unchanged text with a zero number is skipped, so a once-a-second refresh that rewrites the
    // same values emits no signals. A cell that held a nonzero numeric key is still rewritten,
    // because its number must return to 0.
    if (cell.text == text && cell.number == 0)
        return;
    cell.text = text;
    // The key is case-folded and cut to kMaxTextKey characters, so "Alpha" and "alpha" compare
    // equal; the stable sort then keeps them in their previous order.
    cell.textKey = text.left(kMaxTextKey).toCaseFolded();
    cell.number = 0;
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at);
}

void CSortListModel::SetCell(int row, int column, const QString& text, std::int64_t key)
{
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return;
    Cell& cell = m_rows[static_cast<std::size_t>(row)].cells[static_cast<std::size_t>(column)];
    if (cell.text == text && cell.number == key)
        return;
    cell.text = text;
    cell.textKey = text.left(kMaxTextKey).toCaseFolded();
    cell.number = key;
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at);
}

void CSortListModel::SetIcon(int row, const QIcon& icon)
{
    if (row < 0 || row >= rowCount())
        return;
    Row& target = m_rows[static_cast<std::size_t>(row)];
    // Icons are compared by cache key, so setting the same QIcon again emits nothing.
    if (target.icon.cacheKey() == icon.cacheKey())
        return;
    target.icon = icon;
    const QModelIndex at = index(row, 0);
    emit dataChanged(at, at, {Qt::DecorationRole});
}

// No dataChanged is emitted: item data is shown nowhere, it is only read back through GetItemData
// or ItemDataRole.
void CSortListModel::SetItemData(int row, std::int64_t data)
{
    if (row >= 0 && row < rowCount())
        m_rows[static_cast<std::size_t>(row)].itemData = data;
}

std::int64_t CSortListModel::GetItemData(int row) const
{
    // -1 marks an out-of-range row; a row whose item data was never set reads 0.
    if (row < 0 || row >= rowCount())
        return -1;
    return m_rows[static_cast<std::size_t>(row)].itemData;
}

void CSortListModel::SetRowWarning(int row, const QString& warning)
{
    if (row < 0 || row >= rowCount())
        return;
    Row& target = m_rows[static_cast<std::size_t>(row)];
    if (target.warning == warning)
        return;
    target.warning = warning;
    // The whole row is signalled because every cell's tooltip includes the warning, and the first
    // cell's colour depends on it.
    emit dataChanged(index(row, 0), index(row, columnCount() - 1),
                     {Qt::ToolTipRole, Qt::ForegroundRole});
}

QString CSortListModel::GetRowWarning(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    return m_rows[static_cast<std::size_t>(row)].warning;
}

void CSortListModel::SetRowNote(int row, const QString& note)
{
    if (row < 0 || row >= rowCount())
        return;
    Row& target = m_rows[static_cast<std::size_t>(row)];
    if (target.note == note)
        return;
    target.note = note;
    emit dataChanged(index(row, 0), index(row, columnCount() - 1), {Qt::ToolTipRole});
}

QString CSortListModel::GetRowNote(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    return m_rows[static_cast<std::size_t>(row)].note;
}

QString CSortListModel::GetText(int row, int column) const
{
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return {};
    return m_rows[static_cast<std::size_t>(row)].cells[static_cast<std::size_t>(column)].text;
}

int CSortListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CSortListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant CSortListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    const Row& row = m_rows[static_cast<std::size_t>(index.row())];
    const Cell& cell = row.cells[static_cast<std::size_t>(index.column())];
    switch (role) {
    case Qt::DisplayRole:
        return cell.text;
    case Qt::ToolTipRole: {
        QString tip = cell.text;
        // The warning and then the note each go on a line of their own: text "x", warning "w" and
        // an empty note give "x\nw".
        for (const QString* extra : {&row.warning, &row.note}) {
            if (!extra->isEmpty())
                tip += QLatin1Char('\n') + *extra;
        }
        return tip;
    }
    case Qt::ForegroundRole:
        if (index.column() == 0 && !row.warning.isEmpty())
            return QColor(Qt::red);
        return {};
    case Qt::DecorationRole:
        if (index.column() == 0 && !row.icon.isNull())
            return row.icon;
        return {};
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(m_columns[static_cast<std::size_t>(index.column())].alignment |
                                   Qt::AlignVCenter);
    case Qt::BackgroundRole:
        // The shading follows m_nSortColumn, which is why sort signals BackgroundRole for the
        // whole table.
        if (index.column() == m_nSortColumn)
            return kSortColumnColour;
        return {};
    case ItemDataRole:
        return QVariant::fromValue<qint64>(row.itemData);
    // A numeric column yields the number (kUnknownKey included); a text column yields the folded
    // key, not the shown text.
    case SortKeyRole:
        if (m_columns[static_cast<std::size_t>(index.column())].numeric)
            return QVariant::fromValue<qint64>(cell.number);
        return cell.textKey;
    default:
        return {};
    }
}

QVariant CSortListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return {};
    const Column& column = m_columns[static_cast<std::size_t>(section)];
    if (role == Qt::DisplayRole)
        return column.title;
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(column.alignment | Qt::AlignVCenter);
    return {};
}

bool CSortListModel::Less(const Row& a, const Row& b) const
{
    const auto column = static_cast<std::size_t>(m_nSortColumn);
    // With no valid sort column every pair compares equal, and the stable sort leaves the rows as
    // they are.
    if (column >= m_columns.size())
        return false;
    const Cell& x = a.cells[column];
    const Cell& y = b.cells[column];
    if (m_columns[column].numeric)
        return x.number < y.number;
    return x.textKey < y.textKey;
}

bool CSortListModel::IsUnknown(const Row& row) const
{
    const auto column = static_cast<std::size_t>(m_nSortColumn);
    // Only numeric sort columns have unknown cells; in a text column an empty text is an ordinary
    // key.
    return column < m_columns.size() && m_columns[column].numeric &&
           row.cells[column].number == kUnknownKey;
}

void CSortListModel::sort(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= columnCount())
        return;
    m_nSortColumn = column;
    m_order = order;
    Resort();
    // The range is signalled for BackgroundRole only, so the view moves the shading to the new
    // sort column; the row moves themselves are signalled by Resort.
    emit dataChanged(index(0, 0), index(std::max(rowCount() - 1, 0), columnCount() - 1),
                     {Qt::BackgroundRole});
}

// Sorts a permutation of row indexes instead of the rows, so an unchanged order can be detected
// and costs no layout signals.
void CSortListModel::Resort()
{
    if (m_rows.size() < 2)
        return;
    std::vector<int> order(m_rows.size());
    std::iota(order.begin(), order.end(), 0);
    const bool ascending = m_order == Qt::AscendingOrder;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const Row& x = m_rows[static_cast<std::size_t>(a)];
        const Row& y = m_rows[static_cast<std::size_t>(b)];
        const bool xUnknown = IsUnknown(x);
        // Unknown rows sort after known ones whatever the direction. For numeric keys 5, unknown,
        // 3 in ascending order the permutation becomes [2, 0, 1].
        if (xUnknown != IsUnknown(y))
            return !xUnknown; // values first, in either direction
        return ascending ? Less(x, y) : Less(y, x);
    });
    // The identity permutation means nothing moves, so the view is spared a relayout on each
    // refresh.
    if (std::is_sorted(order.begin(), order.end()))
        return;

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newPosition(order.size());
    std::vector<Row> sorted;
    sorted.reserve(m_rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // newPosition inverts the permutation: for [2, 0, 1] it becomes [1, 2, 0], so old row 0 is
        // now at row 1.
        newPosition[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
        sorted.push_back(std::move(m_rows[static_cast<std::size_t>(order[i])]));
    }
    m_rows = std::move(sorted);
    // Persistent indexes are read after m_rows is replaced but before the layout change ends;
    // their old row numbers are mapped through newPosition, so a selected row stays selected at
    // its new place.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before)
        after.push_back(index(newPosition[static_cast<std::size_t>(old.row())], old.column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// --- CSortListCtrl -----------------------------------------------------------------

CSortListCtrl::CSortListCtrl(QWidget* parent) : QTreeView(parent)
{
    setModel(&m_model);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The view's own header sorting stays off; OnHeaderClicked drives the model and sets the
    // indicator itself, so the first click on a numeric column can sort descending.
    setSortingEnabled(false);
    header()->setStretchLastSection(false);
    // Movable sections make the visual order differ from the logical one, which is why ExportText
    // and PaintGridLines go through logicalIndex.
    header()->setSectionsMovable(true);
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(0, Qt::AscendingOrder);
    connect(header(), &QHeaderView::sectionClicked, this, &CSortListCtrl::OnHeaderClicked);
}

void CSortListCtrl::SetColumns(std::vector<CSortListModel::Column> columns,
                               const std::vector<int>& widths)
{
    m_model.SetColumns(std::move(columns));
    for (std::size_t i = 0; i < widths.size(); ++i)
        header()->resizeSection(static_cast<int>(i), widths[i]);
    // Shares are reset on each call so that every change of width goes to column 0; call
    // SetColumnShares after this to spread it otherwise.
    m_aShares.assign(static_cast<std::size_t>(m_model.columnCount()), 0);
    if (!m_aShares.empty())
        m_aShares[0] = 100;
}

// Stored as given, without a check of length or sum; entries past the column count are ignored by
// the loops that read them.
void CSortListCtrl::SetColumnShares(std::vector<int> shares)
{
    m_aShares = std::move(shares);
}

void CSortListCtrl::FitColumn(int column, int minimum)
{
    if (column < 0 || column >= m_model.columnCount() || header()->isSectionHidden(column))
        return;
    // The widest of the content hint, the header hint and the minimum wins.
    const int wanted =
        std::max({sizeHintForColumn(column), header()->sectionSizeHint(column), minimum});
    const int change = wanted - header()->sectionSize(column);
    if (change == 0)
        return;
    header()->resizeSection(column, wanted);
    // Only the first shared column other than this one absorbs the change, down to 40 pixels:
    // growing an 80-pixel column to 120 takes 40 pixels from it. Without such a column the total
    // width changes.
    for (std::size_t c = 0; c < m_aShares.size() && static_cast<int>(c) < m_model.columnCount();
         ++c) {
        if (m_aShares[c] != 0 && static_cast<int>(c) != column) {
            const int shared = static_cast<int>(c);
            header()->resizeSection(shared, std::max(header()->sectionSize(shared) - change, 40));
            return;
        }
    }
}

void CSortListCtrl::SortBy(int column, Qt::SortOrder order)
{
    m_model.sort(column, order);
    header()->setSortIndicator(column, order);
}

void CSortListCtrl::OnHeaderClicked(int section)
{
    if (section < 0 || section >= m_model.columnCount())
        return;
    // Numbers start with the largest on top, texts from A.
    const bool numeric = m_model.GetColumns()[static_cast<std::size_t>(section)].numeric;
    const Qt::SortOrder first = numeric ? Qt::DescendingOrder : Qt::AscendingOrder;
    const Qt::SortOrder second = numeric ? Qt::AscendingOrder : Qt::DescendingOrder;
    // Repeated clicks alternate: a numeric column goes descending, ascending, descending; a text
    // column ascending, descending, ascending.
    const bool again = section == m_model.GetSortColumn() && m_model.GetSortOrder() == first;
    SortBy(section, again ? second : first);
}

void CSortListCtrl::SetEmptyText(const QString& text)
{
    m_strEmptyText = text;
    viewport()->update();
}

void CSortListCtrl::EnableHeaderMenu(bool enable, int firstOptional)
{
    m_nFirstOptional = std::max(firstOptional, 0);
    header()->setContextMenuPolicy(enable ? Qt::CustomContextMenu : Qt::DefaultContextMenu);
    // Dropped before any reconnect, so repeated calls never stack handlers that would open the
    // menu twice.
    disconnect(header(), &QHeaderView::customContextMenuRequested, this, nullptr);
    if (enable)
        connect(header(), &QHeaderView::customContextMenuRequested, this,
                &CSortListCtrl::OnHeaderMenu);
}

QMenu* CSortListCtrl::CreateHeaderMenu()
{
    auto* menu = new QMenu(this);
    // Counts the shown columns over all columns, including those before m_nFirstOptional, which
    // the menu cannot hide.
    int shown = 0;
    for (int c = 0; c < m_model.columnCount(); ++c)
        shown += header()->isSectionHidden(c) ? 0 : 1;
    for (int c = m_nFirstOptional; c < m_model.columnCount(); ++c) {
        QAction* action =
            menu->addAction(m_model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
        action->setCheckable(true);
        action->setChecked(!header()->isSectionHidden(c));
        // The last shown column stays: a list without columns cannot get them back.
        action->setEnabled(header()->isSectionHidden(c) || shown > 1);
        // c is captured by value, so each action toggles its own column, and the signal reports
        // the change to the owner.
        connect(action, &QAction::toggled, this, [this, c](bool on) {
            ShowColumn(c, on);
            emit columnShownChanged(c, on);
        });
    }
    return menu;
}

void CSortListCtrl::OnHeaderMenu(const QPoint& position)
{
    // exec blocks until the menu closes; the unique_ptr then deletes the menu and its actions.
    std::unique_ptr<QMenu> menu(CreateHeaderMenu());
    menu->exec(header()->mapToGlobal(position));
}

bool CSortListCtrl::IsColumnShown(int column) const
{
    return column >= 0 && column < m_model.columnCount() && !header()->isSectionHidden(column);
}

void CSortListCtrl::ShowColumn(int column, bool show)
{
    if (column < 0 || column >= m_model.columnCount() || IsColumnShown(column) == show)
        return;
    // A hidden section measures 0: the width is the shown one.
    const int before = header()->sectionSize(column);
    header()->setSectionHidden(column, !show);
    // A section being shown reports its restored width only after it is unhidden, while a section
    // being hidden has to be measured before.
    const int width = show ? header()->sectionSize(column) : before;
    for (std::size_t c = 0; c < m_aShares.size() && static_cast<int>(c) < m_model.columnCount();
         ++c) {
        const int shared = static_cast<int>(c);
        if (m_aShares[c] == 0 || shared == column || header()->isSectionHidden(shared))
            continue;
        const int size = header()->sectionSize(shared);
        // The first shown shared column takes or gives the width, never going below 100 pixels:
        // hiding a 90-pixel column beside a 300-pixel shared one gives 390, showing it again gives
        // 210.
        header()->resizeSection(shared, std::max(show ? size - width : size + width, 100));
        return;
    }
}

void CSortListCtrl::SetGridLines(bool on)
{
    m_bGridLines = on;
    viewport()->update();
}

std::vector<int> CSortListCtrl::GetSelectedRows() const
{
    std::vector<int> rows;
    // selectedRows returns one column-0 index per fully selected row; since the model sorts its
    // own rows, these are also display positions.
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CSortListCtrl::SelectRows(const std::vector<int>& rows)
{
    QItemSelection selection;
    for (int row : rows) {
        if (row >= 0 && row < m_model.rowCount())
            selection.select(m_model.index(row, 0), m_model.index(row, m_model.columnCount() - 1));
    }
    // ClearAndSelect replaces the old selection; out-of-range rows were skipped, so none of them
    // gets selected.
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // NoUpdate moves the current index without altering the selection just made.
    if (!rows.empty() && rows.front() >= 0 && rows.front() < m_model.rowCount())
        selectionModel()->setCurrentIndex(m_model.index(rows.front(), 0),
                                          QItemSelectionModel::NoUpdate);
}

std::string CSortListCtrl::ExportText() const
{
    std::vector<int> columns;
    // Columns are visited in visual order, so export matches what the user sees after dragging
    // headers; hidden columns are skipped.
    for (int visual = 0; visual < header()->count(); ++visual) {
        const int logical = header()->logicalIndex(visual);
        if (!header()->isSectionHidden(logical))
            columns.push_back(logical);
    }
    std::string text;
    // The same line writer serves the header and every row; each field is written as UTF-8, tabs
    // between fields and CR LF after each line.
    const auto line = [&](const auto& cellText) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i != 0)
                text += '\t';
            text += cellText(columns[i]).toStdString();
        }
        text += "\r\n";
    };
    line([&](int c) { return m_model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(); });
    for (int row = 0; row < m_model.rowCount(); ++row)
        line([&](int c) { return m_model.GetText(row, c); });
    return text;
}

bool CSortListCtrl::Export(const QString& path) const
{
    QFile file(path);
    // Truncate drops an older, longer file's remaining bytes.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const std::string text = ExportText();
    const auto size = static_cast<qint64>(text.size());
    const bool written = file.write(text.data(), size) == size;
    // The error is checked after close, so a failure while flushing on close also yields false.
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

void PaintEmptyListText(QTreeView& view, const QString& text)
{
    QPainter painter(view.viewport());
    painter.setPen(view.palette().color(QPalette::Disabled, QPalette::Text));
    // Inset from the viewport edges so the word-wrapped text sits near the top, drawn in the
    // disabled text colour.
    const QRect area = view.viewport()->rect().adjusted(6, 10, -6, -6);
    painter.drawText(area, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text);
}

void PaintGridLines(const QTreeView& view, QPainter* painter, const QRect& row)
{
    const QHeaderView* header = view.header();
    painter->save();
    painter->setPen(view.palette().color(QPalette::Midlight));
    painter->drawLine(row.left(), row.bottom(), row.right(), row.bottom());
    // Vertical lines follow the visual order and skip hidden sections; sectionViewportPosition
    // already accounts for horizontal scrolling.
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (header->isSectionHidden(logical))
            continue;
        const int x = header->sectionViewportPosition(logical) + header->sectionSize(logical) - 1;
        painter->drawLine(x, row.top(), x, row.bottom());
    }
    // Restoring the painter returns the caller's pen to it before the next row is drawn.
    painter->restore();
}

void CSortListCtrl::paintEvent(QPaintEvent* event)
{
    QTreeView::paintEvent(event);
    // The base view paints first, so the text appears only over an empty viewport, and only when
    // text was set.
    if (m_model.rowCount() != 0 || m_strEmptyText.isEmpty())
        return;
    PaintEmptyListText(*this, m_strEmptyText);
}

void CSortListCtrl::resizeEvent(QResizeEvent* event)
{
    // The width change is taken before the base handler runs; an oldSize width below 0 marks the
    // first resize.
    const int change = event->size().width() - event->oldSize().width();
    QTreeView::resizeEvent(event);
    if (event->oldSize().width() < 0) {
        // First layout: the shared columns fill what the fixed ones leave.
        int fixed = 0;
        int firstShared = -1;
        // Only the first shared column is stretched on the first layout; later shared columns
        // count among the fixed widths, and a hidden first shared column still gets the rest.
        for (int c = 0; c < m_model.columnCount(); ++c) {
            const bool shared = static_cast<std::size_t>(c) < m_aShares.size() &&
                                m_aShares[static_cast<std::size_t>(c)] != 0;
            if (shared && firstShared < 0)
                firstShared = c;
            else if (!header()->isSectionHidden(c))
                fixed += header()->sectionSize(c);
        }
        if (firstShared >= 0)
            header()->resizeSection(firstShared,
                                    std::max(event->size().width() - 2 * frameWidth() - fixed, 40));
        return;
    }
    if (change == 0)
        return;
    // Hand the change out by shares; the last shared column takes the rest
    // of the rounding so the columns keep filling the same width.
    int given = 0;
    int lastShared = -1;
    for (std::size_t c = 0; c < m_aShares.size() && static_cast<int>(c) < m_model.columnCount();
         ++c) {
        if (m_aShares[c] == 0)
            continue;
        // Division truncates toward zero. Shares {0, 60, 40} and a change of 7 give 4 and 2, and
        // the last shared column gets the remaining 1; for -7 they give -4, -2 and then -1.
        const int part = change * m_aShares[c] / 100;
        header()->resizeSection(static_cast<int>(c),
                                std::max(header()->sectionSize(static_cast<int>(c)) + part, 20));
        given += part;
        lastShared = static_cast<int>(c);
    }
    // Because of the 20-pixel floor, a shrinking list can still leave the columns wider than the
    // viewport.
    if (lastShared >= 0 && given != change)
        header()->resizeSection(lastShared,
                                std::max(header()->sectionSize(lastShared) + (change - given), 20));
}

void CSortListCtrl::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const
{
    // Grid lines are drawn after the base row, so they lie over its background and selection.
    QTreeView::drawRow(painter, option, index);
    if (!m_bGridLines)
        return;
    PaintGridLines(*this, painter, option.rect);
}

} // namespace ui
