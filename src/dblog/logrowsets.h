#pragma once

#include "platform/odbc/odbc.h"

#include <cstdint>
#include <string>

// Forward-only row sets over the two log tables, fetched in blocks of
// platform::kOdbcFetchBlockRows rows. The SELECT given to Open names the
// table's columns in table order; parameters for its '?' markers are set on
// Statement() first.

struct AppLogRow {
    std::int32_t nId = 0;
    platform::OdbcTimestamp time;
    std::string strHostName;
    std::string strHostAddress;
    std::int32_t nType = 0; // LogLevel number
    std::string strMessage;
};

class CApplicationLogRs {
public:
    explicit CApplicationLogRs(platform::COdbcConnection& db) : m_statement(db) {}

    platform::COdbcStatement& Statement() { return m_statement; }
    bool Open(const std::string& strSql);
    // Rows of the next block; 0 at the end, -1 on error (LastError()).
    long FetchBlock() { return m_statement.FetchBlock(); }
    std::size_t BlockRows() const { return m_statement.BlockRows(); }
    AppLogRow Row(std::size_t nRow) const;
    void Close() { m_statement.CloseCursor(); }
    const platform::OdbcError& LastError() const { return m_statement.LastError(); }

private:
    platform::COdbcStatement m_statement;
};

inline constexpr int kReportValueCount = 12;

struct ReportLogRow {
    std::int32_t nId = 0;
    platform::OdbcTimestamp time;
    std::string strHostName;
    std::string strHostAddress;
    // REP_CPULOAD to REP_NETLINK as stored: read as text, so numeric,
    // big-integer and text columns read alike. NULL (a value that was
    // unknown) reads empty, with its flag set.
    std::string astrValues[kReportValueCount];
    bool abNull[kReportValueCount] = {};
};

class CReportLogRs {
public:
    explicit CReportLogRs(platform::COdbcConnection& db) : m_statement(db) {}

    platform::COdbcStatement& Statement() { return m_statement; }
    bool Open(const std::string& strSql);
    long FetchBlock() { return m_statement.FetchBlock(); }
    std::size_t BlockRows() const { return m_statement.BlockRows(); }
    ReportLogRow Row(std::size_t nRow) const;
    void Close() { m_statement.CloseCursor(); }
    const platform::OdbcError& LastError() const { return m_statement.LastError(); }

private:
    platform::COdbcStatement m_statement;
};
