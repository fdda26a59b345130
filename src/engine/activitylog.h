#pragma once

// A host's diagnostic log: the newest entries in memory for the activity-log
// window, each accepted entry also handed to the application-log sink (the
// database writer) when one is installed.

#include "engine/types.h"
#include "platform/text.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Receiver of every entry that some host log accepts: the application-log
// writer. Called from any thread, outside every log's lock; it must return
// quickly (queue and return) and must not write to a host log.
class IAppLogSink {
public:
    virtual ~IAppLogSink() = default;
    virtual void AddEntry(const std::string& hostName, const std::string& hostAddress,
                          LogLevel level, const std::string& message) = 0;
};

// Installs the process-wide sink; nullptr uninstalls. Returns once no entry
// is being delivered to the previous sink any more, so the caller may then
// destroy it. Without a sink nothing is forwarded.
void SetAppLogSink(IAppLogSink* sink);

// A second receiver of the same entries, for a console that shows them as
// they happen (the headless runner). Same contract as the sink.
void SetLogEcho(IAppLogSink* echo);

// The host a log belongs to. Asked for its name and address text whenever an
// entry is forwarded, from the writing thread, so the answer must be safe
// against the owner's own thread changing them (copies taken under the
// owner's lock, for instance); an owner that takes a lock there must not
// write to its log while holding that lock. Implement it in the class that
// holds the log: its destructor may still write entries.
class IActivityLogOwner {
public:
    virtual ~IActivityLogOwner() = default;
    virtual void GetLogIdentity(std::string& hostName, std::string& hostAddress) const = 0;
};

struct CLogEntry {
    std::string m_strText;
    std::uint32_t m_nThreadId = 0; // kernel thread id of the writer
    std::uint32_t m_nTick = 0;     // millisecond tick when written
    LogLevel m_nLevel = LOG_ERROR;
};

class CActivityLog {
public:
    static constexpr std::size_t kCapacity = 1000;
    // Longest text kept; longer ones are cut (never inside a UTF-8 character).
    static constexpr std::size_t kMaxTextLength = 1023;

    // owner may be null: entries then forward with an empty name and address.
    explicit CActivityLog(const IActivityLogOwner* owner = nullptr, LogLevel threshold = LOG_INFO);
    CActivityLog(const CActivityLog&) = delete;
    CActivityLog& operator=(const CActivityLog&) = delete;

    // Entries whose level is above the threshold are neither kept nor
    // forwarded. Read without the lock; any thread may change it.
    void SetThreshold(LogLevel threshold);
    LogLevel GetThreshold() const;

    // printf-style writers. Error entries are always accepted.
    void Error(const char* format, ...) TALVANE_PRINTF_FORMAT(2, 3);
    void Warning(const char* format, ...) TALVANE_PRINTF_FORMAT(2, 3);
    void Info(const char* format, ...) TALVANE_PRINTF_FORMAT(2, 3);
    void Debug(const char* format, ...) TALVANE_PRINTF_FORMAT(2, 3);

    // --- read access for the log window ---

    // Calls visit for every entry, newest first, under the log's lock: the
    // visitor must not write to this log.
    void WalkEntries(const std::function<void(const CLogEntry&)>& visit) const;
    // Copy of all entries, newest first.
    std::vector<CLogEntry> GetEntries() const;
    std::size_t GetCount() const;
    // Millisecond tick at which the log was created.
    std::uint32_t GetStartTick() const { return m_nStartTick; }

    // Column texts of an entry.
    // "Error", "Warning", "Info" or "Debug".
    static const char* GetLevelText(LogLevel level);
    // Seconds since the log was created, "%.3f" (tick arithmetic modulo 2^32).
    std::string GetTimeText(const CLogEntry& entry) const;
    static std::string FormatTimeText(std::uint32_t tick, std::uint32_t startTick);
    // "%d", or "%d [M]" for the registered main thread.
    static std::string GetThreadText(std::uint32_t threadId);

    // The user-interface thread, whose entries are marked "[M]". Call
    // RegisterMainThread on that thread at start-up.
    static void RegisterMainThread();
    static void SetMainThreadId(std::uint32_t threadId);
    static std::uint32_t GetMainThreadId();

    // The calling thread's id as stored in entries, and the millisecond tick.
    static std::uint32_t GetCurrentThreadId();
    static std::uint32_t GetTickCount();

private:
    void Write(LogLevel level, const char* format, va_list args) TALVANE_PRINTF_FORMAT(3, 0);

    const IActivityLogOwner* m_pOwner;
    std::atomic<std::uint32_t> m_nThreshold;
    const std::uint32_t m_nStartTick;
    mutable std::mutex m_lock;
    std::deque<CLogEntry> m_entries; // newest first
};
