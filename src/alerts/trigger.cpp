/*
 * Keeps trigger records and implements the quit and end signals of the CTriggerThread block each
 * record shares with its evaluation. A record holds an identity plus, while connected, a host
 * pointer and that block. StartThread passes the identity to LaunchTriggerThread and keeps the
 * returned block. Copies take the identity only and moves carry the block. Overwriting or
 * destroying a record posts a quit request without waiting. The free functions search a trigger
 * list, prune it and read its states.
 */
#include "alerts/trigger.h"

#include "alerts/triggerstate.h"
#include "alerts/triggerthread.h"

#include <algorithm>
#include <utility>

CTrigger::CTrigger(ResourceType resourceType, std::int32_t resourceIndex, std::string_view ruleId)
    : m_nResourceType(resourceType), m_nResourceIndex(resourceIndex), m_strRuleId(ruleId)
{
}

CTrigger::CTrigger(const CTrigger& other)
    : m_nResourceType(other.m_nResourceType), m_nResourceIndex(other.m_nResourceIndex),
      m_strRuleId(other.m_strRuleId)
{
}

// The old block is asked to quit before it is released, because afterwards no record could stop
// its evaluation. The copy then holds no host and no block.
CTrigger& CTrigger::operator=(const CTrigger& other)
{
    if (this != &other) {
        RequestStop();
        m_pThread.reset();
        m_pHost = nullptr;
        Set(other.m_nResourceType, other.m_nResourceIndex, other.m_strRuleId);
    }
    return *this;
}

CTrigger::CTrigger(CTrigger&& other) noexcept
    : m_nResourceType(other.m_nResourceType), m_nResourceIndex(other.m_nResourceIndex),
      m_strRuleId(std::move(other.m_strRuleId)), m_pHost(std::exchange(other.m_pHost, nullptr)),
      m_pThread(std::move(other.m_pThread))
{
}

CTrigger& CTrigger::operator=(CTrigger&& other) noexcept
{
    if (this != &other) {
        // The block being replaced is asked to quit first. The moved-from record keeps neither
        // host nor block, so its own destructor posts nothing.
        RequestStop();
        m_nResourceType = other.m_nResourceType;
        m_nResourceIndex = other.m_nResourceIndex;
        m_strRuleId = std::move(other.m_strRuleId);
        m_pHost = std::exchange(other.m_pHost, nullptr);
        m_pThread = std::move(other.m_pThread);
    }
    return *this;
}

CTrigger::~CTrigger()
{
    RequestStop();
}

void CTrigger::Set(ResourceType resourceType, std::int32_t resourceIndex, std::string_view ruleId)
{
    m_nResourceType = resourceType;
    m_nResourceIndex = resourceIndex;
    m_strRuleId = ruleId;
}

bool CTrigger::operator==(const CTrigger& other) const
{
    return m_nResourceType == other.m_nResourceType && m_nResourceIndex == other.m_nResourceIndex &&
           m_strRuleId == other.m_strRuleId;
}

void CTriggerThread::RequestQuit()
{
    std::shared_ptr<ITriggerWake> pass;
    {
        // The pass is read under m_lock but woken only after the lock is released, so Wake, which
        // takes the pass's own lock, never runs inside the block's lock.
        std::lock_guard guard(m_lock);
        m_bQuit.store(true, std::memory_order_relaxed);
        pass = m_pPass.lock();
    }
    m_wake.notify_all();
    if (pass)
        pass->Wake();
}

void CTriggerThread::MarkEnded()
{
    {
        // Cleared under m_lock so that WaitUntilEnded, which tests m_bRunning under the same lock,
        // cannot miss this notification between its test and its wait.
        std::lock_guard guard(m_lock);
        m_bRunning.store(false, std::memory_order_release);
    }
    m_wake.notify_all();
}

void CTriggerThread::WaitUntilEnded()
{
    std::unique_lock guard(m_lock);
    m_wake.wait(guard, [this] { return !m_bRunning.load(std::memory_order_acquire); });
}

bool CTrigger::StartThread(CHost& host)
{
    RequestStop();
    m_pHost = &host;
    m_pThread = LaunchTriggerThread(host, m_nResourceType, m_nResourceIndex, m_strRuleId);
    return m_pThread != nullptr;
}

void CTrigger::RequestStop()
{
    if (m_pThread)
        m_pThread->RequestQuit();
}

bool CTrigger::IsRunning() const
{
    return m_pThread && m_pThread->m_bRunning.load(std::memory_order_acquire);
}

bool TriggersUseRule(const std::vector<CTrigger>& triggers, std::string_view ruleId)
{
    return std::any_of(triggers.begin(), triggers.end(),
                       [ruleId](const CTrigger& t) { return t.m_strRuleId == ruleId; });
}

std::size_t RemoveTriggersOfRule(std::vector<CTrigger>& triggers, std::string_view ruleId)
{
    // Erasing moves the kept records down with their threads; a removed record
    // asks its thread to quit when it is overwritten or destroyed.
    return std::erase_if(triggers, [ruleId](const CTrigger& t) { return t.m_strRuleId == ruleId; });
}

std::int32_t TriggerStateOf(const CTrigger& trigger)
{
    // Gives -1 both without a block and after its evaluation has ended; the state an ended block
    // last stored is not reported.
    if (!trigger.m_pThread || !trigger.m_pThread->m_bRunning)
        return -1;
    return trigger.m_pThread->m_nState.load();
}

bool TriggersFiring(const std::vector<CTrigger>& triggers)
{
    for (const CTrigger& trigger : triggers) {
        const std::int32_t state = TriggerStateOf(trigger);
        if (state == TS_FIRING || state == TS_RECOVERING)
            return true;
    }
    return false;
}
