/*
 * Runs posted work on two bounded thread pools, and a single timer thread hands timed work to
 * them. CWorkPool keeps a FIFO of work under one mutex and starts a jthread only when the queue
 * outgrows the idle threads. Each thread runs one item at a time outside the lock. CTimerQueue
 * keeps every entry twice: by id for Cancel and Expedite, and by due time for its thread. When the
 * front entry is due, the thread moves it out and posts it to the entry's pool with its due time,
 * so the pool can count late starts.
 */
#include "engine/scheduler.h"

#include "engine/collectorsettings.h"

#include <algorithm>
#include <fstream>
#include <system_error>

// --- CWorkPool -------------------------------------------------------------------

CWorkPool::CWorkPool(std::string name, std::size_t maxThreads)
    : m_strName(std::move(name)), m_nMaxThreads(std::max<std::size_t>(maxThreads, 1))
{
}

CWorkPool::~CWorkPool()
{
    // Threads and queued items are moved out under the lock so that joining and destroying them
    // happen unlocked; meanwhile Post sees m_bClosing and refuses new work.
    std::vector<std::jthread> threads;
    std::deque<Item> dropped;
    {
        std::lock_guard guard(m_lock);
        m_bClosing = true;
        threads.swap(m_threads);
        dropped.swap(m_queue);
    }
    // The stop requests end the waits in Serve. A thread that is running work finishes it first,
    // because the clear below joins each thread.
    for (std::jthread& thread : threads)
        thread.request_stop();
    m_wake.notify_all();
    threads.clear(); // joins
    // Queued work is destroyed here, outside the lock: its captures may own
    // objects whose destructors post again (refused now).
}

bool CWorkPool::Post(Work work)
{
    return Post(std::move(work), {});
}

bool CWorkPool::Post(Work work, std::chrono::steady_clock::time_point due)
{
    std::lock_guard guard(m_lock);
    if (m_bClosing)
        return false;
    m_queue.push_back(Item{std::move(work), due});
    // A thread is added only while queued items outnumber idle threads and the bound allows one.
    // For example, with 2 idle threads and 3 queued items, another thread starts if m_threads is
    // below m_nMaxThreads.
    if (m_nIdle < m_queue.size() && m_threads.size() < m_nMaxThreads) {
        try {
            m_threads.emplace_back([this](std::stop_token stop) { Serve(std::move(stop)); });
        } catch (const std::system_error&) {
            if (m_threads.empty()) {
                m_queue.pop_back();
                return false;
            }
        }
    }
    m_wake.notify_one();
    return true;
}

std::size_t CWorkPool::ThreadCount() const
{
    std::lock_guard guard(m_lock);
    return m_threads.size();
}

void CWorkPool::Serve(std::stop_token stop)
{
    std::unique_lock guard(m_lock);
    for (;;) {
        // m_nIdle counts this thread as idle for the length of the wait, which is what Post uses
        // to decide whether a new thread is needed.
        ++m_nIdle;
        const bool ready = m_wake.wait(guard, stop, [this] { return !m_queue.empty(); });
        --m_nIdle;
        // A stop request, or closing seen after waking, ends the thread without taking an item.
        if (!ready || m_bClosing)
            return;
        Work work = std::move(m_queue.front().work);
        const auto due = m_queue.front().due;
        m_queue.pop_front();
        guard.unlock();
        // A default due time marks work posted without one, and it is never counted late.
        // Otherwise a start more than kLateAfter after due, such as 700 ms after, adds to m_nLate.
        if (due != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() - due > kLateAfter)
            m_nLate.fetch_add(1, std::memory_order_relaxed);
        work();
        work = nullptr; // captures released before the next wait
        guard.lock();
    }
}

// --- CTimerQueue -------------------------------------------------------------------

CTimerQueue::CTimerQueue() : m_thread([this](std::stop_token stop) { Run(std::move(stop)); }) {}

CTimerQueue::~CTimerQueue()
{
    // The timer thread is joined before the entries are cleared, so Run no longer touches them.
    // Because guard is declared after dropped, the lock is released before the dropped work is
    // destroyed.
    m_thread.request_stop();
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    std::map<Id, Entry> dropped;
    std::lock_guard guard(m_lock);
    dropped.swap(m_entries);
    m_order.clear();
}

CTimerQueue::Id CTimerQueue::Schedule(Clock::time_point due, CWorkPool& pool, CWorkPool::Work work)
{
    Id id = 0;
    bool first = false;
    {
        std::lock_guard guard(m_lock);
        id = m_nNextId++;
        m_entries.emplace(id, Entry{due, &pool, std::move(work)});
        const auto at = m_order.emplace(due, id).first;
        // A notification is needed only when the new entry is now the earliest, because Run sleeps
        // until the front entry's due time.
        first = at == m_order.begin();
    }
    if (first)
        m_wake.notify_one();
    return id;
}

bool CTimerQueue::Cancel(Id id)
{
    // dropped is declared before the guard, so the cancelled work's captures are destroyed after
    // the lock is released.
    CWorkPool::Work dropped;
    std::lock_guard guard(m_lock);
    const auto found = m_entries.find(id);
    if (found == m_entries.end())
        return false;
    m_order.erase({found->second.due, id});
    dropped = std::move(found->second.work);
    m_entries.erase(found);
    return true;
}

bool CTimerQueue::Expedite(Id id)
{
    {
        std::lock_guard guard(m_lock);
        const auto found = m_entries.find(id);
        if (found == m_entries.end())
            return false;
        m_order.erase({found->second.due, id});
        // The entry is re-inserted with its new time, because m_order is keyed by due time and
        // cannot be updated in place.
        found->second.due = Clock::now();
        m_order.emplace(found->second.due, id);
    }
    m_wake.notify_one();
    return true;
}

std::size_t CTimerQueue::Pending() const
{
    std::lock_guard guard(m_lock);
    return m_entries.size();
}

void CTimerQueue::Run(std::stop_token stop)
{
    std::unique_lock guard(m_lock);
    while (!stop.stop_requested()) {
        if (m_order.empty()) {
            // Waiting with the stop token lets the destructor's request_stop end an idle wait.
            m_wake.wait(guard, stop, [this] { return !m_order.empty(); });
            continue;
        }
        // Copies, not a structured binding: lambdas capture them below.
        const auto due = m_order.begin()->first;
        const auto id = m_order.begin()->second;
        if (due > Clock::now()) {
            // Woken early by an earlier entry, a stop or an expedited one.
            m_wake.wait_until(guard, stop, due, [this, due] {
                // The predicate wakes only for an entry strictly earlier than the one waited on.
                // Reaching due or a stop also ends the wait, and the loop then reads the front
                // again.
                return !m_order.empty() && m_order.begin()->first < due;
            });
            continue;
        }
        m_order.erase(m_order.begin());
        // The front id always has its entry, because Schedule, Cancel, Expedite and Run change
        // both containers together under the same lock.
        auto found = m_entries.find(id);
        Entry entry = std::move(found->second);
        m_entries.erase(found);
        guard.unlock();
        // Posting happens outside the timer lock, so Schedule and Cancel are not held up by the
        // pool's own lock.
        entry.pool->Post(std::move(entry.work), entry.due);
        // Released before relocking, so any captures still held are destroyed outside m_lock.
        entry.work = nullptr;
        guard.lock();
    }
}

// --- the process-wide scheduler --------------------------------------------------------

CScheduler::CScheduler(std::size_t roundThreads, std::size_t helperThreads)
    : m_rounds("rounds", roundThreads), m_helpers("helpers", helperThreads)
{
}

CScheduler& Scheduler()
{
    static CScheduler scheduler = [] {
        // hardware_concurrency may return 0, hence the floor of 1. For example, 4 cores give 8
        // round threads and 6 helper threads, and 1 core gives 4 and 4.
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        return CScheduler(std::max<std::size_t>(2 * cores, 4), std::max<std::size_t>(cores + 2, 4));
    }();
    return scheduler;
}

void UseThreadPriority(std::int32_t priority)
{
    // thread_local remembers, per thread, what was last applied, starting from kPriorityNormal. A
    // setting is therefore applied only when it changes, and the record stays unchanged when
    // applying fails.
    thread_local std::int32_t applied = kPriorityNormal;
    if (priority != applied && ApplyThreadPriority(priority))
        applied = priority;
}

int ProcessThreadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 tests the prefix. The 8 characters of "Threads:" are skipped, and
        // stoi skips the whitespace before the count.
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return -1;
}
