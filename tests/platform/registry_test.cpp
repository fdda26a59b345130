/*
 * Tests the registry-style settings store and the desktop integration inside a test profile.
 * CRegistryKey turns backslash paths of the form Software\maker\product\… into one text store per
 * product under the profile's config folder. Keys are used in the order Open or Create, then
 * reads, writes and deletes, then Close. Reads return the given default and leave the reason in
 * Result(). The desktop functions write autostart, MIME type and file handler entries and then
 * test and clear them. Before each test, the fixture deletes the profile's config and data
 * folders, so every test starts with no store and no entries.
 */
#include "platform/registry/desktopintegration.h"
#include "platform/registry/registrykey.h"

#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace platform;

namespace {

// All tests share this one profile object, and every path below is built from its Root().
const CIsolatedProfile g_profile("talvane-registry");

// This prefix has the three segments a valid path needs; shorter paths are refused.
const std::string kRoot = "Software\\Vondrake\\Talvane";

fs::path StoreFile()
{
    // The maker and product segments become a folder and a file name. In the same way,
    // Software\Other Maker\Tool maps to config/Other Maker/Tool.conf.
    return g_profile.Root() / "config" / "Vondrake" / "Talvane.conf";
}

void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    // trunc replaces any earlier content, and binary keeps the text byte for byte.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned FileMode(const fs::path& path)
{
    struct stat st {};
    // A failed stat returns 0, so a missing file never matches 0600.
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Deleting both folders before each test means earlier tests cannot leave keys, stores or
        // desktop entries behind.
        fs::remove_all(g_profile.Root() / "config");
        fs::remove_all(g_profile.Root() / "data");
    }
};

using RegistryKeyTest = RegistryTest;
using DesktopIntegrationTest = RegistryTest;

TEST_F(RegistryKeyTest, NumbersAndTextsSurviveTheStore)
{
    // Values on both sides of 2^31 and the 32-bit maximum check that no sign or high bit is lost.
    const std::vector<std::uint32_t> numbers = {0, 1, 25, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    // The texts cover the empty string, separators, CR/LF and a tab, a leading @, quote,
    // backslash, percent, semicolon, equals and a bracketed word, non-ASCII bytes and a
    // 20000-character line. Each one must read back unchanged.
    const std::vector<std::string> texts = {
        "",
        "plain",
        "a, b, c",
        "Attention!\r\n\r\nline two\tand a tab",
        "@starts with at",
        "quote \" backslash \\ percent %20 semicolon ; equals = [section]",
        "\xc3\xbcnic\xc3\xb6"
        "de \xe2\x82\xac",
        std::string(20000, 'x'),
    };
    // The path has a segment containing a space and sits two levels below kRoot.
    const std::string path = kRoot + "\\Settings\\Add Host\\Triggers";
    {
        CRegistryKey key;
        ASSERT_EQ(key.Create(path), RS_SUCCESS);
        for (std::size_t i = 0; i < numbers.size(); ++i)
            EXPECT_EQ(key.WriteDword("Number " + std::to_string(i), numbers[i]), RS_SUCCESS);
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(key.WriteString("Email" + std::to_string(i), texts[i]), RS_SUCCESS);
        ASSERT_EQ(key.Close(), RS_SUCCESS);
    }
    ASSERT_TRUE(fs::exists(StoreFile()));

    CRegistryKey key;
    ASSERT_EQ(key.Open(path), RS_SUCCESS);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // The default of 7 never appears, and Result must be RS_SUCCESS after each read.
        EXPECT_EQ(key.ReadDword("Number " + std::to_string(i), 7), numbers[i]) << i;
        EXPECT_EQ(key.Result(), RS_SUCCESS);
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(key.ReadString("Email" + std::to_string(i), "default"), texts[i]) << i;
        EXPECT_EQ(key.Result(), RS_SUCCESS);
    }
    // A number read as text gives its decimal form.
    EXPECT_EQ(key.ReadString("Number 5", ""), "4294967295");
}

TEST_F(RegistryKeyTest, HandEditedValuesReadAsAPersonMeantThem)
{
    // Each name under a [Settings] group holds a backslash, and its first part becomes a subkey
    // below kRoot\Settings; for example, Email\SMTPPort is the value SMTPPort of
    // kRoot\Settings\Email.
    WriteFile(StoreFile(), "[Settings]\n"
                           "Advanced\\ThreadPriority=-1\n"
                           "Email\\SMTPPort= 2525 \n"
                           "Email\\SMTPServer=mail.example.net\n"
                           "Audio\\TTSText=first, second\n"
                           "Bad\\Hex=0x10\n"
                           "Bad\\Huge=4294967296\n"
                           "Bad\\Word=yes\n");
    CRegistryKey key;
    ASSERT_EQ(key.Open(kRoot + "\\Settings\\Advanced"), RS_SUCCESS);
    // A negative number read as a DWORD wraps around, so -1 becomes 0xFFFFFFFF.
    EXPECT_EQ(key.ReadDword("ThreadPriority", 0), 0xFFFFFFFFu);

    ASSERT_EQ(key.Open(kRoot + "\\Settings\\Email"), RS_SUCCESS);
    // Spaces around the number are ignored, so " 2525 " reads as 2525.
    EXPECT_EQ(key.ReadDword("SMTPPort", 25), 2525u);
    EXPECT_EQ(key.ReadString("SMTPServer", ""), "mail.example.net");
    // A text is no number: default, and the type mismatch is the result.
    EXPECT_EQ(key.ReadDword("SMTPServer", 25), 25u);
    EXPECT_EQ(key.Result(), RS_INVALID_DATA);

    ASSERT_EQ(key.Open(kRoot + "\\Settings\\Audio"), RS_SUCCESS);
    EXPECT_EQ(key.ReadString("TTSText", ""), "first, second");

    ASSERT_EQ(key.Open(kRoot + "\\Settings\\Bad"), RS_SUCCESS);
    // Hex notation, 4294967296 (one past the 32-bit range) and a word are all rejected: each gives
    // the default 9 and RS_INVALID_DATA.
    for (const char* name : {"Hex", "Huge", "Word"}) {
        EXPECT_EQ(key.ReadDword(name, 9), 9u) << name;
        EXPECT_EQ(key.Result(), RS_INVALID_DATA) << name;
    }
    // A missing value gives RS_NOT_FOUND, which is kept apart from a value that exists but cannot
    // be read.
    EXPECT_EQ(key.ReadDword("Missing", 9), 9u);
    EXPECT_EQ(key.Result(), RS_NOT_FOUND);
    EXPECT_EQ(key.ReadString("Missing", "dflt"), "dflt");
    EXPECT_EQ(key.Result(), RS_NOT_FOUND);
}

TEST_F(RegistryKeyTest, OpeningAndReadingWriteNothing)
{
    CRegistryKey key;
    // Open never creates a key. After it fails the key stays closed, and reads and writes on it
    // return RS_INVALID_HANDLE.
    EXPECT_EQ(key.Open(kRoot + "\\Settings\\Email"), RS_NOT_FOUND);
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(key.ReadDword("SMTPPort", 25), 25u);
    EXPECT_EQ(key.Result(), RS_INVALID_HANDLE);
    EXPECT_EQ(key.WriteDword("SMTPPort", 1), RS_INVALID_HANDLE);

    // A key created and only read from leaves no store file after Close.
    ASSERT_EQ(key.Create(kRoot + "\\Settings\\Email"), RS_SUCCESS);
    EXPECT_EQ(key.ReadString("SMTPServer", "localhost"), "localhost");
    EXPECT_EQ(key.Close(), RS_SUCCESS);
    EXPECT_FALSE(fs::exists(StoreFile()));

    ASSERT_EQ(key.Create(kRoot + "\\Settings\\Email"), RS_SUCCESS);
    key.WriteDword("SMTPPort", 2525);
    ASSERT_EQ(key.Close(), RS_SUCCESS);
    // The key and each of its parents now exist.
    for (const std::string& path : {kRoot, kRoot + "\\Settings", kRoot + "\\Settings\\Email"})
        EXPECT_EQ(key.Open(path), RS_SUCCESS) << path;
    EXPECT_EQ(key.Open(kRoot + "\\Settings\\Audio"), RS_NOT_FOUND);
}

TEST_F(RegistryKeyTest, MalformedPathsAndNamesAreRefused)
{
    // Refused paths: an empty path, fewer than three segments, a wrong first segment, an empty
    // segment, a trailing backslash, and a forward slash inside a segment.
    const std::vector<std::string> paths = {
        "",
        "Software",
        "Software\\Vondrake",
        "Hardware\\Vondrake\\Talvane",
        "Software\\\\Vondrake\\Talvane",
        kRoot + "\\",
        kRoot + "\\Settings\\Email/Sub",
    };
    for (const std::string& path : paths) {
        CRegistryKey key;
        EXPECT_EQ(key.Create(path), RS_INVALID_PARAMETER) << path;
        EXPECT_EQ(key.Open(path), RS_INVALID_PARAMETER) << path;
        EXPECT_FALSE(key.IsOpen());
    }

    CRegistryKey key;
    ASSERT_EQ(key.Create(kRoot + "\\Settings"), RS_SUCCESS);
    // A value name must not be empty and must contain no slash or backslash; such a name is
    // refused for both reading and writing.
    for (const std::string name : {"", "Email/SMTPPort", "Email\\SMTPPort"}) {
        EXPECT_EQ(key.WriteDword(name, 1), RS_INVALID_PARAMETER) << name;
        EXPECT_EQ(key.ReadDword(name, 3), 3u) << name;
        EXPECT_EQ(key.Result(), RS_INVALID_PARAMETER) << name;
    }
    key.Close();
    // No write was accepted, so no store file exists.
    EXPECT_FALSE(fs::exists(StoreFile()));
}

TEST_F(RegistryKeyTest, DeletesTellValuesFromSubkeys)
{
    const std::string path = kRoot + "\\Settings";
    // fill builds the same layout each time: a value and a subkey both named Audio, a value Plain,
    // and a nested Add Host\Triggers. It runs again after deletes, so Create must accept keys that
    // already exist.
    const auto fill = [&] {
        CRegistryKey key;
        key.Create(path);
        key.WriteString("Audio", "a value named like a subkey");
        key.WriteString("Plain", "x");
        key.Close();
        key.Create(path + "\\Audio");
        key.WriteString("WavFile", "/sounds/alarm.wav");
        key.Close();
        key.Create(path + "\\Add Host\\Triggers");
        key.WriteString("Email0", "ops@example.net");
        key.Close();
    };
    fill();

    CRegistryKey key;
    ASSERT_EQ(key.Open(path), RS_SUCCESS);
    EXPECT_EQ(key.DeleteValue("Audio"), RS_SUCCESS);
    EXPECT_FALSE(key.HasValue("Audio"));
    EXPECT_EQ(key.DeleteValue("Audio"), RS_NOT_FOUND);
    // A key with subkeys stays.
    EXPECT_EQ(key.DeleteKey("Add Host"), RS_ACCESS_DENIED);
    EXPECT_EQ(key.EnumKeys(), (std::vector<std::string>{"Add Host", "Audio"}));
    // Only the subkey went, the like-named value was already gone.
    EXPECT_EQ(key.DeleteKey("Audio"), RS_SUCCESS);
    EXPECT_EQ(key.EnumKeys(), (std::vector<std::string>{"Add Host"}));
    ASSERT_EQ(key.Close(), RS_SUCCESS);

    fill();
    ASSERT_EQ(key.Open(path + "\\Audio"), RS_SUCCESS);
    EXPECT_EQ(key.ReadString("WavFile", ""), "/sounds/alarm.wav");
    ASSERT_EQ(key.Open(path), RS_SUCCESS);
    EXPECT_EQ(key.DeleteKey("Audio"), RS_SUCCESS);
    // DeleteKey removes only the subkey and leaves the value of the same name in place.
    EXPECT_TRUE(key.HasValue("Audio")) << "removing a subkey keeps the value of the same name";
    // The combined delete removes value and subkey and keeps the last step's result.
    key.Close();
    fill();
    key.Open(path);
    EXPECT_EQ(key.Delete("Audio"), RS_SUCCESS);
    EXPECT_FALSE(key.HasValue("Audio"));
    EXPECT_EQ(key.EnumKeys(), (std::vector<std::string>{"Add Host"}));
    // Plain has a value but no subkey. The value goes, and the result is the RS_NOT_FOUND of the
    // missing subkey.
    EXPECT_EQ(key.Delete("Plain"), RS_NOT_FOUND);
    EXPECT_FALSE(key.HasValue("Plain"));
    // Audio and Plain were the key's only values, so none remain.
    EXPECT_EQ(key.EnumValues(), std::vector<std::string>{});
    ASSERT_EQ(key.Close(), RS_SUCCESS);

    ASSERT_EQ(key.Open(path + "\\Add Host\\Triggers"), RS_SUCCESS);
    EXPECT_EQ(key.ReadString("Email0", ""), "ops@example.net");
}

TEST_F(RegistryKeyTest, StoreIsReadableByItsOwnerOnly)
{
    CRegistryKey key;
    ASSERT_EQ(key.Create(kRoot + "\\Settings\\Email"), RS_SUCCESS);
    key.WriteString("SMTPPassword", "s3cret");
    ASSERT_EQ(key.Close(), RS_SUCCESS);
    // The store holds a password, and after a write only its owner may read or write it.
    EXPECT_EQ(FileMode(StoreFile()), 0600u);

    // A store made by hand with a looser mode is tightened by the next write.
    fs::permissions(StoreFile(), fs::perms(0644));
    // The next write sets the mode back to 0600 even after the mode was loosened by hand.
    ASSERT_EQ(key.Create(kRoot + "\\Settings\\Email"), RS_SUCCESS);
    key.WriteDword("SMTPPort", 587);
    ASSERT_EQ(key.Close(), RS_SUCCESS);
    EXPECT_EQ(FileMode(StoreFile()), 0600u);
}

TEST_F(RegistryKeyTest, EachProductHasItsOwnStore)
{
    CRegistryKey key;
    // A path of another maker and product goes to its own file and never touches this product's
    // store.
    ASSERT_EQ(key.Create("Software\\Other Maker\\Tool\\Options"), RS_SUCCESS);
    key.WriteDword("Level", 3);
    ASSERT_EQ(key.Close(), RS_SUCCESS);
    EXPECT_TRUE(fs::exists(g_profile.Root() / "config" / "Other Maker" / "Tool.conf"));
    EXPECT_FALSE(fs::exists(StoreFile()));
    EXPECT_EQ(key.Open(kRoot + "\\Options"), RS_NOT_FOUND);
}

TEST_F(RegistryKeyTest, ThreadsWriteTheSameStoreWithTheirOwnKeys)
{
    constexpr int kThreads = 4;
    constexpr int kValues = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Every thread writes 50 values under its own key into one shared store file. Afterwards
        // every key must hold all 50, so no thread's writes may be lost.
        threads.emplace_back([t] {
            for (int i = 0; i < kValues; ++i) {
                CRegistryKey key;
                key.Create(kRoot + "\\Thread" + std::to_string(t));
                key.WriteDword("Value" + std::to_string(i), static_cast<std::uint32_t>(i));
                key.Close();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (int t = 0; t < kThreads; ++t) {
        CRegistryKey key;
        ASSERT_EQ(key.Open(kRoot + "\\Thread" + std::to_string(t)), RS_SUCCESS);
        EXPECT_EQ(key.EnumValues().size(), static_cast<std::size_t>(kValues));
        EXPECT_EQ(key.ReadDword("Value" + std::to_string(kValues - 1), 0),
                  static_cast<std::uint32_t>(kValues - 1));
    }
}

TEST(DesktopExec, ArgumentsAreQuotedAndEscaped)
{
    struct Case {
        std::string path;
        std::string quoted;
    };
    // Expected outputs: the path is wrapped in double quotes. A backslash becomes four
    // backslashes. $, ` and " each get two backslashes in front. % is doubled, so /100%/x becomes
    // "/100%%/x".
    const std::vector<Case> cases = {
        {"/usr/bin/talvane", "\"/usr/bin/talvane\""},
        {"/opt/My Tools/talvane", "\"/opt/My Tools/talvane\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/x/$HOME/`id`/\"q\"", "\"/x/\\\\$HOME/\\\\`id\\\\`/\\\\\"q\\\\\"\""},
        {"/100%/talvane", "\"/100%%/talvane\""},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> quoted = DesktopExecArgument(c.path);
        ASSERT_TRUE(quoted) << c.path;
        EXPECT_EQ(*quoted, c.quoted) << c.path;
    }
    // Newline, CR and DEL cannot be carried in an entry, so these paths get no result at all.
    for (const std::string bad : {"/a\nExec=/bin/sh", "/a\rb", "/a\x7f"})
        EXPECT_FALSE(DesktopExecArgument(bad)) << bad;
}

TEST_F(DesktopIntegrationTest, StartWithDesktopSetTestClear)
{
    const std::vector<std::string> programs = {
        "/opt/Talvane/bin/talvane",
        "/home/ann/My Programs/talvane \"nightly\" $1 `x` 50% back\\slash",
    };
    for (const std::string& program : programs) {
        ASSERT_TRUE(SetStartWithDesktop(program)) << program;
        EXPECT_TRUE(IsStartWithDesktopSet(program)) << program;
        // Matching is exact: a path with an extra last character or a missing one does not count
        // as set.
        EXPECT_FALSE(IsStartWithDesktopSet(program + "2")) << program;
        EXPECT_FALSE(IsStartWithDesktopSet(program.substr(0, program.size() - 1))) << program;
    }
    const std::string program = programs[0];
    ASSERT_TRUE(SetStartWithDesktop(program));
    const std::string entry = ReadFile(AutostartEntryPath());
    // The entry runs the quoted program with the argument /i.
    EXPECT_NE(entry.find("Exec=\"/opt/Talvane/bin/talvane\" /i\n"), std::string::npos) << entry;
    EXPECT_EQ(AutostartEntryPath(),
              (g_profile.Root() / "config/autostart/talvane.desktop").string());

    // The desktop's own switches turn the entry off.
    for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
        // Appending either switch to an otherwise matching entry must make it count as not set.
        WriteFile(AutostartEntryPath(), entry + off);
        EXPECT_FALSE(IsStartWithDesktopSet(program)) << off;
    }

    // A path no entry can carry writes nothing.
    ASSERT_TRUE(ClearStartWithDesktop());
    // The path contains a newline. After the clear, this Set must fail without writing any file.
    EXPECT_FALSE(SetStartWithDesktop("/tmp/evil\nExec=/bin/sh"));
    EXPECT_FALSE(fs::exists(AutostartEntryPath()));
    EXPECT_FALSE(IsStartWithDesktopSet(program));
    // Clearing with no entry present still reports success.
    EXPECT_TRUE(ClearStartWithDesktop()) << "clearing what is not there succeeds";
}

TEST_F(DesktopIntegrationTest, FileAssociationSetTestClear)
{
    const std::string program = "/opt/Talvane Suite/talvane";
    EXPECT_FALSE(IsFileAssociationSet(program));
    ASSERT_TRUE(SetFileAssociation(program));
    EXPECT_TRUE(IsFileAssociationSet(program));
    EXPECT_FALSE(IsFileAssociationSet("/usr/bin/talvane"));

    const std::string type = ReadFile(FileTypePath());
    EXPECT_NE(type.find("<mime-type type=\"application/x-talvane\">"), std::string::npos);
    EXPECT_NE(type.find("<glob pattern=\"*.tvf\"/>"), std::string::npos);
    EXPECT_NE(type.find("<comment>Talvane File</comment>"), std::string::npos);
    const std::string handler = ReadFile(FileHandlerPath());
    EXPECT_NE(handler.find("Exec=\"/opt/Talvane Suite/talvane\" %f\n"), std::string::npos);
    EXPECT_NE(handler.find("MimeType=application/x-talvane;\n"), std::string::npos);

    // The desktop's MIME database learns the type where its tool is present.
    const fs::path globs = g_profile.Root() / "data/mime/globs2";
    // globs2 exists only if the MIME database was rebuilt, so the checks on its contents run only
    // in that case.
    const bool refreshed = fs::exists(globs);
    if (refreshed) {
        EXPECT_NE(ReadFile(globs).find("application/x-talvane:*.tvf"), std::string::npos);
    }

    // Clearing drops the *.tvf mapping; the handler entry stays.
    ASSERT_TRUE(ClearFileAssociation());
    EXPECT_FALSE(IsFileAssociationSet(program));
    // Clearing removes the type file while keeping the handler entry.
    EXPECT_FALSE(fs::exists(FileTypePath()));
    EXPECT_TRUE(fs::exists(FileHandlerPath()));
    if (refreshed) {
        EXPECT_EQ(ReadFile(globs).find("application/x-talvane"), std::string::npos);
    }

    // A handler that opens files with another program is not ours.
    ASSERT_TRUE(SetFileAssociation(program));
    ASSERT_TRUE(SetStartWithDesktop(program)); // unrelated entry, different folder
    // The handler is rewritten to run another program, and the association then no longer counts
    // as this program's.
    WriteFile(FileHandlerPath(), "[Desktop Entry]\nExec=/usr/bin/other %f\n"
                                 "MimeType=application/x-talvane;\n");
    EXPECT_FALSE(IsFileAssociationSet(program));
}

} // namespace
