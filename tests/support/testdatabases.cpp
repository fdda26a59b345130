/*
 * Gives each test process its own SQLite file and PostgreSQL and MariaDB databases, reached
 * through data sources in a user DSN file written for that process. A lazily built State holds the
 * paths, names and per-kind flags that all functions share. Prepare runs once, reads the service
 * variables through ServiceEnv, writes the DSN file and sets ODBCINI. EnsureDatabase, which every
 * public accessor calls, creates a server database on its first request and registers
 * DropDatabases once to remove what was made at exit. The last helpers drop the log tables or
 * rebuild TV_REPORTLOG with NOT NULL value columns.
 */
#include "support/testdatabases.h"

#include "dblog/schema.h"
#include "platform/odbc/odbc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <unistd.h>

namespace {

struct State {
    bool bPrepared = false;
    bool bConfigured = false;
    // Indexed by TestDbms value. An entry is true once that kind is ready; SQLite needs no server
    // work, so its entry becomes true on the first request.
    bool abCreated[3] = {false, false, false};
    bool bDropAtExit = false;
    std::vector<TestDataSource> sources;
    std::string strReadOnlyDsn;
    std::string strDatabase; // server database name of this process
    std::string strSqliteFile;
    std::string strIniFile;
    std::string strPgAdminDsn;
    std::string strMariaAdminDsn;
};

// A function-local static is built on first use, so Prepare may run from any test, whatever the
// order of static initialisation.
State& Shared()
{
    static State state;
    return state;
}

// Each statement gets a fresh connection. Any failure adds a non-fatal test failure and returns
// false, so callers can chain two calls with && and skip the create when the drop fails.
bool AdminExecute(const std::string& strDsn, const std::string& strSql)
{
    platform::COdbcConnection db;
    if (!db.Open(strDsn)) {
        ADD_FAILURE() << "cannot open " << strDsn << ": " << db.LastError().text;
        return false;
    }
    if (!db.Execute(strSql)) {
        ADD_FAILURE() << strSql << " on " << strDsn << ": " << db.LastError().text;
        return false;
    }
    return true;
}

// Registered only after a server database was created, which requires a configured State, so the
// paths removed here are already set. Errors are ignored because no test is running by then.
void DropDatabases()
{
    State& s = Shared();
    platform::COdbcConnection db;
    if (s.abCreated[TDB_POSTGRESQL] && db.Open(s.strPgAdminDsn))
        db.Execute("DROP DATABASE IF EXISTS " + s.strDatabase + " WITH (FORCE)");
    if (s.abCreated[TDB_MARIADB] && db.Open(s.strMariaAdminDsn))
        db.Execute("DROP DATABASE IF EXISTS " + s.strDatabase);
    db.Close();
    std::remove(s.strSqliteFile.c_str());
    std::remove(s.strIniFile.c_str());
}

// Writes the DSN file and points ODBCINI at it; no database yet.
void Prepare()
{
    State& s = Shared();
    if (s.bPrepared)
        return;
    // Set before any check, so a missing environment is reported only by the first call. Later
    // calls return at once and leave bConfigured false.
    s.bPrepared = true;
    // The drivers load unixODBC's installer library to read their settings
    // and unload it when the last connection closes, taking the pointers to
    // its settings cache with it; pinned, the cache stays reachable and leak
    // checks see only real leaks.
    dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
    // Every variable is read before the check below, so ServiceEnv reports all missing ones in a
    // single test failure run.
    const std::string strDir = ServiceEnv("TALVANE_SERVICES_DIR");
    const std::string strPgPort = ServiceEnv("TALVANE_PG_PORT");
    const std::string strPgUser = ServiceEnv("TALVANE_PG_USER");
    const std::string strPgPassword = ServiceEnv("TALVANE_PG_PASSWORD");
    const std::string strMariaPort = ServiceEnv("TALVANE_MARIADB_PORT");
    const std::string strMariaUser = ServiceEnv("TALVANE_MARIADB_USER");
    const std::string strMariaPassword = ServiceEnv("TALVANE_MARIADB_PASSWORD");
    s.strPgAdminDsn = ServiceEnv("TALVANE_ODBC_PG_DSN");
    s.strMariaAdminDsn = ServiceEnv("TALVANE_ODBC_MARIADB_DSN");
    if (ServiceEnv("ODBCSYSINI").empty() || strDir.empty() || strPgPort.empty() ||
        strMariaPort.empty() || s.strPgAdminDsn.empty() || s.strMariaAdminDsn.empty())
        return;

    // The process id keeps every name apart: for pid 4242 the names are database tv_p4242, file
    // test-4242.db and sources TvSQLite4242, TvPostgreSQL4242, TvPostgreSQLReadOnly4242 and
    // TvMariaDB4242.
    const std::string strPid = std::to_string(getpid());
    s.strDatabase = "tv_p" + strPid;
    s.strSqliteFile = strDir + "/unixodbc/test-" + strPid + ".db";
    // Removes a file left by an earlier process that had the same pid.
    std::remove(s.strSqliteFile.c_str());

    const std::string strIni = strDir + "/unixodbc/user-" + strPid + ".ini";
    s.strIniFile = strIni;
    std::ofstream ini(strIni, std::ios::trunc);
    ini << "[TvSQLite" << strPid << "]\nDescription=SQLite of test process " << strPid
        << "\nDriver=SQLite3\nDatabase=" << s.strSqliteFile << "\nTimeout=10000\n\n";
    // Writes two sections on the same database. They differ only in the ReadOnly suffix of the
    // name and the ReadOnly=1 line.
    for (const bool bReadOnly : {false, true}) {
        ini << "[TvPostgreSQL" << (bReadOnly ? "ReadOnly" : "") << strPid
            << "]\nDescription=PostgreSQL of test process " << strPid
            << "\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" << strPgPort
            << "\nDatabase=" << s.strDatabase << "\nUsername=" << strPgUser
            << "\nPassword=" << strPgPassword << "\n"
            << (bReadOnly ? "ReadOnly=1\n" : "") << "\n";
    }
    ini << "[TvMariaDB" << strPid << "]\nDescription=MariaDB of test process " << strPid
        << "\nDriver=MariaDB Unicode\nServer=127.0.0.1\nPort=" << strMariaPort
        << "\nDatabase=" << s.strDatabase << "\nUser=" << strMariaUser
        << "\nPassword=" << strMariaPassword << "\nCharset=utf8mb4\n";
    ini.close();
    // The stream state is checked after close, so a failed write or flush is caught. bConfigured
    // then stays false.
    if (!ini) {
        ADD_FAILURE() << "cannot write " << strIni;
        return;
    }
    // Set only once the file is complete, replacing any inherited value.
    setenv("ODBCINI", strIni.c_str(), 1);

    // Kept in TestDbms order because TestDsn indexes this vector by the enum value. The third
    // field is the name the driver reports.
    s.sources = {
        {TDB_SQLITE, "TvSQLite" + strPid, "SQLite"},
        {TDB_POSTGRESQL, "TvPostgreSQL" + strPid, "PostgreSQL"},
        {TDB_MARIADB, "TvMariaDB" + strPid, "MariaDB"},
    };
    s.strReadOnlyDsn = "TvPostgreSQLReadOnly" + strPid;
    s.bConfigured = true;
}

// Creates the server database of one kind on first use; the SQLite driver
// makes its file by itself.
bool EnsureDatabase(TestDbms dbms)
{
    Prepare();
    State& s = Shared();
    if (!s.bConfigured)
        return false;
    if (s.abCreated[dbms])
        return true;
    bool bOk = true;
    // Dropping first clears a database left by an earlier process with the same pid that did not
    // exit through its handlers.
    if (dbms == TDB_POSTGRESQL) {
        bOk = AdminExecute(s.strPgAdminDsn,
                           "DROP DATABASE IF EXISTS " + s.strDatabase + " WITH (FORCE)") &&
              AdminExecute(s.strPgAdminDsn, "CREATE DATABASE " + s.strDatabase);
    } else if (dbms == TDB_MARIADB) {
        bOk = AdminExecute(s.strMariaAdminDsn, "DROP DATABASE IF EXISTS " + s.strDatabase) &&
              AdminExecute(s.strMariaAdminDsn, "CREATE DATABASE " + s.strDatabase +
                                                   " CHARACTER SET utf8mb4 COLLATE "
                                                   "utf8mb4_unicode_ci");
    }
    // A failure is stored as false, so the next request tries again.
    s.abCreated[dbms] = bOk;
    // Registered after the first server connection: exit handlers run in
    // reverse, so this one runs before the cleanup that the drivers' TLS
    // library registered when it started. (A process that only used SQLite
    // leaves its file to the next start of the services.)
    if (bOk && dbms != TDB_SQLITE && !s.bDropAtExit)
        s.bDropAtExit = std::atexit(DropDatabases) == 0;
    return bOk;
}

} // namespace

// psqlODBC leaks the error record of a prepared statement that fails to
// execute (seen with a plain C client too); not a leak of ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:psqlodbcw.so\n";
}

std::string ServiceEnv(const char* pszName)
{
    // An empty value counts as unset.
    const char* psz = std::getenv(pszName);
    if (psz == nullptr || *psz == '\0') {
        ADD_FAILURE() << pszName << " is not set: run the tests through scripts/run-tests";
        return {};
    }
    return psz;
}

bool TestOdbcReady()
{
    Prepare();
    return Shared().bConfigured;
}

const std::vector<TestDataSource>& TestDataSources()
{
    // Static so that a reference can still be returned when the services are missing.
    static const std::vector<TestDataSource> kNone;
    // Stops at the first kind that is not available, so a caller gets either all three sources or
    // none.
    for (const TestDbms dbms : {TDB_SQLITE, TDB_POSTGRESQL, TDB_MARIADB}) {
        if (!EnsureDatabase(dbms)) {
            ADD_FAILURE() << "the test databases are not available";
            return kNone;
        }
    }
    return Shared().sources;
}

std::string TestDsn(TestDbms dbms)
{
    if (!EnsureDatabase(dbms)) {
        ADD_FAILURE() << "the test database " << TestDbmsLabel(dbms) << " is not available";
        return {};
    }
    // Valid only because sources was filled in enum order.
    return Shared().sources[dbms].strDsn;
}

std::string TestReadOnlyDsn()
{
    // The read-only source names the same PostgreSQL database, so that database is created here if
    // needed.
    return EnsureDatabase(TDB_POSTGRESQL) ? Shared().strReadOnlyDsn : std::string();
}

std::string TestDbmsLabel(TestDbms dbms)
{
    switch (dbms) {
    case TDB_SQLITE:
        return "SQLite";
    case TDB_POSTGRESQL:
        return "PostgreSQL";
    case TDB_MARIADB:
        return "MariaDB";
    }
    return "Unknown";
}

void DropLogTables(const std::string& strDsn)
{
    // Tables go first, so a sequence that a column default of the table still uses can be dropped.
    // Execute results are ignored because a missing object is expected.
    platform::COdbcConnection db;
    ASSERT_TRUE(db.Open(strDsn)) << db.LastError().text;
    // Each may fail because the object is not there.
    for (const char* pszSql : {
             "DROP TABLE TV_APPLOG",
             "DROP TABLE TV_REPORTLOG",
             "DROP SEQUENCE APPLOGSEQ",
             "DROP SEQUENCE REPORTLOGSEQ",
         })
        db.Execute(pszSql);
}

void CreateNotNullReportTable(const std::string& strDsn, TestDbms dbms)
{
    // The table statement of those versions, per system.
    std::string strTable = "CREATE TABLE TV_REPORTLOG(";
    // Only the key column and the time column differ between systems. SQLite declares its key
    // inline, so the separate PRIMARY KEY clause below is for the two servers only.
    switch (dbms) {
    case TDB_SQLITE:
        strTable += "REP_ID INTEGER PRIMARY KEY AUTOINCREMENT, REP_ADDTIME VARCHAR(20) NOT NULL, ";
        break;
    case TDB_POSTGRESQL:
        strTable += "REP_ID INTEGER DEFAULT nextval('REPORTLOGSEQ'), REP_ADDTIME TIMESTAMP NOT "
                    "NULL, ";
        break;
    case TDB_MARIADB:
        strTable += "REP_ID INTEGER AUTO_INCREMENT, REP_ADDTIME TIMESTAMP NOT NULL, ";
        break;
    }
    strTable += "REP_HOSTNAME VARCHAR(255) NOT NULL, REP_HOSTADDRESS VARCHAR(16) NOT NULL";
    // All twelve value columns become BIGINT NOT NULL.
    for (const char* pszColumn :
         {"REP_CPULOAD", "REP_CPUTHREADS", "REP_CPUPROCESSES", "REP_DISKREAD", "REP_DISKWRITE",
          "REP_DISKFREE", "REP_MEMUSED", "REP_MEMPAGES", "REP_MEMPAGEFILE", "REP_NETSEND",
          "REP_NETRECEIVE", "REP_NETLINK"})
        strTable += std::string(", ") + pszColumn + " BIGINT NOT NULL";
    if (dbms != TDB_SQLITE)
        strTable += ", PRIMARY KEY(REP_ID)";
    strTable += ")";

    // MariaDB uses the schema's MySQL statements.
    const DbmsType type = dbms == TDB_SQLITE       ? DB_SQLITE
                          : dbms == TDB_POSTGRESQL ? DB_POSTGRESQL
                                                   : DB_MYSQL;
    platform::COdbcConnection db;
    ASSERT_TRUE(db.Open(strDsn)) << db.LastError().text;
    // The sequence and the indexes as they still are.
    for (const SchemaStep& step : CreationSequence(LT_REPORTLOG, type)) {
        // Runs the current creation sequence in its own order, but swaps the step that creates the
        // table for the old statement. Sequences and indexes therefore stay as they are today,
        // around the old table.
        const std::string& strSql =
            step.strSql.find("CREATE TABLE") != std::string::npos ? strTable : step.strSql;
        ASSERT_TRUE(db.Execute(strSql)) << strSql << ": " << db.LastError().text;
    }
}
