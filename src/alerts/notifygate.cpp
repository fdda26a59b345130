/*
 * Holds the process-wide gate settings and notification runner, and decides for each firing
 * whether notifications run. RunNotificationGate checks the quiet period, then takes a count slot,
 * and then Dispatch copies the host's switches, recipients and event into a request for the
 * installed runner. RunRecoveryGate applies only the quiet period. Each firing reads the settings
 * once as a copy, so a concurrent SetNotificationGateSettings affects the next firing and not one
 * already in progress.
 */
#include "alerts/notifygate.h"

#include <mutex>
#include <shared_mutex>

namespace {

std::mutex g_settingsLock;
CNotificationGateSettings g_settings; // guarded by g_settingsLock

// A call into the runner holds the shared side, so SetNotificationRunner
// cannot return while the runner it replaces is still in use.
std::shared_mutex g_runnerLock;
INotificationRunner* g_pRunner = nullptr; // guarded by g_runnerLock

} // namespace

void SetNotificationGateSettings(const CNotificationGateSettings& settings)
{
    std::lock_guard guard(g_settingsLock);
    g_settings = settings;
}

CNotificationGateSettings GetNotificationGateSettings()
{
    std::lock_guard guard(g_settingsLock);
    return g_settings;
}

int LocalMinuteOfDay(std::time_t instant)
{
    std::tm local{};
    // localtime_r writes into the caller's own tm, so firings on several threads can convert times
    // at once without sharing a static buffer.
    if (localtime_r(&instant, &local) == nullptr)
        return -1;
    return local.tm_hour * 60 + local.tm_min;
}

bool IsQuietTime(const CNotificationGateSettings& settings, std::time_t now)
{
    if (!settings.m_bDisableNotifications)
        return false;
    const int from =
        LocalMinuteOfDay(static_cast<std::time_t>(settings.m_tDisableNotificationsFrom));
    const int to = LocalMinuteOfDay(static_cast<std::time_t>(settings.m_tDisableNotificationsTo));
    const int minute = LocalMinuteOfDay(now);
    if (from < 0 || to < 0 || minute < 0)
        return false;
    // Example with from 16:00 and to 08:00 local time (960 and 480): from > to, so 16:40 (1000)
    // and 05:00 (300) are quiet, while 16:00 itself and 12:00 are not.
    if (from <= to)
        return from < minute && minute < to;
    return minute > from || minute < to;
}

bool TakeNotificationSlot(std::atomic<std::uint32_t>& count,
                          const CNotificationGateSettings& settings)
{
    // With the limit off the count still grows, so switching the limit on later also counts the
    // firings that already passed.
    if (!settings.m_bStopNotifications) {
        count.fetch_add(1);
        return true;
    }
    std::uint32_t current = count.load();
    do {
        if (current >= settings.m_nStopNotificationsValue)
            return false;
    } while (!count.compare_exchange_weak(current, current + 1));
    return true;
}

void SetNotificationRunner(INotificationRunner* runner)
{
    std::unique_lock guard(g_runnerLock);
    g_pRunner = runner;
}

namespace {

// Hands the switches that are on, with the event, to the runner.
void Dispatch(CNotification& block, const CNotificationEvent& event,
              const std::shared_ptr<CNotifyLog>& log)
{
    CNotificationRequest request;
    request.bAudio = block.m_bAudio.load();
    request.bVisual = block.m_bVisual.load();
    request.bEmail = block.m_bEmail.load();
    request.bWebhook = block.m_bWebhook.load();
    request.bProgram = block.m_bProgram.load();
    if (!request.bAudio && !request.bVisual && !request.bEmail && !request.bWebhook &&
        !request.bProgram)
        return;
    request.strRecipients = block.GetEmailRecipients();
    request.event = event;
    request.pLog = log;

    // The shared lock is held for the whole RunNotifications call, and this is what makes
    // SetNotificationRunner wait. A runner must therefore not call SetNotificationRunner from
    // inside RunNotifications on the same thread.
    std::shared_lock guard(g_runnerLock);
    if (g_pRunner != nullptr)
        g_pRunner->RunNotifications(request);
}

} // namespace

bool RunNotificationGate(CNotification& block, const CNotificationEvent& event,
                         const std::shared_ptr<CNotifyLog>& log, std::time_t now)
{
    return RunNotificationGate(block, block.m_nCount, event, log, now);
}

bool RunNotificationGate(CNotification& block, std::atomic<std::uint32_t>& count,
                         const CNotificationEvent& event, const std::shared_ptr<CNotifyLog>& log,
                         std::time_t now)
{
    const CNotificationGateSettings settings = GetNotificationGateSettings();
    // The quiet test first: a firing it stops must not use up a slot.
    if (IsQuietTime(settings, now) || !TakeNotificationSlot(count, settings))
        return false;
    Dispatch(block, event, log);
    return true;
}

bool RunRecoveryGate(CNotification& block, const CNotificationEvent& event,
                     const std::shared_ptr<CNotifyLog>& log, std::time_t now)
{
    if (IsQuietTime(GetNotificationGateSettings(), now))
        return false;
    Dispatch(block, event, log);
    return true;
}
