// The headless runner end to end: the real program, this computer and the
// test agent as hosts, a rule that fires within seconds, mail to the test
// SMTP server, the settings store and the single-instance hand-over.

#include "support/childprocess.h"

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

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Token()
{
    std::random_device random;
    return std::to_string(random()) + std::to_string(random());
}

// Session text as the program writes it (CR CR LF line ends).
std::string SessionText(const std::vector<std::string>& hosts)
{
    std::string text = "<?xml version=\"1.0\"?>\n<SESSION version=\"001\">\n"
                       "<RULE>\n<ID>0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9</ID>\n<TYPE>0</TYPE>\n"
                       "<COUNTER>1</COUNTER>\n<DIRECTION>0</DIRECTION>\n<VALUE>1</VALUE>\n"
                       "<VALUETYPE>0</VALUETYPE>\n<DURATION>1</DURATION>\n"
                       "<DURATIONTYPE>0</DURATIONTYPE>\n</RULE>\n";
    for (const std::string& host : hosts)
        text += host;
    text += "</SESSION>\n";
    std::string out;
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
    return "<HOST>\n<HOSTNAME>" + name +
           "</HOSTNAME>\n<USERNAME/>\n<PASSWORD>AA==</PASSWORD>\n<LOGINACTIVE>0</LOGINACTIVE>\n"
           "<CHECKAVERAGE>0</CHECKAVERAGE>\n<COMBOCPU>0</COMBOCPU>\n<COMBODISK>0</COMBODISK>\n"
           "<COMBONET>0</COMBONET>\n<COMBOPROCESSES>0</COMBOPROCESSES>\n"
           "<TRIGGERSACTIVE>1</TRIGGERSACTIVE>\n<TRIGGER>\n<TYPE>0</TYPE>\n<INDEX>0</INDEX>\n"
           "<RULEID>0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9</RULEID>\n</TRIGGER>\n"
           "<NOTIFICATION>\n<AUDIO>0</AUDIO>\n<VISUAL>1</VISUAL>\n<EMAIL>" +
           std::string(email ? "1" : "0") + "</EMAIL>\n<EMAILADDR>" + to +
           "</EMAILADDR>\n</NOTIFICATION>\n<SOURCE>" + std::to_string(source) + "</SOURCE>\n</HOST>\n";
}

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("talvane-headless-" + Token());
        fs::create_directories(m_dir / "config");
        fs::create_directories(m_dir / "run");
        fs::permissions(m_dir / "run", fs::perms::owner_all);
        m_env = {{"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"XDG_RUNTIME_DIR", (m_dir / "run").string()},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""}};
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // talvane --config KEY\Value=VALUE in this test's store.
    void Set(const std::string& assignment)
    {
        CChildProcess child(TALVANE_BINARY, {"--config", assignment}, m_env,
                            (m_dir / "config-cmd").string());
        ASSERT_EQ(child.Wait(30s), 0) << assignment << ": " << child.Err();
    }
    std::string Get(const std::string& key)
    {
        CChildProcess child(TALVANE_BINARY, {"--config", key}, m_env,
                            (m_dir / "config-cmd").string());
        EXPECT_EQ(child.Wait(30s), 0) << child.Err();
        std::string out = child.Out();
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }
    fs::path WriteSession(const std::string& name, const std::vector<std::string>& hosts)
    {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << SessionText(hosts);
        return path;
    }

    fs::path m_dir;
    std::map<std::string, std::string> m_env;
};

// The stored message that contains `token`, or empty.
std::string FindMail(const std::string& token)
{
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
    Set("Settings\\SNMP\\Port=" + Env("SNMP_PORT"));
    Set("Settings\\Email\\SMTPServer=" + Env("TALVANE_SMTP_HOST"));
    Set("Settings\\Email\\SMTPPort=" + Env("TALVANE_SMTP_PORT"));
    Set("Settings\\Email\\EmailSubject=e2e " + token + " on #HOSTNAME#");
    const fs::path session =
        WriteSession("watch.tvf", {HostText("localhost", 1, true, "ops@example.org"),
                                   HostText("127.0.0.2", 2, false, "")});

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
    EXPECT_EQ(FindMail("e2e " + token + " on 127.0.0.2"), "") << "the agent's host mails nothing";

    EXPECT_EQ(Get("Info\\LastSession"), session.string());
    // The hand-over socket is gone with the instance.
    for (const auto& entry : fs::directory_iterator(m_dir / "run"))
        EXPECT_NE(entry.path().extension(), ".sock") << entry.path();
}

TEST_F(HeadlessTest, SignalEndsTheRunInOrder)
{
    const fs::path session = WriteSession("one.tvf", {HostText("localhost", 1, false, "")});
    CChildProcess child(TALVANE_BINARY, {"--headless", session.string()}, m_env,
                        (m_dir / "run2").string());
    ASSERT_TRUE(child.WaitForOutput("Data available for host 'localhost'", 30s))
        << child.Out() << child.Err();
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
    EXPECT_EQ(other.Wait(30s), 0) << other.Out() << other.Err();
    EXPECT_NE(other.Out().find("already running"), std::string::npos) << other.Out();

    EXPECT_TRUE(running.WaitForOutput("Opening " + second.string(), 30s)) << running.Out();
    // The address is named by its reverse lookup once resolved.
    EXPECT_TRUE(running.WaitForOutput("Added host '127.0.0.1'", 30s)) << running.Out();
    running.Signal(SIGINT);
    EXPECT_EQ(running.Wait(30s), 0) << running.Err();
    EXPECT_EQ(Get("Info\\LastSession"), second.string());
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
        {{"--headless", (m_dir / "missing.tvf").string(), "--for", "1"}, 1,
         "Failed to open file."},
    };
    for (const Case& c : cases) {
        CChildProcess child(TALVANE_BINARY, c.args, m_env, (m_dir / "bad").string());
        EXPECT_EQ(child.Wait(30s), c.exitCode) << c.args.back();
        EXPECT_NE(child.Err().find(c.message), std::string::npos) << child.Err();
    }
}

} // namespace
