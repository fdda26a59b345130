#pragma once

// CLogRowModel: the rows of a log window, kept as the compact records the
// query delivers (dblog/logquery.h) in the blocks it fetched, and formatted
// only when a cell is shown or saved. Blocks are appended while the query
// runs, so the first rows are on screen while later ones arrive; a million
// report rows take about 130 bytes each (record and display order).
//
// Sorting keeps the stored records in place and orders a list of row
// numbers: time and value columns by their numbers (values the source did
// not have after all others, both ways), texts without regard to case.
//
// CLogListView: the list that shows it, with the text of an empty list,
// grid lines, and the export of the shown rows as tab-separated text.
//
// GUI thread only.

#include "dblog/logquery.h"

#include <QAbstractTableModel>
#include <QString>
#include <QTreeView>

#include <cstdint>
#include <string>
#include <vector>

namespace ui {

class CLogRowModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CLogRowModel(LogTable table, QObject* parent = nullptr);

    LogTable Table() const { return m_table; }
    void Clear();
    // Adds the blocks' rows after the shown ones (unsorted until Resort), in
    // one insertion: the view lays its rows out once for all of them.
    void AppendBlocks(std::vector<LogBlock>&& blocks);
    // Sorts with the current column and direction.
    void Resort();
    int GetSortColumn() const { return m_nSortColumn; }
    Qt::SortOrder GetSortOrder() const { return m_order; }

    // The text of a cell as shown.
    QString Text(int row, int column) const;
    // Rows held (all shown).
    std::size_t RowCount() const { return m_display.size(); }
    // Bytes held by the rows, their strings and the display order.
    std::size_t MemoryBytes() const;

    // Report log: whether the rows all belong to one host (same name and
    // address); rows lists ranges of display rows [first, last].
    bool OneHost(const std::vector<std::pair<int, int>>& rows) const;
    // Report log: the host (name and address) of a display row, "name (address)".
    QString HostText(int row) const;
    // Report log: the records of the host of display row `row` among all rows
    // held, in time order, and the earliest and latest time of all rows.
    std::vector<const ReportLogRecord*> HostRecords(int row, LogTime& first, LogTime& last) const;

    // QAbstractTableModel
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;

private:
    const AppLogRecord& App(std::uint32_t nRecord) const;
    const ReportLogRecord& Report(std::uint32_t nRecord) const;
    // Position of a record's block; records are numbered in arrival order.
    std::pair<std::size_t, std::size_t> Locate(std::uint32_t nRecord) const;
    bool Less(std::uint32_t a, std::uint32_t b, int column) const;
    std::vector<std::uint32_t> PoolRanks() const;

    LogTable m_table;
    std::vector<std::string> m_pool;
    // The fetched blocks as they came, and the first record of each.
    std::vector<std::vector<AppLogRecord>> m_appBlocks;
    std::vector<std::vector<ReportLogRecord>> m_reportBlocks;
    std::vector<std::uint32_t> m_blockStarts;
    std::uint32_t m_nRecords = 0;
    std::vector<std::uint32_t> m_display; // display row -> record
    int m_nSortColumn = 0;
    Qt::SortOrder m_order = Qt::AscendingOrder;
    // Pool strings by case-folded order (for sorting), valid during a sort.
    std::vector<std::uint32_t> m_ranks;
};

class CLogListView : public QTreeView {
    Q_OBJECT
public:
    explicit CLogListView(CLogRowModel& model, QWidget* parent = nullptr);

    void SetEmptyText(const QString& text);
    QString GetEmptyText() const { return m_strEmptyText; }
    void SetGridLines(bool on);
    // The titles of the shown columns in their shown order, then one line per
    // row, fields separated by TAB, lines ended by CR LF (files are written in
    // text mode). False when the file cannot be created or written.
    bool Export(const QString& path) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;

private:
    CLogRowModel& m_model;
    QString m_strEmptyText;
    bool m_bGridLines = false;
};

} // namespace ui
