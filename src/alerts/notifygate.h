#pragma once

// The notification gate of a host: what decides whether a firing runs the
// host's notifications (the count limit and the daily quiet period, global
// settings under Settings\Notification), and the one place through which the
// firings that pass reach the notification runs.

#include "alerts/notification.h"
#include "alerts/notify.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

// The Settings\Notification values, process-wide. The application sets them
// at start-up and whenever the settings change; firings read them.
struct CNotificationGateSettings {
    // StopNotifications / StopNotificationsValue: a host notifies at most
    // this many times between two starts of its trigger threads.
    bool m_bStopNotifications = true;
    std::uint32_t m_nStopNotificationsValue = 5;
    // DisableNotifications: the quiet period. Only the local hour and minute
    // of the two time stamps (seconds since 1970) count.
    bool m_bDisableNotifications = false;
    std::uint32_t m_tDisableNotificationsFrom = 57600; // 16:00 UTC, 1 January 1970
    std::uint32_t m_tDisableNotificationsTo = 28800;   // 08:00 UTC, 1 January 1970

    bool operator==(const CNotificationGateSettings&) const = default;
};

void SetNotificationGateSettings(const CNotificationGateSettings& settings);
CNotificationGateSettings GetNotificationGateSettings();

// Minutes since local midnight (hour * 60 + minute) of an instant; -1 when
// the instant cannot be converted.
int LocalMinuteOfDay(std::time_t instant);

// True when `now` lies inside the quiet period: with from <= to when
// from < now < to, with from > to (across midnight) when now > from or
// now < to, all in local minutes of the day. Both ends are outside, and
// equal ends never suppress anything. False when the period is switched off.
bool IsQuietTime(const CNotificationGateSettings& settings, std::time_t now);

// The count check and increment in one step: false, leaving the count alone,
// when the limit is on and the count has reached it; else adds 1 and returns
// true. Firings of several triggers of one host may race here; at most
// `limit` of them pass.
bool TakeNotificationSlot(std::atomic<std::uint32_t>& count,
                          const CNotificationGateSettings& settings);

// One firing that passed the gate, as the notification runs get it: the
// host's switches and recipients at the firing, the firing's own copy of the
// event (a later firing of the host cannot change it) and the host's log link.
struct CNotificationRequest {
    bool bAudio = false;
    bool bVisual = false;
    bool bEmail = false;
    bool bWebhook = false;
    bool bProgram = false;
    std::string strRecipients;
    CNotificationEvent event;
    std::shared_ptr<CNotifyLog> pLog; // may be null
};

// Starts the notification runs of a firing. Called on the firing trigger's
// thread (holding its host); it must start the runs that the request
// switches on (audio, visual, e-mail, in that order), each on a thread of its
// own at the ThreadPriority setting, and return without waiting for them.
// The gate has already counted the firing: the runner must not count again.
class INotificationRunner {
public:
    virtual ~INotificationRunner() = default;
    virtual void RunNotifications(const CNotificationRequest& request) = 0;
};

// Installs the process-wide runner; nullptr uninstalls. Returns once no call
// into the previous runner is in progress, so the caller may then destroy it.
// Without a runner, firings that pass the gate are counted and run nothing.
void SetNotificationRunner(INotificationRunner* runner);

// The gate of a firing (the host's block, the firing's event, the host's log
// link, the time of the firing): nothing when the count limit is reached or
// `now` is quiet; otherwise counts the firing and hands the switches that are
// on, with the event, to the runner (not called when no kind is switched on).
// True when the firing passed.
bool RunNotificationGate(CNotification& block, const CNotificationEvent& event,
                         const std::shared_ptr<CNotifyLog>& log, std::time_t now);
// The same gate with the count limit applied to `count` instead of the
// host's count: the per-incident count of a rule with a clear condition,
// which its recovery resets.
bool RunNotificationGate(CNotification& block, std::atomic<std::uint32_t>& count,
                         const CNotificationEvent& event, const std::shared_ptr<CNotifyLog>& log,
                         std::time_t now);
// The gate of a recovery: not counted and not limited, held back only by the
// quiet period (false then: the caller keeps it and tries again later).
bool RunRecoveryGate(CNotification& block, const CNotificationEvent& event,
                     const std::shared_ptr<CNotifyLog>& log, std::time_t now);
