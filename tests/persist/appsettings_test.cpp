/*
 * Exercises the persisted settings inside an isolated profile. CAppSettings loads, saves and hands
 * out whole copies of AppSettingsData, the window-state helpers read and write values for each
 * window, and the built program's --config command edits the same store from outside. Many checks
 * read the values back through CRegistryKey and ProgramKeyPath, so the stored names and text are
 * tested, not just the round trip in memory. The fixture deletes the profile's config and data
 * trees before each test, so no test sees another test's values.
 */
#include "persist/appsettings.h"
#include "persist/windowstate.h"
#include "platform/registry/desktopintegration.h"
#include "platform/registry/registrykey.h"

#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn as the child's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// One isolated profile serves the whole file; its root holds the config and data trees and the
// child's output files.
const CIsolatedProfile g_profile("talvane-settings");

// The path contains a space, which the autostart entry must quote.
const char* const kProgram = "/opt/Talvane Test/bin/talvane";

// This is the single file the store writes; tests check its permission bits and compare its bytes
// before and after a save.
fs::path StoreFile()
{
    return g_profile.Root() / "config" / "Vondrake" / "Talvane.conf";
}

// Opens a new key on each call; "<missing>" marks an absent value, so it can be told apart from a
// stored empty string.
std::string StoredText(const std::string& key, const std::string& name)
{
    platform::CRegistryKey reg;
    reg.Open(ProgramKeyPath(key));
    return reg.ReadString(name, "<missing>");
}

class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removing both trees gives each fixture test a fresh profile, so defaults and whether a
        // file exists can be checked.
        fs::remove_all(g_profile.Root() / "config");
        fs::remove_all(g_profile.Root() / "data");
    }
};

TEST_F(AppSettingsTest, FreshProfileLoadsDefaultsAndWritesNothing)
{
    CAppSettings settings;
    // The program path is set before Load, because the loaded desktop options depend on it.
    settings.SetProgramPath(kProgram);
    settings.Load();
    const AppSettingsData data = settings.Get();
    // The loaded data equals a default-constructed AppSettingsData; the lines after it pin a few
    // defaults by value.
    EXPECT_EQ(data, AppSettingsData{});
    EXPECT_FALSE(data.m_bAssociateFiles);
    EXPECT_FALSE(data.m_bStartWithDesktop);
    EXPECT_EQ(data.m_strSMTPServer, "localhost");
    EXPECT_EQ(data.m_nSMTPPort, 25u);
    // Loading a fresh profile creates neither tree, so Load on its own writes nothing.
    EXPECT_FALSE(fs::exists(g_profile.Root() / "config"));
    EXPECT_FALSE(fs::exists(g_profile.Root() / "data"));
}

// Writes the defaults and reads every row back by its stored name, so a
// misspelt key or value name or a wrong default shows here.
TEST_F(AppSettingsTest, DefaultsAreStoredUnderTheirNames)
{
    CAppSettings settings;
    settings.SetProgramPath(kProgram);
    // Save returns 0 on success; saving the defaults must write every value.
    ASSERT_EQ(settings.Save(), 0);

    struct Row {
        const char* key;
        const char* name;
        std::string expected;
    };
    // Each row names a key path, a value name and the text the value reads back as. Empty defaults
    // must still be present, which HasValue checks below.
    const std::vector<Row> rows = {
        {"Settings\\Application", "BalloonTips", "1"},
        {"Settings\\Application", "CheckUpdates", "1"},
        {"Settings\\Application", "MinimizeTray", "1"},
        {"Settings\\Application", "TooltipDelay", "500"},
        {"Settings\\Application", "GridLines", "0"},
        {"Settings\\Application", "WindowAlpha", "0"},
        {"Settings\\Application", "XbtnQuit", "1"},
        {"Settings\\Hosts", "ConnectAdd", "1"},
        {"Settings\\Hosts", "ConnectOpen", "0"},
        {"Settings\\Hosts", "DisableProcesses", "0"},
        {"Settings\\Hosts", "ReconnectFail", "1"},
        {"Settings\\Hosts", "ShowIP", "0"},
        {"Settings\\Logging", "LoggingType", "0"},
        {"Settings\\Logging", "LoggingDsn", ""},
        {"Settings\\Logging", "LoggingDisconnect", "60"},
        {"Settings\\Report", "ReportType", "0"},
        {"Settings\\Report", "ReportDsn", ""},
        {"Settings\\Report", "ReportDisconnect", "60"},
        {"Settings\\Report", "ReportInterval", "60"},
        {"Settings\\Notification", "StopNotifications", "1"},
        {"Settings\\Notification", "StopNotificationsValue", "5"},
        {"Settings\\Notification", "DisableNotifications", "0"},
        {"Settings\\Notification", "DisableNotificationsFrom", "57600"},
        {"Settings\\Notification", "DisableNotificationsTo", "28800"},
        {"Settings\\Notification", "NoDataSeconds", "60"},
        {"Settings\\Audio", "AudioType", "1"},
        {"Settings\\Audio", "WavFile", ""},
        {"Settings\\Audio", "PCSpeakerDuration", "15"},
        {"Settings\\Audio", "TTSText",
         "Attention!\r\n\r\n#RESOURCETYPE# triggered on #HOSTNAME#, IP #HOSTIP#.\r\nCurrent "
         "value is #CURRENTVALUE#.\r\nAverage value is #AVERAGEVALUE#.\r\nRule is #RULE#."},
        {"Settings\\Audio", "RecoveryTTSText",
         "#RESOURCETYPE# #RESOURCENAME# on #HOSTNAME# has recovered after #DURATION#"},
        {"Settings\\Visual", "DialogBox", "1"},
        {"Settings\\Visual", "DisplayBalloon", "1"},
        {"Settings\\Visual", "FlashTray", "1"},
        {"Settings\\Email", "SMTPServer", "localhost"},
        {"Settings\\Email", "SMTPPort", "25"},
        {"Settings\\Email", "EmailSubject", "Triggered event on #HOSTNAME# (#HOSTIP#)"},
        {"Settings\\Email", "EmailBody",
         "Triggered at #TRIGGERDATE# (#TRIGGERTIME#)\r\nConnected at #CONNECTDATE# "
         "(#CONNECTTIME#)\r\n\r\nResource: #RESOURCENAME# (#RESOURCETYPE# index "
         "#RESOURCEINDEX#)\r\nCurrent Value: #CURRENTVALUE#\r\nAverage Value: "
         "#AVERAGEVALUE#\r\n\r\nRule: #RULE#"},
        {"Settings\\Email", "SMTPSecurity", "0"},
        {"Settings\\Email", "SMTPUser", ""},
        {"Settings\\Email", "SMTPPassword", ""},
        {"Settings\\Email", "SMTPCAFile", ""},
        {"Settings\\Email", "RecoverySubject", "Recovered on #HOSTNAME# (#HOSTIP#)"},
        {"Settings\\Email", "RecoveryBody",
         "Recovered at #TRIGGERDATE# (#TRIGGERTIME#) after firing for #DURATION#\r\nConnected at "
         "#CONNECTDATE# (#CONNECTTIME#)\r\n\r\nResource: #RESOURCENAME# (#RESOURCETYPE# index "
         "#RESOURCEINDEX#)\r\nState: #STATE#\r\nCurrent Value: #CURRENTVALUE#\r\nAverage Value: "
         "#AVERAGEVALUE#\r\n\r\nRule: #RULE#"},
        {"Settings\\Webhook", "Url", ""},
        {"Settings\\Webhook", "Template", "0"},
        {"Settings\\Webhook", "CustomTemplate", ""},
        {"Settings\\Webhook", "CAFile", ""},
        {"Settings\\Webhook", "Timeout", "10000"},
        {"Settings\\Webhook", "RetryDelay", "2000"},
        {"Settings\\Program", "Command", ""},
        {"Settings\\Program", "Timeout", "60"},
        {"Settings\\Advanced", "LoggingLevel", "2"},
        {"Settings\\Advanced", "ThreadPriority", "0"},
        {"Settings\\Advanced", "QueryInterval", "1"},
        {"Settings\\Advanced", "HistorySeconds", "900"},
        {"Settings\\Advanced", "HistoryMinutes", "1440"},
        {"Settings\\Advanced", "ScanNetworkHosts", "0"},
        {"Settings\\Advanced", "IgnoreMinorErrors", "1"},
        {"Settings\\Advanced", "CustomHostCmd", "0"},
        {"Settings\\Advanced", "CustomHostCmdName", "Custom Command..."},
        {"Settings\\Advanced", "CustomHostCmdRun", "<yourprogram> #HOSTIP# <switches>"},
        {"Settings\\Advanced", "RemoteDesktopCmd", "xfreerdp /v:#HOSTNAME#"},
        {"Settings\\Advanced", "EventViewerCmd", "xdg-open https://#HOSTIP#:9090/system/logs"},
        {"Settings\\Advanced", "ComputerManagementCmd", "xdg-open https://#HOSTIP#:9090/system"},
        {"Settings\\Advanced", "ServicesCmd", "xdg-open https://#HOSTIP#:9090/system/services"},
        {"Settings\\Advanced", "SharedFoldersCmd", "xdg-open smb://#HOSTIP#/"},
        {"Settings\\SNMP", "Community", "public"},
        {"Settings\\SNMP", "Port", "161"},
        {"Settings\\SNMP", "Timeout", "1000"},
        {"Settings\\SNMP", "Retries", "1"},
        {"Settings\\Online", "Scheme", "https"},
        {"Settings\\Online", "Host", "www.vondrake.example"},
        {"Settings\\Online", "Root", ""},
        {"Settings\\Online", "CAFile", ""},
        {"Settings\\Online", "Timeout", "10000"},
        {"Settings\\Metrics", "Enabled", "0"},
        {"Settings\\Metrics", "Listen", "127.0.0.1:9977"},
        {"Settings\\Metrics", "CertFile", ""},
        {"Settings\\Metrics", "KeyFile", ""},
        {"Settings\\Metrics", "User", ""},
        {"Settings\\Metrics", "PasswordHash", ""},
    };
    std::size_t stored = 0;
    // StoredText shows "" for a present empty value and "<missing>" for an absent one; stored
    // counts the rows that HasValue finds, as a second check.
    for (const Row& row : rows) {
        EXPECT_EQ(StoredText(row.key, row.name), row.expected) << row.key << "\\" << row.name;
        platform::CRegistryKey reg;
        reg.Open(ProgramKeyPath(row.key));
        stored += reg.HasValue(row.name) ? 1 : 0;
    }
    // Nothing stored beyond the table.
    std::size_t total = 0;
    // Every value under every Settings subkey is counted; when this total equals the table size,
    // the table matches the store in both directions.
    platform::CRegistryKey reg;
    reg.Open(ProgramKeyPath("Settings"));
    for (const std::string& sub : reg.EnumKeys()) {
        platform::CRegistryKey page;
        page.Open(ProgramKeyPath("Settings\\" + sub));
        total += page.EnumValues().size();
    }
    EXPECT_EQ(stored, rows.size());
    EXPECT_EQ(total, rows.size());
}

// Every field is set away from its default. The strings hold commas, equals signs, quotes,
// backslashes, CR LF and non-ASCII bytes, and the numbers sit at odd places such as 7 for a flag
// or 0xFFFFFFF0 near the top of 32 bits, so a lost or mangled value shows in the round trip.
AppSettingsData EveryValueChanged()
{
    AppSettingsData d;
    d.m_bBalloonTips = 0;
    d.m_bCheckUpdates = 0;
    d.m_bMinimizeTray = 7; // kept as stored even though only 0/1 mean anything
    d.m_nTooltipDelay = 1500;
    d.m_bGridLines = 1;
    d.m_bWindowAlpha = 1;
    d.m_bXbtnQuit = 0;
    d.m_bAssociateFiles = true;
    d.m_bStartWithDesktop = true;
    d.m_bConnectAdd = 0;
    d.m_bConnectOpen = 1;
    d.m_bDisableProcesses = 1;
    d.m_bReconnectFail = 0;
    d.m_bShowIP = 1;
    d.m_nLoggingType = 1;
    d.m_strLoggingDsn = "Talvane Log";
    d.m_nLoggingDisconnect = 120;
    d.m_nReportType = 1;
    d.m_strReportDsn = "Reports, PostgreSQL";
    d.m_nReportDisconnect = 30;
    d.m_nReportInterval = 300;
    d.m_bStopNotifications = 0;
    d.m_nStopNotificationsValue = 999;
    d.m_bDisableNotifications = 1;
    d.m_tDisableNotificationsFrom = 0xFFFFFFF0u;
    d.m_tDisableNotificationsTo = 3600;
    d.m_nNoDataSeconds = 15;
    d.m_nAudioType = 2;
    d.m_strWavFile = "/home/ann/sounds/alarm 1.wav";
    d.m_nPCSpeakerDuration = 3;
    d.m_strTTSText = "@Alert: #HOSTNAME#;\r\n\"quoted\" \\ back";
    d.m_bDialogBox = 0;
    d.m_bDisplayBalloon = 0;
    d.m_bFlashTray = 0;
    d.m_strSMTPServer = "smtp.example.net";
    d.m_nSMTPPort = 2525;
    d.m_strEmailSubject = "Alarm on #HOSTNAME#, =now=";
    // The literal is split because a hex escape takes every hex digit after it; written as one
    // literal, "\xb6dy" would read "\xb6d" as a single escape.
    d.m_strEmailBody = "B\xc3\xb6"
                       "dy\r\n";
    d.m_nSMTPSecurity = SMTP_SECURITY_STARTTLS;
    d.m_strSMTPUser = "monitor";
    d.m_strSMTPPassword = "p@ss, word=1";
    d.m_strSMTPCAFile = "/etc/ssl/local-ca.pem";
    d.m_strRecoveryTTSText = "#HOSTNAME# is fine";
    d.m_strRecoverySubject = "OK: #HOSTNAME#";
    d.m_strRecoveryBody = "Recovered\r\nafter #DURATION#";
    d.m_strWebhookUrl = "https://hooks.example/services/T1/B2/x?y=1";
    d.m_nWebhookTemplate = 5;
    d.m_strWebhookCustomTemplate = "{\"h\": \"#HOSTNAME#\"}\r\n";
    d.m_strWebhookCAFile = "/etc/ssl/hook-ca.pem";
    d.m_nWebhookTimeout = 500;
    d.m_nWebhookRetryDelay = 50;
    d.m_strProgramCommand = "/usr/local/bin/on-alert '#HOSTNAME#'";
    d.m_nProgramTimeout = 5;
    d.m_nLoggingLevel = LOG_DEBUG;
    d.m_nThreadPriority = -1;
    d.m_nQueryInterval = 3600;
    d.m_nHistorySeconds = 3600;
    d.m_nHistoryMinutes = 10080;
    d.m_bScanNetworkHosts = 1;
    d.m_bIgnoreMinorErrors = 0;
    d.m_bCustomHostCmd = 1;
    d.m_strCustomHostCmdName = "Ping";
    d.m_strCustomHostCmdRun = "ping -c 4 #HOSTIP#";
    d.m_strRemoteDesktopCmd = "remmina -c rdp://#HOSTNAME#";
    d.m_strEventViewerCmd = "firefox 'https://#HOSTIP#/logs'";
    d.m_strComputerManagementCmd = "ssh #USERNAME#@#HOSTIP#";
    d.m_strServicesCmd = "xdg-open \"https://#HOSTIP#:9090/system/services\"";
    d.m_strSharedFoldersCmd = "nautilus smb://#HOSTIP#/";
    d.m_strSnmpCommunity = "monitoring";
    d.m_nSnmpPort = 1161;
    d.m_nSnmpTimeout = 250;
    d.m_nSnmpRetries = 3;
    d.m_strOnlineScheme = "http";
    d.m_strOnlineHost = "updates.example.org:8080";
    d.m_strOnlineRoot = "/talvane";
    d.m_strOnlineCAFile = "/etc/ssl/site-ca.pem";
    d.m_nOnlineTimeout = 2500;
    d.m_bMetricsEnabled = 1;
    d.m_strMetricsListen = "[::1]:19977";
    d.m_strMetricsCertFile = "/etc/talvane/cert.pem";
    d.m_strMetricsKeyFile = "/etc/talvane/key.pem";
    d.m_strMetricsUser = "prometheus";
    d.m_strMetricsPasswordHash = "pbkdf2-sha256$100000$00$00";
    return d;
}

TEST_F(AppSettingsTest, SaveThenLoadKeepsEveryValue)
{
    // One object saves and a second object loads, so nothing can pass between them in memory.
    const AppSettingsData changed = EveryValueChanged();
    {
        CAppSettings settings;
        settings.SetProgramPath(kProgram);
        settings.Set(changed);
        ASSERT_EQ(settings.Save(), 0);
    }
    CAppSettings loaded;
    loaded.SetProgramPath(kProgram);
    loaded.Load();
    EXPECT_EQ(loaded.Get(), changed);
    // Value reads a single member named by a member pointer; here that is a negative number and a
    // path string.
    EXPECT_EQ(loaded.Value(&AppSettingsData::m_nThreadPriority), -1);
    EXPECT_EQ(loaded.Value(&AppSettingsData::m_strSMTPCAFile), "/etc/ssl/local-ca.pem");

    // Saving what was loaded changes nothing on disk.
    const std::string before = ReadFile(StoreFile());
    ASSERT_EQ(loaded.Save(), 0);
    EXPECT_EQ(ReadFile(StoreFile()), before);
}

TEST_F(AppSettingsTest, StoreHoldingThePasswordIsOwnerOnly)
{
    CAppSettings settings;
    settings.SetProgramPath(kProgram);
    AppSettingsData data = settings.Get();
    data.m_strSMTPUser = "monitor";
    data.m_strSMTPPassword = "correct horse";
    settings.Set(data);
    ASSERT_EQ(settings.Save(), 0);

    struct stat st {};
    ASSERT_EQ(stat(StoreFile().c_str(), &st), 0);
    // While the store holds a password, only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppSettingsTest, SavingSetsAndClearsTheDesktopOptions)
{
    CAppSettings settings;
    settings.SetProgramPath(kProgram);
    AppSettingsData data = settings.Get();
    data.m_bAssociateFiles = true;
    data.m_bStartWithDesktop = true;
    settings.Set(data);
    ASSERT_EQ(settings.Save(), 0);

    // The entry's Exec line quotes the program path and adds /i.
    const std::string autostart = ReadFile(platform::AutostartEntryPath());
    EXPECT_NE(autostart.find("Exec=\"/opt/Talvane Test/bin/talvane\" /i\n"), std::string::npos)
        << autostart;
    EXPECT_TRUE(platform::IsFileAssociationSet(kProgram));

    {
        // A reload with the same program path sees both options as set.
        CAppSettings reloaded;
        reloaded.SetProgramPath(kProgram);
        reloaded.Load();
        EXPECT_TRUE(reloaded.Get().m_bAssociateFiles);
        EXPECT_TRUE(reloaded.Get().m_bStartWithDesktop);
        // Another copy of the program does not count as set up.
        CAppSettings other;
        other.SetProgramPath("/usr/local/bin/talvane");
        other.Load();
        EXPECT_FALSE(other.Get().m_bAssociateFiles);
        EXPECT_FALSE(other.Get().m_bStartWithDesktop);
    }

    // Saving with both options off removes the autostart entry and the file type file, and a
    // reload then reports both as off.
    data.m_bAssociateFiles = false;
    data.m_bStartWithDesktop = false;
    settings.Set(data);
    ASSERT_EQ(settings.Save(), 0);
    EXPECT_FALSE(fs::exists(platform::AutostartEntryPath()));
    EXPECT_FALSE(fs::exists(platform::FileTypePath()));
    CAppSettings reloaded;
    reloaded.SetProgramPath(kProgram);
    reloaded.Load();
    EXPECT_FALSE(reloaded.Get().m_bAssociateFiles);
    EXPECT_FALSE(reloaded.Get().m_bStartWithDesktop);
}

TEST_F(AppSettingsTest, WorkerThreadsReadWhileTheDialogSets)
{
    CAppSettings settings;
    AppSettingsData data;
    // The two strings start equal in length and stay equal after every Set below, so a reader that
    // sees different lengths has caught a half-applied Set.
    data.m_strSMTPServer = data.m_strEmailSubject = "same length";
    settings.Set(data);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        // Two readers call Get and Value in a loop until stop is set, while the main thread calls
        // Set 2000 times; the test needs these calls to be usable from several threads at once.
        readers.emplace_back([&] {
            while (!stop.load()) {
                const AppSettingsData copy = settings.Get();
                EXPECT_EQ(copy.m_strSMTPServer.size(), copy.m_strEmailSubject.size());
                // Every Set writes a server name of i % 37 characters, so it never exceeds 36.
                EXPECT_LE(settings.Value(&AppSettingsData::m_strSMTPServer).size(), 36u);
                (void)settings.Value(&AppSettingsData::m_bIgnoreMinorErrors);
            }
        });
    }
    for (std::uint32_t i = 0; i < 2000; ++i) {
        // i * 3 runs from 0 up to 5997.
        data.m_nQueryInterval = i * 3; // includes 0 and values above 3600
        data.m_strSMTPServer = std::string(i % 37, 's');
        data.m_strEmailSubject = std::string(i % 37, 'e');
        data.m_bIgnoreMinorErrors = i & 1;
        settings.Set(data);
    }
    // The readers stop only after the last Set, and then they are joined.
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
}

TEST_F(AppSettingsTest, InfoValues)
{
    // Before any write, the three info values read as empty, "0" and 0.
    EXPECT_EQ(ReadLastSession(), "");
    EXPECT_EQ(ReadLastVersion(), "0");
    EXPECT_EQ(ReadLastUpdateCheck(), 0u);
    ASSERT_TRUE(WriteLastSession("/home/ann/sessions/office.tvf"));
    ASSERT_TRUE(WriteLastVersion("1.1"));
    ASSERT_TRUE(WriteLastUpdateCheck(1797120000u));
    // The values are stored as text under the Info key, with the time as decimal digits.
    EXPECT_EQ(StoredText("Info", "LastSession"), "/home/ann/sessions/office.tvf");
    EXPECT_EQ(StoredText("Info", "Version"), "1.1");
    EXPECT_EQ(StoredText("Info", "LastUpdateCheck"), "1797120000");
    EXPECT_EQ(ReadLastSession(), "/home/ann/sessions/office.tvf");
    EXPECT_EQ(ReadLastVersion(), "1.1");
    EXPECT_EQ(ReadLastUpdateCheck(), 1797120000u);
}

using WindowStateTest = AppSettingsTest;

TEST_F(WindowStateTest, HistoryListsKeepOrderAndShrink)
{
    // History values are named "IP Address" plus an index counted from 0; after three entries,
    // index 3 holds an empty value.
    const std::vector<std::string> three = {"10.0.0.7", "server-b", "10.0.0.1"};
    ASSERT_TRUE(WriteHistory(kKeyApplicationLog, kHistoryIpAddress, three));
    EXPECT_EQ(ReadHistory(kKeyApplicationLog, kHistoryIpAddress), three);
    EXPECT_EQ(StoredText(kKeyApplicationLog, "IP Address0"), "10.0.0.7");
    EXPECT_EQ(StoredText(kKeyApplicationLog, "IP Address3"), "");

    const std::vector<std::string> two = {"server-b", "10.0.0.7"};
    // Writing a shorter list leaves an empty value at index 2 and removes index 3, so no entry of
    // the longer list survives.
    ASSERT_TRUE(WriteHistory(kKeyApplicationLog, kHistoryIpAddress, two));
    EXPECT_EQ(ReadHistory(kKeyApplicationLog, kHistoryIpAddress), two);
    EXPECT_EQ(StoredText(kKeyApplicationLog, "IP Address2"), "");
    EXPECT_EQ(StoredText(kKeyApplicationLog, "IP Address3"), "<missing>");

    // Lists of other windows and names are separate.
    EXPECT_TRUE(ReadHistory(kKeyReportLog, kHistoryIpAddress).empty());
    EXPECT_TRUE(ReadHistory(kKeyApplicationLog, kHistoryHost).empty());

    // Reading stops at the first empty value and after the cap.
    std::vector<std::string> many;
    // Twenty entries more than the cap are written, and reading returns exactly kMaxHistoryEntries
    // of them. Since the entries are host0, host1 and so on, a last entry of host499 means the cap
    // is 500.
    for (std::size_t i = 0; i < kMaxHistoryEntries + 20; ++i)
        many.push_back("host" + std::to_string(i));
    ASSERT_TRUE(WriteHistory(kKeyAddHost, kHistoryHost, many));
    const std::vector<std::string> read = ReadHistory(kKeyAddHost, kHistoryHost);
    ASSERT_EQ(read.size(), kMaxHistoryEntries);
    EXPECT_EQ(read.back(), "host499");
    // The empty middle entry does not cut the list short: "b" still comes back after "a".
    ASSERT_TRUE(WriteHistory(kKeyAddHost, kHistoryHost, {"a", "", "b"}));
    EXPECT_EQ(ReadHistory(kKeyAddHost, kHistoryHost), (std::vector<std::string>{"a", "b"}));
}

TEST(WindowState, AddingToAHistory)
{
    struct Case {
        std::vector<std::string> before;
        std::string text;
        bool sorted;
        std::vector<std::string> after;
    };
    // Empty text and exact duplicates are ignored, but the duplicate test is case-sensitive, so
    // "A" is added next to "a". Unsorted lists append at the end. Sorted lists insert in
    // case-insensitive order, and an entry that differs only in case ("Alpha") goes after the
    // existing one.
    const std::vector<Case> cases = {
        {{"b", "a"}, "c", false, {"b", "a", "c"}},
        {{"b", "a"}, "", false, {"b", "a"}},
        {{"b", "a"}, "a", false, {"b", "a"}},
        {{"b", "a"}, "A", false, {"b", "a", "A"}},
        {{"alpha", "Charlie"}, "bravo", true, {"alpha", "bravo", "Charlie"}},
        {{"alpha", "Charlie"}, "Alpha", true, {"alpha", "Alpha", "Charlie"}},
        {{"b.wav"}, "a.wav", true, {"a.wav", "b.wav"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> entries = c.before;
        AddHistoryEntry(entries, c.text, c.sorted);
        EXPECT_EQ(entries, c.after) << c.text;
    }

    // A full list forgets its oldest entry, never the new one.
    std::vector<std::string> full;
    for (std::size_t i = 0; i < kMaxHistoryEntries; ++i)
        full.push_back("m" + std::to_string(1000 + i));
    std::vector<std::string> unsorted = full;
    AddHistoryEntry(unsorted, "new", false);
    ASSERT_EQ(unsorted.size(), kMaxHistoryEntries);
    EXPECT_EQ(unsorted.front(), "m1001");
    EXPECT_EQ(unsorted.back(), "new");
    std::vector<std::string> sorted = full;
    AddHistoryEntry(sorted, "a-first", true);
    ASSERT_EQ(sorted.size(), kMaxHistoryEntries);
    EXPECT_EQ(sorted[0], "a-first");
    EXPECT_EQ(sorted[1], "m1001");
}

TEST_F(WindowStateTest, PlacementNeedsBothValuesOfAPair)
{
    const WindowRect current{10, 20, 300, 200};
    // With nothing stored, the current rectangle comes back unchanged.
    EXPECT_EQ(ReadWindowPlacement(kKeyMainWindow, current), current);

    struct Case {
        WindowRect stored;
        WindowRect expected;
    };
    // Position and size each form a pair, and a stored pair is used only if both of its values are
    // non-zero; otherwise the current pair stays. A negative value counts as set.
    const std::vector<Case> cases = {
        {{100, 50, 640, 480}, {100, 50, 640, 480}},     {{0, 50, 640, 480}, {10, 20, 640, 480}},
        {{100, 0, 640, 480}, {10, 20, 640, 480}},       {{100, 50, 0, 480}, {100, 50, 300, 200}},
        {{100, 50, 640, 0}, {100, 50, 300, 200}},       {{0, 0, 0, 0}, {10, 20, 300, 200}},
        {{-1280, 40, 800, 600}, {-1280, 40, 800, 600}}, // screen left of the primary one
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteWindowPlacement(kKeyTraceRoute, c.stored));
        EXPECT_EQ(ReadWindowPlacement(kKeyTraceRoute, current), c.expected)
            << c.stored.nLeft << "," << c.stored.nTop << " " << c.stored.nWidth << "x"
            << c.stored.nHeight;
    }
    // -1280 is stored as its unsigned 32-bit pattern: 4294967296 - 1280 = 4294966016, which is
    // 0xFFFFFB00.
    EXPECT_EQ(StoredText(kKeyTraceRoute, "HorizPos"), std::to_string(0xFFFFFB00u));

    ASSERT_TRUE(WriteWindowPlacement(kKeyMainWindow, {5, 6, 7, 8}));
    // The main window's values are found under the Init key.
    EXPECT_EQ(StoredText("Init", "VertSize"), "8");
}

TEST_F(WindowStateTest, ColumnWidthsDateFilterAndAddHostChoices)
{
    // Widths are joined by single spaces, and an empty list gives an empty string.
    EXPECT_EQ(FormatColumnWidths({80, 120, 95}), "80 120 95");
    EXPECT_EQ(FormatColumnWidths({}), "");

    struct Case {
        std::string text;
        std::vector<int> expected;
    };
    const std::vector<int> start = {1, 2, 3, 4};
    // Parsing fills widths from the front and keeps the old values after the last number read.
    // Spaces and tabs separate numbers, the first non-number or negative value ends parsing, and
    // numbers beyond the vector's size are dropped.
    const std::vector<Case> cases = {
        {"80 120 95", {80, 120, 95, 4}},  {"", {1, 2, 3, 4}},
        {"  80\t120  ", {80, 120, 3, 4}}, {"80 abc 95", {80, 2, 3, 4}},
        {"80 -5 95", {80, 2, 3, 4}},      {"10 20 30 40 50 60", {10, 20, 30, 40}},
    };
    for (const Case& c : cases) {
        std::vector<int> widths = start;
        ParseColumnWidths(c.text, widths);
        EXPECT_EQ(widths, c.expected) << c.text;
    }
    ASSERT_TRUE(WriteColumnWidths(kKeyReportLog, {80, 120, 95}));
    EXPECT_EQ(StoredText(kKeyReportLog, "ColumnWidth"), "80 120 95");
    // Five preset widths meet three stored ones: the first three are replaced and the last two
    // keep 50.
    std::vector<int> widths(5, 50);
    ReadColumnWidths(kKeyReportLog, widths);
    EXPECT_EQ(widths, (std::vector<int>{80, 120, 95, 50, 50}));

    // With nothing stored, the date filter's start reads as the current time, so it must fall
    // between the two readings of the clock.
    const std::int64_t before = std::time(nullptr);
    const std::int64_t from = ReadDateTimeFrom(kKeyApplicationLog);
    EXPECT_GE(from, before);
    EXPECT_LE(from, std::time(nullptr));
    ASSERT_TRUE(WriteDateTimeFrom(kKeyApplicationLog, 1797120000));
    EXPECT_EQ(ReadDateTimeFrom(kKeyApplicationLog), 1797120000);

    // With nothing stored, the choices read as a default AddHostChoices; the backslash in the user
    // name is kept as it is.
    EXPECT_EQ(ReadAddHostChoices(), AddHostChoices{});
    const AddHostChoices choices{1, 1, "CORP\\admin"};
    ASSERT_TRUE(WriteAddHostChoices(choices));
    EXPECT_EQ(ReadAddHostChoices(), choices);
    EXPECT_EQ(StoredText(kKeyAddHost, "VerifyConnection"), "1");
    EXPECT_EQ(StoredText(kKeyAddHost, "UserName"), "CORP\\admin");
}

struct RunResult {
    // Stays -1 when the spawn fails or the child does not end through exit.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the built program with the test's environment (so the same profile).
// Standard input comes from `input` (a file or terminal), else /dev/null.
RunResult RunTalvane(const std::vector<std::string>& args, const std::string& input = "/dev/null")
{
    // Output goes to two files in the profile root, which are truncated on each run and read back
    // after the child ends.
    const fs::path outFile = g_profile.Root() / "stdout.txt";
    const fs::path errFile = g_profile.Root() / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // storage owns the argument strings and argv points into them, so storage must stay alive
    // until posix_spawn returns. argv[0] is the binary path, and argv ends with a null pointer.
    std::vector<std::string> storage = {TALVANE_BINARY};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    RunResult result;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, TALVANE_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // If the spawn fails, the result keeps exit code -1 and empty output.
    if (rc != 0)
        return result;
    int status = 0;
    // waitpid is called again only when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal exit gives a code; a child killed by a signal reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(outFile);
    result.err = ReadFile(errFile);
    return result;
}

// The SMTP password given without a value is read from standard input, so
// that it never shows in the process list: the first line of a pipe or file,
// or typed at a terminal without echo.
TEST_F(AppSettingsTest, ConfigCommandReadsThePasswordFromStandardInput)
{
    const fs::path input = g_profile.Root() / "input.txt";
    // The file's first line ends in CR LF and a second line follows it. Only "from a pipe" is
    // stored, without the CR and without the second line.
    std::ofstream(input) << "from a pipe\r\nsecond line\n";
    RunResult r = RunTalvane({"--config", "Settings\\Email\\SMTPPassword"}, input.string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StoredText(kKeyEmail, "SMTPPassword"), "from a pipe");
    // The password appears in neither output stream.
    EXPECT_EQ((r.out + r.err).find("from a pipe"), std::string::npos);

    // A terminal: the prompt comes once echo is off, then the typed line.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    std::string echoed;
    std::thread typist([&] {
        const fs::path errFile = g_profile.Root() / "stderr.txt";
        // The typist checks the captured standard error every 20 ms, up to 500 times (10 s), for
        // the prompt, so the typed line cannot arrive before the child is ready for it.
        for (int i = 0; i < 500 && ReadFile(errFile).find("(not shown): ") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string typed = "typed secret\n";
        EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        char buffer[256];
        // Everything the terminal sends back is collected until read fails.
        for (ssize_t n = 0; (n = read(master, buffer, sizeof buffer)) > 0;)
            echoed.append(buffer, static_cast<std::size_t>(n));
    });
    r = RunTalvane({"--config", "Settings\\Email\\SMTPPassword"}, terminal);
    // The child has ended: reading the master now ends with EIO.
    typist.join();
    close(master);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StoredText(kKeyEmail, "SMTPPassword"), "typed secret");
    // Standard error carries the prompt alone, with no newline after it.
    EXPECT_EQ(r.err, "Settings\\Email\\SMTPPassword (not shown): ");
    // None of the typed line is echoed back.
    EXPECT_EQ(echoed.find("typed"), std::string::npos) << echoed;
}

TEST_F(AppSettingsTest, ConfigCommandSetsAndPrints)
{
    // Asking for a value that was never set exits 1, prints nothing on standard output and names
    // the default on standard error.
    RunResult r = RunTalvane({"--config", "Settings\\Email\\SMTPPort"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not set (default: 25)"), std::string::npos) << r.err;

    // Setting a value exits 0 and prints nothing; reading it afterwards prints the value and a
    // newline.
    r = RunTalvane({"--config", "Settings\\Email\\SMTPPort=2525"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = RunTalvane({"--config", "Settings\\Email\\SMTPPort"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "2525\n");

    struct Set {
        std::string argument;
        std::string key;
        std::string name;
        std::string printed;
    };
    // Each case sets a value and then reads it back under the program's spelling. The "a=b, c"
    // case shows that only the first "=" separates the name from the value.
    const std::vector<Set> sets = {
        // Known names in another case land on the program's own spelling.
        {"settings\\email\\smtpserver=mail.example.net", "Settings\\Email", "SMTPServer",
         "mail.example.net"},
        {"Settings\\Advanced\\ThreadPriority=-1", "Settings\\Advanced", "ThreadPriority", "-1"},
        // The ends of a range are inside it; numbers without one take any value.
        {"Settings\\Advanced\\QueryInterval=3600", "Settings\\Advanced", "QueryInterval", "3600"},
        {"Settings\\Notification\\DisableNotificationsTo=4294967295", "Settings\\Notification",
         "DisableNotificationsTo", "4294967295"},
        {"Settings\\Logging\\LoggingDsn=2024", "Settings\\Logging", "LoggingDsn", "2024"},
        {"Settings\\Email\\EmailSubject=a=b, c", "Settings\\Email", "EmailSubject", "a=b, c"},
        {"Settings\\Custom\\Digits=123", "Settings\\Custom", "Digits", "123"},
        {"Settings\\Custom\\Text=12a", "Settings\\Custom", "Text", "12a"},
        {"Settings\\Report Log\\HorizPos=-20", "Settings\\Report Log", "HorizPos", "-20"},
    };
    for (const Set& s : sets) {
        r = RunTalvane({"--config", s.argument});
        ASSERT_EQ(r.exitCode, 0) << s.argument << ": " << r.err;
        r = RunTalvane({"--config", s.key + "\\" + s.name});
        EXPECT_EQ(r.exitCode, 0) << s.argument << ": " << r.err;
        EXPECT_EQ(r.out, s.printed + "\n") << s.argument;
    }
    // Typed as the program reads them.
    platform::CRegistryKey reg;
    ASSERT_EQ(reg.Open(ProgramKeyPath("Settings\\Custom")), platform::RS_SUCCESS);
    // An all-digit value under an unknown name is stored as a number, but "12a" is not, so
    // ReadDword falls back to 0.
    EXPECT_EQ(reg.ReadDword("Digits", 0), 123u);
    EXPECT_EQ(reg.ReadDword("Text", 0), 0u);
    reg.Close();

    // The values set from the command line also load through CAppSettings.
    CAppSettings settings;
    settings.SetProgramPath(kProgram);
    settings.Load();
    EXPECT_EQ(settings.Get().m_nSMTPPort, 2525u);
    EXPECT_EQ(settings.Get().m_strSMTPServer, "mail.example.net");
    EXPECT_EQ(settings.Get().m_nThreadPriority, -1);
    EXPECT_EQ(ReadWindowPlacement(kKeyReportLog, {}).nLeft, 0) << "needs both position values";

    // Refused input changes nothing; a number outside its range is refused
    // with the range.
    for (const std::string bad :
         {"Settings\\Email\\SMTPPort=abc", "Settings\\Email\\SMTPPort=",
          "Settings\\Email\\SMTPPort=4294967296", "Settings\\Email\\=1", "Settings\\\\Email\\X=1",
          "Settings\\Email/X\\Y=1", "Settings\\Email\\SMTPPort=0", "Settings\\Email\\SMTPPort=-1",
          "Settings\\Advanced\\ThreadPriority=2", "Settings\\Hosts\\ShowIP=2",
          "Settings\\Advanced\\QueryInterval=3601"}) {
        // Each refused argument exits 2. The list covers a non-number, an empty value, 2^32 (one
        // past the accepted 4294967295), an empty name, an empty or slashed key part, and numbers
        // outside a range: port 0 and -1, flag 2, ThreadPriority 2 and QueryInterval 3601.
        r = RunTalvane({"--config", bad});
        EXPECT_EQ(r.exitCode, 2) << bad;
    }
    // The message uses the program's spelling of the key even when it was typed in lower case.
    r = RunTalvane({"--config", "settings\\email\\smtpport=65536"});
    EXPECT_EQ(r.err, "Settings\\Email\\SMTPPort takes a number from 1 to 65535.\n");
    r = RunTalvane({"--config", "Settings\\Advanced\\ThreadPriority=-2"});
    EXPECT_EQ(r.err, "Settings\\Advanced\\ThreadPriority takes a number from -1 to 1.\n");
    // None of the refused attempts changed the port.
    r = RunTalvane({"--config", "Settings\\Email\\SMTPPort"});
    EXPECT_EQ(r.out, "2525\n");

    // The password goes in but never comes out, and its store is owner-only.
    // Asking for it reads a new one from standard input: with nothing there,
    // nothing changes.
    r = RunTalvane({"--config", "Settings\\Email\\SMTPPassword=hunter2 secret"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Giving the password on the command line works, but it prints a warning on standard error.
    EXPECT_NE(r.err.find("other users can see command lines"), std::string::npos) << r.err;
    // With /dev/null as input there is no line to read, so the command exits 1 and the stored
    // password stays as it was.
    r = RunTalvane({"--config", "Settings\\Email\\SMTPPassword"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    EXPECT_EQ(StoredText(kKeyEmail, "SMTPPassword"), "hunter2 secret");
    struct stat st {};
    ASSERT_EQ(stat(StoreFile().c_str(), &st), 0);
    // The store is still owner-only after the command-line write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
