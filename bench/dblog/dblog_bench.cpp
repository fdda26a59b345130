// Rows per second that the application-log writer sustains with a full queue,
// into SQLite and PostgreSQL, side by side in the same run with psql writing
// the same rows to the same PostgreSQL table: one INSERT statement per
// transaction, and one COPY.
//
// Needs the test services (run inside scripts/in-netns with their env file
// sourced, as scripts/run-tests does). The time of a writer run starts when
// the queue holds all rows and the worker is woken, and ends when the last
// row is committed. psql's time includes its start and connection (a few
// milliseconds against seconds).
#include "dblog/applogwriter.h"
#include "dblog/schema.h"
#include "persist/appsettings.h"
#include "platform/odbc/odbc.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kRows = 20000;
constexpr std::int64_t kTime = 1797159599;

std::string Env(const char* pszName)
{
    const char* psz = std::getenv(pszName);
    return psz != nullptr ? psz : "";
}

std::string Dsn(int nDbms)
{
    return Env(nDbms == 0 ? "TALVANE_ODBC_SQLITE_DSN" : "TALVANE_ODBC_PG_DSN");
}

std::string Message(int i)
{
    return "Resource 'Load' (index 0) triggered on host 'server" + std::to_string(i % 50) +
           "' (rule: Load above 80% for 5 minutes) #" + std::to_string(i);
}

// An empty TV_APPLOG, created as the program creates it.
bool FreshTable(const std::string& strDsn, benchmark::State& state)
{
    platform::COdbcConnection db;
    if (!db.Open(strDsn)) {
        state.SkipWithError(("open: " + db.LastError().text).c_str());
        return false;
    }
    db.Execute("DROP TABLE TV_APPLOG");
    db.Execute("DROP SEQUENCE APPLOGSEQ");
    db.Close();
    if (ConfirmLogDataSource(LT_APPLOG, strDsn) != CR_OK) {
        state.SkipWithError("cannot create TV_APPLOG");
        return false;
    }
    return true;
}

bool ClearTable(const std::string& strDsn)
{
    platform::COdbcConnection db;
    return db.Open(strDsn) && db.Execute("DELETE FROM TV_APPLOG");
}

std::int64_t CountRows(const std::string& strDsn)
{
    platform::COdbcConnection db;
    if (!db.Open(strDsn))
        return -1;
    platform::COdbcStatement select(db);
    if (!select.ExecuteDirect("SELECT COUNT(*) FROM TV_APPLOG") ||
        !select.BindColumns({{platform::OCT_INT64, 0}}) || select.FetchBlock() != 1)
        return -1;
    return select.GetInt64(0, 0);
}

void BM_AppLogWriter(benchmark::State& state)
{
    const std::string strDsn = Dsn(static_cast<int>(state.range(0)));
    if (strDsn.empty()) {
        state.SkipWithError("the test services' environment is missing");
        return;
    }
    if (!FreshTable(strDsn, state))
        return;
    AppSettingsData data = AppSettings().Get();
    data.m_nLoggingType = 1;
    data.m_strLoggingDsn = strDsn;
    AppSettings().Set(data);

    for (auto _ : state) {
        CApplicationLogWriter writer;
        writer.Start();
        // Connected before the clock starts, as a running program is.
        writer.QueueEntry(kTime, "warm-up", "10.0.0.1", LOG_INFO, "warm-up");
        while (writer.GetWrittenCount() < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < kRows; ++i)
            writer.QueueEntry(kTime, "server", "10.0.0.1", LOG_INFO, Message(i));
        const auto tStart = std::chrono::steady_clock::now();
        writer.SettingsChanged(); // wakes the worker
        while (writer.GetWrittenCount() + writer.GetDroppedCount() < kRows + 1)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto tEnd = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(tEnd - tStart).count());
        writer.Stop(std::chrono::seconds(5));
        if (writer.GetDroppedCount() != 0) {
            state.SkipWithError("rows were dropped");
            break;
        }
        state.PauseTiming();
        ClearTable(strDsn);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// psql against the same server and table, over TCP like the driver.
std::string PsqlCommand(const std::string& strFile)
{
    return "PGPASSWORD='" + Env("TALVANE_PG_PASSWORD") + "' psql -X -q -v ON_ERROR_STOP=1 -h " +
           "127.0.0.1 -p " + Env("TALVANE_PG_PORT") + " -U " + Env("TALVANE_PG_USER") + " -d " +
           Env("TALVANE_PG_DATABASE") + " -f '" + strFile + "' >/dev/null";
}

std::string TempFile(const char* pszName)
{
    return "/tmp/talvane-bench-" + std::to_string(getpid()) + "-" + pszName;
}

void RunPsql(benchmark::State& state, const std::string& strScript)
{
    const std::string strDsn = Dsn(1);
    if (strDsn.empty() || Env("TALVANE_PG_PORT").empty()) {
        state.SkipWithError("the test services' environment is missing");
        return;
    }
    if (!FreshTable(strDsn, state))
        return;
    const std::string strFile = TempFile("psql.sql");
    std::ofstream(strFile) << strScript;
    const std::string strCommand = PsqlCommand(strFile);
    for (auto _ : state) {
        const auto tStart = std::chrono::steady_clock::now();
        const int nStatus = std::system(strCommand.c_str());
        const auto tEnd = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(tEnd - tStart).count());
        if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0 || CountRows(strDsn) != kRows) {
            state.SkipWithError("psql failed");
            break;
        }
        state.PauseTiming();
        ClearTable(strDsn);
        state.ResumeTiming();
    }
    std::remove(strFile.c_str());
    state.SetItemsProcessed(state.iterations() * kRows);
}

// One INSERT per row, each its own transaction (psql's autocommit), with the
// values as literals.
void BM_PsqlInsertPerTransaction(benchmark::State& state)
{
    std::string strScript;
    for (int i = 0; i < kRows; ++i) {
        std::string strMessage = Message(i);
        for (std::size_t p = strMessage.find('\''); p != std::string::npos;
             p = strMessage.find('\'', p + 2))
            strMessage.insert(p, 1, '\'');
        strScript += "INSERT INTO TV_APPLOG(APP_ADDTIME, APP_HOSTNAME, APP_HOSTADDRESS, "
                     "APP_TYPE, APP_MESSAGE) VALUES('" +
                     FormatLogTime(kTime) + "', 'server', '10.0.0.1', 2, '" + strMessage + "');\n";
    }
    RunPsql(state, strScript);
}

// All rows in one COPY.
void BM_PsqlCopy(benchmark::State& state)
{
    std::string strScript = "COPY TV_APPLOG(APP_ADDTIME, APP_HOSTNAME, APP_HOSTADDRESS, "
                            "APP_TYPE, APP_MESSAGE) FROM STDIN;\n";
    for (int i = 0; i < kRows; ++i)
        strScript += FormatLogTime(kTime) + "\tserver\t10.0.0.1\t2\t" + Message(i) + "\n";
    strScript += "\\.\n";
    RunPsql(state, strScript);
}

// Argument: 0 SQLite, 1 PostgreSQL.
BENCHMARK(BM_AppLogWriter)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsqlInsertPerTransaction)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsqlCopy)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
