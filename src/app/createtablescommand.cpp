#include "app/createtablescommand.h"

#include "dblog/schema.h"

int RunCreateTablesCommand(const std::vector<std::string>& arguments, std::FILE* out,
                           std::FILE* err)
{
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
    if (bUpgraded)
        std::fprintf(out, "%s\n", ReportTableUpgradedText(strDsn).c_str());
    else
        std::fprintf(out,
                     bCreated ? "Table %s created in data source '%s'.\n"
                              : "Table %s is already present in data source '%s'.\n",
                     pszTable, strDsn.c_str());
    return 0;
}
