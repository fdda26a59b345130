// talvane --traceroute: the built program traces the private three-hop
// network (tests/support/tracenet.sh) and prints the Trace Route window's
// table; its hops agree with traceroute -I; a name that does not resolve
// gives the window's message and exit code 1.

#include "support/childprocess.h"
#include "support/testfiles.h"
#include "support/tracenet.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class TraceRouteCommandTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(EnterOwnNetwork()) << "needs root for a private network namespace";
        network = std::make_unique<CTraceNetwork>(TraceNetScript());
        ASSERT_TRUE(network->Up()) << network->Error();
    }
    static void TearDownTestSuite() { network.reset(); }

    ProgramResult Run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> words = {"--traceroute"};
        words.insert(words.end(), args.begin(), args.end());
        return RunProgram(TALVANE_BINARY, words,
                          {{"XDG_CONFIG_HOME", (m_tmp.Path() / "config").string()}},
                          (m_tmp.Path() / "run").string());
    }

    static inline std::unique_ptr<CTraceNetwork> network;
    CTempDir m_tmp{"talvane-trace"};
};

// The words of each table row (after the title and the column line).
std::vector<std::vector<std::string>> Rows(const std::string& out)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;)
            row.push_back(word);
        rows.push_back(row);
    }
    return rows;
}

TEST_F(TraceRouteCommandTest, PrintsTheHopsTracerouteFinds)
{
    for (const char* target : {kTraceTarget, kTraceTargetV6}) {
        SCOPED_TRACE(target);
        const ProgramResult result = Run({target, "--timeout", "300"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
                  "Trace Route [" + std::string(target) + "] (" + target + ")");
        EXPECT_NE(result.out.find("Hop  Host Name"), std::string::npos) << result.out;
        const auto rows = Rows(result.out);
        const std::vector<std::string> reference = ReferenceTrace(target);
        ASSERT_EQ(reference.size(), 3u);
        ASSERT_EQ(rows.size(), reference.size()) << result.out;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(result.out);
            ASSERT_GE(rows[i].size(), 3u);
            EXPECT_EQ(rows[i][0], std::to_string(i + 1));
            EXPECT_EQ(rows[i][2], reference[i]);
        }
        // The silent hop: "N/A", "*", and "*" for the three times.
        EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "N/A", "*", "*", "*", "*"}));
        // An answered hop: "N ms" three times.
        ASSERT_EQ(rows[0].size(), 9u);
        EXPECT_EQ(rows[0][4], "ms");
        EXPECT_EQ(rows[0][8], "ms");
    }
}

TEST_F(TraceRouteCommandTest, UnresolvableHostAndBadArguments)
{
    const ProgramResult unresolved = Run({"no-such-host.invalid"});
    EXPECT_EQ(unresolved.exitCode, 1);
    EXPECT_EQ(unresolved.err, "Failed to resolve IP address for host 'no-such-host.invalid'.\n");
    EXPECT_TRUE(unresolved.out.empty());

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {kTraceTarget, "--max-hops", "0"}, {"a", "b"}}) {
        const ProgramResult bad = Run(args);
        EXPECT_EQ(bad.exitCode, 2) << bad.err;
        EXPECT_NE(bad.err.find("Usage: talvane --traceroute"), std::string::npos);
    }

    // The loopback hop carries its name; one hop, then the target is reached.
    const ProgramResult local = Run({"127.0.0.1", "--max-hops", "5"});
    ASSERT_EQ(local.exitCode, 0) << local.err;
    const auto rows = Rows(local.out);
    ASSERT_EQ(rows.size(), 1u) << local.out;
    EXPECT_EQ(rows[0][1], "localhost");
    EXPECT_EQ(rows[0][2], "127.0.0.1");
}

// An unprivileged user: ICMP datagram sockets when net.ipv4.ping_group_range
// admits the user, else no ICMP at all, every hop "*" and the reason on
// standard error.
TEST_F(TraceRouteCommandTest, UnprivilegedUserDependsOnPingGroupRange)
{
    const auto runAsNobody = [this] {
        return RunProgram("/usr/bin/setpriv",
                          {"--reuid=65534", "--regid=65534", "--clear-groups", "--", TALVANE_BINARY,
                           "--traceroute", "127.0.0.1", "--max-hops", "2"},
                          {{"XDG_CONFIG_HOME", (m_tmp.Path() / "nobody").string()}},
                          (m_tmp.Path() / "nobody").string());
    };
    ASSERT_TRUE(SetPingGroupRange(true));
    const ProgramResult allowed = runAsNobody();
    ASSERT_EQ(allowed.exitCode, 0) << allowed.err;
    const auto rows = Rows(allowed.out);
    ASSERT_EQ(rows.size(), 1u) << allowed.out;
    EXPECT_EQ(rows[0][2], "127.0.0.1");

    ASSERT_TRUE(SetPingGroupRange(false));
    const ProgramResult closed = runAsNobody();
    ASSERT_EQ(closed.exitCode, 0) << closed.err;
    EXPECT_NE(closed.err.find("Echo probes and trace route are not available"), std::string::npos)
        << closed.err;
    const auto silent = Rows(closed.out);
    ASSERT_EQ(silent.size(), 2u) << closed.out;
    for (const auto& row : silent)
        EXPECT_EQ(row, (std::vector<std::string>{row[0], "N/A", "*", "*", "*", "*"}));
}

} // namespace
