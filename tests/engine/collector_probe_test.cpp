// talvane --probe run as a program against this computer (the local counter
// source) and against hosts that cannot be reached.

#include "support/collectorfixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Result of one probe run: the exit status, the merged output, and that output split into lines
// for the regex checks.
struct ProbeRun {
    // Stays -1 when popen fails or the program did not exit normally.
    int exitCode = -1;
    std::string output; // stdout and stderr
    std::vector<std::string> lines;
};

class ProbeTest : public ::testing::Test {
protected:
    // Runs once for all probe tests. It requires the private network namespace, then points
    // XDG_CONFIG_HOME at a fresh empty folder so each run starts from default settings.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(EnsurePrivateNetwork())
            << "name lookups need a private network namespace (run under scripts/in-netns)";
        // Default settings: an empty settings folder of our own.
        static char folder[] = "/tmp/talvane-probe-XXXXXX";
        // mkdtemp replaces the XXXXXX in the array itself, which is why the template is a writable
        // array.
        ASSERT_NE(mkdtemp(folder), nullptr);
        setenv("XDG_CONFIG_HOME", folder, 1);
    }

    // Runs the built binary through the shell with --probe and the given arguments; 2>&1 folds
    // stderr into the pipe, so messages from either stream land in one line list.
    static ProbeRun Probe(const std::string& arguments)
    {
        ProbeRun run;
        const std::string command = std::string(TALVANE_BINARY) + " --probe " + arguments + " 2>&1";
        std::FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        if (pipe == nullptr)
            return run;
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            run.output.append(buffer, got);
        const int status = pclose(pipe);
        // WEXITSTATUS is read only after a normal exit; a signal leaves -1.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::istringstream in(run.output);
        for (std::string line; std::getline(in, line);)
            run.lines.push_back(line);
        return run;
    }

    // Counts matching lines, not matches: a line that matches twice still adds one.
    static int CountMatching(const ProbeRun& run, const std::string& pattern)
    {
        const std::regex re(pattern);
        int count = 0;
        for (const std::string& line : run.lines)
            count += std::regex_search(line, re) ? 1 : 0;
        return count;
    }
};

TEST_F(ProbeTest, TwoRoundsOfThisComputer)
{
    const ProbeRun run = Probe("127.0.0.1 --count 2");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], "Probing 127.0.0.1 (source auto, 2 rounds)");

    // Status lines in order, each once. The name is the one known at the
    // time: the address resolves to "localhost" after the first.
    const char* const steps[] = {"(127\\.0\\.0\\.1|localhost)' initializing",
                                 "localhost' initialized", "localhost' connecting",
                                 "localhost' querying", "localhost' disconnected"};
    // at is never reset between steps, so each status must be found at or after the line of the
    // step before it; this checks the order as well as presence.
    std::size_t at = 0;
    for (const char* step : steps) {
        // Matches the elapsed-time prefix, such as "[  1.234 s] Host 'localhost' querying", with
        // the step's text running to the end of the line.
        const std::regex re(std::string(R"(^\[ *\d+\.\d{3} s\] Host ')") + step + "$");
        while (at < run.lines.size() && !std::regex_search(run.lines[at], re))
            ++at;
        EXPECT_LT(at, run.lines.size()) << "no line for " << step << "\n" << run.output;
    }

    EXPECT_EQ(CountMatching(run, R"(^System of localhost \(127\.0\.0\.1\)$)"), 1);
    for (const char* fact : {"Name", "Version", "Installed", "BIOS"})
        EXPECT_EQ(CountMatching(run, std::string("^  ") + fact + R"(\b)"), 1) << fact;
    // --count 2 gives two rounds, each with its own heading.
    EXPECT_EQ(CountMatching(run, R"(^Round [12] of 2 - Average values for last \d+ seconds$)"), 2);

    // Every round: the twelve values with current and average texts, the
    // aggregate rows, up time, boot time and the process list.
    const char* const labels[] = {"CPU - Load",    "CPU - Processes",  "CPU - Threads",
                                  "Disk - Read",   "Disk - Write",     "Disk - Free",
                                  "Memory - Used", "Memory - Pages/s", "Memory - Pagefile",
                                  "Net - Receive", "Net - Send",       "Net - Link"};
    // Each label appears once per round, so twice, with some value after it.
    for (const char* label : labels)
        EXPECT_EQ(CountMatching(run, std::string("^  ") + label + R"(\s+\S)"), 2) << label;
    EXPECT_EQ(CountMatching(run, R"(^  CPU - Load\s+All CPUs\s+\d+ %\s+\d+ %$)"), 2);
    EXPECT_EQ(CountMatching(run, R"(^\s+CPU #1\s+\d+ %\s+\d+ %$)"), 2);
    EXPECT_EQ(CountMatching(run, R"(^  Memory - Used\s+[\d.]+ [kMGT]?B\s+[\d.]+ [kMGT]?B$)"), 2);
    EXPECT_EQ(CountMatching(run, R"(\bAll Disk Drives\s+\S)"), 6); // read, write, free
    EXPECT_EQ(
        CountMatching(run, R"(^  Up time\s+\d+ days?, \d+ hours?, \d+ minutes?, \d+ seconds?$)"),
        2);
    EXPECT_EQ(CountMatching(run, R"(^  Boot time\s+\w+day, \w+ \d+, \d{4} \(.+\)$)"), 2);
    EXPECT_EQ(CountMatching(run, R"(^  Processes: [1-9]\d*, column "Base Priority"$)"), 2);
    // In each round at least one process row ends with a priority text or N/A.
    EXPECT_GE(CountMatching(run, R"(^    \S.*\s(Normal \(8\)|Low \(\d+\)|High \(\d+\)|N/A)$)"), 2)
        << run.output;
}

TEST_F(ProbeTest, ChosenProcessColumnIsShown)
{
    // --column 10 picks the Process ID column; without --count one round runs, and the heading
    // uses the singular.
    const ProbeRun run = Probe("localhost --source local --column 10");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.lines[0], "Probing localhost (source local, 1 round)");
    EXPECT_EQ(CountMatching(run, R"(^  Processes: [1-9]\d*, column "Process ID"$)"), 1);
    // Process ids: whole numbers, this probe's own among them.
    EXPECT_GE(CountMatching(run, R"(^    \S.*\s[1-9]\d*$)"), 1);
}

TEST_F(ProbeTest, FailuresPrintTheCollectorsMessage)
{
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case cases[] = {
        // The private network has no name server.
        {"no-such-host.invalid",
         "Failed to resolve address for host 'no-such-host.invalid'. \xE2\x80\x94 name server "
         "not reachable (temporary failure in name resolution)"},
        // No agent answers there (the test agent listens on another port);
        // the reason names the port and the time-out of the default settings.
        {"127.0.0.5 --source snmp", "Failed to connect to host '127.0.0.5'. \xE2\x80\x94 no SNMP "
                                    "response from 127.0.0.5:161 within 1000 ms"},
    };
    for (const Case& c : cases) {
        const ProbeRun run = Probe(c.arguments);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_EQ(
            CountMatching(run, std::string(R"(^\[ *\d+\.\d{3} s\] )") +
                                   std::regex_replace(c.message, std::regex(R"([.()])"), R"(\$&)") +
                                   "$"),
            1)
            << run.output;
        // A host that fails never reaches a round.
        EXPECT_EQ(CountMatching(run, "^Round "), 0);
    }
}

TEST_F(ProbeTest, MalformedArgumentsShowTheUsage)
{
    // Each argument list is rejected before any probing: no host, a count of 0, an unknown source,
    // column 12, and an extra argument.
    for (const char* arguments : {"", "127.0.0.1 --count 0", "127.0.0.1 --source wmi",
                                  "127.0.0.1 --column 12", "127.0.0.1 extra"}) {
        const ProbeRun run = Probe(arguments);
        // Exit code 2 sets usage errors apart from the 1 of a host that failed.
        EXPECT_EQ(run.exitCode, 2) << arguments;
        EXPECT_EQ(CountMatching(run, R"(^Usage: talvane --probe HOST)"), 1) << run.output;
    }
}

} // namespace
