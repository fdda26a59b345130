#pragma once

// The webhook notification: an HTTP POST of a JSON body, made from a
// template whose #TAG#s are replaced by the event's values (JSON-escaped),
// to the URL of the settings. Deliveries queue for one thread of their own;
// a delivery that gets no reply or a 5xx/408/429 status is tried again after
// a growing pause. URLs carry secret tokens (in the path or the query), so
// every text about a delivery shows the URL masked (MaskUrl).

#include "alerts/notification.h"
#include "alerts/notify.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct CNotifyFiring;

// The ready templates (WebhookTemplate setting).
enum WebhookTemplate : std::uint32_t {
    WT_GENERIC = 0, // a JSON object of every value, for receivers of one's own
    WT_SLACK = 1,   // Slack and Mattermost incoming webhooks
    WT_TEAMS = 2,   // Microsoft Teams workflows (an Adaptive Card)
    WT_NTFY = 3,    // ntfy, JSON published to the server's root URL
    WT_GOTIFY = 4,  // Gotify, /message?token=...
    WT_CUSTOM = 5,  // the WebhookCustomTemplate setting
    WT_COUNT
};

// The name shown for a template choice ("Generic JSON", ...); empty beyond
// the list.
std::string_view WebhookTemplateName(std::uint32_t choice);
// The body template of a ready choice; empty for WT_CUSTOM and beyond.
std::string_view WebhookTemplateText(std::uint32_t choice);
// The template the settings choose: the custom text for WT_CUSTOM, the
// generic one for an unknown number.
std::string WebhookTemplateOf(const CNotifySettings& settings);

// Text as the inside of a JSON string: " and \ escaped, control characters
// as \n, \r, \t, \b, \f or \u00XX, DEL as \u007f; valid UTF-8 stays as it
// is, each byte of an invalid sequence becomes \ufffd.
std::string JsonEscape(std::string_view text);

// The state word of webhooks and programs: "Recovered" for a recovery,
// else "Firing".
std::string_view EventStateWord(const CNotificationEvent& event);
// One-line texts of an event: the title ("CPU triggered on web1" /
// "CPU recovered on web1") and the summary with the values and the rule.
std::string EventTitle(const CNotificationEvent& event);
std::string EventSummary(const CNotificationEvent& event);

// The tags of webhook bodies and program command lines: the notification
// tags (NotificationTags), #STATE# as EventStateWord, #DURATION# (empty for
// a firing), #TITLE# and #SUMMARY#.
std::vector<CTagValue> WebhookTags(const CNotificationEvent& event);

// Expands the tags in one pass from left to right: text a value brings in is
// never searched again, so a host or rule name cannot add tags. `escape`
// turns each value into what is put in (JsonEscape for bodies).
std::string ExpandTagsOnce(std::string_view text, const std::vector<CTagValue>& tags,
                           std::string (*escape)(std::string_view) = nullptr);

// The body of an event under a template.
std::string WebhookBody(std::string_view bodyTemplate, const CNotificationEvent& event);

// The URL with its secrets masked: user and password become "***", the
// query and fragment "?***", and every path segment that is not a plain word
// (letters, '-', '_' and '.', at most 16 characters) "***". For example
// "https://hooks.slack.com/services/T0/B0/XyZ" gives
// "https://hooks.slack.com/services/***/***/***".
std::string MaskUrl(std::string_view url);
// `text` (a library's error, a reply) with every masked part of `url`
// (at least 4 characters long) replaced by "***", and the whole URL by its
// masked form.
std::string ScrubUrlSecrets(std::string text, std::string_view url);

// The first line of a reply body, at most 200 characters, without control
// characters.
std::string FirstLine(std::string_view body);

// How one delivery went.
struct WebhookOutcome {
    bool bDelivered = false;
    int nAttempts = 0;
    long nStatus = 0;         // the last HTTP status; 0 when no reply came
    std::string strReplyLine; // the first line of the last reply (scrubbed)
    std::string strError;     // the reason of the last failure without reply (scrubbed)
    std::string strMaskedUrl; // MaskUrl of the URL
};

// The delivery's options from the settings.
struct WebhookTarget {
    std::string strUrl;
    std::string strCAFile;     // empty: the system's certificates
    long nTimeoutMs = 10000;   // per attempt
    int nRetries = 3;          // attempts after the first
    long nRetryDelayMs = 2000; // pause before the first retry; doubles
};
WebhookTarget WebhookTargetOf(const CNotifySettings& settings);

// Whether an attempt with this result deserves another: no reply, or
// 408, 429 or a 5xx status.
bool IsRetryable(int sendResult, long status);

// Posts `body` with the retries of `target`. `pause` waits between
// attempts and returns false to give up (shut-down); `abort` cuts a request
// short. Blocks for the whole delivery.
WebhookOutcome PostWebhook(const WebhookTarget& target, const std::string& body,
                           const std::function<bool(long ms)>& pause,
                           const std::atomic<bool>* abort = nullptr);

// A sentence for the user about an outcome (the settings page's test).
std::string WebhookOutcomeText(const WebhookOutcome& outcome);

// The queue of webhook deliveries: at most `bound` waiting, one thread of its
// own that delivers them in order. The destructor cuts the delivery in
// progress short, drops the waiting ones and joins the thread.
class CWebhookQueue {
public:
    explicit CWebhookQueue(std::size_t bound = 100);
    ~CWebhookQueue();
    CWebhookQueue(const CWebhookQueue&) = delete;
    CWebhookQueue& operator=(const CWebhookQueue&) = delete;

    // Queues the delivery of the firing (its event, settings and log);
    // `done` runs once it has ended or was dropped, on any thread. False
    // (nothing queued, `done` not run, an Error entry written) when `bound`
    // deliveries are waiting already.
    bool Post(const CNotifyFiring& firing, std::function<void()> done = {});

    std::size_t Waiting() const;

private:
    struct Item {
        std::shared_ptr<CNotifyFiring> firing;
        std::function<void()> done;
    };
    void Serve(std::stop_token stop);
    bool Pause(long ms);

    const std::size_t m_nBound;
    mutable std::mutex m_lock;
    std::condition_variable_any m_wake;
    std::deque<Item> m_queue; // guarded by m_lock
    std::atomic<bool> m_bStopping{false};
    std::jthread m_thread; // last: starts after the members above
};

// Delivers one firing through the webhook and logs the outcome to the
// firing's log: Info "Webhook notification executed for host '%s'", an Info
// entry when it needed retries, an Error entry with the status and the reply's
// first line (or the reason without reply) and the masked URL when it failed.
WebhookOutcome RunWebhook(const CNotifyFiring& firing, const std::function<bool(long ms)>& pause,
                          const std::atomic<bool>* abort = nullptr);

// The process's queue (bound 100), made on first use and joined at the end
// of the program.
CWebhookQueue& WebhookQueue();
