#pragma once

// CTraceRoute: the path to a target, hop by hop. The trace thread sends
// echo requests with growing time-to-live (a few per hop), records each hop's
// answering address and round-trip times, and starts one name look-up per
// answered hop. The owner is told of every step through a callback.
//
// Threads and lifetime: the object owns the trace thread and the look-up
// threads. Stop() only sets the stop flag and returns; the waits inside the
// trace notice it within 100 ms. The destructor stops and joins every thread,
// so the callback is never called after the object is gone. An owner that
// must not wait (a window's Refresh) keeps a stopped trace until IsDone()
// and deletes it then.

#include "platform/icmp/icmpecho.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

inline constexpr unsigned WM_TRACEHOP = 32771;

// wParam of the callback.
enum TraceEvent : unsigned {
    TE_HOP_ADDED = 0,    // lParam: the hop number
    TE_HOP_RESOLVED = 1, // lParam: the hop number
    TE_UNRESOLVED = 2,   // the target has no address; lParam 0
};

inline constexpr std::uint32_t kTraceNoTime = 0xFFFFFFFF;

struct CTraceHop {
    int m_nHop = 0; // the time-to-live, from 1
    std::string m_strName = "Resolving...";
    std::string m_strAddress;
    std::uint32_t m_nError = 0; // 0 when every probe was answered
    bool m_bLookup = false;     // a name look-up is running
    std::uint32_t m_nMin = kTraceNoTime;
    std::uint32_t m_nAvg = 0;
    std::uint32_t m_nMax = 0;
    std::uint32_t m_nLast = 0;
};

struct TraceOptions {
    int m_nMaxHops = 30;
    std::uint32_t m_nTimeout = 1000; // ms per probe
    int m_nProbes = 3;               // per hop
};

class CTraceRoute {
public:
    using Notify = std::function<void(unsigned event, long hop)>;
    // Called first in the trace thread and in every look-up thread (the
    // thread-priority setting).
    using ThreadSetup = std::function<void()>;

    explicit CTraceRoute(const CIcmpEcho& echo = IcmpEcho(), ThreadSetup setup = {});
    ~CTraceRoute();
    CTraceRoute(const CTraceRoute&) = delete;
    CTraceRoute& operator=(const CTraceRoute&) = delete;

    // Starts the trace thread; false (nothing done) while a trace runs or
    // before the previous trace's threads have ended. `notify` is called
    // from the trace and look-up threads.
    bool Start(const std::string& target, Notify notify, const TraceOptions& options = {});
    void Stop();

    bool IsRunning() const { return m_bRunning.load(); }
    // The trace has ended and no look-up runs any more.
    bool IsDone() const;

    // A copy of the hops so far, in order.
    std::vector<CTraceHop> GetHops() const;
    // The target's numeric address once resolved; empty before.
    std::string GetTargetAddress() const;

    // Probes one hop: up to `probes` requests to `target` with the time-to-
    // live `hop.m_nHop`; the first failure ends the probing and marks the
    // hop silent ("*", "N/A", no times).
    static void ProbeHop(const CIcmpEcho& echo, CTraceHop& hop, const std::string& target,
                         const TraceOptions& options, const std::atomic<bool>* stop);
    // The host name of a numeric address; "N/A" when it has none.
    static std::string LookupName(const std::string& address);

private:
    const CIcmpEcho& m_echo;
    ThreadSetup m_fnSetup;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nLookups{0};
    Notify m_fnNotify;
    TraceOptions m_options;
    std::string m_strTarget;

    mutable std::mutex m_lock; // over the fields below
    std::string m_strTargetAddress;
    std::vector<CTraceHop> m_aHops;
    std::vector<std::thread> m_lookupThreads;
    std::thread m_thread;

    void RunThread();
    void StartLookup(std::size_t index, const std::string& address);
    void JoinAll();
};

} // namespace platform
