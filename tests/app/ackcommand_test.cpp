// talvane --ack and --snooze end to end: a headless instance watching this
// computer with a rule that fires every second, asked over the local socket by
// a second talvane process and by forked clients (the same command in a child
// of the test, which saves a program start per question).

#include "alerts/acknowledge.h"
#include "app/ackcommand.h"
#include "support/childprocess.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// "Processes above 1 for 0 seconds" on this computer, with the visual switch
// only; in the program's line ends (CR CR LF).
std::string SessionText()
{
    const std::string text =
        "<?xml version=\"1.0\"?>\n<SESSION version=\"001\">\n"
        "<RULE>\n<ID>0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9</ID>\n<TYPE>0</TYPE>\n"
        "<COUNTER>1</COUNTER>\n<DIRECTION>0</DIRECTION>\n<VALUE>1</VALUE>\n"
        "<VALUETYPE>0</VALUETYPE>\n<DURATION>0</DURATION>\n<DURATIONTYPE>0</DURATIONTYPE>\n"
        "</RULE>\n<HOST>\n<HOSTNAME>localhost</HOSTNAME>\n<USERNAME/>\n"
        "<PASSWORD>AA==</PASSWORD>\n<LOGINACTIVE>0</LOGINACTIVE>\n<CHECKAVERAGE>0</CHECKAVERAGE>\n"
        "<COMBOCPU>0</COMBOCPU>\n<COMBODISK>0</COMBODISK>\n<COMBONET>0</COMBONET>\n"
        "<COMBOPROCESSES>0</COMBOPROCESSES>\n<TRIGGERSACTIVE>1</TRIGGERSACTIVE>\n<TRIGGER>\n"
        "<TYPE>0</TYPE>\n<INDEX>0</INDEX>\n<RULEID>0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9</RULEID>\n"
        "</TRIGGER>\n<NOTIFICATION>\n<AUDIO>0</AUDIO>\n<VISUAL>1</VISUAL>\n<EMAIL>0</EMAIL>\n"
        "<EMAILADDR></EMAILADDR>\n</NOTIFICATION>\n<SOURCE>1</SOURCE>\n</HOST>\n</SESSION>\n";
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\r\n") : std::string(1, c);
    return out;
}

// RunAckCommand or RunSnoozeCommand in a forked child with the environment
// `env`: its exit code and what it printed.
ProgramResult Forked(bool snooze, std::vector<std::string> args,
                     const std::map<std::string, std::string>& env, const fs::path& dir)
{
    const fs::path out = dir / "forked.out";
    const fs::path err = dir / "forked.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            if (value.empty())
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::FILE* o = std::fopen(out.c_str(), "w");
        std::FILE* e = std::fopen(err.c_str(), "w");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        const int code = snooze ? RunSnoozeCommand(argv, o, e) : RunAckCommand(argv, o, e);
        std::fclose(o);
        std::fclose(e);
        ::_exit(code);
    }
    ProgramResult result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    return result;
}

} // namespace

TEST(AckCommand, AcknowledgesAndSnoozesThroughTheRunningInstance)
{
    CTempDir tmp{"talvane-ack"};
    const fs::path dir = tmp.Path();
    const std::map<std::string, std::string> env = PrivateUserEnvironment(dir.string());

    // Nobody to ask yet.
    ProgramResult none = Forked(false, {"localhost"}, env, dir);
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_EQ(none.err, "No running Talvane instance of this user to ask.\n");

    const fs::path session = dir / "ack.tvf";
    std::ofstream(session, std::ios::binary) << SessionText();
    CChildProcess running(TALVANE_BINARY, {"--headless", session.string(), "--for", "60"}, env,
                          (dir / "running").string());
    ASSERT_TRUE(running.WaitForOutput("triggered on host 'localhost'", 30s))
        << running.Out() << running.Err();

    ProgramResult noHost = Forked(false, {"nosuch"}, env, dir);
    EXPECT_EQ(noHost.exitCode, 1);
    EXPECT_EQ(noHost.err, "No host 'nosuch' in the running session.\n");
    ProgramResult noResource = Forked(false, {"localhost", "Memory"}, env, dir);
    EXPECT_EQ(noResource.exitCode, 1);
    EXPECT_EQ(noResource.err, "No firing trigger of resource 'Memory' on host 'localhost'.\n");

    // The program itself, once.
    ProgramResult ack =
        RunProgram(TALVANE_BINARY, {"--ack", "LOCALHOST"}, env, (dir / "client").string(), 60s);
    EXPECT_EQ(ack.exitCode, 0) << ack.err;
    EXPECT_EQ(ack.out, "Acknowledged 1 firing trigger on host 'LOCALHOST'.\n");
    ProgramResult snooze = Forked(true, {"localhost", "tomorrow"}, env, dir);
    EXPECT_EQ(snooze.exitCode, 0) << snooze.err;
    const std::string until = LocalTimeText(SnoozeEnd(kSnoozeTomorrow, std::time(nullptr)), true);
    EXPECT_EQ(snooze.out, "Snoozed 1 firing trigger on host 'localhost' until " + until + ".\n");

    // Who and when, in the host's log as the runner prints it.
    const std::string who = "by user '" + UserNameOf(::getuid()) + "' (process ";
    EXPECT_TRUE(running.WaitForOutput("on host 'localhost' acknowledged " + who, 10s))
        << running.Out();
    EXPECT_TRUE(running.WaitForOutput("on host 'localhost' snoozed until 20", 10s))
        << running.Out();
    EXPECT_NE(running.Out().find(", local socket) at 20"), std::string::npos);

    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(30s), 0) << running.Err();
}
