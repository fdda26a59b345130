#pragma once

#include "engine/types.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Rules: a condition on one counter of one resource type, held for a time
// ("Trigger when 'Load' is above 80% for 5 minutes"). Rules belong to the
// session; hosts bind them to their resources through triggers, which name a
// rule by its identifier.

// Unit of a rule's threshold. The codes are stored in session files.
enum ValueType : std::int32_t {
    VT_NONE = 0, // a count
    VT_PERCENT = 1,
    VT_B = 2,
    VT_KB = 3,
    VT_MB = 4,
    VT_GB = 5,
    VT_TB = 6,
    VT_PB = 7,
    VT_B_S = 8, // bytes per second
    VT_KB_S = 9,
    VT_MB_S = 10,
    VT_GB_S = 11,
    VT_TB_S = 12,
    VT_PB_S = 13,
    VT_BPS = 14, // bits per second
    VT_KBPS = 15,
    VT_MBPS = 16,
    VT_GBPS = 17,
    VT_TBPS = 18,
    VT_PBPS = 19,
};
inline constexpr int kValueTypeCount = 20;

// Unit of a rule's duration. The codes are stored in session files.
enum DurationType : std::int32_t {
    DT_SECONDS = 0,
    DT_MINUTES = 1,
    DT_HOURS = 2,
};

// Direction of a rule's comparison (the rule's m_nDirection).
enum RuleDirection : std::int32_t {
    RD_ABOVE = 0,
    RD_BELOW = 1,
};

// Message texts of the rule operations (string-table numbers in comments).
inline constexpr std::string_view kTextRuleDeleteQuestion =
    "Are you sure you want to delete the selected rule?"; // 57350
inline constexpr std::string_view kTextRuleDefinedTwice =
    "This rule has already been defined. It cannot be added twice."; // 57351
inline constexpr std::string_view kTextRuleUsedByHosts =
    "This rule is also being used by the following hosts:"; // 57359

// The counter's word in a rule text, single quotes included ("'Load'");
// empty for an unknown code.
std::string_view CounterWord(CounterType counter);
// The unit printed after the threshold ("kB/s"); empty for VT_NONE and for
// unknown codes.
std::string_view ValueTypeUnit(ValueType type);
// Multiplier from the entered threshold to base units (percent, bytes, bytes
// per second, bits per second). Byte units step by 1024, bit rates by 1000;
// unknown codes give 1.
std::uint64_t ValueTypeFactor(ValueType type);
// Seconds per duration unit. Unknown codes count as seconds (factor 1).
std::int64_t DurationTypeFactor(DurationType type);
// The units the rule editor offers for a counter, in code order; empty for an
// unknown counter. Processes, threads and pages/s offer VT_NONE alone.
std::span<const ValueType> UnitsOffered(CounterType counter);

// A rule. A value type: copying copies every field, the identifier included.
class CRule {
public:
    // Every number 0 (CPU, load, above, 0 with no unit, 0 seconds), an empty
    // text and a fresh identifier.
    CRule();

    // Stores the seven numbers, derives the threshold and the duration in
    // seconds, takes `id` as the identifier when it is not empty (otherwise a
    // new one), then builds the rule text. Every rule that enters the session
    // passes through here.
    void Set(ResourceType resourceType, CounterType counter, std::int32_t direction,
             std::int32_t value, ValueType valueType, std::int32_t duration,
             DurationType durationType, std::string_view id = {});

    // Gives the rule a clear condition of its own: the trigger stops firing
    // once the value is no longer beyond `value` (in the rule's unit; at or
    // below it for an above rule, at or above it for a below rule) for more
    // than the clear duration. A rule with a clear condition also sends a
    // recovery notification and counts its notifications per incident.
    // Call after Set (the unit comes from there).
    void SetClear(std::int32_t value, std::int32_t duration, DurationType durationType);
    // Back to no clear condition: clearing is then the firing condition not
    // holding for the rule's duration, and nothing is sent on recovery.
    void RemoveClear();

    // Same identifier, the same seven entered numbers and the same clear
    // condition; the derived fields follow from those. The session's
    // "modified" test relies on it.
    bool operator==(const CRule& other) const;

    // The add-twice test's notion of "the same rule": resource type, counter,
    // direction, threshold in base units and duration in seconds, so above
    // 1 kB equals above 1024 B and 1 minute equals 60 seconds.
    bool SameCondition(const CRule& other) const;

    std::string m_strId; // 36 lower-case hex digits and hyphens; compared exactly
    ResourceType m_nResourceType = RT_CPU;
    CounterType m_nCounter = CT_LOAD;
    std::int32_t m_nDirection = RD_ABOVE;
    std::int32_t m_nValue = 0; // as entered, in m_nValueType units
    ValueType m_nValueType = VT_NONE;
    std::int32_t m_nDuration = 0; // as entered, in m_nDurationType units
    DurationType m_nDurationType = DT_SECONDS;

    // Derived by Set.
    std::string m_strText;
    // The entered value taken as unsigned 32-bit (a negative value becomes a
    // large threshold) times the unit's factor; a product beyond 64 bits is
    // held at UINT64_MAX instead of wrapping to a small number.
    std::uint64_t m_nThreshold = 0;
    std::int64_t m_nDurationSeconds = 0;

    // The optional clear condition, as entered (SetClear).
    bool m_bClear = false;
    std::int32_t m_nClearValue = 0; // in m_nValueType units
    std::int32_t m_nClearDuration = 0;
    DurationType m_nClearDurationType = DT_SECONDS;
    // Derived: the clear threshold in base units and the clear duration in
    // seconds; without a clear condition the firing threshold and duration.
    std::uint64_t m_nClearThreshold = 0;
    std::int64_t m_nClearDurationSeconds = 0;

private:
    void DeriveClear();
};

// The clear condition's text, e.g. "clear when at or below 75% for 2 minutes";
// empty for a rule without one.
std::string ClearText(const CRule& rule);

// Builds the rule text from the entered numbers, e.g.
// "Trigger when 'Receive' is above 500kB/s for 1 hour".
std::string RuleText(CounterType counter, std::int32_t direction, std::int32_t value,
                     ValueType valueType, std::int32_t duration, DurationType durationType);

class CTrigger;

// One host as Delete rule sees it: its name as entered and its trigger list.
// The session builds one per host (`{host->m_strHostName, &host->m_aTriggers}`
// or whatever the host record names them); the Triggers dialog adds one for
// its working copy of the edited host.
struct CRuleHost {
    std::string strName;
    std::vector<CTrigger>* pTriggers = nullptr;
};

// The session's ordered rule list. Every operation takes the list's lock:
// either the owner's (the session passes its recursive lock so that one lock
// guards its host list, rule list and file name) or a lock of the list's own.
// Readers on other threads (trigger threads) use RuleById, which copies the
// record under the lock, never a reference into the list.
class CRuleList {
public:
    CRuleList();
    // Shares `lock` with the owner; the lock must outlive the list.
    explicit CRuleList(std::recursive_mutex& lock);
    CRuleList(const CRuleList&) = delete;
    CRuleList& operator=(const CRuleList&) = delete;

    int GetCount() const;
    // A copy of the rule at a 0-based position; nothing for a bad position.
    std::optional<CRule> RuleAt(int index) const;
    // Index of the first rule with exactly this identifier, or -1.
    int Find(std::string_view id) const;
    // A copy of the first rule with this identifier; nothing when it is gone.
    std::optional<CRule> RuleById(std::string_view id) const;
    // A copy of the whole list, in order.
    std::vector<CRule> Snapshot() const;
    // Changes with every change of the list (add, replace, remove, assign):
    // a reader that copied rules may keep its copies while this stays equal.
    std::uint64_t GetGeneration() const { return m_nGeneration.load(std::memory_order_acquire); }

    // Appends a copy. Returns 0.
    int Add(const CRule& rule);
    // Builds a rule with CRule::Set and appends it (session files). Returns 0.
    int Add(ResourceType resourceType, CounterType counter, std::int32_t direction,
            std::int32_t value, ValueType valueType, std::int32_t duration,
            DurationType durationType, std::string_view id);
    // Overwrites the rule at a position with a copy of `rule` (an edited copy
    // carries the old identifier). 0, or -1 for a bad position.
    int Replace(int index, const CRule& rule);
    // Removes the rule at a position and closes the gap. 0, or -1 for a bad
    // position.
    int Remove(int index);
    // Replaces the whole list (session copy, clearing).
    void Assign(std::vector<CRule> rules);

    // Count and pairwise CRule equality, in order.
    bool IsEqual(const CRuleList& other) const;

    // Add-twice test: index of the first rule with the same condition
    // (CRule::SameCondition), or -1.
    int FindSameCondition(const CRule& rule) const;
    // The rule editor's check before adding `rule`: when a rule with the same
    // condition exists, shows "This rule has already been defined. It cannot
    // be added twice." (OK only) and returns true; the rule must not be added.
    bool RefuseAddTwice(const CRule& rule) const;

    // Delete rule, as the Triggers dialog runs it on the rule at `index` for
    // `editedHost` (the dialog's working copy). Names the other session hosts
    // (by name) that have triggers for the rule, asks Yes/No through
    // platform::Prompt() and on Yes removes every trigger of the rule from
    // every host in `sessionHosts` and from `editedHost`, then the rule
    // itself. Returns true when the rule was deleted; false for No or a bad
    // position. The question is asked without holding the lock (a trigger
    // thread looking its rule up must not wait on a dialog), so call it
    // without holding the lock; the removal takes it. Removing triggers of a
    // running host only asks their threads to quit.
    bool DeleteRule(int index, const CRuleHost& editedHost,
                    std::span<const CRuleHost> sessionHosts);

private:
    std::recursive_mutex m_ownLock;
    void Changed() { m_nGeneration.fetch_add(1, std::memory_order_release); }

    std::recursive_mutex& m_lock;
    std::vector<CRule> m_aRules;
    std::atomic<std::uint64_t> m_nGeneration{1};
};
