// talvane --discover: the built program lists what the discovery sources find
// on the test LAN (scripts/services/discovery.sh) as the Find Computers
// window would, every source together by default, and refuses malformed
// arguments.

#include "support/childprocess.h"
#include "support/discoverylan.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// An empty result is taken below to mean that the discovery test service is not running.
std::string Env(const char* name)
{
    return DiscoveryEnv(name);
}

// Each test gets its own temporary directory, used for a private XDG_CONFIG_HOME and for the
// captured output.
class DiscoverCommandTest : public ::testing::Test {
protected:
    // Puts "--discover" before `args`.
    ProgramResult Run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> words = {"--discover"};
        words.insert(words.end(), args.begin(), args.end());
        return RunProgram(TALVANE_BINARY, words,
                          {{"XDG_CONFIG_HOME", (m_tmp.Path() / "config").string()}},
                          (m_tmp.Path() / "run").string());
    }

    CTempDir m_tmp{"talvane-discover"};
};

TEST_F(DiscoverCommandTest, ListsTheWsdComputerOfTheTestLan)
{
    const std::string computer = Env("TALVANE_WSD_COMPUTER");
    const std::string workgroup = Env("TALVANE_WSD_WORKGROUP");
    ASSERT_FALSE(computer.empty()) << "the discovery test service is not running";
    // Only the WSD source is asked, for 4 seconds. The output is compared whole: a tab-separated
    // header, one row, then the two counts.
    const ProgramResult r = Run({"--for", "4", "--source", "wsd"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Computer\tDomain/Workgroup\tWindows\tDescription\n" + computer + "\t" +
                         workgroup + "\tUnknown\tWSD Device " + computer +
                         "\nDomains/Workgroups: 1\nComputers: 1\n");
}

TEST_F(DiscoverCommandTest, EverySourceByDefault)
{
    const std::string computer = Env("TALVANE_WSD_COMPUTER");
    ASSERT_FALSE(computer.empty()) << "the discovery test service is not running";
    // Without a ready SMB browse list, the SMB servers expected below could be missing from a run
    // that is otherwise correct.
    ASSERT_TRUE(WaitForSmbBrowseList()) << "no SMB master browser on the test LAN";
    const ProgramResult r = Run({"--for", "12"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Each expected row only has to appear somewhere, so the order of rows from different sources
    // does not matter.
    for (const std::string& line : std::vector<std::string>{
             "SMBSRV1\tTVGROUP\tUnknown\tTest file server\n",
             "SMBSRV3\tTVGROUP\tUnknown\tTest file server\n",
             "mdnspc1\tlocal\tLinux\tBuild server\n", "mdnspc2\tlocal\tUnknown\tScanner station\n",
             computer + "\t" + Env("TALVANE_WSD_WORKGROUP") + "\t"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    EXPECT_NE(r.out.find("Domains/Workgroups: 3\nComputers: 6\n"), std::string::npos) << r.out;
}

TEST_F(DiscoverCommandTest, MalformedArgumentsAndUnknownSources)
{
    // Each case is rejected with exit code 2 and the usage text: --for without a value, a negative
    // value, trailing characters, a source list with no names, and an unknown option.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--for"},
                                                 {"--for", "-1"},
                                                 {"--for", "3x"},
                                                 {"--source", ","},
                                                 {"--what", "1"}}) {
        const ProgramResult r = Run(args);
        EXPECT_EQ(r.exitCode, 2) << args.front();
        EXPECT_NE(r.err.find("Usage: talvane --discover"), std::string::npos) << r.err;
    }
    // A list with one known and one unknown source is refused as a whole, and the error names the
    // unknown one.
    const ProgramResult r = Run({"--for", "0", "--source", "wsd,nbns"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("Unknown discovery source 'nbns'."), std::string::npos) << r.err;
}

} // namespace
