#include "alerts/triggerthread.h"

#include "alerts/acknowledge.h"
#include "alerts/host.h"
#include "alerts/hostdown.h"
#include "alerts/notify.h"
#include "alerts/notifygate.h"
#include "alerts/triggerstate.h"
#include "engine/collectorsettings.h"
#include "engine/scheduler.h"

#include <condition_variable>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

using namespace std::chrono_literals;

namespace {

// The largest known value: the one above it is counters::kUnknownValue.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::uint64_t kMegabyte = 1048576;

// Waits of a pass: for the connection, polled; between two cycles, cut short
// by a quit request.
constexpr auto kConnectPoll = 100ms;
constexpr auto kCycle = 1000ms;

std::int64_t Now()
{
    return std::time(nullptr);
}

// The value at a position, or false outside the list.
bool At(const std::vector<std::uint64_t>& values, std::int32_t index, std::uint64_t& value)
{
    if (index < 0 || static_cast<std::size_t>(index) >= values.size())
        return false;
    value = values[static_cast<std::size_t>(index)];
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

CNotifyHost NotifyHostOf(CHost& host, const CRule& rule)
{
    CNotifyHost source;
    source.strHostName = host.GetHostName();
    source.strAddress = host.GetAddress();
    source.tConnectTime = host.GetConnectTime();
    source.aInstances = host.GetResourceInstances(rule.m_nResourceType);
    source.pLog = host.GetNotifyLog();
    return source;
}

// Records the event, writes its log entry and runs the gate (not when
// `muted`: acknowledged, snoozed or inside a maintenance window); true when
// the firing passed it. A rule with a clear condition carries the incident's
// state and duration in its event and counts against the incident's limit.
// Inside a section.
bool Fire(CHost& host, const CRoundSnapshot& values, CTriggerThread& block, const CRule& rule,
          std::int32_t index, std::int64_t firingSince, bool muted = false)
{
    std::string current = values.GetCurrentText(rule.m_nCounter, index);
    std::string average = values.GetAverageText(rule.m_nCounter, index);
    {
        std::lock_guard guard(block.m_lock);
        block.m_strCurrentText = current;
        block.m_strAverageText = average;
    }
    const CNotifyHost source = NotifyHostOf(host, rule);
    const std::time_t now = std::time(nullptr);
    // The event comes back as this firing's own copy: its runs never read
    // the block's last event, which the next firing overwrites.
    CNotificationEvent event = RecordEvent(host.m_notification, source, rule, index,
                                           std::move(current), std::move(average), now);
    if (muted || SuppressedByParent(host, event))
        return false;
    if (!rule.m_bClear)
        return RunNotificationGate(host.m_notification, event, source.pLog, now);
    event.strState = std::string(TriggerStateText(TS_FIRING));
    event.strDuration = DurationText(now - firingSince);
    return RunNotificationGate(host.m_notification, block.m_nIncidentCount, event, source.pLog,
                               now);
}

// The recovery event of a rule with a clear condition, with its log entry.
// Inside a section.
CNotificationEvent Recover(CHost& host, const CRoundSnapshot& values, const CRule& rule,
                           std::int32_t index, std::int64_t firedSeconds)
{
    return RecordRecovery(
        NotifyHostOf(host, rule), rule, index, values.GetCurrentText(rule.m_nCounter, index),
        values.GetAverageText(rule.m_nCounter, index), firedSeconds, std::time(nullptr));
}

// One entry of a pass: a trigger's block and its identity.
struct PassEntry {
    std::shared_ptr<CTriggerThread> pBlock;
    std::int32_t nResourceIndex = 0;
    std::size_t nRule = 0; // position in the pass's rule ids
    bool bLive = true;
    std::uint64_t nRuleGeneration = 0; // of the rule copy the block holds
    // The state machine's timing (the condition start mirrors the block's).
    CTriggerTiming timing;
    // A firing of the current incident passed the gate: its recovery is due.
    bool bNotified = false;
    // A recovery held back by the quiet period, sent once it ends.
    std::optional<CNotificationEvent> pendingRecovery;
    // Maintenance: a firing of an incident not yet notified was muted (it
    // notifies when the window ends if the incident is still on); the
    // collector was paused at the last cycle.
    bool bHeldFiring = false;
    bool bPaused = false;
};

// The evaluation of one host's triggers: one pass per second on the round
// pool, evaluating the triggers in list order, as the threads of the triggers
// did one each. While the host has no complete round yet, the pass looks every
// tenth of a second. Passes of one host never overlap (each schedules the
// next); the pass object is owned by the timer entry or work item that runs
// it next and goes when the last trigger has ended.
class CTriggerPass final : public ITriggerWake, public std::enable_shared_from_this<CTriggerPass> {
public:
    CTriggerPass(std::shared_ptr<CTriggerHostLink> link, CRuleList* rules, std::int32_t priority)
        : m_pLink(std::move(link)), m_pRules(rules), m_nPriority(priority)
    {
    }

    // Adds a trigger before the first pass. Returns its block, marked running.
    std::shared_ptr<CTriggerThread> Add(std::int32_t resourceIndex, const std::string& ruleId)
    {
        auto block = std::make_shared<CTriggerThread>();
        // Running before the pass exists, so a stop with wait that comes
        // right after the start waits for this evaluation.
        block->m_bRunning = true;
        const auto [position, added] = m_ruleIndex.try_emplace(ruleId, m_aRuleIds.size());
        if (added)
            m_aRuleIds.push_back(ruleId);
        PassEntry entry;
        entry.pBlock = block;
        entry.nResourceIndex = resourceIndex;
        entry.nRule = position->second;
        m_aEntries.push_back(std::move(entry));
        return block;
    }

    // Links the blocks back to the pass and schedules the first pass now.
    void Start()
    {
        m_ruleIndex.clear();
        ChangeTriggerCount(static_cast<int>(m_aEntries.size()));
        for (PassEntry& entry : m_aEntries) {
            std::lock_guard guard(entry.pBlock->m_lock);
            entry.pBlock->m_pPass = weak_from_this();
        }
        m_nLive = m_aEntries.size();
        Schedule(std::chrono::milliseconds(0));
    }

    void Wake() override
    {
        std::lock_guard guard(m_lock);
        m_bWake = true;
        if (m_nTimer != 0)
            Scheduler().Timer().Expedite(m_nTimer);
    }

    static void ChangeTriggerCount(int change)
    {
        std::lock_guard guard(s_countLock);
        s_nTriggers += change;
        if (s_nTriggers == 0)
            s_countChanged.notify_all();
    }

    static std::mutex s_countLock;
    static std::condition_variable s_countChanged;
    static int s_nTriggers; // evaluations not ended, of all hosts

private:
    using Clock = CTimerQueue::Clock;

    void Schedule(std::chrono::milliseconds wait)
    {
        std::lock_guard guard(m_lock);
        const Clock::time_point due = m_bWake ? Clock::now() : Clock::now() + wait;
        m_bWake = false;
        m_nTimer = Scheduler().Timer().Schedule(due, Scheduler().Rounds(),
                                                [self = shared_from_this()] { self->Run(); });
    }

    void End(PassEntry& entry)
    {
        if (!entry.bLive)
            return;
        entry.bLive = false;
        entry.pBlock->MarkEnded();
        --m_nLive;
        ChangeTriggerCount(-1);
    }

    void EndAll()
    {
        for (PassEntry& entry : m_aEntries)
            End(entry);
    }

    // Ends the evaluations asked to quit; true when some are left.
    bool DropQuitting()
    {
        for (PassEntry& entry : m_aEntries) {
            if (entry.bLive && entry.pBlock->m_bQuit)
                End(entry);
        }
        return m_nLive > 0;
    }

    void Run()
    {
        {
            std::lock_guard guard(m_lock);
            m_nTimer = 0;
            m_bWake = false;
        }
        UseThreadPriority(m_nPriority);
        if (!DropQuitting())
            return;
        if (!m_bConnected) {
            if (!WaitForConnection()) {
                EndAll();
                return;
            }
            if (!m_bConnected) {
                Schedule(kConnectPoll);
                return;
            }
        } else if (Clock::now() < m_tNextCycle) {
            // Woken for a quit request: the others keep their cycle.
            ScheduleAt(m_tNextCycle);
            return;
        }
        Evaluate();
        if (m_nLive == 0)
            return;
        m_tNextCycle = Clock::now() + kCycle;
        Schedule(kCycle);
    }

    void ScheduleAt(Clock::time_point due)
    {
        Schedule(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
    }

    // The connection check of the waiting pass; false when the evaluations
    // are to end (host gone, collector stopped or failed).
    bool WaitForConnection()
    {
        std::unique_lock<std::mutex> section;
        CHost* host = m_pLink->Enter(section);
        if (host == nullptr)
            return false;
        if (host->IsDataAvailable()) {
            if (host->HasFailed())
                return false;
            const std::int64_t now = Now();
            for (PassEntry& entry : m_aEntries) {
                entry.timing.Reset(now);
                entry.pBlock->m_tConditionStart = now;
                entry.pBlock->m_nState = TS_OK;
            }
            m_bConnected = true;
            return true;
        }
        return host->IsRunning();
    }

    // The rules of the pass's triggers, looked up again only when the rule
    // list has changed since the last look-up: a host's rules are copied once
    // per change, not once per trigger each second.
    void RefreshRules()
    {
        const std::uint64_t generation = m_pRules != nullptr ? m_pRules->GetGeneration() : 0;
        if (m_nRulesGeneration != 0 && generation == m_nRulesGeneration)
            return;
        m_aRules.assign(m_aRuleIds.size(), std::nullopt);
        std::vector<bool> needed(m_aRuleIds.size(), false);
        for (const PassEntry& entry : m_aEntries)
            needed[entry.nRule] = needed[entry.nRule] || entry.bLive;
        if (m_pRules != nullptr) {
            for (std::size_t i = 0; i < m_aRuleIds.size(); ++i) {
                if (needed[i])
                    m_aRules[i] = m_pRules->RuleById(m_aRuleIds[i]);
            }
        }
        m_nRulesGeneration = generation == 0 ? 1 : generation;
    }

    // One evaluation of every live trigger, in order.
    void Evaluate()
    {
        // Looked up outside the section: the list's lock may be held by
        // whoever is destroying the host.
        RefreshRules();
        std::unique_lock<std::mutex> section;
        CHost* host = m_pLink->Enter(section);
        const std::int64_t now = Now();
        // Maintenance windows: muted while one holds; nothing evaluated while
        // the collector is paused (its values are those of before).
        const bool muted = host != nullptr && host->m_maintenance.StatusAt(now).bActive;
        const bool paused = host != nullptr && host->IsMaintenancePaused();
        // One round's values for the whole pass: every trigger of the host
        // compares, and every event shows, the same round.
        const std::shared_ptr<const CRoundSnapshot> values =
            host != nullptr ? host->GetSnapshot() : nullptr;
        for (PassEntry& entry : m_aEntries) {
            if (!entry.bLive)
                continue;
            CTriggerThread& block = *entry.pBlock;
            const std::optional<CRule>& rule = m_aRules[entry.nRule];
            if (host == nullptr || block.m_bQuit || !host->IsDataAvailable() || !rule) {
                End(entry);
                continue;
            }
            if (entry.nRuleGeneration != m_nRulesGeneration) {
                std::lock_guard guard(block.m_lock);
                block.m_rule = *rule;
                entry.nRuleGeneration = m_nRulesGeneration;
            }
            CTriggerTiming& timing = entry.timing;
            if (paused) {
                entry.bPaused = true;
                continue;
            }
            if (entry.bPaused) {
                // The time of the pause counts neither way.
                entry.bPaused = false;
                block.m_tConditionStart = now;
                timing.tClearStart = now;
            }
            std::uint64_t value = 0;
            const bool known = GetComparedValue(*values, *rule, entry.nResourceIndex, value);
            timing.tConditionStart = block.m_tConditionStart.load();
            const CTriggerStep step = StepTrigger(timing, *rule, known, value, now);
            if (step.bFire) {
                const bool acknowledged = block.m_ack.MutesRepeat(now);
                if (muted)
                    host->m_log.Info("Notifications for host '%s' muted by a maintenance window",
                                     host->GetHostName().c_str());
                if (Fire(*host, *values, block, *rule, entry.nResourceIndex, timing.tFiringSince,
                         muted || acknowledged)) {
                    entry.bNotified = true;
                    NoteLastFiring({host->GetHostName(), rule->m_nResourceType,
                                    entry.nResourceIndex, rule->m_strId});
                } else if (muted && !entry.bNotified) {
                    entry.bHeldFiring = true;
                }
                if (!muted)
                    entry.bHeldFiring = false;
                timing.tConditionStart = Now();
            } else if (entry.bHeldFiring && !muted && !step.bRecover) {
                // The window ended on an incident that began inside it.
                entry.bHeldFiring = false;
                if (Fire(*host, *values, block, *rule, entry.nResourceIndex, timing.tFiringSince,
                         block.m_ack.MutesRepeat(now))) {
                    entry.bNotified = true;
                    NoteLastFiring({host->GetHostName(), rule->m_nResourceType,
                                    entry.nResourceIndex, rule->m_strId});
                }
                timing.tConditionStart = Now();
            }
            block.m_tConditionStart = timing.tConditionStart;
            block.m_nState = timing.nState;
            if (step.bRecover) {
                if (rule->m_bClear) {
                    CNotificationEvent event =
                        Recover(*host, *values, *rule, entry.nResourceIndex, step.nFiredSeconds);
                    if (entry.bNotified)
                        entry.pendingRecovery = std::move(event);
                }
                entry.bNotified = false;
                entry.bHeldFiring = false;
                block.m_nIncidentCount = 0;
                // After the state is stored: a late request sees it OK.
                block.m_ack.EndIncident();
            }
            if (entry.pendingRecovery && !muted &&
                RunRecoveryGate(host->m_notification, *entry.pendingRecovery, host->GetNotifyLog(),
                                static_cast<std::time_t>(now)))
                entry.pendingRecovery.reset();
        }
    }

    const std::shared_ptr<CTriggerHostLink> m_pLink;
    CRuleList* const m_pRules;
    const std::int32_t m_nPriority;
    // Used by one pass at a time.
    std::vector<PassEntry> m_aEntries;
    std::vector<std::string> m_aRuleIds;
    std::unordered_map<std::string, std::size_t> m_ruleIndex; // id -> position, while adding
    std::vector<std::optional<CRule>> m_aRules;               // by position in m_aRuleIds
    std::uint64_t m_nRulesGeneration = 0;                     // of m_aRules; 0: not looked up
    std::size_t m_nLive = 0;
    bool m_bConnected = false;
    Clock::time_point m_tNextCycle{};
    // Where the next pass waits; a wake brings it forward.
    std::mutex m_lock;
    CTimerQueue::Id m_nTimer = 0; // guarded by m_lock
    bool m_bWake = false;         // guarded by m_lock
};

std::mutex CTriggerPass::s_countLock;
std::condition_variable CTriggerPass::s_countChanged;
int CTriggerPass::s_nTriggers = 0;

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
static bool ReadComparedValue(const CRoundSnapshot& values, const CRule& rule, std::int32_t index,
                              std::uint64_t& value);

bool GetComparedValue(const CRoundSnapshot& values, const CRule& rule, std::int32_t index,
                      std::uint64_t& value)
{
    // An unknown value is never compared.
    return ReadComparedValue(values, rule, index, value) && !counters::IsUnknownValue(value);
}

static bool ReadComparedValue(const CRoundSnapshot& values, const CRule& rule, std::int32_t index,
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
        value = values.m_nProcesses;
        return true;
    case CT_THREADS:
        value = values.m_nThreads;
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
        value = values.m_nMemUsed;
        return true;
    case CT_PAGES:
        value = values.m_nPagesPerSec;
        return true;
    case CT_PAGEFILE:
        value = values.m_nPagefile;
        return true;
    case CT_RECEIVE:
    case CT_SEND: {
        const std::vector<std::uint64_t>& rates =
            counter == CT_RECEIVE ? values.m_aNetReceive : values.m_aNetSend;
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

std::vector<std::shared_ptr<CTriggerThread>> LaunchTriggerPass(CHost& host,
                                                               std::span<const CTrigger> triggers)
{
    auto pass = std::make_shared<CTriggerPass>(host.GetTriggerLink(), host.GetRuleList(),
                                               CollectorThreadPriority());
    std::vector<std::shared_ptr<CTriggerThread>> blocks;
    blocks.reserve(triggers.size());
    for (const CTrigger& trigger : triggers)
        blocks.push_back(pass->Add(trigger.m_nResourceIndex, trigger.m_strRuleId));
    if (!blocks.empty())
        pass->Start();
    return blocks;
}

std::shared_ptr<CTriggerThread> LaunchTriggerThread(CHost& host, ResourceType resourceType,
                                                    std::int32_t resourceIndex,
                                                    const std::string& ruleId)
{
    const CTrigger trigger(resourceType, resourceIndex, ruleId);
    return LaunchTriggerPass(host, std::span<const CTrigger>(&trigger, 1)).front();
}

int GetTriggerThreadCount()
{
    std::lock_guard guard(CTriggerPass::s_countLock);
    return CTriggerPass::s_nTriggers;
}

bool WaitTriggerThreads(std::chrono::milliseconds limit)
{
    std::unique_lock guard(CTriggerPass::s_countLock);
    return CTriggerPass::s_countChanged.wait_for(guard, limit,
                                                 [] { return CTriggerPass::s_nTriggers == 0; });
}
