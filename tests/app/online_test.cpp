// The online services: reply parsing, form encoding and the feedback body as
// tables; the update check, the feedback post and the connection test
// against the HTTP/HTTPS test server (scripts/services/httpd.py), which
// records every request and answers what a test scripted for its site; the
// headless runner's weekly check end to end.

#include "app/online.h"
#include "persist/appsettings.h"
#include "platform/http/httpclient.h"
#include "platform/messages.h"
#include "platform/version.h"
#include "support/childprocess.h"
#include "support/scriptedprompt.h"
#include "support/testdatabases.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const CIsolatedProfile g_profile("talvane-online");

// --- replies, encoding, the feedback body ---------------------------------------------

TEST(OnlineTexts, LatestVersionIsTakenFromTheFirstTenLinesOnly)
{
    // Ten lines each ending in a line feed, so a tag added after them starts on the eleventh line,
    // while the nine CR LF lines below put the tag on the tenth, the last one searched.
    std::string tenFillers;
    for (int i = 0; i < 10; ++i)
        tenFillers += "<p>line</p>\n";
    std::string nineFillers;
    for (int i = 0; i < 9; ++i)
        nineFillers += "filler\r\n";
    // An empty expected value means no version is found. The cases show the tags are matched in
    // any case, the value is upper-cased, and the spaces inside the tags are kept, as " 2.0 "
    // shows.
    struct Case {
        std::string reply;
        std::optional<std::string> expected;
    } cases[] = {
        {"<LATEST>1.2</LATEST>", "1.2"},
        {"<html>\n<latest>1.3b</latest>\n</html>", "1.3B"}, // lower-case tags; upper-cased
        {"<Latest> 2.0 </LATEST>", " 2.0 "},
        {nineFillers + "<LATEST>1.4</LATEST>\r\n", "1.4"},          // tenth line, CR LF ends
        {tenFillers + "<LATEST>1.5</LATEST>\n", std::nullopt},      // eleventh line
        {"<LATEST>1.2\n" + tenFillers + "</LATEST>", std::nullopt}, // closed too late
        {"<LATEST>1.2", std::nullopt},
        {"</LATEST>1.2<LATEST>", std::nullopt},
        {"", std::nullopt},
    };
    // Streaming the reply into the failure message names the case that failed.
    for (const Case& c : cases)
        EXPECT_EQ(ParseLatestVersion(c.reply), c.expected) << c.reply;
}

TEST(OnlineTexts, WeeklyCheckIsDueAfterSevenDays)
{
    // 604800 is seven days of seconds (7 × 24 × 3600). A check exactly that long ago is due, one
    // second later is not, and 0 counts as never checked.
    const std::uint32_t now = 1'800'000'000;
    EXPECT_TRUE(UpdateCheckDue(0, now));
    EXPECT_TRUE(UpdateCheckDue(now - 604800, now));
    EXPECT_FALSE(UpdateCheckDue(now - 604799, now));
    EXPECT_FALSE(UpdateCheckDue(now, now));
    // A last check later than now is due, so a clock set back cannot hold the check off.
    EXPECT_TRUE(UpdateCheckDue(now + 3600, now)); // clock set back
}

TEST(OnlineTexts, FormFieldsAreEncodedAndLineFeedsKeptInTheComment)
{
    // Letters, digits and "-_.~" stay as they are. Every other byte becomes % with two upper-case
    // hex digits, and a space becomes %20, not '+'.
    struct Case {
        std::string text;
        std::string field;
    } cases[] = {
        {"A bug", "A%20bug"},
        {"a&b=c+d%e", "a%26b%3Dc%2Bd%25e"},
        {"user@example.org", "user%40example.org"},
        {"safe-_.~09AZaz", "safe-_.~09AZaz"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"}, // UTF-8 bytes
        {"line\r\n", "line%0D%0A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EncodeFormField(c.text), c.field) << c.text;
    // EncodeComment encodes each line like a form field but keeps the line feeds raw, empty lines
    // included.
    EXPECT_EQ(EncodeComment("first line\nsecond & last"), "first%20line\nsecond%20%26%20last");
    EXPECT_EQ(EncodeComment("a\n\nb"), "a\n\nb");
    EXPECT_EQ(TrimBlanks(" \t\r\n "), "");
    EXPECT_EQ(TrimBlanks("  x y \n"), "x y");
}

TEST(OnlineTexts, FeedbackBodyHasEveryFieldInOrder)
{
    // The e-mail's spaces and the comment's leading line feed and spaces and trailing spaces and
    // line feed are trimmed before encoding, as the expected body shows.
    FeedbackForm form{"A bug", "Annoying", "At work", "  admin@example.org ",
                      "\n  The list flickers.\nTwice & more = bad  \n"};
    SystemDescription system{"Linux", 6, 1, 27, "de_DE", "Debian GNU/Linux 12 (bookworm)"};
    // version is major.minor ("6.1") and the third number is sent as build. The '/' and the
    // parentheses of the os-release name are encoded.
    EXPECT_EQ(FeedbackBody(form, system),
              "Action=Feedback&Protocol=1.0&app_name=Talvane&app_version=1.1&ostype=Linux"
              "&version=6.1&build=27&langid=de_DE"
              "&additional=Debian%20GNU%2FLinux%2012%20%28bookworm%29"
              "&about=A%20bug&problem=Annoying&used=At%20work&email=admin%40example.org"
              "&comment=The%20list%20flickers.\nTwice%20%26%20more%20%3D%20bad");
}

// The kernel numbers against uname(1).
TEST(OnlineTexts, SystemDescriptionComesFromTheKernelAndLocale)
{
    // Each number is read up to its first non-digit, so "6.1.0-13-amd64" gives build 0, not 13.
    // Missing parts become 0: "6.7" has build 0, and "" gives all zeros even though the outputs
    // start at -1.
    struct Case {
        const char* release;
        int major, minor, build;
    } cases[] = {
        {"6.1.0-13-amd64", 6, 1, 0},
        {"5.15.133.1-microsoft-standard-WSL2", 5, 15, 133},
        {"6.7", 6, 7, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        int major = -1, minor = -1, build = -1;
        ParseKernelRelease(c.release, major, minor, build);
        EXPECT_EQ(major, c.major) << c.release;
        EXPECT_EQ(minor, c.minor) << c.release;
        EXPECT_EQ(build, c.build) << c.release;
    }
    std::string release;
    // The output of uname -r ends in a line feed. The parse must ignore it. If popen or fgets
    // fails, release stays empty and parses to zeros, which then fails the nMajor > 2 check.
    if (FILE* pipe = popen("uname -r", "r")) {
        char line[256] = {};
        if (fgets(line, sizeof line, pipe) != nullptr)
            release = line;
        pclose(pipe);
    }
    int major = 0, minor = 0, build = 0;
    ParseKernelRelease(release, major, minor, build);
    const SystemDescription system = DescribeThisSystem();
    EXPECT_EQ(system.strOsType, "Linux");
    EXPECT_GT(system.nMajor, 2);
    // These comparisons pass only if DescribeThisSystem parses the running kernel's release the
    // same way ParseKernelRelease does.
    EXPECT_EQ(system.nMajor, major);
    EXPECT_EQ(system.nMinor, minor);
    EXPECT_EQ(system.nBuild, build);
    EXPECT_FALSE(system.strLanguage.empty());
    EXPECT_FALSE(system.strAdditional.empty()); // this machine has an os-release
}

TEST(OnlineTexts, AddressesFollowTheSettings)
{
    AppSettingsData data;
    // The scheme is upper case here and comes out as "http", so it is matched without regard to
    // case.
    data.m_strOnlineScheme = "HTTP";
    data.m_strOnlineHost = "updates.example.org:8080";
    // The root "talvane/" comes out as "/talvane": a leading slash is added and the trailing one
    // dropped.
    data.m_strOnlineRoot = "talvane/";
    const OnlineSettings settings = OnlineSettingsFrom(data);
    EXPECT_EQ(ScriptUrl(settings), "http://updates.example.org:8080/talvane/cgi-bin/qrzt.cgi");
    EXPECT_EQ(OnlineSupportUrl(settings),
              "http://updates.example.org:8080/talvane/cgi-bin/qrzt.cgi"
              "?Action=OnlineSupport&Protocol=1.0&Application=Talvane&Version=1.1");
    data.m_strOnlineScheme = "gopher"; // anything else: the safe one
    EXPECT_EQ(SiteRoot(OnlineSettingsFrom(data)), "https://updates.example.org:8080/talvane");
    // Default settings give the https scheme and a built-in host.
    EXPECT_EQ(SiteRoot(OnlineSettingsFrom(AppSettingsData{})), "https://www.vondrake.example");
}

// --- against the test server -----------------------------------------------------------

// One request as the server recorded it.
struct Recorded {
    // A field the server's line lacks stays empty, because JsonField returns an empty string for
    // an absent key.
    std::string method;
    std::string path;
    std::string contentType;
    std::string userAgent;
    std::string body;
};

// The string value of "key" in one JSON line (ASCII escapes only).
std::string JsonField(const std::string& line, const std::string& key)
{
    // The pattern needs exactly one space after the colon and a string value. Only the first
    // occurrence counts, and the value ends at the first unescaped quote.
    const std::string start = "\"" + key + "\": \"";
    std::size_t at = line.find(start);
    if (at == std::string::npos)
        return {};
    std::string out;
    for (at += start.size(); at < line.size() && line[at] != '"'; ++at) {
        if (line[at] != '\\') {
            out += line[at];
            continue;
        }
        // Here at moves onto the character after the backslash. n, r and t become control
        // characters. Anything else, such as a quote or a backslash, is kept as the character
        // itself.
        const char escaped = line[++at];
        switch (escaped) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u':
            out += static_cast<char>(std::stoi(line.substr(at + 1, 4), nullptr, 16));
            at += 4;
            break;
        default:
            out += escaped;
        }
    }
    return out;
}

class OnlineServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        // "t<pid>-<0..99999>" gives each test its own site on the shared server, so scripted
        // replies and recorded requests of concurrent runs stay apart.
        m_strSite = "t" + std::to_string(getpid()) + "-" + std::to_string(random() % 100000);
        m_nPort = ServiceEnv("TALVANE_HTTP_PORT");
        m_nSecurePort = ServiceEnv("TALVANE_HTTPS_PORT");
        // A failed ASSERT in SetUp ends SetUp, and gtest then skips the test body. Only the plain
        // port is required here.
        ASSERT_FALSE(m_nPort.empty());
        // kEarlier lies far more than seven days before kNow, so every check starts out due, and a
        // check that records nothing leaves this known value to compare against.
        ASSERT_TRUE(WriteLastUpdateCheck(kEarlier));
    }
    // Clearing the sink here means no sink registered during a test stays in use after it ends.
    void TearDown() override { platform::SetMessageSink(nullptr); }

    OnlineSettings Settings(bool secure = false) const
    {
        OnlineSettings settings;
        settings.strScheme = secure ? "https" : "http";
        settings.strHost = "127.0.0.1:" + (secure ? m_nSecurePort : m_nPort);
        settings.strRoot = "/" + m_strSite;
        settings.nTimeoutMs = 5000;
        return settings;
    }
    // The reply of every later request of this test's site.
    void Script(int status, const std::string& body, bool close = false, double delay = 0)
    {
        // The JSON is built by hand. Only line feeds, quotes and backslashes are escaped, so the
        // bodies scripted here must hold no other control characters. std::to_string writes the
        // delay as, for example, "20.000000".
        std::string json = "{\"status\": " + std::to_string(status) +
                           ", \"close\": " + (close ? "true" : "false") +
                           ", \"delay\": " + std::to_string(delay) + ", \"body\": \"";
        for (char c : body) {
            if (c == '\n')
                json += "\\n";
            else if (c == '"' || c == '\\')
                json += std::string("\\") + c;
            else
                json += c;
        }
        json += "\"}";
        platform::http::HttpRequest request;
        request.url = "http://127.0.0.1:" + m_nPort + "/__script/" + m_strSite;
        request.body = json;
        platform::http::HttpReply reply;
        // A fatal ASSERT in this helper returns only from Script, and the calling test goes on.
        ASSERT_EQ(platform::http::Send(request, reply), platform::http::kHttpOk) << reply.error;
        ASSERT_EQ(reply.status, 200);
    }
    std::vector<Recorded> Requests() const
    {
        platform::http::HttpRequest request;
        request.url = "http://127.0.0.1:" + m_nPort + "/__requests/" + m_strSite;
        request.bPost = false;
        platform::http::HttpReply reply;
        // EXPECT, not ASSERT, because gtest's ASSERT macros work only in functions returning void.
        EXPECT_EQ(platform::http::Send(request, reply), platform::http::kHttpOk) << reply.error;
        std::vector<Recorded> out;
        std::size_t at = 0;
        // The server answers one JSON object per line. A trailing line feed adds no empty record,
        // because the loop ends once at reaches the body's size.
        while (at < reply.body.size()) {
            std::size_t end = reply.body.find('\n', at);
            if (end == std::string::npos)
                end = reply.body.size();
            const std::string line = reply.body.substr(at, end - at);
            out.push_back({JsonField(line, "method"), JsonField(line, "path"),
                           JsonField(line, "Content-Type"), JsonField(line, "User-Agent"),
                           JsonField(line, "body")});
            at = end + 1;
        }
        return out;
    }

    // kNow equals the "now" of the WeeklyCheckIsDueAfterSevenDays test.
    static constexpr std::uint32_t kEarlier = 1'000'000;
    static constexpr std::uint32_t kNow = 1'800'000'000;
    std::string m_strSite;
    std::string m_nPort;
    std::string m_nSecurePort;
};

// Application messages posted by the code under test.
class CCapturedMessages final : public platform::IMessageSink {
public:
    // The sink is registered for exactly this object's lifetime, so tests create it in the scope
    // whose messages they want.
    CCapturedMessages() { platform::SetMessageSink(this); }
    ~CCapturedMessages() override { platform::SetMessageSink(nullptr); }
    void Post(const platform::AppMessage& message) override
    {
        // The mutex lets Post run on another thread while Messages copies the list.
        std::lock_guard lock(m_lock);
        m_messages.push_back(message);
    }
    // Send is recorded like Post, so tests do not tell the two apart.
    void Send(const platform::AppMessage& message) override { Post(message); }
    std::vector<platform::AppMessage> Messages() const
    {
        std::lock_guard lock(m_lock);
        return m_messages;
    }

private:
    mutable std::mutex m_lock;
    std::vector<platform::AppMessage> m_messages;
};

TEST_F(OnlineServerTest, UpdateCheckRepliesAndWhatTheyRecord)
{
    std::string tenLines;
    for (int i = 0; i < 10; ++i)
        tenLines += "<p>history</p>\n";
    // asked means the question about the new version was shown. Only a newer version asks; a tag
    // past line ten or the app's own version 1.1 records the check silently.
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool close;
        int result;
        bool asked;
    } cases[] = {
        {"lower-case tags", 200, "<html>\n<latest>1.2</latest>\n", false, kCheckNewVersion, true},
        {"tag on line 11", 200, tenLines + "<LATEST>9.9</LATEST>\n", false, kCheckRecorded, false},
        {"same version", 200, "<LATEST>1.1</LATEST>", false, kCheckRecorded, false},
        {"no tags", 204, "", false, kCheckRecorded, false},
        {"server error", 500, "<LATEST>1.2</LATEST>", false, kCheckBadStatus, false},
        {"not found", 404, "", false, kCheckBadStatus, false},
        {"closed connection", 200, "", true, kCheckNoReply, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteLastUpdateCheck(kEarlier));
        Script(c.status, c.body, c.close);
        // No answer is queued: the test only looks at which questions were asked.
        CScriptedPrompt prompt;
        std::string version;
        EXPECT_EQ(RunUpdateCheck(Settings(), kNow, nullptr, &version), c.result);
        // The test treats a result of 0 or more as a recorded check (kNow written) and a negative
        // one as nothing recorded (kEarlier kept).
        const bool recorded = c.result >= 0;
        EXPECT_EQ(ReadLastUpdateCheck(), recorded ? kNow : kEarlier);
        const auto questions = prompt.Questions();
        ASSERT_EQ(questions.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(questions[0].text,
                      "Version 1.2 is available for download. Do you want more information?");
            EXPECT_EQ(questions[0].flags, platform::MB_YESNO | platform::MB_ICONQUESTION);
        }
        const std::vector<Recorded> requests = Requests();
        // One request per round, although the loop reuses the site, so the record read at the end
        // of each round holds none of the earlier rounds' requests.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/" + m_strSite + "/cgi-bin/qrzt.cgi");
        EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(requests[0].userAgent, "Talvane");
        EXPECT_EQ(requests[0].body,
                  "Action=CheckForUpdates&Protocol=1.0&Application=Talvane&Version=1.1");
    }
}

TEST_F(OnlineServerTest, YesToANewVersionAsksTheMainWindowForTheHistory)
{
    Script(200, "<LATEST>2.0</LATEST>");
    CCapturedMessages messages;
    CScriptedPrompt prompt;
    // With Yes, exactly one WM_COMMAND message with this wParam is posted through the sink.
    prompt.QueueAnswer(platform::IDYES);
    EXPECT_EQ(RunUpdateCheck(Settings(), kNow), kCheckNewVersion);
    const auto posted = messages.Messages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, WM_COMMAND);
    EXPECT_EQ(posted[0].wParam, 32773u);

    // No: nothing is posted, the check still counts.
    ASSERT_TRUE(WriteLastUpdateCheck(kEarlier));
    prompt.QueueAnswer(platform::IDNO);
    EXPECT_EQ(RunUpdateCheck(Settings(), kNow), kCheckNewVersion);
    EXPECT_EQ(messages.Messages().size(), 1u);
    EXPECT_EQ(ReadLastUpdateCheck(), kNow);
}

TEST_F(OnlineServerTest, HttpsVerifiesTheServersCertificate)
{
    Script(200, "<LATEST>1.1</LATEST>");
    // The server's certificate is self-signed: refused, nothing recorded.
    CScriptedPrompt prompt;
    // These settings name no CA file, so the self-signed certificate is refused. The check counts
    // as no reply and is not recorded.
    EXPECT_EQ(RunUpdateCheck(Settings(true), kNow), kCheckNoReply);
    EXPECT_EQ(ReadLastUpdateCheck(), kEarlier);
    const FeedbackResult feedback = PostFeedback(Settings(true), "Action=Feedback");
    EXPECT_EQ(feedback.nOutcome, FO_ERROR);
    // The error text must mention the certificate.
    EXPECT_NE(feedback.strError.find("certificate"), std::string::npos) << feedback.strError;
    // No request reached the script: the handshake failed before it.
    EXPECT_TRUE(Requests().empty());

    // The same server trusted through the site's own CA file.
    OnlineSettings trusted = Settings(true);
    trusted.strCAFile = ServiceEnv("TALVANE_HTTP_CA");
    // The server answers 1.1, the app's own version, so the trusted check is recorded without a
    // question.
    EXPECT_EQ(RunUpdateCheck(trusted, kNow), kCheckRecorded);
    EXPECT_EQ(ReadLastUpdateCheck(), kNow);
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(OnlineServerTest, OfflineMeansNoConnectionAndRecordsNothing)
{
    OnlineSettings closedPort = Settings();
    // On loopback, nothing is expected to listen on port 1. The .invalid domain never resolves.
    closedPort.strHost = "127.0.0.1:1";
    OnlineSettings unknownHost = Settings();
    unknownHost.strHost = "no-such-host.invalid";
    for (const OnlineSettings& settings : {closedPort, unknownHost}) {
        SCOPED_TRACE(settings.strHost);
        EXPECT_FALSE(IsOnline(settings));
        // Offline is found before any request is sent, so nothing is recorded.
        EXPECT_EQ(RunUpdateCheck(settings, kNow), kCheckOffline);
        EXPECT_EQ(ReadLastUpdateCheck(), kEarlier);
    }
    EXPECT_TRUE(IsOnline(Settings()));
    EXPECT_TRUE(IsOnline(Settings(true))); // a connection, whatever the certificate
    EXPECT_TRUE(Requests().empty());       // the connection test sends nothing
}

TEST_F(OnlineServerTest, FeedbackOutcomes)
{
    const FeedbackForm form{"A feature suggestion", "Not a problem", "Both at home and work",
                            "me@example.org", "first line\nsecond = line"};
    const std::string body = FeedbackBody(form, DescribeThisSystem());
    struct Case {
        int status;
        bool close;
        FeedbackOutcome outcome;
    } cases[] = {{200, false, FO_SENT}, {500, false, FO_STATUS}, {200, true, FO_ERROR}};
    // The cases map 200 to sent, 500 to a status outcome, and a closed connection to an error.
    // Only the error carries a message.
    for (const Case& c : cases) {
        // The trace value is status plus close: 200, 500 and 201 tell the three cases apart.
        SCOPED_TRACE(c.status + c.close);
        Script(c.status, "thanks", c.close);
        const FeedbackResult result = PostFeedback(Settings(), body);
        EXPECT_EQ(result.nOutcome, c.outcome);
        EXPECT_EQ(result.strError.empty(), c.outcome != FO_ERROR) << result.strError;
        const std::vector<Recorded> requests = Requests();
        ASSERT_EQ(requests.size(), 1u);
        // The body the server recorded equals the one sent, raw line feed included, because
        // JsonField decodes the server's \n.
        EXPECT_EQ(requests[0].body, body);
    }
    // The raw line feed between the comment's encoded lines reached the script.
    EXPECT_NE(body.find("&comment=first%20line\nsecond%20%3D%20line"), std::string::npos);
}

TEST_F(OnlineServerTest, VersionHistoryPageIsWhateverTheScriptReturns)
{
    Script(200, "<html><body><h1>Version history</h1></body></html>");
    PageResult page = FetchVersionHistory(Settings());
    EXPECT_TRUE(page.bOk);
    // The page body is the script's reply, byte for byte.
    EXPECT_EQ(page.strBody, "<html><body><h1>Version history</h1></body></html>");
    Script(200, "", true);
    page = FetchVersionHistory(Settings());
    EXPECT_FALSE(page.bOk);
    // On a closed connection bOk is false and strBody is still not empty.
    EXPECT_FALSE(page.strBody.empty());
}

TEST_F(OnlineServerTest, BackgroundCheckRunsWeeklyOnItsThreadAndStops)
{
    Script(200, "<LATEST>1.1</LATEST>");
    AppSettingsData data;
    data.m_strOnlineScheme = "http";
    data.m_strOnlineHost = Settings().strHost;
    data.m_strOnlineRoot = Settings().strRoot;
    {
        CUpdateCheck check; // checked within the week: nothing starts
        ASSERT_TRUE(WriteLastUpdateCheck(kNow - 3600));
        // The last check was an hour ago, within the week, so nothing starts.
        EXPECT_FALSE(check.StartIfDue(data, kNow));
        data.m_bCheckUpdates = 0; // switched off
        ASSERT_TRUE(WriteLastUpdateCheck(kEarlier));
        EXPECT_FALSE(check.StartIfDue(data, kNow));
        data.m_bCheckUpdates = 1;
        ASSERT_TRUE(check.StartIfDue(data, kNow));
        EXPECT_EQ(check.Wait(), kCheckRecorded);
        EXPECT_EQ(ReadLastUpdateCheck(), kNow);
    }
    // A slow script: Stop cuts the request short and records nothing.
    ASSERT_TRUE(WriteLastUpdateCheck(kEarlier));
    // Each reply is now delayed 20 seconds.
    Script(200, "<LATEST>1.1</LATEST>", false, 20.0);
    CUpdateCheck check;
    ASSERT_TRUE(check.StartIfDue(data, kNow));
    const auto start = std::chrono::steady_clock::now();
    // Polling every 20 ms for up to 10 s until the server has recorded the request, so Stop is
    // called while the request is in flight.
    while (Requests().empty() && std::chrono::steady_clock::now() - start < 10s)
        std::this_thread::sleep_for(20ms);
    check.Stop();
    // Finishing within 15 s, well short of the 20 s delay, shows that Stop cut the request short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(check.Wait(), kCheckAborted);
    EXPECT_EQ(ReadLastUpdateCheck(), kEarlier);
}

// The program itself: the headless runner's start-up check prints the
// question as a notice, answers No and records the check.
TEST_F(OnlineServerTest, HeadlessStartUpCheckPrintsTheQuestionAndAnswersNo)
{
    Script(200, "<LATEST>3.0</LATEST>");
    CTempDir dir("talvane-online-headless");
    fs::create_directories(dir.Path() / "run");
    // owner_all gives the directory mode 0700, the mode the XDG base directory spec requires for
    // XDG_RUNTIME_DIR.
    fs::permissions(dir.Path() / "run", fs::perms::owner_all);
    // Empty DISPLAY and WAYLAND_DISPLAY leave the program no display server.
    const std::map<std::string, std::string> env = {
        {"XDG_CONFIG_HOME", (dir.Path() / "config").string()},
        {"XDG_RUNTIME_DIR", (dir.Path() / "run").string()},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""}};
    const std::string base = (dir.Path() / "cmd").string();
    // Each setting is written by a separate --config run, and each run must exit with 0 before the
    // headless run starts.
    for (const std::string& assignment : {std::string("Settings\\Online\\Scheme=http"),
                                          "Settings\\Online\\Host=" + Settings().strHost,
                                          "Settings\\Online\\Root=" + Settings().strRoot}) {
        const ProgramResult set = RunProgram(TALVANE_BINARY, {"--config", assignment}, env, base);
        ASSERT_EQ(set.exitCode, 0) << set.err;
    }
    const ProgramResult run = RunProgram(
        TALVANE_BINARY, {"--headless", TALVANE_SOURCE_DIR "/examples/localhost.tvf", "--for", "3"},
        env, base);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("Version 3.0 is available for download. Do you want more "
                           "information? [answered: No]"),
              std::string::npos)
        << run.err;
    // The headless run sent exactly one request to this site.
    ASSERT_EQ(Requests().size(), 1u);
    const ProgramResult last =
        RunProgram(TALVANE_BINARY, {"--config", "Info\\LastUpdateCheck"}, env, base);
    // The program records the real clock, not kNow. atol gives 0 for output that is not a number,
    // which fails the check.
    const long recorded = std::atol(last.out.c_str());
    EXPECT_GT(recorded, std::time(nullptr) - 600) << last.out;
}

} // namespace
