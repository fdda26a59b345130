#include "dblog/texts.h"

#include <string_view>

namespace {

// Replaces the first occurrence of a directive; the value is inserted as it
// is, so a '%' inside a name is never read as a directive.
std::string Fill(std::string strText, std::string_view directive, const std::string& strValue)
{
    const auto nPos = strText.find(directive);
    if (nPos != std::string::npos)
        strText.replace(nPos, directive.size(), strValue);
    return strText;
}

} // namespace

const char* DbLogText(unsigned nId)
{
    switch (nId) {
    case IDS_DB_CREATE_TABLE_FAILED:
        return "Failed to create table in database. Make sure your ODBC driver is SQL-92 "
               "compliant.";
    case IDS_DB_READ_ONLY:
        return "Data source '%s' is connected to a read-only database.";
    case IDS_DB_UNREACHABLE:
        return "Failed to open data source '%s' during the last %d seconds.";
    case IDS_DB_CREATE_INDEX_FAILED:
        return "Failed to create index for table in database. Make sure your ODBC driver is "
               "SQL-92 compliant.";
    case IDS_DB_UNSUPPORTED:
        return "The database management system '%s' is currently unsupported.\n"
               "Supported databases are listed below.\n\n"
               "IBM DB2\nIBM Informix\nMicrosoft Access\nMicrosoft SQL Server\nMySQL\nOracle\n"
               "PostgreSQL\nSQLite\nSybase Adaptive Server Anywhere";
    default:
        return "";
    }
}

std::string ReadOnlyDataSourceText(const std::string& strDsn)
{
    return Fill(DbLogText(IDS_DB_READ_ONLY), "%s", strDsn);
}

std::string UnsupportedDbmsText(const std::string& strDbmsName)
{
    return Fill(DbLogText(IDS_DB_UNSUPPORTED), "%s", strDbmsName);
}

std::string UnreachableDataSourceText(const std::string& strDsn, int nSeconds)
{
    // The number first: a '%d' inside the name must stay as it is.
    return Fill(Fill(DbLogText(IDS_DB_UNREACHABLE), "%d", std::to_string(nSeconds)), "%s", strDsn);
}
