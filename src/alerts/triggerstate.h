#pragma once

// The state of a trigger between its firings and its recovery, as one pure
// step per evaluation cycle: no clock, no host, no threads, so every path can
// be driven by a table of values.
//
//   OK -> Pending     the firing condition holds, its duration not yet passed
//   Pending -> OK     the condition broke before the duration passed
//   Pending -> Firing the condition held for more than the rule's duration
//   Firing -> Recovering  the clear condition holds, its duration not passed
//   Recovering -> Firing  the clear condition broke first
//   Firing/Recovering -> OK  the clear condition held for more than its
//                     duration: a recovery
//
// The clear condition is the rule's own (CRule::SetClear) or, without one,
// "the firing condition does not hold" with the rule's own duration. An
// unknown value neither fires nor clears: a firing trigger keeps its state
// and the clear duration starts again. While firing, the trigger fires again
// each time the condition has held once more for more than the duration, as
// it always has (TriggerCycleFires). For a rule with a clear condition a
// value flapping inside an incident does not notify once per flap: after a
// break of the condition within the incident, the first time it has held
// again for more than the duration only restarts the repeat timing; repeats
// follow while it keeps holding.

#include "alerts/rule.h"

#include <cstdint>
#include <string>
#include <string_view>

enum TriggerState : std::int32_t {
    TS_OK = 0,
    TS_PENDING = 1,
    TS_FIRING = 2,
    TS_RECOVERING = 3,
};

// "OK", "Pending", "Firing", "Recovering"; empty for another code.
std::string_view TriggerStateText(TriggerState state);

// True when a known value meets the rule's clear condition: not beyond the
// clear threshold (at or below it for an above rule, at or above it for a
// below rule) while the firing condition does not hold.
bool ClearHolds(const CRule& rule, std::uint64_t value);

// The timing a trigger keeps between cycles (seconds since 1970).
struct CTriggerTiming {
    TriggerState nState = TS_OK;
    // Since when the firing condition has held without a break (the cycle
    // before it first held); set to the firing's time after each firing.
    std::int64_t tConditionStart = 0;
    // Since when the clear condition has held (the last cycle it did not).
    std::int64_t tClearStart = 0;
    // The first firing of the current incident.
    std::int64_t tFiringSince = 0;
    // The condition broke since the incident's last firing (clear rules).
    bool bInterrupted = false;

    // The start of evaluation (the host's data has arrived): OK, both
    // starts at `now`.
    void Reset(std::int64_t now);
};

// What one cycle asks of the caller.
struct CTriggerStep {
    bool bFire = false;             // fire (the first firing of an incident or a repeat)
    bool bRecover = false;          // the incident ended (Firing/Recovering -> OK)
    std::int64_t nFiredSeconds = 0; // with bRecover: from the first firing to now
};

// One cycle at `now` with the value the rule compares (`known` false for an
// unknown or missing value). Updates `timing`; after a firing the condition
// start is `now` (the caller may set it later, to the time after firing).
CTriggerStep StepTrigger(CTriggerTiming& timing, const CRule& rule, bool known, std::uint64_t value,
                         std::int64_t now);

// A duration as "1 hour 5 minutes 3 seconds" ("0 seconds" for none).
std::string DurationText(std::int64_t seconds);
