/*
 * Wraps the two log tables' result sets on an ODBC statement: Open runs a SELECT and binds its
 * columns, and Row copies one fetched row into a row struct that owns its strings. Open must
 * succeed before Row is called. The SELECT must list its columns in the bound order: id, time,
 * host name, host address, then either type and message or the report values.
 */
#include "dblog/logrowsets.h"

#include <vector>

using platform::OCT_INT32;
using platform::OCT_TEXT;
using platform::OCT_TIMESTAMP;
using platform::OdbcColumn;

bool CApplicationLogRs::Open(const std::string& strSql)
{
    // Columns are bound only when the statement ran; a failed ExecuteDirect stops the && and makes
    // Open return false.
    return m_statement.ExecuteDirect(strSql) && m_statement.BindColumns({{OCT_INT32, 0},
                                                                         {OCT_TIMESTAMP, 0},
                                                                         {OCT_TEXT, 255},
                                                                         {OCT_TEXT, 45},
                                                                         {OCT_INT32, 0},
                                                                         {OCT_TEXT, 255}});
}

AppLogRow CApplicationLogRs::Row(std::size_t nRow) const
{
    AppLogRow row;
    // Column indexes follow the order bound in Open.
    row.nId = m_statement.GetInt32(nRow, 0);
    row.time = m_statement.GetTimestamp(nRow, 1);
    row.strHostName = m_statement.GetText(nRow, 2);
    row.strHostAddress = m_statement.GetText(nRow, 3);
    row.nType = m_statement.GetInt32(nRow, 4);
    row.strMessage = m_statement.GetText(nRow, 5);
    return row;
}

bool CReportLogRs::Open(const std::string& strSql)
{
    std::vector<OdbcColumn> columns = {
        {OCT_INT32, 0}, {OCT_TIMESTAMP, 0}, {OCT_TEXT, 255}, {OCT_TEXT, 45}};
    // Each report value is bound as text after the four shared columns.
    for (int i = 0; i < kReportValueCount; ++i)
        columns.push_back({OCT_TEXT, 21});
    return m_statement.ExecuteDirect(strSql) && m_statement.BindColumns(std::move(columns));
}

ReportLogRow CReportLogRs::Row(std::size_t nRow) const
{
    ReportLogRow row;
    row.nId = m_statement.GetInt32(nRow, 0);
    row.time = m_statement.GetTimestamp(nRow, 1);
    row.strHostName = m_statement.GetText(nRow, 2);
    row.strHostAddress = m_statement.GetText(nRow, 3);
    for (int i = 0; i < kReportValueCount; ++i) {
        row.astrValues[i] = m_statement.GetText(nRow, static_cast<std::size_t>(4 + i));
        // The null flag is read beside the text, so an unknown value is not taken for an empty
        // one.
        row.abNull[i] = m_statement.IsNull(nRow, static_cast<std::size_t>(4 + i));
    }
    return row;
}
