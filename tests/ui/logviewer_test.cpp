// The Application Log and Report Log windows on the offscreen platform over
// the test databases: refresh on opening, the rows as the lists show them,
// the placeholder and the status line, the messages for no rows and no
// table, Delete by whole days, Stop during a query the database holds, Save
// As, and the state kept between openings. With TALVANE_SCREENSHOT_DIR set,
// each window with rows is also saved as a picture there.

#include "dblog/logquery.h"
#include "dblog/schema.h"
#include "engine/format.h"
#include "persist/appsettings.h"
#include "persist/windowstate.h"
#include "platform/odbc/odbc.h"
#include "support/scriptedprompt.h"
#include "support/testdatabases.h"
#include "support/testfiles.h"
#include "ui/historycombo.h"
#include "ui/logchart.h"
#include "ui/logrowmodel.h"
#include "ui/logviewerdlg.h"
#include "uitestmain.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <cstdlib>
#include <fstream>
#include <sstream>

using ui::CLogViewerDlg;

namespace {

// Joins the date, as a four-digit year and two-digit month and day with dashes, to the given time
// text after one space. That gives the text form the INSERT helpers store in the ADDTIME columns.
// snprintf cuts anything past 31 characters, which is far more than a date and an hh:mm:ss time
// need.
std::string Stamp(const LogDate& d, const char* pszTime)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %s", d.nYear, d.nMonth, d.nDay, pszTime);
    return buffer;
}

// Each test of this fixture starts with empty log tables in the SQLite test source, and the
// settings point both logs at that source. The tests then add rows with plain SQL, open a window
// and read its model, prompts and controls.
class LogViewerTest : public ::testing::Test {
protected:
    // Order matters here: the tables are dropped before ConfirmLogDataSource, so each log is
    // created afresh and no rows from an earlier test remain. Settings come last so the window
    // opened by the test reads this source.
    void SetUp() override
    {
        m_strDsn = TestDsn(TDB_SQLITE);
        // An empty name means the test database is not configured; the assertion stops the test
        // there instead of running against no source.
        ASSERT_FALSE(m_strDsn.empty());
        DropLogTables(m_strDsn);
        ASSERT_EQ(ConfirmLogDataSource(LT_APPLOG, m_strDsn), CR_OK);
        ASSERT_EQ(ConfirmLogDataSource(LT_REPORTLOG, m_strDsn), CR_OK);
        Configure(m_strDsn, 1);
    }

    // Writes the type and the source of both logs in one settings record. Type 0 makes the window
    // say the report log is disabled, as the missing-tables test shows; the other tests pass 1.
    // The level LOG_INFO is what the level combo starts at (checked as its current index) and it
    // decides which application rows are listed.
    static void Configure(const std::string& strDsn, std::uint32_t nType)
    {
        AppSettingsData data;
        data.m_nLoggingType = nType;
        data.m_strLoggingDsn = strDsn;
        data.m_nReportType = nType;
        data.m_strReportDsn = strDsn;
        data.m_nLoggingLevel = LOG_INFO;
        AppSettings().Set(data);
    }

    // Opens a fresh connection for each statement. A failed Execute reports the driver's error
    // text and the SQL, so a broken fixture row is easy to find.
    void Exec(const std::string& strDsn, const std::string& strSql)
    {
        platform::COdbcConnection db;
        ASSERT_TRUE(db.Open(strDsn));
        ASSERT_TRUE(db.Execute(strSql)) << db.LastError().text << "\n" << strSql;
    }

    // Splices the values into the SQL text as they are. Callers therefore pass no single quotes;
    // nType goes in as a bare number.
    void AddAppRow(const std::string& strTime, const std::string& strName,
                   const std::string& strAddress, int nType, const std::string& strMessage)
    {
        Exec(m_strDsn, "INSERT INTO TV_APPLOG(APP_ADDTIME, APP_HOSTNAME, APP_HOSTADDRESS, "
                       "APP_TYPE, APP_MESSAGE) VALUES('" +
                           strTime + "', '" + strName + "', '" + strAddress + "', " +
                           std::to_string(nType) + ", '" + strMessage + "')");
    }

    // strValues is the twelve numeric columns from CPU load to link speed, in the order of the
    // column list. They are written as SQL literals, so NULL stores an unknown value. The source
    // is a parameter so the Stop test can write to its PostgreSQL source.
    void AddReportRow(const std::string& strDsn, const std::string& strTime,
                      const std::string& strName, const std::string& strAddress,
                      const std::string& strValues)
    {
        Exec(strDsn, "INSERT INTO TV_REPORTLOG(REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, "
                     "REP_CPULOAD, REP_CPUTHREADS, REP_CPUPROCESSES, REP_DISKREAD, "
                     "REP_DISKWRITE, REP_DISKFREE, REP_MEMUSED, REP_MEMPAGES, REP_MEMPAGEFILE, "
                     "REP_NETSEND, REP_NETRECEIVE, REP_NETLINK) VALUES('" +
                         strTime + "', '" + strName + "', '" + strAddress + "', " + strValues +
                         ")");
    }

    // Pumps the event loop until the window's background query has finished. It returns false if
    // PumpUntil's time limit passes first, which callers turn into a failed assertion.
    static bool WaitIdle(CLogViewerDlg& dialog)
    {
        return PumpUntil([&] { return !dialog.IsBusy(); });
    }

    // Reads the model's display text row by row. The result follows the order the list currently
    // shows, so a re-sort changes it.
    static QStringList Column(CLogViewerDlg& dialog, int column)
    {
        QStringList texts;
        for (int row = 0; row < dialog.Model().rowCount(); ++row)
            texts << dialog.Model().Text(row, column);
        return texts;
    }

    // Does nothing unless TALVANE_SCREENSHOT_DIR is set. The window is shown and posted events are
    // pumped before grab(), so the picture has its final layout.
    static void Screenshot(QWidget& window, const char* pszName)
    {
        const char* pszDir = std::getenv("TALVANE_SCREENSHOT_DIR");
        if (pszDir == nullptr)
            return;
        window.show();
        PumpPosted();
        EXPECT_TRUE(window.grab().save(QString::fromUtf8(pszDir) + "/" + pszName));
    }

    std::string m_strDsn;
    // Records every question the window asks instead of showing a box. Answers are given in
    // advance with QueueAnswer.
    CScriptedPrompt m_prompt;
    // Read once, so every row a test adds and every text it expects use the same day, even across
    // midnight.
    const LogDate m_today = LogToday();
};

TEST_F(LogViewerTest, ApplicationLogShowsTodaysRowsOnOpening)
{
    // Puts the C locale in the environment before any time or date is formatted. The "%c" text
    // compared below comes from FormatLogTime in both the window and the test.
    setenv("LC_ALL", "C", 1);
    // Four rows of today. With the level at LOG_INFO, the type 3 row is left out, so three rows
    // are expected. The row with an empty host and address shows "N/A" in both columns.
    AddAppRow(Stamp(m_today, "09:15:00"), "server-a", "192.168.1.20", 0, "Disk full on C:");
    AddAppRow(Stamp(m_today, "09:16:30"), "", "", 2, "Report log started");
    AddAppRow(Stamp(m_today, "10:00:00"), "server-b", "192.168.1.21", 2,
              "Load above 80% for 5 minutes on server-b (rule: Load)");
    AddAppRow(Stamp(m_today, "10:00:05"), "server-b", "192.168.1.21", 3, "debug detail");

    CLogViewerDlg dialog(LT_APPLOG);
    // Checks the model's signals and indexes for consistency during the whole refresh, not just at
    // the end.
    QAbstractItemModelTester tester(&dialog.Model());
    ASSERT_TRUE(dialog.StartUp());
    // The refresh has begun: the list shows the placeholder until rows come.
    EXPECT_TRUE(dialog.IsBusy());
    // The date controls stay disabled while the query runs.
    EXPECT_FALSE(dialog.FromDate().isEnabled());
    ASSERT_TRUE(WaitIdle(dialog));
    // No question is asked when the query finds rows.
    EXPECT_TRUE(m_prompt.Questions().empty());

    // Info and more severe, by time; "N/A" where there is no host.
    EXPECT_EQ(Column(dialog, 1), (QStringList{"server-a", "N/A", "server-b"}));
    EXPECT_EQ(Column(dialog, 2), (QStringList{"192.168.1.20", "N/A", "192.168.1.21"}));
    // The first column is the stored time formatted with "%c". Row 0 is the 09:15:00 row because
    // the list is ordered by time.
    EXPECT_EQ(dialog.Model().Text(0, 0), QString::fromStdString(FormatLogTime(
                                             {static_cast<std::int16_t>(m_today.nYear),
                                              static_cast<std::uint8_t>(m_today.nMonth),
                                              static_cast<std::uint8_t>(m_today.nDay), 9, 15, 0},
                                             "%c")));
    EXPECT_TRUE(dialog.List().GetEmptyText().isEmpty());
    EXPECT_TRUE(dialog.StatusLine().text().startsWith("3 rows shown; the query took "))
        << dialog.StatusLine().text().toStdString();
    // rfind at position 0 is a prefix test: the chosen source's text begins with its DSN followed
    // by " - ".
    EXPECT_EQ(dialog.DataSources().currentText().toStdString().rfind(m_strDsn + " - ", 0), 0U);
    // The address pattern starts as "*.*.*.*" and the level combo at the settings' level.
    EXPECT_EQ(dialog.IpCombo().currentText(), "*.*.*.*");
    EXPECT_EQ(dialog.LevelCombo()->currentIndex(), LOG_INFO);
    Screenshot(dialog, "logview-applog.png");

    // Saved as displayed: title line, TAB between cells, CR LF.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("talvane-logview-" + std::to_string(::getpid()) + ".txt"))
                                 .string();
    // SaveTo writes the rows as the list shows them. The file is read in binary mode so the CR LF
    // line ends reach the checks unchanged.
    dialog.SaveTo(path);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(path);
    const std::string lines = text.str();
    EXPECT_EQ(lines.substr(0, lines.find("\r\n")), "Time\tHost Name\tIP Address\tMessage");
    EXPECT_NE(lines.find("\tN/A\tN/A\tReport log started\r\n"), std::string::npos) << lines;
    // Four line feeds: the title line plus the three shown rows.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);

    // A typed pattern with a quote is a value, not SQL; the history keeps it.
    dialog.IpCombo().setCurrentText("192.168.1.2'");
    dialog.OnRefresh();
    ASSERT_TRUE(WaitIdle(dialog));
    ASSERT_EQ(m_prompt.Questions().size(), 1U);
    EXPECT_EQ(m_prompt.Questions()[0].text,
              "There are no log entries between the specified dates.");
    // The pattern matches ".20" and ".21" but not the row with no address, so server-a and
    // server-b remain. The pattern is then found in the stored address history of the application
    // log.
    dialog.IpCombo().setCurrentText("192.168.1.2*");
    dialog.OnRefresh();
    ASSERT_TRUE(WaitIdle(dialog));
    EXPECT_EQ(Column(dialog, 1), (QStringList{"server-a", "server-b"}));
    const auto history = ReadHistory(kKeyApplicationLog, kHistoryIpAddress);
    EXPECT_NE(std::find(history.begin(), history.end(), "192.168.1.2*"), history.end());
}

TEST_F(LogViewerTest, ReportLogFormatsValuesAndSortsThemAsNumbers)
{
    // Columns in list order: 3 CPU load, 8 disk free, 10 memory pages, 14 link speed. Disk free is
    // stored in megabytes and shown in bytes: 1024 becomes FormatBytes(1073741824). The second
    // row's NULL pages value is shown as "N/A".
    AddReportRow(m_strDsn, Stamp(m_today, "12:00:00"), "server-a", "192.168.1.20",
                 "37, 812, 64, 1048576, 524288, 1024, 4294967296, 12, 23, 125000, 2500000, "
                 "1000000000");
    AddReportRow(m_strDsn, Stamp(m_today, "12:01:00"), "server-b", "192.168.1.21",
                 "5, 1200, 90, 0, 2048, 20480, 8589934592, NULL, 41, 1500, 300, 100000000");
    // A row with an empty address. The default "*.*.*.*" pattern leaves it out, so only two rows
    // are listed.
    AddReportRow(m_strDsn, Stamp(m_today, "12:02:00"), "nameless", "",
                 "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1");

    CLogViewerDlg dialog(LT_REPORTLOG);
    QAbstractItemModelTester tester(&dialog.Model());
    ASSERT_TRUE(dialog.StartUp());
    ASSERT_TRUE(WaitIdle(dialog));
    // "*.*.*.*" matches dotted addresses only.
    ASSERT_EQ(Column(dialog, 1), (QStringList{"server-a", "server-b"}));
    EXPECT_EQ(Column(dialog, 3), (QStringList{"37 %", "5 %"}));
    EXPECT_EQ(Column(dialog, 8),
              QStringList({QString::fromStdString(FormatBytes(1073741824ULL)),
                           QString::fromStdString(FormatBytes(20480ULL * 1048576ULL))}));
    EXPECT_EQ(Column(dialog, 10), (QStringList{"12", "N/A"}));
    EXPECT_EQ(Column(dialog, 14), QStringList({QString::fromStdString(FormatBitRate(1000000000)),
                                               QString::fromStdString(FormatBitRate(100000000))}));
    Screenshot(dialog, "logview-report.png");

    // Sorting uses the stored numbers, not the formatted text: 20480 MB is above 1024 MB, so
    // server-b comes first in descending order.
    dialog.List().header()->setSortIndicator(8, Qt::DescendingOrder);
    EXPECT_EQ(Column(dialog, 1), (QStringList{"server-b", "server-a"}));
    // An unknown value sorts last both ways.
    dialog.List().header()->setSortIndicator(10, Qt::DescendingOrder);
    EXPECT_EQ(Column(dialog, 1), (QStringList{"server-a", "server-b"}));
    dialog.List().header()->setSortIndicator(10, Qt::AscendingOrder);
    EXPECT_EQ(Column(dialog, 1), (QStringList{"server-a", "server-b"}));
}

TEST_F(LogViewerTest, MessagesForMissingTablesDisabledLogsAndNoRows)
{
    // Type 0: the window opens without starting a query and tells at once that the report log is
    // disabled.
    Configure(m_strDsn, 0);
    {
        CLogViewerDlg dialog(LT_REPORTLOG);
        ASSERT_TRUE(dialog.StartUp());
        EXPECT_FALSE(dialog.IsBusy());
        ASSERT_EQ(m_prompt.Questions().size(), 1U);
        EXPECT_EQ(m_prompt.Questions()[0].text,
                  "The report log is disabled. You can only view data sources being logged to "
                  "by other machines.");

        // "to" before "From": no rows.
        dialog.FromDate().setDate(QDate::currentDate().addDays(1));
        dialog.OnRefresh();
        ASSERT_TRUE(WaitIdle(dialog));
        ASSERT_EQ(m_prompt.Questions().size(), 2U);
        EXPECT_EQ(m_prompt.Questions()[1].text,
                  "There are no log entries between the specified dates.");
        EXPECT_EQ(m_prompt.Questions()[1].flags, platform::MB_OK | platform::MB_ICONINFORMATION);

        // The tables are dropped while the window is open. The next refresh reports that the
        // source has no report log, leaves the list empty and shows no placeholder.
        DropLogTables(m_strDsn);
        dialog.FromDate().setDate(QDate::currentDate());
        dialog.OnRefresh();
        ASSERT_TRUE(WaitIdle(dialog));
        ASSERT_EQ(m_prompt.Questions().size(), 3U);
        EXPECT_EQ(m_prompt.Questions()[2].text,
                  "Data source '" + m_strDsn + "' does not contain a report log.");
        EXPECT_EQ(dialog.Model().rowCount(), 0);
        EXPECT_TRUE(dialog.List().GetEmptyText().isEmpty());
    }
    // The "From" date is kept.
    CLogViewerDlg again(LT_REPORTLOG);
    EXPECT_EQ(again.FromDate().date(), QDate::currentDate());
}

TEST_F(LogViewerTest, DeleteAsksWithTheDaysAndRemovesThemWhateverTheFilters)
{
    setenv("LC_ALL", "C", 1);
    // The two rows sit at the first and last second of the day. The filters set below match only
    // row a, so the delete is shown to take the whole days whatever the filters say.
    AddAppRow(Stamp(m_today, "00:00:00"), "a", "10.0.0.1", 3, "debug row");
    AddAppRow(Stamp(m_today, "23:59:59"), "b", "", 0, "error row");

    CLogViewerDlg dialog(LT_APPLOG);
    ASSERT_TRUE(dialog.StartUp());
    ASSERT_TRUE(WaitIdle(dialog));
    dialog.IpCombo().setCurrentText("10.*.*.*");
    dialog.LevelCombo()->setCurrentIndex(0);

    // A No answer deletes nothing and starts no query.
    m_prompt.QueueAnswer(platform::IDNO);
    dialog.OnDelete();
    // The question names both ends of the range as "%x" dates. Both are today, since From and To
    // are unchanged.
    const std::string strDay = FormatLogDate(m_today, "%x");
    ASSERT_EQ(m_prompt.Questions().size(), 1U);
    EXPECT_EQ(m_prompt.Questions()[0].text, "This will delete all entries between " + strDay +
                                                " and " + strDay +
                                                " from the application log in data source '" +
                                                m_strDsn + "'.\nAre you sure you want to do this?");
    EXPECT_FALSE(dialog.IsBusy());

    m_prompt.QueueAnswer(platform::IDYES);
    dialog.OnDelete();
    ASSERT_TRUE(WaitIdle(dialog));
    EXPECT_EQ(dialog.Model().rowCount(), 0);
    // Widest pattern and level index 3: if any row were left, this refresh would list it. Instead
    // the no-rows message is asked.
    dialog.IpCombo().setCurrentText("*.*.*.*");
    dialog.LevelCombo()->setCurrentIndex(3);
    dialog.OnRefresh();
    ASSERT_TRUE(WaitIdle(dialog));
    EXPECT_EQ(dialog.Model().rowCount(), 0);
    EXPECT_EQ(m_prompt.Questions().back().text,
              "There are no log entries between the specified dates.");
}

// Selecting rows of one host charts all its shown rows in time order with
// units on the value axes; rows of two hosts chart nothing.
TEST_F(LogViewerTest, SelectedHostIsChartedInTimeOrder)
{
    // server-a every 10 minutes from 08:00, stored newest first; server-b once.
    constexpr int kRows = 60;
    // CPU values from 20 to 80 that jump about. For example i = 2 gives 20 + 74 % 61 = 33. A sort
    // by this column therefore matches neither time nor insertion order.
    const auto cpu = [](int i) { return 20 + (i * 37) % 61; };
    std::string strValues;
    // Runs from the last row to the first, so the VALUES list holds server-a's rows newest first.
    for (int i = kRows - 1; i >= 0; --i) {
        char time[16];
        // Row i is 8 + i/6 o'clock at minute (i % 6) × 10. For example i = 13 gives "10:10:00" and
        // i = 59 gives "17:50:00".
        std::snprintf(time, sizeof time, "%02d:%02d:00", 8 + i / 6, i % 6 * 10);
        // Per row: disk read i × 40000 B/s (2360000 at most), memory 3758096384 + i × 8388608
        // bytes, and net send i × 100 with NULL at i = 30. Each tuple ends with a comma; the
        // server-b tuple after the loop closes the list.
        strValues += "('" + Stamp(m_today, time) + "', 'server-a', '192.168.1.20', " +
                     std::to_string(cpu(i)) + ", 800, 60, " + std::to_string(i * 40000) +
                     ", 524288, 1024, " + std::to_string(3758096384LL + i * 8388608LL) +
                     ", 0, 20, " + (i == 30 ? std::string("NULL") : std::to_string(i * 100)) +
                     ", " + std::to_string(2500 + i * 10) + ", 100000000),";
    }
    strValues += "('" + Stamp(m_today, "09:00:00") +
                 "', 'server-b', '192.168.1.21', 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)";
    Exec(m_strDsn, "INSERT INTO TV_REPORTLOG(REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, "
                   "REP_CPULOAD, REP_CPUTHREADS, REP_CPUPROCESSES, REP_DISKREAD, "
                   "REP_DISKWRITE, REP_DISKFREE, REP_MEMUSED, REP_MEMPAGES, REP_MEMPAGEFILE, "
                   "REP_NETSEND, REP_NETRECEIVE, REP_NETLINK) VALUES" +
                       strValues);

    CLogViewerDlg dialog(LT_REPORTLOG);
    ASSERT_TRUE(dialog.StartUp());
    ASSERT_TRUE(WaitIdle(dialog));
    // Sixty server-a rows plus the one server-b row.
    ASSERT_EQ(dialog.Model().rowCount(), kRows + 1);
    // Stored newest first, listed by time.
    const auto timeText = [&](std::uint8_t hour, std::uint8_t minute) {
        return QString::fromStdString(FormatLogTime(
            {static_cast<std::int16_t>(m_today.nYear), static_cast<std::uint8_t>(m_today.nMonth),
             static_cast<std::uint8_t>(m_today.nDay), hour, minute, 0},
            "%c"));
    };
    // Listed by time despite the insertion order: 08:00 first and 17:50 last, with server-b's
    // 09:00 row among them.
    EXPECT_EQ(dialog.Model().Text(0, 0), timeText(8, 0));
    EXPECT_EQ(dialog.Model().Text(kRows, 0), timeText(17, 50));
    ui::CLogChart& chart = *dialog.Chart();
    // No row is selected yet, so the chart has no points.
    EXPECT_TRUE(chart.Points().empty());
    // Sorted by CPU load: neither time nor arrival order.
    dialog.List().header()->setSortIndicator(3, Qt::AscendingOrder);
    QItemSelectionModel& selection = *dialog.List().selectionModel();
    const auto rowOf = [&](const QString& host) {
        for (int row = 0; row < dialog.Model().rowCount(); ++row)
            if (dialog.Model().Text(row, 1) == host)
                return row;
        return -1;
    };
    const auto select = [&](int row, QItemSelectionModel::SelectionFlags flags) {
        selection.select(dialog.Model().index(row, 0), flags | QItemSelectionModel::Rows);
    };
    // One selected row of server-a charts all 60 of its shown rows in time order, not in list
    // order.
    select(rowOf("server-a") + 3, QItemSelectionModel::ClearAndSelect);

    EXPECT_EQ(chart.Title(), "server-a (192.168.1.20)");
    const auto& points = chart.Points();
    ASSERT_EQ(points.size(), static_cast<std::size_t>(kRows));
    const auto at = [&](int hour, int minute) {
        return ui::LogTimeSeconds(
            {static_cast<std::int16_t>(m_today.nYear), static_cast<std::uint8_t>(m_today.nMonth),
             static_cast<std::uint8_t>(m_today.nDay), static_cast<std::uint8_t>(hour),
             static_cast<std::uint8_t>(minute), 0});
    };
    // The shown range: the earliest and latest row of any host.
    EXPECT_EQ(chart.TimeFrom(), at(8, 0));
    EXPECT_EQ(chart.TimeTo(), at(17, 50));
    for (int i = 0; i < kRows; ++i) {
        const auto& p = points[static_cast<std::size_t>(i)];
        ASSERT_EQ(p.nTime, at(8 + i / 6, i % 6 * 10)) << i;
        EXPECT_EQ(p.lo[ui::CLogChart::S_CPU], cpu(i)) << i;
        EXPECT_EQ(p.lo[ui::CLogChart::S_DISKREAD], i * 40000) << i;
        // Point 30 has no net-send value because its row stored NULL; every other point has one.
        EXPECT_EQ(p.Has(ui::CLogChart::S_NETSEND), i != 30) << i;
    }
    EXPECT_EQ(chart.AxisUnit(ui::CLogChart::P_CPU), "%");
    EXPECT_EQ(chart.AxisTop(ui::CLogChart::P_CPU), 100);
    EXPECT_EQ(chart.AxisUnit(ui::CLogChart::P_MEMORY), "GB"); // up to 3.96 GiB
    EXPECT_EQ(chart.AxisUnit(ui::CLogChart::P_DISK), "MB/s"); // up to 2.25 MiB/s
    EXPECT_EQ(chart.AxisUnit(ui::CLogChart::P_NETWORK), "kB/s");
    // The largest net send is 59 × 100 = 5900 B/s. With steps of 2 kB/s the axis top is 6.
    EXPECT_EQ(chart.AxisTop(ui::CLogChart::P_NETWORK), 6); // 5900 B/s in steps of 2
    Screenshot(dialog, "logview-chart.png");

    // Another row of the same host keeps the chart; one of another host ends it.
    select(rowOf("server-a"), QItemSelectionModel::Select);
    EXPECT_EQ(chart.Points().size(), static_cast<std::size_t>(kRows));
    select(rowOf("server-b"), QItemSelectionModel::Select);
    EXPECT_TRUE(chart.Points().empty());
    select(rowOf("server-b"), QItemSelectionModel::ClearAndSelect);
    ASSERT_EQ(chart.Points().size(), 1U);
    EXPECT_EQ(chart.Points()[0].nTime, at(9, 0));
}

// A host with more rows than the chart has points: equal time spans with
// the lowest and highest value of each, so a single peak stays visible.
TEST(LogChartTest, ManyRowsAreReducedKeepingPeaks)
{
    // 20000 rows one second apart from midnight, about five and a half hours. This is many more
    // than kMaxPoints, so the chart has to reduce them.
    std::vector<ReportLogRecord> rows(20000);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].time = {2026,
                        3,
                        1,
                        static_cast<std::uint8_t>(i / 3600 % 24),
                        static_cast<std::uint8_t>(i / 60 % 60),
                        static_cast<std::uint8_t>(i % 60)};
        // Value 0 cycles through 10, 11 and 12. Value 6 is 1000 everywhere; the memory axis
        // reports it as 1000 with unit "B".
        rows[i].anValues[0] = 10 + i % 3;
        rows[i].anValues[6] = 1000;
    }
    // One peak of 97 among values of 10 to 12. A plain average per span would flatten it, but each
    // point's high keeps it.
    rows[12345].anValues[0] = 97;
    std::vector<const ReportLogRecord*> records;
    for (const ReportLogRecord& r : rows)
        records.push_back(&r);
    ui::CLogChart chart;
    chart.SetHost("h", records, ui::LogTimeSeconds(rows.front().time),
                  ui::LogTimeSeconds(rows.back().time));
    const auto& points = chart.Points();
    // Equal spans of the time range give kMaxPoints points, or one fewer. The points must stay in
    // strictly rising time order.
    ASSERT_LE(points.size(), static_cast<std::size_t>(ui::CLogChart::kMaxPoints));
    ASSERT_GE(points.size(), static_cast<std::size_t>(ui::CLogChart::kMaxPoints) - 1);
    double peak = 0;
    double low = 100;
    for (std::size_t i = 0; i < points.size(); ++i) {
        peak = std::max(peak, points[i].hi[ui::CLogChart::S_CPU]);
        low = std::min(low, points[i].lo[ui::CLogChart::S_CPU]);
        if (i != 0) {
            ASSERT_LT(points[i - 1].nTime, points[i].nTime);
        }
    }
    EXPECT_EQ(peak, 97);
    EXPECT_EQ(low, 10);
    // The disk values are left as constructed, so the byte units are the smallest the axes use.
    EXPECT_EQ(chart.AxisUnit(ui::CLogChart::P_MEMORY), "B");
    EXPECT_EQ(chart.AxisUnit(ui::CLogChart::P_DISK), "B/s");
    EXPECT_EQ(chart.AxisTop(ui::CLogChart::P_MEMORY), 1000);
}

// A machine without any data source: the message, and no window. The driver
// manager keeps the configuration it has read, so this runs before any other
// ODBC call of its process (ctest gives each test its own).
TEST(LogViewerNoSourceTest, TellsSoAndOpensNoWindow)
{
    // Empty driver and data source files in a temporary folder. ODBCSYSINI and ODBCINI point the
    // driver manager at them, so no data source is listed.
    CTempDir empty("talvane-nodsn");
    std::ofstream(empty.Path() / "odbcinst.ini");
    std::ofstream(empty.Path() / "odbc.ini");
    std::ofstream(empty.Path() / "user.ini");
    setenv("ODBCSYSINI", empty.Path().c_str(), 1);
    setenv("ODBCINI", (empty.Path() / "user.ini").c_str(), 1);
    CScriptedPrompt prompt;
    // Both logs give the same error and open no window: StartUp returns false and no query starts.
    for (const LogTable table : {LT_APPLOG, LT_REPORTLOG}) {
        CLogViewerDlg dialog(table);
        EXPECT_FALSE(dialog.StartUp());
        EXPECT_FALSE(dialog.IsBusy());
    }
    ASSERT_EQ(prompt.Questions().size(), 2U);
    for (const auto& question : prompt.Questions()) {
        EXPECT_EQ(question.text, "There are no ODBC data sources setup on this system.\nSee the "
                                 "settings for more information.");
        EXPECT_EQ(question.flags, platform::MB_OK | platform::MB_ICONERROR);
    }
}

// Stop while the database holds the query: the window is usable again at
// once and says so, instead of waiting for the lock.
TEST_F(LogViewerTest, StopEndsAQueryTheDatabaseHolds)
{
    // This test uses the PostgreSQL test source, because it needs a table lock that makes a query
    // wait.
    const std::string strDsn = TestDsn(TDB_POSTGRESQL);
    ASSERT_FALSE(strDsn.empty());
    DropLogTables(strDsn);
    ASSERT_EQ(ConfirmLogDataSource(LT_REPORTLOG, strDsn), CR_OK);
    AddReportRow(strDsn, Stamp(m_today, "12:00:00"), "a", "10.0.0.1",
                 "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1");
    // The settings follow the new source, so the window opens on it.
    Configure(strDsn, 1);
    // A second connection with autocommit off takes an ACCESS EXCLUSIVE lock. The lock is held
    // until the rollback, so the window's SELECT waits on it.
    platform::COdbcConnection locker;
    ASSERT_TRUE(locker.Open(strDsn));
    ASSERT_TRUE(locker.SetAutoCommit(false));
    ASSERT_TRUE(locker.Execute("LOCK TABLE TV_REPORTLOG IN ACCESS EXCLUSIVE MODE"));

    CLogViewerDlg dialog(LT_REPORTLOG);
    ASSERT_TRUE(dialog.StartUp());
    // After 700 ms the query is still waiting and the list shows the placeholder.
    EXPECT_FALSE(PumpUntil([&] { return !dialog.IsBusy(); }, std::chrono::milliseconds(700)));
    EXPECT_EQ(dialog.List().GetEmptyText(), "Retrieving log information from database...");
    // The Stop button is found by its object name. It is enabled only while a query runs.
    auto* stop = dialog.findChild<QPushButton*>("ctrl1178");
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(stop->isEnabled());
    stop->click();
    EXPECT_TRUE(PumpUntil([&] { return !dialog.IsBusy(); }, std::chrono::seconds(3)));
    // The rollback comes after the window is idle, so the idle state came from Stop and not from
    // the lock being released.
    locker.Rollback();
    EXPECT_TRUE(dialog.StatusLine().text().startsWith("Stopped after "))
        << dialog.StatusLine().text().toStdString();
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_TRUE(dialog.FromDate().isEnabled());
    // Stopping reports on the status line and asks no question.
    EXPECT_TRUE(m_prompt.Questions().empty());
}

} // namespace

TALVANE_UI_TEST_MAIN
