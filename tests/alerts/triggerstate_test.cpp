// The trigger state machine driven by tables of per-second values: states,
// firings and recoveries for threshold/clear pairs, durations, unknown values
// and values flapping around both thresholds.

#include "alerts/triggerstate.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t U = std::numeric_limits<std::uint64_t>::max(); // unknown

struct ClearInput {
    bool bOn = false;
    std::int32_t nValue = 0;
    std::int32_t nSeconds = 0;
};

CRule MakeRule(RuleDirection direction, std::int32_t value, std::int32_t seconds,
               ClearInput clear = {})
{
    CRule rule;
    rule.Set(RT_CPU, CT_LOAD, direction, value, VT_PERCENT, seconds, DT_SECONDS);
    if (clear.bOn)
        rule.SetClear(clear.nValue, clear.nSeconds, DT_SECONDS);
    return rule;
}

char Letter(TriggerState state)
{
    return TriggerStateText(state).front();
}

// Evaluation starts at 0; value i is seen at second i + 1. Each step reads as
// the state's first letter, '+' when it fires, '-' when it recovers (with the
// seconds it fired in `fired`).
std::string Trace(const CRule& rule, const std::vector<std::uint64_t>& values,
                  std::vector<std::int64_t>* fired = nullptr)
{
    CTriggerTiming timing;
    timing.Reset(0);
    std::string trace;
    std::int64_t now = 0;
    for (const std::uint64_t value : values) {
        const CTriggerStep step = StepTrigger(timing, rule, value != U, value, ++now);
        if (!trace.empty())
            trace += ' ';
        trace += Letter(timing.nState);
        if (step.bFire)
            trace += '+';
        if (step.bRecover) {
            trace += '-';
            if (fired != nullptr)
                fired->push_back(step.nFiredSeconds);
        }
    }
    return trace;
}

} // namespace

TEST(TriggerState, TransitionTable)
{
    struct Case {
        const char* name;
        CRule rule;
        std::vector<std::uint64_t> values;
        std::string expected;
        std::vector<std::int64_t> fired; // seconds firing, per recovery
    };
    const Case cases[] = {
        // Without a clear condition: clearing is the condition not holding for
        // the rule's duration; repeats each time the duration passes again.
        {"default clear",
         MakeRule(RD_ABOVE, 90, 2),
         {95, 95, 95, 95, 95, 95, 80, 80, 80, 95},
         "P P F+ F F F+ R R O- P",
         {6}},
        {"pending broken before the duration",
         MakeRule(RD_ABOVE, 90, 3),
         {95, 95, 95, 80, 95, 95, 95, 95},
         "P P P O P P P F+",
         {}},
        {"value at the threshold neither fires nor clears early",
         MakeRule(RD_ABOVE, 90, 0, {true, 90, 1}),
         {95, 90, 90, 90},
         "F+ R O- O",
         {2}},
        // Hysteresis: fire above 90, clear at or below 75 held for 2 s. The
        // flaps around 90 and around 75 stay inside one incident.
        {"flapping with a clear condition",
         MakeRule(RD_ABOVE, 90, 0, {true, 75, 2}),
         {95, 85, 95, 85, 95, 80, 76, 74, 76, 74, 74, 74, 95},
         "F+ F F F F F F R F R R O- F+",
         {11}},
        // The same values without a clear condition: one firing per flap.
        {"flapping without a clear condition",
         MakeRule(RD_ABOVE, 90, 0),
         {95, 85, 95, 85, 95, 80, 76, 74, 76, 74, 74, 74, 95},
         "F+ O- F+ O- F+ O- O O O O O O F+",
         {1, 1, 1}},
        // Unknown values keep the state and restart the clear duration.
        {"unknown values",
         MakeRule(RD_ABOVE, 90, 0, {true, 75, 1}),
         {95, U, U, 70, U, 70, 70, U},
         "F+ F F R R R O- O",
         {6}},
        {"unknown values never recover a rule without a clear condition",
         MakeRule(RD_ABOVE, 90, 0),
         {95, U, U, U, 80},
         "F+ F F F O-",
         {4}},
        // Repeats continue while the condition holds without a break; after a
        // break inside the incident the first renewed hold only restarts them.
        {"repeats inside an incident",
         MakeRule(RD_ABOVE, 90, 1, {true, 75, 0}),
         {95, 95, 95, 95, 85, 95, 95, 95, 95, 70},
         "P F+ F F+ F F F F F+ O-",
         {8}},
        {"below rule with a clear condition above it",
         MakeRule(RD_BELOW, 10, 0, {true, 20, 0}),
         {5, 15, 25, 15, 5},
         "F+ F O- O F+",
         {2}},
        // A clear threshold beyond the firing one never clears while the
        // firing condition holds (92 repeats the firing, 85 clears).
        {"clear threshold beyond the firing threshold",
         MakeRule(RD_ABOVE, 90, 0, {true, 95, 0}),
         {99, 92, 85},
         "F+ F+ O-",
         {2}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> fired;
        EXPECT_EQ(Trace(c.rule, c.values, &fired), c.expected) << c.name;
        EXPECT_EQ(fired, c.fired) << c.name;
    }
}

TEST(TriggerState, RuleClearFieldsAndTexts)
{
    CRule rule = MakeRule(RD_ABOVE, 90, 2);
    EXPECT_FALSE(rule.m_bClear);
    EXPECT_EQ(rule.m_nClearThreshold, rule.m_nThreshold);
    EXPECT_EQ(rule.m_nClearDurationSeconds, 2);
    EXPECT_EQ(ClearText(rule), "");

    CRule edited = rule;
    edited.SetClear(75, 2, DT_MINUTES);
    EXPECT_FALSE(edited == rule); // the session sees the edit
    EXPECT_EQ(edited.m_nClearThreshold, 75u);
    EXPECT_EQ(edited.m_nClearDurationSeconds, 120);
    EXPECT_EQ(ClearText(edited), "clear when at or below 75% for 2 minutes");
    EXPECT_EQ(edited.m_strText, rule.m_strText); // #RULE# stays the firing condition
    EXPECT_TRUE(edited.SameCondition(rule));

    // A later Set takes the new unit for the clear threshold.
    edited.Set(RT_MEMORY, CT_USED, RD_BELOW, 1, VT_MB, 1, DT_HOURS, edited.m_strId);
    EXPECT_EQ(edited.m_nClearThreshold, 75u * 1048576u);
    EXPECT_EQ(ClearText(edited), "clear when at or above 75MB for 2 minutes");

    edited.RemoveClear();
    EXPECT_EQ(edited.m_nClearThreshold, 1048576u);
    EXPECT_EQ(edited.m_nClearDurationSeconds, 3600);

    EXPECT_EQ(DurationText(0), "0 seconds");
    EXPECT_EQ(DurationText(1), "1 second");
    EXPECT_EQ(DurationText(3723), "1 hour 2 minutes 3 seconds");
    EXPECT_EQ(DurationText(90000), "1 day 1 hour");
}
