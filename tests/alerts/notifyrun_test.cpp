// The notification runs on their threads: mails delivered to the real test
// SMTP server (scripts/services/smtp.sh) with the message layout and the
// firing's own data, and the audio run on a machine without a sound output
// (the sound server is pointed at nothing, so the result does not depend on
// the machine).

#include "alerts/notify.h"
#include "alerts/notifyrun.h"
#include "app/notifysettings.h"
#include "engine/activitylog.h"
#include "mail/mimecheck.h"
#include "persist/appsettings.h"
#include "platform/sound/sound.h"
#include "platform/tray.h"
#include "platform/uuid.h"
#include "support/notifyhost.h"
#include "support/scriptedprompt.h"
#include "support/testdatabases.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds of the waits below; reaching one is a failure, not a timing check.
constexpr auto kRunsLimit = 120s;

// Uses the same fixed zone and locale as the other test file. PULSE_SERVER points at a socket path
// that does not exist, so opening a sound output fails the same way on any machine and the
// expected error entries hold.
class NotifyRunEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        setenv("LC_ALL", "C", 1);
        // No sound output, whatever the machine has.
        setenv("PULSE_SERVER", "unix:/nonexistent/talvane-test/native", 1);
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new NotifyRunEnvironment);

// The stored message whose data contains token (written before the server
// acknowledged it).
std::optional<std::string> FindStored(const std::string& token)
{
    // When ServiceEnv gives an empty store path, nothing is searched and the caller's ASSERT
    // reports the missing mail.
    const std::string store = ServiceEnv("TALVANE_SMTP_STORE");
    if (store.empty())
        return std::nullopt;
    // Each stored message is a .json file paired with an .eml of the same stem that holds the raw
    // data; only messages that have a .json are read. Directory order is unspecified, so the token
    // must occur in one message only. That is why the tests put a fresh UUID in the host name.
    for (const auto& entry : fs::directory_iterator(store)) {
        if (entry.path().extension() != ".json")
            continue;
        fs::path eml = entry.path();
        eml.replace_extension(".eml");
        std::string data = ReadFile(eml);
        if (data.find(token) != std::string::npos)
            return data;
    }
    return std::nullopt;
}

std::vector<CLogEntry> Entries(const CActivityLog& log)
{
    std::vector<CLogEntry> entries = log.GetEntries();
    // Entries puts the entries oldest first, so index 2 or back() names the third or the last
    // entry written.
    std::reverse(entries.begin(), entries.end()); // oldest first
    return entries;
}

bool HasEntry(const CActivityLog& log, LogLevel level, const std::string& text)
{
    // HasEntry needs both the level and the full text to match exactly.
    for (const CLogEntry& e : log.GetEntries())
        if (e.m_nLevel == level && e.m_strText == text)
            return true;
    return false;
}

// Dump writes one "LEVEL: text" line per entry, oldest first, for failure messages.
std::string Dump(const CActivityLog& log)
{
    std::string out;
    for (const CLogEntry& e : Entries(log))
        out += std::string(CActivityLog::GetLevelText(e.m_nLevel)) + ": " + e.m_strText + "\n";
    return out;
}

// A host as the trigger code would describe it at a firing.
struct TestHost : CTestNotifyHost {
    using CTestNotifyHost::CTestNotifyHost;

    // RecordEvent stores the host's last event in this block, and the block supplies the recipient
    // text for each firing.
    CNotification block;
};

CRule DiskRule()
{
    CRule rule;
    rule.Set(RT_DISK, CT_FREE, RD_BELOW, 10, VT_PERCENT, 5, DT_SECONDS);
    return rule;
}

CNotifySettings MailSettings()
{
    CNotifySettings settings = NotifySettingsFrom(AppSettingsData{});
    settings.smtp.strServer = ServiceEnv("TALVANE_SMTP_HOST");
    // std::atoi turns a missing or non-numeric port into 0.
    settings.smtp.nPort = std::atoi(ServiceEnv("TALVANE_SMTP_PORT").c_str());
    return settings;
}

// Records an event on the host and makes the firing its runs get.
CNotifyFiring Fire(TestHost& h, const CNotifySettings& settings, std::int32_t index,
                   const std::string& current, const std::string& average,
                   std::time_t now = 1796997789) // 2026-12-11 14:03:09 UTC
{
    CNotifyFiring firing;
    // RecordEvent writes the triggered info entry into the host's log, so every log checked later
    // starts with it. The recipients are read from the same block after recording.
    firing.event = RecordEvent(h.block, h.host, DiskRule(), index, current, average, now);
    firing.strRecipients = h.block.GetEmailRecipients();
    firing.settings = settings;
    firing.pLog = h.link;
    return firing;
}

// The mail of a firing as the server received it, split into the header
// lines and the text part, after checking the layout around them.
struct ReceivedMail {
    std::vector<std::string> header; // the lines before the blank line
    std::string text;                // the text part, quoted-printable decoded
};

ReceivedMail ParseNotificationMail(const std::string& data)
{
    ReceivedMail mail;
    // The header ends at the first blank line. Without one, the failure is reported and an empty
    // mail is returned.
    const std::size_t end = data.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << data;
    if (end == std::string::npos)
        return mail;
    std::string boundary;
    const std::regex contentType("Content-Type: multipart/mixed; boundary=\"([0-9a-f-]{36})\"");
    std::size_t pos = 0;
    // Header lines are split on CRLF up to end. The last line ends exactly at end, so pos then
    // passes it and the loop stops. The boundary comes from the Content-Type line whose parameter
    // is 36 lowercase hex digits and dashes.
    while (pos < end) {
        const std::size_t next = data.find("\r\n", pos);
        const std::string line = data.substr(pos, next - pos);
        std::smatch m;
        if (std::regex_match(line, m, contentType))
            boundary = m[1];
        mail.header.push_back(line);
        pos = next + 2;
    }
    EXPECT_FALSE(boundary.empty()) << data;

    // The body must be the preamble, then a single quoted-printable text part opened by the
    // boundary, then the closing boundary. Any other layout, such as an attachment, fails these
    // checks.
    const std::string bodyStart = "\r\n\r\nThis is a multi-part message in MIME format\r\n--" +
                                  boundary +
                                  "\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    const std::string bodyEnd = "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(data.substr(end, bodyStart.size()), bodyStart) << data;
    EXPECT_TRUE(data.ends_with(bodyEnd)) << data;
    // Guards the substr below: in a mail shorter than both frames together, the length would wrap
    // around.
    if (data.size() < end + bodyStart.size() + bodyEnd.size())
        return mail;
    const std::string encoded =
        data.substr(end + bodyStart.size(), data.size() - end - bodyStart.size() - bodyEnd.size());
    // The decoded text is compared whole, so any CRLF added or lost in encoding shows up as a
    // difference.
    const auto decoded = mimecheck::DecodeQuotedPrintable(encoded);
    EXPECT_TRUE(decoded.has_value()) << encoded;
    mail.text = decoded.value_or("");
    return mail;
}

void ExpectHeader(const ReceivedMail& mail, const std::string& to, const std::string& subject)
{
    // An ASSERT in this void helper returns from the helper only, but the test still records the
    // failure. There must be exactly seven header lines in this order. The Date line is matched by
    // pattern because it carries the send time.
    ASSERT_EQ(mail.header.size(), 7u);
    EXPECT_EQ(mail.header[0], "From: Talvane <no-reply@talvane.invalid>");
    EXPECT_EQ(mail.header[1], "To: " + to);
    EXPECT_EQ(mail.header[2], "Subject: " + subject);
    EXPECT_EQ(mail.header[3], "X-Mailer: CSMTPConnection v2.35");
    EXPECT_EQ(mail.header[4], "MIME-Version: 1.0");
    // The boundary itself is checked by ParseNotificationMail.
    EXPECT_TRUE(mail.header[5].starts_with("Content-Type: multipart/mixed; boundary=\""))
        << mail.header[5];
    const std::regex dateLine("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                              "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                              "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}");
    EXPECT_TRUE(std::regex_match(mail.header[6], dateLine)) << mail.header[6];
}

// The default body template, filled in by hand for a firing of DiskRule on
// this test's host.
std::string ExpectedBody(const std::string& name, int index, const std::string& current,
                         const std::string& average)
{
    // The dates come from Fire's default time and the host's 13:00:00 connect time. The text has
    // no CRLF after the rule line, because ParseNotificationMail strips the one before the closing
    // boundary.
    return "Triggered at Friday, December 11, 2026 (14:03:09)\r\n"
           "Connected at Friday, December 11, 2026 (13:00:00)\r\n"
           "\r\n"
           "Resource: " +
           name + " (Disk Drive index " + std::to_string(index) +
           ")\r\n"
           "Current Value: " +
           current +
           "\r\n"
           "Average Value: " +
           average +
           "\r\n"
           "\r\n"
           "Rule: " +
           DiskRule().m_strText;
}

TEST(NotifyEmail, FiredMailArrivesWithItsLayoutAndExpandedTags)
{
    CScriptedPrompt prompt;
    const std::string token = platform::NewUuid();
    TestHost h("mail-" + token);
    // Two recipients separated by a semicolon and a space. The To line expected below joins them
    // with a bare comma.
    h.block.SetEmailRecipients("ops@example.com; Bob <bob@example.com>");

    const CNotifyFiring firing = Fire(h, MailSettings(), 2, "4%", "6%");
    // StartNotificationRuns returns how many runs it started, one here for email alone.
    // WaitNotificationRuns must return true before the store is searched.
    EXPECT_EQ(StartNotificationRuns({.bEmail = true}, firing), 1);
    ASSERT_TRUE(WaitNotificationRuns(kRunsLimit));

    const auto stored = FindStored(token);
    ASSERT_TRUE(stored.has_value()) << Dump(h.log);
    const ReceivedMail mail = ParseNotificationMail(*stored);
    ExpectHeader(mail, "ops@example.com,Bob <bob@example.com>",
                 "Triggered event on mail-" + token + " (10.0.0.5)");
    // On the test host, index 2 names "D:" and index 1 names "C:".
    EXPECT_EQ(mail.text, ExpectedBody("D:", 2, "4%", "6%"));

    // No prompt question means no failure was shown to the user.
    EXPECT_TRUE(prompt.Questions().empty());
    EXPECT_TRUE(
        HasEntry(h.log, LOG_INFO, "Email notification executed for host 'mail-" + token + "'"))
        << Dump(h.log);
}

TEST(NotifyEmail, EachFiringSendsItsOwnData)
{
    CScriptedPrompt prompt;
    const std::string token = platform::NewUuid();
    TestHost h("copy-" + token);
    h.block.SetEmailRecipients("ops@example.com");
    CNotifySettings settings = MailSettings();
    settings.strEmailSubject = "#CURRENTVALUE# on #HOSTNAME#";

    // Two firings back to back: the second overwrites the host's event while
    // the first one's run may not have read anything yet.
    EXPECT_EQ(StartNotificationRuns({.bEmail = true},
                                    Fire(h, settings, 1, "first-value", "first-average")),
              1);
    EXPECT_EQ(StartNotificationRuns({.bEmail = true},
                                    Fire(h, settings, 2, "second-value", "second-average")),
              1);
    ASSERT_TRUE(WaitNotificationRuns(kRunsLimit));
    EXPECT_EQ(h.block.GetEvent().strCurrentValue, "second-value");

    const auto first = FindStored("first-value on copy-" + token);
    const auto second = FindStored("second-value on copy-" + token);
    ASSERT_TRUE(first.has_value()) << Dump(h.log);
    ASSERT_TRUE(second.has_value()) << Dump(h.log);
    EXPECT_EQ(ParseNotificationMail(*first).text,
              ExpectedBody("C:", 1, "first-value", "first-average"));
    EXPECT_EQ(ParseNotificationMail(*second).text,
              ExpectedBody("D:", 2, "second-value", "second-average"));
}

// A recovery goes out with the recovery templates, #STATE# and #DURATION#
// expanded, and leaves the host's last firing alone.
TEST(NotifyEmail, RecoveryMailCarriesStateAndDuration)
{
    CScriptedPrompt prompt;
    const std::string token = platform::NewUuid();
    TestHost h("recover-" + token);
    h.block.SetEmailRecipients("ops@example.com");
    const CNotifySettings settings = MailSettings();
    CRule rule = DiskRule();
    rule.SetClear(20, 1, DT_MINUTES);

    CNotifyFiring firing;
    // 3723 seconds is 1 hour 2 minutes 3 seconds, which both the mail text and the log entry spell
    // out. RecordRecovery takes the host but not the block, so the block's event stays empty.
    firing.event = RecordRecovery(h.host, rule, 1, "35 %", "30 %", 3723, 1796997789);
    firing.strRecipients = h.block.GetEmailRecipients();
    firing.settings = settings;
    firing.pLog = h.link;
    EXPECT_EQ(StartNotificationRuns({.bEmail = true}, firing), 1);
    ASSERT_TRUE(WaitNotificationRuns(kRunsLimit));

    const auto stored = FindStored("Recovered on recover-" + token + " (10.0.0.5)");
    ASSERT_TRUE(stored.has_value()) << Dump(h.log);
    const ReceivedMail mail = ParseNotificationMail(*stored);
    EXPECT_EQ(mail.text,
              "Recovered at Friday, December 11, 2026 (14:03:09) after firing for 1 hour 2 "
              "minutes 3 seconds\r\nConnected at Friday, December 11, 2026 (13:00:00)\r\n\r\n"
              "Resource: C: (Disk Drive index 1)\r\nState: OK\r\nCurrent Value: 35 %\r\n"
              "Average Value: 30 %\r\n\r\nRule: " +
                  rule.m_strText);
    EXPECT_TRUE(HasEntry(h.log, LOG_INFO,
                         "Resource 'C:' (index 1) recovered on host 'recover-" + token +
                             "' after 1 hour 2 minutes 3 seconds (rule: " + rule.m_strText + ")"))
        << Dump(h.log);
    EXPECT_TRUE(h.block.GetEvent().strHostName.empty()); // no firing recorded
}

TEST(NotifyEmail, SecureServerSettingsAuthenticate)
{
    CScriptedPrompt prompt;
    const std::string token = platform::NewUuid();
    TestHost h("tls-" + token);
    h.block.SetEmailRecipients("ops@example.com");

    AppSettingsData data;
    data.m_strSMTPServer = ServiceEnv("TALVANE_SMTP_HOST");
    data.m_nSMTPPort =
        static_cast<std::uint32_t>(std::atoi(ServiceEnv("TALVANE_SMTP_STARTTLS_PORT").c_str()));
    data.m_nSMTPSecurity = SMTP_SECURITY_STARTTLS;
    data.m_strSMTPUser = ServiceEnv("TALVANE_SMTP_USER");
    data.m_strSMTPPassword = ServiceEnv("TALVANE_SMTP_PASSWORD");
    data.m_strSMTPCAFile = ServiceEnv("TALVANE_SMTP_CA");

    // RunEmail is called directly, without StartNotificationRuns or a wait, and its 0 result is
    // checked before the store is searched.
    EXPECT_EQ(RunEmail(Fire(h, NotifySettingsFrom(data), 1, "1%", "2%")), 0) << Dump(h.log);
    const auto stored = FindStored("Triggered event on tls-" + token);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(ParseNotificationMail(*stored).text, ExpectedBody("C:", 1, "1%", "2%"));
    EXPECT_TRUE(prompt.Questions().empty());
    // The password appears nowhere in the host's log.
    EXPECT_EQ(Dump(h.log).find(data.m_strSMTPPassword), std::string::npos);
}

TEST(NotifyEmail, FailuresShowTheirTexts)
{
    // A port where nothing listens: only the connect text, nothing after it.
    {
        CScriptedPrompt prompt;
        TestHost h("down");
        CNotifySettings settings = MailSettings();
        settings.smtp.nPort = 1;
        h.block.SetEmailRecipients("ops@example.com");
        EXPECT_EQ(RunEmail(Fire(h, settings, 1, "1%", "2%")), -1);
        ASSERT_EQ(prompt.Questions().size(), 1u);
        EXPECT_EQ(prompt.Questions()[0].text,
                  "Failed to connect to SMTP server (" + settings.smtp.strServer + ":1).");
        // The flags are compared whole, so the prompt carries MB_OK and no other bits.
        EXPECT_EQ(prompt.Questions()[0].flags, platform::MB_OK);
        const std::vector<CLogEntry> entries = Entries(h.log);
        // The log holds three entries. The third and last is the connect error, which names the
        // server and ends with the error code and its text.
        ASSERT_EQ(entries.size(), 3u) << Dump(h.log);
        EXPECT_EQ(entries[2].m_nLevel, LOG_ERROR);
        EXPECT_TRUE(entries[2].m_strText.starts_with("Failed to connect to SMTP server ("))
            << entries[2].m_strText;
        EXPECT_TRUE(entries[2].m_strText.ends_with(" error: 0x0000006F \xE2\x80\x94 connection "
                                                   "refused"))
            << entries[2].m_strText;
    }
    // No address in the recipient text: the server refuses the send, the
    // connection closes normally.
    {
        CScriptedPrompt prompt;
        TestHost h("norcpt");
        const CNotifySettings settings = MailSettings();
        h.block.SetEmailRecipients(" ; , ");
        // As the two blocks show, -1 marks a failed connect and -2 a send the server refused.
        EXPECT_EQ(RunEmail(Fire(h, settings, 1, "1%", "2%")), -2);
        ASSERT_EQ(prompt.Questions().size(), 1u);
        EXPECT_EQ(prompt.Questions()[0].text, "Failed to send email message through SMTP server (" +
                                                  settings.smtp.strServer + ":" +
                                                  std::to_string(settings.smtp.nPort) + ").");
    }
}

// Writes a short mono 16-bit WAV file.
fs::path WriteWav(const fs::path& path)
{
    // 4410 frames at 44100 Hz is a tenth of a second. The RIFF size is 36 plus 8820 data bytes.
    // The header then declares a 16-byte fmt chunk, format 1 with 1 channel, 44100 Hz, 88200 bytes
    // per second (44100 x 2), 2-byte frames and 16 bits. After it come 8820 zero bytes of silence.
    const std::uint32_t frames = 4410;
    std::string data = "RIFF";
    // Both lambdas append their value least significant byte first, as the WAV header needs.
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto le16 = [&](std::uint16_t v) {
        data += static_cast<char>(v & 0xFF);
        data += static_cast<char>(v >> 8);
    };
    le32(36 + frames * 2);
    data += "WAVEfmt ";
    le32(16);
    le16(1);
    le16(1);
    le32(44100);
    le32(88200);
    le16(2);
    le16(16);
    data += "data";
    le32(frames * 2);
    data.append(frames * 2, '\0');
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// The error entry written when playback cannot open an output, which is what happens under this
// file's PULSE_SERVER setting.
const char* const kNoDevice = "QAudioSink::start(no audio output device), error: 0x00000001";

TEST(NotifyAudio, WithoutAnOutputEveryKindEndsWithAnErrorEntry)
{
    CScriptedPrompt prompt;
    // The UUID in the directory name keeps parallel or repeated runs apart.
    const fs::path dir = fs::temp_directory_path() / ("talvane-notify-" + platform::NewUuid());
    fs::create_directories(dir);
    const fs::path wav = WriteWav(dir / "alert.wav");

    struct Case {
        const char* name;
        std::uint32_t type;
        std::string wavFile;
        std::uint32_t seconds;
        int result;
        std::string error; // empty: none
    };
    // A WAV file that cannot be read gives -1. An immediate PC speaker or speech failure gives -2.
    // A queued WAV play, a zero-second speaker and an unknown kind give 0, but the queued WAV
    // still logs kNoDevice later, from the playback thread.
    const Case cases[] = {
        {"missing WAV file", AT_WAVFILE, (dir / "missing.wav").string(), 15, -1,
         "ReadWavFile(" + (dir / "missing.wav").string() + "), error: 0x00000002"},
        {"not a WAV file", AT_WAVFILE, dir.string(), 15, -1,
         "ReadWavFile(" + dir.string() + "), error: 0x00000015"},
        // Queued: the failure arrives from the playback thread.
        {"WAV file", AT_WAVFILE, wav.string(), 15, 0, kNoDevice},
        {"PC speaker", AT_PCSPEAKER, "", 1, -2, kNoDevice},
        {"PC speaker for 0 seconds", AT_PCSPEAKER, "", 0, 0, ""},
        {"speech", AT_SPEECH, "", 15, -2, kNoDevice},
        {"unknown kind", 7, "", 15, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost h("audio");
        CNotifySettings settings = NotifySettingsFrom(AppSettingsData{});
        settings.nAudioType = c.type;
        settings.strWavFile = c.wavFile;
        settings.nPCSpeakerDuration = c.seconds;

        EXPECT_EQ(RunAudio(Fire(h, settings, 1, "1%", "2%")), c.result);
        // Waits until playback is idle, so a late error entry from the playback thread is already
        // in the log when it is read.
        ASSERT_TRUE(platform::sound::WaitIdle(60s));

        // The executed entry is written even when the run then fails, and any error entry follows
        // it.
        std::vector<std::string> expected = {
            "Resource 'C:' (index 1) triggered on host 'audio' (rule: " + DiskRule().m_strText +
                ")",
            "Audio notification executed for host 'audio'"};
        if (!c.error.empty())
            expected.push_back(c.error);
        std::vector<std::string> texts;
        for (const CLogEntry& e : Entries(h.log))
            texts.push_back(e.m_strText);
        EXPECT_EQ(texts, expected);
        if (!c.error.empty()) {
            EXPECT_EQ(Entries(h.log).back().m_nLevel, LOG_ERROR);
        }
    }
    // Audio failures go to the log only; none is shown as a prompt.
    EXPECT_TRUE(prompt.Questions().empty());
    fs::remove_all(dir);
}

TEST(NotifyRuns, AllThreeKindsRunOnTheirOwnThreads)
{
    CScriptedPrompt prompt;
    const std::string token = platform::NewUuid();
    TestHost h("all-" + token);
    h.block.SetEmailRecipients("ops@example.com");
    CNotifySettings settings = MailSettings();
    // The WAV path does not exist, which gives the audio run a fixed error entry. With the dialog
    // and flashing off, the visual run only prints the balloon, which the stdout capture collects.
    settings.nAudioType = AT_WAVFILE;
    settings.strWavFile = "/nonexistent/talvane/alert.wav";
    settings.bDialogBox = false;
    settings.bFlashTray = false;
    settings.nThreadPriority = -1;

    testing::internal::CaptureStdout();
    // The braced kinds set all three flags, so three runs start, each writing its own executed
    // entry.
    EXPECT_EQ(StartNotificationRuns({true, true, true}, Fire(h, settings, 1, "1%", "2%")), 3);
    ASSERT_TRUE(WaitNotificationRuns(kRunsLimit));
    const std::string out = testing::internal::GetCapturedStdout();
    // Once the wait returns, no run is counted as active.
    EXPECT_EQ(ActiveNotificationRuns(), 0);

    const std::string name = "all-" + token;
    EXPECT_TRUE(HasEntry(h.log, LOG_INFO, "Audio notification executed for host '" + name + "'"));
    EXPECT_TRUE(HasEntry(h.log, LOG_INFO, "Visual notification executed for host '" + name + "'"));
    EXPECT_TRUE(HasEntry(h.log, LOG_INFO, "Email notification executed for host '" + name + "'"));
    EXPECT_TRUE(HasEntry(h.log, LOG_ERROR,
                         "ReadWavFile(/nonexistent/talvane/alert.wav), error: 0x00000002"))
        << Dump(h.log);
    // The headless notification area printed the balloon.
    EXPECT_NE(out.find("Triggered event at Friday, December 11, 2026 (14:03:09): Host: " + name +
                       " (10.0.0.5). Resource: C: (Disk Drive index 1). Rule: "),
              std::string::npos)
        << out;
    EXPECT_TRUE(FindStored("Triggered event on " + name).has_value());

    // With no kinds requested, nothing starts and 0 comes back.
    EXPECT_EQ(StartNotificationRuns({}, Fire(h, settings, 1, "1%", "2%")), 0);
}

} // namespace
