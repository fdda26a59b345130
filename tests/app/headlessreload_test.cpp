// The headless runner picks up changes while it runs: a settings value set
// with `talvane --config` by another process takes effect at the next
// second; SIGHUP reloads the settings and, only when its file changed, the
// session (hosts of an unchanged session keep running).

#include "support/childprocess.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class HeadlessReloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir / "run");
        fs::permissions(m_dir / "run", fs::perms::owner_all);
        m_env = {{"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"XDG_RUNTIME_DIR", (m_dir / "run").string()},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""}};
        // This computer's example, with the host named as given.
        const std::string example = ReadFile(TALVANE_SOURCE_DIR "/examples/localhost.tvf");
        ASSERT_NE(example.find("<HOSTNAME>localhost<"), std::string::npos);
        m_strExample = example;
        WriteSession("localhost");
    }
    void WriteSession(const std::string& hostName)
    {
        std::string text = m_strExample;
        text.replace(text.find("<HOSTNAME>localhost<"), 20, "<HOSTNAME>" + hostName + "<");
        std::ofstream(m_session, std::ios::binary | std::ios::trunc) << text;
    }
    void Config(const std::string& assignment)
    {
        CChildProcess child(TALVANE_BINARY, {"--config", assignment}, m_env,
                            (m_dir / "config-cmd").string());
        ASSERT_EQ(child.Wait(30s), 0) << child.Err();
    }

    CTempDir m_tmp{"talvane-reload"};
    const fs::path m_dir = m_tmp.Path();
    const fs::path m_session = m_dir / "watch.tvf";
    std::string m_strExample;
    std::map<std::string, std::string> m_env;
};

TEST_F(HeadlessReloadTest, SettingsSetByAnotherProcessTakeEffectAtTheNextSecond)
{
    Config("Settings\\Hosts\\ShowIP=0");
    CChildProcess child(TALVANE_BINARY, {"--headless", m_session.string(), "--for", "60"}, m_env,
                        (m_dir / "run1").string());
    ASSERT_TRUE(child.WaitForOutput("Data available for host 'localhost'", 30s)) << child.Err();
    EXPECT_EQ(child.Out().find("\n127.0.0.1 "), std::string::npos);
    Config("Settings\\Hosts\\ShowIP=1");
    // The status table names the host by its address from then on.
    ASSERT_TRUE(child.WaitForOutput("Settings reloaded.", 10s)) << child.Out();
    EXPECT_TRUE(child.WaitForOutput("\n127.0.0.1 ", 10s)) << child.Out();
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(30s), 0) << child.Err();
}

TEST_F(HeadlessReloadTest, HangUpReloadsTheSessionOnlyWhenItsFileChanged)
{
    CChildProcess child(TALVANE_BINARY, {"--headless", m_session.string(), "--for", "60"}, m_env,
                        (m_dir / "run2").string());
    ASSERT_TRUE(child.WaitForOutput("Data available for host 'localhost'", 30s)) << child.Err();

    // Unchanged file: the settings are read again, the host keeps running.
    child.Signal(SIGHUP);
    ASSERT_TRUE(child.WaitForOutput("Settings reloaded.", 10s)) << child.Out();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Count(child.Out(), "Host 'localhost' initializing"), 1u) << child.Out();
    EXPECT_EQ(child.Out().find("Session reloaded"), std::string::npos);

    // Changed file: the new session replaces the old one.
    WriteSession("127.0.0.1");
    child.Signal(SIGHUP);
    ASSERT_TRUE(child.WaitForOutput("Session reloaded: watching 1 host(s)", 10s)) << child.Out();
    EXPECT_TRUE(child.WaitForOutput("Added host '127.0.0.1'", 10s)) << child.Out();
    EXPECT_NE(child.Out().find("Removed host 'localhost'"), std::string::npos);
    // The new host connects (named by its reverse lookup once resolved).
    for (int i = 0; i < 300 && Count(child.Out(), "Data available for host") < 2; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Count(child.Out(), "Data available for host"), 2u) << child.Out();
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(30s), 0) << child.Err();
}

} // namespace
