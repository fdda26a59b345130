#pragma once

#include <string>
#include <vector>

// Private databases for one test process on the test servers that
// scripts/services starts (SQLite file, PostgreSQL, MariaDB), reached through
// user data sources of a user-DSN file written for this process. Tests of one
// process share them; tests in other processes (ctest runs every test in its
// own) never see them, so parallel tests cannot meet in a table.
//
// The first call of any function below writes the DSN file and points
// ODBCINI at it, so it must come before any other ODBC call of the process.
// A server database is created on the first request for its data source and
// dropped when the process exits. A missing service fails the test.

enum TestDbms {
    TDB_SQLITE,
    TDB_POSTGRESQL,
    TDB_MARIADB,
};

struct TestDataSource {
    TestDbms dbms;
    std::string strDsn;      // user data source of this process
    std::string strDbmsName; // what the driver reports as SQL_DBMS_NAME
};

// Whether the services' environment is there and ODBCINI names this
// process's data sources (which need not exist yet).
bool TestOdbcReady();
// The three data sources, in TestDbms order; empty (with a test failure) when the services are
// missing.
const std::vector<TestDataSource>& TestDataSources();
// One of them by kind; "" when missing.
std::string TestDsn(TestDbms dbms);
// A PostgreSQL data source on this process's database marked read-only.
std::string TestReadOnlyDsn();
// Printable name for parameterised tests ("SQLite", "PostgreSQL", "MariaDB").
std::string TestDbmsLabel(TestDbms dbms);

// Drops TV_APPLOG, TV_REPORTLOG and the PostgreSQL sequences, whatever of
// them exists.
void DropLogTables(const std::string& strDsn);

// Creates TV_REPORTLOG as versions before unknown values existed did: the
// same statements, except that the twelve value columns are NOT NULL.
void CreateNotNullReportTable(const std::string& strDsn, TestDbms dbms);

// A required environment variable of the test services; fails the test and
// returns "" when it is not set.
std::string ServiceEnv(const char* pszName);
