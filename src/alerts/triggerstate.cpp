/*
 * Runs the trigger state machine as pure functions. StepTrigger first asks TriggerCycleFires
 * whether the firing condition has held longer than the rule's duration, then moves the state and
 * the clear timing. ClearHolds decides the clear condition. The caller keeps CTriggerTiming across
 * cycles and calls Reset once at the start; DurationText formats fired times.
 */
#include "alerts/triggerstate.h"

#include "alerts/triggerthread.h"

std::string_view TriggerStateText(TriggerState state)
{
    switch (state) {
    case TS_OK:
        return "OK";
    case TS_PENDING:
        return "Pending";
    case TS_FIRING:
        return "Firing";
    case TS_RECOVERING:
        return "Recovering";
    }
    return {};
}

bool ClearHolds(const CRule& rule, std::uint64_t value)
{
    // Any other direction never clears, so such an incident stays Firing. Example for an above
    // rule with threshold 90 and clear threshold 80: 85 does not clear (still above 80), but 75
    // does.
    if (rule.m_nDirection != RD_ABOVE && rule.m_nDirection != RD_BELOW)
        return false;
    return !ConditionHolds(rule.m_nDirection, value, rule.m_nThreshold) &&
           !ConditionHolds(rule.m_nDirection, value, rule.m_nClearThreshold);
}

void CTriggerTiming::Reset(std::int64_t now)
{
    nState = TS_OK;
    tConditionStart = now;
    tClearStart = now;
    tFiringSince = 0;
    bInterrupted = false;
}

CTriggerStep StepTrigger(CTriggerTiming& timing, const CRule& rule, bool known, std::uint64_t value,
                         std::int64_t now)
{
    CTriggerStep step;
    // An unknown value counts as not holding, so TriggerCycleFires moves the condition start to
    // now.
    const bool holds = known && ConditionHolds(rule.m_nDirection, value, rule.m_nThreshold);
    step.bFire = TriggerCycleFires(holds, now, timing.tConditionStart, rule.m_nDurationSeconds);
    if (step.bFire)
        timing.tConditionStart = now;

    switch (timing.nState) {
    case TS_OK:
    case TS_PENDING:
        if (step.bFire) {
            timing.nState = TS_FIRING;
            timing.tFiringSince = now;
            timing.tClearStart = now;
            timing.bInterrupted = false;
        } else {
            timing.nState = holds ? TS_PENDING : TS_OK;
        }
        break;
    case TS_FIRING:
    case TS_RECOVERING:
        if (rule.m_bClear) {
            // bInterrupted is set by any cycle without the condition during the incident and is
            // cleared only by the firing it swallows.
            if (step.bFire && timing.bInterrupted) {
                step.bFire = false;
                timing.bInterrupted = false;
            } else if (!holds) {
                timing.bInterrupted = true;
            }
        }
        if (!known || !ClearHolds(rule, value)) {
            // Unknown values keep the state but never count towards clearing.
            timing.tClearStart = now;
            // A known value that fails the clear sends Recovering back to Firing.
            if (known)
                timing.nState = TS_FIRING;
        } else if (now - timing.tClearStart > rule.m_nClearDurationSeconds) {
            timing.nState = TS_OK;
            step.bRecover = true;
            step.nFiredSeconds = now - timing.tFiringSince;
        } else {
            timing.nState = TS_RECOVERING;
        }
        break;
    }
    return step;
}

std::string DurationText(std::int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    struct Unit {
        std::int64_t nSeconds;
        const char* pOne;
        const char* pMany;
    };
    static constexpr Unit kUnits[] = {
        {86400, "day", "days"},
        {3600, "hour", "hours"},
        {60, "minute", "minutes"},
        {1, "second", "seconds"},
    };
    std::string text;
    for (const Unit& unit : kUnits) {
        // Each unit takes what it can and passes the rest down. For 3903 seconds: no days, 1 hour
        // (303 left), 5 minutes (3 left), 3 seconds.
        const std::int64_t count = seconds / unit.nSeconds;
        seconds %= unit.nSeconds;
        if (count == 0)
            continue;
        if (!text.empty())
            text += ' ';
        text += std::to_string(count);
        text += ' ';
        text += count == 1 ? unit.pOne : unit.pMany;
    }
    return text.empty() ? "0 seconds" : text;
}
