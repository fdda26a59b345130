#pragma once

// Acknowledging and snoozing firing triggers. An acknowledged trigger sends
// no more repeat notifications until its incident ends; a snoozed one sends
// none until the snooze ends, and repeats again after that while it is still
// firing. Either way the firings are still recorded and logged, the recovery
// is still sent, and the recovery ends the acknowledgement or the snooze: the
// next incident notifies as usual. Only a trigger that is firing (or
// recovering) can be acknowledged or snoozed. The state lives with the
// trigger's evaluation and ends with it; nothing of it is stored.

#include "engine/maintenance.h" // LocalTimeText
#include "engine/types.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

class CHost;

// The acknowledgement of one trigger's current incident. The evaluation asks
// MutesRepeat at each firing and calls EndIncident at the recovery (after it
// has stored the trigger's new state); the main thread acknowledges or
// snoozes. A request that races with the recovery either lands before it
// (and ends with it) or sees the trigger no longer firing and is refused.
class CAcknowledgement {
public:
    struct Info {
        bool bAcknowledged = false;
        std::int64_t tSnoozedUntil = 0; // seconds since 1970; 0: not snoozed
        std::string strWho;             // who acted last
        std::int64_t tWhen = 0;         // when
    };

    // True when a firing at `now` notifies nothing: acknowledged, or
    // snoozed until after `now`.
    bool MutesRepeat(std::int64_t now) const;
    // The incident ended: acknowledgement and snooze go.
    void EndIncident();
    // Acknowledges or snoozes (until `until`) the incident when `state`
    // (TriggerState, read under the lock) is Firing or Recovering; false,
    // changing nothing, otherwise.
    bool Acknowledge(const std::atomic<std::int32_t>& state, const std::string& who,
                     std::int64_t now);
    bool Snooze(const std::atomic<std::int32_t>& state, std::int64_t until, const std::string& who,
                std::int64_t now);
    Info Get() const;

private:
    mutable std::mutex m_lock;
    Info m_info; // guarded by m_lock
};

// A snooze length as the user chooses it: a number of seconds or "until
// tomorrow 08:00 local time".
struct CSnoozeSpan {
    std::int64_t nSeconds = 0;
    bool bTomorrow = false;
};

// The four choices of the windows: 15 minutes, 1 hour, 4 hours, until
// tomorrow 08:00.
inline constexpr CSnoozeSpan kSnooze15Minutes{15 * 60, false};
inline constexpr CSnoozeSpan kSnooze1Hour{3600, false};
inline constexpr CSnoozeSpan kSnooze4Hours{4 * 3600, false};
inline constexpr CSnoozeSpan kSnoozeTomorrow{0, true};

// "15m", "1h", "4h" (any whole number of minutes or hours from 1 minute to
// 7 days, "90m", "2h"), or "tomorrow". False for anything else.
bool ParseSnoozeSpan(std::string_view text, CSnoozeSpan& span);
// The end of a snooze that starts at `now`: now + the seconds, or the next
// 08:00 local time after the coming midnight (daylight-saving changes
// included). Never earlier than now + 1.
std::int64_t SnoozeEnd(const CSnoozeSpan& span, std::int64_t now);

// The name of a user ("uid 1234" when the system knows none).
std::string UserNameOf(uid_t uid);
// Who acts in this process: "user 'alice'".
std::string LocalActor();
// Who acts through the local socket: "user 'alice' (process 4321, local socket)".
std::string SocketActor(uid_t uid, pid_t pid);

// What an acknowledgement or snooze of a host's triggers applies to.
struct CAckRequest {
    bool bSnooze = false;
    std::int64_t tUntil = 0; // the snooze's end
    std::string strWho;
    // Empty: every firing trigger of the host. Otherwise the triggers whose
    // resource name (as the notifications name it: "Memory", "_Total",
    // "eth0", ...) or resource type text ("CPU", "Disk Drive", ...) equals
    // it, letter case aside.
    std::string strResource;
    // With bExact, the one trigger of that identity (the "Resource
    // Triggered" window's event) instead of the resource filter.
    bool bExact = false;
    ResourceType nResourceType = RT_CPU;
    std::int32_t nResourceIndex = 0;
    std::string strRuleId;
};

// Acknowledges or snoozes the host's firing triggers that the request names
// and writes one Info entry per trigger to the host's log (and so to the
// application log), with who and when. Returns how many it acted on. Main
// thread (it reads the host's trigger list).
int AcknowledgeTriggers(CHost& host, const CAckRequest& request, std::int64_t now);

// How many triggers of the host are firing or recovering.
int FiringTriggerCount(const CHost& host);

// One trigger of a named host, as a firing names it (the windows' "last
// firing" and the "Resource Triggered" window).
struct CFiringRef {
    std::string strHostName;
    ResourceType nResourceType = RT_CPU;
    std::int32_t nResourceIndex = 0;
    std::string strRuleId;
};

// The last firing that passed the notification gate, process-wide; noted by
// the trigger evaluations (any thread).
void NoteLastFiring(const CFiringRef& firing);
std::optional<CFiringRef> LastFiring();
// A request for exactly that trigger.
CAckRequest AckRequestFor(const CFiringRef& firing);
