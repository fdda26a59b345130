#include "alerts/triggerthread.h"

#include "alerts/host.h"
#include "alerts/notify.h"
#include "alerts/notifygate.h"
#include "engine/collectorsettings.h"

#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

namespace {

// The largest known value: the one above it is counters::kUnknownValue.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::uint64_t kMegabyte = 1048576;

// Waits of the thread: for the connection, polled; between two cycles, cut
// short by the quit request.
constexpr auto kConnectPoll = 100ms;
constexpr auto kCycle = 1000ms;

std::atomic<int> g_nTriggerThreads{0};

std::int64_t Now()
{
    return std::time(nullptr);
}

// The value at a position, or false outside the list.
bool At(const CValueArray& values, std::int32_t index, std::uint64_t& value)
{
    if (index < 0 || static_cast<std::size_t>(index) >= values.GetSize())
        return false;
    value = values.Get(static_cast<std::size_t>(index));
    return true;
}

ResourceType ResourceOf(CounterType counter)
{
    switch (counter) {
    case CT_LOAD:
    case CT_PROCESSES:
    case CT_THREADS:
        return RT_CPU;
    case CT_READ:
    case CT_WRITE:
    case CT_FREE:
        return RT_DISK;
    case CT_USED:
    case CT_PAGES:
    case CT_PAGEFILE:
        return RT_MEMORY;
    case CT_RECEIVE:
    case CT_SEND:
    case CT_LINK:
        return RT_NET;
    }
    return static_cast<ResourceType>(-1);
}

// rate * 100 / (link / 8), without wrapping for absurd rates; unknown when
// either is unknown or the link is below one byte per second.
std::uint64_t LinkPercent(std::uint64_t rate, std::uint64_t link)
{
    const std::uint64_t bytesPerSecond = link / 8;
    if (counters::IsUnknownValue(rate) || counters::IsUnknownValue(link) || bytesPerSecond == 0)
        return counters::kUnknownValue;
    if (rate <= kMax / 100)
        return rate * 100 / bytesPerSecond;
    const std::uint64_t quotient = rate / bytesPerSecond;
    return quotient > kMax / 100 ? kMax : quotient * 100;
}

struct TriggerThreadArgs {
    std::shared_ptr<CTriggerThread> pThread;
    std::shared_ptr<CTriggerHostLink> pLink;
    CRuleList* pRules = nullptr;
    ResourceType nResourceType = RT_CPU;
    std::int32_t nResourceIndex = 0;
    std::string strRuleId;
    std::int32_t nPriority = kPriorityNormal;
};

// Records the event, writes its log entry and runs the gate. Inside a section.
void Fire(CHost& host, CTriggerThread& block, const CRule& rule, std::int32_t index)
{
    std::string current = host.GetCurrentText(rule.m_nCounter, index);
    std::string average = host.GetAverageText(rule.m_nCounter, index);
    {
        std::lock_guard guard(block.m_lock);
        block.m_strCurrentText = current;
        block.m_strAverageText = average;
    }
    CNotifyHost source;
    source.strHostName = host.GetHostName();
    source.strAddress = host.GetAddress();
    source.tConnectTime = host.m_tConnectTime.load();
    source.aInstances = host.GetResourceInstances(rule.m_nResourceType);
    source.pLog = host.GetNotifyLog();
    const std::time_t now = std::time(nullptr);
    // The event comes back as this firing's own copy: its runs never read
    // the block's last event, which the next firing overwrites.
    const CNotificationEvent event = RecordEvent(host.m_notification, source, rule, index,
                                                 std::move(current), std::move(average), now);
    RunNotificationGate(host.m_notification, event, source.pLog, now);
}

// One evaluation cycle with the rule as looked up (none: the rule is gone).
// False when the thread is to end.
bool EvaluateCycle(TriggerThreadArgs& args, const std::optional<CRule>& rule)
{
    CTriggerThread& block = *args.pThread;
    std::unique_lock<std::mutex> section;
    CHost* host = args.pLink->Enter(section);
    if (host == nullptr || block.m_bQuit || !host->m_bDataAvailable || !rule)
        return false;
    {
        std::lock_guard guard(block.m_lock);
        block.m_rule = *rule;
    }
    std::uint64_t value = 0;
    const bool holds = GetComparedValue(*host, *rule, args.nResourceIndex, value) &&
                       ConditionHolds(rule->m_nDirection, value, rule->m_nThreshold);
    std::int64_t start = block.m_tConditionStart.load();
    if (TriggerCycleFires(holds, Now(), start, rule->m_nDurationSeconds)) {
        Fire(*host, block, *rule, args.nResourceIndex);
        start = Now();
    }
    block.m_tConditionStart = start;
    return true;
}

// Waits for the host's first complete round. False when the thread is to
// end: quit, host gone, collector stopped or failed.
bool WaitForConnection(TriggerThreadArgs& args)
{
    CTriggerThread& block = *args.pThread;
    for (;;) {
        {
            std::unique_lock<std::mutex> section;
            CHost* host = args.pLink->Enter(section);
            if (host == nullptr || block.m_bQuit)
                return false;
            if (host->m_bDataAvailable) {
                if (host->m_bFailed)
                    return false;
                block.m_tConditionStart = Now();
                return true;
            }
            if (!host->m_bRunning)
                return false;
        }
        if (block.WaitForQuit(kConnectPoll))
            return false;
    }
}

void RunTriggerThread(TriggerThreadArgs args)
{
    ApplyThreadPriority(args.nPriority);
    if (WaitForConnection(args)) {
        for (;;) {
            // Looked up outside the section: the list's lock may be held by
            // whoever is destroying the host.
            std::optional<CRule> rule;
            if (args.pRules != nullptr)
                rule = args.pRules->RuleById(args.strRuleId);
            if (!EvaluateCycle(args, rule) || args.pThread->WaitForQuit(kCycle))
                break;
        }
    }
    // Clearing the running flag is the thread's last use of the block that
    // its waiters see; the count is process-wide and outlives every host.
    args.pThread->m_bRunning.store(false, std::memory_order_release);
    args.pThread.reset();
    args.pLink.reset();
    g_nTriggerThreads.fetch_sub(1, std::memory_order_release);
}

} // namespace

CHost* CTriggerHostLink::Enter(std::unique_lock<std::mutex>& section)
{
    section = std::unique_lock(m_lock);
    return m_pHost;
}

void CTriggerHostLink::Revoke()
{
    std::lock_guard guard(m_lock);
    m_pHost = nullptr;
}

// The value as the host keeps it: counters::kUnknownValue when unknown.
static bool ReadComparedValue(const CHostValues& values, const CRule& rule, std::int32_t index,
                              std::uint64_t& value);

bool GetComparedValue(const CHostValues& values, const CRule& rule, std::int32_t index,
                      std::uint64_t& value)
{
    // An unknown value is never compared.
    return ReadComparedValue(values, rule, index, value) && !counters::IsUnknownValue(value);
}

static bool ReadComparedValue(const CHostValues& values, const CRule& rule, std::int32_t index,
                              std::uint64_t& value)
{
    value = 0;
    const CounterType counter = rule.m_nCounter;
    if (ResourceOf(counter) != rule.m_nResourceType)
        return true;
    const bool percent = rule.m_nValueType == VT_PERCENT;
    switch (counter) {
    case CT_LOAD:
        return At(values.m_aCpuLoad, index, value);
    case CT_PROCESSES:
        value = values.m_nProcesses.load(std::memory_order_relaxed);
        return true;
    case CT_THREADS:
        value = values.m_nThreads.load(std::memory_order_relaxed);
        return true;
    case CT_READ:
        return At(percent ? values.m_aDiskReadTime : values.m_aDiskRead, index, value);
    case CT_WRITE:
        return At(percent ? values.m_aDiskWriteTime : values.m_aDiskWrite, index, value);
    case CT_FREE: {
        if (percent)
            return At(values.m_aDiskFreePercent, index, value);
        std::uint64_t megabytes = 0;
        if (!At(values.m_aDiskFreeMB, index, megabytes))
            return false;
        value = counters::IsUnknownValue(megabytes) ? megabytes
                : megabytes > kMax / kMegabyte      ? kMax
                                                    : megabytes * kMegabyte;
        return true;
    }
    case CT_USED:
        value = values.m_nMemUsed.load(std::memory_order_relaxed);
        return true;
    case CT_PAGES:
        value = values.m_nPagesPerSec.load(std::memory_order_relaxed);
        return true;
    case CT_PAGEFILE:
        value = values.m_nPagefile.load(std::memory_order_relaxed);
        return true;
    case CT_RECEIVE:
    case CT_SEND: {
        const CValueArray& rates = counter == CT_RECEIVE ? values.m_aNetReceive : values.m_aNetSend;
        std::uint64_t rate = 0;
        if (!At(rates, index, rate))
            return false;
        if (!percent) {
            value = rate;
            return true;
        }
        std::uint64_t link = 0;
        if (!At(values.m_aNetLink, index, link))
            return false;
        value = LinkPercent(rate, link);
        return true;
    }
    case CT_LINK:
        return At(values.m_aNetLink, index, value);
    }
    return true;
}

bool ConditionHolds(std::int32_t direction, std::uint64_t value, std::uint64_t threshold)
{
    if (direction == RD_ABOVE)
        return value > threshold;
    if (direction == RD_BELOW)
        return value < threshold;
    return false;
}

bool TriggerCycleFires(bool holds, std::int64_t now, std::int64_t& conditionStart,
                       std::int64_t durationSeconds)
{
    if (!holds) {
        conditionStart = now;
        return false;
    }
    return now - conditionStart > durationSeconds;
}

std::shared_ptr<CTriggerThread> LaunchTriggerThread(CHost& host, ResourceType resourceType,
                                                    std::int32_t resourceIndex,
                                                    const std::string& ruleId)
{
    auto block = std::make_shared<CTriggerThread>();
    // Running before the thread exists, so a stop with wait that comes
    // right after the start waits for this thread.
    block->m_bRunning = true;
    TriggerThreadArgs args;
    args.pThread = block;
    args.pLink = host.GetTriggerLink();
    args.pRules = host.GetRuleList();
    args.nResourceType = resourceType;
    args.nResourceIndex = resourceIndex;
    args.strRuleId = ruleId;
    args.nPriority = CollectorThreadPriority();
    g_nTriggerThreads.fetch_add(1);
    try {
        std::thread(RunTriggerThread, std::move(args)).detach();
    } catch (const std::system_error& error) {
        g_nTriggerThreads.fetch_sub(1);
        host.m_log.Error("CreateThread(), error: 0x%08X",
                         static_cast<unsigned>(error.code().value()));
        return nullptr;
    }
    return block;
}

int GetTriggerThreadCount()
{
    return g_nTriggerThreads.load(std::memory_order_acquire);
}

bool WaitTriggerThreads(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (GetTriggerThreadCount() != 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}
