// talvane --create-tables and scripts/register-sqlite-dsn: the built program
// creates the log tables once in a data source and says what it did; the
// script gives a user without any server a working SQLite data source.

#include "platform/odbc/odbc.h"
#include "support/testdatabases.h"
#include "support/testfiles.h"

#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using RunResult = ProgramResult;

class CreateTablesTest : public ::testing::Test {
protected:
    // Runs a program without a shell; `env` entries ("NAME=value") replace
    // inherited ones.
    RunResult Run(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env = {}) const
    {
        // Starts from a private XDG_CONFIG_HOME under the test directory so the program reads and
        // writes no settings of the real user; an `env` entry with the same name replaces it,
        // because later assignments to the same map key win.
        std::map<std::string, std::string> vars = {
            {"XDG_CONFIG_HOME", (m_dir / "config").string()}};
        // Splits each entry at its first '=', so a value may itself contain '=': "ODBCINI=/a=b"
        // gives name "ODBCINI" and value "/a=b".
        for (const std::string& entry : env)
            vars[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        // `argv` must not be empty: its first word is the program and the rest are its arguments,
        // and the child's captured output goes under the "run" directory.
        return RunProgram(argv.front(), {argv.begin() + 1, argv.end()}, vars,
                          (m_dir / "run").string());
    }

    // Runs the built program as "talvane --create-tables" followed by `args`.
    RunResult CreateTables(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {TALVANE_BINARY, "--create-tables"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }

    // m_tmp is declared before m_dir, so it is built first and m_dir can take its path; swapping
    // the two would read the path of an object not yet constructed.
    CTempDir m_tmp{"talvane-tables"};
    const fs::path m_dir = m_tmp.Path();
};

TEST_F(CreateTablesTest, CreatesEachTableOnceAndSaysSo)
{
    // An empty name means no SQLite test data source is set up, and the test stops here.
    const std::string strDsn = TestDsn(TDB_SQLITE);
    ASSERT_FALSE(strDsn.empty());
    // Dropping the tables first is what lets the first applog case below expect "created" rather
    // than "already present".
    DropLogTables(strDsn);

    // The cases run in order: the second applog case expects "already present" only because the
    // first one has just created the table.
    const struct {
        std::vector<std::string> args;
        int nExit;
        std::string strOut;
    } cases[] = {
        {{"applog", strDsn}, 0, "Table TV_APPLOG created in data source '" + strDsn + "'.\n"},
        {{"applog", strDsn},
         0,
         "Table TV_APPLOG is already present in data source '" + strDsn + "'.\n"},
        {{"report", strDsn}, 0, "Table TV_REPORTLOG created in data source '" + strDsn + "'.\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = CreateTables(c.args);
        // The table kind is printed with a failure, so it is clear which case went wrong.
        EXPECT_EQ(r.exitCode, c.nExit) << c.args[0] << r.err;
        EXPECT_EQ(r.out, c.strOut);
        EXPECT_EQ(r.err, "");
    }

    // The driver's complaint is shown as the question a headless program
    // answers itself, then the outcome.
    const RunResult missing = CreateTables({"report", "TvNoSuchDataSource"});
    // A data source that does not exist ends with exit code 1 and prints nothing to standard
    // output, only to standard error.
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("Talvane: "), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("Table TV_REPORTLOG is not available in data source "
                               "'TvNoSuchDataSource'.\n"),
              std::string::npos)
        << missing.err;

    // Each of these is a usage error with exit code 2: no DSN, an unknown table kind ("weekly"),
    // and one argument too many.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"applog"}, {"weekly", strDsn}, {"applog", strDsn, "extra"}}) {
        const RunResult r = CreateTables(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "Usage: talvane --create-tables applog|report DSN\n");
    }
}

// A report table of an earlier version, whose value columns refuse unknown
// values, is upgraded once in place, and its rows stay.
TEST_F(CreateTablesTest, UpgradesAnOldReportTableOnce)
{
    const std::string strDsn = TestDsn(TDB_SQLITE);
    ASSERT_FALSE(strDsn.empty());
    DropLogTables(strDsn);
    // ASSERT_NO_FATAL_FAILURE stops this test if the helper that builds the older NOT NULL table
    // failed inside itself.
    ASSERT_NO_FATAL_FAILURE(CreateNotNullReportTable(strDsn, TDB_SQLITE));
    // The statement stops before the last value, REP_NETLINK, and its closing parenthesis; callers
    // append "12)" or "NULL)".
    const std::string strInsert =
        "INSERT INTO TV_REPORTLOG(REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, REP_CPULOAD, "
        "REP_CPUTHREADS, REP_CPUPROCESSES, REP_DISKREAD, REP_DISKWRITE, REP_DISKFREE, "
        "REP_MEMUSED, REP_MEMPAGES, REP_MEMPAGEFILE, REP_NETSEND, REP_NETRECEIVE, REP_NETLINK) "
        "VALUES('2026-12-13 23:59:59', 'h', '10.0.0.1', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, ";
    {
        platform::COdbcConnection db;
        ASSERT_TRUE(db.Open(strDsn));
        // One row with REP_NETLINK 12 goes in before the upgrade, so the test can later check that
        // it survives.
        ASSERT_TRUE(db.Execute(strInsert + "12)")) << db.LastError().text;
        // The fault itself: an unknown value is refused.
        EXPECT_FALSE(db.Execute(strInsert + "NULL)"));
    }

    const RunResult first = CreateTables({"report", strDsn});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "Table TV_REPORTLOG upgraded in data source '" + strDsn +
                             "': value columns take unknown values (NULL).\n");
    EXPECT_EQ(first.err, "");
    // A second run finds the table already current and reports "already present", which shows the
    // upgrade happens only once.
    const RunResult second = CreateTables({"report", strDsn});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out,
              "Table TV_REPORTLOG is already present in data source '" + strDsn + "'.\n");

    platform::COdbcConnection db;
    ASSERT_TRUE(db.Open(strDsn));
    // After the upgrade, the same insert with NULL is accepted.
    EXPECT_TRUE(db.Execute(strInsert + "NULL)")) << db.LastError().text;
    platform::COdbcStatement count(db);
    // COUNT(*) is 2, the old row plus the new one. SUM is 12 because SQL SUM skips NULL, so 12
    // plus the NULL row still gives 12.
    ASSERT_TRUE(count.ExecuteDirect("SELECT COUNT(*), SUM(REP_NETLINK) FROM TV_REPORTLOG"));
    ASSERT_TRUE(count.BindColumns({{platform::OCT_INT64, 0}, {platform::OCT_INT64, 0}}));
    ASSERT_EQ(count.FetchBlock(), 1);
    EXPECT_EQ(count.GetInt64(0, 0), 2);
    EXPECT_EQ(count.GetInt64(0, 1), 12);
}

// A user who can change nothing outside their own files gets the data source
// and its tables; a second run changes nothing.
TEST_F(CreateTablesTest, RegisterSqliteDsnIsIdempotent)
{
    // ODBCSYSINI points unixODBC at an empty directory of its own and ODBCINI at a user file
    // inside the test directory, so the script can only write within this test's files.
    const fs::path sysIni = m_dir / "sys";
    fs::create_directories(sysIni);
    const fs::path userIni = m_dir / "user-odbc.ini";
    const fs::path dataHome = m_dir / "data";
    const std::vector<std::string> env = {"ODBCSYSINI=" + sysIni.string(),
                                          "ODBCINI=" + userIni.string(),
                                          "XDG_DATA_HOME=" + dataHome.string()};
    // The script is taken from the source tree and is given the built binary as its argument.
    const std::string strScript = std::string(TALVANE_SOURCE_DIR) + "/scripts/register-sqlite-dsn";

    const RunResult first = Run({strScript, TALVANE_BINARY}, env);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("Table TV_APPLOG created in data source 'Talvane'."),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("Table TV_REPORTLOG created in data source 'Talvane'."),
              std::string::npos);
    // The database file goes under XDG_DATA_HOME, in Talvane/talvane.db.
    EXPECT_TRUE(fs::exists(dataHome / "Talvane" / "talvane.db"));

    // The second run must find the data source and tables in place and only report them.
    const RunResult second = Run({strScript, TALVANE_BINARY}, env);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("exists already"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("Table TV_APPLOG is already present in data source 'Talvane'."),
              std::string::npos);

    const std::string strIni = ReadFile(userIni);
    // Equal first and last positions mean the section is not written twice; the Database line
    // check that follows also makes sure the section is there at all.
    EXPECT_EQ(strIni.find("[Talvane]"), strIni.rfind("[Talvane]")) << strIni;
    EXPECT_NE(strIni.find("Database=" + (dataHome / "Talvane" / "talvane.db").string()),
              std::string::npos)
        << strIni;
}

} // namespace
