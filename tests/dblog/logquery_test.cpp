// The query and delete side of the log tables on SQLite, PostgreSQL and
// MariaDB: day bounds bound in each system's time type, address patterns
// where only '*' is a wildcard, rows without an address, stored local times
// read back unchanged, deletion of whole days, Stop during a query, and the
// indexes --create-tables adds to an older table.

#include "dblog/logquery.h"
#include "dblog/schema.h"
#include "engine/format.h"
#include "platform/odbc/odbc.h"
#include "support/scriptedprompt.h"
#include "support/testdatabases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace {

TEST(LogQueryText, AddressPatternsTakeOnlyTheStarAsWildcard)
{
    const struct {
        const char* pszIp;
        LogTable table;
        const char* pszPattern;
    } cases[] = {
        // The default matches every application-log row, empty addresses too.
        {"*.*.*.*", LT_APPLOG, ""},
        {"*.*.*.*", LT_REPORTLOG, "%.%.%.%"},
        {"192.168.*.*", LT_APPLOG, "192.168.%.%"},
        {"10_0.0.1", LT_REPORTLOG, "10!_0.0.1"},
        {"100%.1", LT_APPLOG, "100!%.1"},
        {"a!b", LT_APPLOG, "a!!b"},
        {"o'k", LT_APPLOG, "o'k"},
        {"*", LT_APPLOG, "%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeAddressPattern(c.pszIp, c.table), c.pszPattern) << c.pszIp;
}

TEST(LogQueryText, SqliteLiteralsDoubleQuotes)
{
    EXPECT_EQ(SqlTextLiteral("o'k"), "'o''k'");
    EXPECT_EQ(SqlTextLiteral("''; DROP TABLE TV_APPLOG; --"), "'''''; DROP TABLE TV_APPLOG; --'");
    EXPECT_EQ(SqlTextLiteral(std::string("a\0b", 3)), "'ab'");
}

TEST(LogQueryText, DayBoundsFollowEachSystemsTimeColumn)
{
    const struct {
        DbmsType type;
        bool bText;
    } cases[] = {{DB_MYSQL, false}, {DB_MSSQL, false},    {DB_ASA, false},
                 {DB_DB2, false},   {DB_INFORMIX, false}, {DB_POSTGRESQL, false},
                 {DB_ACCESS, true}, {DB_ORACLE, true},    {DB_SQLITE, true}};
    for (const auto& c : cases)
        EXPECT_EQ(TimeColumnIsText(c.type), c.bText) << c.type;
    EXPECT_EQ(DayStartText({2026, 3, 7}), "2026-03-07 00:00:00");
    EXPECT_EQ(DayEndText({2026, 12, 31}), "2026-12-31 23:59:59");

    LogDate date;
    EXPECT_TRUE(ParseLogDate("2024-02-29", date));
    // "2024-02-29" parses because 2024 is a leap year; the same day in 2023 is rejected in the
    // loop below.
    EXPECT_EQ(date, (LogDate{2024, 2, 29}));
    // Rejected in turn: a day that does not exist, month 13, a one-digit month, trailing text, the
    // empty string and a word; only the exact YYYY-MM-DD form with a real date is accepted.
    for (const char* psz : {"2023-02-29", "2026-13-01", "2026-1-01", "2026-01-01x", "", "today"})
        EXPECT_FALSE(ParseLogDate(psz, date)) << psz;
}

TEST(LogQueryText, TimesAndValuesAsTheListsShowThem)
{
    // Forcing the C locale makes %c and %x produce the fixed forms compared below; with another
    // locale the same times would format differently.
    setenv("LC_ALL", "C", 1);
    const LogTime time{2026, 12, 13, 17, 5, 9};
    EXPECT_EQ(FormatLogTime(time, "%c"), "Sun Dec 13 17:05:09 2026");
    EXPECT_EQ(FormatLogDate({2026, 1, 1}, "%x"), "01/01/26");
    // LogTimeKey orders times chronologically: the last second of the 13th sorts before midnight
    // of the 14th.
    EXPECT_LT(LogTimeKey({2026, 12, 13, 23, 59, 59}), LogTimeKey({2026, 12, 14, 0, 0, 0}));

    ReportLogRecord row;
    // Every value is 1024, so differences in the expected texts come only from how each index is
    // formatted.
    for (int i = 0; i < kReportValues; ++i)
        row.anValues[i] = 1024;
    // Bit 7 of nNullMask marks value 7 as unknown, which formats as "N/A" whatever its stored
    // number.
    row.nNullMask = 1U << 7;
    // Index 5 is scaled before byte formatting: 1024 × 1048576 = 1073741824, while index 6 formats
    // the same 1024 as plain bytes.
    const std::string expected[kReportValues] = {FormatPercent(1024),  FormatCount(1024),
                                                 FormatCount(1024),    FormatByteRate(1024),
                                                 FormatByteRate(1024), FormatBytes(1073741824ULL),
                                                 FormatBytes(1024),    "N/A",
                                                 FormatPercent(1024),  FormatByteRate(1024),
                                                 FormatByteRate(1024), FormatBitRate(1024)};
    for (int i = 0; i < kReportValues; ++i)
        EXPECT_EQ(FormatReportValue(row, i), expected[i]) << ReportValueName(i);
}

// --- against the databases ---------------------------------------------------------------

std::string Stamp(const LogDate& d, const char* pszTime)
{
    // 32 bytes fit "YYYY-MM-DD " (11 characters) plus an "HH:MM:SS" time (8) and the terminator.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %s", d.nYear, d.nMonth, d.nDay, pszTime);
    return buffer;
}

LogDate Shift(const LogDate& d, int nDays)
{
    // Only year, month and day are set; a day outside the month is left for mktime to normalise.
    std::tm tm{};
    tm.tm_year = d.nYear - 1900;
    tm.tm_mon = d.nMonth - 1;
    // With nDays -1 on the first of a month tm_mday becomes 0, which mktime turns into the last
    // day of the previous month; past the month's end it wraps forward the same way.
    tm.tm_mday = d.nDay + nDays;
    // Noon keeps a daylight-saving correction by mktime from moving the result onto another date.
    tm.tm_hour = 12;
    std::mktime(&tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// One application-log row as InsertApp binds it; strTime is text in the Stamp form.
struct AppRow {
    std::string strTime;
    std::string strName;
    std::string strAddress;
    int nType;
    std::string strMessage;
};

class LogQueryDbTest : public ::testing::TestWithParam<TestDbms> {
protected:
    // Each test starts from empty log tables: they are dropped, ConfirmLogDataSource must return
    // CR_OK for both, and only then is m_db opened for the inserts.
    void SetUp() override
    {
        m_strDsn = TestDsn(GetParam());
        ASSERT_FALSE(m_strDsn.empty());
        DropLogTables(m_strDsn);
        ASSERT_EQ(ConfirmLogDataSource(LT_APPLOG, m_strDsn), CR_OK);
        ASSERT_EQ(ConfirmLogDataSource(LT_REPORTLOG, m_strDsn), CR_OK);
        ASSERT_TRUE(m_db.Open(m_strDsn));
    }

    void InsertApp(const std::vector<AppRow>& rows)
    {
        // One prepared statement is executed per row with bound values, so quotes, '%' and '_' in
        // addresses reach the table exactly as written.
        platform::COdbcStatement insert(m_db);
        ASSERT_TRUE(insert.Prepare("INSERT INTO TV_APPLOG(APP_ADDTIME, APP_HOSTNAME, "
                                   "APP_HOSTADDRESS, APP_TYPE, APP_MESSAGE) VALUES(?, ?, ?, ?, ?)"))
            << insert.LastError().text;
        for (const AppRow& r : rows) {
            insert.SetText(1, r.strTime);
            insert.SetText(2, r.strName);
            insert.SetText(3, r.strAddress);
            insert.SetInt32(4, r.nType);
            insert.SetText(5, r.strMessage);
            ASSERT_TRUE(insert.Execute()) << insert.LastError().text;
        }
    }

    void InsertReport(const std::string& strTime, const std::string& strAddress,
                      std::uint64_t nValue, bool bNullPages = false)
    {
        platform::COdbcStatement insert(m_db);
        // Columns and placeholders both come from ReportValueName in the same order, so parameter
        // 4 + i carries value i.
        std::string strSql = "INSERT INTO TV_REPORTLOG(REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS";
        for (int i = 0; i < kReportValues; ++i)
            strSql += std::string(", ") + ReportValueName(i);
        strSql += ") VALUES(?, ?, ?";
        for (int i = 0; i < kReportValues; ++i)
            strSql += ", ?";
        // The parameters are bound before ExecuteDirect, which runs the assembled text with them.
        insert.SetText(1, strTime);
        insert.SetText(2, "host-" + strAddress);
        insert.SetText(3, strAddress);
        for (int i = 0; i < kReportValues; ++i)
            insert.SetUInt64(4 + i, nValue);
        // Parameter 11 is value 7, the same index the formatting test shows as "N/A".
        if (bNullPages)
            insert.SetNull(4 + 7);
        ASSERT_TRUE(insert.ExecuteDirect(strSql + ")")) << insert.LastError().text;
    }

    // Messages of the rows a filter finds, sorted.
    std::vector<std::string> AppMessages(const LogFilter& filter, int* pnResult = nullptr)
    {
        std::vector<std::string> messages;
        CLogQuery query;
        std::string strError;
        // The callback returns true to keep receiving blocks; messages from all blocks are
        // collected.
        const int nResult = query.Run(
            filter,
            [&](LogBlock&& block) {
                for (const AppLogRecord& r : block.appRows)
                    messages.push_back(r.strMessage);
                return true;
            },
            strError);
        // A caller passing pnResult checks the outcome itself; otherwise any result other than
        // LQ_OK fails the test.
        if (pnResult != nullptr)
            *pnResult = nResult;
        else
            EXPECT_EQ(nResult, LQ_OK) << strError;
        // Sorting makes the comparisons independent of the order the database returns rows.
        std::sort(messages.begin(), messages.end());
        return messages;
    }

    LogFilter Filter(LogTable table) const
    {
        LogFilter filter;
        filter.table = table;
        filter.strDsn = m_strDsn;
        filter.from = m_today;
        filter.to = m_today;
        // Level 2 admits types 0 to 2: the type-3 "debug" row appears only once nLevel is raised
        // to 3.
        filter.nLevel = 2;
        return filter;
    }

    std::string m_strDsn;
    platform::COdbcConnection m_db;
    // Taken once per fixture, so rows and filters of one test share the same day even if the test
    // runs across midnight.
    const LogDate m_today = LogToday();
};

TEST_P(LogQueryDbTest, FiltersByDaysAddressAndLevelWithBoundValues)
{
    const LogDate today = m_today;
    const LogDate yesterday = Shift(today, -1);
    const LogDate tomorrow = Shift(today, 1);
    // Rows sit at both day bounds and one second outside them, with addresses containing '_', '%'
    // and a quote.
    ASSERT_NO_FATAL_FAILURE(InsertApp({
        {Stamp(yesterday, "23:59:59"), "a", "192.168.1.5", 0, "yesterday"},
        {Stamp(today, "00:00:00"), "a", "192.168.1.5", 0, "first second"},
        {Stamp(today, "12:00:00"), "", "", 2, "no address"},
        {Stamp(today, "12:00:01"), "b", "10.0.0.1", 3, "debug"},
        {Stamp(today, "12:00:02"), "c", "10x0.0.1", 1, "x"},
        {Stamp(today, "12:00:03"), "d", "10_0.0.1", 1, "underscore"},
        {Stamp(today, "12:00:04"), "e", "o'k", 1, "quote"},
        {Stamp(today, "12:00:05"), "f", "100%.1", 1, "percent"},
        {Stamp(today, "23:59:59"), "g", "192.168.7.8", 2, "last second"},
        {Stamp(tomorrow, "00:00:00"), "h", "192.168.1.5", 0, "tomorrow"},
    }));

    LogFilter filter = Filter(LT_APPLOG);
    // Today's rows of every host up to Info, the row without an address too.
    EXPECT_EQ(AppMessages(filter),
              (std::vector<std::string>{"first second", "last second", "no address", "percent",
                                        "quote", "underscore", "x"}));
    // At level 3 all eight of today's rows match: the seven above plus "debug".
    filter.nLevel = 3;
    EXPECT_EQ(AppMessages(filter).size(), 8U);

    // "10_0.0.1" does not match "10x0.0.1" because '_' is escaped; "o''k" finds nothing because
    // the doubled quote is searched literally; "*.*" needs a dot, so the empty and "o'k" addresses
    // drop out.
    const struct {
        const char* pszIp;
        std::vector<std::string> messages;
    } cases[] = {
        {"192.168.*.*", {"first second", "last second"}},
        {"10_0.0.1", {"underscore"}},
        {"o'k", {"quote"}},
        {"o''k", {}},
        {"100%.1", {"percent"}},
        {"10.0.0.*", {"debug"}},
        {"*.*", {"debug", "first second", "last second", "percent", "underscore", "x"}},
    };
    for (const auto& c : cases) {
        filter.strIp = c.pszIp;
        EXPECT_EQ(AppMessages(filter), c.messages) << c.pszIp;
    }

    // "to" before "From": no rows (the windows then say 57390).
    filter.strIp = "*.*.*.*";
    // With from after to no day qualifies, so nothing is returned.
    filter.from = tomorrow;
    filter.to = today;
    EXPECT_TRUE(AppMessages(filter).empty());
    // Spanning yesterday to tomorrow at level 3 returns all ten rows, including those on the outer
    // bounds.
    filter.from = yesterday;
    filter.to = tomorrow;
    EXPECT_EQ(AppMessages(filter).size(), 10U);
}

TEST_P(LogQueryDbTest, ReportRowsKeepTheirLocalTimeValuesAndUnknowns)
{
    // This row's value 7 is stored as NULL through bNullPages.
    ASSERT_NO_FATAL_FAILURE(InsertReport(Stamp(m_today, "23:59:59"), "192.168.1.5", 1024, true));
    // The empty address fails the report default pattern, which needs three dots, so only the
    // first row comes back.
    ASSERT_NO_FATAL_FAILURE(InsertReport(Stamp(m_today, "08:30:00"), "", 7));

    std::vector<ReportLogRecord> rows;
    std::vector<std::string> pool;
    CLogQuery query;
    std::string strError;
    // The report default matches dotted addresses only.
    ASSERT_EQ(query.Run(
                  Filter(LT_REPORTLOG),
                  [&](LogBlock&& block) {
                      // Host texts arrive in block.newStrings and rows refer to them by index, so
                      // the pool gathers strings across blocks in arrival order.
                      pool.insert(pool.end(), block.newStrings.begin(), block.newStrings.end());
                      rows.insert(rows.end(), block.reportRows.begin(), block.reportRows.end());
                      return true;
                  },
                  strError),
              LQ_OK)
        << strError;
    ASSERT_EQ(rows.size(), 1U);
    const ReportLogRecord& row = rows[0];
    // The stored local time reads back as the same text, with no time-zone shift.
    EXPECT_EQ(LogTimeText(row.time), Stamp(m_today, "23:59:59"));
    EXPECT_EQ(pool.at(row.nHostName), "host-192.168.1.5");
    EXPECT_EQ(pool.at(row.nHostAddress), "192.168.1.5");
    EXPECT_EQ(FormatReportValue(row, 5), FormatBytes(1073741824ULL));
    EXPECT_EQ(FormatReportValue(row, 7), "N/A");
    // The raw stored number of value 11 is kept as inserted.
    EXPECT_EQ(row.anValues[11], 1024U);
}

TEST_P(LogQueryDbTest, FailuresNameTheDataSource)
{
    CLogQuery query;
    std::string strError;
    const auto none = [](LogBlock&&) { return true; };
    LogFilter filter = Filter(LT_APPLOG);
    // An unknown data source fails at connection time, before any table check.
    filter.strDsn = "TvNoSuchDataSource";
    EXPECT_EQ(query.Run(filter, none, strError), LQ_OPEN_FAILED);
    EXPECT_EQ(strError, "Failed to connect to data source 'TvNoSuchDataSource'. Please check your "
                        "settings.");

    // With the tables gone, both query and delete fail, and the delete reports the same message as
    // the query.
    DropLogTables(m_strDsn);
    for (const LogTable table : {LT_APPLOG, LT_REPORTLOG}) {
        EXPECT_EQ(query.Run(Filter(table), none, strError), LQ_NO_TABLE);
        EXPECT_EQ(strError, "Data source '" + m_strDsn + "' does not contain " +
                                (table == LT_APPLOG ? "an application log." : "a report log."));
        std::string strDeleteError;
        EXPECT_EQ(DeleteLogDays(table, m_strDsn, m_today, m_today, strDeleteError), LD_FAILED);
        EXPECT_EQ(strDeleteError, strError);
    }
}

TEST_P(LogQueryDbTest, DeleteRemovesWholeDaysWhateverTheFilters)
{
    const LogDate yesterday = Shift(m_today, -1);
    // Today's rows include a type-3 row and one without an address; the delete removes them
    // anyway, since it works only on days.
    ASSERT_NO_FATAL_FAILURE(InsertApp({
        {Stamp(yesterday, "23:59:59"), "a", "1.2.3.4", 0, "kept"},
        {Stamp(m_today, "00:00:00"), "a", "1.2.3.4", 3, "gone 1"},
        {Stamp(m_today, "23:59:59"), "", "", 0, "gone 2"},
    }));
    ASSERT_NO_FATAL_FAILURE(InsertReport(Stamp(m_today, "23:59:59"), "1.2.3.4", 1));
    // The report row at midnight of yesterday must survive a delete of today only.
    ASSERT_NO_FATAL_FAILURE(InsertReport(Stamp(yesterday, "00:00:00"), "1.2.3.4", 1));

    std::string strError;
    std::int64_t nDeleted = 0;
    ASSERT_EQ(DeleteLogDays(LT_APPLOG, m_strDsn, m_today, m_today, strError, &nDeleted), LD_OK)
        << strError;
    // nDeleted receives the number of rows removed: two application rows and one report row.
    EXPECT_EQ(nDeleted, 2);
    ASSERT_EQ(DeleteLogDays(LT_REPORTLOG, m_strDsn, m_today, m_today, strError, &nDeleted), LD_OK);
    EXPECT_EQ(nDeleted, 1);

    LogFilter filter = Filter(LT_APPLOG);
    filter.from = yesterday;
    filter.nLevel = 3;
    // Querying yesterday and today at the widest level shows that only the row outside the deleted
    // day remains.
    EXPECT_EQ(AppMessages(filter), std::vector<std::string>{"kept"});
}

// Stop while rows arrive: the query ends after the block in hand.
TEST_P(LogQueryDbTest, CancelEndsTheQueryBetweenBlocks)
{
    std::vector<AppRow> rows;
    // 2500 rows are more than one fetch block, so the query would deliver several blocks if not
    // stopped.
    for (int i = 0; i < 2500; ++i)
        rows.push_back({Stamp(m_today, "10:00:00"), "h", "1.2.3.4", 0, "m" + std::to_string(i)});
    // Auto-commit is turned off so all rows go in as one transaction, committed before the query
    // starts.
    ASSERT_TRUE(m_db.SetAutoCommit(false));
    ASSERT_NO_FATAL_FAILURE(InsertApp(rows));
    ASSERT_TRUE(m_db.Commit());

    CLogQuery query;
    std::string strError;
    std::size_t nRows = 0;
    const int nResult = query.Run(
        Filter(LT_APPLOG),
        [&](LogBlock&& block) {
            nRows += block.RowCount();
            // Cancelling inside the first callback ends the query before a second block, so nRows
            // equals exactly one block.
            query.Cancel(); // as the window's Stop does from its thread
            return true;
        },
        strError);
    EXPECT_EQ(nResult, LQ_CANCELLED);
    EXPECT_EQ(nRows, platform::kOdbcFetchBlockRows);
}

// Stop while the database has not answered yet: the statement is cancelled
// (SQLCancel) instead of waiting for the lock another session holds.
TEST_P(LogQueryDbTest, CancelEndsAQueryTheDatabaseHolds)
{
    if (GetParam() == TDB_SQLITE)
        GTEST_SKIP() << "the SQLite driver's busy wait (the data source's Timeout) ignores "
                        "SQLCancel; Stop ends such a query when the wait is over";
    ASSERT_NO_FATAL_FAILURE(InsertReport(Stamp(m_today, "10:00:00"), "1.2.3.4", 1));
    // A second session opens a transaction and takes an exclusive table lock, so the query's read
    // has to wait; PostgreSQL and MariaDB use different lock syntax.
    platform::COdbcConnection locker;
    ASSERT_TRUE(locker.Open(m_strDsn));
    ASSERT_TRUE(locker.SetAutoCommit(false));
    ASSERT_TRUE(locker.Execute(GetParam() == TDB_POSTGRESQL
                                   ? "LOCK TABLE TV_REPORTLOG IN ACCESS EXCLUSIVE MODE"
                                   : "LOCK TABLES TV_REPORTLOG WRITE"))
        << locker.LastError().text;

    CLogQuery query;
    // The query runs on another thread because it blocks on the lock; query and the future must
    // outlive it, which result.get() below ensures.
    auto result = std::async(std::launch::async, [&] {
        std::string strError;
        return query.Run(
            Filter(LT_REPORTLOG), [](LogBlock&&) { return true; }, strError);
    });
    // The query is waiting for the lock (the table test passed before it).
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout);
    // The wait is timed from Cancel, not from the start of the query.
    const auto tCancel = std::chrono::steady_clock::now();
    query.Cancel();
    const bool bEnded = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - tCancel;
    // The lock is released before the assertions, so a failing ASSERT does not leave the other
    // session holding it; MariaDB needs UNLOCK TABLES and the rollback ends the PostgreSQL lock.
    if (GetParam() == TDB_MARIADB)
        locker.Execute("UNLOCK TABLES");
    locker.Rollback();
    ASSERT_TRUE(bEnded);
    EXPECT_EQ(result.get(), LQ_CANCELLED);
    // Not by the lock's end (released only after this point), nor by a
    // lock time-out of the server.
    EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST_P(LogQueryDbTest, AddsOnlyTheMissingIndexes)
{
    std::vector<std::string> created;
    std::string strError;
    // Freshly confirmed tables already have every index, so nothing is created.
    ASSERT_TRUE(AddMissingIndexes(m_db, LT_REPORTLOG, created, strError)) << strError;
    EXPECT_TRUE(created.empty());

    // MariaDB's DROP INDEX needs the table name, the other systems take the index name alone.
    const std::string strDrop = GetParam() == TDB_MARIADB
                                    ? "DROP INDEX ADDTIME_RIND ON TV_REPORTLOG"
                                    : "DROP INDEX ADDTIME_RIND";
    ASSERT_TRUE(m_db.Execute(strDrop)) << m_db.LastError().text;
    // After one index is dropped the next call recreates exactly that one, and a third call finds
    // nothing missing.
    ASSERT_TRUE(AddMissingIndexes(m_db, LT_REPORTLOG, created, strError)) << strError;
    EXPECT_EQ(created, std::vector<std::string>{"ADDTIME_RIND"});
    ASSERT_TRUE(AddMissingIndexes(m_db, LT_REPORTLOG, created, strError)) << strError;
    EXPECT_TRUE(created.empty());
}

std::string ParamName(const ::testing::TestParamInfo<TestDbms>& info)
{
    // Instances are named by the database system's label.
    return TestDbmsLabel(info.param);
}

// Every TEST_P of LogQueryDbTest runs once for each of the three systems.
INSTANTIATE_TEST_SUITE_P(Databases, LogQueryDbTest,
                         ::testing::Values(TDB_SQLITE, TDB_POSTGRESQL, TDB_MARIADB), ParamName);

} // namespace
