/*
 * Talks to the vendor's script over HTTP and prepares what is sent to it. OnlineSettingsFrom turns
 * the stored settings into OnlineSettings; SiteRoot and ScriptUrl build addresses from those;
 * ScriptRequest wraps a body into a request for platform::http::Send; ParseLatestVersion and
 * IsSuccess read the replies. The feedback body is put together from form fields encoded with
 * EncodeFormField and EncodeComment. CUpdateCheck runs RunUpdateCheck on its own worker thread and
 * hands it m_bStop as the abort flag, so Stop can cut an in-flight request short before joining.
 */
#include "app/online.h"

#include "platform/http/httpclient.h"
#include "platform/messages.h"
#include "platform/prompt.h"
#include "platform/text.h"
#include "platform/version.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>

namespace {

// Seven days of 86400 seconds each.
constexpr std::uint32_t kWeekSeconds = 604800;
// Only this many leading lines of a reply are searched for the version tags.
constexpr int kReplyLines = 10;

// Each byte goes through unsigned char because std::toupper is undefined for negative values other
// than EOF.
std::string ToUpper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The total time-out is three times the connect time-out: 10000 ms to connect allows 30000 ms for
// the whole exchange. `pAbort` is passed through so the caller can cancel the send.
platform::http::HttpRequest ScriptRequest(const OnlineSettings& settings, std::string body,
                                          const std::atomic<bool>* pAbort)
{
    platform::http::HttpRequest request;
    request.url = ScriptUrl(settings);
    request.body = std::move(body);
    request.userAgent = kProductName;
    request.caFile = settings.strCAFile;
    request.connectTimeoutMs = settings.nTimeoutMs;
    request.totalTimeoutMs = settings.nTimeoutMs * 3;
    request.pAbort = pAbort;
    return request;
}

bool IsSuccess(long status)
{
    return status >= 200 && status <= 299;
}

// The value of KEY="value" or KEY=value in an os-release text.
std::string OsReleaseValue(const std::string& text, const std::string& key)
{
    // A key matches only at the start of a line, and the first matching line wins. Quotes are
    // removed by dropping the first and last characters: NAME="Example OS 1" gives Example OS 1. A
    // missing key gives an empty string.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + "=", 0) != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// A file that cannot be opened gives an empty string, which DescribeThisSystem takes as the cue to
// try its second path.
std::string ReadFile(const char* path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The language of the messages locale, e.g. "en_US" of "en_US.UTF-8".
std::string LocaleLanguage()
{
    // The first non-empty variable in this order wins. The codeset and modifier are cut off, so
    // "de_DE.UTF-8@euro" gives "de_DE"; with none of them set the result is "C".
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        std::string language(value);
        language = language.substr(0, language.find_first_of(".@"));
        return language;
    }
    return "C";
}

} // namespace

OnlineSettings OnlineSettingsFrom(const AppSettingsData& data)
{
    OnlineSettings settings;
    // Only "http", in any case, selects plain HTTP; every other value, the empty one included,
    // gives "https".
    settings.strScheme = EqualNoCase(data.m_strOnlineScheme, "http") ? "http" : "https";
    settings.strHost = data.m_strOnlineHost;
    settings.strRoot = data.m_strOnlineRoot;
    settings.strCAFile = data.m_strOnlineCAFile;
    settings.nTimeoutMs =
        static_cast<long>(ClampToRange(&AppSettingsData::m_nOnlineTimeout, data.m_nOnlineTimeout));
    return settings;
}

std::string SiteRoot(const OnlineSettings& settings)
{
    std::string root = settings.strRoot;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    if (!root.empty() && root.front() != '/')
        root.insert(root.begin(), '/');
    return settings.strScheme + "://" + settings.strHost + root;
}

std::string ScriptUrl(const OnlineSettings& settings)
{
    return SiteRoot(settings) + kScriptPath;
}

std::string OnlineSupportUrl(const OnlineSettings& settings)
{
    return ScriptUrl(settings) + "?Action=OnlineSupport&Protocol=" + kProtocolVersion +
           "&Application=" + kProductName + "&Version=" + kProductVersion;
}

bool IsOnline(const OnlineSettings& settings)
{
    return platform::http::CanConnect(SiteRoot(settings) + "/", settings.nTimeoutMs);
}

std::string CheckForUpdatesBody()
{
    return std::string("Action=CheckForUpdates&Protocol=") + kProtocolVersion +
           "&Application=" + kProductName + "&Version=" + kProductVersion;
}

// Each line is appended after a line feed with its carriage return removed, so a tag split across
// two lines never matches. The text is upper-cased before the search, so "<latest>2.1b</latest>"
// gives "2.1B". Both tags are searched from the start, which means a "</LATEST>" placed before the
// first "<LATEST>" gives nothing even if a proper pair follows.
std::optional<std::string> ParseLatestVersion(std::string_view reply)
{
    std::string buffer;
    std::size_t at = 0;
    for (int line = 0; line < kReplyLines && at < reply.size(); ++line) {
        std::size_t end = reply.find('\n', at);
        if (end == std::string_view::npos)
            end = reply.size();
        std::string_view text = reply.substr(at, end - at);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        buffer += '\n';
        buffer += text;
        // When the last line has no line feed, `at` moves past the end and the loop stops.
        at = end + 1;
    }
    buffer = ToUpper(std::move(buffer));
    const std::string open = "<LATEST>";
    const std::size_t start = buffer.find(open);
    const std::size_t close = buffer.find("</LATEST>");
    if (start == std::string::npos || close == std::string::npos || close < start + open.size())
        return std::nullopt;
    return buffer.substr(start + open.size(), close - start - open.size());
}

// The order of the tests matters: the unsigned subtraction runs only once now >= lastCheck. For
// example, lastCheck 1000 and now 605800 differ by exactly a week, so the check is due.
bool UpdateCheckDue(std::uint32_t lastCheck, std::uint32_t now)
{
    // A clock set back (now before the last check) counts as due.
    return now < lastCheck || now - lastCheck >= kWeekSeconds;
}

// Bytes are tested as unsigned char so that std::isalnum stays defined for high bytes. For
// example, "a b&" gives "a%20b%26", and byte 0xC3 gives "%C3".
std::string EncodeFormField(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

// On the last line `end` is npos, and substr with npos takes the rest of the text. "a b\nc" gives
// "a%20b" then a raw line feed then "c"; a trailing line feed is kept as a raw line feed.
std::string EncodeComment(std::string_view text)
{
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find('\n', at);
        out += EncodeFormField(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos)
            break;
        out += '\n';
        at = end + 1;
    }
    return out;
}

// Text made only of blanks gives an empty string.
std::string TrimBlanks(std::string_view text)
{
    const char* blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Reading stops at the first part that does not begin with a digit or is not followed by a dot,
// and the parts not reached stay 0. "5.15.0-91-generic" gives 5, 15, 0; "6.1" gives 6, 1, 0; "abc"
// gives 0, 0, 0.
void ParseKernelRelease(std::string_view release, int& major, int& minor, int& build)
{
    int parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int& part : parts) {
        if (at >= release.size() || std::isdigit(static_cast<unsigned char>(release[at])) == 0)
            break;
        while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at])) != 0) {
            part = part * 10 + (release[at] - '0');
            ++at;
        }
        if (at >= release.size() || release[at] != '.')
            break;
        ++at;
    }
    major = parts[0];
    minor = parts[1];
    build = parts[2];
}

SystemDescription DescribeThisSystem()
{
    SystemDescription system;
    struct utsname name {};
    // If uname fails, the version stays 0.0.0 and the language and distribution are still filled
    // in.
    if (uname(&name) == 0)
        ParseKernelRelease(name.release, system.nMajor, system.nMinor, system.nBuild);
    system.strLanguage = LocaleLanguage();
    std::string osRelease = ReadFile("/etc/os-release");
    if (osRelease.empty())
        osRelease = ReadFile("/usr/lib/os-release");
    system.strAdditional = OsReleaseValue(osRelease, "PRETTY_NAME");
    return system;
}

// The fields follow the protocol's fixed order. The product constants go out unencoded; every text
// taken from the system or the form is encoded, and the comment keeps its line breaks as raw line
// feeds.
std::string FeedbackBody(const FeedbackForm& form, const SystemDescription& system)
{
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d", system.nMajor, system.nMinor);
    std::string body = "Action=Feedback";
    body += std::string("&Protocol=") + kProtocolVersion;
    body += std::string("&app_name=") + kProductName;
    body += std::string("&app_version=") + kProductVersion;
    body += "&ostype=" + EncodeFormField(system.strOsType);
    body += std::string("&version=") + version;
    body += "&build=" + std::to_string(system.nBuild);
    body += "&langid=" + EncodeFormField(system.strLanguage);
    body += "&additional=" + EncodeFormField(system.strAdditional);
    body += "&about=" + EncodeFormField(form.strAbout);
    body += "&problem=" + EncodeFormField(form.strProblem);
    body += "&used=" + EncodeFormField(form.strUsed);
    body += "&email=" + EncodeFormField(TrimBlanks(form.strEmail));
    body += "&comment=" + EncodeComment(TrimBlanks(form.strComment));
    return body;
}

FeedbackResult PostFeedback(const OnlineSettings& settings, const std::string& body,
                            const std::atomic<bool>* pAbort)
{
    platform::http::HttpReply reply;
    const int sent = platform::http::Send(ScriptRequest(settings, body, pAbort), reply);
    FeedbackResult result;
    // A transport failure is FO_ERROR; a cancelled send gets a fixed sentence, and any other
    // failure gets the client's error text.
    if (sent != platform::http::kHttpOk) {
        result.nOutcome = FO_ERROR;
        result.strError =
            sent == platform::http::kHttpAborted ? "The request was cancelled." : reply.error;
        return result;
    }
    // A reply that arrived with a status outside 200-299 counts as FO_STATUS, not as a transport
    // error.
    result.nOutcome = IsSuccess(reply.status) ? FO_SENT : FO_STATUS;
    return result;
}

PageResult FetchVersionHistory(const OnlineSettings& settings, const std::atomic<bool>* pAbort)
{
    platform::http::HttpReply reply;
    const int sent =
        platform::http::Send(ScriptRequest(settings, CheckForUpdatesBody(), pAbort), reply);
    PageResult page;
    page.bOk = sent == platform::http::kHttpOk;
    // On success the page is kept whatever its status; on failure the error sentence takes its
    // place.
    page.strBody = page.bOk ? std::move(reply.body) : reply.error;
    return page;
}

int RunUpdateCheck(const OnlineSettings& settings, std::uint32_t now,
                   const std::atomic<bool>* pAbort, std::string* pVersion)
{
    // The connection test runs before the post and does not take `pAbort`, so a stop request
    // cannot shorten it.
    if (!IsOnline(settings))
        return kCheckOffline;
    platform::http::HttpReply reply;
    const int sent =
        platform::http::Send(ScriptRequest(settings, CheckForUpdatesBody(), pAbort), reply);
    if (sent == platform::http::kHttpAborted)
        return kCheckAborted;
    if (sent != platform::http::kHttpOk)
        return kCheckNoReply;
    if (!IsSuccess(reply.status))
        return kCheckBadStatus;
    // The prompt blocks this thread until it is answered, and the time is recorded only
    // afterwards; the early returns above never reach WriteLastUpdateCheck.
    int result = kCheckRecorded;
    const std::optional<std::string> latest = ParseLatestVersion(reply.body);
    if (latest && pVersion != nullptr)
        *pVersion = *latest;
    // The comparison ignores case because the parsed version comes back upper-cased: "1.2b" and
    // "1.2B" count as the same version.
    if (latest && !EqualNoCase(*latest, kProductVersion)) {
        result = kCheckNewVersion;
        const int answer = platform::Prompt().Ask(platform::FillIn(kTextNewVersion, *latest),
                                                  platform::MB_YESNO | platform::MB_ICONQUESTION);
        if (answer == platform::IDYES)
            platform::PostAppMessage({WM_COMMAND, kCommandCheckUpdates, 0, {}});
    }
    WriteLastUpdateCheck(now);
    return result;
}

CUpdateCheck::~CUpdateCheck()
{
    Stop();
}

bool CUpdateCheck::StartIfDue(const AppSettingsData& data, std::uint32_t now)
{
    // A thread that has finished but has not been joined still blocks a new start. The settings
    // are copied into the lambda, so the worker never reads `data` after this call returns.
    if (m_thread.joinable() || data.m_bCheckUpdates == 0 ||
        !UpdateCheckDue(ReadLastUpdateCheck(), now))
        return false;
    m_bStop = false;
    m_nResult = kCheckAborted;
    m_thread = std::thread([this, settings = OnlineSettingsFrom(data), now] {
        m_nResult = RunUpdateCheck(settings, now, &m_bStop);
    });
    return true;
}

// The join makes the worker's stored result visible before it is read. A second Wait returns the
// same result again; if no check ever ran, it returns the initial kCheckAborted.
int CUpdateCheck::Wait()
{
    if (m_thread.joinable())
        m_thread.join();
    return m_nResult.load();
}

// The flag is set before the join so that an in-flight Send sees it; the connection test and the
// prompt do not watch the flag, so Stop may still wait on them.
void CUpdateCheck::Stop()
{
    m_bStop = true;
    Wait();
}
