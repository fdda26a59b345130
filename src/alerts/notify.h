#pragma once

// Recording a firing in the host's notification block and the #TAG#
// templates of the mail, the spoken text and the custom host command.

#include "alerts/notification.h"
#include "alerts/rule.h"
#include "engine/activitylog.h"
#include "engine/types.h"
#include "mail/smtpconnection.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A host's diagnostic log as notification runs reach it. Runs are never
// stopped early and may outlive their host, so they write through this link
// and never to the log directly: the host cuts the link (Detach) before its
// log goes, and entries written after that are dropped. The host keeps one
// link for its life and hands it to every firing.
class CNotifyLog {
public:
    explicit CNotifyLog(CActivityLog* log) : m_pLog(log) {}
    CNotifyLog(const CNotifyLog&) = delete;
    CNotifyLog& operator=(const CNotifyLog&) = delete;

    void Error(const char* format, ...) TALVANE_PRINTF_FORMAT(2, 3);
    void Info(const char* format, ...) TALVANE_PRINTF_FORMAT(2, 3);
    // Returns once no entry is being written; later entries are dropped.
    void Detach();

private:
    std::mutex m_lock;
    CActivityLog* m_pLog; // guarded by m_lock; null once detached
};

// What recording an event reads from the host that fired, copied by the
// caller (the firing trigger) from its host record.
struct CNotifyHost {
    std::string strHostName;       // as entered
    std::string strAddress;        // IP address text
    std::int64_t tConnectTime = 0; // seconds since 1970 when querying began
    // Instance names of the fired resource's type, "All" first (empty for
    // Memory).
    std::vector<std::string> aInstances;
    std::shared_ptr<CNotifyLog> pLog; // may be null: nothing is logged
};

// The texts of recoveries (rules with a clear condition) until the user sets
// others, with the same tags as the firing's texts.
inline constexpr const char* kDefaultRecoverySubject = "Recovered on #HOSTNAME# (#HOSTIP#)";
inline constexpr const char* kDefaultRecoveryBody =
    "Recovered at #TRIGGERDATE# (#TRIGGERTIME#) after firing for #DURATION#\r\n"
    "Connected at #CONNECTDATE# (#CONNECTTIME#)\r\n\r\nResource: #RESOURCENAME# "
    "(#RESOURCETYPE# index #RESOURCEINDEX#)\r\nState: #STATE#\r\nCurrent Value: "
    "#CURRENTVALUE#\r\nAverage Value: #AVERAGEVALUE#\r\n\r\nRule: #RULE#";
inline constexpr const char* kDefaultRecoveryTTSText =
    "#RESOURCETYPE# #RESOURCENAME# on #HOSTNAME# has recovered after #DURATION#";

// The settings the notification runs use, taken when the trigger fires.
struct CNotifySettings {
    // Settings\Visual
    bool bDialogBox = true;
    bool bDisplayBalloon = true;
    bool bFlashTray = true;
    // Settings\Audio
    std::uint32_t nAudioType = 1; // AT_* below
    std::string strWavFile;
    std::uint32_t nPCSpeakerDuration = 15; // s
    std::string strTTSText;
    // Settings\Email: the server and how to reach it, then the texts.
    SmtpOptions smtp;
    std::string strEmailSubject;
    std::string strEmailBody;
    std::string strRecoverySubject = kDefaultRecoverySubject;
    std::string strRecoveryBody = kDefaultRecoveryBody;
    // Settings\Audio: spoken at a recovery.
    std::string strRecoveryTTSText = kDefaultRecoveryTTSText;
    // Settings\Webhook (alerts/webhook.h): the URL carries its secret token
    // and is shown masked only.
    std::string strWebhookUrl;
    std::uint32_t nWebhookTemplate = 0; // WebhookTemplate
    std::string strWebhookCustomTemplate;
    std::string strWebhookCAFile;
    std::uint32_t nWebhookTimeoutMs = 10000;   // per attempt
    std::uint32_t nWebhookRetryDelayMs = 2000; // before the first retry; doubles
    // Settings\Program (alerts/notifyprogram.h)
    std::string strProgramCommand;
    std::uint32_t nProgramTimeout = 60; // s
    // Settings\Advanced
    std::int32_t nThreadPriority = 0;
};

// Values of AudioType.
enum AudioType : std::uint32_t {
    AT_WAVFILE = 0,
    AT_PCSPEAKER = 1,
    AT_SPEECH = 2,
};

inline constexpr std::string_view kResourceOutOfBound = "Resource-Out-Of-Bound";

// "CPU", "Disk Drive", "Memory" or "Network Interface"; empty for another
// code.
std::string_view ResourceTypeText(ResourceType type);

// The resource's name: "Memory" for Memory, else the instance name at the
// index, "Resource-Out-Of-Bound" for an index outside the list.
std::string ResourceNameOf(ResourceType type, std::int32_t index,
                           const std::vector<std::string>& instances);

// Date and time texts of an instant in local time: the U.S. English long
// date ("Friday, December 11, 2026") and strftime's "%X" in the user's
// locale.
std::string EventDateText(std::time_t instant);
std::string EventTimeText(std::time_t instant);

// Record event: fills the event of one firing from the host, the rule that
// fired, the resource index and the two value texts, with `now` as the
// trigger time; stores it as the block's last event; writes the Info entry
// "Resource '%s' (index %d) triggered on host '%s' (rule: %s)". Returns the
// event, which the firing hands on to its runs as their own copy.
CNotificationEvent RecordEvent(CNotification& block, const CNotifyHost& host, const CRule& rule,
                               std::int32_t resourceIndex, std::string currentText,
                               std::string averageText, std::time_t now = std::time(nullptr));

// Record recovery: the event of a recovery (bRecovery, state "OK", the
// firing's duration) with `now` as its trigger time, and the Info entry
// "Resource '%s' (index %d) recovered on host '%s' after %s (rule: %s)".
// The block's last event stays the last firing.
CNotificationEvent RecordRecovery(const CNotifyHost& host, const CRule& rule,
                                  std::int32_t resourceIndex, std::string currentText,
                                  std::string averageText, std::int64_t firedSeconds,
                                  std::time_t now = std::time(nullptr));

// --- tags -------------------------------------------------------------------------

// One #TAG# and its replacement.
struct CTagValue {
    std::string_view strTag;
    std::string strValue;
};

// Replaces every occurrence of each tag (exact, case-sensitive), one tag after
// the other in the given order; text that a replacement brings in is searched
// by the later tags only. Other text, unknown tags and lone '#' stay.
void ReplaceTags(std::string& text, std::span<const CTagValue> tags);

// The notification tags of an event, in their expansion order:
// #HOSTNAME#, #HOSTIP#, #CONNECTDATE#, #CONNECTTIME#, #TRIGGERDATE#,
// #TRIGGERTIME#, #RESOURCENAME#, #RESOURCETYPE#, #CURRENTVALUE#,
// #AVERAGEVALUE#, #RULE#, #RESOURCEINDEX#, then #STATE# and #DURATION#
// (only for events that carry a state: firings and recoveries of rules with
// a clear condition; other texts keep them as written).
std::vector<CTagValue> NotificationTags(const CNotificationEvent& event);

// Expands the tags in text, in place.
void ExpandTags(std::string& text, const CNotificationEvent& event);
