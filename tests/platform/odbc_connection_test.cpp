/*
 * Runs the ODBC connection and statement wrappers against real data sources. Each parameterized
 * test opens a connection for one DBMS and rebuilds an empty scratch table, T_SCRATCH. It then
 * drives COdbcStatement in a fixed order: Prepare or ExecuteDirect, Set* calls for parameters,
 * BindColumns, and FetchBlock until it returns 0, or -1 on failure. Cells are read by row within
 * the current block and by column index. Other tests cover transactions, driver diagnostics, a
 * statement outliving its connection, concurrent connections, a server session killed from
 * outside, and the driver manager's list of data sources.
 */
#include "platform/odbc/odbc.h"
#include "support/testdatabases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// The fixture is parameterized by TestDbms and instantiated once per database. Each test gets its
// own open connection m_db and a T_SCRATCH table with no rows.
class OdbcTest : public ::testing::TestWithParam<TestDbms> {
protected:
    void SetUp() override
    {
        // An empty DSN fails the test at once instead of letting Open run with it.
        m_strDsn = TestDsn(GetParam());
        ASSERT_FALSE(m_strDsn.empty());
        ASSERT_TRUE(m_db.Open(m_strDsn)) << m_db.LastError().text;
        // The DROP result is ignored because the table does not exist on a first run. The CREATE
        // must succeed, so every test starts with the same empty table.
        m_db.Execute("DROP TABLE T_SCRATCH");
        ASSERT_TRUE(m_db.Execute("CREATE TABLE T_SCRATCH(N INTEGER NOT NULL, BIG BIGINT, "
                                 "TXT VARCHAR(255))"))
            << m_db.LastError().text;
    }

    // The value of a one-row, one-column query on conn, read as text.
    static std::string QueryOne(COdbcConnection& conn, const std::string& strSql)
    {
        COdbcStatement statement(conn);
        EXPECT_TRUE(statement.ExecuteDirect(strSql)) << statement.LastError().text;
        // Asks for one text column of up to 64 characters, so any SQL type comes back as text; for
        // example, COUNT(*) on an empty table reads as "0".
        EXPECT_TRUE(statement.BindColumns({{OCT_TEXT, 64}}));
        // These checks are EXPECT rather than ASSERT because ASSERT_* needs a void function. After
        // a failure GetText(0, 0) is still called and its result returned.
        EXPECT_EQ(statement.FetchBlock(), 1) << statement.LastError().text;
        return statement.GetText(0, 0);
    }

    std::string m_strDsn;
    // Opened in SetUp. Tests may close and reopen it, and the derived dead-session test relies on
    // that.
    COdbcConnection m_db;
};

// Gives each instantiation a readable label instead of a number.
std::string ParamName(const ::testing::TestParamInfo<TestDbms>& info)
{
    return TestDbmsLabel(info.param);
}

TEST_P(OdbcTest, OpenReadsDbmsInformationAndCloseIsRepeatable)
{
    // Indexed by the TestDbms parameter itself, so this order has to follow that enum's values.
    const char* const kDbmsNames[] = {"SQLite", "PostgreSQL", "MariaDB"};
    EXPECT_EQ(m_db.DataSource(), m_strDsn);
    EXPECT_EQ(m_db.DbmsName(), kDbmsNames[GetParam()]);
    EXPECT_FALSE(m_db.DbmsVersion().empty());
    EXPECT_FALSE(m_db.DriverName().empty());
    EXPECT_FALSE(m_db.DriverVersion().empty());
    EXPECT_FALSE(m_db.IsReadOnly());
    EXPECT_FALSE(m_db.IsDead());

    // Close runs twice and the second call must be harmless. Afterwards the connection reports
    // dead, its DBMS name is cleared, and Execute fails with a non-empty error text.
    m_db.Close();
    m_db.Close();
    EXPECT_FALSE(m_db.IsOpen());
    EXPECT_TRUE(m_db.IsDead());
    EXPECT_TRUE(m_db.DbmsName().empty());
    EXPECT_FALSE(m_db.Execute("SELECT 1"));
    EXPECT_FALSE(m_db.LastError().text.empty());
}

// Quotes, backslashes (escapes in MariaDB literals), non-ASCII text and SQL
// syntax reach the table unchanged because they travel as bound values.
TEST_P(OdbcTest, BoundValuesRoundTripUnchanged)
{
    // Each row pairs a text with a 64-bit number. The texts cover quotes, backslashes, multibyte
    // text, an SQL fragment and the empty string. The numbers cover 0, values past 2^32, both
    // limits of int64 and -1.
    const struct {
        std::string strText;
        std::int64_t nBig;
    } cases[] = {
        {"it's", 0},
        {"C:\\Temp\\new \\\\ end\\", 4294967296LL},
        {"Grüße, Ζεύς, 東京 ✓ 😀", 5000000000LL},
        {"'); DROP TABLE T_SCRATCH; --", std::numeric_limits<std::int64_t>::max()},
        {"", std::numeric_limits<std::int64_t>::min()},
        {"%_*?", -1},
    };
    COdbcStatement insert(m_db);
    ASSERT_TRUE(insert.Prepare("INSERT INTO T_SCRATCH(N, BIG, TXT) VALUES(?, ?, ?)"))
        << insert.LastError().text;
    // N numbers the rows 0, 1, 2… in insertion order, so the ordered select can match row i to
    // cases[i].
    std::int32_t n = 0;
    for (const auto& c : cases) {
        // Parameters are numbered from 1. Each pass overwrites the previous values on the same
        // prepared statement before Execute.
        insert.SetInt32(1, n++);
        insert.SetInt64(2, c.nBig);
        insert.SetText(3, c.strText);
        ASSERT_TRUE(insert.Execute()) << c.strText << ": " << insert.LastError().text;
        EXPECT_EQ(insert.AffectedRows(), 1);
    }
    // Unsigned values above 2^32 keep every digit.
    insert.SetInt32(1, n);
    // 2^40 + 12345 = 1099511640121, which also fits a signed 64-bit value, so GetInt64 must return
    // exactly that.
    insert.SetUInt64(2, 1099511627776ULL + 12345);
    // This gives the one row whose TXT is NULL, and IsNull must report it.
    insert.SetNull(3);
    ASSERT_TRUE(insert.Execute()) << insert.LastError().text;

    COdbcStatement select(m_db);
    // A parameter is bound before ExecuteDirect. A bound value of -1 admits every N, so all seven
    // rows (six cases plus the unsigned one) come back.
    select.SetInt32(1, -1);
    ASSERT_TRUE(select.ExecuteDirect("SELECT N, BIG, TXT FROM T_SCRATCH WHERE N > ? ORDER BY N"))
        << select.LastError().text;
    // Each column is given as a type and a buffer size. The size is 0 for the fixed-width numbers
    // and 255 characters for TXT, matching VARCHAR(255).
    ASSERT_TRUE(select.BindColumns({{OCT_INT32, 0}, {OCT_INT64, 0}, {OCT_TEXT, 255}}));
    // All seven rows fit in one block, so one FetchBlock returns them all and the next one returns
    // 0.
    ASSERT_EQ(select.FetchBlock(), static_cast<long>(std::size(cases) + 1))
        << select.LastError().text;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Getters take (row in block, column), with columns counted from 0, while parameters are
        // counted from 1.
        EXPECT_EQ(select.GetInt32(i, 0), static_cast<std::int32_t>(i));
        EXPECT_EQ(select.GetInt64(i, 1), cases[i].nBig);
        EXPECT_EQ(select.GetText(i, 2), cases[i].strText);
        EXPECT_FALSE(select.IsNull(i, 2));
    }
    EXPECT_EQ(select.GetInt64(std::size(cases), 1), 1099511627776LL + 12345);
    EXPECT_TRUE(select.IsNull(std::size(cases), 2));
    EXPECT_EQ(select.FetchBlock(), 0);

    // The same statement text made by quoting instead of binding would have
    // dropped the table.
    EXPECT_TRUE(m_db.Execute("SELECT N FROM T_SCRATCH"));
}

TEST_P(OdbcTest, QueryFetchesBlocksOfAThousandRowsInOrder)
{
    // 2345 rows in blocks of 1000 give 1000, 1000 and 345 rows, then a final 0.
    constexpr int kRows = 2345;
    // With autocommit off, all inserts stay in one transaction until Commit. Autocommit is
    // restored before reading.
    ASSERT_TRUE(m_db.SetAutoCommit(false)) << m_db.LastError().text;
    COdbcStatement insert(m_db);
    ASSERT_TRUE(insert.Prepare("INSERT INTO T_SCRATCH(N, BIG, TXT) VALUES(?, ?, ?)"));
    for (int i = 0; i < kRows; ++i) {
        insert.SetInt32(1, i);
        // Shifting by 33 puts every value past 2^32; for example, row 3 holds 3 × 8589934592 =
        // 25769803776.
        insert.SetInt64(2, std::int64_t{i} << 33);
        insert.SetText(3, "row " + std::to_string(i));
        ASSERT_TRUE(insert.Execute()) << i << ": " << insert.LastError().text;
    }
    ASSERT_TRUE(m_db.Commit()) << m_db.LastError().text;
    ASSERT_TRUE(m_db.SetAutoCommit(true));

    COdbcStatement select(m_db);
    ASSERT_TRUE(select.ExecuteDirect("SELECT N, BIG, TXT FROM T_SCRATCH ORDER BY N"));
    // 20 characters are enough for the longest text, "row 2344".
    ASSERT_TRUE(select.BindColumns({{OCT_INT32, 0}, {OCT_INT64, 0}, {OCT_TEXT, 20}}));
    std::vector<long> blocks;
    int nNext = 0;
    for (;;) {
        const long nRows = select.FetchBlock();
        ASSERT_GE(nRows, 0) << select.LastError().text;
        blocks.push_back(nRows);
        if (nRows == 0)
            break;
        // r restarts at 0 in every block while nNext runs on across blocks, which checks both the
        // order and that no row is skipped.
        for (std::size_t r = 0; r < select.BlockRows(); ++r, ++nNext) {
            ASSERT_EQ(select.GetInt32(r, 0), nNext);
            ASSERT_EQ(select.GetInt64(r, 1), std::int64_t{nNext} << 33);
            ASSERT_EQ(select.GetText(r, 2), "row " + std::to_string(nNext));
        }
    }
    EXPECT_EQ(blocks, (std::vector<long>{1000, 1000, 345, 0}));
    EXPECT_EQ(nNext, kRows);
}

TEST_P(OdbcTest, RolledBackRowsAreGone)
{
    ASSERT_TRUE(m_db.SetAutoCommit(false));
    ASSERT_TRUE(m_db.Execute("INSERT INTO T_SCRATCH(N) VALUES(1)"));
    // After Rollback the count must be 0, so the insert made while autocommit was off was never
    // committed.
    ASSERT_TRUE(m_db.Rollback()) << m_db.LastError().text;
    ASSERT_TRUE(m_db.SetAutoCommit(true));
    EXPECT_EQ(QueryOne(m_db, "SELECT COUNT(*) FROM T_SCRATCH"), "0");
}

TEST_P(OdbcTest, FailuresCarryTheDriverDiagnostics)
{
    EXPECT_FALSE(m_db.Execute("SELECT * FROM NO_SUCH_TABLE"));
    EXPECT_NE(m_db.LastError().text.find("SQLSTATE"), std::string::npos) << m_db.LastError().text;
    // The SQLSTATE is kept apart from the message and is always five characters.
    EXPECT_EQ(m_db.LastError().sqlState.size(), 5u);

    COdbcStatement statement(m_db);
    // The failure may come from Prepare or from Execute. && skips Execute when Prepare already
    // failed, and either way LastError must hold a text.
    EXPECT_FALSE(statement.Prepare("THIS IS NOT SQL") && statement.Execute());
    EXPECT_FALSE(statement.LastError().text.empty());
    // The connection stays usable after failed statements.
    EXPECT_TRUE(m_db.Execute("INSERT INTO T_SCRATCH(N) VALUES(1)")) << m_db.LastError().text;
    // A parameter left without a value is refused before the driver sees it.
    COdbcStatement insert(m_db);
    ASSERT_TRUE(insert.Prepare("INSERT INTO T_SCRATCH(N, TXT) VALUES(?, ?)"));
    // Only parameter 2 gets a value. Execute must fail, naming the missing parameter 1.
    insert.SetText(2, "x");
    EXPECT_FALSE(insert.Execute());
    EXPECT_NE(insert.LastError().text.find("Parameter 1"), std::string::npos);
}

// Closing a connection frees its statements inside the driver manager; a
// statement object still around must then fail instead of touching a freed
// handle.
TEST_P(OdbcTest, StatementOutlivingItsConnectionFailsSafely)
{
    COdbcStatement select(m_db);
    ASSERT_TRUE(select.ExecuteDirect("SELECT N FROM T_SCRATCH"));
    // Closing the connection leaves the statement object alive but without a usable handle, so
    // FetchBlock returns -1 and ExecuteDirect fails.
    m_db.Close();
    EXPECT_EQ(select.FetchBlock(), -1);
    EXPECT_FALSE(select.ExecuteDirect("SELECT 1"));
    ASSERT_TRUE(m_db.Open(m_strDsn));
    // Reopening m_db does not revive the old statement. It stays unusable even with a live
    // connection.
    EXPECT_FALSE(select.ExecuteDirect("SELECT N FROM T_SCRATCH"));
}

// Connections are independent: the log writers and a viewer's query thread
// each use their own at the same time.
TEST_P(OdbcTest, ConnectionsOnSeveralThreadsAtOnce)
{
    // Rows get N = t*100 + i, so the threads fill the disjoint ranges 0–99, 100–199 and 200–299,
    // and COUNT(DISTINCT N) must reach 300.
    constexpr int kThreads = 3;
    constexpr int kRowsEach = 100;
    // Each thread writes only its own slot, so no lock is needed, and an empty slot means that
    // thread had no error.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &errors] {
            // Each thread opens its own connection; none is shared across threads.
            COdbcConnection db;
            if (!db.Open(m_strDsn)) {
                errors[static_cast<std::size_t>(t)] = db.LastError().text;
                return;
            }
            COdbcStatement insert(db);
            // The Prepare result is not checked; a failed Prepare shows up when Execute fails and
            // its error is recorded.
            insert.Prepare("INSERT INTO T_SCRATCH(N, TXT) VALUES(?, ?)");
            for (int i = 0; i < kRowsEach; ++i) {
                insert.SetInt32(1, t * kRowsEach + i);
                insert.SetText(2, "thread " + std::to_string(t));
                if (!insert.Execute()) {
                    errors[static_cast<std::size_t>(t)] = insert.LastError().text;
                    return;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& strError : errors)
        EXPECT_EQ(strError, "");
    // The count runs on m_db after every thread has joined, so all 300 inserts are finished.
    EXPECT_EQ(QueryOne(m_db, "SELECT COUNT(DISTINCT N) FROM T_SCRATCH"),
              std::to_string(kThreads * kRowsEach));
}

INSTANTIATE_TEST_SUITE_P(Databases, OdbcTest,
                         ::testing::Values(TDB_SQLITE, TDB_POSTGRESQL, TDB_MARIADB), ParamName);

// A server session that ends under the connection (as when the server stops)
// is reported as dead once a call has failed, and a new Open recovers.
class OdbcDeadTest : public OdbcTest {};

TEST_P(OdbcDeadTest, KilledSessionIsReportedDeadAndReopens)
{
    // PostgreSQL and MariaDB give the current session's server id through different functions, and
    // end it with different statements.
    const bool bPg = GetParam() == TDB_POSTGRESQL;
    const std::string strId =
        QueryOne(m_db, bPg ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()");
    ASSERT_FALSE(strId.empty());
    {
        // A second connection ends m_db's session. Its scope closes it before m_db is probed.
        COdbcConnection killer;
        ASSERT_TRUE(killer.Open(m_strDsn));
        ASSERT_TRUE(killer.Execute(bPg ? "SELECT pg_terminate_backend(" + strId + ")"
                                       : "KILL CONNECTION " + strId))
            << killer.LastError().text;
    }
    // The first failing call is what makes IsDead true; a new Open must then clear it.
    EXPECT_FALSE(m_db.Execute("SELECT N FROM T_SCRATCH"));
    EXPECT_TRUE(m_db.IsDead());
    ASSERT_TRUE(m_db.Open(m_strDsn)) << m_db.LastError().text;
    EXPECT_FALSE(m_db.IsDead());
    EXPECT_TRUE(m_db.Execute("SELECT N FROM T_SCRATCH")) << m_db.LastError().text;
}

// Only the server databases take part, because killing a session needs a server.
INSTANTIATE_TEST_SUITE_P(Servers, OdbcDeadTest, ::testing::Values(TDB_POSTGRESQL, TDB_MARIADB),
                         ParamName);

TEST(Odbc, OpenFailsWithTheDriverManagersText)
{
    ASSERT_TRUE(TestOdbcReady());
    COdbcConnection db;
    EXPECT_FALSE(db.Open("TalvaneNoSuchSource"));
    EXPECT_FALSE(db.IsOpen());
    // IM002 is the driver manager's SQLSTATE for an unknown data source name.
    EXPECT_EQ(db.LastError().sqlState, "IM002");
    EXPECT_NE(db.LastError().text.find("Data source name not found"), std::string::npos)
        << db.LastError().text;
}

TEST(Odbc, ReadOnlyDataSourceSaysSo)
{
    const std::string strDsn = TestReadOnlyDsn();
    ASSERT_FALSE(strDsn.empty());
    COdbcConnection db;
    // Opened with the extra true argument. IsReadOnly must then report true, and DDL must be
    // refused.
    ASSERT_TRUE(db.Open(strDsn, true)) << db.LastError().text;
    EXPECT_TRUE(db.IsReadOnly());
    EXPECT_FALSE(db.Execute("CREATE TABLE T_NOT_ALLOWED(N INTEGER)"));
}

TEST(Odbc, ListsUserAndSystemDataSourcesWithDescriptions)
{
    const std::string strUser = TestDsn(TDB_SQLITE);
    ASSERT_FALSE(strUser.empty());
    const std::string strSystem = ServiceEnv("TALVANE_ODBC_PG_DSN");
    OdbcDataSources sources;
    OdbcError error;
    ASSERT_TRUE(ListOdbcDataSources(sources, &error)) << error.text;
    // names and descriptions are parallel vectors: index k of one belongs to index k of the other.
    ASSERT_EQ(sources.names.size(), sources.descriptions.size());
    // An absent name yields "<missing>", so a failed check shows absence apart from a wrong
    // description.
    const auto find = [&](const std::string& strName) -> std::string {
        const auto it = std::find(sources.names.begin(), sources.names.end(), strName);
        if (it == sources.names.end())
            return "<missing>";
        return sources.descriptions[static_cast<std::size_t>(it - sources.names.begin())];
    };
    // System source from ODBCSYSINI, user source from this process's ODBCINI;
    // the driver manager describes each by its driver.
    EXPECT_EQ(find(strSystem), "PostgreSQL Unicode");
    EXPECT_EQ(find(strUser), "SQLite3");
}

} // namespace
