#pragma once

// The shared scheduler of the collectors and the trigger evaluation: a few
// pools of owned threads and one timer thread, instead of a thread per host
// or per trigger.
//
// - CWorkPool: a FIFO queue served by up to a fixed number of threads. The
//   threads are started as work arrives (never more than the bound) and are
//   joined when the pool is destroyed; work still queued then is dropped
//   without running.
// - CTimerQueue: work due at a time point, handed to a pool when it is due.
//   A pending entry can be cancelled or brought forward to now (a stop
//   request waking a wait).
// - Scheduler(): the process-wide set: the round pool (sampling rounds and
//   trigger passes; an SNMP collection holds no thread while the agent
//   answers, so two per core are plenty: a second one per core keeps a slow
//   local read, a file system that hangs in statvfs, from holding up the
//   rest), the helper pool
//   (blocking work: name resolution, connecting, reading a host's system
//   facts and resource lists) and the timer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CWorkPool {
public:
    using Work = std::function<void()>;

    // maxThreads at least 1.
    CWorkPool(std::string name, std::size_t maxThreads);
    // Stops the threads after the work they are doing, drops queued work and
    // joins every thread.
    ~CWorkPool();
    CWorkPool(const CWorkPool&) = delete;
    CWorkPool& operator=(const CWorkPool&) = delete;

    // Queues the work; a new thread starts when none is idle and the bound
    // allows one. False when the pool is shutting down or no thread could be
    // started and none exists (the work is then dropped).
    bool Post(Work work);
    // The same for work that was due at `due` (the timer's hand-over): when
    // a thread takes it up more than kLateAfter after that, it counts as late.
    bool Post(Work work, std::chrono::steady_clock::time_point due);

    std::size_t ThreadCount() const;
    // Work taken up late since the pool was made.
    std::uint64_t LateCount() const { return m_nLate.load(std::memory_order_relaxed); }
    static constexpr std::chrono::milliseconds kLateAfter{500};
    std::size_t MaxThreads() const { return m_nMaxThreads; }

private:
    void Serve(std::stop_token stop);

    const std::string m_strName;
    const std::size_t m_nMaxThreads;
    mutable std::mutex m_lock;
    std::condition_variable_any m_wake;
    struct Item {
        Work work;
        std::chrono::steady_clock::time_point due; // epoch for work without a due time
    };
    std::deque<Item> m_queue; // guarded by m_lock
    std::atomic<std::uint64_t> m_nLate{0};
    std::size_t m_nIdle = 0;             // threads waiting for work; guarded by m_lock
    bool m_bClosing = false;             // guarded by m_lock
    std::vector<std::jthread> m_threads; // guarded by m_lock
};

class CTimerQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    CTimerQueue();
    // Joins the timer thread; pending entries are dropped without running.
    ~CTimerQueue();
    CTimerQueue(const CTimerQueue&) = delete;
    CTimerQueue& operator=(const CTimerQueue&) = delete;

    // Posts `work` to `pool` at `due` (at once when due has passed). Never 0.
    Id Schedule(Clock::time_point due, CWorkPool& pool, CWorkPool::Work work);
    // Removes a pending entry; false when it has been handed over already
    // (or never existed).
    bool Cancel(Id id);
    // Makes a pending entry due now; false when it has been handed over.
    bool Expedite(Id id);

    std::size_t Pending() const;

private:
    struct Entry {
        Clock::time_point due;
        CWorkPool* pool = nullptr;
        CWorkPool::Work work;
    };
    void Run(std::stop_token stop);

    mutable std::mutex m_lock;
    std::condition_variable_any m_wake;
    Id m_nNextId = 1;                                   // guarded by m_lock
    std::set<std::pair<Clock::time_point, Id>> m_order; // guarded by m_lock
    std::map<Id, Entry> m_entries;                      // guarded by m_lock
    std::jthread m_thread;                              // last: started after the members it uses
};

class CScheduler {
public:
    CScheduler(std::size_t roundThreads, std::size_t helperThreads);

    CWorkPool& Rounds() { return m_rounds; }
    CWorkPool& Helpers() { return m_helpers; }
    CTimerQueue& Timer() { return m_timer; }

    // Threads the scheduler owns at most (pools and timer).
    std::size_t MaxThreads() const { return m_rounds.MaxThreads() + m_helpers.MaxThreads() + 1; }

private:
    // Order matters: the timer goes first (it posts to the pools).
    CWorkPool m_rounds;
    CWorkPool m_helpers;
    CTimerQueue m_timer;
};

// The process-wide scheduler, created at first use and destroyed (its threads
// joined) at the end of the program. Round pool: two threads per core (at
// least 4); helper pool: one per core plus 2 (at least 4).
CScheduler& Scheduler();

// Applies a ThreadPriority setting to the calling pool thread when it differs
// from what the thread has (work of different settings shares the threads).
void UseThreadPriority(std::int32_t priority);

// Threads of this process as the kernel counts them (/proc/self/status), or
// -1 when unreadable.
int ProcessThreadCount();
