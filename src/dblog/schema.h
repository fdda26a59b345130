#pragma once

#include "dblog/dialect.h"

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
};

// Makes sure the data source holds the table: opens it, refuses a read-only
// one, tests for the table and, when it is missing, recognises the database
// system and runs its creation sequence. Every failure is shown through
// platform::Prompt() with an error icon. *pbCreated (when given) tells whether
// the sequence ran to its end. The connection is closed on return.
int ConfirmLogDataSource(LogTable table, const std::string& strDsn, bool* pbCreated = nullptr);

// As above, with the DBMS name the driver reports replaced by strDbmsName:
// lets tests reach the handling of a database system no installed driver
// reports.
int ConfirmLogDataSource(LogTable table, const std::string& strDsn, bool* pbCreated,
                         const std::string& strDbmsName);
