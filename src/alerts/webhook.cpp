/*
 * Builds and delivers webhook notifications. A JSON body template (one of the built-in ones or the
 * user's custom text) has its #TAG# placeholders expanded once, with JSON-escaped event values,
 * and the body is POSTed with retries whose delay doubles each time. URLs are shown masked, and
 * their secret-looking parts (user info, path segments that are not plain words, the query and
 * fragment) are scrubbed from reply lines and error texts. CWebhookQueue runs these posts one at a
 * time, in order, on its own thread. Its Pause is the retry wait, and its stopping flag is also
 * the HTTP abort flag, so destroying the queue cuts both short; items still queued are not sent,
 * but their done callbacks still run.
 */
#include "alerts/webhook.h"

#include "alerts/notifyrun.h"
#include "platform/http/httpclient.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace http = platform::http;

using platform::Printf;

namespace {

// Only resourceIndex is placed without quotes, so its expansion lands as a JSON number; every
// other tag sits inside quotes, since expansion escapes values but adds no quotes.
constexpr std::string_view kGenericTemplate =
    "{\"state\": \"#STATE#\", \"host\": \"#HOSTNAME#\", \"address\": \"#HOSTIP#\", "
    "\"resourceType\": \"#RESOURCETYPE#\", \"resource\": \"#RESOURCENAME#\", "
    "\"resourceIndex\": #RESOURCEINDEX#, \"currentValue\": \"#CURRENTVALUE#\", "
    "\"averageValue\": \"#AVERAGEVALUE#\", \"rule\": \"#RULE#\", \"duration\": \"#DURATION#\", "
    "\"date\": \"#TRIGGERDATE#\", \"time\": \"#TRIGGERTIME#\", \"title\": \"#TITLE#\", "
    "\"text\": \"#SUMMARY#\"}";
constexpr std::string_view kSlackTemplate = "{\"text\": \"#SUMMARY#\"}";
constexpr std::string_view kTeamsTemplate =
    "{\"type\": \"message\", \"attachments\": [{\"contentType\": "
    "\"application/vnd.microsoft.card.adaptive\", \"content\": {\"type\": \"AdaptiveCard\", "
    "\"version\": \"1.4\", \"body\": [{\"type\": \"TextBlock\", \"weight\": \"Bolder\", "
    "\"text\": \"#TITLE#\"}, {\"type\": \"TextBlock\", \"wrap\": true, \"text\": "
    "\"#SUMMARY#\"}]}}]}";
constexpr std::string_view kNtfyTemplate =
    "{\"topic\": \"talvane\", \"title\": \"#TITLE#\", \"message\": \"#SUMMARY#\"}";
constexpr std::string_view kGotifyTemplate =
    "{\"title\": \"#TITLE#\", \"message\": \"#SUMMARY#\", \"priority\": 5}";

// Length of the UTF-8 sequence starting at text[at], 0 when it is not a
// valid one (overlong forms, surrogates and values beyond U+10FFFF too).
std::size_t Utf8Length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned value = 0;
    // Lead bytes start at 0xC2 because 0xC0 and 0xC1 can only begin overlong two-byte forms.
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the length is 2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so a sequence cut off at the end of the text
    // counts as invalid rather than reading past it.
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0u) != 0x80u)
            return 0;
        value = (value << 6) | (byte(at + i) & 0x3Fu);
    }
    // min rejects overlong three- and four-byte forms. The upper limit catches F4 with a second
    // byte of 0x90 or more, which yields 0x110000 or above.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

// True only for 1 to 16 ASCII letters, '-', '_' or '.'. A segment such as "hooks" stays visible,
// while "abc123" (it has digits) or any segment longer than 16 characters is treated as a secret.
bool IsPlainWord(std::string_view segment)
{
    if (segment.empty() || segment.size() > 16)
        return false;
    return std::all_of(segment.begin(), segment.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
    });
}

// The parts of a URL that MaskUrl hides.
struct UrlParts {
    std::string masked;
    std::vector<std::string> secrets;
};

UrlParts SplitSecrets(std::string_view url)
{
    UrlParts parts;
    std::size_t at = 0;
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        parts.masked = std::string(url.substr(0, scheme + 3));
        at = scheme + 3;
    }
    std::size_t authorityEnd = url.find_first_of("/?#", at);
    if (authorityEnd == std::string_view::npos)
        authorityEnd = url.size();
    std::string_view authority = url.substr(at, authorityEnd - at);
    // The last '@' is used, so an '@' inside a password stays within the hidden user part.
    const std::size_t userEnd = authority.rfind('@');
    if (userEnd != std::string_view::npos) {
        parts.secrets.emplace_back(authority.substr(0, userEnd));
        parts.masked += "***@";
        authority.remove_prefix(userEnd + 1);
    }
    parts.masked += authority;
    at = authorityEnd;
    std::size_t pathEnd = url.find_first_of("?#", at);
    if (pathEnd == std::string_view::npos)
        pathEnd = url.size();
    std::string_view path = url.substr(at, pathEnd - at);
    while (!path.empty()) {
        // path starts with '/'
        parts.masked += '/';
        path.remove_prefix(1);
        std::size_t end = path.find('/');
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view segment = path.substr(0, end);
        // Empty segments (double or trailing slashes) are kept as they are so the masked path
        // keeps its shape.
        if (segment.empty() || IsPlainWord(segment)) {
            parts.masked += segment;
        } else {
            parts.masked += "***";
            parts.secrets.emplace_back(segment);
        }
        path.remove_prefix(end);
    }
    // A fragment with no query also lands here, because pathEnd stops at '#' as well; the masked
    // form then still shows "?***".
    if (pathEnd < url.size()) {
        parts.masked += "?***";
        // Each value of the query (and the fragment) on its own, for texts
        // that quote one of them.
        std::string_view rest = url.substr(pathEnd + 1);
        parts.secrets.emplace_back(rest);
        while (!rest.empty()) {
            std::size_t end = rest.find_first_of("&;#");
            if (end == std::string_view::npos)
                end = rest.size();
            std::string_view pair = rest.substr(0, end);
            const std::size_t equals = pair.find('=');
            if (equals != std::string_view::npos)
                pair.remove_prefix(equals + 1);
            if (!pair.empty())
                parts.secrets.emplace_back(pair);
            // When no separator is left, end equals rest.size(), and the min keeps remove_prefix
            // from going past the end.
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }
    return parts;
}

// The search resumes after the inserted text, so a replacement that contains `what` is not matched
// again. An empty `what` would loop forever and is skipped.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with)
{
    if (what.empty())
        return;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
}

} // namespace

std::string_view WebhookTemplateName(std::uint32_t choice)
{
    switch (choice) {
    case WT_GENERIC:
        return "Generic JSON";
    case WT_SLACK:
        return "Slack / Mattermost";
    case WT_TEAMS:
        return "Microsoft Teams workflow";
    case WT_NTFY:
        return "ntfy";
    case WT_GOTIFY:
        return "Gotify";
    case WT_CUSTOM:
        return "Custom";
    default:
        // Unknown choices give an empty name.
        return {};
    }
}

std::string_view WebhookTemplateText(std::uint32_t choice)
{
    switch (choice) {
    case WT_GENERIC:
        return kGenericTemplate;
    case WT_SLACK:
        return kSlackTemplate;
    case WT_TEAMS:
        return kTeamsTemplate;
    case WT_NTFY:
        return kNtfyTemplate;
    case WT_GOTIFY:
        return kGotifyTemplate;
    // WT_CUSTOM also lands here: its text comes from the settings, not from this table.
    default:
        return {};
    }
}

std::string WebhookTemplateOf(const CNotifySettings& settings)
{
    // The custom text is returned even when it is empty. Only unknown choices fall back to the
    // generic template below.
    if (settings.nWebhookTemplate == WT_CUSTOM)
        return settings.strWebhookCustomTemplate;
    const std::string_view text = WebhookTemplateText(settings.nWebhookTemplate);
    return std::string(text.empty() ? kGenericTemplate : text);
}

std::string JsonEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8Length(text, i);
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out;
}

std::string_view EventStateWord(const CNotificationEvent& event)
{
    return event.bRecovery ? "Recovered" : "Firing";
}

std::string EventTitle(const CNotificationEvent& event)
{
    return event.strResourceType + (event.bRecovery ? " recovered on " : " triggered on ") +
           event.strHostName;
}

std::string EventSummary(const CNotificationEvent& event)
{
    std::string text = event.strResourceType + " " + event.strResourceName;
    text += event.bRecovery ? " recovered on " : " triggered on ";
    text += event.strHostName + " (" + event.strHostAddress + ")";
    // The "after" clause appears only on recovery, and only when a duration is known.
    if (event.bRecovery && !event.strDuration.empty())
        text += " after " + event.strDuration;
    text += ": current " + event.strCurrentValue + ", average " + event.strAverageValue +
            " (rule: " + event.rule.m_strText + ")";
    return text;
}

std::vector<CTagValue> WebhookTags(const CNotificationEvent& event)
{
    std::vector<CTagValue> tags = NotificationTags(event);
    // The shared tag list's #STATE# and #DURATION# entries, and any empty tags, are dropped so
    // that the webhook's own values below are the ones used. ExpandTagsOnce uses the first tag
    // that matches in list order, so entries earlier in the list win over later ones with the same
    // name.
    std::erase_if(tags, [](const CTagValue& tag) {
        return tag.strTag.empty() || tag.strTag == "#STATE#" || tag.strTag == "#DURATION#";
    });
    tags.push_back({"#STATE#", std::string(EventStateWord(event))});
    // A firing event expands #DURATION# to an empty string.
    tags.push_back({"#DURATION#", event.bRecovery ? event.strDuration : std::string()});
    tags.push_back({"#TITLE#", EventTitle(event)});
    tags.push_back({"#SUMMARY#", EventSummary(event)});
    return tags;
}

// A single left-to-right pass: inserted values are never rescanned, so a host name containing
// "#TITLE#" stays literal. Only tag values pass through `escape` (copied raw when it is null); the
// template text is copied unchanged.
std::string ExpandTagsOnce(std::string_view text, const std::vector<CTagValue>& tags,
                           std::string (*escape)(std::string_view))
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '#') {
            for (const CTagValue& tag : tags) {
                if (!tag.strTag.empty() && text.substr(i, tag.strTag.size()) == tag.strTag) {
                    out += escape != nullptr ? escape(tag.strValue) : tag.strValue;
                    i += tag.strTag.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

std::string WebhookBody(std::string_view bodyTemplate, const CNotificationEvent& event)
{
    return ExpandTagsOnce(bodyTemplate, WebhookTags(event), JsonEscape);
}

std::string MaskUrl(std::string_view url)
{
    return SplitSecrets(url).masked;
}

std::string ScrubUrlSecrets(std::string text, std::string_view url)
{
    const UrlParts parts = SplitSecrets(url);
    // The whole URL is replaced first, so an error text that quotes it shows the masked form.
    // After that, the individual secrets are replaced wherever they occur.
    ReplaceAll(text, url, parts.masked);
    // Longest first, so a part inside another goes with it.
    std::vector<std::string> secrets = parts.secrets;
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        // Secrets shorter than 4 characters, such as a one-letter query value, are left alone so
        // they are not replaced all through unrelated text.
        if (secret.size() >= 4)
            ReplaceAll(text, secret, "***");
    }
    return text;
}

std::string FirstLine(std::string_view body)
{
    // The line ends at the first CR or LF, or at the end of the body. Of that line, only the first
    // 200 bytes are kept, with control bytes and DEL removed.
    const std::size_t end = body.find_first_of("\r\n");
    std::string_view line = body.substr(0, end);
    std::string out;
    for (const char c : line.substr(0, 200)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F)
            out += c;
    }
    return out;
}

WebhookTarget WebhookTargetOf(const CNotifySettings& settings)
{
    WebhookTarget target;
    target.strUrl = settings.strWebhookUrl;
    target.strCAFile = settings.strWebhookCAFile;
    // The timeout is held to 100 ms through 300 s and the first retry delay to 1 ms through 600 s.
    // nRetries is not set here and keeps the WebhookTarget's own value.
    target.nTimeoutMs = std::clamp<long>(settings.nWebhookTimeoutMs, 100, 300000);
    target.nRetryDelayMs = std::clamp<long>(settings.nWebhookRetryDelayMs, 1, 600000);
    return target;
}

bool IsRetryable(int sendResult, long status)
{
    // Transport failures are retried. Other non-OK send results, including an abort, are not.
    if (sendResult == http::kHttpFailed)
        return true;
    if (sendResult != http::kHttpOk)
        return false;
    // Among actual HTTP replies, only 408, 429 and 5xx are retried; any other non-2xx status is
    // final.
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

WebhookOutcome PostWebhook(const WebhookTarget& target, const std::string& body,
                           const std::function<bool(long ms)>& pause,
                           const std::atomic<bool>* abort)
{
    WebhookOutcome outcome;
    outcome.strMaskedUrl = MaskUrl(target.strUrl);
    if (target.strUrl.empty()) {
        outcome.strError = "no webhook URL is set";
        return outcome;
    }
    http::HttpRequest request;
    request.url = target.strUrl;
    request.body = body;
    request.contentType = "application/json";
    request.caFile = target.strCAFile;
    // One limit covers both the connect and the whole exchange, so a slow receiver cannot take
    // longer than nTimeoutMs per attempt.
    request.connectTimeoutMs = target.nTimeoutMs;
    request.totalTimeoutMs = target.nTimeoutMs;
    request.maxReplyBytes = 4096;
    request.pAbort = abort;
    long delay = target.nRetryDelayMs;
    // There are nRetries + 1 attempts in all. With a 1000 ms delay the waits are 1000, 2000, 4000
    // ms and so on, never more than 600000.
    for (int attempt = 0; attempt <= target.nRetries; ++attempt) {
        if (attempt > 0) {
            // A false pause (the queue is stopping) ends the retries and keeps the outcome of the
            // previous attempt.
            if (!pause(delay))
                break;
            delay = std::min(delay * 2, 600000L);
        }
        http::HttpReply reply;
        const int result = http::Send(request, reply);
        outcome.nAttempts = attempt + 1;
        // nStatus stays 0 when no HTTP reply arrived; WebhookOutcomeText and RunWebhook use that
        // to tell transport errors from refusals.
        outcome.nStatus = result == http::kHttpOk ? reply.status : 0;
        outcome.strReplyLine = ScrubUrlSecrets(FirstLine(reply.body), target.strUrl);
        outcome.strError = ScrubUrlSecrets(reply.error, target.strUrl);
        if (result == http::kHttpOk && reply.status >= 200 && reply.status <= 299) {
            outcome.bDelivered = true;
            return outcome;
        }
        if (result == http::kHttpAborted) {
            outcome.strError = "cut short at the end of the program";
            return outcome;
        }
        if (!IsRetryable(result, reply.status))
            return outcome;
    }
    return outcome;
}

std::string WebhookOutcomeText(const WebhookOutcome& outcome)
{
    // Checked in order: delivered, refused with an HTTP status, no URL (the masked form of an
    // empty URL is empty), then transport error.
    if (outcome.bDelivered)
        return Printf("The test notification was delivered to %s (HTTP status %ld).",
                      outcome.strMaskedUrl.c_str(), outcome.nStatus);
    if (outcome.nStatus != 0)
        return Printf("The receiver at %s refused the notification: HTTP status %ld%s%s.",
                      outcome.strMaskedUrl.c_str(), outcome.nStatus,
                      outcome.strReplyLine.empty() ? "" : ", ", outcome.strReplyLine.c_str());
    if (outcome.strMaskedUrl.empty())
        return "No webhook URL is set.";
    return Printf("The notification could not be sent to %s: %s.", outcome.strMaskedUrl.c_str(),
                  outcome.strError.c_str());
}

WebhookOutcome RunWebhook(const CNotifyFiring& firing, const std::function<bool(long ms)>& pause,
                          const std::atomic<bool>* abort)
{
    const CNotificationEvent& event = firing.event;
    // Without a log the post still runs; only the messages are skipped.
    if (firing.pLog)
        firing.pLog->Info("Webhook notification executed for host '%s'", event.strHostName.c_str());
    const WebhookTarget target = WebhookTargetOf(firing.settings);
    const std::string body = WebhookBody(WebhookTemplateOf(firing.settings), event);
    const WebhookOutcome outcome = PostWebhook(target, body, pause, abort);
    if (!firing.pLog)
        return outcome;
    if (outcome.bDelivered) {
        // A delivery on the first attempt is not logged a second time, because the start was
        // already logged above.
        if (outcome.nAttempts > 1)
            firing.pLog->Info("Webhook notification for host '%s' delivered to %s after %d "
                              "attempts",
                              event.strHostName.c_str(), outcome.strMaskedUrl.c_str(),
                              outcome.nAttempts);
    } else if (outcome.nStatus != 0) {
        firing.pLog->Error("Webhook notification for host '%s' failed after %d attempts: HTTP "
                           "status %ld (%s), URL %s",
                           event.strHostName.c_str(), outcome.nAttempts, outcome.nStatus,
                           outcome.strReplyLine.c_str(), outcome.strMaskedUrl.c_str());
    } else {
        firing.pLog->Error("Webhook notification for host '%s' failed after %d attempts: %s, "
                           "URL %s",
                           event.strHostName.c_str(), outcome.nAttempts, outcome.strError.c_str(),
                           outcome.strMaskedUrl.c_str());
    }
    return outcome;
}

// --- the queue -----------------------------------------------------------------------------

CWebhookQueue::CWebhookQueue(std::size_t bound)
    : m_nBound(std::max<std::size_t>(bound, 1)),
      m_thread([this](std::stop_token stop) { Serve(std::move(stop)); })
{
}

CWebhookQueue::~CWebhookQueue()
{
    // Set before the stop request, so an HTTP send in progress (its abort flag is m_bStopping)
    // ends early and Post refuses new items from here on.
    m_bStopping.store(true);
    m_thread.request_stop();
    // The join waits for the item being served, including its done callback, before the leftovers
    // are taken.
    m_thread.join();
    std::deque<Item> dropped;
    {
        std::lock_guard guard(m_lock);
        dropped.swap(m_queue);
    }
    // Leftover items are never sent, but each done still runs, outside the lock, so callers
    // waiting on them are released.
    for (Item& item : dropped) {
        if (item.done)
            item.done();
    }
}

bool CWebhookQueue::Post(const CNotifyFiring& firing, std::function<void()> done)
{
    {
        std::lock_guard guard(m_lock);
        // Refused when the queue is full or stopping. On refusal, done is not called; the caller
        // sees only the false result and the logged error.
        if (m_queue.size() < m_nBound && !m_bStopping.load()) {
            // The firing is copied, so the caller's object may go away once Post returns.
            m_queue.push_back({std::make_shared<CNotifyFiring>(firing), std::move(done)});
            m_wake.notify_all();
            return true;
        }
    }
    // Logged after the lock is released so that formatting and logging do not hold up the serving
    // thread.
    if (firing.pLog)
        firing.pLog->Error("Webhook notification for host '%s' dropped: %zu notifications are "
                           "waiting already, URL %s",
                           firing.event.strHostName.c_str(), m_nBound,
                           MaskUrl(firing.settings.strWebhookUrl).c_str());
    return false;
}

std::size_t CWebhookQueue::Waiting() const
{
    std::lock_guard guard(m_lock);
    return m_queue.size();
}

bool CWebhookQueue::Pause(long ms)
{
    std::unique_lock lock(m_lock);
    const std::stop_token stop = m_thread.get_stop_token();
    // The predicate is always false, so a notify from Post does not end the wait; only the timeout
    // or a stop request does. m_lock is released while waiting.
    m_wake.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
    // False tells PostWebhook to give up its retries because the queue is being destroyed.
    return !stop.stop_requested();
}

void CWebhookQueue::Serve(std::stop_token stop)
{
    for (;;) {
        Item item;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, stop, [this] { return !m_queue.empty(); });
            // On a stop request, Serve returns even when items are still queued; the destructor
            // runs their done callbacks.
            if (stop.stop_requested())
                return;
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        {
            // Declared in its own scope so the copied firing is released before done runs.
            const std::shared_ptr<CNotifyFiring> firing = std::move(item.firing);
            RunWebhook(
                *firing, [this](long ms) { return Pause(ms); }, &m_bStopping);
        }
        // done runs after every served item, whether it was delivered or not.
        if (item.done)
            item.done();
    }
}

CWebhookQueue& WebhookQueue()
{
    // Created on first use and destroyed at program exit, which stops its thread and cuts a send
    // in progress short.
    static CWebhookQueue queue;
    return queue;
}
