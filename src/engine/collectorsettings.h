#pragma once

// The settings that act on every host collector, process-wide. The
// application fills them from its settings store at start-up and whenever the
// settings change; collectors read them lock-free (QueryInterval at the end of
// each round, ThreadPriority when a thread starts, LoggingLevel when a log is
// created). Keeping them here leaves the engine independent of the store.

#include "engine/types.h"

#include <cstdint>

class CActivityLog;

// Thread priorities of the ThreadPriority setting.
inline constexpr std::int32_t kPriorityLow = -1;
inline constexpr std::int32_t kPriorityNormal = 0;
inline constexpr std::int32_t kPriorityHigh = 1;

struct CollectorSettings {
    // Seconds between the starts of two sampling rounds (about); 0 and 1 both
    // give rounds of about one second.
    std::uint32_t m_nQueryInterval = 1;
    // kPriorityLow, kPriorityNormal or kPriorityHigh (others count as normal).
    std::int32_t m_nThreadPriority = kPriorityNormal;
    // Counter statuses in the minor warning range count as success.
    bool m_bIgnoreMinorErrors = true;
    // Threshold of every host's diagnostic log; values above LOG_DEBUG log
    // everything.
    std::uint32_t m_nLoggingLevel = LOG_INFO;
    // How long each host keeps its values in memory: 1-second samples and
    // 1-minute min/avg/max.
    std::uint32_t m_nHistorySeconds = 900;
    std::uint32_t m_nHistoryMinutes = 1440;
    // Off where nothing shows the past (headless): no memory spent on it.
    bool m_bKeepHistory = true;

    bool operator==(const CollectorSettings&) const = default;
};

// Stores the settings. IgnoreMinorErrors is kept by the counter layer alone
// (counters::SetIgnoreMinorErrors), the logging level goes to the log of
// every collector that exists at once; the others are picked up by the
// collectors at their next use.
void SetCollectorSettings(const CollectorSettings& settings);
CollectorSettings GetCollectorSettings();

// Lock-free reads for the collector threads.
std::uint32_t CollectorQueryInterval();
std::int32_t CollectorThreadPriority();
LogLevel CollectorLoggingLevel();
std::uint32_t CollectorHistorySeconds();
std::uint32_t CollectorHistoryMinutes();
bool CollectorKeepsHistory();

// Applies the ThreadPriority setting to the calling thread: nice +5 below
// normal, -5 above normal, relative to the process. Raising needs a privilege
// this program does not ask for: when it is refused the thread stays at the
// normal level and false is returned (not an error).
bool ApplyThreadPriority(std::int32_t priority);

// Logs that follow the logging level: every collector registers its log for
// its lifetime. The threshold is set under the registry's lock, so a log is
// never touched after it has been unregistered.
void RegisterCollectorLog(CActivityLog* log);
void UnregisterCollectorLog(CActivityLog* log);
