#pragma once

#include <cstdio>
#include <string>
#include <vector>

// talvane --log applog|report DSN [--from YYYY-MM-DD] [--to YYYY-MM-DD]
//   [--ip PATTERN] [--level error|warn|info|debug] [--format table|tsv|csv|json]
//   [--delete [--yes]]
//
// Prints the rows the Application Log or Report Log window would show for the
// same filters (defaults as there: today to today, "*.*.*.*", the
// LoggingLevel setting). "table" shows the windows' texts (times with the
// locale's "%c", values in the host list's units, "N/A") with a Level column
// for the application log; "tsv", "csv" and "json" give the stored values
// under the table's column names (times as "YYYY-MM-DD HH:MM:SS", numbers as
// numbers, unknown values empty or null) and are written block by block as
// the rows arrive. Text from the database is never passed raw to a terminal:
// control characters are escaped.
//
// --delete removes every row of the days from --from to --to (both needed),
// whatever --ip and --level say; it asks on the terminal first, or needs
// --yes when standard input is not a terminal.
//
// arguments are the ones after --log. Exit code: 0 done (also when no row
// matched; table form then says so on err); 1 the data source, its table or
// the query failed, or the deletion was declined; 2 malformed arguments.
int RunLogCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                  std::FILE* in);
