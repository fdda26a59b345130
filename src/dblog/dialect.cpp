/*
 * Maps the DBMS name that an ODBC driver reports to a DbmsType by substring search over a fixed
 * table.
 */
#include "dblog/dialect.h"

DbmsType FindDbmsType(const std::string& strDbmsName)
{
    static const struct {
        const char* pszSearched;
        DbmsType type;
    } kNames[] = {
        {"MySQL", DB_MYSQL},
        {"Microsoft SQL", DB_MSSQL},
        {"Adaptive Server Anywhere", DB_ASA},
        {"DB2", DB_DB2},
        {"Informix", DB_INFORMIX},
        {"ACCESS", DB_ACCESS},
        {"PostgreSQL", DB_POSTGRESQL},
        {"Oracle", DB_ORACLE},
        {"SQLite", DB_SQLITE},
        {"MariaDB", DB_MYSQL},
    };
    // The first entry found wins; no match gives DB_UNKNOWN.
    for (const auto& name : kNames) {
        if (strDbmsName.find(name.pszSearched) != std::string::npos)
            return name.type;
    }
    return DB_UNKNOWN;
}
