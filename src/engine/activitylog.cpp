/*
 * Keeps each host's diagnostic entries in memory and forwards every accepted one to process-wide
 * receivers. Write formats the text, cuts it on a UTF-8 boundary, and hands it to the sink and the
 * echo under the shared side of g_sinkLock. It then adds it to the host's own deque under m_lock,
 * so the two locks are never held together. SetAppLogSink and SetLogEcho take the exclusive side.
 * The helpers below supply thread ids, millisecond ticks and the column texts the log window
 * shows.
 */
#include "engine/activitylog.h"

#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <unistd.h>

namespace {

// Delivery holds the shared side, so SetAppLogSink cannot return while an
// entry is still being handed to the sink it replaces.
std::shared_mutex g_sinkLock;
// Both receiver pointers are read and written only under g_sinkLock.
IAppLogSink* g_pSink = nullptr;
IAppLogSink* g_pEcho = nullptr;

// 0 means no main thread is registered; GetThreadText relies on this.
std::atomic<std::uint32_t> g_nMainThreadId{0};

// Length of text cut to at most limit bytes without splitting a UTF-8
// sequence at the end (a partial character would make the text invalid for
// the databases that check their encoding).
std::size_t CutLength(const char* text, std::size_t length, std::size_t limit)
{
    if (length <= limit)
        return length;
    // Find the lead byte of the last character before the cut; when its
    // sequence needs more bytes than are left, cut in front of it.
    for (std::size_t back = 1; back <= 4 && back <= limit; ++back) {
        const auto byte = static_cast<unsigned char>(text[limit - back]);
        // A continuation byte (10xxxxxx) is skipped so the scan reaches the lead byte of the last
        // character.
        if ((byte & 0xC0) == 0x80)
            continue;
        std::size_t need = 1;
        if ((byte & 0xE0) == 0xC0)
            need = 2;
        else if ((byte & 0xF0) == 0xE0)
            need = 3;
        else if ((byte & 0xF8) == 0xF0)
            need = 4;
        // For example, "aé" is bytes 61 C3 A9 and a limit of 2 finds lead C3 one byte back, which
        // needs 2 bytes. The cut is moved to 1 so only "a" is kept.
        return back < need ? limit - back : limit;
    }
    // This is reached only when four bytes before the cut are all continuation bytes, or the limit
    // is shorter than the run.
    return limit;
}

} // namespace

void SetAppLogSink(IAppLogSink* sink)
{
    // The exclusive lock waits until every Write that is delivering under the shared lock has
    // finished.
    std::unique_lock lock(g_sinkLock);
    g_pSink = sink;
}

void SetLogEcho(IAppLogSink* echo)
{
    std::unique_lock lock(g_sinkLock);
    g_pEcho = echo;
}

CActivityLog::CActivityLog(const IActivityLogOwner* owner, LogLevel threshold)
    : m_pOwner(owner), m_nThreshold(threshold), m_nStartTick(GetTickCount())
{
}

void CActivityLog::SetThreshold(LogLevel threshold)
{
    m_nThreshold.store(threshold, std::memory_order_relaxed);
}

LogLevel CActivityLog::GetThreshold() const
{
    return static_cast<LogLevel>(m_nThreshold.load(std::memory_order_relaxed));
}

// Each variadic writer only fixes the level and passes its va_list to Write, which consumes it
// before va_end.
void CActivityLog::Error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(LOG_ERROR, format, args);
    va_end(args);
}

void CActivityLog::Warning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(LOG_WARN, format, args);
    va_end(args);
}

void CActivityLog::Info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(LOG_INFO, format, args);
    va_end(args);
}

void CActivityLog::Debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(LOG_DEBUG, format, args);
    va_end(args);
}

void CActivityLog::Write(LogLevel level, const char* format, va_list args)
{
    // A null format is dropped silently, as is any level above the threshold.
    if (m_nThreshold.load(std::memory_order_relaxed) < level || !format)
        return;

    std::string text = platform::VPrintf(format, args);
    text.resize(CutLength(text.data(), text.size(), kMaxTextLength));
    CLogEntry entry;
    entry.m_strText = std::move(text);
    entry.m_nThreadId = GetCurrentThreadId();
    entry.m_nTick = GetTickCount();
    entry.m_nLevel = level;

    {
        std::shared_lock lock(g_sinkLock);
        // The owner is asked for its identity only when some receiver exists. Both receivers get
        // the same name, address and text.
        if (g_pSink || g_pEcho) {
            std::string hostName;
            std::string hostAddress;
            if (m_pOwner)
                m_pOwner->GetLogIdentity(hostName, hostAddress);
            if (g_pSink)
                g_pSink->AddEntry(hostName, hostAddress, level, entry.m_strText);
            if (g_pEcho)
                g_pEcho->AddEntry(hostName, hostAddress, level, entry.m_strText);
        }
    }

    // This lock is taken only after the shared sink lock is released, so a sink never runs under
    // m_lock.
    std::lock_guard lock(m_lock);
    m_entries.push_front(std::move(entry));
    // The 1001st entry pushes out the oldest, so the size stays at kCapacity.
    if (m_entries.size() > kCapacity)
        m_entries.pop_back();
}

void CActivityLog::WalkEntries(const std::function<void(const CLogEntry&)>& visit) const
{
    std::lock_guard lock(m_lock);
    for (const CLogEntry& entry : m_entries)
        visit(entry);
}

std::vector<CLogEntry> CActivityLog::GetEntries() const
{
    std::lock_guard lock(m_lock);
    return {m_entries.begin(), m_entries.end()};
}

std::size_t CActivityLog::GetCount() const
{
    std::lock_guard lock(m_lock);
    return m_entries.size();
}

const char* CActivityLog::GetLevelText(LogLevel level)
{
    switch (level) {
    case LOG_ERROR:
        return "Error";
    case LOG_WARN:
        return "Warning";
    case LOG_INFO:
        return "Info";
    case LOG_DEBUG:
        return "Debug";
    }
    // A value outside the four levels gives "".
    return "";
}

std::string CActivityLog::GetTimeText(const CLogEntry& entry) const
{
    return FormatTimeText(entry.m_nTick, m_nStartTick);
}

std::string CActivityLog::FormatTimeText(std::uint32_t tick, std::uint32_t startTick)
{
    // The subtraction is unsigned, so a wrapped tick still works. With start 4294967000 and tick
    // 500, elapsed is 796 and the text is "0.796".
    const std::uint32_t elapsed = tick - startTick;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(elapsed) * 0.001);
    return buffer;
}

std::string CActivityLog::GetThreadText(std::uint32_t threadId)
{
    // Kernel thread ids are below 2^22, so "%d" never shows a negative.
    const auto id = static_cast<int>(threadId);
    char buffer[32];
    // The threadId check keeps an id of 0 from being marked while no main thread is registered.
    if (threadId != 0 && threadId == GetMainThreadId())
        std::snprintf(buffer, sizeof buffer, "%d [M]", id);
    else
        std::snprintf(buffer, sizeof buffer, "%d", id);
    return buffer;
}

void CActivityLog::RegisterMainThread()
{
    SetMainThreadId(GetCurrentThreadId());
}

void CActivityLog::SetMainThreadId(std::uint32_t threadId)
{
    g_nMainThreadId.store(threadId, std::memory_order_relaxed);
}

std::uint32_t CActivityLog::GetMainThreadId()
{
    return g_nMainThreadId.load(std::memory_order_relaxed);
}

std::uint32_t CActivityLog::GetCurrentThreadId()
{
    // gettid runs once per thread; later calls return the cached value.
    thread_local const auto id = static_cast<std::uint32_t>(::gettid());
    return id;
}

std::uint32_t CActivityLog::GetTickCount()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // Truncating to 32 bits makes the tick wrap about every 49.7 days, which FormatTimeText's
    // modulo arithmetic absorbs.
    return static_cast<std::uint32_t>(ms);
}
