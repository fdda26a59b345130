#pragma once

#include "alerts/acknowledge.h"
#include "alerts/rule.h"
#include "engine/types.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CHost;

// Wakes the evaluation pass serving a trigger (triggerthread.cpp).
class ITriggerWake {
public:
    virtual void Wake() = 0;

protected:
    ~ITriggerWake() = default;
};

// What a trigger shares with its evaluation while the host is connected (the
// "thread" of the trigger: its evaluation on the host's pass, triggerthread.h).
// The pass holds its own reference to this block and works on it (and on its
// own copy of the trigger's identity), never on the CTrigger record: records
// move when the host's trigger list changes, and a record removed or destroyed
// while it is evaluated only asks its evaluation to quit, without waiting. The
// block then lives until the pass lets go of it, so a late stop request is
// harmless.
class CTriggerThread {
public:
    // Sets the quit request and wakes the pass, so the evaluation ends at
    // once rather than at its next cycle.
    void RequestQuit();
    // Clears m_bRunning and wakes WaitUntilEnded; the pass's last use of the
    // block.
    void MarkEnded();
    // Waits (woken by MarkEnded, no polling) until m_bRunning is clear.
    void WaitUntilEnded();

    // The quit request. Set through RequestQuit, which ends the thread's
    // current wait; a bare store is seen at the thread's next cycle.
    std::atomic<bool> m_bQuit{false};
    // Set by the thread while it runs; clearing it is the thread's last action
    // (stopping with wait polls it).
    std::atomic<bool> m_bRunning{false};
    // Seconds since 1970 since which the condition has held without a break.
    std::atomic<std::int64_t> m_tConditionStart{0};
    // The trigger's state (TriggerState, triggerstate.h) after the last
    // cycle, for display.
    std::atomic<std::int32_t> m_nState{0};
    // Notifications of the current incident that passed the gate, for rules
    // with a clear condition (their count limit counts per incident); reset
    // by the recovery.
    std::atomic<std::uint32_t> m_nIncidentCount{0};
    // The current incident's acknowledgement or snooze (acknowledge.h).
    CAcknowledgement m_ack;

    // The texts formatted at the last firing and the working copy of the rule,
    // refreshed from the session's list every cycle. Guarded by m_lock.
    mutable std::mutex m_lock;
    std::string m_strAverageText;
    std::string m_strCurrentText;
    CRule m_rule;
    // Signalled by RequestQuit once it has set m_bQuit under m_lock, and by
    // MarkEnded.
    std::condition_variable m_wake;
    // The pass evaluating this trigger (none for a block without one).
    // Guarded by m_lock.
    std::weak_ptr<ITriggerWake> m_pPass;
};

// A trigger binds one session rule to one resource instance of one host. Held
// by value in the host's trigger list; the identity (resource type, resource
// index, rule identifier) is also its persistent form.
class CTrigger {
public:
    CTrigger() = default;
    CTrigger(ResourceType resourceType, std::int32_t resourceIndex, std::string_view ruleId);

    // Copies carry the identity only: no host, no thread, not running.
    CTrigger(const CTrigger& other);
    // Identity only; a thread serving this record's old identity is asked to
    // quit.
    CTrigger& operator=(const CTrigger& other);
    // Moves keep the thread attached (list growth and erasure move records).
    CTrigger(CTrigger&& other) noexcept;
    CTrigger& operator=(CTrigger&& other) noexcept;
    // Asks the thread, if any, to quit; does not wait.
    ~CTrigger();

    void Set(ResourceType resourceType, std::int32_t resourceIndex, std::string_view ruleId);

    // Same resource type, resource index and rule identifier (exact text).
    bool operator==(const CTrigger& other) const;

    // Starts the trigger's thread for `host` (stored in m_pHost) at the
    // ThreadPriority setting; a thread still attached to the record is asked
    // to quit first. The thread looks the rule up in the host's rule list.
    // False, with an Error entry in the host's log, when the system refuses
    // a thread.
    bool StartThread(CHost& host);
    // Posts the quit request to the trigger's thread if it has one.
    void RequestStop();
    // The record has a thread attached (it may have ended on its own).
    bool HasThread() const { return m_pThread != nullptr; }
    // The attached thread is running.
    bool IsRunning() const;

    // Identity.
    ResourceType m_nResourceType = RT_CPU;
    std::int32_t m_nResourceIndex = 0; // position in the host's list of that type; 0 for Memory
    std::string m_strRuleId;

    // While connected: the host the thread serves (set when the thread is
    // started; not owned) and the thread's shared block (none without a thread).
    CHost* m_pHost = nullptr;
    std::shared_ptr<CTriggerThread> m_pThread;
};

// The state of a trigger's evaluation after its last cycle (TriggerState,
// triggerstate.h); -1 for a record without a running evaluation.
std::int32_t TriggerStateOf(const CTrigger& trigger);
// True when an evaluation of the list is firing or recovering (a host to mark).
bool TriggersFiring(const std::vector<CTrigger>& triggers);

// True when a trigger of the list applies the rule `ruleId`.
bool TriggersUseRule(const std::vector<CTrigger>& triggers, std::string_view ruleId);
// Removes every trigger of the list that applies the rule `ruleId`, keeping the
// order of the others; their threads are asked to quit. Returns how many went.
std::size_t RemoveTriggersOfRule(std::vector<CTrigger>& triggers, std::string_view ruleId);
