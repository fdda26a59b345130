/*
 * Reads, deletes and indexes the log tables over ODBC. The free functions build the SELECT and
 * DELETE statements, supply their day bounds in the form each database stores times in, and turn
 * stored values into display text. CLogQuery::Run opens the connection and starts a helper thread
 * that cancels the running statement when Cancel is called. It then checks that the table exists,
 * runs the SELECT and hands the rows to the sink block by block, with host names and addresses
 * interned as numbers. Cancel may come from another thread, and Reset must be called before a
 * cancelled query can run again.
 */
#include "dblog/logquery.h"

#include "dblog/texts.h"
#include "engine/format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

// Replaces the first occurrence of "%s": a '%' inside a value is never read
// as a directive.
std::string FillNext(std::string strText, const std::string& strValue)
{
    // Called once per value, in order, for texts with several "%s": DeleteQuestionText fills the
    // start date, the end date and the data source this way.
    const auto nPos = strText.find("%s");
    if (nPos != std::string::npos)
        strText.replace(nPos, 2, strValue);
    return strText;
}

std::string Upper(std::string str)
{
    std::transform(str.begin(), str.end(), str.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return str;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Counts years from March, so the leap day falls at the end of the year. Traced for
    // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080
    // - 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string FormatTm(std::tm& tm, int nYear, int nMonth, int nDay, const char* pszFormat)
{
    // nDays counts from 1970. The weekday below adds 11 before the last % 7 so that days before
    // 1970 stay non-negative: day -1 gives 10 % 7 = 3, a Wednesday.
    const std::int64_t nDays =
        DaysFromCivil(nYear, static_cast<unsigned>(nMonth), static_cast<unsigned>(nDay));
    // 1970-01-01 was a Thursday.
    tm.tm_wday = static_cast<int>(((nDays % 7) + 11) % 7);
    // Day of the year counted from 0 for the 1st of January, as tm_yday expects.
    tm.tm_yday = static_cast<int>(nDays - DaysFromCivil(nYear, 1, 1));
    tm.tm_year = nYear - 1900;
    tm.tm_mon = nMonth - 1;
    tm.tm_mday = nDay;
    // tm_isdst -1 marks daylight saving as unknown.
    tm.tm_isdst = -1;
    return FormatUserTime(tm, pszFormat);
}

platform::OdbcTimestamp Bound(const LogDate& date, bool bEnd)
{
    platform::OdbcTimestamp t;
    t.year = date.nYear;
    t.month = static_cast<std::uint32_t>(date.nMonth);
    t.day = static_cast<std::uint32_t>(date.nDay);
    // The end bound is the last whole second of the day, so BETWEEN takes in the whole day.
    if (bEnd) {
        t.hour = 23;
        t.minute = 59;
        t.second = 59;
    }
    return t;
}

LogTime ToLogTime(const platform::OdbcTimestamp& t)
{
    LogTime time;
    time.nYear = static_cast<std::int16_t>(t.year);
    time.nMonth = static_cast<std::uint8_t>(t.month);
    time.nDay = static_cast<std::uint8_t>(t.day);
    time.nHour = static_cast<std::uint8_t>(t.hour);
    time.nMinute = static_cast<std::uint8_t>(t.minute);
    time.nSecond = static_cast<std::uint8_t>(t.second);
    return time;
}

// A stored value as read (text of a number); false for NULL or a text that
// is not a number.
bool ParseValue(const std::string& strText, std::uint64_t& nValue)
{
    // Leading spaces and one '+' are skipped, then from_chars reads an unsigned decimal. "12.0"
    // gives 12, while "-3" or an empty text gives false.
    const char* pBegin = strText.data();
    const char* pEnd = pBegin + strText.size();
    while (pBegin != pEnd && *pBegin == ' ')
        ++pBegin;
    if (pBegin != pEnd && *pBegin == '+')
        ++pBegin;
    // A fraction ("12.0" from a NUMERIC column) ends the number.
    const auto result = std::from_chars(pBegin, pEnd, nValue);
    return result.ec == std::errc() && result.ptr != pBegin;
}

} // namespace

LogDate LogToday()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

bool ParseLogDate(const std::string& strText, LogDate& date)
{
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
    char cExtra = 0;
    // The length and dash tests fix the shape, and sscanf returns 3 only when nothing follows the
    // day for %c to read.
    if (strText.size() != 10 || strText[4] != '-' || strText[7] != '-' ||
        std::sscanf(strText.c_str(), "%4d-%2d-%2d%c", &nYear, &nMonth, &nDay, &cExtra) != 3)
        return false;
    // February allows 29 here; the leap-year test below rejects the 29th in other years, such as
    // 1900, which is divisible by 100 but not by 400.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (nYear < 1 || nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > kDays[nMonth - 1])
        return false;
    const bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    if (nMonth == 2 && nDay == 29 && !bLeap)
        return false;
    date = {nYear, nMonth, nDay};
    return true;
}

std::string MakeAddressPattern(const std::string& strIp, LogTable table)
{
    std::string strPattern;
    for (const char c : strIp) {
        // A '*' becomes the LIKE wildcard '%', and a literal '%', '_' or escape character is
        // escaped, so "*.5" becomes "%.5".
        if (c == '*') {
            strPattern += '%';
            continue;
        }
        if (c == '%' || c == '_' || c == kLikeEscape)
            strPattern += kLikeEscape;
        strPattern += c;
    }
    // For the application log the all-wildcard pattern "*.*.*.*" yields no pattern. The query then
    // drops the address condition, so it also returns rows with an empty address.
    if (table == LT_APPLOG && strPattern == "%.%.%.%")
        return {};
    return strPattern;
}

// Access, Oracle, SQLite and unrecognised systems get the day bounds as text, the others as
// timestamps.
bool TimeColumnIsText(DbmsType type)
{
    switch (type) {
    case DB_MYSQL:
    case DB_MSSQL:
    case DB_ASA:
    case DB_DB2:
    case DB_INFORMIX:
    case DB_POSTGRESQL:
        return false;
    case DB_ACCESS:
    case DB_ORACLE:
    case DB_SQLITE:
    case DB_UNKNOWN:
        break;
    }
    return true;
}

std::string DayStartText(const LogDate& date)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d 00:00:00", date.nYear, date.nMonth,
                  date.nDay);
    return buffer;
}

std::string DayEndText(const LogDate& date)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d 23:59:59", date.nYear, date.nMonth,
                  date.nDay);
    return buffer;
}

std::string LogSelectStatement(LogTable table, bool bAddress)
{
    // Ends with the closing parenthesis that the address condition opens.
    const std::string strEscape = std::string(" ESCAPE '") + kLikeEscape + "')";
    if (table == LT_APPLOG) {
        std::string s = "SELECT APP_ID, APP_ADDTIME, APP_HOSTNAME, APP_HOSTADDRESS, APP_TYPE, "
                        "APP_MESSAGE FROM TV_APPLOG WHERE ";
        if (bAddress)
            s += "(APP_HOSTADDRESS LIKE ?" + strEscape + " AND ";
        return s + "(APP_TYPE <= ?) AND (APP_ADDTIME BETWEEN ? AND ?)";
    }
    std::string s = "SELECT REP_ID, REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, REP_CPULOAD, "
                    "REP_CPUTHREADS, REP_CPUPROCESSES, REP_DISKREAD, REP_DISKWRITE, "
                    "REP_DISKFREE, REP_MEMUSED, REP_MEMPAGES, REP_MEMPAGEFILE, REP_NETSEND, "
                    "REP_NETRECEIVE, REP_NETLINK FROM TV_REPORTLOG WHERE ";
    if (bAddress)
        s += "(REP_HOSTADDRESS LIKE ?" + strEscape + " AND ";
    return s + "(REP_ADDTIME BETWEEN ? AND ?)";
}

std::string LogDeleteStatement(LogTable table)
{
    return table == LT_APPLOG ? "DELETE FROM TV_APPLOG WHERE APP_ADDTIME BETWEEN ? AND ?"
                              : "DELETE FROM TV_REPORTLOG WHERE REP_ADDTIME BETWEEN ? AND ?";
}

void BindDayBounds(platform::COdbcStatement& statement, int nFirst, const LogDate& from,
                   const LogDate& to, DbmsType type)
{
    if (TimeColumnIsText(type)) {
        statement.SetText(nFirst, DayStartText(from));
        statement.SetText(nFirst + 1, DayEndText(to));
    } else {
        statement.SetTimestamp(nFirst, Bound(from, false));
        statement.SetTimestamp(nFirst + 1, Bound(to, true));
    }
}

// Orders times as one number: 2001-02-03 04:05:06 gives 20010203040506, so a larger key is a later
// time.
std::int64_t LogTimeKey(const LogTime& t)
{
    return ((((static_cast<std::int64_t>(t.nYear) * 100 + t.nMonth) * 100 + t.nDay) * 100 +
             t.nHour) *
                100 +
            t.nMinute) *
               100 +
           t.nSecond;
}

std::string FormatLogTime(const LogTime& time, const char* pszFormat)
{
    std::tm tm{};
    tm.tm_hour = time.nHour;
    tm.tm_min = time.nMinute;
    tm.tm_sec = time.nSecond;
    return FormatTm(tm, time.nYear, time.nMonth, time.nDay, pszFormat);
}

std::string LogTimeText(const LogTime& t)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.nYear, t.nMonth, t.nDay,
                  t.nHour, t.nMinute, t.nSecond);
    return buffer;
}

std::string FormatLogDate(const LogDate& date, const char* pszFormat)
{
    std::tm tm{};
    return FormatTm(tm, date.nYear, date.nMonth, date.nDay, pszFormat);
}

const std::vector<const char*>& LogColumnTitles(LogTable table)
{
    static const std::vector<const char*> kApp = {"Time", "Host Name", "IP Address", "Message"};
    static const std::vector<const char*> kReport = {
        "Time",          "Host Name",    "IP Address", "CPU Load",    "CPU Threads",
        "CPU Processes", "Disk Read",    "Disk Write", "Disk Free",   "Mem Used",
        "Mem Pages/s",   "Mem Pagefile", "Net Send",   "Net Receive", "Net Link"};
    return table == LT_APPLOG ? kApp : kReport;
}

const char* ReportValueName(int nValue)
{
    static const char* const kNames[kReportValues] = {
        "REP_CPULOAD",     "REP_CPUTHREADS", "REP_CPUPROCESSES", "REP_DISKREAD",
        "REP_DISKWRITE",   "REP_DISKFREE",   "REP_MEMUSED",      "REP_MEMPAGES",
        "REP_MEMPAGEFILE", "REP_NETSEND",    "REP_NETRECEIVE",   "REP_NETLINK"};
    return nValue >= 0 && nValue < kReportValues ? kNames[nValue] : "";
}

std::string FormatReportValue(const ReportLogRecord& row, int nValue)
{
    // An unknown index or a set NULL bit gives N/A.
    if (nValue < 0 || nValue >= kReportValues || row.IsNull(nValue))
        return "N/A";
    const std::uint64_t n = row.anValues[nValue];
    // Formats by value index: 0 and 8 as percent, 1, 2 and 7 as counts, 6 as bytes, 11 as a bit
    // rate, and 3, 4, 9 and 10 as byte rates.
    switch (nValue) {
    case 0:
    case 8:
        return FormatPercent(n);
    case 1:
    case 2:
    case 7:
        return FormatCount(n);
    // A value of 2 becomes 2097152 bytes before formatting.
    case 5:
        // Stored in megabytes.
        return FormatBytes(n * 1048576ULL);
    case 6:
        return FormatBytes(n);
    case 11:
        return FormatBitRate(n);
    default:
        return FormatByteRate(n);
    }
}

// Doubles each single quote and drops NUL bytes, so it's becomes 'it''s'.
std::string SqlTextLiteral(const std::string& strValue)
{
    std::string str = "'";
    for (const char c : strValue) {
        if (c == '\0')
            continue; // would end the statement's text
        if (c == '\'')
            str += '\'';
        str += c;
    }
    return str + "'";
}

std::string PrepareLogSelect(platform::COdbcStatement& statement, const LogFilter& filter,
                             DbmsType type)
{
    // The report log always filters by address; the application log only when the pattern is not
    // empty.
    const std::string strPattern = MakeAddressPattern(filter.strIp, filter.table);
    const bool bAddress = filter.table == LT_REPORTLOG || !strPattern.empty();
    std::string strSql = LogSelectStatement(filter.table, bAddress);
    if (type == DB_SQLITE) {
        // The SQLite driver steps through a result row by row only for a
        // statement without parameters; with them it reads the whole result
        // before the first row. The values go in as literals, which is safe
        // there: SQLite string literals know no escape but the doubled quote.
        const auto put = [&strSql](const std::string& strLiteral) {
            // Each call fills the first '?' still left, so the calls must follow the placeholders'
            // order: address, level, start, end.
            strSql.replace(strSql.find('?'), 1, strLiteral);
        };
        if (bAddress)
            put(SqlTextLiteral(strPattern));
        if (filter.table == LT_APPLOG)
            put(std::to_string(filter.nLevel));
        put(SqlTextLiteral(DayStartText(filter.from)));
        put(SqlTextLiteral(DayEndText(filter.to)));
        return strSql;
    }
    // ODBC parameters are numbered from 1, and the day bounds take the two numbers after the
    // optional address and level.
    int nParam = 1;
    if (bAddress)
        statement.SetText(nParam++, strPattern);
    if (filter.table == LT_APPLOG)
        statement.SetInt32(nParam++, filter.nLevel);
    BindDayBounds(statement, nParam, filter.from, filter.to, type);
    return strSql;
}

// --- query ---------------------------------------------------------------------------

void CLogQuery::Cancel()
{
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        // m_bCancel wakes the helper thread of a running query. m_bCancelled is also checked
        // between steps and stays set until Reset, so a later Run returns LQ_CANCELLED at once.
        m_bCancel = true;
        m_bCancelled = true;
    }
    m_wake.notify_all();
}

void CLogQuery::Reset()
{
    const std::lock_guard<std::mutex> guard(m_lock);
    m_bCancel = false;
    m_bCancelled = false;
}

// Runs on the helper thread that Run starts. It waits for either Cancel or the end of the run, and
// only on a cancel does it stop the current statement, while still holding the lock so
// SetStatement cannot swap the statement out during the call.
void CLogQuery::CancelWhenAsked()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_wake.wait(lock, [this] { return m_bCancel || m_bRunEnded; });
    if (m_bRunEnded)
        return;
    // Run clears the statement (under the lock) before it goes away.
    if (m_pStatement != nullptr)
        m_pStatement->Cancel();
}

int CLogQuery::Run(const LogFilter& filter, const BlockSink& sink, std::string& strError)
{
    strError.clear();
    // Interned string numbers start again from 0 in each run.
    m_pool.clear();
    platform::COdbcConnection db;
    // A query cancelled before it started returns before connecting.
    if (m_bCancelled)
        return LQ_CANCELLED;
    if (!db.Open(filter.strDsn, true)) {
        strError = ConnectFailedText(filter.strDsn);
        return LQ_OPEN_FAILED;
    }
    // The DBMS name from this first connection decides whether to reconnect with driver options
    // that make the result arrive in blocks.
    const DbmsType type = FindDbmsType(db.DbmsName());
    // psqlODBC reads a whole result into memory before the first row unless
    // it fetches through a cursor, and the SQLite driver unless it steps
    // through the rows (StepAPI).
    const char* pszStreaming = type == DB_POSTGRESQL ? "UseDeclareFetch=1;Fetch=1000"
                               : type == DB_SQLITE   ? "StepAPI=1"
                                                     : nullptr;
    // If the open with those options fails, a plain open is tried before giving up.
    if (pszStreaming != nullptr && !db.Open(filter.strDsn, true, pszStreaming) &&
        !db.Open(filter.strDsn, true)) {
        strError = ConnectFailedText(filter.strDsn);
        return LQ_OPEN_FAILED;
    }

    {
        const std::lock_guard<std::mutex> guard(m_lock);
        // Cleared before the helper starts, so the end of a previous run does not make it return
        // at once.
        m_bRunEnded = false;
    }
    std::thread canceller([this] { CancelWhenAsked(); });
    const int nResult = RunStatements(db, type, filter, sink, strError);
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        // The statement is cleared and the end marked under the lock, and only then is the helper
        // woken and joined, so it either cancels a live statement or returns without touching one.
        m_pStatement = nullptr;
        m_bRunEnded = true;
    }
    m_wake.notify_all();
    canceller.join();
    return nResult;
}

void CLogQuery::SetStatement(platform::COdbcStatement* pStatement)
{
    const std::lock_guard<std::mutex> guard(m_lock);
    m_pStatement = pStatement;
}

int CLogQuery::RunStatements(platform::COdbcConnection& db, DbmsType type, const LogFilter& filter,
                             const BlockSink& sink, std::string& strError)
{
    // The table test waits for a table that another session locks as long
    // as the SELECT would: both can be cancelled.
    {
        platform::COdbcStatement test(db);
        SetStatement(&test);
        // A cancel that arrives during ExecuteDirect reaches the helper, which cancels the test
        // statement, and is then seen by the check below.
        const bool bPresent = !m_bCancelled && test.ExecuteDirect(TableTestStatement(filter.table));
        SetStatement(nullptr);
        if (m_bCancelled)
            return LQ_CANCELLED;
        if (!bPresent) {
            strError = NoLogTableText(filter.table, filter.strDsn);
            return LQ_NO_TABLE;
        }
    }

    platform::COdbcStatement statement(db);
    const std::string strSql = PrepareLogSelect(statement, filter, type);

    SetStatement(&statement);
    int nResult = LQ_OK;
    if (m_bCancelled) {
        nResult = LQ_CANCELLED;
    } else if (!statement.ExecuteDirect(strSql)) {
        strError = statement.LastError().text;
        // A failure caused by a cancel is reported as LQ_CANCELLED, with the driver's text still
        // in strError.
        nResult = m_bCancelled ? LQ_CANCELLED : LQ_QUERY_FAILED;
    } else {
        nResult = Fetch(statement, filter.table, sink, strError);
    }
    SetStatement(nullptr);
    return nResult;
}

int CLogQuery::Fetch(platform::COdbcStatement& statement, LogTable table, const BlockSink& sink,
                     std::string& strError)
{
    const bool bApp = table == LT_APPLOG;
    // Columns are bound in the SELECT's order: id, time, name and address, then either level and
    // message or the report values. Each report value is read as text of 21 characters, enough for
    // the 20 digits of any unsigned 64-bit number.
    std::vector<platform::OdbcColumn> columns = {{platform::OCT_INT32, 0},
                                                 {platform::OCT_TIMESTAMP, 0},
                                                 {platform::OCT_TEXT, 255},
                                                 {platform::OCT_TEXT, 45}}; // an IPv6 address
    if (bApp) {
        columns.push_back({platform::OCT_INT32, 0});
        columns.push_back({platform::OCT_TEXT, 255});
    } else {
        // As text, so numeric, big-integer and text columns read alike.
        for (int i = 0; i < kReportValues; ++i)
            columns.push_back({platform::OCT_TEXT, 21});
    }
    if (!statement.BindColumns(std::move(columns))) {
        strError = statement.LastError().text;
        return LQ_QUERY_FAILED;
    }
    const auto intern = [this](LogBlock& block, std::string&& str) {
        // A new string's number is the pool size before it is added, and each new string is sent
        // once, in the block where it first occurs. With names a, b, a the rows get 0, 1, 0 and
        // newStrings holds a and b.
        const auto [it, bNew] = m_pool.try_emplace(str, static_cast<std::uint32_t>(m_pool.size()));
        if (bNew)
            block.newStrings.push_back(std::move(str));
        return it->second;
    };
    for (;;) {
        if (m_bCancelled)
            return LQ_CANCELLED;
        const long nRows = statement.FetchBlock();
        if (nRows < 0) {
            strError = statement.LastError().text;
            return m_bCancelled ? LQ_CANCELLED : LQ_QUERY_FAILED;
        }
        if (nRows == 0)
            return LQ_OK;
        LogBlock block;
        const std::size_t nCount = statement.BlockRows();
        if (bApp)
            block.appRows.resize(nCount);
        else
            block.reportRows.resize(nCount);
        for (std::size_t r = 0; r < nCount; ++r) {
            const std::int32_t nId = statement.GetInt32(r, 0);
            const LogTime time = ToLogTime(statement.GetTimestamp(r, 1));
            const std::uint32_t nName = intern(block, statement.GetText(r, 2));
            const std::uint32_t nAddress = intern(block, statement.GetText(r, 3));
            if (bApp) {
                AppLogRecord& row = block.appRows[r];
                row = {
                    nId, time, nName, nAddress, statement.GetInt32(r, 4), statement.GetText(r, 5)};
                continue;
            }
            ReportLogRecord& row = block.reportRows[r];
            row.nId = nId;
            row.time = time;
            row.nHostName = nName;
            row.nHostAddress = nAddress;
            for (int i = 0; i < kReportValues; ++i) {
                const auto nCol = static_cast<std::size_t>(4 + i);
                // Bit i of the null mask marks value i as NULL or unreadable, so value 3 adds 8 to
                // the mask.
                if (statement.IsNull(r, nCol) ||
                    !ParseValue(statement.GetText(r, nCol), row.anValues[i]))
                    row.nNullMask = static_cast<std::uint16_t>(row.nNullMask | (1U << i));
            }
        }
        // A sink that returns false stops the fetch, which is reported as a cancel.
        if (!sink(std::move(block)))
            return LQ_CANCELLED;
    }
}

// --- delete ----------------------------------------------------------------------------

int DeleteLogDays(LogTable table, const std::string& strDsn, const LogDate& from, const LogDate& to,
                  std::string& strError, std::int64_t* pnDeleted)
{
    strError.clear();
    // Stays -1 unless the delete succeeds.
    if (pnDeleted != nullptr)
        *pnDeleted = -1;
    platform::COdbcConnection db;
    if (!db.Open(strDsn)) {
        strError = ConnectFailedText(strDsn);
        return LD_OPEN_FAILED;
    }
    platform::COdbcStatement statement(db);
    // The bounds are supplied in the form of the connected system, chosen from the name its driver
    // reports.
    BindDayBounds(statement, 1, from, to, FindDbmsType(db.DbmsName()));
    // Any failure of the DELETE is reported with the missing-table text.
    if (!statement.ExecuteDirect(LogDeleteStatement(table))) {
        strError = NoLogTableText(table, strDsn);
        return LD_FAILED;
    }
    if (pnDeleted != nullptr)
        *pnDeleted = statement.AffectedRows();
    return LD_OK;
}

std::string ConnectFailedText(const std::string& strDsn)
{
    return FillNext(DbLogText(IDS_LOG_CONNECT_FAILED), strDsn);
}

std::string NoLogTableText(LogTable table, const std::string& strDsn)
{
    return FillNext(DbLogText(table == LT_APPLOG ? IDS_LOG_NO_APPLOG : IDS_LOG_NO_REPORT), strDsn);
}

std::string DeleteQuestionText(LogTable table, const LogDate& from, const LogDate& to,
                               const std::string& strDsn)
{
    std::string str = DbLogText(table == LT_APPLOG ? IDS_LOG_DELETE_APPLOG : IDS_LOG_DELETE_REPORT);
    str = FillNext(std::move(str), FormatLogDate(from, "%x"));
    str = FillNext(std::move(str), FormatLogDate(to, "%x"));
    return FillNext(std::move(str), strDsn);
}

// --- indexes ---------------------------------------------------------------------------

bool AddMissingIndexes(platform::COdbcConnection& db, LogTable table,
                       std::vector<std::string>& created, std::string& strError)
{
    created.clear();
    strError.clear();
    const std::string strTable = table == LT_APPLOG ? "TV_APPLOG" : "TV_REPORTLOG";
    std::vector<platform::OdbcIndexColumn> indexes;
    if (!platform::ReadTableIndexes(db, strTable, indexes)) {
        strError = db.LastError().text;
        return false;
    }
    // Systems that keep unquoted names in lower case.
    if (indexes.empty()) {
        std::string strLower = strTable;
        std::transform(strLower.begin(), strLower.end(), strLower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!platform::ReadTableIndexes(db, strLower, indexes)) {
            strError = db.LastError().text;
            return false;
        }
    }
    // True when an index has the column in its first position, compared in upper case; an index
    // that leads with another column does not count.
    const auto leads = [&](const std::string& strColumn) {
        return std::any_of(indexes.begin(), indexes.end(), [&](const auto& c) {
            return c.nPosition == 1 && Upper(c.strColumn) == strColumn;
        });
    };
    const DbmsType type = FindDbmsType(db.DbmsName());
    // Unrecognised systems are checked against the MySQL creation sequence.
    for (const SchemaStep& step : CreationSequence(table, type == DB_UNKNOWN ? DB_MYSQL : type)) {
        // "CREATE INDEX <name> ON <table>(<column>)"
        if (step.strSql.rfind("CREATE INDEX ", 0) != 0)
            continue;
        const auto nOpen = step.strSql.find('(');
        // Takes the text between '(' and the last character, the closing ')': an index on
        // TV_APPLOG(APP_ADDTIME) gives APP_ADDTIME.
        const std::string strColumn = step.strSql.substr(nOpen + 1, step.strSql.size() - nOpen - 2);
        if (leads(strColumn))
            continue;
        if (!db.Execute(step.strSql)) {
            strError = db.LastError().text;
            return false;
        }
        const auto nName = std::string("CREATE INDEX ").size();
        // Collects the index name, the word after CREATE INDEX.
        created.push_back(step.strSql.substr(nName, step.strSql.find(' ', nName) - nName));
    }
    return true;
}
