#pragma once

#include "dblog/dialect.h"
#include "platform/odbc/odbc.h"

#include <cstddef>
#include <string>
#include <vector>

// The two log tables, TV_APPLOG and TV_REPORTLOG: their presence test, their
// creation statements per database system, and the confirmation that the
// settings dialog and `talvane --create-tables` run before a data source is
// used for logging.
enum LogTable {
    LT_APPLOG = 0,
    LT_REPORTLOG = 1,
};

// The SELECT that succeeds exactly when the table exists with its columns.
const std::string& TableTestStatement(LogTable table);

// One statement of a creation sequence and the message number shown when it
// fails (57382 for tables, sequences and triggers, 57395 for indexes).
struct SchemaStep {
    std::string strSql;
    unsigned nFailureMessage = 0;
};

// The statements that create the table, its identifier objects and its
// indexes, in execution order; empty for DB_UNKNOWN.
std::vector<SchemaStep> CreationSequence(LogTable table, DbmsType type);

// Results of ConfirmLogDataSource, in the order of its steps.
enum ConfirmResult {
    CR_OK = 0,             // the table was present or has been created
    CR_OPEN_FAILED = -1,   // the driver's error text was shown
    CR_READ_ONLY = -2,     // 57383 was shown
    CR_UNSUPPORTED = -3,   // 57424 was shown, nothing was created
    CR_CREATE_FAILED = -4, // 57382 or 57395 was shown; earlier objects stay
    // TV_REPORTLOG is there but its value columns refuse NULL and could not
    // be upgraded (see MakeReportValuesNullable); the reason was shown. Rows
    // without an unknown value are still taken.
    CR_REFUSES_UNKNOWN = -5,
};

// Makes sure the data source holds the table: opens it, refuses a read-only
// one, tests for the table and, when it is missing, recognises the database
// system and runs its creation sequence. Every failure is shown through
// platform::Prompt() with an error icon. *pbCreated (when given) tells whether
// the sequence ran to its end. The connection is closed on return.
// TV_REPORTLOG tables made by earlier versions refuse NULL in their value
// columns: such a table is upgraded here (*pbUpgraded, when given, tells).
int ConfirmLogDataSource(LogTable table, const std::string& strDsn, bool* pbCreated = nullptr);
int ConfirmLogDataSource(LogTable table, const std::string& strDsn, bool* pbCreated,
                         bool* pbUpgraded);

// As above, with the DBMS name the driver reports replaced by strDbmsName:
// lets tests reach the handling of a database system no installed driver
// reports.
int ConfirmLogDataSource(LogTable table, const std::string& strDsn, bool* pbCreated,
                         const std::string& strDbmsName, bool* pbUpgraded = nullptr);

// Results of MakeReportValuesNullable.
enum ValueColumnsResult {
    VC_TAKE_NULL = 0,    // the value columns take NULL, or there is no table
    VC_UPGRADED = 1,     // they refused NULL and take it now
    VC_UNSUPPORTED = -1, // they refuse NULL; no upgrade known for the system
    VC_FAILED = -2,      // they refuse NULL; the upgrade failed (strError)
    VC_NOT_READ = -3,    // the catalog could not be read (strError): not known
};

// Tables TV_REPORTLOG made by earlier versions declare the twelve value
// columns NOT NULL, and refuse the NULL that stands for an unknown value.
// Finds out from the driver's catalog (SQLColumns) whether any of them
// refuses NULL and, if so, upgrades the table in place: PostgreSQL drops the
// constraint, MySQL and MariaDB modify the columns to the same type with
// NULL, SQLite rebuilds the table in one transaction (every row and its
// identifier kept, the identifier sequence and indexes as they were).
// Other systems are left unchanged (VC_UNSUPPORTED). The connection is left
// in manual-commit mode with no transaction open.
int MakeReportValuesNullable(platform::COdbcConnection& db, DbmsType type, std::string& strError);

// "Table TV_REPORTLOG upgraded in data source '<dsn>': value columns take
// unknown values (NULL)."
std::string ReportTableUpgradedText(const std::string& strDsn);
// What to do about a table that refuses unknown values and cannot be
// upgraded here; strReason (the driver's text of a failed upgrade) is added
// when given.
std::string ReportTableRefusesUnknownText(const std::string& strDsn,
                                          const std::string& strReason = {});

// The declared length in characters of the table's host-address column
// (APP_HOSTADDRESS or REP_HOSTADDRESS) as the driver's catalog gives it: 45
// in tables made now, 16 in those of earlier versions. 0 when the table is
// missing or the catalog cannot be read or does not say.
std::size_t HostAddressColumnChars(platform::COdbcConnection& db, LogTable table, DbmsType type);
