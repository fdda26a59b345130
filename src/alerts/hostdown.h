#pragma once

// Host down and no data: a watched host whose collector fails, or that
// delivers no round for the no-data period, is "unreachable"; it is
// reachable again with its next round. A host whose host-down switch is on
// notifies both through its chosen notifications (the firing through the
// notification gate like a trigger's, the recovery like a trigger's
// recovery), with entries in its log (and so in the application log).
//
// A host may name a parent (a router or switch of the same session). While
// an ancestor of a host is unreachable, the host's own unreachable
// notifications and its triggers' notifications are suppressed and logged as
// such. A chain of parents that loops is ignored, with a warning in the log
// of each host on it.
//
// Threads: CheckHostsDown runs on the main thread (CAppCore::Tick, once a
// second), which owns the hosts' configuration; the trigger passes read only
// the suppressing parent (CHostDownStatus::SuppressingParent), under its lock.

#include "alerts/notification.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

class CHost;

// Settings\Notification\NoDataSeconds: how long a watched host may deliver
// no round before it counts as unreachable (0: only a failing collector
// makes it unreachable). Process-wide; the application sets it with the
// other notification settings.
inline constexpr std::uint32_t kDefaultNoDataSeconds = 60;
void SetNoDataSeconds(std::uint32_t seconds);
std::uint32_t GetNoDataSeconds();

// The silence after which a host with this query interval counts as
// unreachable: the setting, but at least two query intervals (a host
// queried every ten minutes is not down between its rounds); 0 when the
// setting is 0.
std::int64_t NoDataLimit(std::uint32_t noDataSeconds, std::int32_t queryIntervalSeconds);

// What the watch keeps of a host between two checks.
struct CHostDownTiming {
    bool bWatching = false;     // the host was watched at the last check
    bool bDown = false;         // unreachable
    std::uint64_t nRounds = 0;  // the collector's round count at the last check
    std::int64_t tLastData = 0; // the last round seen (or the start of the watch)
};

// What one check asks of the caller.
struct CHostDownStep {
    bool bDown = false;            // the host has just become unreachable
    bool bFailed = false;          // with bDown: its collector failed (else: no data)
    bool bUp = false;              // the host is reachable again
    std::int64_t nDownSeconds = 0; // with bUp: seconds without data
};

// One check at `now`. `watched`: the host is being monitored (its run goes
// on, or its last run failed); `failed`: its collector has failed and not
// yet delivered again; `rounds`: its count of completed rounds. An unwatched
// host forgets its state without a recovery. A new round makes a down host
// reachable; a watched host becomes unreachable at a failure or when no
// round came for more than `limitSeconds` (never for 0). Once per incident:
// the state stays down through reconnect attempts until data comes.
CHostDownStep StepHostDown(CHostDownTiming& timing, bool watched, bool failed, std::uint64_t rounds,
                           std::int64_t now, std::int64_t limitSeconds);

// A host's host-down state, kept in the host record.
class CHostDownStatus {
public:
    CHostDownStatus() = default;
    CHostDownStatus(const CHostDownStatus&) = delete;
    CHostDownStatus& operator=(const CHostDownStatus&) = delete;

    // The unreachable ancestor whose state suppresses this host's
    // notifications, or empty. Any thread.
    std::string SuppressingParent() const;
    void SetSuppressingParent(const std::string& parent);

    // The rest is the watch's own (main thread).
    CHostDownTiming timing;
    bool bNotified = false;    // the current incident's notification passed the gate
    bool bCycleWarned = false; // the parent loop warning was written
    std::string strReason;     // of the current incident: "connection failed", ...
    std::optional<CNotificationEvent> pendingRecovery; // held back by the quiet period

private:
    mutable std::mutex m_lock;
    std::string m_strSuppressingParent; // guarded by m_lock
};

// The texts of the two events' rule line.
inline constexpr const char* kHostUnreachableText = "Host unreachable";

// One check of every host of the session at `now` (seconds since 1970):
// steps each host's state, then for the hosts that changed writes the log
// entries and, with the host-down switch on, runs the notification gate
// (suppressed while an ancestor is unreachable). Recoveries held back by
// the quiet period go out at the first check after it. Main thread.
void CheckHostsDown(std::span<CHost* const> hosts, std::int64_t now);

// The notification of a trigger's firing (its event recorded and logged
// already) while an ancestor of the host is unreachable: writes the entry
// "Notification of resource '...' (index n) on host '...' suppressed: parent
// host '...' is unreachable" and returns true; false (nothing written) when
// no ancestor is unreachable. Any thread.
bool SuppressedByParent(CHost& host, const CNotificationEvent& event);

// The parent of `host` among `hosts` (matched like the duplicate check: by
// name or address text), or null when it names none, names itself or the
// host is not in the list.
CHost* FindParentHost(std::span<CHost* const> hosts, const CHost& host);

// The first unreachable host up the parent chain of `host` (its parent, the
// parent's parent, ...), or null. `cycle` is set when the chain loops back;
// the chain is then ignored (null).
CHost* UnreachableAncestor(std::span<CHost* const> hosts, const CHost& host, bool& cycle);
