// The writers against an SQLite database that another program holds locked
// (a real BEGIN EXCLUSIVE through SQLite's own library) and whose file is
// deleted while rows are being written.
#include "dblog/applogwriter.h"
#include "dblog/reportwriter.h"
#include "dblog/schema.h"
#include "engine/activitylog.h"
#include "platform/odbc/odbc.h"
#include "support/logwriterfixture.h"
#include "support/scriptedprompt.h"
#include "support/testdatabases.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const bool g_bProfile = (UsePrivateSettingsProfile(), true);

// Keeps every program-log entry (the writers' loss notes) while installed.
class CEntryRecorder final : public IAppLogSink {
public:
    CEntryRecorder() { SetAppLogSink(this); }
    ~CEntryRecorder() override { SetAppLogSink(nullptr); }
    CEntryRecorder(const CEntryRecorder&) = delete;
    CEntryRecorder& operator=(const CEntryRecorder&) = delete;

    void AddEntry(const std::string&, const std::string&, LogLevel level,
                  const std::string& message) override
    {
        std::lock_guard guard(m_lock);
        if (level == LOG_ERROR)
            m_errors.push_back(message);
    }
    // The error entries that contain `part`.
    std::vector<std::string> Errors(const std::string& part) const
    {
        std::lock_guard guard(m_lock);
        std::vector<std::string> found;
        for (const std::string& error : m_errors) {
            if (error.find(part) != std::string::npos)
                found.push_back(error);
        }
        return found;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_errors;
};

// Another program's connection holding the database file exclusively.
class CExclusiveLock {
public:
    explicit CExclusiveLock(const std::string& strFile)
    {
        EXPECT_EQ(sqlite3_open(strFile.c_str(), &m_db), SQLITE_OK);
        sqlite3_busy_timeout(m_db, 10000); // the writer may be writing right now
        m_bHeld = sqlite3_exec(m_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        EXPECT_TRUE(m_bHeld) << sqlite3_errmsg(m_db);
    }
    ~CExclusiveLock() { Release(); }
    CExclusiveLock(const CExclusiveLock&) = delete;
    CExclusiveLock& operator=(const CExclusiveLock&) = delete;

    void Release()
    {
        if (m_db == nullptr)
            return;
        if (m_bHeld)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
    bool m_bHeld = false;
};

class SqliteFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDsn = TestDsn(TDB_SQLITE);
        ASSERT_FALSE(m_strDsn.empty());
        m_strFile = platform::OdbcDataSourceValue(m_strDsn, "Database");
        ASSERT_FALSE(m_strFile.empty());
        DropLogTables(m_strDsn);
        ASSERT_EQ(ConfirmLogDataSource(LT_APPLOG, m_strDsn), CR_OK);
        ASSERT_EQ(ConfirmLogDataSource(LT_REPORTLOG, m_strDsn), CR_OK);
    }

    // A report row whose first value tells it apart.
    static void QueueReport(CReportLogWriter& report, std::uint64_t nValue)
    {
        std::array<std::uint64_t, kReportValueCount> values{};
        values[0] = nValue;
        report.QueueRow(static_cast<std::int64_t>(nValue), "sqlite-host", "10.2.2.2", values);
    }

    static std::vector<std::string> FirstValues(const std::vector<ReportLogRow>& rows)
    {
        std::vector<std::string> values;
        for (const ReportLogRow& row : rows)
            values.push_back(row.astrValues[0]);
        return values;
    }

    std::string m_strDsn;
    std::string m_strFile;
    CScriptedPrompt m_prompt;
};

// Locked by another writer at the stop: the stop ends within its drain time
// (it took 23-32 s, one busy time-out of the data source per attempt), and
// the rows it could not write are counted on standard error and in the log
// instead of vanishing.
TEST_F(SqliteFaultTest, StopOnALockedDatabaseIsBoundedAndCountsWhatItLeaves)
{
    SetReportSettings(true, m_strDsn, 1, 3600);
    CEntryRecorder entries;
    CReportLogWriter report;
    report.Start();
    QueueReport(report, 1);
    ASSERT_TRUE(WaitFor([&] { return report.GetWrittenCount() == 1; }, 10s));

    CExclusiveLock lock(m_strFile);
    for (std::uint64_t i = 2; i <= 10; ++i)
        QueueReport(report, i);
    std::this_thread::sleep_for(1500ms); // the writer meets the lock
    testing::internal::CaptureStderr();
    const auto tStop = std::chrono::steady_clock::now();
    EXPECT_FALSE(report.Stop(5s));
    const auto tTaken = std::chrono::steady_clock::now() - tStop;
    const std::string strErr = testing::internal::GetCapturedStderr();

    // Generous against a loaded machine; the old stop took at least 20 s.
    EXPECT_LT(tTaken, 8s);
    EXPECT_EQ(report.GetUnwrittenAtStopCount(), 9U);
    const std::string strNote = "9 rows were not written to data source '" + m_strDsn + "'";
    EXPECT_NE(strErr.find("Error: report log: " + strNote), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("database is locked"), std::string::npos) << strErr;
    EXPECT_EQ(entries.Errors(strNote).size(), 1U);

    lock.Release();
    EXPECT_EQ(FirstValues(ReadReportLog(m_strDsn)), std::vector<std::string>{"1"});
}

// A lock that outlasts the queue: the queue stays at its bound, the oldest
// rows go first, and the drop is reported once when it starts and once with
// its count when rows are written again.
TEST_F(SqliteFaultTest, FullQueueDropsTheOldestRowsAndSaysSoOncePerOutage)
{
    SetReportSettings(true, m_strDsn, 1, 3600);
    CEntryRecorder entries;
    CReportLogWriter report;
    report.SetQueueLimit(5);
    report.Start();
    QueueReport(report, 1);
    ASSERT_TRUE(WaitFor([&] { return report.GetWrittenCount() == 1; }, 10s));

    CExclusiveLock lock(m_strFile);
    for (std::uint64_t i = 100; i < 120; ++i) {
        QueueReport(report, i);
        EXPECT_LE(report.GetQueueSize(), 6U);
    }
    ASSERT_TRUE(WaitFor([&] { return !entries.Errors("queue full (5 rows)").empty(); }, 10s));
    EXPECT_LE(report.GetQueueSize(), 5U);
    lock.Release();
    ASSERT_TRUE(WaitFor([&] { return report.GetQueueSize() == 0; }, 10s));
    EXPECT_TRUE(report.Stop(5s));

    EXPECT_EQ(report.GetOverflowCount(), 15U);
    EXPECT_EQ(FirstValues(ReadReportLog(m_strDsn)),
              (std::vector<std::string>{"1", "115", "116", "117", "118", "119"}));
    EXPECT_EQ(entries.Errors("queue full").size(), 1U);
    const std::vector<std::string> counted =
        entries.Errors("15 rows were dropped, the oldest first");
    EXPECT_EQ(counted.size(), 1U);
}

// The database file deleted while rows are being written: later rows land
// in a new file under the data source's name, with the table created anew,
// instead of in the unlinked one.
TEST_F(SqliteFaultTest, DeletedDatabaseFileIsOpenedAnew)
{
    SetAppLogSettings(true, m_strDsn);
    CApplicationLogWriter writer;
    writer.Start();
    for (int i = 0; i < 3; ++i)
        writer.QueueEntry("sqlite-host", "10.2.2.2", LOG_INFO, "before " + std::to_string(i));
    ASSERT_TRUE(WaitFor([&] { return writer.GetWrittenCount() == 3; }, 10s));

    ASSERT_TRUE(std::filesystem::remove(m_strFile));
    for (int i = 0; i < 3; ++i)
        writer.QueueEntry("sqlite-host", "10.2.2.2", LOG_INFO, "after " + std::to_string(i));
    ASSERT_TRUE(WaitFor([&] { return writer.GetWrittenCount() == 6; }, 10s));
    EXPECT_TRUE(writer.Stop(5s));
    EXPECT_EQ(writer.GetDroppedCount(), 0U);

    ASSERT_TRUE(std::filesystem::exists(m_strFile));
    std::vector<std::string> messages;
    for (const AppLogRow& row : ReadAppLog(m_strDsn))
        messages.push_back(row.strMessage);
    EXPECT_EQ(messages, (std::vector<std::string>{"after 0", "after 1", "after 2"}));
}

} // namespace
