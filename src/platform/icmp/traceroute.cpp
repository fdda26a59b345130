/*
 * Runs a hop-by-hop trace on its own thread and resolves hop names on extra threads. Start resets
 * state and launches RunThread. RunThread resolves the target, calls ProbeHop for each
 * time-to-live from 1, appends each hop under m_lock, notifies the owner, and hands answered hops
 * to StartLookup; look-up threads later fill in the name at a saved index. m_lock guards the hop
 * list, the target address and the thread objects, while m_bRunning and m_nLookups feed IsDone.
 * JoinAll reaps every thread before a restart and in the destructor.
 */
#include "platform/icmp/traceroute.h"

#include <array>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

namespace platform {

// Only a reference is kept, so `echo` must outlive this object.
CTraceRoute::CTraceRoute(const CIcmpEcho& echo, ThreadSetup setup)
    : m_echo(echo), m_fnSetup(std::move(setup))
{
}

CTraceRoute::~CTraceRoute()
{
    // The flag is set first so the waiting probes end within 100 ms; without it the join would
    // wait out every remaining probe.
    Stop();
    JoinAll();
}

void CTraceRoute::JoinAll()
{
    // Threads are moved out under the lock but joined without it: the trace and look-up threads
    // take m_lock themselves, so joining while holding it could deadlock.
    std::thread trace;
    std::vector<std::thread> lookups;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        trace = std::move(m_thread);
    }
    // The trace thread adds look-up threads until it ends: join it first.
    if (trace.joinable())
        trace.join();
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        lookups.swap(m_lookupThreads);
    }
    for (std::thread& lookup : lookups)
        lookup.join();
}

bool CTraceRoute::Start(const std::string& target, Notify notify, const TraceOptions& options)
{
    // Refuses while the trace or any look-up still runs.
    if (m_bRunning.load() || m_nLookups.load() != 0)
        return false;
    // Reaps the previous trace's finished threads; assigning over a joinable std::thread in
    // m_thread would call std::terminate.
    JoinAll();
    m_strTarget = target;
    // An empty callback is replaced by a no-op so the threads can call it without checking.
    m_fnNotify = notify ? std::move(notify) : [](unsigned, long) {};
    m_options = options;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_aHops.clear();
        m_strTargetAddress.clear();
    }
    m_bStop.store(false);
    // Set before the thread exists, so IsRunning is true at once and a second Start is refused.
    m_bRunning.store(true);
    std::thread thread([this] { RunThread(); });
    // Locked because JoinAll reads m_thread under m_lock.
    const std::lock_guard<std::mutex> guard(m_lock);
    m_thread = std::move(thread);
    return true;
}

void CTraceRoute::Stop()
{
    m_bStop.store(true);
}

bool CTraceRoute::IsDone() const
{
    return !m_bRunning.load() && m_nLookups.load() == 0;
}

std::vector<CTraceHop> CTraceRoute::GetHops() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_aHops;
}

std::string CTraceRoute::GetTargetAddress() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_strTargetAddress;
}

void CTraceRoute::ProbeHop(const CIcmpEcho& echo, CTraceHop& hop, const std::string& target,
                           const TraceOptions& options, const std::atomic<bool>* stop)
{
    IcmpEchoOptions request;
    request.m_nTimeToLive = hop.m_nHop;
    request.m_nTimeout = options.m_nTimeout;
    request.m_nDataSize = 32;
    request.m_pStop = stop;
    // The sum is 64-bit so it cannot overflow. With times 10, 12 and 14 ms, min is 10, max is 14
    // and avg is 36 / 3 = 12; m_nMin starts at kTraceNoTime so the first time becomes the minimum.
    std::uint64_t sum = 0;
    for (int i = 0; i < options.m_nProbes; ++i) {
        IcmpEchoReply reply;
        std::uint32_t error = 0;
        // The first failure ends the probing, and the times of earlier successful probes are
        // discarded below.
        if (!echo.Echo(target, reply, request, error)) {
            hop.m_nError = error;
            hop.m_strAddress = "*";
            hop.m_strName = "N/A";
            break;
        }
        hop.m_strAddress = reply.m_strAddress;
        hop.m_nLast = reply.m_nRoundTripTime;
        hop.m_nMin = std::min(hop.m_nMin, reply.m_nRoundTripTime);
        hop.m_nMax = std::max(hop.m_nMax, reply.m_nRoundTripTime);
        sum += reply.m_nRoundTripTime;
    }
    // A failed hop reports no times at all, so m_nMin is also reset from kTraceNoTime to 0.
    if (hop.m_nError != 0) {
        hop.m_nMin = hop.m_nAvg = hop.m_nMax = 0;
        return;
    }
    // With zero probes no request is sent, avg stays 0 and m_nMin stays kTraceNoTime.
    if (options.m_nProbes > 0)
        hop.m_nAvg =
            static_cast<std::uint32_t>(sum / static_cast<std::uint64_t>(options.m_nProbes));
}

std::string CTraceRoute::LookupName(const std::string& address)
{
    addrinfo hints{};
    // AI_NUMERICHOST keeps this from doing a forward name look-up. The socket-type hint returns a
    // single entry instead of one per socket type.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return "N/A";
    std::array<char, NI_MAXHOST> name{};
    // NI_NAMEREQD makes getnameinfo fail instead of returning numeric text, so an address without
    // a name gives "N/A".
    const int result = getnameinfo(found->ai_addr, found->ai_addrlen, name.data(), name.size(),
                                   nullptr, 0, NI_NAMEREQD);
    // Freed only after getnameinfo, because ai_addr points into the list.
    freeaddrinfo(found);
    return result == 0 ? std::string(name.data()) : std::string("N/A");
}

void CTraceRoute::RunThread()
{
    if (m_fnSetup)
        m_fnSetup();
    // The name is resolved once, and every probe goes to this numeric address.
    const std::string address = ResolveFirstAddress(m_strTarget);
    if (address.empty()) {
        m_fnNotify(TE_UNRESOLVED, 0);
        m_bRunning.store(false);
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_strTargetAddress = address;
    }
    for (int ttl = 1; ttl <= m_options.m_nMaxHops; ++ttl) {
        CTraceHop hop;
        hop.m_nHop = ttl;
        ProbeHop(m_echo, hop, address, m_options, &m_bStop);
        // The stop flag is checked after the probe, so an interrupted hop is neither recorded nor
        // notified.
        if (m_bStop.load())
            break;
        const bool answered = hop.m_nError == 0;
        hop.m_bLookup = answered;
        // The index is taken under the lock. The list only grows during a trace and is cleared
        // only by Start, which waits for look-ups to end, so the index stays valid for the look-up
        // thread.
        std::size_t index = 0;
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_aHops.push_back(hop);
            index = m_aHops.size() - 1;
        }
        m_fnNotify(TE_HOP_ADDED, ttl);
        if (answered)
            StartLookup(index, hop.m_strAddress);
        // The target is reached when a hop's answering address equals the resolved one; a silent
        // hop's "*" never matches.
        if (hop.m_strAddress == address)
            break;
    }
    m_bRunning.store(false);
}

void CTraceRoute::StartLookup(std::size_t index, const std::string& address)
{
    // Counted before the thread exists, so IsDone can never see zero in between.
    m_nLookups.fetch_add(1);
    std::thread lookup([this, index, address] {
        if (m_fnSetup)
            m_fnSetup();
        const std::string name = LookupName(address);
        int hop = 0;
        {
            // The name is written under the lock, and the callback runs after the lock is
            // released, so it can call GetHops without deadlocking on the non-recursive mutex.
            const std::lock_guard<std::mutex> guard(m_lock);
            m_aHops[index].m_strName = name;
            m_aHops[index].m_bLookup = false;
            hop = m_aHops[index].m_nHop;
        }
        m_fnNotify(TE_HOP_RESOLVED, hop);
        // Decremented last, so IsDone turns true only after the final callback has returned.
        m_nLookups.fetch_sub(1);
    });
    // The thread object is kept so JoinAll can join it.
    const std::lock_guard<std::mutex> guard(m_lock);
    m_lookupThreads.push_back(std::move(lookup));
}

} // namespace platform
