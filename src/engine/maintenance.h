#pragma once

// Maintenance windows: times in which a host is known to be down or busy
// (backups, updates), so that its problems do not notify, or its collector
// does not sample at all.
//
// A window is one-off (from a local date and time to another), daily (a time
// range) or weekly (a set of days and a time range), always in local time. A
// daily or weekly range whose end is at or before its start ends on the next
// day (22:00-02:00; 00:00-00:00 is a whole day); a weekly window's days are
// the days it starts on.
//
// Daylight-saving changes. A window covers every instant at which the local
// clock shows a time inside it, as one piece:
// - Clock forward (the local times from 02:00 to 02:59 do not exist): a start
//   that the clock skips begins at the jump itself; an end that the clock
//   skips is read with the offset before the jump, so it falls as far after
//   the jump as it lay after the skipped hour's beginning (02:30 ends at
//   03:30). 01:30-02:30 then runs from 01:30 to 03:30 on the clock, one real
//   hour; 02:15-02:45 runs from 03:00 to 03:45. No window is skipped.
// - Clock back (02:00 to 02:59 occur twice): a start is its first
//   occurrence, an end its last. 01:30-02:30 runs from 01:30 the first time
//   to 02:30 the second time, two real hours, once: it is not run twice.
//
// The schedule functions are pure (they read the process's time zone, TZ,
// and nothing else). CMaintenancePlan keeps a host's windows for the threads
// that ask about them; the "all hosts" windows are process-wide.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum MaintenanceKind : std::int32_t {
    MW_ONCE = 0,
    MW_DAILY = 1,
    MW_WEEKLY = 2,
};

enum MaintenanceMode : std::int32_t {
    MM_MUTE = 0,  // evaluate and log as always, run no notifications
    MM_PAUSE = 1, // the collector does not sample (nothing to evaluate either)
};

// A local date and time to the minute.
struct CLocalDateTime {
    std::int32_t nYear = 0;
    std::int32_t nMonth = 0; // 1..12
    std::int32_t nDay = 0;   // 1..31
    std::int32_t nHour = 0;
    std::int32_t nMinute = 0;

    auto operator<=>(const CLocalDateTime&) const = default;
};

struct CMaintenanceWindow {
    MaintenanceKind nKind = MW_DAILY;
    MaintenanceMode nMode = MM_MUTE;
    CLocalDateTime from;     // MW_ONCE
    CLocalDateTime to;       // MW_ONCE: after `from`, else the window is never open
    std::int32_t nStart = 0; // MW_DAILY, MW_WEEKLY: minutes after local midnight
    std::int32_t nEnd = 0;
    std::uint32_t nDays = 0; // MW_WEEKLY: bit 0 Sunday ... bit 6 Saturday

    bool operator==(const CMaintenanceWindow&) const = default;
};

// The window as text, the form the session stores and --list prints:
//   "once 2026-03-29 01:30 - 2026-03-29 02:30"
//   "daily 22:00-02:00"
//   "weekly Sat,Sun 01:30-02:30"
// The mode is not part of it.
std::string MaintenanceWindowText(const CMaintenanceWindow& window);
// Reads that form (spaces around the parts may vary); false, leaving
// `window` as it was, for anything else: unknown words, times beyond
// 23:59, dates that do not exist, a weekly window without days.
bool ParseMaintenanceWindow(std::string_view text, CMaintenanceWindow& window);

// "mute" or "pause".
std::string_view MaintenanceModeText(MaintenanceMode mode);

// Where `now` stands against a set of windows.
struct CMaintenanceStatus {
    bool bActive = false; // some window holds `now`
    bool bPause = false;  // a pause window holds `now`
    // With bActive: when the maintenance ends (windows that overlap or touch
    // count as one); a maintenance that goes on for longer than a week (a
    // daily 00:00-00:00) reports the end of its eighth day from today.
    std::int64_t tEnd = 0;
    // When the next maintenance begins after `now` (after tEnd when
    // active); 0 when none begins within the next week.
    std::int64_t tNextStart = 0;
};

// The status at `now` (seconds since 1970) in the local time zone.
CMaintenanceStatus MaintenanceStatusAt(std::span<const CMaintenanceWindow> windows,
                                       std::int64_t now);

// The instant of a local time by the rules above: the first instant showing
// it (`start`) or the last, and for a skipped time the jump (`start`) or
// the time read with the offset before the jump. For tests and the texts.
std::int64_t LocalInstant(const CLocalDateTime& local, bool start);

// An instant as local "YYYY-MM-DD HH:MM" (with `seconds`, ":SS" too); the
// number itself when it cannot be converted.
std::string LocalTimeText(std::int64_t instant, bool seconds = false);

// One host's windows, for the threads that read them (collector rounds,
// trigger passes, the main window). Copies take the windows, not the lock.
class CMaintenancePlan {
public:
    CMaintenancePlan() = default;
    CMaintenancePlan(const CMaintenancePlan& other);
    CMaintenancePlan& operator=(const CMaintenancePlan& other);
    bool operator==(const CMaintenancePlan& other) const;

    void Set(std::vector<CMaintenanceWindow> windows);
    std::vector<CMaintenanceWindow> Get() const;
    bool Empty() const { return !m_bAny.load(std::memory_order_relaxed); }

    // The status of this host's windows together with the "all hosts"
    // windows; no window at all answers at once.
    CMaintenanceStatus StatusAt(std::int64_t now) const;

private:
    mutable std::mutex m_lock;
    std::vector<CMaintenanceWindow> m_aWindows; // guarded by m_lock
    std::atomic<bool> m_bAny{false};
};

// The windows of all hosts (the session's), process-wide.
void SetAllHostsMaintenance(std::vector<CMaintenanceWindow> windows);
std::vector<CMaintenanceWindow> GetAllHostsMaintenance();
