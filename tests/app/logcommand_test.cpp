// talvane --log: the built program prints the rows of a log table as the
// windows filter them, in its four formats, deletes whole days only when
// told twice, and --create-tables completes the indexes of an older table.

#include "app/logcommand.h"
#include "dblog/logquery.h"
#include "dblog/schema.h"
#include "engine/format.h"
#include "platform/odbc/odbc.h"
#include "support/childprocess.h"
#include "support/testdatabases.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Formats a day and a time as "YYYY-MM-DD time". An empty time leaves the ten-character date
// followed by a space, which is why callers cut it with substr(0, 10). The 32-byte buffer holds
// the 19 characters of a full stamp and its terminator.
std::string Stamp(const LogDate& d, const char* pszTime)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %s", d.nYear, d.nMonth, d.nDay, pszTime);
    return buffer;
}

// Runs once per DBMS. Each SetUp rebuilds both log tables and fills them with three application
// rows and one report row, all stamped today.
class LogCommandTest : public ::testing::TestWithParam<TestDbms> {
protected:
    void SetUp() override
    {
        setenv("LC_ALL", "C", 1); // the "%c" of this process and of the program
        m_strDsn = TestDsn(GetParam());
        ASSERT_FALSE(m_strDsn.empty());
        // Dropping first means every test starts from new tables holding only the rows below. The
        // tests delete rows and drop tables, so without this they would leak state into each
        // other.
        DropLogTables(m_strDsn);
        ASSERT_EQ(ConfirmLogDataSource(LT_APPLOG, m_strDsn), CR_OK);
        ASSERT_EQ(ConfirmLogDataSource(LT_REPORTLOG, m_strDsn), CR_OK);
        ASSERT_TRUE(m_db.Open(m_strDsn));
        platform::COdbcStatement app(m_db);
        // The five placeholders are bound by position, 1 to 5, in the loop below.
        ASSERT_TRUE(app.Prepare("INSERT INTO TV_APPLOG(APP_ADDTIME, APP_HOSTNAME, "
                                "APP_HOSTADDRESS, APP_TYPE, APP_MESSAGE) VALUES(?, ?, ?, ?, ?)"));
        // The types 0, 2 and 3 show up as Error, a second Info-level row and a debug row in the
        // tests. Row two has empty host fields and control characters. Row three's address uses
        // '_' so that only the "10_0.*.*" pattern picks it.
        const struct {
            const char* pszTime;
            const char* pszName;
            const char* pszAddress;
            int nType;
            const char* pszMessage;
        } rows[] = {
            {"08:00:00", "server-a", "10.0.0.1", 0, "disk \"C:\" full, 0 bytes left"},
            {"08:00:01", "", "", 2, "started\tnow\x1b[31m"},
            {"08:00:02", "server-b", "10_0.0.2", 3, "debug"},
        };
        // Stamping every row with today lets the calls without --from/--to still find them.
        for (const auto& r : rows) {
            app.SetText(1, Stamp(m_today, r.pszTime));
            app.SetText(2, r.pszName);
            app.SetText(3, r.pszAddress);
            app.SetInt32(4, r.nType);
            app.SetText(5, r.pszMessage);
            ASSERT_TRUE(app.Execute()) << app.LastError().text;
        }
        // REP_MEMPAGES is NULL, so the JSON must show null. The byte columns are stored as
        // megabytes, and REP_NETLINK 1000000000 is a bit rate.
        ASSERT_TRUE(m_db.Execute(
            "INSERT INTO TV_REPORTLOG(REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, REP_CPULOAD, "
            "REP_CPUTHREADS, REP_CPUPROCESSES, REP_DISKREAD, REP_DISKWRITE, REP_DISKFREE, "
            "REP_MEMUSED, REP_MEMPAGES, REP_MEMPAGEFILE, REP_NETSEND, REP_NETRECEIVE, "
            "REP_NETLINK) VALUES('" +
            Stamp(m_today, "12:00:00") +
            "', 'server-a', '10.0.0.1', 37, 812, 64, 2048, 1024, 1024, 4294967296, NULL, 23, "
            "125000, 2500000, 1000000000)"))
            << m_db.LastError().text;
    }

    // Prepends --log and runs the built program with a private config directory, the temp "run"
    // working directory and the C locale. The C locale makes its "%c" times match FormatLogTime in
    // this process.
    ProgramResult Log(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "--log");
        return RunProgram(
            TALVANE_BINARY, args,
            {{"XDG_CONFIG_HOME", (m_tmp.Path() / "config").string()}, {"LC_ALL", "C"}},
            (m_tmp.Path() / "run").string());
    }

    std::string m_strDsn;
    platform::COdbcConnection m_db;
    CTempDir m_tmp{"talvane-logcmd"};
    // Taken once when the fixture is built, so every stamp and expectation in a test uses the same
    // day.
    const LogDate m_today = LogToday();
};

TEST_P(LogCommandTest, PrintsTheWindowsRowsInEachFormat)
{
    // Stamp with an empty time ends in a space; the first ten characters are the bare date.
    const std::string strDay = Stamp(m_today, "");
    const std::string strDate = strDay.substr(0, 10);

    // Table: the windows' texts, the default level Info, control characters
    // escaped.
    const ProgramResult table = Log({"applog", m_strDsn});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.err, "");
    // The time the program should print for the first row (08:00:00), formatted the same way the
    // program formats it.
    const std::string strTime = FormatLogTime({static_cast<std::int16_t>(m_today.nYear),
                                               static_cast<std::uint8_t>(m_today.nMonth),
                                               static_cast<std::uint8_t>(m_today.nDay), 8, 0, 0},
                                              "%c");
    // The header line fixes the column names and their padding.
    EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
              "Level  Time                      Host Name  IP Address  Message");
    EXPECT_NE(table.out.find("Error  " + strTime + "  server-a   10.0.0.1    disk \"C:\" full"),
              std::string::npos)
        << table.out;
    // Row two's empty host fields print as N/A. Its tab (0x09) and ESC (0x1B) are escaped as \xHH
    // instead of being written raw.
    EXPECT_NE(table.out.find("N/A        N/A         started\\x09now\\x1B[31m"), std::string::npos)
        << table.out;
    // At the default level Info the type 3 row is left out.
    EXPECT_EQ(table.out.find("debug"), std::string::npos);

    const ProgramResult tsv =
        Log({"applog", m_strDsn, "--level", "debug", "--ip", "10_0.*.*", "--format", "tsv"});
    EXPECT_EQ(tsv.exitCode, 0) << tsv.err;
    EXPECT_EQ(tsv.out.substr(0, tsv.out.find('\n')),
              "APP_ID\tAPP_ADDTIME\tAPP_HOSTNAME\tAPP_HOSTADDRESS\tAPP_TYPE\tAPP_MESSAGE");
    EXPECT_NE(tsv.out.find("\t" + strDate + " 08:00:02\tserver-b\t10_0.0.2\t3\tdebug\n"),
              std::string::npos)
        << tsv.out;
    // Two newlines means the header plus exactly one row, so the "10_0.*.*" pattern kept only row
    // three.
    EXPECT_EQ(std::count(tsv.out.begin(), tsv.out.end(), '\n'), 2);

    const ProgramResult csv = Log({"applog", m_strDsn, "--ip", "10.*.*.*", "--format", "csv"});
    // CSV wraps a field holding commas or quotes in quotes and doubles each inner quote.
    EXPECT_NE(csv.out.find("," + strDate +
                           " 08:00:00,server-a,10.0.0.1,0,\"disk \"\"C:\"\" full, "
                           "0 bytes left\"\n"),
              std::string::npos)
        << csv.out;

    // Raw numbers: megabytes as stored, the unknown value null.
    const ProgramResult json = Log({"report", m_strDsn, "--format", "json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find("\"REP_ADDTIME\": \"" + strDate +
                            " 12:00:00\", \"REP_HOSTNAME\": \"server-a\", \"REP_HOSTADDRESS\": "
                            "\"10.0.0.1\", \"REP_CPULOAD\": 37, \"REP_CPUTHREADS\": 812, "
                            "\"REP_CPUPROCESSES\": 64, \"REP_DISKREAD\": 2048, \"REP_DISKWRITE\": "
                            "1024, \"REP_DISKFREE\": 1024, \"REP_MEMUSED\": 4294967296, "
                            "\"REP_MEMPAGES\": null, \"REP_MEMPAGEFILE\": 23"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(json.out.substr(0, 2), "[\n");
    // One object per line inside "[\n" ... "\n]\n".
    EXPECT_EQ(json.out.substr(json.out.size() - 4), "}\n]\n");

    // The table form of the report: the window's value texts.
    const ProgramResult report = Log({"report", m_strDsn});
    // The row's 1024 stored megabytes, 1024 × 1048576 = 1073741824 bytes, shown in the table's
    // byte text.
    EXPECT_NE(report.out.find(FormatBytes(1073741824ULL)), std::string::npos) << report.out;
    EXPECT_NE(report.out.find(FormatBitRate(1000000000)), std::string::npos);

    // No rows: said on standard error; an empty JSON list.
    const ProgramResult none =
        Log({"applog", m_strDsn, "--from", "2001-01-01", "--to", "2001-01-02"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "There are no log entries between the specified dates.\n");
    // An address pattern matching no row still yields an empty JSON list in place of nothing.
    EXPECT_EQ(Log({"applog", m_strDsn, "--ip", "1'2", "--format", "json"}).out, "[]\n");
}

TEST_P(LogCommandTest, DeletesWholeDaysOnlyWhenToldTwice)
{
    const std::string strDate = Stamp(m_today, "").substr(0, 10);
    // RunProgram's child has no terminal on standard input, so --delete without --yes is refused
    // with usage code 2.
    const ProgramResult refused =
        Log({"applog", m_strDsn, "--from", strDate, "--to", strDate, "--delete"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, "talvane: --delete needs --yes when standard input is not a terminal\n");

    // The --ip and --level filters do not narrow the deletion: all three rows of the day go.
    const ProgramResult deleted =
        Log({"applog", m_strDsn, "--from", strDate, "--to", strDate, "--ip", "10.0.0.1", "--level",
             "error", "--delete", "--yes"});
    EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "Deleted 3 rows from TV_APPLOG in data source '" + m_strDsn + "'.\n");
    // Only the TSV header is left, even at level debug.
    EXPECT_EQ(Log({"applog", m_strDsn, "--level", "debug", "--format", "tsv"}).out,
              "APP_ID\tAPP_ADDTIME\tAPP_HOSTNAME\tAPP_HOSTADDRESS\tAPP_TYPE\tAPP_MESSAGE\n");
}

// On a terminal --delete asks: anything but "y" or "yes" deletes nothing.
// The question does not depend on the database: SQLite only.
using LogCommandTerminalTest = LogCommandTest;
TEST_P(LogCommandTerminalTest, DeleteAsksOnATerminal)
{
    // A pseudo-terminal pair: the program reads its answer from the slave as if it were a
    // terminal, while the test types into the master.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::FILE* terminal = fdopen(slave, "r");
    ASSERT_NE(terminal, nullptr);
    // RunLogCommand runs inside this process, so the config directory has to be set here rather
    // than passed to a child.
    setenv("XDG_CONFIG_HOME", (m_tmp.Path() / "config").c_str(), 1);
    const std::string strDate = Stamp(m_today, "").substr(0, 10);
    const auto run = [&](const std::string& typed, std::string& out, std::string& err) {
        // The answer is written before the command runs; the terminal buffers it until the command
        // reads it.
        EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        std::FILE* pOut = std::tmpfile();
        std::FILE* pErr = std::tmpfile();
        const int nCode =
            RunLogCommand({"applog", m_strDsn, "--from", strDate, "--to", strDate, "--delete"},
                          pOut, pErr, terminal);
        for (auto [pFile, pText] : {std::pair{pOut, &out}, std::pair{pErr, &err}}) {
            // The command leaves each temporary file positioned at its end, so rewind before
            // reading it back.
            std::rewind(pFile);
            pText->clear();
            for (int c = 0; (c = std::fgetc(pFile)) != EOF;)
                *pText += static_cast<char>(c);
            std::fclose(pFile);
        }
        return nCode;
    };
    const std::string question =
        DeleteQuestionText(LT_APPLOG, m_today, m_today, m_strDsn) + " [y/N] ";
    std::string out;
    std::string err;
    // "n" deletes nothing and returns 1. The question goes to standard error, not standard output.
    EXPECT_EQ(run("n\n", out, err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, question + "Nothing deleted.\n");
    // The rows survived the first run, so "yes" now deletes all three.
    EXPECT_EQ(run("yes\n", out, err), 0);
    EXPECT_EQ(err, question);
    EXPECT_EQ(out, "Deleted 3 rows from TV_APPLOG in data source '" + m_strDsn + "'.\n");
    std::fclose(terminal);
    close(master);
}

TEST_P(LogCommandTest, RefusesMalformedArgumentsAndNamesFailures)
{
    // The arguments are checked before any data source is opened: once is enough.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"applog"},
             {"weekly", m_strDsn},
             {"applog", m_strDsn, "--from", "2026-02-30"},
             {"applog", m_strDsn, "--level", "verbose"},
             {"applog", m_strDsn, "--format", "xml"},
             {"applog", m_strDsn, "--delete", "--yes"},
             {"applog", m_strDsn, "--ip"},
         }) {
        // On other DBMSs the break skips every argument case, but the missing-table check below
        // still runs.
        if (GetParam() != TDB_SQLITE)
            break;
        const ProgramResult r = Log(args);
        EXPECT_EQ(r.exitCode, 2) << args.back();
        // rfind with position 0 tests that the error text begins with the usage line.
        EXPECT_EQ(r.err.rfind("Usage: talvane --log applog|report DSN", 0), 0U) << r.err;
    }
    // With the tables gone the arguments are valid but the data source lacks the log, giving exit
    // code 1 and a named failure.
    DropLogTables(m_strDsn);
    const ProgramResult missing = Log({"report", m_strDsn});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "Data source '" + m_strDsn + "' does not contain a report log.\n");
}

// An older table without its time index gets it from --create-tables.
TEST_P(LogCommandTest, CreateTablesAddsAMissingIndex)
{
    // MariaDB's DROP INDEX needs the table name; SQLite and PostgreSQL name the index alone.
    ASSERT_TRUE(m_db.Execute(GetParam() == TDB_MARIADB ? "DROP INDEX ADDTIME_RIND ON TV_REPORTLOG"
                                                       : "DROP INDEX ADDTIME_RIND"));
    // Runs --create-tables directly, not through Log, since it is not a --log command.
    const ProgramResult r = RunProgram(TALVANE_BINARY, {"--create-tables", "report", m_strDsn},
                                       {{"XDG_CONFIG_HOME", (m_tmp.Path() / "config").string()}},
                                       (m_tmp.Path() / "run").string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Table TV_REPORTLOG is already present in data source '" + m_strDsn +
                         "'.\nIndex ADDTIME_RIND added to table TV_REPORTLOG in data source '" +
                         m_strDsn + "'.\n");
    std::vector<platform::OdbcIndexColumn> indexes;
    // PostgreSQL folds unquoted names to lower case, hence the lower-case table name here and both
    // spellings of the column below.
    ASSERT_TRUE(platform::ReadTableIndexes(
        m_db, GetParam() == TDB_POSTGRESQL ? "tv_reportlog" : "TV_REPORTLOG", indexes));
    EXPECT_TRUE(std::any_of(indexes.begin(), indexes.end(), [](const auto& c) {
        return c.strColumn == "REP_ADDTIME" || c.strColumn == "rep_addtime";
    }));
}

std::string ParamName(const ::testing::TestParamInfo<TestDbms>& info)
{
    return TestDbmsLabel(info.param);
}

// The main suite runs against all three DBMSs; the terminal suite only against SQLite.
INSTANTIATE_TEST_SUITE_P(Databases, LogCommandTest,
                         ::testing::Values(TDB_SQLITE, TDB_POSTGRESQL, TDB_MARIADB), ParamName);
INSTANTIATE_TEST_SUITE_P(Databases, LogCommandTerminalTest, ::testing::Values(TDB_SQLITE),
                         ParamName);

} // namespace
