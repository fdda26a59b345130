/*
 * Holds the English texts of the database-logging messages and fills in their placeholders.
 * DbLogText returns the raw text with its printf-style directives. The three builders below do not
 * call printf. They replace one directive at a time by plain search through Fill, so names that
 * contain '%' pass through as they are.
 */
#include "dblog/texts.h"

#include <string_view>

namespace {

// Replaces the first occurrence of a directive; the value is inserted as it
// is, so a '%' inside a name is never read as a directive.
std::string Fill(std::string strText, std::string_view directive, const std::string& strValue)
{
    // Only the first match is replaced. If the directive is absent, the text comes back unchanged.
    const auto nPos = strText.find(directive);
    if (nPos != std::string::npos)
        strText.replace(nPos, directive.size(), strValue);
    return strText;
}

} // namespace

// The cases are the constants from texts.h. Texts with directives expect the caller either to fill
// them with Fill or to pass matching printf arguments.
const char* DbLogText(unsigned nId)
{
    switch (nId) {
    case IDS_DB_CREATE_TABLE_FAILED:
        return "Failed to create table in database. Make sure your ODBC driver is SQL-92 "
               "compliant.";
    case IDS_DB_READ_ONLY:
        // One %s, the data source name, filled by ReadOnlyDataSourceText.
        return "Data source '%s' is connected to a read-only database.";
    case IDS_DB_UNREACHABLE:
        // The %s comes before the %d, which is why UnreachableDataSourceText must fill %d first.
        return "Failed to open data source '%s' during the last %d seconds.";
    case IDS_DB_CREATE_INDEX_FAILED:
        return "Failed to create index for table in database. Make sure your ODBC driver is "
               "SQL-92 compliant.";
    case IDS_DB_UNSUPPORTED:
        // One %s, the DBMS name, filled by UnsupportedDbmsText. The list after it is fixed text.
        return "The database management system '%s' is currently unsupported.\n"
               "Supported databases are listed below.\n\n"
               "IBM DB2\nIBM Informix\nMicrosoft Access\nMicrosoft SQL Server\nMySQL\nOracle\n"
               "PostgreSQL\nSQLite\nSybase Adaptive Server Anywhere";
    case IDS_LOG_RETRIEVING:
        return "Retrieving log information from database...";
    case IDS_LOG_NO_APPLOG:
        return "Data source '%s' does not contain an application log.";
    case IDS_LOG_CONNECT_FAILED:
        return "Failed to connect to data source '%s'. Please check your settings.";
    case IDS_LOG_APPLOG_DISABLED:
        return "The application log is disabled. You can only view data sources being logged "
               "to by other machines.";
    case IDS_LOG_DELETE_APPLOG:
        // Three %s in order: the first date text, the second date text, then the data source name.
        return "This will delete all entries between %s and %s from the application log in "
               "data source '%s'.\nAre you sure you want to do this?";
    case IDS_LOG_NO_ENTRIES:
        return "There are no log entries between the specified dates.";
    case IDS_LOG_REPORT_DISABLED:
        return "The report log is disabled. You can only view data sources being logged to by "
               "other machines.";
    case IDS_LOG_NO_REPORT:
        return "Data source '%s' does not contain a report log.";
    case IDS_LOG_DELETE_REPORT:
        // Same layout as the application-log text: two date texts, then the data source name.
        return "This will delete all entries between %s and %s from the report log in data "
               "source '%s'.\nAre you sure you want to do this?";
    case IDS_LOG_NO_DATA_SOURCES:
        return "There are no ODBC data sources setup on this system.\nSee the settings for more "
               "information.";
    // An unlisted number yields "", and Fill then returns "" as well, since it finds no directive.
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
