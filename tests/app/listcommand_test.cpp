// talvane --list: the built program prints a session file's rules and hosts,
// and says plainly when a file is missing, no session, newer or damaged.

#include "persist/sessionfile.h"
#include "support/childprocess.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Several tests below edit this golden file's bytes and list the edited copy.
const std::string kGoldenPath = std::string(TALVANE_SOURCE_DIR) + "/tests/persist/data/golden.tvf";
const std::string kExamplePath = std::string(TALVANE_SOURCE_DIR) + "/examples/localhost.tvf";

using RunResult = ProgramResult;

class ListCommandTest : public ::testing::Test {
protected:
    // Binary mode writes the "\r\r\n" line ends of the edited files byte for byte.
    std::string WriteFile(const std::string& name, const std::string& bytes) const
    {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // Runs the built program with a private profile; no shell.
    RunResult Run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> words = {"--list"};
        words.insert(words.end(), args.begin(), args.end());
        return RunProgram(TALVANE_BINARY, words,
                          {{"XDG_CONFIG_HOME", (m_dir / "config").string()},
                           {"XDG_DATA_HOME", (m_dir / "data").string()}},
                          (m_dir / "run").string());
    }

    CTempDir m_tmp{"talvane-list"};
    const fs::path m_dir = m_tmp.Path();
};

TEST_F(ListCommandTest, PrintsRulesAndHostsOfTheGoldenFile)
{
    // The whole output is compared, so any change in wording, indentation or order fails here.
    const RunResult r = Run({kGoldenPath});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Session: " + kGoldenPath + "\n" +
                         R"(Rules: 2
  1. Trigger when 'Load' is above 90% for 5 minutes
     CPU rule, id 3f2b6c1e-8d4a-4c2b-9e7f-0a1b2c3d4e5f
  2. Trigger when 'Free' is below 10% for 30 seconds
     Disk Drive rule, id 7c9d0e1f-2a3b-4c5d-8e9f-a0b1c2d3e4f5
Hosts: 2
  1. server-01.example.org
     Login: user 'EXAMPLE\admin' with password
     Counter source: SNMP
     Triggers: active, 3
       CPU #0 (All): Trigger when 'Load' is above 90% for 5 minutes
       CPU #2: Trigger when 'Load' is above 90% for 5 minutes
       Disk Drive #1: Trigger when 'Free' is below 10% for 30 seconds
     Notifications: visual off, audio on, e-mail on (to Ops <ops@example.org>, "IT" it@example.org)
  2. 127.0.0.1
     Login: none
     Counter source: automatic
     Triggers: active, 1
       Memory: Trigger when 'Load' is above 90% for 5 minutes
     Notifications: visual on, audio off, e-mail off
)");
    // The password itself is never shown.
    EXPECT_EQ(r.out.find("s3cr"), std::string::npos);
}

TEST_F(ListCommandTest, PrintsClearConditions)
{
    std::string bytes = ReadFile(kGoldenPath);
    // find returns the first match, so only rule 1 gets the clear elements, inserted just before
    // its closing tag.
    const std::string end = "<DURATIONTYPE>1</DURATIONTYPE>\r\r\n</RULE>";
    const std::size_t at = bytes.find(end);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, end.size(),
                  "<DURATIONTYPE>1</DURATIONTYPE>\r\r\n<CLEARVALUE>75</CLEARVALUE>\r\r\n"
                  "<CLEARDURATION>30</CLEARDURATION>\r\r\n<CLEARDURATIONTYPE>0"
                  "</CLEARDURATIONTYPE>\r\r\n</RULE>");
    const RunResult r = Run({WriteFile("clear.tvf", bytes)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // CLEARVALUE 75 with CLEARDURATION 30 and CLEARDURATIONTYPE 0 must print "at or below 75% for
    // 30 seconds", placed between the trigger line and the rule's id line.
    EXPECT_NE(r.out.find("  1. Trigger when 'Load' is above 90% for 5 minutes\n"
                         "     Clear when at or below 75% for 30 seconds\n"
                         "     CPU rule, id "),
              std::string::npos)
        << r.out;
    // The search starts at rule 2's line, to show that a rule without clear elements prints no
    // clear line.
    EXPECT_EQ(r.out.find("Clear when", r.out.find("  2. ")), std::string::npos) << r.out;
}

TEST_F(ListCommandTest, PrintsMaintenanceWindows)
{
    std::string bytes = ReadFile(kGoldenPath);
    // The first "</HOST>" closes host 1, so the three windows go to server-01 only.
    const std::size_t at = bytes.find("</HOST>");
    ASSERT_NE(at, std::string::npos);
    bytes.insert(at,
                 "<MAINTENANCE><WINDOW>daily 22:00-02:00</WINDOW></MAINTENANCE>\r\r\n"
                 "<MAINTENANCE><WINDOW>weekly sat 01:30 - 02:30</WINDOW><MODE>1</MODE>"
                 "</MAINTENANCE>\r\r\n<MAINTENANCE><WINDOW>hourly</WINDOW></MAINTENANCE>\r\r\n");
    const RunResult r = Run({WriteFile("maintenance.tvf", bytes)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The second window is printed as "Sat 01:30-02:30", with the day capitalized and the blanks
    // around the dash removed. MODE 1 prints as pausing collection, while a window with no MODE
    // mutes notifications. "hourly" is still counted among the 3 but is marked as ignored.
    EXPECT_NE(r.out.find("e-mail on (to Ops <ops@example.org>, \"IT\" it@example.org)\n"
                         "     Maintenance windows: 3\n"
                         "       daily 22:00-02:00, mute notifications\n"
                         "       weekly Sat 01:30-02:30, pause collection\n"
                         "       hourly: not a window, ignored\n"
                         "  2. 127.0.0.1\n"),
              std::string::npos)
        << r.out;
    // Host 2 got no windows, so nothing about maintenance follows its line.
    EXPECT_EQ(r.out.find("Maintenance", r.out.find("  2. 127.0.0.1")), std::string::npos) << r.out;
}

// An exporter host prints its endpoint, not a code the list does not know.
TEST_F(ListCommandTest, PrintsTheExporterSource)
{
    const std::string golden = ReadFile(kGoldenPath);
    const std::size_t at = golden.find("<SOURCE>2</SOURCE>");
    ASSERT_NE(at, std::string::npos);
    const struct {
        const char* elements;
        const char* line;
    } cases[] = {
        {"<SOURCE>3</SOURCE>", "     Counter source: metric exporter, HTTP port 9100\n"},
        {"<SOURCE>3</SOURCE>\r\r\n<PORT>9200</PORT>\r\r\n<TLS>1</TLS>",
         "     Counter source: metric exporter, HTTPS port 9200\n"},
    };
    for (const auto& c : cases) {
        std::string bytes = golden;
        bytes.replace(at, std::string("<SOURCE>2</SOURCE>").size(), c.elements);
        const RunResult r = Run({WriteFile("exporter.tvf", bytes)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.elements << "\n" << r.out;
    }
}

// The host-down switch and the parent host, only for hosts that use them.
TEST_F(ListCommandTest, PrintsHostDownSwitchAndParentHost)
{
    const RunResult r =
        Run({std::string(TALVANE_SOURCE_DIR) + "/fuzz/corpus/sessionfile/parent-hosts.tvf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Both hosts of the corpus file use the switch: the first has a parent "router1", and the last
    // line of the output names the second one's parent.
    EXPECT_NE(r.out.find("Host down: notified\n     Parent host: router1\n  2. "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("Host down: notified\n     Parent host: server-01.example.org\n"))
        << r.out;
    const RunResult golden = Run({kGoldenPath});
    // The golden hosts use neither, so neither line appears for them.
    EXPECT_EQ(golden.out.find("Host down"), std::string::npos) << golden.out;
    EXPECT_EQ(golden.out.find("Parent host"), std::string::npos) << golden.out;
}

TEST_F(ListCommandTest, PrintsTheExampleSession)
{
    const RunResult r = Run({kExamplePath});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Checks single lines, not the whole output, so the test does not depend on the rest of the
    // example.
    for (const char* line : {
             "  1. Trigger when 'Load' is above 90% for 5 minutes\n",
             "  2. Trigger when 'Free' is below 10% for 1 minute\n",
             "  3. Trigger when 'Pagefile' is above 80% for 1 minute\n",
             "  1. localhost\n",
             "     Counter source: automatic\n",
             "     Triggers: active, 3\n",
             "       Memory: Trigger when 'Pagefile' is above 80% for 1 minute\n",
             "     Notifications: visual on, audio off, e-mail off\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST_F(ListCommandTest, UnusableFilesAreReportedWithAFailingExit)
{
    const std::string golden = ReadFile(kGoldenPath);
    // Cutting at the last "<TRIGGER>" leaves the second host unfinished, so only server-01 can be
    // listed.
    const std::string cut = golden.substr(0, golden.rfind("<TRIGGER>"));
    std::string newer = golden;
    newer.replace(newer.find("\"001\""), 5, "\"002\"");
    std::string hostile = golden;
    hostile.replace(hostile.find("127.0.0.1"), 9, "evil\x1b[2J");
    std::string garbage = golden;
    // The junk goes just before the last "<HOST>", so both rules and the first host are read
    // before it.
    garbage.insert(garbage.rfind("<HOST>"), "\x01<<&garbage&>>\r\r\n");
    SessionFileData many;
    many.m_nVersion = kSessionVersion;
    // One host more than kMaxSessionHosts. The expected "10000 of 10001" below follows from that
    // limit.
    many.m_aHosts.resize(kMaxSessionHosts + 1);
    std::string big = golden;
    // Padding with kMaxSessionFileBytes blanks puts the file over the size limit, whatever the
    // golden file's own length is.
    big.insert(big.rfind("</SESSION>"), std::string(kMaxSessionFileBytes, ' '));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string errPart; // in standard error
        std::string outPart; // in standard output ("" = nothing printed)
    };
    // Exit code 2 means wrong arguments, 1 means a file that cannot be used, and 3 means a file
    // read in part, with what was read still listed. The control-character case succeeds with 0.
    const Case cases[] = {
        {"no argument", {}, 2, "Usage: talvane --list SESSION.tvf", ""},
        {"two arguments", {kGoldenPath, kGoldenPath}, 2, "Usage:", ""},
        {"missing file", {(m_dir / "none.tvf").string()}, 1, "cannot open", ""},
        {"a folder", {m_dir.string()}, 1, "cannot open", ""},
        {"no session", {WriteFile("notes.tvf", "<NOTES/>")}, 1, "is not a session file", ""},
        {"binary",
         {WriteFile("bin.tvf", std::string("\0\1\2\xff\xfe", 5))},
         1,
         "is not a session file",
         ""},
        {"newer",
         {WriteFile("newer.tvf", newer)},
         1,
         "created with a newer version of Talvane. Download",
         ""},
        {"too large",
         {WriteFile("big.tvf", big)},
         1,
         "larger than " + std::to_string(kMaxSessionFileBytes) + " bytes",
         ""},
        // Read in part: what was read is listed, exit code 3.
        {"cut short",
         {WriteFile("cut.tvf", cut)},
         3,
         "is damaged or cut short",
         "Hosts: 1\n  1. server-01.example.org\n"},
        {"garbage in the middle",
         {WriteFile("garbage.tvf", garbage)},
         3,
         "2 of 2 rules and 1 of 2 hosts were read, up to line",
         "Hosts: 1\n  1. server-01.example.org\n"},
        {"more hosts than can be read",
         {WriteFile("many.tvf", FormatSessionFileBytes(many))},
         3,
         "0 of 0 rules and 10000 of 10001 hosts were read",
         "Hosts: 10000\n"},
        {"control characters", {WriteFile("hostile.tvf", hostile)}, 0, "", "  2. evil\\x1B[2J\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.errPart.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        }
        if (c.outPart.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(c.outPart), std::string::npos) << r.out;
        }
        // In every case, the escape byte never reaches standard output. The hostile host name is
        // printed as the text "\x1B".
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    }
}

} // namespace
