// The headless runner end to end: the real program, this computer and the
// test agent as hosts, a rule that fires within seconds, mail to the test
// SMTP server, the settings store and the single-instance hand-over.

#include "support/childprocess.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives an empty string for an unset variable, which the tests treat as "service not running".
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Two random numbers side by side make a mail subject unique to this run, so FindMail cannot match
// a message left in the store by an earlier run.
std::string Token()
{
    std::random_device random;
    return std::to_string(random()) + std::to_string(random());
}

// Session text as the program writes it (CR CR LF line ends).
std::string SessionText(const std::vector<std::string>& hosts)
{
    // One rule, whose ID each host's trigger refers to; the host blocks are inserted between the
    // rule and the closing SESSION tag.
    std::string text = "<?xml version=\"1.0\"?>\n<SESSION version=\"001\">\n"
                       "<RULE>\n<ID>0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9</ID>\n<TYPE>0</TYPE>\n"
                       "<COUNTER>1</COUNTER>\n<DIRECTION>0</DIRECTION>\n<VALUE>1</VALUE>\n"
                       "<VALUETYPE>0</VALUETYPE>\n<DURATION>1</DURATION>\n"
                       "<DURATIONTYPE>0</DURATIONTYPE>\n</RULE>\n";
    for (const std::string& host : hosts)
        text += host;
    text += "</SESSION>\n";
    std::string out;
    // Each '\n' becomes CR CR LF, and every other character is kept as it is.
    for (char c : text) {
        if (c == '\n')
            out += "\r\r\n";
        else
            out += c;
    }
    return out;
}

// A host with the processes rule as its trigger.
std::string HostText(const std::string& name, int source, bool email, const std::string& to)
{
    // `source` goes into SOURCE, and `email` and `to` go into the notification; visual
    // notification is always on.
    return "<HOST>\n<HOSTNAME>" + name +
           "</HOSTNAME>\n<USERNAME/>\n<PASSWORD>AA==</PASSWORD>\n<LOGINACTIVE>0</LOGINACTIVE>\n"
           "<CHECKAVERAGE>0</CHECKAVERAGE>\n<COMBOCPU>0</COMBOCPU>\n<COMBODISK>0</COMBODISK>\n"
           "<COMBONET>0</COMBONET>\n<COMBOPROCESSES>0</COMBOPROCESSES>\n"
           "<TRIGGERSACTIVE>1</TRIGGERSACTIVE>\n<TRIGGER>\n<TYPE>0</TYPE>\n<INDEX>0</INDEX>\n"
           "<RULEID>0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9</RULEID>\n</TRIGGER>\n"
           "<NOTIFICATION>\n<AUDIO>0</AUDIO>\n<VISUAL>1</VISUAL>\n<EMAIL>" +
           std::string(email ? "1" : "0") + "</EMAIL>\n<EMAILADDR>" + to +
           "</EMAILADDR>\n</NOTIFICATION>\n<SOURCE>" + std::to_string(source) +
           "</SOURCE>\n</HOST>\n";
}

class HeadlessTest : public ::testing::Test {
protected:
    // SetUp runs after the members are built, so m_dir already holds the temporary path.
    void SetUp() override { m_env = PrivateUserEnvironment(m_dir.string()); }
    // talvane --config KEY\Value=VALUE in this test's store.
    void Set(const std::string& assignment)
    {
        // ASSERT_EQ here returns only from Set, not from the test, so the caller keeps running
        // after a failed assignment, with the failure recorded.
        CChildProcess child(TALVANE_BINARY, {"--config", assignment}, m_env,
                            (m_dir / "config-cmd").string());
        ASSERT_EQ(child.Wait(30s), 0) << assignment << ": " << child.Err();
    }
    std::string Get(const std::string& key)
    {
        CChildProcess child(TALVANE_BINARY, {"--config", key}, m_env,
                            (m_dir / "config-cmd").string());
        // EXPECT rather than ASSERT, so Get still returns what the child printed.
        EXPECT_EQ(child.Wait(30s), 0) << child.Err();
        std::string out = child.Out();
        // Trailing CR and LF are stripped so the value can be compared with a path.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }
    fs::path WriteSession(const std::string& name, const std::vector<std::string>& hosts)
    {
        const fs::path path = m_dir / name;
        // Binary mode writes the CR CR LF line ends unchanged.
        std::ofstream(path, std::ios::binary) << SessionText(hosts);
        return path;
    }

    CTempDir m_tmp{"talvane-headless"};
    const fs::path m_dir = m_tmp.Path();
    std::map<std::string, std::string> m_env;
};

// The stored message that contains `token`, or empty.
std::string FindMail(const std::string& token)
{
    // Gives empty when the store variable is unset or the directory is missing. Otherwise it scans
    // only ".eml" files and returns the first one containing `token`.
    const std::string store = Env("TALVANE_SMTP_STORE");
    if (store.empty() || !fs::exists(store))
        return {};
    for (const auto& entry : fs::directory_iterator(store)) {
        if (entry.path().extension() != ".eml")
            continue;
        std::string data = ReadFile(entry.path());
        if (data.find(token) != std::string::npos)
            return data;
    }
    return {};
}

TEST_F(HeadlessTest, WatchesTwoHostsFiresMailsAndEndsCleanly)
{
    ASSERT_FALSE(Env("SNMP_PORT").empty()) << "the snmpd test service is not running";
    ASSERT_FALSE(Env("TALVANE_SMTP_PORT").empty()) << "the SMTP test service is not running";
    const std::string token = Token();
    // The subject holds the run's token and #HOSTNAME#; the checks below expect the host's name in
    // its place.
    Set("Settings\\SNMP\\Port=" + Env("SNMP_PORT"));
    Set("Settings\\Email\\SMTPServer=" + Env("TALVANE_SMTP_HOST"));
    Set("Settings\\Email\\SMTPPort=" + Env("TALVANE_SMTP_PORT"));
    Set("Settings\\Email\\EmailSubject=e2e " + token + " on #HOSTNAME#");
    const fs::path session =
        WriteSession("watch.tvf", {HostText("localhost", 1, true, "ops@example.org"),
                                   HostText("127.0.0.2", 2, false, "")});

    // With "--for 8" the run ends by itself, and exit code 0 is expected.
    CChildProcess child(TALVANE_BINARY, {"--headless", session.string(), "--for", "8"}, m_env,
                        (m_dir / "run1").string());
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.Wait(60s), 0) << child.Out() << child.Err();
    const std::string out = child.Out();

    EXPECT_NE(out.find("Watching 2 host(s)"), std::string::npos) << out;
    EXPECT_NE(out.find("Data available for host 'localhost'"), std::string::npos) << out;
    EXPECT_NE(out.find("Data available for host '127.0.0.2'"), std::string::npos) << out;
    // The status table shows values, not a status, once data is in.
    EXPECT_NE(out.find("Host                     Load"), std::string::npos) << out;
    // The visual notification's line in place of a balloon.
    EXPECT_NE(out.find("localhost"), std::string::npos);

    const std::string mail = FindMail("e2e " + token + " on localhost");
    EXPECT_FALSE(mail.empty()) << "no mail arrived\n" << out << child.Err();
    // The agent's host has mail off, so no message may name it.
    EXPECT_EQ(FindMail("e2e " + token + " on 127.0.0.2"), "") << "the agent's host mails nothing";

    // The settings store remembers the session file the run used.
    EXPECT_EQ(Get("Info\\LastSession"), session.string());
    // The hand-over socket is gone with the instance.
    for (const auto& entry : fs::directory_iterator(m_dir / "run"))
        EXPECT_NE(entry.path().extension(), ".sock") << entry.path();
}

TEST_F(HeadlessTest, SignalEndsTheRunInOrder)
{
    // Without --for the run goes on until the signal below ends it.
    const fs::path session = WriteSession("one.tvf", {HostText("localhost", 1, false, "")});
    CChildProcess child(TALVANE_BINARY, {"--headless", session.string()}, m_env,
                        (m_dir / "run2").string());
    ASSERT_TRUE(child.WaitForOutput("Data available for host 'localhost'", 30s))
        << child.Out() << child.Err();
    // SIGTERM must still give exit code 0 and the "Stopping (signal 15)." line, and the session
    // must still be recorded.
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(30s), 0) << child.Err();
    EXPECT_NE(child.Out().find("Stopping (signal 15)."), std::string::npos);
    EXPECT_EQ(Get("Info\\LastSession"), session.string());
}

TEST_F(HeadlessTest, SecondInstanceHandsItsFileOver)
{
    const fs::path first = WriteSession("first.tvf", {HostText("localhost", 1, false, "")});
    const fs::path second = WriteSession("second.tvf", {HostText("127.0.0.1", 1, false, "")});
    CChildProcess running(TALVANE_BINARY, {"--headless", first.string(), "--for", "30"}, m_env,
                          (m_dir / "first").string());
    ASSERT_TRUE(running.WaitForOutput("Watching 1 host(s)", 30s)) << running.Err();

    CChildProcess other(TALVANE_BINARY, {"--headless", second.string()}, m_env,
                        (m_dir / "second").string());
    // The second process hands its file to the running one, says "already running", and exits with
    // 0 itself.
    EXPECT_EQ(other.Wait(30s), 0) << other.Out() << other.Err();
    EXPECT_NE(other.Out().find("already running"), std::string::npos) << other.Out();

    EXPECT_TRUE(running.WaitForOutput("Opening " + second.string(), 30s)) << running.Out();
    // The address is named by its reverse lookup once resolved.
    EXPECT_TRUE(running.WaitForOutput("Added host '127.0.0.1'", 30s)) << running.Out();
    // SIGINT ends the run in the same orderly way as SIGTERM.
    running.Signal(SIGINT);
    EXPECT_EQ(running.Wait(30s), 0) << running.Err();
    // The handed-over file becomes the last session.
    EXPECT_EQ(Get("Info\\LastSession"), second.string());
}

// Lines of the host-log entries the runner printed.
std::vector<std::string> LogLines(const std::string& out)
{
    // Keeps only lines shaped like "2026-12-13 10:04:20 Info host: text" ('-' at index 4, ' ' at
    // 10, ':' at 13, longer than 20) that do not start with "--- ".
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        // The last line may have no newline, so it runs to the end of the output.
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        // "2026-12-13 10:04:20 Info host: text"
        if (line.size() > 20 && line[4] == '-' && line[10] == ' ' && line[13] == ':' &&
            line.rfind("--- ", 0) != 0)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

TEST_F(HeadlessTest, LogsAndReportsToSQLiteAndLosesNoRowOnSignal)
{
    ASSERT_FALSE(Env("SNMP_PORT").empty()) << "the snmpd test service is not running";
    const fs::path database = m_dir / "e2e.db";
    // A user DSN named E2E for the SQLite driver, in a file that ODBCINI points the child
    // processes to.
    std::ofstream(m_dir / "odbc.ini")
        << "[E2E]\nDriver=SQLite3\nDatabase=" << database.string() << "\nTimeout=10000\n";
    m_env["ODBCINI"] = (m_dir / "odbc.ini").string();
    // Both tables must exist before the run, since the runner does not create them.
    for (const char* table : {"applog", "report"}) {
        CChildProcess create(TALVANE_BINARY, {"--create-tables", table, "E2E"}, m_env,
                             (m_dir / "create").string());
        ASSERT_EQ(create.Wait(60s), 0) << create.Out() << create.Err();
    }
    Set("Settings\\SNMP\\Port=" + Env("SNMP_PORT"));
    Set("Settings\\Logging\\LoggingType=1");
    Set("Settings\\Logging\\LoggingDsn=E2E");
    Set("Settings\\Report\\ReportType=1");
    Set("Settings\\Report\\ReportDsn=E2E");
    Set("Settings\\Report\\ReportInterval=1");
    const fs::path session = WriteSession(
        "logged.tvf", {HostText("localhost", 1, false, ""), HostText("127.0.0.2", 2, false, "")});

    CChildProcess child(TALVANE_BINARY, {"--headless", session.string()}, m_env,
                        (m_dir / "logged").string());
    // Waiting for the agent's data and then a trigger makes sure there are log entries before the
    // signal arrives.
    ASSERT_TRUE(child.WaitForOutput("Data available for host '127.0.0.2'", 30s))
        << child.Out() << child.Err();
    ASSERT_TRUE(child.WaitForOutput("triggered on host '127.0.0.2'", 30s)) << child.Out();
    child.Signal(SIGTERM);
    ASSERT_EQ(child.Wait(30s), 0) << child.Err();
    const std::string out = child.Out();
    // Only entries printed before this line are required to be stored.
    const std::size_t stop = out.find("Stopping (signal 15).");
    ASSERT_NE(stop, std::string::npos) << out;

    // Every entry printed before the signal is stored, once.
    CChildProcess query(
        "/usr/bin/python3",
        {"-c",
         "import sqlite3,sys\n"
         "db=sqlite3.connect(sys.argv[1])\n"
         "for (t,) in db.execute('SELECT APP_MESSAGE FROM TV_APPLOG ORDER BY APP_ID'):"
         " print('A', t)\n"
         "for (h,a) in db.execute('SELECT REP_HOSTNAME, REP_HOSTADDRESS FROM "
         "TV_REPORTLOG ORDER BY REP_ID'): print('R', h or a)\n",
         database.string()},
        {}, (m_dir / "query").string());
    ASSERT_EQ(query.Wait(30s), 0) << query.Err();
    const std::string rows = query.Out();
    std::vector<std::string> stored;
    std::size_t reportsLocal = 0;
    std::size_t reportsAgent = 0;
    std::size_t start = 0;
    // Rows start with "A " for a log message or "R " for a report host; a report row without a
    // host name shows its address. A last line without a newline ends the loop.
    while (start < rows.size()) {
        const std::size_t end = rows.find('\n', start);
        const std::string line = rows.substr(start, end - start);
        if (line.rfind("A ", 0) == 0)
            stored.push_back(line.substr(2));
        else if (line == "R localhost")
            ++reportsLocal;
        else if (line == "R 127.0.0.2")
            ++reportsAgent;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Entries of different threads may reach the console and the queue in
    // either order, so each printed entry is matched to one stored row of
    // its own (the writer keeps its queue's order; its own tests show that).
    const std::vector<std::string> printedBefore = LogLines(out.substr(0, stop));
    // There must be at least as many stored messages as printed ones; more are allowed.
    ASSERT_GE(stored.size(), printedBefore.size()) << rows;
    // Marks each stored row once it is matched, so two identical printed lines need two stored
    // rows.
    std::vector<bool> used(stored.size(), false);
    for (const std::string& line : printedBefore) {
        bool found = false;
        for (std::size_t i = 0; i < stored.size() && !found; ++i) {
            // A printed line carries a timestamp, level and host before ": message", so only its
            // end is compared with the stored text.
            const std::string tail = ": " + stored[i];
            if (!used[i] && line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
                used[i] = true;
                found = true;
            }
        }
        EXPECT_TRUE(found) << "printed but not stored: '" << line << "'\n" << rows;
    }
    // At least one report row for each host shows that reporting ran for both.
    EXPECT_GE(reportsLocal, 1u) << rows;
    EXPECT_GE(reportsAgent, 1u) << rows;
}

TEST_F(HeadlessTest, BadArgumentsAndMissingFilesAreReported)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--headless", "--for"}, 2, "--for needs a number of seconds."},
        {{"--headless", "--for", "-3"}, 2, "--for needs a number of seconds."},
        {{"--headless", "--bogus"}, 2, "Unknown option '--bogus'."},
        {{"--headless", (m_dir / "missing.tvf").string(), "--for", "1"}, 1, "Failed to open file."},
    };
    for (const Case& c : cases) {
        CChildProcess child(TALVANE_BINARY, c.args, m_env, (m_dir / "bad").string());
        // The last argument is printed with a failure to tell the cases apart.
        EXPECT_EQ(child.Wait(30s), c.exitCode) << c.args.back();
        EXPECT_NE(child.Err().find(c.message), std::string::npos) << child.Err();
    }
}

// A session file read only in part: the warning names the file and what was
// read, the hosts that were read are watched, the run ends with exit code 3,
// and the file is left as it was.
TEST_F(HeadlessTest, SessionReadInPartIsReportedWithExitCode3)
{
    const std::string whole =
        SessionText({HostText("localhost", 1, false, ""), HostText("127.0.0.3", 2, false, "")});
    struct Case {
        const char* name;
        std::string bytes;
        std::string count;
    };
    std::string garbage = whole;
    // The garbage goes just before the last "<HOST>", so the first host is still read and the
    // second is not.
    garbage.insert(garbage.rfind("<HOST>"), "<<\x01garbage&&>>");
    // The cut keeps "<NOTIFICATION>" only up to "<NOTIF", breaking off inside the second host's
    // tag.
    const std::vector<Case> cases = {
        {"cut inside an element", whole.substr(0, whole.rfind("<NOTIFICATION>") + 6),
         "1 of 1 rules and 1 of 2 hosts were read, up to line"},
        {"garbage in the middle", garbage, "1 of 1 rules and 1 of 2 hosts were read, up to line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path session = m_dir / "part.tvf";
        // trunc makes each case write its bytes into an empty file.
        std::ofstream(session, std::ios::binary | std::ios::trunc) << c.bytes;
        CChildProcess child(TALVANE_BINARY, {"--headless", session.string(), "--for", "1"}, m_env,
                            (m_dir / "part").string());
        EXPECT_EQ(child.Wait(60s), 3) << child.Out() << child.Err();
        EXPECT_NE(child.Err().find("'" + session.string() + "' is damaged or cut short"),
                  std::string::npos)
            << child.Err();
        EXPECT_NE(child.Err().find(c.count), std::string::npos) << child.Err();
        EXPECT_NE(child.Out().find("Watching 1 host(s) of " + session.string()), std::string::npos)
            << child.Out();
        // Comparing byte for byte shows the damaged file was not rewritten.
        EXPECT_EQ(ReadFile(session.string()), c.bytes);
    }
}

} // namespace
