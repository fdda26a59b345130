#pragma once

// CSortListCtrl: the report-style list of the main window, the activity log
// and the log viewers. Every cell carries a sort key: a text (cut to 255
// characters, compared without regard to case) or a 64-bit number. A click
// on a column header sorts by it, a second click reverses; the sort column is
// shaded; an optional header menu hides and shows columns; an empty list
// shows a text; the shown rows can be exported as tab-separated text.
// A numeric column starts with the largest value on top (its first click
// sorts descending), and a numeric cell without a value (kUnknownKey, shown
// "N/A") comes after every value in either direction.
//
// The rows live in CSortListModel. Windows update it in place (SetRowCount,
// SetCell) so that the selection and the scroll position survive the
// once-a-second refresh; sorting moves rows with their persistent indexes.

#include <QAbstractTableModel>
#include <QColor>
#include <QIcon>
#include <QString>
#include <QTreeView>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

class QMenu;
class QPainter;
class QRect;

namespace ui {

// Colour of the sort column's cells.
inline const QColor kSortColumnColour{247, 247, 247};
// Longest text sort key, in characters.
inline constexpr int kMaxTextKey = 255;
// The key of a numeric cell whose value is unknown: sorts last both ways.
inline constexpr std::int64_t kUnknownKey = std::numeric_limits<std::int64_t>::min();

class CSortListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Column {
        QString title;
        Qt::Alignment alignment = Qt::AlignLeft;
        bool numeric = false; // cells sort by their number
    };
    // The row's item data (UserRole) and a cell's sort key (UserRole + 1).
    static constexpr int ItemDataRole = Qt::UserRole;
    static constexpr int SortKeyRole = Qt::UserRole + 1;

    explicit CSortListModel(QObject* parent = nullptr);

    void SetColumns(std::vector<Column> columns);
    const std::vector<Column>& GetColumns() const { return m_columns; }

    // Adds or drops rows at the end; new rows are empty.
    void SetRowCount(int rows);
    void Clear() { SetRowCount(0); }
    // Text with its own text as key; text with a numeric key (kUnknownKey
    // for a value the source does not have).
    void SetCell(int row, int column, const QString& text);
    void SetCell(int row, int column, const QString& text, std::int64_t key);
    void SetIcon(int row, const QIcon& icon);
    void SetItemData(int row, std::int64_t data);
    std::int64_t GetItemData(int row) const;
    // A warning on the row (empty: none): its first cell is drawn in red and
    // every cell's tooltip gains the warning as lines of their own.
    void SetRowWarning(int row, const QString& warning);
    QString GetRowWarning(int row) const;
    // A note added to every cell's tooltip of the row (after the warning),
    // without the warning's colour; empty for none.
    void SetRowNote(int row, const QString& note);
    QString GetRowNote(int row) const;
    QString GetText(int row, int column) const;

    // Sorts with the current column and direction (after cells changed).
    void Resort();
    int GetSortColumn() const { return m_nSortColumn; }
    Qt::SortOrder GetSortOrder() const { return m_order; }

    // QAbstractTableModel
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;

private:
    struct Cell {
        QString text;
        QString textKey; // folded, cut to kMaxTextKey
        std::int64_t number = 0;
    };
    struct Row {
        std::vector<Cell> cells;
        QIcon icon;
        std::int64_t itemData = 0;
        QString warning;
        QString note;
    };
    bool Less(const Row& a, const Row& b) const;
    // Rows whose sort cell is unknown (numeric columns only).
    bool IsUnknown(const Row& row) const;

    std::vector<Column> m_columns;
    std::vector<Row> m_rows;
    int m_nSortColumn = 0;
    Qt::SortOrder m_order = Qt::AscendingOrder;
};

// Painting shared by the list views: the text an empty list shows in its
// viewport, and grid lines under a row and at the right edge of every shown
// column.
void PaintEmptyListText(QTreeView& view, const QString& text);
void PaintGridLines(const QTreeView& view, QPainter* painter, const QRect& row);

class CSortListCtrl : public QTreeView {
    Q_OBJECT
public:
    explicit CSortListCtrl(QWidget* parent = nullptr);

    CSortListModel& Model() { return m_model; }
    const CSortListModel& Model() const { return m_model; }

    // Columns with their design widths in pixels.
    void SetColumns(std::vector<CSortListModel::Column> columns, const std::vector<int>& widths);
    // Per-column percentages of a change of the list's width (summing to 100).
    void SetColumnShares(std::vector<int> shares);
    // Widens or narrows a column to its widest cell and its title, never
    // below `minimum` pixels; the first column with a share gives or takes
    // the difference, so the shown columns keep their total width.
    void FitColumn(int column, int minimum);
    // Sorts by a column, as a header click does but with the given order.
    void SortBy(int column, Qt::SortOrder order);

    void SetEmptyText(const QString& text);
    QString GetEmptyText() const { return m_strEmptyText; }
    // The header's context menu of columns to show and hide: the columns
    // from `firstOptional` on (the ones before always show). A column shown
    // or hidden there takes its width from the first column with a share
    // (down to 100 pixels) or gives it back.
    void EnableHeaderMenu(bool enable, int firstOptional = 0);
    // That menu, for the caller to run (and delete).
    QMenu* CreateHeaderMenu();
    // Shows or hides a column as the header menu does.
    void ShowColumn(int column, bool show);
    bool IsColumnShown(int column) const;
    void SetGridLines(bool on);

    // Rows currently selected, as model rows in ascending order.
    std::vector<int> GetSelectedRows() const;
    // Selects exactly these rows (and makes the first current).
    void SelectRows(const std::vector<int>& rows);

    // The column titles of the shown columns, then one line per row in
    // display order, fields separated by TAB, lines ended by CR LF.
    std::string ExportText() const;
    // Writes ExportText to a file; false when it cannot be created or written.
    bool Export(const QString& path) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;

signals:
    // A column was shown or hidden from the header menu.
    void columnShownChanged(int column, bool shown);

private:
    void OnHeaderClicked(int section);
    void OnHeaderMenu(const QPoint& position);

    CSortListModel m_model;
    QString m_strEmptyText;
    std::vector<int> m_aShares;
    bool m_bGridLines = false;
    int m_nFirstOptional = 0;
};

} // namespace ui
