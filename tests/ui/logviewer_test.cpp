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
#include "ui/historycombo.h"
#include "ui/logrowmodel.h"
#include "ui/logviewerdlg.h"
#include "uitestmain.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <cstdlib>
#include <fstream>
#include <sstream>

using ui::CLogViewerDlg;

namespace {

std::string Stamp(const LogDate& d, const char* pszTime)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %s", d.nYear, d.nMonth, d.nDay, pszTime);
    return buffer;
}

class LogViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDsn = TestDsn(TDB_SQLITE);
        ASSERT_FALSE(m_strDsn.empty());
        DropLogTables(m_strDsn);
        ASSERT_EQ(ConfirmLogDataSource(LT_APPLOG, m_strDsn), CR_OK);
        ASSERT_EQ(ConfirmLogDataSource(LT_REPORTLOG, m_strDsn), CR_OK);
        Configure(m_strDsn, 1);
    }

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

    void Exec(const std::string& strDsn, const std::string& strSql)
    {
        platform::COdbcConnection db;
        ASSERT_TRUE(db.Open(strDsn));
        ASSERT_TRUE(db.Execute(strSql)) << db.LastError().text << "\n" << strSql;
    }

    void AddAppRow(const std::string& strTime, const std::string& strName,
                   const std::string& strAddress, int nType, const std::string& strMessage)
    {
        Exec(m_strDsn, "INSERT INTO TV_APPLOG(APP_ADDTIME, APP_HOSTNAME, APP_HOSTADDRESS, "
                       "APP_TYPE, APP_MESSAGE) VALUES('" +
                           strTime + "', '" + strName + "', '" + strAddress + "', " +
                           std::to_string(nType) + ", '" + strMessage + "')");
    }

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

    static bool WaitIdle(CLogViewerDlg& dialog)
    {
        return PumpUntil([&] { return !dialog.IsBusy(); });
    }

    static QStringList Column(CLogViewerDlg& dialog, int column)
    {
        QStringList texts;
        for (int row = 0; row < dialog.Model().rowCount(); ++row)
            texts << dialog.Model().Text(row, column);
        return texts;
    }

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
    CScriptedPrompt m_prompt;
    const LogDate m_today = LogToday();
};

TEST_F(LogViewerTest, ApplicationLogShowsTodaysRowsOnOpening)
{
    setenv("LC_ALL", "C", 1);
    AddAppRow(Stamp(m_today, "09:15:00"), "server-a", "192.168.1.20", 0, "Disk full on C:");
    AddAppRow(Stamp(m_today, "09:16:30"), "", "", 2, "Report log started");
    AddAppRow(Stamp(m_today, "10:00:00"), "server-b", "192.168.1.21", 2,
              "Load above 80% for 5 minutes on server-b (rule: Load)");
    AddAppRow(Stamp(m_today, "10:00:05"), "server-b", "192.168.1.21", 3, "debug detail");

    CLogViewerDlg dialog(LT_APPLOG);
    QAbstractItemModelTester tester(&dialog.Model());
    ASSERT_TRUE(dialog.StartUp());
    // The refresh has begun: the list shows the placeholder until rows come.
    EXPECT_TRUE(dialog.IsBusy());
    EXPECT_FALSE(dialog.FromDate().isEnabled());
    ASSERT_TRUE(WaitIdle(dialog));
    EXPECT_TRUE(m_prompt.Questions().empty());

    // Info and more severe, by time; "N/A" where there is no host.
    EXPECT_EQ(Column(dialog, 1), (QStringList{"server-a", "N/A", "server-b"}));
    EXPECT_EQ(Column(dialog, 2), (QStringList{"192.168.1.20", "N/A", "192.168.1.21"}));
    EXPECT_EQ(dialog.Model().Text(0, 0), QString::fromStdString(FormatLogTime(
                                             {static_cast<std::int16_t>(m_today.nYear),
                                              static_cast<std::uint8_t>(m_today.nMonth),
                                              static_cast<std::uint8_t>(m_today.nDay), 9, 15, 0},
                                             "%c")));
    EXPECT_TRUE(dialog.List().GetEmptyText().isEmpty());
    EXPECT_TRUE(dialog.StatusLine().text().startsWith("3 rows shown; the query took "))
        << dialog.StatusLine().text().toStdString();
    EXPECT_EQ(dialog.DataSources().currentText().toStdString().rfind(m_strDsn + " - ", 0), 0U);
    EXPECT_EQ(dialog.IpCombo().currentText(), "*.*.*.*");
    EXPECT_EQ(dialog.LevelCombo()->currentIndex(), LOG_INFO);
    Screenshot(dialog, "logview-applog.png");

    // Saved as displayed: title line, TAB between cells, CR LF.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("talvane-logview-" + std::to_string(::getpid()) + ".txt"))
                                 .string();
    dialog.SaveTo(path);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(path);
    const std::string lines = text.str();
    EXPECT_EQ(lines.substr(0, lines.find("\r\n")), "Time\tHost Name\tIP Address\tMessage");
    EXPECT_NE(lines.find("\tN/A\tN/A\tReport log started\r\n"), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);

    // A typed pattern with a quote is a value, not SQL; the history keeps it.
    dialog.IpCombo().setCurrentText("192.168.1.2'");
    dialog.OnRefresh();
    ASSERT_TRUE(WaitIdle(dialog));
    ASSERT_EQ(m_prompt.Questions().size(), 1U);
    EXPECT_EQ(m_prompt.Questions()[0].text,
              "There are no log entries between the specified dates.");
    dialog.IpCombo().setCurrentText("192.168.1.2*");
    dialog.OnRefresh();
    ASSERT_TRUE(WaitIdle(dialog));
    EXPECT_EQ(Column(dialog, 1), (QStringList{"server-a", "server-b"}));
    const auto history = ReadHistory(kKeyApplicationLog, kHistoryIpAddress);
    EXPECT_NE(std::find(history.begin(), history.end(), "192.168.1.2*"), history.end());
}

TEST_F(LogViewerTest, ReportLogFormatsValuesAndSortsThemAsNumbers)
{
    AddReportRow(m_strDsn, Stamp(m_today, "12:00:00"), "server-a", "192.168.1.20",
                 "37, 812, 64, 1048576, 524288, 1024, 4294967296, 12, 23, 125000, 2500000, "
                 "1000000000");
    AddReportRow(m_strDsn, Stamp(m_today, "12:01:00"), "server-b", "192.168.1.21",
                 "5, 1200, 90, 0, 2048, 20480, 8589934592, NULL, 41, 1500, 300, 100000000");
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
    AddAppRow(Stamp(m_today, "00:00:00"), "a", "10.0.0.1", 3, "debug row");
    AddAppRow(Stamp(m_today, "23:59:59"), "b", "", 0, "error row");

    CLogViewerDlg dialog(LT_APPLOG);
    ASSERT_TRUE(dialog.StartUp());
    ASSERT_TRUE(WaitIdle(dialog));
    dialog.IpCombo().setCurrentText("10.*.*.*");
    dialog.LevelCombo()->setCurrentIndex(0);

    m_prompt.QueueAnswer(platform::IDNO);
    dialog.OnDelete();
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
    dialog.IpCombo().setCurrentText("*.*.*.*");
    dialog.LevelCombo()->setCurrentIndex(3);
    dialog.OnRefresh();
    ASSERT_TRUE(WaitIdle(dialog));
    EXPECT_EQ(dialog.Model().rowCount(), 0);
    EXPECT_EQ(m_prompt.Questions().back().text,
              "There are no log entries between the specified dates.");
}

// Stop while the database holds the query: the window is usable again at
// once and says so, instead of waiting for the lock.
TEST_F(LogViewerTest, StopEndsAQueryTheDatabaseHolds)
{
    const std::string strDsn = TestDsn(TDB_POSTGRESQL);
    ASSERT_FALSE(strDsn.empty());
    DropLogTables(strDsn);
    ASSERT_EQ(ConfirmLogDataSource(LT_REPORTLOG, strDsn), CR_OK);
    AddReportRow(strDsn, Stamp(m_today, "12:00:00"), "a", "10.0.0.1",
                 "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1");
    Configure(strDsn, 1);
    platform::COdbcConnection locker;
    ASSERT_TRUE(locker.Open(strDsn));
    ASSERT_TRUE(locker.SetAutoCommit(false));
    ASSERT_TRUE(locker.Execute("LOCK TABLE TV_REPORTLOG IN ACCESS EXCLUSIVE MODE"));

    CLogViewerDlg dialog(LT_REPORTLOG);
    ASSERT_TRUE(dialog.StartUp());
    EXPECT_FALSE(PumpUntil([&] { return !dialog.IsBusy(); }, std::chrono::milliseconds(700)));
    EXPECT_EQ(dialog.List().GetEmptyText(), "Retrieving log information from database...");
    auto* stop = dialog.findChild<QPushButton*>("ctrl1178");
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(stop->isEnabled());
    stop->click();
    EXPECT_TRUE(PumpUntil([&] { return !dialog.IsBusy(); }, std::chrono::seconds(3)));
    locker.Rollback();
    EXPECT_TRUE(dialog.StatusLine().text().startsWith("Stopped after "))
        << dialog.StatusLine().text().toStdString();
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_TRUE(dialog.FromDate().isEnabled());
    EXPECT_TRUE(m_prompt.Questions().empty());
}

} // namespace

TALVANE_UI_TEST_MAIN
