// The sortable list: keys, sorting and its reverse, selection across a
// re-sort, the shaded sort column, the empty text and the TSV export.

#include "ui/sortlist.h"
#include "uitestmain.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>

using ui::CSortListCtrl;
using ui::CSortListModel;

namespace {

class SortListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list.SetColumns({{"Name", Qt::AlignLeft, false}, {"Value", Qt::AlignRight, true}},
                        {120, 80});
        tester = std::make_unique<QAbstractItemModelTester>(
            &list.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    }

    void Fill(const std::vector<std::pair<QString, std::int64_t>>& rows)
    {
        list.Model().SetRowCount(static_cast<int>(rows.size()));
        for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
            const auto& [name, value] = rows[static_cast<std::size_t>(i)];
            list.Model().SetItemData(i, i);
            list.Model().SetCell(i, 0, name);
            list.Model().SetCell(i, 1, QString::number(value), value);
        }
        list.Model().Resort();
    }

    std::vector<QString> Column(int column) const
    {
        std::vector<QString> texts;
        for (int row = 0; row < list.Model().rowCount(); ++row)
            texts.push_back(list.Model().GetText(row, column));
        return texts;
    }

    CSortListCtrl list;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(SortListTest, HeaderClicksSortByKeyAndReverse)
{
    Fill({{"beta", 10}, {"Alpha", 9}, {"gamma", 100}});
    // Text ignores case.
    EXPECT_EQ(Column(0), (std::vector<QString>{"Alpha", "beta", "gamma"}));
    // Numbers sort by their key, not their text ("100" < "9" as text), and
    // the first click puts the largest on top.
    emit list.header()->sectionClicked(1);
    EXPECT_EQ(Column(1), (std::vector<QString>{"100", "10", "9"}));
    EXPECT_EQ(list.header()->sortIndicatorOrder(), Qt::DescendingOrder);
    emit list.header()->sectionClicked(1);
    EXPECT_EQ(Column(1), (std::vector<QString>{"9", "10", "100"}));
    EXPECT_EQ(list.header()->sortIndicatorOrder(), Qt::AscendingOrder);
    emit list.header()->sectionClicked(1);
    EXPECT_EQ(Column(1), (std::vector<QString>{"100", "10", "9"}));
    // A text column starts ascending.
    emit list.header()->sectionClicked(0);
    EXPECT_EQ(Column(0), (std::vector<QString>{"Alpha", "beta", "gamma"}));
    emit list.header()->sectionClicked(0);
    EXPECT_EQ(Column(0), (std::vector<QString>{"gamma", "beta", "Alpha"}));
}

TEST_F(SortListTest, UnknownValuesSortLastInBothDirections)
{
    // Unknown between and around values, and values of either sign: the
    // unknown key is the smallest number there is, yet never comes first.
    Fill({{"u1", ui::kUnknownKey}, {"a", 5}, {"u2", ui::kUnknownKey}, {"b", -3}, {"c", 0}});
    for (int i = 0; i < list.Model().rowCount(); ++i) {
        if (list.Model().GetText(i, 0).startsWith('u'))
            list.Model().SetCell(i, 1, "N/A", ui::kUnknownKey);
    }
    list.SortBy(1, Qt::DescendingOrder);
    EXPECT_EQ(Column(0), (std::vector<QString>{"a", "c", "b", "u1", "u2"}));
    list.SortBy(1, Qt::AscendingOrder);
    EXPECT_EQ(Column(0), (std::vector<QString>{"b", "c", "a", "u1", "u2"}));
    // A value that becomes known moves up on the next re-sort.
    for (int i = 0; i < list.Model().rowCount(); ++i) {
        if (list.Model().GetText(i, 0) == "u2")
            list.Model().SetCell(i, 1, "1", 1);
    }
    list.Model().Resort();
    EXPECT_EQ(Column(0), (std::vector<QString>{"b", "c", "u2", "a", "u1"}));
}

TEST_F(SortListTest, TextKeyIsCutAt255Characters)
{
    const QString common(255, QLatin1Char('x'));
    // Equal in their first 255 characters: equal keys, the order stays.
    Fill({{common + "b", 1}, {common + "a", 2}});
    EXPECT_EQ(list.Model().GetItemData(0), 0);
    EXPECT_EQ(list.Model().GetItemData(1), 1);
}

TEST_F(SortListTest, SelectionFollowsRowsAndSortColumnIsShaded)
{
    Fill({{"a", 3}, {"b", 2}, {"c", 1}});
    list.SelectRows({0}); // "a"
    list.SortBy(1, Qt::AscendingOrder);
    ASSERT_EQ(list.GetSelectedRows(), std::vector<int>{2});
    EXPECT_EQ(list.Model().GetText(2, 0), "a");
    EXPECT_EQ(list.Model().index(0, 1).data(Qt::BackgroundRole).value<QColor>(),
              QColor(247, 247, 247));
    EXPECT_FALSE(list.Model().index(0, 0).data(Qt::BackgroundRole).isValid());
    // Changing values in place and re-sorting keeps the selected row's data.
    list.Model().SetCell(2, 1, "50", 50);
    list.Model().Resort();
    ASSERT_EQ(list.GetSelectedRows(), std::vector<int>{2});
    EXPECT_EQ(list.Model().GetText(2, 1), "50");
    // Shrinking drops rows at the end.
    list.Model().SetRowCount(1);
    EXPECT_EQ(list.Model().rowCount(), 1);
}

TEST_F(SortListTest, ExportWritesShownColumnsWithTitleLine)
{
    list.SetEmptyText("nothing");
    QTemporaryDir dir;
    const QString path = dir.filePath("rows.txt");
    const auto read = [&] {
        std::ifstream in(path.toStdString(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // An empty list exports its title line only.
    ASSERT_TRUE(list.Export(path));
    EXPECT_EQ(read(), "Name\tValue\r\n");

    Fill({{"b", 2}, {"a", 1}});
    ASSERT_TRUE(list.Export(path));
    EXPECT_EQ(read(), "Name\tValue\r\na\t1\r\nb\t2\r\n");
    list.header()->setSectionHidden(1, true);
    ASSERT_TRUE(list.Export(path));
    EXPECT_EQ(read(), "Name\r\na\r\nb\r\n");
    EXPECT_FALSE(list.Export(dir.filePath("missing/folder/rows.txt")));
}

} // namespace

TALVANE_UI_TEST_MAIN
