// Side by side on the test servers (run inside scripts/in-netns with the
// services' environment, e.g. through scripts/run-tests' services):
//  - reading a result in blocks of 1000 rows into column arrays against the
//    plain row-at-a-time SQLFetch/SQLGetData loop;
//  - writing log rows as quoted literal statements in autocommit mode against
//    one prepared statement with bound values, alone and batched in one
//    transaction.
#include "platform/odbc/odbc.h"

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace platform;

namespace {

// With blocks of 1000 rows, a full read takes ten FetchBlock calls.
constexpr int kReadRows = 10000;

std::string Dsn(int nDbms)
{
    // Indexed by the benchmark argument 0 to 2; an unset variable yields an empty DSN, whose Open
    // fails and skips the benchmark.
    static const char* const kVars[] = {"TALVANE_ODBC_SQLITE_DSN", "TALVANE_ODBC_PG_DSN",
                                        "TALVANE_ODBC_MARIADB_DSN"};
    const char* psz = std::getenv(kVars[nDbms]);
    return psz != nullptr ? psz : "";
}

std::string Table()
{
    // The process id in the name keeps two runs against the same server from sharing a table.
    return "T_BENCH_" + std::to_string(getpid());
}

// Opens the DSN, recreates the table and fills it with nRows rows inside one transaction, then
// turns autocommit back on for the caller; the write benchmarks pass 0 and get an empty table.
bool OpenWithTable(COdbcConnection& db, int nDbms, benchmark::State& state, int nRows)
{
    if (!db.Open(Dsn(nDbms))) {
        state.SkipWithError(("open: " + db.LastError().text).c_str());
        return false;
    }
    // Its result is ignored, so a table that does not exist yet is no error.
    db.Execute("DROP TABLE " + Table());
    if (!db.Execute("CREATE TABLE " + Table() +
                    "(N INTEGER NOT NULL, BIG BIGINT, TXT VARCHAR(255))")) {
        state.SkipWithError(("create: " + db.LastError().text).c_str());
        return false;
    }
    db.SetAutoCommit(false);
    COdbcStatement insert(db);
    insert.Prepare("INSERT INTO " + Table() + "(N, BIG, TXT) VALUES(?, ?, ?)");
    for (int i = 0; i < nRows; ++i) {
        insert.SetInt32(1, i);
        // Shifting by 33 puts every value except 0 above 32 bits, e.g. row 1 stores 8589934592, so
        // the BIGINT column really needs 64 bits.
        insert.SetInt64(2, std::int64_t{i} << 33);
        insert.SetText(3, "Resource 'Load' (index 0) triggered on host 'host" + std::to_string(i) +
                              "' (rule: CPU above 80%)");
        if (!insert.Execute()) {
            state.SkipWithError(("insert: " + insert.LastError().text).c_str());
            return false;
        }
    }
    db.Commit();
    db.SetAutoCommit(true);
    return true;
}

void BM_ReadBlocksOf1000(benchmark::State& state)
{
    COdbcConnection db;
    if (!OpenWithTable(db, static_cast<int>(state.range(0)), state, kReadRows))
        return;
    for (auto _ : state) {
        COdbcStatement select(db);
        select.ExecuteDirect("SELECT N, BIG, TXT FROM " + Table());
        // Text width 255 matches the VARCHAR(255) column; the types match the table's three
        // columns in order.
        select.BindColumns({{OCT_INT32, 0}, {OCT_INT64, 0}, {OCT_TEXT, 255}});
        std::size_t nBytes = 0;
        // FetchBlock returns the rows it placed in the arrays; 0 ends the result.
        while (select.FetchBlock() > 0) {
            // The text lengths and one bit of BIG feed nBytes so that neither read can be
            // optimised away.
            for (std::size_t r = 0; r < select.BlockRows(); ++r)
                nBytes += select.GetText(r, 2).size() +
                          static_cast<std::size_t>(select.GetInt64(r, 1) & 1);
        }
        benchmark::DoNotOptimize(nBytes);
    }
    state.SetItemsProcessed(state.iterations() * kReadRows);
    db.Execute("DROP TABLE " + Table());
}

// The peer: the textbook loop, one SQLFetch and three SQLGetData per row.
void BM_ReadRowByRow(benchmark::State& state)
{
    COdbcConnection db;
    if (!OpenWithTable(db, static_cast<int>(state.range(0)), state, kReadRows))
        return;
    // The peer gets its own raw connection, so none of the wrapper's statement or buffer set-up is
    // counted.
    db.Close();
    SQLHENV hEnv = SQL_NULL_HENV;
    SQLHDBC hDbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &hEnv);
    SQLSetEnvAttr(hEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, hEnv, &hDbc);
    std::string strConnect = "DSN=" + Dsn(static_cast<int>(state.range(0)));
    SQLDriverConnect(hDbc, nullptr, reinterpret_cast<SQLCHAR*>(strConnect.data()),
                     static_cast<SQLSMALLINT>(SQL_NTS), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    std::string strSql = "SELECT N, BIG, TXT FROM " + Table();
    for (auto _ : state) {
        SQLHSTMT hStmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, hDbc, &hStmt);
        SQLExecDirect(hStmt, reinterpret_cast<SQLCHAR*>(strSql.data()), SQL_NTS);
        std::size_t nBytes = 0;
        while (SQL_SUCCEEDED(SQLFetch(hStmt))) {
            SQLINTEGER n = 0;
            SQLBIGINT big = 0;
            // The raw loop's own text buffer for one value, reused for each row.
            char text[1021];
            SQLLEN nInd = 0;
            SQLGetData(hStmt, 1, SQL_C_SLONG, &n, 0, &nInd);
            SQLGetData(hStmt, 2, SQL_C_SBIGINT, &big, 0, &nInd);
            SQLGetData(hStmt, 3, SQL_C_CHAR, text, sizeof text, &nInd);
            nBytes += std::string(text).size() + static_cast<std::size_t>(big & 1);
        }
        // The statement is allocated and freed every iteration, as the wrapper's select is above.
        SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
        benchmark::DoNotOptimize(nBytes);
    }
    state.SetItemsProcessed(state.iterations() * kReadRows);
    SQLDisconnect(hDbc);
    SQLFreeHandle(SQL_HANDLE_DBC, hDbc);
    SQLFreeHandle(SQL_HANDLE_ENV, hEnv);
    // The raw connection is gone, so the wrapper reconnects just to drop the table.
    db.Open(Dsn(static_cast<int>(state.range(0))));
    db.Execute("DROP TABLE " + Table());
}

// Rows written per iteration; SetItemsProcessed counts these, so results read as rows per second.
constexpr int kWriteRows = 200;

std::string Message(int i)
{
    return "Host 'server" + std::to_string(i) + "' connecting";
}

// How log rows have been written: one literal statement per row, quotes
// doubled, each its own transaction.
void BM_WriteLiteralAutocommit(benchmark::State& state)
{
    COdbcConnection db;
    if (!OpenWithTable(db, static_cast<int>(state.range(0)), state, 0))
        return;
    for (auto _ : state) {
        // Each row is built as text and sent as its own statement, so the server parses every one,
        // and in autocommit mode each commits alone.
        for (int i = 0; i < kWriteRows; ++i)
            db.Execute("INSERT INTO " + Table() + "(N, BIG, TXT) VALUES(" + std::to_string(i) +
                       ", " + std::to_string(std::int64_t{i} << 33) + ", '" + Message(i) + "')");
    }
    state.SetItemsProcessed(state.iterations() * kWriteRows);
    db.Execute("DROP TABLE " + Table());
}

void BM_WriteBoundAutocommit(benchmark::State& state)
{
    COdbcConnection db;
    if (!OpenWithTable(db, static_cast<int>(state.range(0)), state, 0))
        return;
    COdbcStatement insert(db);
    // Prepared once outside the timing loop; only binding and executing are timed, each Execute
    // still committing by itself.
    insert.Prepare("INSERT INTO " + Table() + "(N, BIG, TXT) VALUES(?, ?, ?)");
    for (auto _ : state) {
        for (int i = 0; i < kWriteRows; ++i) {
            insert.SetInt32(1, i);
            insert.SetInt64(2, std::int64_t{i} << 33);
            insert.SetText(3, Message(i));
            insert.Execute();
        }
    }
    state.SetItemsProcessed(state.iterations() * kWriteRows);
    db.Execute("DROP TABLE " + Table());
}

void BM_WriteBoundOneTransaction(benchmark::State& state)
{
    COdbcConnection db;
    if (!OpenWithTable(db, static_cast<int>(state.range(0)), state, 0))
        return;
    COdbcStatement insert(db);
    insert.Prepare("INSERT INTO " + Table() + "(N, BIG, TXT) VALUES(?, ?, ?)");
    for (auto _ : state) {
        // Autocommit is turned off per iteration, so the 200 inserts share one commit, then turned
        // back on.
        db.SetAutoCommit(false);
        for (int i = 0; i < kWriteRows; ++i) {
            insert.SetInt32(1, i);
            insert.SetInt64(2, std::int64_t{i} << 33);
            insert.SetText(3, Message(i));
            insert.Execute();
        }
        db.Commit();
        db.SetAutoCommit(true);
    }
    state.SetItemsProcessed(state.iterations() * kWriteRows);
    db.Execute("DROP TABLE " + Table());
}

// Argument: 0 SQLite, 1 PostgreSQL, 2 MariaDB.
BENCHMARK(BM_ReadBlocksOf1000)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// DenseRange runs each benchmark once per DBMS argument 0, 1 and 2.
BENCHMARK(BM_ReadRowByRow)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLiteralAutocommit)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBoundAutocommit)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBoundOneTransaction)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace

// Supplies main: parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
