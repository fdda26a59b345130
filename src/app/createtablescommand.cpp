/*
 * Carries out --create-tables: it checks the arguments, asks ConfirmLogDataSource to create,
 * upgrade or confirm the table, and prints the outcome. A table that was already there, or was
 * upgraded, is then opened again on a fresh connection to add any missing indexes. The exit code
 * merges both steps.
 */
#include "app/createtablescommand.h"

#include "dblog/logquery.h"
#include "dblog/schema.h"
#include "platform/odbc/odbc.h"

namespace {

// A table made before its indexes existed, or whose indexes were dropped,
// gets the missing ones: the viewers' day filters need the time index on
// tables of millions of rows.
int AddIndexes(LogTable table, const std::string& strDsn, std::FILE* out, std::FILE* err)
{
    // The display name follows only the two LogTable values this command can produce.
    const char* pszTable = table == LT_APPLOG ? "TV_APPLOG" : "TV_REPORTLOG";
    platform::COdbcConnection db;
    std::vector<std::string> created;
    std::string strError;
    // When the connection fails, its error text becomes the result and no indexes are tried.
    if (!db.Open(strDsn))
        strError = db.LastError().text;
    else
        AddMissingIndexes(db, table, created, strError);
    // Indexes added before a failure are still reported, so partial progress is visible along with
    // the error.
    for (const std::string& strIndex : created)
        std::fprintf(out, "Index %s added to table %s in data source '%s'.\n", strIndex.c_str(),
                     pszTable, strDsn.c_str());
    // An empty error means success, even when no index was missing and nothing was printed.
    if (strError.empty())
        return 0;
    std::fprintf(err, "The indexes of table %s could not be completed in data source '%s': %s\n",
                 pszTable, strDsn.c_str(), strError.c_str());
    return 1;
}

} // namespace

int RunCreateTablesCommand(const std::vector<std::string>& arguments, std::FILE* out,
                           std::FILE* err)
{
    // Exactly two arguments are required: a table kind spelled in lower case and a non-empty data
    // source name.
    if (arguments.size() != 2 || (arguments[0] != "applog" && arguments[0] != "report") ||
        arguments[1].empty()) {
        std::fprintf(err, "Usage: talvane --create-tables applog|report DSN\n");
        return 2;
    }
    const LogTable table = arguments[0] == "applog" ? LT_APPLOG : LT_REPORTLOG;
    const char* pszTable = table == LT_APPLOG ? "TV_APPLOG" : "TV_REPORTLOG";
    const std::string& strDsn = arguments[1];

    bool bCreated = false;
    bool bUpgraded = false;
    // The created and upgraded flags come back through the pointers. Only CR_OK and
    // CR_REFUSES_UNKNOWN get their own handling here; any other result counts as unavailable.
    const int nResult = ConfirmLogDataSource(table, strDsn, &bCreated, &bUpgraded);
    if (nResult == CR_REFUSES_UNKNOWN) {
        std::fprintf(err, "Table %s in data source '%s' refuses unknown values.\n", pszTable,
                     strDsn.c_str());
        return 1;
    }
    if (nResult != CR_OK) {
        std::fprintf(err, "Table %s is not available in data source '%s'.\n", pszTable,
                     strDsn.c_str());
        return 1;
    }
    // The upgrade message replaces the created or already-present line.
    if (bUpgraded)
        std::fprintf(out, "%s\n", ReportTableUpgradedText(strDsn).c_str());
    else
        std::fprintf(out,
                     bCreated ? "Table %s created in data source '%s'.\n"
                              : "Table %s is already present in data source '%s'.\n",
                     pszTable, strDsn.c_str());
    // A table created in this run skips the index check. Any other table goes through AddIndexes,
    // whose failure turns the exit code into 1.
    return bCreated ? 0 : AddIndexes(table, strDsn, out, err);
}
