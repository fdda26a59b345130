/*
 * Builds the events of trigger firings and recoveries and expands their fields into message texts.
 * EventOf fills the fields both share from a CNotifyHost snapshot and the rule. RecordEvent stores
 * a firing in the host's notification block and logs it. RecordRecovery only marks and logs a
 * recovery, without storing it in the block. NotificationTags maps each #TAG# to an event field,
 * and ExpandTags applies them through ReplaceTags. CNotifyLog forwards formatted lines to its
 * attached log until Detach clears it.
 */
#include "alerts/notify.h"

#include "alerts/triggerstate.h"
#include "engine/format.h"
#include "platform/text.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace {

bool LocalTime(std::time_t instant, std::tm& local)
{
    // localtime_r writes into the caller's tm, so concurrent callers do not share a buffer. When
    // it fails, the date and time helpers return empty text.
    return localtime_r(&instant, &local) != nullptr;
}

} // namespace

void CNotifyLog::Error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The text is formatted before the lock is taken, and it is forwarded as "%s", so a '%' inside
    // the message is never read as a format directive.
    const std::string text = platform::VPrintf(format, args);
    va_end(args);
    std::lock_guard guard(m_lock);
    if (m_pLog != nullptr)
        m_pLog->Error("%s", text.c_str());
}

void CNotifyLog::Info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = platform::VPrintf(format, args);
    va_end(args);
    std::lock_guard guard(m_lock);
    if (m_pLog != nullptr)
        m_pLog->Info("%s", text.c_str());
}

void CNotifyLog::Detach()
{
    std::lock_guard guard(m_lock);
    // After Detach, Error and Info still format their text but write nothing.
    m_pLog = nullptr;
}

std::string_view ResourceTypeText(ResourceType type)
{
    switch (type) {
    case RT_CPU:
        return "CPU";
    case RT_DISK:
        return "Disk Drive";
    case RT_MEMORY:
        return "Memory";
    case RT_NET:
        return "Network Interface";
    }
    // A value outside the four enumerators gives an empty view.
    return {};
}

std::string ResourceNameOf(ResourceType type, std::int32_t index,
                           const std::vector<std::string>& instances)
{
    // Memory ignores both the index and the instance list.
    if (type == RT_MEMORY)
        return "Memory";
    // Example: index 3 with three instances, or any negative index, gives kResourceOutOfBound.
    if (index < 0 || static_cast<std::size_t>(index) >= instances.size())
        return std::string(kResourceOutOfBound);
    return instances[static_cast<std::size_t>(index)];
}

std::string EventDateText(std::time_t instant)
{
    std::tm local{};
    if (!LocalTime(instant, local))
        return {};
    return FormatLongDate(local);
}

std::string EventTimeText(std::time_t instant)
{
    std::tm local{};
    if (!LocalTime(instant, local))
        return {};
    // "%X" is the strftime-style locale time representation.
    return FormatUserTime(local, "%X");
}

// The fields of an event about one trigger of a host at `now`.
static CNotificationEvent EventOf(const CNotifyHost& host, const CRule& rule,
                                  std::int32_t resourceIndex, std::string currentText,
                                  std::string averageText, std::time_t now)
{
    CNotificationEvent event;
    event.strHostName = host.strHostName;
    event.strHostAddress = host.strAddress;
    event.rule = rule;
    event.nResourceIndex = resourceIndex;
    event.strCurrentValue = std::move(currentText);
    event.strAverageValue = std::move(averageText);
    event.strResourceName = ResourceNameOf(rule.m_nResourceType, resourceIndex, host.aInstances);
    event.strResourceType = std::string(ResourceTypeText(rule.m_nResourceType));
    event.strTriggerDate = EventDateText(now);
    event.strTriggerTime = EventTimeText(now);
    const auto connect = static_cast<std::time_t>(host.tConnectTime);
    event.strConnectDate = EventDateText(connect);
    event.strConnectTime = EventTimeText(connect);
    return event;
}

CNotificationEvent RecordEvent(CNotification& block, const CNotifyHost& host, const CRule& rule,
                               std::int32_t resourceIndex, std::string currentText,
                               std::string averageText, std::time_t now)
{
    CNotificationEvent event =
        EventOf(host, rule, resourceIndex, std::move(currentText), std::move(averageText), now);

    // The block keeps its own copy for the notification runs, and the caller gets the same event
    // back.
    block.SetEvent(event);
    if (host.pLog)
        host.pLog->Info("Resource '%s' (index %d) triggered on host '%s' (rule: %s)",
                        event.strResourceName.c_str(), resourceIndex, host.strHostName.c_str(),
                        rule.m_strText.c_str());
    return event;
}

CNotificationEvent RecordRecovery(const CNotifyHost& host, const CRule& rule,
                                  std::int32_t resourceIndex, std::string currentText,
                                  std::string averageText, std::int64_t firedSeconds,
                                  std::time_t now)
{
    CNotificationEvent event =
        EventOf(host, rule, resourceIndex, std::move(currentText), std::move(averageText), now);
    // EventOf leaves strState empty, so only recoveries carry the #STATE# and #DURATION# tags.
    event.bRecovery = true;
    event.strState = "OK";
    event.strDuration = DurationText(firedSeconds);
    if (host.pLog)
        host.pLog->Info("Resource '%s' (index %d) recovered on host '%s' after %s (rule: %s)",
                        event.strResourceName.c_str(), resourceIndex, host.strHostName.c_str(),
                        event.strDuration.c_str(), rule.m_strText.c_str());
    return event;
}

void ReplaceTags(std::string& text, std::span<const CTagValue> tags)
{
    for (const CTagValue& tag : tags) {
        // An empty tag is skipped, because find would match it at every position.
        if (tag.strTag.empty())
            continue;
        std::size_t pos = 0;
        while ((pos = text.find(tag.strTag, pos)) != std::string::npos) {
            text.replace(pos, tag.strTag.size(), tag.strValue);
            // Searching resumes after the inserted value, so a value that contains its own tag is
            // not expanded again.
            pos += tag.strValue.size();
        }
    }
}

std::vector<CTagValue> NotificationTags(const CNotificationEvent& event)
{
    // Tags are replaced in this order, so a value inserted by an earlier tag can be matched by a
    // later one. When the state is empty, the last two entries get an empty tag and are skipped,
    // leaving those tags in the text as they are.
    return {
        {"#HOSTNAME#", event.strHostName},
        {"#HOSTIP#", event.strHostAddress},
        {"#CONNECTDATE#", event.strConnectDate},
        {"#CONNECTTIME#", event.strConnectTime},
        {"#TRIGGERDATE#", event.strTriggerDate},
        {"#TRIGGERTIME#", event.strTriggerTime},
        {"#RESOURCENAME#", event.strResourceName},
        {"#RESOURCETYPE#", event.strResourceType},
        {"#CURRENTVALUE#", event.strCurrentValue},
        {"#AVERAGEVALUE#", event.strAverageValue},
        {"#RULE#", event.rule.m_strText},
        {"#RESOURCEINDEX#", std::to_string(event.nResourceIndex)},
        {event.strState.empty() ? std::string_view{} : "#STATE#", event.strState},
        {event.strState.empty() ? std::string_view{} : "#DURATION#", event.strDuration},
    };
}

void ExpandTags(std::string& text, const CNotificationEvent& event)
{
    const std::vector<CTagValue> tags = NotificationTags(event);
    ReplaceTags(text, tags);
}
