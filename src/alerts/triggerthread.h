#pragma once

// Trigger evaluation: a trigger compares its resource's current value with its
// rule once a second while the host is connected and fires when the condition
// has held for longer than the rule's duration. The triggers of a host started
// together share one evaluation pass per second (on the scheduler's round pool,
// engine/scheduler.h), which evaluates them in list order; each trigger keeps
// its own block (CTriggerThread), its own condition start and its own end, as
// if it had a thread of its own ("trigger threads" below are these
// evaluations).
//
// Lifetime. A pass works on the triggers' shared blocks (which it co-owns),
// the host, and the session's rule list.
// - The host is reached only through the host's CTriggerHostLink, which the
//   pass co-owns, and only inside a section that holds the link's lock. The
//   host revokes the link first thing in its destructor, which waits for a
//   section in progress; later sections find no host and end the evaluations.
//   So a host may be destroyed at any time, on any thread (the scheduler's,
//   when a removed host's run ends), and no pass touches it after. A section
//   never waits for the rule list's lock or anything else that a host's
//   destroyer might hold.
// - The rule list is looked up outside the sections, under the list's own
//   lock. It must outlive every evaluation that uses it: its owner waits for
//   WaitTriggerThreads before destroying it (hosts released at the end of
//   their run may keep evaluations for up to about a second after removal).

#include "alerts/rule.h"
#include "alerts/trigger.h"
#include "engine/roundsnapshot.h"
#include "engine/types.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class CHost;

// A host as its trigger threads reach it.
class CTriggerHostLink {
public:
    explicit CTriggerHostLink(CHost* host) : m_pHost(host) {}
    CTriggerHostLink(const CTriggerHostLink&) = delete;
    CTriggerHostLink& operator=(const CTriggerHostLink&) = delete;

    // A section: the host while the returned lock is held, or null once the
    // host has revoked the link.
    CHost* Enter(std::unique_lock<std::mutex>& section);
    // Ends the link for good; returns once no section is in progress.
    void Revoke();

private:
    std::mutex m_lock;
    CHost* m_pHost; // guarded by m_lock
};

// The value a rule compares for the resource at `index` (the rule gives the
// resource type, counter, unit): always the current value, unsigned 64-bit.
// Percent units (VT_PERCENT) compare the disk time or free shares and the
// interface's share of its bandwidth (rate * 100 / (link / 8)). A counter
// that does not belong to the rule's resource type gives 0. False, with value
// 0, when the index lies outside the resource's value list, and false when
// the value is unknown (counters::kUnknownValue: the source has no value, or
// a share of a link of unknown speed or below 8 bits per second): the
// condition then does not hold, so an unknown value never fires a rule and
// never counts towards its duration.
bool GetComparedValue(const CRoundSnapshot& values, const CRule& rule, std::int32_t index,
                      std::uint64_t& value);

// Strict comparisons: above holds when value > threshold, below when
// value < threshold; any other direction never holds.
bool ConditionHolds(std::int32_t direction, std::uint64_t value, std::uint64_t threshold);

// One evaluation of the condition's timing at `now` (whole seconds): when it
// does not hold, the condition start becomes now; when it holds and more than
// durationSeconds have passed since the start, the trigger fires (the caller
// then sets the start to the time after the firing). True to fire.
bool TriggerCycleFires(bool holds, std::int64_t now, std::int64_t& conditionStart,
                       std::int64_t durationSeconds);

// Starts one evaluation pass for `host` over `triggers` (their identities, in
// order) at the ThreadPriority setting; the first pass runs at once. Returns
// one block per trigger, in order, each marked running.
std::vector<std::shared_ptr<CTriggerThread>> LaunchTriggerPass(CHost& host,
                                                               std::span<const CTrigger> triggers);

// A pass of its own for one trigger (LaunchTriggerPass of one).
std::shared_ptr<CTriggerThread> LaunchTriggerThread(CHost& host, ResourceType resourceType,
                                                    std::int32_t resourceIndex,
                                                    const std::string& ruleId);

// Trigger evaluations of all hosts that have not ended yet.
int GetTriggerThreadCount();
// Waits until no evaluation is left, at most `limit` (woken by their ends, no
// polling); true when none is.
// Ask the threads to quit first (KillTriggerThreads, or destroy the hosts).
bool WaitTriggerThreads(std::chrono::milliseconds limit);
