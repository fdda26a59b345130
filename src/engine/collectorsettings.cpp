/*
 * Keeps the collector settings that apply to the whole process in separate relaxed atomics, so
 * collector threads read them without a lock. It also keeps a mutex-guarded set of live activity
 * logs, which SetCollectorSettings walks to push a new logging threshold at once. Set and Get copy
 * the settings field by field. ApplyThreadPriority turns the priority setting into a nice value
 * for the calling thread.
 */
#include "engine/collectorsettings.h"

#include "engine/activitylog.h"
#include "platform/counters/counters.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace {

// Each setting is read on its own and nothing orders one field against another, so a reader racing
// SetCollectorSettings may see some fields old and some new.
constexpr auto kRelaxed = std::memory_order_relaxed;

std::atomic<std::uint32_t> g_nQueryInterval{1};
std::atomic<std::int32_t> g_nThreadPriority{kPriorityNormal};
std::atomic<std::uint32_t> g_nLoggingLevel{LOG_INFO};
std::atomic<std::uint32_t> g_nHistorySeconds{900};
std::atomic<std::uint32_t> g_nHistoryMinutes{1440};
std::atomic<bool> g_bKeepHistory{true};

// Nice steps of the two non-normal priorities.
constexpr int kNiceStep = 5;

struct LogRegistry {
    std::mutex lock;
    // A set: a session of 10,000 hosts registers and unregisters as many.
    std::unordered_set<CActivityLog*> logs;
};

LogRegistry& Logs()
{
    // Never destroyed: a collector thread that deletes its host may still
    // unregister while the program's statics are being torn down.
    static LogRegistry& registry = *new LogRegistry;
    return registry;
}

// A value above LOG_DEBUG, such as LOG_DEBUG + 3, becomes LOG_DEBUG. The stored setting keeps the
// raw number, so GetCollectorSettings hands it back unchanged.
LogLevel ClampLevel(std::uint32_t level)
{
    return level > LOG_DEBUG ? LOG_DEBUG : static_cast<LogLevel>(level);
}

} // namespace

void SetCollectorSettings(const CollectorSettings& settings)
{
    g_nQueryInterval.store(settings.m_nQueryInterval, kRelaxed);
    g_nThreadPriority.store(settings.m_nThreadPriority, kRelaxed);
    g_nLoggingLevel.store(settings.m_nLoggingLevel, kRelaxed);
    g_nHistorySeconds.store(settings.m_nHistorySeconds, kRelaxed);
    g_nHistoryMinutes.store(settings.m_nHistoryMinutes, kRelaxed);
    g_bKeepHistory.store(settings.m_bKeepHistory, kRelaxed);
    counters::SetIgnoreMinorErrors(settings.m_bIgnoreMinorErrors);

    const LogLevel level = ClampLevel(settings.m_nLoggingLevel);
    LogRegistry& registry = Logs();
    // The lock is held across the whole loop, so UnregisterCollectorLog, and any deletion of the
    // log that follows it, waits until no threshold is being set.
    std::lock_guard guard(registry.lock);
    for (CActivityLog* log : registry.logs)
        log->SetThreshold(level);
}

CollectorSettings GetCollectorSettings()
{
    CollectorSettings settings;
    settings.m_nQueryInterval = g_nQueryInterval.load(kRelaxed);
    settings.m_nThreadPriority = g_nThreadPriority.load(kRelaxed);
    settings.m_bIgnoreMinorErrors = counters::GetIgnoreMinorErrors();
    settings.m_nLoggingLevel = g_nLoggingLevel.load(kRelaxed);
    settings.m_nHistorySeconds = g_nHistorySeconds.load(kRelaxed);
    settings.m_nHistoryMinutes = g_nHistoryMinutes.load(kRelaxed);
    settings.m_bKeepHistory = g_bKeepHistory.load(kRelaxed);
    return settings;
}

std::uint32_t CollectorQueryInterval()
{
    return g_nQueryInterval.load(kRelaxed);
}

std::int32_t CollectorThreadPriority()
{
    return g_nThreadPriority.load(kRelaxed);
}

LogLevel CollectorLoggingLevel()
{
    return ClampLevel(g_nLoggingLevel.load(kRelaxed));
}

bool ApplyThreadPriority(std::int32_t priority)
{
    // Any value other than kPriorityLow and kPriorityHigh leaves the thread as it is and counts as
    // success.
    int step = 0;
    if (priority == kPriorityLow)
        step = kNiceStep;
    else if (priority == kPriorityHigh)
        step = -kNiceStep;
    else
        return true;

    // The process's level is the main thread's (its id is the process id).
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (base == -1 && errno != 0)
        return false;
    // Nice values run from -20 to 19. From a process level of 0, low gives 5 and high gives -5;
    // from 17, low gives 22, which is clamped to 19.
    const int nice = std::clamp(base + step, -20, 19);
    // Given the kernel thread id, setpriority on Linux changes only the calling thread; a refused
    // raise makes it return nonzero.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, tid, nice) == 0;
}

void RegisterCollectorLog(CActivityLog* log)
{
    LogRegistry& registry = Logs();
    std::lock_guard guard(registry.lock);
    // The set ignores a second registration of the same log, so one UnregisterCollectorLog call
    // removes it.
    registry.logs.insert(log);
}

void UnregisterCollectorLog(CActivityLog* log)
{
    LogRegistry& registry = Logs();
    std::lock_guard guard(registry.lock);
    registry.logs.erase(log);
}

std::uint32_t CollectorHistorySeconds()
{
    return g_nHistorySeconds.load(kRelaxed);
}

std::uint32_t CollectorHistoryMinutes()
{
    return g_nHistoryMinutes.load(kRelaxed);
}

bool CollectorKeepsHistory()
{
    return g_bKeepHistory.load(kRelaxed);
}
