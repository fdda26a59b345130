#pragma once

// The reading and deleting side of the two log tables, shared by the
// Application Log and Report Log windows and by `talvane --log`.
//
// Filters reach the database as bound parameters (SQLite: as literals, see
// PrepareLogSelect): the address pattern (LIKE with kLikeEscape, where only
// '*' is a wildcard and a typed '%', '_' or quote matches itself) and the two
// day bounds, bound as a timestamp where the time column is one and as the
// text "YYYY-MM-DD HH:MM:SS" where the column holds text (SQLite, Access,
// Oracle). Deletions always bind them.
//
// Rows arrive in blocks of platform::kOdbcFetchBlockRows as compact records:
// host names and addresses are kept once in a string pool and named by their
// index, report values as numbers, so a million report rows take about
// 130 bytes each. Nothing is formatted until a row is shown.
//
// Threads: CLogQuery::Run runs on one thread (a window's worker, or the
// console command's main thread); Cancel may be called from any other.

#include "dblog/dialect.h"
#include "dblog/schema.h"
#include "platform/odbc/odbc.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// A calendar day.
struct LogDate {
    int nYear = 1970;
    int nMonth = 1;
    int nDay = 1;
    bool operator==(const LogDate&) const = default;
};

// Today in local time.
LogDate LogToday();
// "YYYY-MM-DD" → day; false when the text is not such a date.
bool ParseLogDate(const std::string& strText, LogDate& date);

// What a refresh (or a console listing) asks for.
struct LogFilter {
    LogTable table = LT_APPLOG;
    std::string strDsn;
    LogDate from;
    LogDate to;
    std::string strIp = "*.*.*.*";
    int nLevel = 3; // application log only: rows with APP_TYPE <= nLevel
};

// Escape character of the address pattern. Not a backslash: MySQL and
// MariaDB read one inside the statement's own literal as an escape.
inline constexpr char kLikeEscape = '!';

// The LIKE pattern of an address text: every '*' becomes '%', and '%', '_'
// and the escape character itself are escaped, so they match literally.
// For the application log a pattern that matches every dotted address
// ("*.*.*.*") means every row, addresses left empty included: the result is
// then empty, which stands for "no address condition".
std::string MakeAddressPattern(const std::string& strIp, LogTable table);

// Whether the time column holds text on this system (VARCHAR(20)).
bool TimeColumnIsText(DbmsType type);
// "%Y-%m-%d 00:00:00" and "%Y-%m-%d 23:59:59" of a day.
std::string DayStartText(const LogDate& date);
std::string DayEndText(const LogDate& date);

// The SELECT of a refresh with its '?' markers: address pattern (when
// bAddress), level (application log), from, to.
std::string LogSelectStatement(LogTable table, bool bAddress);
// "DELETE FROM <table> WHERE <time> BETWEEN ? AND ?".
std::string LogDeleteStatement(LogTable table);
// An SQL text literal: quotes around, every quote doubled, NUL bytes left
// out.
std::string SqlTextLiteral(const std::string& strValue);
// The SELECT of a refresh, with the filter's values bound on the statement,
// or, on SQLite, as literals in the text (SqlTextLiteral): its driver reads a
// result row by row only for a statement without parameters, and would
// otherwise hold a whole year of rows in memory before the first is shown.
std::string PrepareLogSelect(platform::COdbcStatement& statement, const LogFilter& filter,
                             DbmsType type);
// Sets the day bounds on parameters nFirst and nFirst + 1.
void BindDayBounds(platform::COdbcStatement& statement, int nFirst, const LogDate& from,
                   const LogDate& to, DbmsType type);

// A stored time as read back: the local time the writer stored.
struct LogTime {
    std::int16_t nYear = 0;
    std::uint8_t nMonth = 0;
    std::uint8_t nDay = 0;
    std::uint8_t nHour = 0;
    std::uint8_t nMinute = 0;
    std::uint8_t nSecond = 0;
    bool operator==(const LogTime&) const = default;
};

// A number that sorts in time order (YYYYMMDDhhmmss).
std::int64_t LogTimeKey(const LogTime& time);
// The time with a strftime format in the user's locale (LC_ALL, LC_TIME,
// LANG), e.g. "%c" for the lists; the weekday is worked out from the date.
std::string FormatLogTime(const LogTime& time, const char* pszFormat);
// "YYYY-MM-DD HH:MM:SS".
std::string LogTimeText(const LogTime& time);
// A day with a strftime format in the user's locale ("%x" for the delete
// question).
std::string FormatLogDate(const LogDate& date, const char* pszFormat);

inline constexpr int kReportValues = 12;

struct AppLogRecord {
    std::int32_t nId = 0;
    LogTime time;
    std::uint32_t nHostName = 0; // string pool indexes
    std::uint32_t nHostAddress = 0;
    std::int32_t nType = 0; // LogLevel number
    std::string strMessage;
};

struct ReportLogRecord {
    std::int32_t nId = 0;
    LogTime time;
    std::uint32_t nHostName = 0;
    std::uint32_t nHostAddress = 0;
    std::uint16_t nNullMask = 0; // bit i: value i is unknown (NULL)
    std::uint64_t anValues[kReportValues] = {};

    bool IsNull(int nValue) const { return (nNullMask >> nValue) & 1U; }
};

// One fetched block. Strings first met in this block are appended to the
// receiver's pool in order, before the rows that name them.
struct LogBlock {
    std::vector<std::string> newStrings;
    std::vector<AppLogRecord> appRows;
    std::vector<ReportLogRecord> reportRows;

    std::size_t RowCount() const { return appRows.size() + reportRows.size(); }
};

// Titles of the list columns, in order.
const std::vector<const char*>& LogColumnTitles(LogTable table);
// Report values: the window's text of value i (0 = REP_CPULOAD) with the
// value formatting of the host list ("N/A" when unknown; REP_DISKFREE is
// stored in megabytes and shown in bytes).
std::string FormatReportValue(const ReportLogRecord& row, int nValue);
// Names of the twelve value columns as stored (REP_CPULOAD, ...).
const char* ReportValueName(int nValue);

// Results of CLogQuery::Run, in the order of its steps.
enum LogQueryResult {
    LQ_OK = 0,
    LQ_OPEN_FAILED = -1,  // 57387
    LQ_NO_TABLE = -2,     // 57386 / 57393
    LQ_QUERY_FAILED = -3, // the driver's text
    LQ_CANCELLED = -4,    // Cancel was called; the blocks so far were delivered
};

class CLogQuery {
public:
    // Called once per block, on Run's thread; returning false stops the
    // query as Cancel does.
    using BlockSink = std::function<bool(LogBlock&&)>;

    // Opens the data source read-only, tests for the table, runs the filter's
    // SELECT and hands the rows over block by block. strError holds the
    // text to show for a failure (57387, 57386 / 57393 or the driver's).
    int Run(const LogFilter& filter, const BlockSink& sink, std::string& strError);
    // Ends a Run in progress, from any thread, without waiting: Run returns
    // LQ_CANCELLED after the block in hand, or, while the database is still
    // working on the table test or the SELECT (a table another session
    // locks, a long scan), once a helper thread of Run has cancelled the
    // statement (SQLCancel). The helper makes the call so that the caller
    // never waits for the driver. Before Run it makes the next Run return at
    // once.
    void Cancel();
    // Clears a Cancel before the next Run.
    void Reset();

private:
    void CancelWhenAsked();
    void SetStatement(platform::COdbcStatement* pStatement);
    int RunStatements(platform::COdbcConnection& db, DbmsType type, const LogFilter& filter,
                      const BlockSink& sink, std::string& strError);
    int Fetch(platform::COdbcStatement& statement, LogTable table, const BlockSink& sink,
              std::string& strError);

    std::mutex m_lock; // the fields below up to m_pool
    std::condition_variable m_wake;
    bool m_bCancel = false;
    bool m_bRunEnded = true;
    platform::COdbcStatement* m_pStatement = nullptr; // while Run executes or fetches
    std::atomic<bool> m_bCancelled{false}; // m_bCancel, for Run's checks without the lock
    std::unordered_map<std::string, std::uint32_t> m_pool; // Run's thread only
};

// Results of DeleteLogDays.
enum LogDeleteResult {
    LD_OK = 0,
    LD_OPEN_FAILED = -1, // 57387
    LD_FAILED = -2,      // 57386 / 57393
};

// Deletes every row whose time lies between the start of `from` and the end
// of `to`, whatever its host or level. *pnDeleted (when given and the driver
// tells) the rows removed.
int DeleteLogDays(LogTable table, const std::string& strDsn, const LogDate& from, const LogDate& to,
                  std::string& strError, std::int64_t* pnDeleted = nullptr);

// Texts of the viewers' messages with their arguments filled in.
std::string ConnectFailedText(const std::string& strDsn);              // 57387
std::string NoLogTableText(LogTable table, const std::string& strDsn); // 57386 / 57393
std::string DeleteQuestionText(LogTable table, const LogDate& from, const LogDate& to,
                               const std::string& strDsn); // 57389 / 57394

// Creates the indexes of CreationSequence that the table lacks: an index
// counts as present when some index of the table (whatever its name) starts
// with the same column, as the driver's catalog (SQLStatistics) tells. For
// tables created before the indexes existed, or whose indexes were dropped.
// created receives the names of the indexes made; false when the catalog
// could not be read or a creation failed (strError).
bool AddMissingIndexes(platform::COdbcConnection& db, LogTable table,
                       std::vector<std::string>& created, std::string& strError);
