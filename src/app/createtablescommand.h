#pragma once

#include <cstdio>
#include <string>
#include <vector>

// talvane --create-tables applog|report DSN: makes sure the data source holds
// the application-log or report-log table, creating it (with its indexes and
// identifier objects) in the dialect of the database system when it is
// missing, and upgrading a report table of an earlier version whose value
// columns refuse unknown values (NULL). A table that is already there gets
// the indexes it lacks (each printed). The confirmation's own messages
// (read-only source, unsupported system, failed statements, a table that
// cannot be upgraded) go through platform::Prompt(); the outcome is printed
// to out. arguments are the ones after --create-tables.
// Exit code: 0 the table is there; 1 it is not, or it refuses unknown values
// and cannot be upgraded on its database system, or a missing index could not
// be created; 2 malformed arguments.
int RunCreateTablesCommand(const std::vector<std::string>& arguments, std::FILE* out,
                           std::FILE* err);
