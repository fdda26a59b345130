// The webhook and program notifications: bodies from the templates with
// JSON-escaped values, masked URLs, deliveries to the test HTTP receiver
// (scripts/services/httpd.py: recorded bodies, scripted statuses) with their
// retries and queue bound, and programs started without a shell with the
// event in their environment.

#include "alerts/notify.h"
#include "alerts/notifygate.h"
#include "alerts/notifyprogram.h"
#include "alerts/notifyrun.h"
#include "alerts/notifyrunner.h"
#include "alerts/webhook.h"
#include "app/notifysettings.h"
#include "engine/activitylog.h"
#include "persist/appsettings.h"
#include "platform/http/httpclient.h"
#include "platform/uuid.h"
#include "support/notifyhost.h"
#include "support/testdatabases.h"
#include "support/testfiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

constexpr auto kRunsLimit = 120s;

class WebhookEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        setenv("LC_ALL", "C", 1);
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new WebhookEnvironment);

std::string Dump(const CActivityLog& log)
{
    std::string out;
    for (const CLogEntry& e : log.GetEntries())
        out += std::string(CActivityLog::GetLevelText(e.m_nLevel)) + ": " + e.m_strText + "\n";
    return out;
}

std::vector<std::string> Texts(const CActivityLog& log, LogLevel level)
{
    std::vector<std::string> texts;
    for (const CLogEntry& e : log.GetEntries())
        if (e.m_nLevel == level)
            texts.push_back(e.m_strText);
    return texts;
}

// A host's log and the event of one of its firings.
struct TestHost : CTestNotifyHost {
    using CTestNotifyHost::CTestNotifyHost;

    CNotifyFiring Firing(const CNotifySettings& settings, bool recovery = false) const
    {
        CRule rule;
        rule.Set(RT_DISK, CT_FREE, RD_BELOW, 10, VT_PERCENT, 5, DT_SECONDS);
        CNotifyFiring firing;
        firing.event = recovery ? RecordRecovery(host, rule, 1, "35 %", "30 %", 3723, 1796997789)
                                : EventOf(rule);
        firing.settings = settings;
        firing.pLog = link;
        return firing;
    }
    CNotificationEvent EventOf(const CRule& rule) const
    {
        CNotification block;
        return RecordEvent(block, host, rule, 1, "5 %", "7 %", 1796997789);
    }
};

// One site of the test HTTP receiver, private to a test.
class Receiver {
public:
    // The site name has a digit, so masked URLs show it as "***".
    Receiver()
        : m_strSite("wh0" + platform::NewUuid().substr(0, 8)),
          m_strPort(ServiceEnv("TALVANE_HTTP_PORT"))
    {
    }

    std::string Url(const std::string& rest) const
    {
        return "http://127.0.0.1:" + m_strPort + "/" + m_strSite + rest;
    }
    // The reply of later requests, as httpd.py takes it.
    void Script(const std::string& json) const
    {
        http::HttpRequest request;
        request.url = "http://127.0.0.1:" + m_strPort + "/__script/" + m_strSite;
        request.body = json;
        http::HttpReply reply;
        ASSERT_EQ(http::Send(request, reply), http::kHttpOk) << reply.error;
        ASSERT_EQ(reply.status, 200);
    }
    // The recorded requests, oldest first.
    std::vector<QJsonObject> Requests() const
    {
        http::HttpRequest request;
        request.url = "http://127.0.0.1:" + m_strPort + "/__requests/" + m_strSite;
        request.bPost = false;
        http::HttpReply reply;
        EXPECT_EQ(http::Send(request, reply), http::kHttpOk) << reply.error;
        std::vector<QJsonObject> out;
        for (const QByteArray& line : QByteArray::fromStdString(reply.body).split('\n'))
            if (!line.isEmpty())
                out.push_back(QJsonDocument::fromJson(line).object());
        return out;
    }
    std::string Site() const { return m_strSite; }

private:
    std::string m_strSite;
    std::string m_strPort;
};

std::string BodyOf(const QJsonObject& request)
{
    return request.value("body").toString().toStdString();
}

CNotifySettings WebhookSettings(const std::string& url)
{
    CNotifySettings settings = NotifySettingsFrom(AppSettingsData{});
    settings.strWebhookUrl = url;
    settings.nWebhookRetryDelayMs = 10;
    settings.nWebhookTimeoutMs = 10000;
    return settings;
}

bool IsJson(const std::string& text)
{
    QJsonParseError error;
    QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    return error.error == QJsonParseError::NoError;
}

// --- bodies and URLs -------------------------------------------------------------------------

TEST(WebhookBody, ValuesAreJsonEscaped)
{
    struct Case {
        const char* name;
        std::string text;
        std::string escaped;
        bool valid = true; // valid UTF-8
    };
    const Case cases[] = {
        {"plain", "web-01", "web-01"},
        {"quotes and backslash", "say \"hi\" C:\\temp", "say \\\"hi\\\" C:\\\\temp"},
        {"line ends and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
        {"other control characters", std::string("x\x01y\x1f\b\f\x7f", 7),
         "x\\u0001y\\u001f\\b\\f\\u007f"},
        {"NUL", std::string("a\0b", 3), "a\\u0000b"},
        {"non-ASCII stays", "Zürich – 東京 😀", "Zürich – 東京 😀"},
        {"invalid UTF-8",
         "a\xff"
         "b\xc3",
         "a\\ufffdb\\ufffd", false},
        {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd",
         false},
        {"tags stay text", "#HOSTNAME#", "#HOSTNAME#"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonEscape(c.text), c.escaped);
        // Put into every ready template as the host name, the body stays
        // JSON and gives a valid name back unchanged.
        TestHost h(c.text);
        CNotificationEvent event = h.EventOf(CRule{});
        for (std::uint32_t choice = 0; choice < WT_CUSTOM; ++choice) {
            SCOPED_TRACE(WebhookTemplateName(choice));
            const std::string body = WebhookBody(WebhookTemplateText(choice), event);
            EXPECT_TRUE(IsJson(body)) << body;
        }
        if (!c.valid)
            continue;
        const std::string body = WebhookBody("{\"h\": \"#HOSTNAME#\", \"r\": \"#RULE#\"}", event);
        const QJsonObject object =
            QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
        EXPECT_EQ(object.value("h").toString(),
                  QString::fromUtf8(c.text.data(), static_cast<qsizetype>(c.text.size())));
    }
}

TEST(WebhookBody, TemplatesExpandEveryTagOnceWithTheEventState)
{
    TestHost h("web1");
    CRule rule;
    rule.Set(RT_DISK, CT_FREE, RD_BELOW, 10, VT_PERCENT, 5, DT_SECONDS);
    rule.m_strText = "free < 10 % #HOSTNAME#"; // a tag in a value is not expanded again
    CNotificationEvent event = h.EventOf(rule);
    EXPECT_EQ(WebhookBody("#STATE#|#DURATION#|#TITLE#|#RULE#|#NOTATAG#|#", event),
              "Firing||Disk Drive triggered on web1|free < 10 % #HOSTNAME#|#NOTATAG#|#");
    const CNotificationEvent recovery =
        RecordRecovery(h.host, rule, 2, "35 %", "30 %", 65, 1796997789);
    EXPECT_EQ(WebhookBody("#STATE#|#DURATION#|#SUMMARY#", recovery),
              "Recovered|1 minute 5 seconds|Disk Drive D: recovered on web1 (10.0.0.5) after 1 "
              "minute 5 seconds: current 35 %, average 30 % (rule: free < 10 % #HOSTNAME#)");

    CNotifySettings settings;
    settings.nWebhookTemplate = WT_CUSTOM;
    settings.strWebhookCustomTemplate = "{\"x\": \"#HOSTIP#\"}";
    EXPECT_EQ(WebhookBody(WebhookTemplateOf(settings), event), "{\"x\": \"10.0.0.5\"}");
    settings.nWebhookTemplate = 77; // unknown: the generic one
    EXPECT_EQ(WebhookTemplateOf(settings), WebhookTemplateText(WT_GENERIC));
}

TEST(WebhookUrl, SecretsAreMasked)
{
    struct Case {
        const char* url;
        const char* masked;
    };
    const Case cases[] = {
        {"https://hooks.slack.com/services/T0123/B0456/XyZsecretXyZsecret",
         "https://hooks.slack.com/services/***/***/***"},
        {"https://chat.example.org/hooks/k7x9q2m4p8w3", "https://chat.example.org/hooks/***"},
        {"https://gotify.example/message?token=AbCdEf123", "https://gotify.example/message?***"},
        {"https://ntfy.sh/?auth=QmFzaWMg", "https://ntfy.sh/?***"},
        {"http://user:pa55@10.0.0.9:8080/alerts", "http://***@10.0.0.9:8080/alerts"},
        {"https://x.example/a/b#frag", "https://x.example/a/b?***"},
        {"https://prod-12.westeurope.logic.azure.com:443/workflows/0a1b2c/triggers/manual/"
         "paths/invoke?api-version=2016-06-01&sig=S1gn4ture",
         "https://prod-12.westeurope.logic.azure.com:443/workflows/***/triggers/manual/paths/"
         "invoke?***"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(MaskUrl(c.url), c.masked);
    }
    const std::string url = "https://gotify.example/message/k7x9q2m4p8w3?token=AbCdEf123";
    EXPECT_EQ(ScrubUrlSecrets("bad token AbCdEf123 for " + url + " (k7x9q2m4p8w3)", url),
              "bad token *** for https://gotify.example/message/***?*** (***)");
}

// --- delivery --------------------------------------------------------------------------------

// A firing and its recovery of a host whose webhook switch is on pass the
// gate and the installed runner and reach the receiver as POSTs of JSON with
// the expected bodies; nothing is logged as a failure.
TEST(WebhookDelivery, FiringAndRecoveryReachTheReceiver)
{
    const Receiver receiver;
    TestHost h("web1");
    const CNotifySettings settings = WebhookSettings(receiver.Url("/hooks/T0k3nT0k3n"));
    CNotifyRunner runner(settings);
    SetNotificationRunner(&runner);
    CNotification block;
    block.m_bVisual = false;
    block.m_bWebhook = true;
    EXPECT_TRUE(RunNotificationGate(block, h.Firing(settings).event, h.link, 1796997789));
    ASSERT_TRUE(WaitNotificationRuns(kRunsLimit));
    EXPECT_TRUE(RunRecoveryGate(block, h.Firing(settings, true).event, h.link, 1796997789));
    ASSERT_TRUE(WaitNotificationRuns(kRunsLimit));
    SetNotificationRunner(nullptr);

    const std::vector<QJsonObject> requests = receiver.Requests();
    ASSERT_EQ(requests.size(), 2u) << Dump(h.log);
    const std::string rule = h.Firing(settings).event.rule.m_strText;
    const std::string common = "\"host\": \"web1\", \"address\": \"10.0.0.5\", \"resourceType\": "
                               "\"Disk Drive\", \"resource\": \"C:\", \"resourceIndex\": 1, ";
    EXPECT_EQ(BodyOf(requests[0]),
              "{\"state\": \"Firing\", " + common +
                  "\"currentValue\": \"5 %\", \"averageValue\": \"7 %\", \"rule\": \"" + rule +
                  "\", \"duration\": \"\", \"date\": \"Friday, December 11, 2026\", \"time\": "
                  "\"14:03:09\", \"title\": \"Disk Drive triggered on web1\", \"text\": \"Disk "
                  "Drive C: triggered on web1 (10.0.0.5): current 5 %, average 7 % (rule: " +
                  rule + ")\"}");
    EXPECT_EQ(BodyOf(requests[1]),
              "{\"state\": \"Recovered\", " + common +
                  "\"currentValue\": \"35 %\", \"averageValue\": \"30 %\", \"rule\": \"" + rule +
                  "\", \"duration\": \"1 hour 2 minutes 3 seconds\", \"date\": \"Friday, December "
                  "11, 2026\", \"time\": \"14:03:09\", \"title\": \"Disk Drive recovered on "
                  "web1\", \"text\": \"Disk Drive C: recovered on web1 (10.0.0.5) after 1 hour 2 "
                  "minutes 3 seconds: current 35 %, average 30 % (rule: " +
                  rule + ")\"}");
    for (const QJsonObject& request : requests) {
        EXPECT_EQ(request.value("method").toString(), "POST");
        EXPECT_EQ(request.value("path").toString().toStdString(),
                  "/" + receiver.Site() + "/hooks/T0k3nT0k3n");
        EXPECT_EQ(request.value("headers").toObject().value("Content-Type").toString(),
                  "application/json");
    }
    EXPECT_TRUE(Texts(h.log, LOG_ERROR).empty()) << Dump(h.log);
}

// 500 twice, then 200: delivered by the third attempt, and logged as such.
TEST(WebhookDelivery, ServerErrorsAreRetriedUntilDelivered)
{
    const Receiver receiver;
    receiver.Script(R"({"status": 200, "first": [500, 500]})");
    TestHost h("web2");
    EXPECT_EQ(
        StartNotificationRuns({.bWebhook = true},
                              h.Firing(WebhookSettings(receiver.Url("/x?token=Sekr1tSekr1t")))),
        1);
    ASSERT_TRUE(WaitNotificationRuns(kRunsLimit));
    EXPECT_EQ(receiver.Requests().size(), 3u);
    EXPECT_TRUE(Texts(h.log, LOG_ERROR).empty()) << Dump(h.log);
    const std::vector<std::string> infos = Texts(h.log, LOG_INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Webhook notification for host 'web2' delivered to http://127.0.0.1:" +
                            ServiceEnv("TALVANE_HTTP_PORT") + "/***/x?*** after 3 attempts"),
              infos.end())
        << Dump(h.log);
}

// Failures are logged with the status and the reply's first line, or the
// reason without reply, and never with the URL's token: a refusal (4xx) is
// not tried again, an unreachable receiver four times.
TEST(WebhookDelivery, FailuresAreLoggedWithTheTokenMasked)
{
    const Receiver receiver;
    receiver.Script(R"({"status": 403, "body": "invalid token Sekr1tPath for you\nsecond line"})");
    TestHost h("web3");
    CNotifySettings refused = WebhookSettings(receiver.Url("/Sekr1tPath?token=Sekr1tQuery"));
    CNotifySettings unreachable =
        WebhookSettings("http://127.0.0.1:1/hooks/Sekr1tPath?token=Sekr1tQuery");
    EXPECT_EQ(StartNotificationRuns({.bWebhook = true}, h.Firing(refused)), 1);
    EXPECT_EQ(StartNotificationRuns({.bWebhook = true}, h.Firing(unreachable)), 1);
    ASSERT_TRUE(WaitNotificationRuns(kRunsLimit));

    EXPECT_EQ(receiver.Requests().size(), 1u);
    const std::vector<std::string> errors = Texts(h.log, LOG_ERROR);
    ASSERT_EQ(errors.size(), 2u) << Dump(h.log);
    const std::string port = ServiceEnv("TALVANE_HTTP_PORT");
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "Webhook notification for host 'web3' failed after 1 attempts: HTTP status "
                        "403 (invalid token *** for you), URL http://127.0.0.1:" +
                            port + "/***/***?***"),
              errors.end())
        << Dump(h.log);
    const auto unreachableEntry =
        std::find_if(errors.begin(), errors.end(), [](const std::string& e) {
            return e.starts_with("Webhook notification for host 'web3' failed after 4 attempts: ");
        });
    ASSERT_NE(unreachableEntry, errors.end()) << Dump(h.log);
    EXPECT_TRUE(unreachableEntry->ends_with(", URL http://127.0.0.1:1/hooks/***?***"))
        << *unreachableEntry;
    EXPECT_EQ(Dump(h.log).find("Sekr1t"), std::string::npos) << Dump(h.log);
}

// At most `bound` deliveries wait; more are dropped with an Error entry, and
// the end of the queue cuts the one in progress short and drops the waiting
// ones, each reported done.
TEST(WebhookDelivery, QueueIsBoundedAndEndsPromptly)
{
    const Receiver receiver;
    receiver.Script(R"({"status": 200, "delay": 30})");
    TestHost h("web4");
    const CNotifySettings settings = WebhookSettings(receiver.Url("/slow?token=Sekr1t"));
    std::atomic<int> done{0};
    int accepted = 0;
    {
        CWebhookQueue queue(2);
        for (int i = 0; i < 6; ++i)
            accepted += queue.Post(h.Firing(settings), [&done] { ++done; }) ? 1 : 0;
        // The first may have been taken already: 2 waiting, plus at most one.
        EXPECT_GE(accepted, 2);
        EXPECT_LE(accepted, 3);
        EXPECT_LE(queue.Waiting(), 2u);
    }
    EXPECT_EQ(done.load(), accepted);
    const std::vector<std::string> errors = Texts(h.log, LOG_ERROR);
    const std::string expected = "Webhook notification for host 'web4' dropped: 2 "
                                 "notifications are waiting already, URL http://127.0.0.1:" +
                                 ServiceEnv("TALVANE_HTTP_PORT") + "/***/slow?***";
    const auto dropped = std::count(errors.begin(), errors.end(), expected);
    EXPECT_EQ(dropped, 6 - accepted) << Dump(h.log);
    EXPECT_EQ(Dump(h.log).find("Sekr1t"), std::string::npos) << Dump(h.log);
}

// --- program ---------------------------------------------------------------------------------

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("talvane-program-" + platform::NewUuid());
        fs::create_directories(m_dir);
        m_script = m_dir / "record.sh";
        std::ofstream(m_script)
            << "#!/bin/sh\n"
               "out=\"$1\"; shift\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.argv\"\n"
               "env | grep '^TALVANE_' | LC_ALL=C sort > \"$out.env\"\n"
               "exit \"${EXIT_WITH:-0}\"\n";
        fs::permissions(m_script, fs::perms::owner_all);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Read(const std::string& name) const { return ReadFile(m_dir / name); }

    fs::path m_dir;
    fs::path m_script;
};

// The words are split before the values go in: a host name with ';', $(...)
// and quotes is one argument and runs nothing; the event is in the
// environment, for a firing and a recovery.
TEST_F(ProgramTest, ArgumentsAndEnvironmentWithoutAShell)
{
    const std::string name = "web;touch pwned1 $(touch pwned2) `touch pwned3` 'q\"";
    TestHost h(name);
    CNotifySettings settings = NotifySettingsFrom(AppSettingsData{});
    settings.strProgramCommand = "'" + m_script.string() + "' '" + (m_dir / "fire").string() +
                                 "' #HOSTNAME# \"state: #STATE#\" #RESOURCENAME#";
    const ProgramOutcome fired = RunProgram(h.Firing(settings));
    EXPECT_EQ(fired.nStartError, 0);
    EXPECT_TRUE(fired.bExited);
    EXPECT_EQ(fired.nExitStatus, 0);
    EXPECT_EQ(Read("fire.argv"), name + "\nstate: Firing\nC:\n");
    const std::string rule = h.Firing(settings).event.rule.m_strText;
    EXPECT_EQ(Read("fire.env"),
              "TALVANE_ADDRESS=10.0.0.5\nTALVANE_AVERAGE=7 %\nTALVANE_DATE=Friday, December 11, "
              "2026\nTALVANE_DURATION=\nTALVANE_HOST=" +
                  name +
                  "\nTALVANE_RESOURCE=C:\nTALVANE_RESOURCE_INDEX=1\nTALVANE_RESOURCE_TYPE=Disk "
                  "Drive\nTALVANE_RULE=" +
                  rule + "\nTALVANE_STATE=Firing\nTALVANE_SUMMARY=Disk Drive C: triggered on " +
                  name + " (10.0.0.5): current 5 %, average 7 % (rule: " + rule +
                  ")\nTALVANE_TIME=14:03:09\nTALVANE_TITLE=Disk Drive triggered on " + name +
                  "\nTALVANE_VALUE=5 %\n");
    for (const char* file : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(fs::current_path() / file)) << file;
        EXPECT_FALSE(fs::exists(m_dir / file)) << file;
    }

    settings.strProgramCommand = m_script.string() + " " + (m_dir / "recover").string();
    EXPECT_EQ(StartNotificationRuns({.bProgram = true}, h.Firing(settings, true)), 1);
    ASSERT_TRUE(WaitNotificationRuns(kRunsLimit));
    const std::string env = Read("recover.env");
    EXPECT_NE(env.find("TALVANE_STATE=Recovered\n"), std::string::npos) << env;
    EXPECT_NE(env.find("TALVANE_DURATION=1 hour 2 minutes 3 seconds\n"), std::string::npos) << env;
    EXPECT_TRUE(Texts(h.log, LOG_ERROR).empty()) << Dump(h.log);
}

// A program that cannot start, fails, or outlives its time limit is an Error
// entry; the one that hangs is stopped with its children.
TEST_F(ProgramTest, FailuresAreLogged)
{
    std::ofstream(m_dir / "hang.sh") << "#!/bin/sh\nsleep 300 &\nwait\n";
    fs::permissions(m_dir / "hang.sh", fs::perms::owner_all);
    struct Case {
        std::string command;
        std::string error;
    };
    const std::string missing = (m_dir / "missing").string();
    const Case cases[] = {
        {missing, "Program notification for host 'h' could not start " + missing +
                      ": No such file or directory"},
        {"", "Program notification for host 'h' not started: the command line is empty or its "
             "quotes do not close"},
        {"'unclosed", "Program notification for host 'h' not started: the command line is empty "
                      "or its quotes do not close"},
        {"sh -c 'exit 3'", "Program notification for host 'h': sh ended with exit status 3"},
        {(m_dir / "hang.sh").string(),
         "Program notification for host 'h': " + (m_dir / "hang.sh").string() +
             " was still running after 1 seconds and was stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        TestHost h("h");
        CNotifySettings settings = NotifySettingsFrom(AppSettingsData{});
        settings.strProgramCommand = c.command;
        settings.nProgramTimeout = 1;
        RunProgram(h.Firing(settings));
        EXPECT_EQ(Texts(h.log, LOG_ERROR), std::vector<std::string>{c.error}) << Dump(h.log);
    }
}

// --- settings --------------------------------------------------------------------------------

TEST(WebhookSettings, StoredValuesReachTheRunsAndTheUrlIsASecret)
{
    const AppSettingsData defaults;
    const CNotifySettings built;
    EXPECT_EQ(defaults.m_strRecoverySubject, built.strRecoverySubject);
    EXPECT_EQ(defaults.m_strRecoveryBody, built.strRecoveryBody);
    EXPECT_EQ(defaults.m_strRecoveryTTSText, built.strRecoveryTTSText);

    AppSettingsData data;
    data.m_strRecoverySubject = "up again: #HOSTNAME#";
    data.m_strWebhookUrl = "https://x.example/hook";
    data.m_nWebhookTemplate = WT_GOTIFY;
    data.m_nWebhookRetryDelay = 5;
    data.m_strProgramCommand = "/bin/true";
    const CNotifySettings settings = NotifySettingsFrom(data);
    EXPECT_EQ(settings.strRecoverySubject, "up again: #HOSTNAME#");
    EXPECT_EQ(settings.strWebhookUrl, "https://x.example/hook");
    EXPECT_EQ(settings.nWebhookTemplate, WT_GOTIFY);
    EXPECT_EQ(settings.nWebhookRetryDelayMs, 5u);
    EXPECT_EQ(settings.strProgramCommand, "/bin/true");

    const auto url = FindKnownSetting("settings\\webhook", "url");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->kind, SettingKind::Secret);
    const auto subject = FindKnownSetting("Settings\\Email", "RecoverySubject");
    ASSERT_TRUE(subject.has_value());
    EXPECT_EQ(subject->defaultText, built.strRecoverySubject);
}

} // namespace
