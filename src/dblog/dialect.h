#pragma once

#include <string>

// The database systems the log tables are created for, recognised by the DBMS
// name that the ODBC driver reports (SQL_DBMS_NAME).
enum DbmsType {
    DB_UNKNOWN = -1,
    DB_MYSQL = 0,
    DB_MSSQL = 1,
    DB_ASA = 2, // Adaptive Server Anywhere
    DB_DB2 = 3,
    DB_INFORMIX = 4,
    DB_ACCESS = 5,
    DB_POSTGRESQL = 6,
    DB_ORACLE = 7,
    DB_SQLITE = 8,
};

// Searches the DBMS name, case-sensitively, for "MySQL", "Microsoft SQL",
// "Adaptive Server Anywhere", "DB2", "Informix", "ACCESS", "PostgreSQL",
// "Oracle" and "SQLite" in this order; the first text found decides. MariaDB,
// whose drivers report "MariaDB", gets the MySQL statements when its name
// contains none of these.
DbmsType FindDbmsType(const std::string& strDbmsName);
