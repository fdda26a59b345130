// The session and its file: the bytes the writer puts on disk (a hand-made
// golden file and the shipped example session), the line ends the reader
// takes, hidden passwords, the counter source, the version check, damaged
// files, and the File-menu flows with their questions.
//
// Set TALVANE_WRITE_EXAMPLES=1 to (re)write examples/localhost.tvf from the
// session built below before it is compared.

#include "engine/maintenance.h"
#include "persist/session.h"
#include "persist/sessionfile.h"
#include "persist/xmldocument.h"
#include "support/scriptedprompt.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One private settings profile per process (the settings store takes its
// folder from XDG_CONFIG_HOME when it first opens).
const CIsolatedProfile g_profile("talvane-session");

// A hand-made fixture in the test data folder the build names; the writer must reproduce it byte
// for byte.
const std::string kGoldenPath = std::string(TALVANE_TEST_DATA) + "/golden.tvf";
// Read from the source tree, so the comparison checks the file that ships.
const std::string kExamplePath = std::string(TALVANE_SOURCE_DIR) + "/examples/localhost.tvf";

// Binary mode lets the "\r\r\n" line ends reach the comparisons exactly as they are on disk. A
// file that cannot be opened gives an empty string.
std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binary and truncating, so the file holds exactly `bytes` with no line-end translation.
void WriteBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Replaces every occurrence and resumes the search just past the inserted text, so a replacement
// that contains `from` is not replaced again. For example, Replace("a\r\r\nb", "\r\r\n", "\r\n")
// replaces at offset 1, gives "a\r\nb" and searches again from offset 3.
std::string Replace(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The example session: this computer, watched through the automatic
// counter source, with three rules and visual notifications.
void BuildExampleSession(CSession& session)
{
    // Fixed ids keep the written bytes the same on every run, and the triggers below name their
    // rules by them.
    const std::string load = "5d0c8a52-7e1f-4b3a-9c64-1f2e3d4c5b6a";
    const std::string disk = "a8e3f1c0-2b4d-4e6f-8a1c-3d5e7f9b0c2e";
    const std::string pagefile = "c4b2a0e8-6d1f-4a3c-b5e7-9f0d2c4e6a8b";
    session.AddRule(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 5, DT_MINUTES, load);
    session.AddRule(RT_DISK, CT_FREE, RD_BELOW, 10, VT_PERCENT, 1, DT_MINUTES, disk);
    session.AddRule(RT_MEMORY, CT_PAGEFILE, RD_ABOVE, 80, VT_PERCENT, 1, DT_MINUTES, pagefile);

    CHost host;
    // No login, so the example carries no user name or password.
    host.Setup("localhost", "", "", false);
    host.SetCounterSource(counters::Source::Automatic);
    // Triggers are on, and each trigger below names its rule by one of the ids above.
    host.m_bTriggersActive = 1;
    host.AddTrigger(RT_CPU, 0, load);
    host.AddTrigger(RT_DISK, 0, disk);
    host.AddTrigger(RT_MEMORY, 0, pagefile);
    // All three switches are set explicitly, so the example does not depend on a new host's
    // defaults.
    host.m_notification.m_bVisual = true;
    host.m_notification.m_bAudio = false;
    host.m_notification.m_bEmail = false;
    session.AddHost(host);
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable buffer. Each
        // test gets a fresh folder under the profile root.
        std::string pattern = (g_profile.Root() / "case-XXXXXX").string();
        m_dir = mkdtemp(pattern.data());
    }
    void TearDown() override
    {
        std::error_code ec;
        // The owner gets full rights on the folder first so remove_all can enter and empty it.
        // Failures land in ec and are not thrown.
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_dir, ec);
    }
    // Every file a test writes is named through here, inside the case folder.
    std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }

    // The live session with the golden file opened; no questions asked.
    void OpenGolden()
    {
        // A fatal assertion here ends only this helper, not the calling test.
        ASSERT_EQ(m_live.Open(kGoldenPath), 0);
        // A freshly opened file must not count as modified, or the later flows would meet a save
        // question they queued no answer for.
        ASSERT_FALSE(m_live.IsModified());
    }

    fs::path m_dir;
    CScriptedPrompt m_prompt;
    CSession m_saved;
    // m_live takes the address of m_saved, which is declared above it so that it is constructed
    // first. The File-menu tests drive m_live and read m_prompt.
    CSession m_live{&m_saved};
};

// --- bytes on disk ----------------------------------------------------------------

TEST_F(SessionTest, ExampleSessionIsWhatTheProgramWrites)
{
    // A session of its own, so saving it leaves the fixture's sessions alone.
    CSession session;
    BuildExampleSession(session);
    session.SetFileName(PathOf("localhost.tvf"));
    ASSERT_EQ(session.Save(), 0);
    const std::string written = ReadBytes(PathOf("localhost.tvf"));
    if (std::getenv("TALVANE_WRITE_EXAMPLES") != nullptr) {
        fs::create_directories(fs::path(kExamplePath).parent_path());
        WriteBytes(kExamplePath, written);
    }
    // The shipped file must equal what the writer produces now. Any change in the written bytes
    // shows up here until the example is rewritten.
    EXPECT_EQ(ReadBytes(kExamplePath), written);

    // Reading the example back must give what BuildExampleSession put in. The rule texts are made
    // from the numbers, so a duration of 1 reads "1 minute" and 5 reads "5 minutes".
    ASSERT_EQ(m_live.Open(kExamplePath), 0);
    const std::vector<CRule> rules = m_live.GetRules().Snapshot();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].m_strText, "Trigger when 'Load' is above 90% for 5 minutes");
    EXPECT_EQ(rules[1].m_strText, "Trigger when 'Free' is below 10% for 1 minute");
    EXPECT_EQ(rules[2].m_strText, "Trigger when 'Pagefile' is above 80% for 1 minute");
    ASSERT_EQ(m_live.GetHostCount(), 1);
    const CHost& host = *m_live.GetHost(0);
    EXPECT_EQ(host.GetHostName(), "localhost");
    EXPECT_EQ(host.GetCounterSource(), counters::Source::Automatic);
    EXPECT_FALSE(host.IsLoginActive());
    EXPECT_NE(host.m_bTriggersActive.load(), 0);
    EXPECT_EQ(host.GetNumberOfTriggers(), 3);
    EXPECT_TRUE(host.m_notification.m_bVisual);
    EXPECT_FALSE(host.m_notification.m_bEmail);
}

TEST_F(SessionTest, GoldenFileLoadsAndSavesBackByteForByte)
{
    OpenGolden();
    // Opening by path records that path as the session's file name.
    EXPECT_EQ(m_live.GetFileName(), kGoldenPath);

    // The golden rules come in file order; the second one's duration is in seconds.
    const std::vector<CRule> rules = m_live.GetRules().Snapshot();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].m_strId, "3f2b6c1e-8d4a-4c2b-9e7f-0a1b2c3d4e5f");
    EXPECT_EQ(rules[0].m_strText, "Trigger when 'Load' is above 90% for 5 minutes");
    EXPECT_EQ(rules[1].m_strText, "Trigger when 'Free' is below 10% for 30 seconds");

    ASSERT_EQ(m_live.GetHostCount(), 2);
    const CHost& first = *m_live.GetHost(0);
    EXPECT_EQ(first.GetHostName(), "server-01.example.org");
    // The C++ escape stands for a single backslash, as in a domain login.
    EXPECT_EQ(first.GetUserName(), "EXAMPLE\\admin");
    // A password with XML special characters, read back from its hidden form in the file.
    EXPECT_EQ(first.GetPassword(), "s3cr&t<pw>");
    EXPECT_TRUE(first.IsLoginActive());
    // The first host has a SOURCE element, read as SNMP.
    EXPECT_EQ(first.GetCounterSource(), counters::Source::Snmp);
    EXPECT_EQ(first.m_view.m_nComboCpu, 2);
    EXPECT_EQ(first.m_view.m_nComboProcesses, 3);
    EXPECT_EQ(first.GetNumberOfTriggers(), 3);
    EXPECT_TRUE(first.m_notification.m_bAudio);
    EXPECT_FALSE(first.m_notification.m_bVisual);
    // Recipients keep their display names and quotes as written.
    EXPECT_EQ(first.m_notification.GetEmailRecipients(),
              "Ops <ops@example.org>, \"IT\" it@example.org");
    // No SOURCE element: automatic.
    const CHost& second = *m_live.GetHost(1);
    EXPECT_EQ(second.GetCounterSource(), counters::Source::Automatic);
    EXPECT_EQ(second.GetPassword(), "");
    // A stored value of 2 is kept as it is, not folded to 1.
    EXPECT_EQ(second.m_bTriggersActive.load(), 2);

    const std::string copy = PathOf("copy.tvf");
    // Saving under another name leaves the golden file itself untouched.
    m_live.SetFileName(copy);
    ASSERT_EQ(m_live.Save(), 0);
    // The writer reproduces the hand-made file byte for byte, line ends included.
    EXPECT_EQ(ReadBytes(copy), ReadBytes(kGoldenPath));
    // Neither opening nor saving asked anything.
    EXPECT_TRUE(m_prompt.Questions().empty());
}

// A clear condition is stored as three elements after DURATIONTYPE, only in
// rules that have one; removing it gives the file without them again.
TEST_F(SessionTest, ClearConditionSurvivesSaveAndOpenAndGoesWithoutATrace)
{
    OpenGolden();
    const std::string golden = ReadBytes(kGoldenPath);
    // A copy of the first rule, which is changed and then put back through Replace.
    CRule rule = *m_live.GetRules().RuleAt(0);
    // Two minutes, read back below as 120 seconds.
    rule.SetClear(75, 2, DT_MINUTES);
    ASSERT_EQ(m_live.GetRules().Replace(0, rule), 0);
    // Replacing a rule counts as a change to the session.
    EXPECT_TRUE(m_live.IsModified());

    const std::string path = PathOf("clear.tvf");
    m_live.SetFileName(path);
    ASSERT_EQ(m_live.Save(), 0);
    const std::string written = ReadBytes(path);
    // The pattern matches only a rule that another RULE follows, so only the first of the two
    // rules gains the three elements. DT_MINUTES is written as CLEARDURATIONTYPE 1.
    EXPECT_EQ(written,
              Replace(golden, "<DURATIONTYPE>1</DURATIONTYPE>\r\r\n</RULE>\r\r\n<RULE>",
                      "<DURATIONTYPE>1</DURATIONTYPE>\r\r\n<CLEARVALUE>75</CLEARVALUE>"
                      "\r\r\n<CLEARDURATION>2</CLEARDURATION>\r\r\n"
                      "<CLEARDURATIONTYPE>1</CLEARDURATIONTYPE>\r\r\n</RULE>\r\r\n<RULE>"));
    EXPECT_NE(written, golden);

    // Opening the saved file replaces the session held in m_live.
    ASSERT_EQ(m_live.Open(path), 0);
    const std::vector<CRule> rules = m_live.GetRules().Snapshot();
    ASSERT_EQ(rules.size(), 2u);
    // The rule read back equals the one put in, clear condition included.
    EXPECT_TRUE(rules[0] == rule);
    EXPECT_EQ(rules[0].m_nClearThreshold, 75u);
    EXPECT_EQ(rules[0].m_nClearDurationSeconds, 120);
    EXPECT_FALSE(rules[1].m_bClear);
    // A second save of the reopened file gives the same bytes.
    ASSERT_EQ(m_live.Save(), 0);
    EXPECT_EQ(ReadBytes(path), written);

    // Taking the clear condition away leaves no empty element behind: the file is the golden one
    // again.
    rule.RemoveClear();
    ASSERT_EQ(m_live.GetRules().Replace(0, rule), 0);
    ASSERT_EQ(m_live.Save(), 0);
    EXPECT_EQ(ReadBytes(path), golden);
}

// Maintenance windows are stored as MAINTENANCE elements at the end of their
// host, only in hosts that have some; a window that does not read is left
// out; removing them gives the file without them again.
TEST_F(SessionTest, MaintenanceWindowsSurviveSaveAndOpenAndGoWithoutATrace)
{
    OpenGolden();
    const std::string golden = ReadBytes(kGoldenPath);
    CMaintenanceWindow daily;
    ASSERT_TRUE(ParseMaintenanceWindow("daily 22:00-02:00", daily));
    CMaintenanceWindow weekly;
    // The mode is set before parsing; the daily window above keeps the default mode.
    weekly.nMode = MM_PAUSE;
    ASSERT_TRUE(ParseMaintenanceWindow("weekly Sun,Sat 01:30-02:30", weekly));
    // Two windows go on the first host only, and setting them marks the session modified.
    m_live.GetHost(0)->m_maintenance.Set({daily, weekly});
    EXPECT_TRUE(m_live.IsModified());

    const std::string path = PathOf("maintenance.tvf");
    m_live.SetFileName(path);
    ASSERT_EQ(m_live.Save(), 0);
    const std::string written = ReadBytes(path);
    std::string expected = golden;
    // The first "</HOST>" closes the first host, so the windows go just before it.
    const std::size_t end = expected.find("</HOST>");
    ASSERT_NE(end, std::string::npos);
    // The daily window, in the default mode, is written without MODE, while MM_PAUSE is written as
    // MODE 1.
    expected.insert(end, "<MAINTENANCE>\r\r\n<WINDOW>daily 22:00-02:00</WINDOW>\r\r\n"
                         "</MAINTENANCE>\r\r\n<MAINTENANCE>\r\r\n"
                         "<WINDOW>weekly Sun,Sat 01:30-02:30</WINDOW>\r\r\n<MODE>1</MODE>\r\r\n"
                         "</MAINTENANCE>\r\r\n");
    EXPECT_EQ(written, expected);

    ASSERT_EQ(m_live.Open(path), 0);
    // The windows read back in the order they were written.
    const std::vector<CMaintenanceWindow> read = m_live.GetHost(0)->m_maintenance.Get();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], daily);
    EXPECT_EQ(read[1], weekly);
    // The second host had no windows and reads back with none.
    EXPECT_TRUE(m_live.GetHost(1)->m_maintenance.Empty());

    // With an hour of 25 the first window no longer reads. Open drops it and keeps the weekly one,
    // now at index 0.
    WriteBytes(path, Replace(written, "daily 22:00-02:00", "daily 25:00-02:00"));
    ASSERT_EQ(m_live.Open(path), 0);
    ASSERT_EQ(m_live.GetHost(0)->m_maintenance.Get().size(), 1u);
    EXPECT_EQ(m_live.GetHost(0)->m_maintenance.Get()[0], weekly);

    // Clearing the windows and saving gives the golden bytes again.
    m_live.GetHost(0)->m_maintenance.Set({});
    ASSERT_EQ(m_live.Save(), 0);
    EXPECT_EQ(ReadBytes(path), golden);
}

// The host-down switch and the parent host are stored after the existing
// elements of their host, only when used; clearing them gives the file
// without them again, and an older reader skips them (UnknownElementsAreSkipped).
TEST_F(SessionTest, HostDownSwitchAndParentSurviveSaveAndOpenAndGoWithoutATrace)
{
    OpenGolden();
    const std::string golden = ReadBytes(kGoldenPath);
    CHost* second = m_live.GetHost(1);
    // Both values are set on the second host, the last one in the file, so the new elements sit
    // just before the session's end tag.
    second->m_bHostDownAlerts = 1;
    second->m_strParent = "server-01.example.org";
    EXPECT_TRUE(m_live.IsModified());

    const std::string path = PathOf("hostdown.tvf");
    m_live.SetFileName(path);
    ASSERT_EQ(m_live.Save(), 0);
    const std::string written = ReadBytes(path);
    EXPECT_EQ(written, Replace(golden, "</NOTIFICATION>\r\r\n</HOST>\r\r\n</SESSION>",
                               "</NOTIFICATION>\r\r\n<HOSTDOWN>1</HOSTDOWN>\r\r\n"
                               "<PARENT>server-01.example.org</PARENT>\r\r\n</HOST>\r\r\n"
                               "</SESSION>"));

    ASSERT_EQ(m_live.Open(path), 0);
    EXPECT_EQ(m_live.GetHost(1)->m_bHostDownAlerts, 1);
    EXPECT_EQ(m_live.GetHost(1)->m_strParent, "server-01.example.org");
    // The first host was not changed and reads back with the defaults.
    EXPECT_EQ(m_live.GetHost(0)->m_bHostDownAlerts, 0);
    EXPECT_EQ(m_live.GetHost(0)->m_strParent, "");
    ASSERT_EQ(m_live.Save(), 0);
    // Saving the reopened file gives the same bytes.
    EXPECT_EQ(ReadBytes(path), written);

    // With both cleared, the file goes back to the golden bytes.
    m_live.GetHost(1)->m_bHostDownAlerts = 0;
    m_live.GetHost(1)->m_strParent.clear();
    ASSERT_EQ(m_live.Save(), 0);
    EXPECT_EQ(ReadBytes(path), golden);
}

// Elements the reader does not know (from a later version of the format) are
// skipped wherever they stand, and a reader that knows no clear condition
// reads a file with one as the same rule without it.
TEST_F(SessionTest, UnknownElementsAreSkipped)
{
    const std::string golden = ReadBytes(kGoldenPath);
    SessionFileData expected;
    // The golden file read unchanged is the reference for what the altered text must give.
    ASSERT_EQ(ReadSessionText(CXmlDocument::FromTextModeFile(golden), expected), kSessionReadOk);

    // Inside every rule this adds an unknown element with a child, and a lone CLEARDURATION
    // without its two partners. The rules must still equal those read from the golden file.
    std::string later = Replace(golden, "</DURATIONTYPE>",
                                "</DURATIONTYPE><LATER><NESTED>1</NESTED></LATER>"
                                "<CLEARDURATION>9</CLEARDURATION>");
    // An unknown self-closing element with an attribute, at the start of every host.
    later = Replace(later, "<HOSTNAME>", "<LATERHOST a=\"1\"/><HOSTNAME>");
    // WINDOW is a known name inside MAINTENANCE, but after RULEID it must be skipped as well.
    later = Replace(later, "</RULEID>", "</RULEID><WINDOW>x</WINDOW>");
    // An unknown element directly under the root, before the first rule.
    later = Replace(later, "<SESSION version=\"001\">", "<SESSION version=\"001\"><SETTING/>");
    SessionFileData data;
    ASSERT_EQ(ReadSessionText(CXmlDocument::FromTextModeFile(later), data), kSessionReadOk);
    // Skipped elements do not make the read count as incomplete.
    EXPECT_FALSE(data.m_bIncomplete);
    EXPECT_EQ(data.m_aRules, expected.m_aRules);
    EXPECT_EQ(data.m_aHosts, expected.m_aHosts);
}

TEST_F(SessionTest, EmptySessionIsDeclarationAndEmptyRoot)
{
    m_live.SetFileName(PathOf("empty.tvf"));
    ASSERT_EQ(m_live.Save(), 0);
    // Even an empty session is written with the declaration and "\r\r\n" line ends.
    EXPECT_EQ(ReadBytes(PathOf("empty.tvf")),
              "<?xml version=\"1.0\"?>\r\r\n<SESSION version=\"001\"/>\r\r\n");
}

TEST_F(SessionTest, EveryLineEndingLoadsTheSameSession)
{
    const std::string golden = ReadBytes(kGoldenPath);
    SessionFileData expected;
    {
        std::string text;
        // The reference is read through ReadSessionFile, just as the files below are.
        ASSERT_EQ(ReadSessionFile(kGoldenPath, text), 0);
        ASSERT_EQ(ReadSessionText(text, expected), kSessionReadOk);
        ASSERT_FALSE(expected.m_bIncomplete);
    }
    // Each form is made from the one before: "\r\r\n" becomes "\r\n", and then "\r\n" becomes
    // "\n".
    const std::string crlf = Replace(golden, "\r\r\n", "\r\n");
    const std::string lf = Replace(crlf, "\r\n", "\n");
    // Each line-end form must give the same data as the golden read, with nothing marked missing.
    for (const auto& [name, bytes] : {std::pair{"crcrlf", golden}, {"crlf", crlf}, {"lf", lf}}) {
        SCOPED_TRACE(name);
        const std::string path = PathOf(std::string(name) + ".tvf");
        WriteBytes(path, bytes);
        std::string text;
        ASSERT_EQ(ReadSessionFile(path, text), 0);
        SessionFileData data;
        ASSERT_EQ(ReadSessionText(text, data), kSessionReadOk);
        EXPECT_FALSE(data.m_bIncomplete);
        EXPECT_EQ(data.m_aRules, expected.m_aRules);
        EXPECT_EQ(data.m_aHosts, expected.m_aHosts);
        // And a session opened from it writes the canonical bytes again.
        ASSERT_EQ(m_live.Open(path), 0);
        m_live.SetFileName(PathOf("out.tvf"));
        ASSERT_EQ(m_live.Save(), 0);
        // Whatever line ends the file had, saving writes the golden "\r\r\n" form.
        EXPECT_EQ(ReadBytes(PathOf("out.tvf")), golden);
    }
}

// --- passwords and counter source -----------------------------------------------------

TEST_F(SessionTest, PasswordsSurviveSaveAndOpen)
{
    struct Case {
        std::string host;
        std::string user;
        std::string password;
    };
    // An empty password, an address with no user, no host name, non-ASCII and XML special
    // characters, a long password, and control and high bytes: each must read back unchanged.
    const Case cases[] = {
        {"alpha", "admin", ""},
        {"alpha", "admin", "secret"},
        {"10.0.0.7", "", "p"},
        {"", "", "no host"},
        {"host.example.org", "DOMAIN\\Jörg", "Pässwörd <&> \"'"},
        {"h", "u", std::string(300, 'x')},
        {"server", "root", "\x01\x7f\xff binary"},
    };
    for (const Case& c : cases) {
        const std::string& password = c.password;
        SCOPED_TRACE(c.host + " / " + c.user);
        CSession session;
        CHost host;
        // The fourth argument switches the login on in every case, so the password field is
        // written each time.
        host.Setup(c.host, c.user, password, true);
        session.AddHost(host);
        session.SetFileName(PathOf("pw.tvf"));
        ASSERT_EQ(session.Save(), 0);

        const std::string bytes = ReadBytes(PathOf("pw.tvf"));
        if (password.empty()) {
            // An empty password is still written, in the fixed hidden form of nothing.
            EXPECT_NE(bytes.find("<PASSWORD>AA==</PASSWORD>"), std::string::npos);
        } else {
            // The password's bytes never appear in the file as they are.
            EXPECT_EQ(bytes.find(password), std::string::npos) << "password in clear";
        }

        // Opening replaces whatever m_live held from the case before.
        ASSERT_EQ(m_live.Open(PathOf("pw.tvf")), 0);
        ASSERT_EQ(m_live.GetHostCount(), 1);
        EXPECT_EQ(m_live.GetHost(0)->GetHostName(), c.host);
        EXPECT_EQ(m_live.GetHost(0)->GetUserName(), c.user);
        EXPECT_EQ(m_live.GetHost(0)->GetPassword(), password);
    }
}

// A session that keeps a password is readable by its owner only, whether the
// file is new or had wider rights; other files keep their mode.
TEST_F(SessionTest, FilesWithAPasswordAreOwnerOnly)
{
    struct Case {
        const char* name;
        std::string password;
        std::optional<fs::perms> existing;
        unsigned mode;
    };
    const Case cases[] = {
        {"new, password", "secret", std::nullopt, 0600},
        {"new, none", "", std::nullopt, 0644},
        {"world-readable, password", "secret", fs::perms(0644), 0600},
        {"group-writable, password", "secret", fs::perms(0664), 0600},
        {"group-readable, none", "", fs::perms(0640), 0640},
    };
    // A fixed umask makes a new file without a password come out as 0644, whatever the caller's
    // umask. The old mask is put back at the end.
    const mode_t savedMask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf(std::string(c.name) + ".tvf");
        if (c.existing) {
            // The file exists beforehand with the given mode, so Save has to change, or keep, an
            // existing mode.
            std::ofstream(path) << "x";
            fs::permissions(path, *c.existing);
        }
        CSession session;
        CHost host;
        // The login is on only when there is a password.
        host.Setup("alpha", "admin", c.password, !c.password.empty());
        session.AddHost(host);
        session.SetFileName(path);
        ASSERT_EQ(session.Save(), 0);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask keeps the permission, set-id and sticky bits and drops the file type.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    ::umask(savedMask);
}

TEST(HiddenPasswordTest, RoundTripsAndDependsOnNames)
{
    // The empty password has a fixed hidden form, and that form reads back as empty.
    EXPECT_EQ(ScramblePassword("", "db1", "admin"), "AA==");
    EXPECT_EQ(UnscramblePassword("AA==", "db1", "admin"), "");

    struct Case {
        std::string password, host, user;
    };
    // "db1" + "admin" sum to 0x5B9: mask 0xB9, which the last password holds.
    const Case cases[] = {
        {"secret", "db1", "admin"},
        {"p\xC3\xA4ss w0rd!", "server.example", ""},
        {std::string("\xB9x\xB9", 3), "db1", "admin"},
        {"longer password with many bytes", "", ""},
    };
    for (const Case& c : cases) {
        const std::string hidden = ScramblePassword(c.password, c.host, c.user);
        // Hidden text always comes in whole groups of four characters, as base64 does.
        EXPECT_EQ(hidden.size() % 4, 0u);
        EXPECT_EQ(UnscramblePassword(hidden, c.host, c.user), c.password);
        if (!c.password.empty()) {
            // Another host name gives another result, so a hidden password is tied to the names it
            // was saved with.
            EXPECT_NE(UnscramblePassword(hidden, c.host + "x", c.user), c.password);
        }
    }
    // One character, three padding characters, characters outside the alphabet, padding followed
    // by data, and a trailing newline: each gives an empty password.
    for (const char* bad : {"A", "A===", "@@@@", "AA=A", "QUJD\n"})
        EXPECT_EQ(UnscramblePassword(bad, "db1", "admin"), "") << bad;
}

TEST_F(SessionTest, HostNameIsPartOfThePasswordMask)
{
    // Same bytes, another host name in the file: another password.
    const std::string renamed =
        Replace(ReadBytes(kGoldenPath), "server-01.example.org", "server-02.example.org");
    // Every occurrence of the name is changed, so the hidden password is read with another name in
    // the mask.
    WriteBytes(PathOf("renamed.tvf"), renamed);
    ASSERT_EQ(m_live.Open(PathOf("renamed.tvf")), 0);
    // Only a difference is checked; what the wrong name yields is left open.
    EXPECT_NE(m_live.GetHost(0)->GetPassword(), "s3cr&t<pw>");
}

TEST_F(SessionTest, PasswordTextThatIsNoBase64GivesNoPassword)
{
    // The first host's stored password text is swapped for characters that base64 does not use.
    const std::string bad = Replace(ReadBytes(kGoldenPath), "VRVFVABSGlZRGAA=", "not*base64!");
    WriteBytes(PathOf("bad.tvf"), bad);
    // The file still opens; only that one password is lost.
    ASSERT_EQ(m_live.Open(PathOf("bad.tvf")), 0);
    EXPECT_EQ(m_live.GetHost(0)->GetPassword(), "");
}

TEST_F(SessionTest, CounterSourceIsStoredOnlyWhenForced)
{
    // The stored numbers are the file format: they never change.
    const std::pair<counters::Source, const char*> cases[] = {
        {counters::Source::Automatic, ""},
        {counters::Source::Local, "1"},
        {counters::Source::Snmp, "2"},
        {counters::Source::Exporter, "3"},
    };
    for (const auto& [source, number] : cases) {
        SCOPED_TRACE(number);
        CSession session;
        CHost host;
        host.Setup("alpha", "", "", false);
        host.SetCounterSource(source);
        session.AddHost(host);
        session.SetFileName(PathOf("source.tvf"));
        ASSERT_EQ(session.Save(), 0);
        const std::string bytes = ReadBytes(PathOf("source.tvf"));
        // The first SOURCE element, if there is one.
        const std::size_t at = bytes.find("<SOURCE>");
        if (source == counters::Source::Automatic) {
            EXPECT_EQ(at, std::string::npos);
        } else {
            // After NOTIFICATION, the last child of HOST.
            EXPECT_GT(at, bytes.find("</NOTIFICATION>"));
            // From SOURCE to the end of the file, nothing may follow but the closing tags.
            EXPECT_EQ(bytes.substr(at), std::string("<SOURCE>") + number +
                                            "</SOURCE>\r\r\n</HOST>\r\r\n</SESSION>\r\r\n");
        }
        // Reading back gives the source that was set; a missing element reads as Automatic.
        ASSERT_EQ(m_live.Open(PathOf("source.tvf")), 0);
        EXPECT_EQ(m_live.GetHost(0)->GetCounterSource(), source);
    }
}

TEST_F(SessionTest, ExporterPortAndHttpsAreStoredOnlyWhenNotTheDefault)
{
    struct Case {
        counters::Source source;
        int port;
        bool tls;
        const char* tail; // what follows NOTIFICATION
    };
    // Port 9100 without TLS writes neither PORT nor TLS. A non-exporter host writes neither,
    // whatever its settings.
    const Case cases[] = {
        {counters::Source::Exporter, 9100, false, "<SOURCE>3</SOURCE>\r\r\n</HOST>"},
        {counters::Source::Exporter, 9182, false,
         "<SOURCE>3</SOURCE>\r\r\n<PORT>9182</PORT>\r\r\n</HOST>"},
        {counters::Source::Snmp, 9182, false,
         "<SOURCE>2</SOURCE>\r\r\n</HOST>"}, // no exporter, no port
        {counters::Source::Exporter, 9100, true,
         "<SOURCE>3</SOURCE>\r\r\n<TLS>1</TLS>\r\r\n</HOST>"},
        {counters::Source::Exporter, 9443, true,
         "<SOURCE>3</SOURCE>\r\r\n<PORT>9443</PORT>\r\r\n<TLS>1</TLS>\r\r\n</HOST>"},
        {counters::Source::Snmp, 9100, true,
         "<SOURCE>2</SOURCE>\r\r\n</HOST>"}, // no exporter, no TLS
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        CSession session;
        CHost host;
        host.Setup("alpha", "", "", false);
        host.SetCounterSource(c.source);
        host.SetExporterPort(c.port);
        host.SetExporterTls(c.tls);
        session.AddHost(host);
        session.SetFileName(PathOf("port.tvf"));
        ASSERT_EQ(session.Save(), 0);
        const std::string bytes = ReadBytes(PathOf("port.tvf"));
        const std::size_t at = bytes.find("<SOURCE>");
        ASSERT_NE(at, std::string::npos);
        // Only as many bytes as the expected tail are compared, starting at SOURCE.
        EXPECT_EQ(bytes.substr(at, std::string(c.tail).size()), c.tail);
        ASSERT_EQ(m_live.Open(PathOf("port.tvf")), 0);
        EXPECT_EQ(m_live.GetHost(0)->GetCounterSource(), c.source);
        // The port is checked only for exporter hosts, since other hosts store none.
        if (c.source == counters::Source::Exporter) {
            EXPECT_EQ(m_live.GetHost(0)->GetExporterPort(), c.port);
        }
        // TLS reads back on only for an exporter host that has it on. An SNMP host set with TLS
        // reads it back off, because nothing was written for it.
        EXPECT_EQ(m_live.GetHost(0)->GetExporterTls(),
                  c.source == counters::Source::Exporter && c.tls);
    }
}

// The webhook and program switches: WEBHOOK and PROGRAM after the other
// children of HOST, each only when on; a host with neither is written as
// before.
TEST_F(SessionTest, WebhookAndProgramSwitchesAreStoredOnlyWhenOn)
{
    struct Case {
        bool webhook, program;
        const char* tail; // what follows NOTIFICATION
    };
    const Case cases[] = {
        {false, false, "</HOST>"},
        {true, false, "<WEBHOOK>1</WEBHOOK>\r\r\n</HOST>"},
        {false, true, "<PROGRAM>1</PROGRAM>\r\r\n</HOST>"},
        {true, true, "<WEBHOOK>1</WEBHOOK>\r\r\n<PROGRAM>1</PROGRAM>\r\r\n</HOST>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        CSession session;
        CHost host;
        host.Setup("alpha", "", "", false);
        host.m_notification.m_bWebhook = c.webhook;
        host.m_notification.m_bProgram = c.program;
        session.AddHost(host);
        session.SetFileName(PathOf("switches.tvf"));
        ASSERT_EQ(session.Save(), 0);
        const std::string bytes = ReadBytes(PathOf("switches.tvf"));
        const std::size_t at = bytes.find("</NOTIFICATION>\r\r\n");
        ASSERT_NE(at, std::string::npos);
        // 18 is the length of "</NOTIFICATION>\r\r\n", 15 characters of tag and 3 of line end, so
        // the rest starts right after it.
        EXPECT_EQ(bytes.substr(at + 18), std::string(c.tail) + "\r\r\n</SESSION>\r\r\n");
        ASSERT_EQ(m_live.Open(PathOf("switches.tvf")), 0);
        // The switches are atomics, read here with load().
        EXPECT_EQ(m_live.GetHost(0)->m_notification.m_bWebhook.load(), c.webhook);
        EXPECT_EQ(m_live.GetHost(0)->m_notification.m_bProgram.load(), c.program);
    }
}

// --- version, damage ---------------------------------------------------------------

TEST_F(SessionTest, NewerVersionIsRefusedAndTheCurrentSessionStays)
{
    struct Case {
        const char* rootTag;
        bool accepted;
    };
    // Versions above the current one are refused; an older version, or none at all, is read.
    const Case cases[] = {
        {"<SESSION version=\"002\">", false},
        {"<SESSION version=\"10\">", false},
        {"<SESSION version=\"001\">", true},
        {"<SESSION version=\"000\">", true},
        {"<SESSION>", true},
    };
    const std::string golden = ReadBytes(kGoldenPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rootTag);
        // The example session is opened first, so each case can show that a refused file leaves it
        // in place.
        ASSERT_EQ(m_live.Open(kExamplePath), 0);
        const std::string path = PathOf("version.tvf");
        WriteBytes(path, Replace(golden, "<SESSION version=\"001\">", c.rootTag));
        // The count of questions before this Open, so that only the questions it asks are looked
        // at.
        const std::size_t asked = m_prompt.Questions().size();

        const int result = m_live.Open(path);
        if (c.accepted) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(m_live.GetFileName(), path);
            EXPECT_EQ(m_live.GetHostCount(), 2);
            EXPECT_EQ(m_prompt.Questions().size(), asked);
        } else {
            // Refused: -1, one error box with the newer-version text, and the example session
            // still in place with its 1 host and 3 rules.
            EXPECT_EQ(result, -1);
            ASSERT_EQ(m_prompt.Questions().size(), asked + 1);
            const CScriptedPrompt::Question q = m_prompt.Questions().back();
            EXPECT_EQ(q.text, kTextNewerVersion);
            EXPECT_EQ(q.flags, platform::MB_OK | platform::MB_ICONERROR);
            EXPECT_EQ(m_live.GetFileName(), kExamplePath);
            EXPECT_EQ(m_live.GetHost(0)->GetHostName(), "localhost");
            EXPECT_EQ(m_live.GetRules().Snapshot().size(), 3u);
        }
    }
}

TEST_F(SessionTest, CutFileKeepsEveryWholeRecordAndSaysItIsIncomplete)
{
    std::string document;
    ASSERT_EQ(ReadSessionFile(kGoldenPath, document), 0);
    SessionFileData whole;
    ASSERT_EQ(ReadSessionText(document, whole), kSessionReadOk);

    // Cut at every byte: never a crash, never a record that was not whole
    // in the file, and every record that was whole before the cut is there.
    const std::size_t complete = document.rfind("</SESSION>") + std::strlen("</SESSION>");
    // complete is the offset just past the root's end tag, so every cut in this loop leaves the
    // document unfinished. The trailing line end is never part of a cut.
    for (std::size_t cut = 0; cut < complete; ++cut) {
        const std::string_view part(document.data(), cut);
        SessionFileData data;
        const int result = ReadSessionText(part, data);
        // A read may fail only while the part does not yet hold the whole root start tag.
        if (result != kSessionReadOk) {
            EXPECT_EQ(part.find("<SESSION version=\"001\">"), std::string_view::npos) << cut;
            continue;
        }
        // Any part that reads falls short of the whole document, so the result must be marked
        // incomplete and carry an error text.
        EXPECT_TRUE(data.m_bIncomplete) << cut;
        EXPECT_FALSE(data.m_strError.empty()) << cut;
        // Closing tags count the records that were whole in the part. "</RULE>" does not match
        // "</RULEID>", nor does "</HOST>" match "</HOSTNAME>", since the next character differs.
        std::size_t wholeRules = 0;
        for (std::size_t at = part.find("</RULE>"); at != std::string_view::npos;
             at = part.find("</RULE>", at + 1))
            ++wholeRules;
        std::size_t wholeHosts = 0;
        for (std::size_t at = part.find("</HOST>"); at != std::string_view::npos;
             at = part.find("</HOST>", at + 1))
            ++wholeHosts;
        // These are fatal checks because the loops below index the read records by these counts.
        ASSERT_EQ(data.m_aRules.size(), wholeRules) << cut;
        ASSERT_EQ(data.m_aHosts.size(), wholeHosts) << cut;
        // Whole records read from a cut file equal those from the full file, in the same order.
        for (std::size_t i = 0; i < wholeRules; ++i)
            EXPECT_EQ(data.m_aRules[i], whole.m_aRules[i]) << cut;
        for (std::size_t i = 0; i < wholeHosts; ++i)
            EXPECT_EQ(data.m_aHosts[i], whole.m_aHosts[i]) << cut;
    }
}

TEST_F(SessionTest, DamagedFilesNeverCostTheCurrentSession)
{
    const std::string golden = ReadBytes(kGoldenPath);
    // The bytes come from a fixed formula, so a failing case repeats. Byte i is (i * 131 + 7) &
    // 0xFF, so the first three bytes are 7, 138 and 13.
    std::string binary(4096, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>((i * 131u + 7u) & 0xFF);
    // A root followed by 100000 RULE start tags and no end tag at all.
    std::string deep = "<SESSION version=\"001\">";
    for (int i = 0; i < 100000; ++i)
        deep += "<RULE>";
    struct Case {
        const char* name;
        std::string bytes;
        int result;   // of Open
        int hosts;    // afterwards
        bool partial; // opened in part
    };
    // Empty, binary and other-root files are refused with -3 and leave the example's one host. The
    // other cases open, and two of them are read in part.
    const Case cases[] = {
        {"empty file", "", -3, 1, false},
        {"binary", binary, -3, 1, false},
        {"other root", "<?xml version=\"1.0\"?>\r\n<NOTES><HOST/></NOTES>\r\n", -3, 1, false},
        {"deep nesting", deep, 0, 0, true},
        {"cut in the second host", golden.substr(0, golden.rfind("<TRIGGER>")), 0, 1, true},
        {"wrong types", Replace(golden, ">1<", ">one<"), 0, 2, false},
        {"elements missing",
         "<SESSION version=\"001\"><RULE><ID>r</ID></RULE><HOST><HOSTNAME>h</HOSTNAME></HOST>"
         "</SESSION>",
         0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the example session.
        ASSERT_EQ(m_live.Open(kExamplePath), 0);
        WriteBytes(PathOf("damaged.tvf"), c.bytes);
        EXPECT_EQ(m_live.Open(PathOf("damaged.tvf")), c.result);
        EXPECT_EQ(m_live.GetHostCount(), c.hosts);
        // A refused file keeps the example's file name.
        if (c.result != 0) {
            EXPECT_EQ(m_live.GetFileName(), kExamplePath);
        }
        // A file read in part counts as modified (see ReadInPart below).
        EXPECT_EQ(m_live.IsModified(), c.partial);
        // Being modified and being read in part go together in every case.
        EXPECT_EQ(m_live.IsReadInPart(), c.partial);
        if (m_live.IsModified())
            m_prompt.QueueAnswer(platform::IDNO); // the next Open's save question
        // The file itself is never written by opening it.
        EXPECT_EQ(ReadBytes(PathOf("damaged.tvf")), c.bytes);
    }
}

// Damaged files as they happen (cut inside an element, garbage in the
// middle, more hosts than can be read) open with what could be read and a
// warning that names the file and the counts; Save never shortens the file
// without the user choosing it in the Save dialog.
TEST_F(SessionTest, FileReadInPartIsNeverReplacedSilently)
{
    const std::string golden = ReadBytes(kGoldenPath);
    // The start of the second and last host, where the garbage goes.
    const std::size_t secondHost = golden.rfind("<HOST>");
    std::string garbage = golden;
    // A control character and stray angle brackets and ampersands, placed before the second host.
    garbage.insert(secondHost, "\x01<<&garbage&>>\r\r\n");
    SessionFileData many;
    many.m_nVersion = kSessionVersion;
    // One host more than kMaxSessionHosts, written by the session writer itself. The expected
    // warning below counts 10000 of 10001.
    for (std::size_t i = 0; i <= kMaxSessionHosts; ++i) {
        SessionFileHost host;
        host.m_strHostName = "h" + std::to_string(i);
        many.m_aHosts.push_back(host);
    }
    struct Case {
        const char* name;
        std::string bytes;
        int hosts;         // read
        std::string count; // in the warning
    };
    // In the first case, rfind plus 5 cuts the last TRIGGER start tag after "<TRIG", inside the
    // second host.
    const Case cases[] = {
        {"cut inside an element", golden.substr(0, golden.rfind("<TRIGGER>") + 5), 1,
         "2 of 2 rules and 1 of 2 hosts were read, up to line"},
        {"garbage in the middle", garbage, 1,
         "2 of 2 rules and 1 of 2 hosts were read, up to line"},
        {"more hosts than can be read", FormatSessionFileBytes(many),
         static_cast<int>(kMaxSessionHosts), "0 of 0 rules and 10000 of 10001 hosts were read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf("part.tvf");
        const std::string copy = PathOf("copy.tvf");
        WriteBytes(path, c.bytes);
        std::error_code ec;
        // The copy left by the previous case is removed, so the Save As below meets no replace
        // question.
        fs::remove(copy, ec);
        // The count of questions before this Open, to check that it asks exactly one.
        std::size_t asked = m_prompt.Questions().size();

        ASSERT_EQ(m_live.Open(path), 0);
        EXPECT_EQ(m_live.GetHostCount(), c.hosts);
        EXPECT_TRUE(m_live.IsReadInPart());
        EXPECT_TRUE(m_live.IsModified());
        // Each Open of a file read in part shows one warning.
        ASSERT_EQ(m_prompt.Questions().size(), asked + 1);
        const CScriptedPrompt::Question warning = m_prompt.Questions().back();
        EXPECT_EQ(warning.flags, platform::MB_OK | platform::MB_ICONWARNING);
        EXPECT_NE(warning.text.find("'" + path + "'"), std::string::npos) << warning.text;
        EXPECT_NE(warning.text.find(c.count), std::string::npos) << warning.text;
        // The whole warning is the read-loss text, a newline, and then the text about saving.
        EXPECT_EQ(warning.text, m_live.GetReadLoss() + "\n" + std::string(kTextReadInPartSave));

        // Save asks for a name: cancelled, nothing written.
        m_prompt.QueueFile(std::nullopt);
        // Even with a file name set, Save on a session read in part asks for a name.
        EXPECT_EQ(m_live.Save(), -1);
        EXPECT_EQ(ReadBytes(path), c.bytes);
        // The same file chosen: the warning question, declined.
        m_prompt.QueueFile(path);
        m_prompt.QueueAnswer(platform::IDNO);
        asked = m_prompt.Questions().size();
        // Choosing the damaged file itself asks only the read-in-part question. No leaves both the
        // file and the modified state as they were.
        EXPECT_EQ(m_live.Save(), -1);
        ASSERT_EQ(m_prompt.Questions().size(), asked + 1);
        EXPECT_EQ(m_prompt.Questions().back().text, FormatPathText(kTextReplaceReadInPart, path));
        EXPECT_EQ(ReadBytes(path), c.bytes);
        // The session still holds unsaved data.
        EXPECT_TRUE(m_live.IsModified());
        // Only the case with ten thousand hosts reads more than one host; New with No discards it.
        if (c.hosts > 1) {
            // Every further step costs seconds with ten thousand hosts.
            m_prompt.QueueAnswer(platform::IDNO);
            ASSERT_EQ(m_live.New(), 0);
            continue;
        }

        // Save As elsewhere: written whole, and from then on an ordinary session.
        m_prompt.QueueFile(copy);
        // Save As to another file writes that file, and the damaged file stays as it was.
        EXPECT_EQ(m_live.SaveAs(), 0);
        EXPECT_EQ(ReadBytes(path), c.bytes);
        EXPECT_FALSE(m_live.IsReadInPart());
        EXPECT_FALSE(m_live.IsModified());
        // A change made after Save As, so the next Save has something to write.
        m_live.GetHost(0)->m_view.m_nComboCpu = 3;
        asked = m_prompt.Dialogs().size();
        // From here on, Save goes to the copy without a dialog.
        EXPECT_EQ(m_live.Save(), 0);
        EXPECT_EQ(m_prompt.Dialogs().size(), asked);
        SessionFileData saved;
        std::string text;
        ASSERT_EQ(ReadSessionFile(copy, text), 0);
        ASSERT_EQ(ReadSessionText(text, saved), kSessionReadOk);
        EXPECT_FALSE(saved.m_bIncomplete);
        // The copy is complete and holds every host that was read.
        EXPECT_EQ(saved.m_aHosts.size(), static_cast<std::size_t>(c.hosts));

        // Replacing the damaged file itself, when the user says so.
        ASSERT_EQ(m_live.Open(path), 0);
        m_prompt.QueueFile(path);
        // Yes to the replace question writes what was read over the damaged file.
        m_prompt.QueueAnswer(platform::IDYES);
        EXPECT_EQ(m_live.Save(), 0);
        EXPECT_FALSE(m_live.IsModified());
        EXPECT_NE(ReadBytes(path), c.bytes);
        // The session is not modified after the save, so New asks nothing.
        ASSERT_EQ(m_live.New(), 0);
    }
}

// A file beyond the size bound is not opened at all: the session stays.
TEST_F(SessionTest, FileBeyondTheSizeBoundIsRefused)
{
    ASSERT_EQ(m_live.Open(kExamplePath), 0);
    std::string big = ReadBytes(kGoldenPath);
    // The padding alone is kMaxSessionFileBytes long, so the file exceeds the bound whatever the
    // golden file's size.
    big.insert(big.rfind("</SESSION>"), std::string(kMaxSessionFileBytes, ' '));
    WriteBytes(PathOf("big.tvf"), big);
    // Refused with -3; the example session stays as it was and unmodified.
    EXPECT_EQ(m_live.Open(PathOf("big.tvf")), -3);
    EXPECT_EQ(m_live.GetFileName(), kExamplePath);
    EXPECT_EQ(m_live.GetHostCount(), 1);
    EXPECT_FALSE(m_live.IsModified());
}

TEST_F(SessionTest, MissingValuesReadAsZeroAndEmpty)
{
    // A rule with only its id and a VALUE that is no number, and a host with only its name.
    WriteBytes(PathOf("sparse.tvf"),
               "<SESSION version=\"001\"><RULE><ID>r</ID><VALUE>x7</VALUE></RULE>"
               "<HOST><HOSTNAME>h</HOSTNAME></HOST></SESSION>");
    ASSERT_EQ(m_live.Open(PathOf("sparse.tvf")), 0);
    const std::vector<CRule> rules = m_live.GetRules().Snapshot();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].m_strId, "r");
    // "x7" has no leading digit, so it reads as 0.
    EXPECT_EQ(rules[0].m_nValue, 0);
    EXPECT_EQ(rules[0].m_nDuration, 0);
    const CHost& host = *m_live.GetHost(0);
    EXPECT_EQ(host.GetUserName(), "");
    EXPECT_EQ(host.GetPassword(), "");
    // A missing triggers switch reads as off.
    EXPECT_EQ(host.m_bTriggersActive.load(), 0);
    // No NOTIFICATION element: the defaults of a new host.
    EXPECT_TRUE(host.m_notification.m_bVisual);
    EXPECT_FALSE(host.m_notification.m_bAudio);
}

TEST(SessionNumber, ReadsLeadingDecimalDigits)
{
    const std::pair<const char*, std::int32_t> cases[] = {
        {"0", 0},
        {"42", 42},
        {"-7", -7},
        {"+5", 5},
        {"  12", 12},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"2147483647", INT32_MAX},
        {"99999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999", INT32_MIN},
    };
    // Leading blanks and one sign are taken, and digits are read up to the first other character.
    // Values beyond 32 bits are held at INT32_MAX or INT32_MIN, so "99999999999" gives INT32_MAX.
    for (const auto& [text, value] : cases)
        EXPECT_EQ(ParseSessionNumber(text), value) << text;
}

// --- File-menu flows ---------------------------------------------------------------

TEST_F(SessionTest, NewAsksOnlyWhenModified)
{
    struct Case {
        const char* name;
        int answer;      // to 57378; 0 = the session is not modified
        bool chooseName; // the session has no file name, so Save asks for one
        int result;
        bool emptied;
    };
    const Case cases[] = {
        {"not modified", 0, false, 0, true},
        {"cancel", platform::IDCANCEL, false, -1, false},
        {"no", platform::IDNO, false, 0, true},
        {"yes, saved", platform::IDYES, true, 0, true},
        {"yes, save dialog cancelled", platform::IDYES, false, -2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenGolden();
        // With no file name, a Yes has to go through the Save dialog.
        m_live.SetFileName("");
        if (c.answer != 0) {
            // The golden first host has 2 here, so 0 is a change.
            m_live.GetHost(0)->m_view.m_nComboCpu = 0;
            ASSERT_TRUE(m_live.IsModified());
            m_prompt.QueueAnswer(c.answer);
        }
        const std::string target = PathOf(std::string(c.name) + ".tvf");
        // Only the "yes, saved" case gets a file for the dialog. In the other Yes case no file is
        // queued, and New returns -2 after a second message.
        if (c.chooseName)
            m_prompt.QueueFile(target);
        const std::size_t before = m_prompt.Questions().size();

        EXPECT_EQ(m_live.New(), c.result);
        const std::vector<CScriptedPrompt::Question> all = m_prompt.Questions();
        // Only the questions asked by this New.
        const std::vector<CScriptedPrompt::Question> asked(all.begin() + static_cast<long>(before),
                                                           all.end());
        if (c.answer == 0) {
            EXPECT_TRUE(asked.empty());
        } else {
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked[0].text, kTextSaveSession);
            EXPECT_EQ(asked[0].flags, platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION);
        }
        if (c.result == -2) {
            ASSERT_EQ(asked.size(), 2u);
            EXPECT_EQ(asked[1].text, kTextSaveFailed);
            EXPECT_EQ(asked[1].flags, platform::MB_OK | platform::MB_ICONERROR);
        }
        // A cancelled New, or one whose save failed, leaves both golden hosts and the modified
        // state.
        EXPECT_EQ(m_live.GetHostCount(), c.emptied ? 0 : 2);
        EXPECT_EQ(m_live.IsModified(), !c.emptied);
        if (c.emptied) {
            EXPECT_EQ(m_live.GetFileName(), "");
        }
        // The target exists only in the case that was given it in the dialog.
        EXPECT_EQ(fs::exists(target), c.chooseName);
        if (c.chooseName) {
            SessionFileData data;
            std::string text;
            ASSERT_EQ(ReadSessionFile(target, text), 0);
            ASSERT_EQ(ReadSessionText(text, data), kSessionReadOk);
            // The saved file holds the change.
            EXPECT_EQ(data.m_aHosts.at(0).m_nComboCpu, 0);
        }
        if (!c.emptied) {
            // Discard the change for the next case.
            m_prompt.QueueAnswer(platform::IDNO);
            ASSERT_EQ(m_live.New(), 0);
        }
    }
}

TEST_F(SessionTest, ChooseSaveNameAsksAboutExistingFiles)
{
    const std::string existing = PathOf("existing.tvf");
    const std::string readOnly = PathOf("readonly.tvf");
    WriteBytes(existing, "old");
    WriteBytes(readOnly, "old");
    // The file is read-only for everyone, so it is refused as a save name.
    fs::permissions(readOnly,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    struct Case {
        const char* name;
        std::optional<std::string> chosen;
        int answer; // to 57353, 0 = not asked
        int result;
        std::string fileName; // afterwards
        std::string message;  // the question or message shown, if any
    };
    // Cancel gives -3, a declined replace -2 and a read-only file -1, and in these cases the file
    // name stays empty. A name without an extension gets ".tvf".
    const Case cases[] = {
        {"cancelled", std::nullopt, 0, -3, "", ""},
        {"new file", PathOf("new.tvf"), 0, 0, PathOf("new.tvf"), ""},
        {"no extension", PathOf("plain"), 0, 0, PathOf("plain.tvf"), ""},
        {"replace declined", existing, platform::IDNO, -2, "",
         FormatPathText(kTextFileReplace, existing)},
        {"replace accepted", existing, platform::IDYES, 0, existing,
         FormatPathText(kTextFileReplace, existing)},
        {"read-only", readOnly, 0, -1, "", FormatPathText(kTextFileReadOnly, readOnly)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSession session;
        // Queued even when it is nullopt, which the cancelled case uses as a dialog closed without
        // a name.
        m_prompt.QueueFile(c.chosen);
        if (c.answer != 0)
            m_prompt.QueueAnswer(c.answer);
        const std::size_t before = m_prompt.Questions().size();
        EXPECT_EQ(session.ChooseSaveName(), c.result);
        EXPECT_EQ(session.GetFileName(), c.fileName);

        // The last dialog is checked in every case, the cancelled one included.
        const platform::FileDialog dialog = m_prompt.Dialogs().back();
        EXPECT_TRUE(dialog.save);
        EXPECT_EQ(dialog.title, "Save Session");
        EXPECT_EQ(dialog.filter, kSessionFilter);
        EXPECT_EQ(dialog.defaultExt, "tvf");

        const std::vector<CScriptedPrompt::Question> all = m_prompt.Questions();
        const std::vector<CScriptedPrompt::Question> asked(all.begin() + static_cast<long>(before),
                                                           all.end());
        if (c.message.empty()) {
            EXPECT_TRUE(asked.empty());
        } else {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].text, c.message);
            // A read-only file gets an error box; a replace question offers Yes and No.
            EXPECT_EQ(asked[0].flags, c.result == -1
                                          ? platform::MB_OK | platform::MB_ICONERROR
                                          : platform::MB_YESNO | platform::MB_ICONQUESTION);
        }
    }
    // Nothing was written by choosing.
    EXPECT_EQ(ReadBytes(existing), "old");
    // Choosing a new name does not create the file.
    EXPECT_FALSE(fs::exists(PathOf("new.tvf")));
}

TEST_F(SessionTest, SaveResults)
{
    OpenGolden();
    const std::string golden = ReadBytes(kGoldenPath);

    // Save As: cancelled, then to a new name.
    m_prompt.QueueFile(std::nullopt);
    // A cancelled Save As returns -1 and keeps the old name.
    EXPECT_EQ(m_live.SaveAs(), -1);
    EXPECT_EQ(m_live.GetFileName(), kGoldenPath);
    m_prompt.QueueFile(PathOf("as.tvf"));
    EXPECT_EQ(m_live.SaveAs(), 0);
    EXPECT_EQ(m_live.GetFileName(), PathOf("as.tvf"));
    // The golden bytes are written under the new name.
    EXPECT_EQ(ReadBytes(PathOf("as.tvf")), golden);

    // A target that became read-only: nothing written, still modified.
    m_live.GetHost(1)->m_view.m_nComboDisk = 4;
    // The change to the second host leaves something to save; then the target is made read-only.
    fs::permissions(PathOf("as.tvf"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Nothing is written and the change stays unsaved.
    EXPECT_EQ(m_live.Save(), -2);
    EXPECT_EQ(ReadBytes(PathOf("as.tvf")), golden);
    EXPECT_TRUE(m_live.IsModified());

    // A folder that does not exist.
    m_live.SetFileName(PathOf("missing/dir/x.tvf"));
    // A missing folder also gives -2.
    EXPECT_EQ(m_live.Save(), -2);
    EXPECT_TRUE(m_live.IsModified());

    // Then a good name: saved, not modified any more.
    m_live.SetFileName(PathOf("good.tvf"));
    EXPECT_EQ(m_live.Save(), 0);
    EXPECT_FALSE(m_live.IsModified());
    // The change made above is in the saved file.
    EXPECT_NE(ReadBytes(PathOf("good.tvf")).find("<COMBODISK>4</COMBODISK>"), std::string::npos);
}

TEST_F(SessionTest, OpenFlows)
{
    // The Open dialog: cancelled, then a file.
    m_prompt.QueueFile(std::nullopt);
    // Open without a path shows the dialog; cancelling it gives -1.
    EXPECT_EQ(m_live.Open(), -1);
    m_prompt.QueueFile(kGoldenPath);
    EXPECT_EQ(m_live.Open(), 0);
    // Both dialogs are recorded; the second is the one that opened the file.
    ASSERT_EQ(m_prompt.Dialogs().size(), 2u);
    const platform::FileDialog dialog = m_prompt.Dialogs()[1];
    EXPECT_FALSE(dialog.save);
    EXPECT_EQ(dialog.title, "Open Session");
    EXPECT_NE(dialog.filter.find("Talvane Files (*.tvf)"), std::string::npos);
    EXPECT_NE(dialog.filter.find("All Files (*.*)"), std::string::npos);

    // A missing file: -2, nothing changes.
    EXPECT_EQ(m_live.Open(PathOf("none.tvf")), -2);
    // A missing file leaves the file name and both hosts.
    EXPECT_EQ(m_live.GetFileName(), kGoldenPath);
    EXPECT_EQ(m_live.GetHostCount(), 2);

    // Modified, and the user cancels the save question: -1, nothing changes.
    m_live.GetHost(0)->m_notification.m_bEmail = false;
    // The change above makes Open ask to save first; Cancel stops the Open.
    m_prompt.QueueAnswer(platform::IDCANCEL);
    EXPECT_EQ(m_live.Open(kExamplePath), -1);
    EXPECT_EQ(m_live.GetFileName(), kGoldenPath);
    EXPECT_EQ(m_live.GetHostCount(), 2);
    EXPECT_TRUE(m_live.IsModified());

    // Answering No opens the other file.
    m_prompt.QueueAnswer(platform::IDNO);
    // No discards the change and opens the example.
    EXPECT_EQ(m_live.Open(kExamplePath), 0);
    EXPECT_EQ(m_live.GetFileName(), kExamplePath);
    EXPECT_EQ(m_live.GetHostCount(), 1);
}

TEST_F(SessionTest, LastSessionIsRememberedAndOpened)
{
    OpenGolden();
    // The golden file is remembered, and New then empties the session.
    m_live.RememberLastSession();
    ASSERT_EQ(m_live.New(), 0);
    // Opening the last session brings the golden file back.
    m_live.OpenLastSession();
    EXPECT_EQ(m_live.GetFileName(), kGoldenPath);
    EXPECT_EQ(m_live.GetHostCount(), 2);
    ASSERT_EQ(m_live.New(), 0);
    // Remembering the new, unnamed session replaces the golden file, so opening the last session
    // brings back no hosts.
    m_live.RememberLastSession();
    m_live.OpenLastSession();
    EXPECT_EQ(m_live.GetHostCount(), 0);
}

TEST_F(SessionTest, EveryUserChoiceCountsAsAModification)
{
    // Each change is made on a freshly opened golden file and must count as a modification.
    const std::pair<const char*, std::function<void(CSession&)>> changes[] = {
        {"rule added",
         [](CSession& s) { s.AddRule(RT_NET, CT_SEND, RD_ABOVE, 1, VT_PERCENT, 1, DT_HOURS, ""); }},
        {"rule removed", [](CSession& s) { s.GetRules().Remove(1); }},
        {"host removed", [](CSession& s) { s.RemoveHost(1); }},
        {"host added",
         [](CSession& s) {
             CHost host;
             host.Setup("gamma", "", "", false);
             s.AddHost(host);
         }},
        {"login",
         [](CSession& s) {
             // Same host and user with another password: a change to the login alone.
             s.GetHost(0)->Setup("server-01.example.org", "EXAMPLE\\admin", "other", true);
         }},
        {"counter source",
         [](CSession& s) { s.GetHost(0)->SetCounterSource(counters::Source::Local); }},
        {"average box", [](CSession& s) { s.GetHost(1)->m_view.m_bCheckAverage = 1; }},
        {"process column", [](CSession& s) { s.GetHost(1)->SetSelComboProcesses(5); }},
        {"triggers active", [](CSession& s) { s.GetHost(1)->m_bTriggersActive = 0; }},
        {"trigger removed", [](CSession& s) { s.GetHost(0)->RemoveTrigger(2); }},
        {"trigger added",
         [](CSession& s) {
             // The trigger names the first golden rule by its id.
             s.GetHost(1)->AddTrigger(RT_NET, 1, "3f2b6c1e-8d4a-4c2b-9e7f-0a1b2c3d4e5f");
         }},
        {"visual switch", [](CSession& s) { s.GetHost(1)->m_notification.m_bVisual = false; }},
        {"recipients", [](CSession& s) { s.GetHost(0)->m_notification.SetEmailRecipients("x@y"); }},
        {"host-down switch", [](CSession& s) { s.GetHost(0)->m_bHostDownAlerts = 1; }},
        {"parent host", [](CSession& s) { s.GetHost(1)->m_strParent = "server-01.example.org"; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // OpenGolden asserts that the reopened file is unmodified, so no earlier change leaks into
        // the next case.
        OpenGolden();
        change(m_live);
        EXPECT_TRUE(m_live.IsModified());
        // New asks; No discards.
        m_prompt.QueueAnswer(platform::IDNO);
        // New asks because of the change, and No discards it.
        ASSERT_EQ(m_live.New(), 0);
        EXPECT_FALSE(m_live.IsModified());
    }
    // The file name alone is no change.
    OpenGolden();
    // Changing only the file name leaves the session unmodified.
    m_live.SetFileName(PathOf("elsewhere.tvf"));
    EXPECT_FALSE(m_live.IsModified());
}

} // namespace
