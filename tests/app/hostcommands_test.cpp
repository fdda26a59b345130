// The host commands: templates split by the quoting rules before the host's
// values go in (a host name with blanks or quotes stays one argument), the
// programs started without a shell (their argv recorded by a stand-in
// program on PATH), the Remmina fallback, and the failure messages with the
// command line or the address.

#include "app/hostcommands.h"
#include "platform/process.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

TEST(CommandLineSplit, QuotingRules)
{
    // Each row gives a line, whether splitting should succeed, and the words expected. Quotes join
    // with the text beside them ("pre'fix 'post" is one word, "prefix post"). Single quotes keep
    // backslashes as they are. Inside double quotes a backslash escapes a quote, a backslash or a
    // dollar, while "\n" stays two characters. Empty quotes make empty words. An open quote or a
    // trailing backslash fails.
    const struct {
        const char* line;
        bool ok;
        Words words;
    } cases[] = {
        {"tool /v:host", true, {"tool", "/v:host"}},
        {"  spaced\t\ttabs \n", true, {"spaced", "tabs"}},
        {"a 'b c' \"d e\"", true, {"a", "b c", "d e"}},
        {"pre'fix 'post", true, {"prefix post"}},
        {R"(say "a \"quoted\" \\ \$x \n")", true, {"say", R"(a "quoted" \ $x \n)"}},
        {R"('single \keeps' back\ slash)", true, {R"(single \keeps)", "back slash"}},
        {"empty '' \"\" end", true, {"empty", "", "", "end"}},
        {"", true, {}},
        {"open 'quote", false, {}},
        {"open \"quote", false, {}},
        {"trailing \\", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Words words;
        ASSERT_EQ(platform::SplitCommandLine(c.line, words), c.ok);
        // On a failed split the words are not checked, so the equality and the round trip are
        // skipped.
        if (!c.ok)
            continue;
        EXPECT_EQ(words, c.words);
        // Joining and splitting again gives the same words.
        Words again;
        ASSERT_TRUE(platform::SplitCommandLine(platform::JoinCommandLine(words), again));
        EXPECT_EQ(again, words);
    }
}

TEST(HostCommandExpand, ValuesNeverAddWordsOrTags)
{
    HostCommandTarget host;
    // The name holds a quote, a semicolon and a tag. Expansion happens after splitting, so the
    // whole name lands inside the one word it replaces, and its "#HOSTIP#" text is not expanded
    // again.
    host.m_strHostName = "evil host' ; rm -rf / \"#HOSTIP#\"";
    host.m_strAddress = "10.0.0.5";
    host.m_strUserName = "admin";
    host.m_bLoginActive = true;
    const struct {
        const char* commandTemplate;
        bool withUser;
        Words words;
    } cases[] = {
        {"tool --host=#HOSTNAME# #HOSTIP#",
         true,
         {"tool", "--host=evil host' ; rm -rf / \"#HOSTIP#\"", "10.0.0.5"}},
        {"ping #HOSTIP# -c1 #HOSTIP#", true, {"ping", "10.0.0.5", "-c1", "10.0.0.5"}},
        {"'x #HOSTIP#'", true, {"x 10.0.0.5"}},
        {"ssh #USERNAME#@#HOSTIP#", true, {"ssh", "admin@10.0.0.5"}},
        {"ssh #USERNAME#@#HOSTIP#", false, {"ssh", "@10.0.0.5"}},
        {"no tags here #hostip#", true, {"no", "tags", "here", "#hostip#"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandTemplate);
        Words words;
        ASSERT_TRUE(ExpandHostCommand(c.commandTemplate, host, c.withUser, words));
        EXPECT_EQ(words, c.words);
    }
    // With the login off, the user name is left out even though withUser is true.
    host.m_bLoginActive = false;
    Words words;
    ASSERT_TRUE(ExpandHostCommand("ssh #USERNAME#@#HOSTIP#", host, true, words));
    EXPECT_EQ(words, (Words{"ssh", "@10.0.0.5"})) << "the login is off";
}

// Stand-in programs in a private folder that record their arguments, one
// per line (NUL-separated), into <folder>/<name>.argv.
class HostCommandRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests replace PATH with setenv, so the original is saved here and TearDown restores
        // it.
        const char* path = std::getenv("PATH");
        m_strOldPath = path != nullptr ? path : "";
        // A name with blanks and double quotes shows in the recorded argv whether it reached the
        // program as one argument.
        host.m_strHostName = "desk top \"7\"";
        host.m_strAddress = "192.0.2.44";
        host.m_strUserName = "operator";
        host.m_bLoginActive = true;
    }
    void TearDown() override { setenv("PATH", m_strOldPath.c_str(), 1); }

    // Writes a sh script that prints $0 and each argument, each ending in a NUL byte, into
    // "<name>.argv.part" and then renames it. Recorded therefore never sees a half-written file.
    // mv is called by its full path because PATH may hold only this folder.
    void AddStandIn(const std::string& name) const
    {
        const fs::path file = m_tmp.Path() / name;
        std::ofstream(file) << "#!/bin/sh\n"
                               "out='"
                            << (m_tmp.Path() / name).string()
                            << ".argv'\n"
                               "printf '%s\\0' \"$0\" \"$@\" > \"$out.part\"\n"
                               "/bin/mv \"$out.part\" \"$out\"\n";
        // Without the execute bits, the program lookup through PATH would not start the script.
        chmod(file.c_str(), 0755);
    }
    // PATH holds only the stand-ins' folder.
    void OnlyStandIns() const { setenv("PATH", m_tmp.Path().c_str(), 1); }

    // The recorded argv of a stand-in (waits for it to run).
    Words Recorded(const std::string& name) const
    {
        const fs::path file = m_tmp.Path() / (name + ".argv");
        // Polls up to 500 times, 10 ms apart (about 5 seconds), because the script writes its
        // record from its own process.
        for (int i = 0; i < 500 && !fs::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string bytes = ReadFile(file);
        Words words;
        std::size_t start = 0;
        // Each word ends in a NUL, so "a\0b\0" gives {"a","b"}. Any bytes after the last NUL are
        // dropped.
        for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
            words.push_back(bytes.substr(start, end - start));
        if (!words.empty())
            words.front() = fs::path(words.front()).filename().string();
        return words;
    }

    CTempDir m_tmp{"talvane-hostcmd"};
    std::string m_strOldPath;
    HostCommandTarget host;
};

TEST_F(HostCommandRunTest, DefaultsStartTheToolsWithTheHostsValues)
{
    // With default settings, Remote Desktop gets "/v:" plus the host name as one word, with no
    // user even though the login is active. The four other tools open the address through
    // xdg-open.
    for (const char* name : {"xfreerdp", "xdg-open"})
        AddStandIn(name);
    OnlyStandIns();
    const AppSettingsData defaults;
    const HostCommandOutcome remote = RunHostCommand(HC_REMOTE_DESKTOP, host, defaults);
    ASSERT_EQ(remote.m_nResult, 0);
    // The host name stays one argument; no login for Remote Desktop.
    EXPECT_EQ(Recorded("xfreerdp"), (Words{"xfreerdp", "/v:desk top \"7\""}));

    const struct {
        int command;
        const char* url;
    } tools[] = {
        {HC_EVENT_VIEWER, "https://192.0.2.44:9090/system/logs"},
        {HC_COMPUTER_MANAGEMENT, "https://192.0.2.44:9090/system"},
        {HC_SERVICES, "https://192.0.2.44:9090/system/services"},
        {HC_SHARED_FOLDERS, "smb://192.0.2.44/"},
    };
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.url);
        // Removing the previous record makes Recorded wait for this command's run instead of
        // reading the last one.
        fs::remove(m_tmp.Path() / "xdg-open.argv");
        const HostCommandOutcome outcome = RunHostCommand(tool.command, host, defaults);
        ASSERT_EQ(outcome.m_nResult, 0);
        EXPECT_EQ(outcome.m_nMessage, 0u);
        EXPECT_EQ(Recorded("xdg-open"), (Words{"xdg-open", tool.url}));
    }
}

TEST_F(HostCommandRunTest, RemminaWhenFreeRdpIsMissing)
{
    AddStandIn("remmina");
    OnlyStandIns();
    const HostCommandOutcome outcome = RunHostCommand(HC_REMOTE_DESKTOP, host, AppSettingsData{});
    ASSERT_EQ(outcome.m_nResult, 0);
    EXPECT_EQ(Recorded("remmina"), (Words{"remmina", "-c", "rdp://desk top \"7\""}));

    // A template of the user's own is not replaced by the fallback.
    AppSettingsData own;
    own.m_strRemoteDesktopCmd = "my-rdp #HOSTNAME#";
    // A user's own template gets no fallback. It fails with ENOENT and the same message number as
    // a missing default program. The argument is the expanded command joined again, with the name
    // single-quoted.
    const HostCommandOutcome failed = RunHostCommand(HC_REMOTE_DESKTOP, host, own);
    EXPECT_EQ(failed.m_nResult, ENOENT);
    EXPECT_EQ(failed.m_nMessage, 57368u);
    EXPECT_EQ(failed.m_strArgument, "my-rdp 'desk top \"7\"'");
}

TEST_F(HostCommandRunTest, MissingProgramsGiveTheirMessages)
{
    // No script was added, so the folder is empty and no command can be found.
    OnlyStandIns(); // an empty folder: nothing can be found
    AppSettingsData settings;
    settings.m_bCustomHostCmd = 1;
    settings.m_strCustomHostCmdRun = "probe-tool --target #HOSTIP# --name #HOSTNAME#";
    // Remote Desktop and the custom command report their full expanded command line. The
    // browser-based tools report only the host address.
    const struct {
        int command;
        unsigned message;
        std::string argument;
    } cases[] = {
        {HC_REMOTE_DESKTOP, 57368, "xfreerdp '/v:desk top \"7\"'"},
        {HC_EVENT_VIEWER, 57369, "192.0.2.44"},
        {HC_COMPUTER_MANAGEMENT, 57375, "192.0.2.44"},
        {HC_SERVICES, 57376, "192.0.2.44"},
        {HC_SHARED_FOLDERS, 57377, "192.0.2.44"},
        {HC_CUSTOM, 57397, "probe-tool --target 192.0.2.44 --name 'desk top \"7\"'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const HostCommandOutcome outcome = RunHostCommand(c.command, host, settings);
        EXPECT_EQ(outcome.m_nResult, ENOENT);
        EXPECT_EQ(outcome.m_nMessage, c.message);
        EXPECT_EQ(outcome.m_strArgument, c.argument);
    }
    // A template whose quote does not close is not started at all.
    settings.m_strCustomHostCmdRun = "tool 'open #HOSTIP#";
    // The template fails at splitting, so the result is EINVAL, not ENOENT, and nothing is
    // started.
    const HostCommandOutcome broken = RunHostCommand(HC_CUSTOM, host, settings);
    EXPECT_EQ(broken.m_nResult, EINVAL);
    EXPECT_EQ(broken.m_nMessage, 57397u);
}

TEST_F(HostCommandRunTest, CustomCommandGetsTheUserNameButNeverAPassword)
{
    AddStandIn("console-tool");
    // The private folder comes first in PATH and the original entries follow, so only console-tool
    // comes from the script.
    setenv("PATH", (m_tmp.Path().string() + ":" + m_strOldPath).c_str(), 1);
    AppSettingsData settings;
    // #PASSWORD# is not a tag, so it passes through literally and no password is ever expanded.
    settings.m_strCustomHostCmdRun = "console-tool -l #USERNAME# #HOSTIP# #PASSWORD#";
    const HostCommandOutcome outcome = RunHostCommand(HC_CUSTOM, host, settings);
    ASSERT_EQ(outcome.m_nResult, 0);
    EXPECT_EQ(Recorded("console-tool"),
              (Words{"console-tool", "-l", "operator", "192.0.2.44", "#PASSWORD#"}));
}

} // namespace
