/*
 * Supports the database log-writer tests by redirecting settings to a throwaway profile, writing
 * logging and report settings into AppSettings() and recording the messages posted to the
 * installed sink. It also polls for conditions, reads TV_APPLOG and TV_REPORTLOG back through ODBC
 * rowsets, and runs a PostgreSQL server for this process alone. CPrivatePostgres::Start must
 * succeed before Stop, Resume or Dsn are useful: it fills the control path that Control needs and
 * appends the data source that ReadAppLog and ReadReportLog then open by Dsn(). The settings
 * helpers read, change and write back the whole AppSettingsData, so each call keeps the fields set
 * by earlier ones.
 */
#include "support/logwriterfixture.h"

#include "persist/appsettings.h"
#include "support/testdatabases.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Creates a unique temporary folder and points the XDG config and data variables beneath it, so
// settings code reads and writes only there; the destructor deletes the whole tree and ignores
// errors through the error_code overload.
struct PrivateProfile {
    fs::path root;
    PrivateProfile()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, which
        // data() of the std::string provides.
        std::string pattern = (fs::temp_directory_path() / "talvane-dblog-XXXXXX").string();
        root = mkdtemp(pattern.data());
        // The final argument 1 overwrites any value the variable already had.
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    }
    ~PrivateProfile()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Clamps negative settings to zero before the unsigned cast, so -5 becomes 0 instead of wrapping
// to a huge count, while 60 stays 60.
std::uint32_t Seconds(int n)
{
    return n < 0 ? 0U : static_cast<std::uint32_t>(n);
}

// A port nobody listens on right now.
int FreePort()
{
    // Binding to port 0 lets the kernel choose an unused loopback port, and getsockname reads back
    // which one; the result is 0 when bind or getsockname fails, and Start treats 0 as a failure.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof address;
    int nPort = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nLength) == 0)
        nPort = ntohs(address.sin_port);
    close(fd);
    return nPort;
}

int RunShell(const std::string& strCommand)
{
    const int nStatus = std::system(strCommand.c_str());
    // Turns std::system's wait status into the shell's exit code; a shell that did not exit
    // normally yields -1, so callers that compare with 0 see a failure.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// Reads NAME=value lines: only lines that start with NAME= match, because rfind is anchored at
// position 0, and the last matching line wins. A missing name or an unreadable file gives an empty
// string; for the line TALVANE_PG_USER=tv the result is tv.
std::string EnvValue(const std::string& strFile, const std::string& strName)
{
    std::ifstream in(strFile);
    std::string strLine;
    std::string strValue;
    while (std::getline(in, strLine)) {
        if (strLine.rfind(strName + "=", 0) == 0)
            strValue = strLine.substr(strName.size() + 1);
    }
    return strValue;
}

// Every row of an open rowset, block after block.
template <class Rowset, class Row> void FetchAll(Rowset& rs, std::vector<Row>& rows)
{
    // The loop ends on the first result that is not positive; anything other than 0 is then
    // reported as a test failure with the rowset's error text, and the rows read so far are kept.
    long nRows = 0;
    while ((nRows = rs.FetchBlock()) > 0) {
        for (std::size_t i = 0; i < rs.BlockRows(); ++i)
            rows.push_back(rs.Row(i));
    }
    EXPECT_EQ(nRows, 0) << rs.LastError().text;
}

} // namespace

void UsePrivateSettingsProfile()
{
    // The function-local static builds the profile on the first call only, so repeated calls keep
    // one folder, and it is destroyed, which removes the folder, at program exit.
    static const PrivateProfile profile;
}

void SetAppLogSettings(bool bEnabled, const std::string& strDsn, int nDisconnectSeconds)
{
    AppSettingsData data = AppSettings().Get();
    // A disabled log is stored as type 0 and an enabled one as type 1.
    data.m_nLoggingType = bEnabled ? 1 : 0;
    data.m_strLoggingDsn = strDsn;
    data.m_nLoggingDisconnect = Seconds(nDisconnectSeconds);
    AppSettings().Set(data);
}

void SetReportSettings(bool bEnabled, const std::string& strDsn, int nIntervalSeconds,
                       int nDisconnectSeconds)
{
    AppSettingsData data = AppSettings().Get();
    data.m_nReportType = bEnabled ? 1 : 0;
    data.m_strReportDsn = strDsn;
    data.m_nReportInterval = Seconds(nIntervalSeconds);
    data.m_nReportDisconnect = Seconds(nDisconnectSeconds);
    AppSettings().Set(data);
}

CMessageRecorder::CMessageRecorder()
{
    // The destructor resets the sink to null, so the platform never keeps a pointer to a destroyed
    // recorder.
    platform::SetMessageSink(this);
}

CMessageRecorder::~CMessageRecorder()
{
    platform::SetMessageSink(nullptr);
}

void CMessageRecorder::Post(const platform::AppMessage& message)
{
    std::lock_guard guard(m_lock);
    m_messages.push_back(message);
}

void CMessageRecorder::Send(const platform::AppMessage& message)
{
    // Send is recorded exactly like Post, so the recorded list does not tell the two apart.
    Post(message);
}

std::vector<platform::AppMessage> CMessageRecorder::Messages() const
{
    std::lock_guard guard(m_lock);
    // Returns a copy taken under the lock, so a test can inspect it while writer threads keep
    // posting.
    return m_messages;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto tEnd = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // limit, and once more after the last sleep before the call gives up.
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Opens its own connection on each call. If the open or the select fails, it records a non-fatal
// test failure and returns an empty vector, so the caller carries on instead of aborting.
std::vector<AppLogRow> ReadAppLog(const std::string& strDsn)
{
    std::vector<AppLogRow> rows;
    platform::COdbcConnection db;
    if (!db.Open(strDsn)) {
        ADD_FAILURE() << "open " << strDsn << ": " << db.LastError().text;
        return rows;
    }
    CApplicationLogRs rs(db);
    if (!rs.Open("SELECT APP_ID, APP_ADDTIME, APP_HOSTNAME, APP_HOSTADDRESS, APP_TYPE, "
                 "APP_MESSAGE FROM TV_APPLOG ORDER BY APP_ID")) {
        ADD_FAILURE() << "select: " << rs.LastError().text;
        return rows;
    }
    FetchAll(rs, rows);
    return rows;
}

std::vector<ReportLogRow> ReadReportLog(const std::string& strDsn)
{
    std::vector<ReportLogRow> rows;
    platform::COdbcConnection db;
    if (!db.Open(strDsn)) {
        ADD_FAILURE() << "open " << strDsn << ": " << db.LastError().text;
        return rows;
    }
    CReportLogRs rs(db);
    if (!rs.Open("SELECT REP_ID, REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, REP_CPULOAD, "
                 "REP_CPUTHREADS, REP_CPUPROCESSES, REP_DISKREAD, REP_DISKWRITE, REP_DISKFREE, "
                 "REP_MEMUSED, REP_MEMPAGES, REP_MEMPAGEFILE, REP_NETSEND, REP_NETRECEIVE, "
                 "REP_NETLINK FROM TV_REPORTLOG ORDER BY REP_ID")) {
        ADD_FAILURE() << "select: " << rs.LastError().text;
        return rows;
    }
    FetchAll(rs, rows);
    return rows;
}

// Converts a Unix time to local calendar fields with localtime_r; tm_year counts from 1900 and
// tm_mon from 0, so both are shifted into the form the tables hold.
platform::OdbcTimestamp LocalTimestamp(std::int64_t tTime)
{
    const std::time_t t = tTime;
    std::tm local{};
    localtime_r(&t, &local);
    platform::OdbcTimestamp ts;
    ts.year = local.tm_year + 1900;
    ts.month = static_cast<std::uint32_t>(local.tm_mon + 1);
    ts.day = static_cast<std::uint32_t>(local.tm_mday);
    ts.hour = static_cast<std::uint32_t>(local.tm_hour);
    ts.minute = static_cast<std::uint32_t>(local.tm_min);
    ts.second = static_cast<std::uint32_t>(local.tm_sec);
    return ts;
}

// ---------------------------------------------------------------------------

CPrivatePostgres::~CPrivatePostgres()
{
    // An empty directory means Start never ran, so there is nothing to stop or remove; Control
    // also does nothing when Start never read a control path.
    if (m_strDir.empty())
        return;
    Control("stop");
    std::error_code ec;
    fs::remove_all(m_strDir, ec);
}

// Names the data directory after the PID so that parallel test processes do not clash, and clears
// any leftover directory from an earlier process with the same PID. It then empties the .env file
// that is read back below and runs postgres_start in bash on the chosen port.
bool CPrivatePostgres::Start(const std::string& strSourceDir)
{
    if (!TestOdbcReady()) {
        ADD_FAILURE() << "the test services are not available";
        return false;
    }
    const int nPort = FreePort();
    const std::string strPid = std::to_string(getpid());
    m_strDir = ServiceEnv("TALVANE_SERVICES_DIR") + "/postgres-private-" + strPid;
    const std::string strEnv = m_strDir + ".env";
    std::error_code ec;
    fs::remove_all(m_strDir, ec);
    fs::create_directories(m_strDir);
    // Creating or truncating the file keeps values from an earlier run with the same PID from
    // being read back.
    std::ofstream(strEnv, std::ios::trunc).close();
    const std::string strCommand =
        "bash -c '. \"" + strSourceDir +
        "/scripts/services/postgres.sh\" && TALVANE_PG_PORT=" + std::to_string(nPort) +
        " postgres_start \"" + m_strDir + "\" \"" + strEnv + "\"' >/dev/null";
    if (nPort == 0 || RunShell(strCommand) != 0) {
        ADD_FAILURE() << "cannot start a private PostgreSQL server: " << strCommand;
        return false;
    }
    // The control path and the credentials come back through the env file, which is deleted
    // afterwards; m_strCtl is what Control, Stop and Resume use.
    m_strCtl = EnvValue(strEnv, "TALVANE_PG_CTL");
    const std::string strUser = EnvValue(strEnv, "TALVANE_PG_USER");
    const std::string strPassword = EnvValue(strEnv, "TALVANE_PG_PASSWORD");
    const std::string strDatabase = EnvValue(strEnv, "TALVANE_PG_DATABASE");
    fs::remove(strEnv, ec);

    const char* pszIni = std::getenv("ODBCINI");
    if (pszIni == nullptr) {
        ADD_FAILURE() << "ODBCINI is not set";
        return false;
    }
    // The data source name carries the PID, so PID 4242 gives TvPrivatePostgreSQL4242, and it is
    // appended to the file named by ODBCINI rather than replacing that file.
    m_strDsn = "TvPrivatePostgreSQL" + strPid;
    std::ofstream ini(pszIni, std::ios::app);
    ini << "\n[" << m_strDsn << "]\nDescription=private PostgreSQL of test process " << strPid
        << "\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" << nPort
        << "\nDatabase=" << strDatabase << "\nUsername=" << strUser << "\nPassword=" << strPassword
        << "\n";
    ini.close();
    // Checking the stream after close also catches write and flush failures, not only a failure to
    // open.
    if (!ini) {
        ADD_FAILURE() << "cannot add the data source to " << pszIni;
        return false;
    }
    return true;
}

bool CPrivatePostgres::Control(const char* pszCommand)
{
    if (m_strCtl.empty())
        return false;
    // Runs the control program with the given subcommand and discards its output; the result is
    // false when no control path is known or the command exits with a non-zero code.
    return RunShell("\"" + m_strCtl + "\" " + pszCommand + " >/dev/null 2>&1") == 0;
}

bool CPrivatePostgres::Stop()
{
    return Control("stop");
}

bool CPrivatePostgres::Resume()
{
    return Control("start");
}
