/*
 * Turns the numbers a rule is entered with into its derived fields and texts, and keeps the
 * session's rule list behind a recursive lock. CRule::Set converts value, unit and duration into a
 * saturating 64-bit threshold in base units, seconds, an identifier and a text. DeriveClear then
 * fills the clear fields, which is why SetClear must follow Set. CRuleList hands out copies only
 * and bumps a generation counter on every change. DeleteRule asks the user before taking the lock
 * and removes the triggers before the rule.
 */
#include "alerts/rule.h"

#include "alerts/trigger.h"
#include "platform/prompt.h"
#include "platform/uuid.h"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

namespace {

struct UnitInfo {
    std::string_view unit;
    std::uint64_t factor;
};

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kKilo = 1000;

// Indexed by the ValueType code, so the rows must stay in enum order 0 to 19; byte units step by
// 1024 (MB is 1048576), bit rates by 1000 (kbps is 1000).
constexpr std::array<UnitInfo, kValueTypeCount> kUnits{{
    {"", 1},
    {"%", 1},
    {"B", 1},
    {"kB", kKiB},
    {"MB", kKiB* kKiB},
    {"GB", kKiB* kKiB* kKiB},
    {"TB", kKiB* kKiB* kKiB* kKiB},
    {"PB", kKiB* kKiB* kKiB* kKiB* kKiB},
    {"B/s", 1},
    {"kB/s", kKiB},
    {"MB/s", kKiB* kKiB},
    {"GB/s", kKiB* kKiB* kKiB},
    {"TB/s", kKiB* kKiB* kKiB* kKiB},
    {"PB/s", kKiB* kKiB* kKiB* kKiB* kKiB},
    {"bps", 1},
    {"kbps", kKilo},
    {"Mbps", kKilo* kKilo},
    {"Gbps", kKilo* kKilo* kKilo},
    {"Tbps", kKilo* kKilo* kKilo* kKilo},
    {"Pbps", kKilo* kKilo* kKilo* kKilo* kKilo},
}};

constexpr std::array<std::string_view, kCounterTypeCount> kCounterWords{
    "'Load'", "'Processes'", "'Threads'",  "'Read'",    "'Write'", "'Free'",
    "'Used'", "'Pages/s'",   "'Pagefile'", "'Receive'", "'Send'",  "'Link'",
};

// The unit choices UnitsOffered returns, in ascending code order; static arrays, so the spans over
// them stay valid.
constexpr ValueType kUnitsPercent[] = {VT_PERCENT};
constexpr ValueType kUnitsCount[] = {VT_NONE};
constexpr ValueType kUnitsRate[] = {VT_PERCENT, VT_B_S,  VT_KB_S, VT_MB_S,
                                    VT_GB_S,    VT_TB_S, VT_PB_S};
constexpr ValueType kUnitsFree[] = {VT_PERCENT, VT_B, VT_KB, VT_MB, VT_GB, VT_TB, VT_PB};
constexpr ValueType kUnitsBytes[] = {VT_B, VT_KB, VT_MB, VT_GB, VT_TB, VT_PB};
constexpr ValueType kUnitsBits[] = {VT_BPS, VT_KBPS, VT_MBPS, VT_GBPS, VT_TBPS, VT_PBPS};

bool ValidValueType(ValueType type)
{
    return type >= 0 && type < kValueTypeCount;
}

// The signed test comes first, so a negative index never converts to a huge size_t.
bool ValidIndex(int index, std::size_t count)
{
    return index >= 0 && static_cast<std::size_t>(index) < count;
}

} // namespace

std::string_view CounterWord(CounterType counter)
{
    if (counter < 0 || counter >= kCounterTypeCount)
        return {};
    return kCounterWords[static_cast<std::size_t>(counter)];
}

std::string_view ValueTypeUnit(ValueType type)
{
    return ValidValueType(type) ? kUnits[static_cast<std::size_t>(type)].unit : std::string_view{};
}

std::uint64_t ValueTypeFactor(ValueType type)
{
    // Falls back to 1, not 0, so ThresholdOf can divide by the factor and an unknown unit keeps
    // the entered number.
    return ValidValueType(type) ? kUnits[static_cast<std::size_t>(type)].factor : 1;
}

std::int64_t DurationTypeFactor(DurationType type)
{
    // Every code other than minutes and hours, unknown ones included, counts as seconds.
    switch (type) {
    case DT_MINUTES:
        return 60;
    case DT_HOURS:
        return 3600;
    default:
        return 1;
    }
}

std::span<const ValueType> UnitsOffered(CounterType counter)
{
    switch (counter) {
    case CT_LOAD:
    case CT_PAGEFILE:
        return kUnitsPercent;
    case CT_PROCESSES:
    case CT_THREADS:
    case CT_PAGES:
        return kUnitsCount;
    case CT_READ:
    case CT_WRITE:
    case CT_RECEIVE:
    case CT_SEND:
        return kUnitsRate;
    case CT_FREE:
        return kUnitsFree;
    case CT_USED:
        return kUnitsBytes;
    case CT_LINK:
        return kUnitsBits;
    }
    // Reached for a counter code the switch does not name; the editor then gets no unit.
    return {};
}

namespace {

// Singular only for exactly 1, so 0 and negative durations read as plural.
std::string_view DurationWord(std::int32_t duration, DurationType durationType)
{
    switch (durationType) {
    case DT_MINUTES:
        return duration == 1 ? "minute" : "minutes";
    case DT_HOURS:
        return duration == 1 ? "hour" : "hours";
    default: // unknown codes are counted in seconds, so they read as seconds
        return duration == 1 ? "second" : "seconds";
    }
}

// The entered value taken as unsigned 32-bit times the unit's factor, held at
// UINT64_MAX instead of wrapping.
std::uint64_t ThresholdOf(std::int32_t value, ValueType valueType)
{
    // Through uint32, so -1 becomes 4294967295 instead of sign-extending to nearly 2^64.
    const std::uint64_t entered = static_cast<std::uint32_t>(value);
    const std::uint64_t factor = ValueTypeFactor(valueType);
    // Overflow test by division: for PB the factor is 2^50, so any entry above 2^64 / 2^50 = 16384
    // (say 20000 PB) saturates; 500 kB gives 500 * 1024 = 512000.
    return entered > std::numeric_limits<std::uint64_t>::max() / factor
               ? std::numeric_limits<std::uint64_t>::max()
               : entered * factor;
}

} // namespace

std::string RuleText(CounterType counter, std::int32_t direction, std::int32_t value,
                     ValueType valueType, std::int32_t duration, DurationType durationType)
{
    // A direction other than above or below leaves the word empty, so the text then has two spaces
    // after "is".
    std::string_view directionWord;
    if (direction == RD_ABOVE)
        directionWord = "above";
    else if (direction == RD_BELOW)
        directionWord = "below";

    const std::string_view durationWord = DurationWord(duration, durationType);

    // E.g. CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 5, DT_SECONDS gives "Trigger when 'Load' is above
    // 90% for 5 seconds"; the unit follows the number with no space.
    std::string text = "Trigger when ";
    text += CounterWord(counter);
    text += " is ";
    text += directionWord;
    text += ' ';
    text += std::to_string(value);
    text += ValueTypeUnit(valueType);
    text += " for ";
    text += std::to_string(duration);
    text += ' ';
    text += durationWord;
    return text;
}

// ---------------------------------------------------------------------------
// CRule

CRule::CRule() : m_strId(platform::NewUuid()) {}

void CRule::Set(ResourceType resourceType, CounterType counter, std::int32_t direction,
                std::int32_t value, ValueType valueType, std::int32_t duration,
                DurationType durationType, std::string_view id)
{
    m_nResourceType = resourceType;
    m_nCounter = counter;
    m_nDirection = direction;
    m_nValue = value;
    m_nValueType = valueType;
    m_nDuration = duration;
    m_nDurationType = durationType;

    m_nThreshold = ThresholdOf(value, valueType);
    // Widened to 64 bits before the multiply, so even INT32_MAX hours fits; 5 minutes gives 300.
    m_nDurationSeconds = std::int64_t{duration} * DurationTypeFactor(durationType);

    // A non-empty id keeps the identifier of a loaded or edited rule, so triggers naming it still
    // find it.
    m_strId = id.empty() ? platform::NewUuid() : std::string(id);
    m_strText = RuleText(counter, direction, value, valueType, duration, durationType);
    // Runs last, after the new threshold and unit are set: a clear condition already present is
    // kept and re-derived in the new unit; otherwise the clear fields mirror the new firing ones.
    DeriveClear();
}

void CRule::SetClear(std::int32_t value, std::int32_t duration, DurationType durationType)
{
    // With the unit from Set, a clear value of 75 at VT_PERCENT derives 75, and 2 minutes derive
    // 120 seconds.
    m_bClear = true;
    m_nClearValue = value;
    m_nClearDuration = duration;
    m_nClearDurationType = durationType;
    DeriveClear();
}

void CRule::RemoveClear()
{
    // The entered clear fields go back to their defaults too, so operator== finds a removed clear
    // condition equal to one never set.
    m_bClear = false;
    m_nClearValue = 0;
    m_nClearDuration = 0;
    m_nClearDurationType = DT_SECONDS;
    DeriveClear();
}

void CRule::DeriveClear()
{
    if (!m_bClear) {
        m_nClearThreshold = m_nThreshold;
        m_nClearDurationSeconds = m_nDurationSeconds;
        return;
    }
    // The clear value shares the rule's unit, so it gets the same uint32 cast and saturating
    // multiply as the threshold.
    m_nClearThreshold = ThresholdOf(m_nClearValue, m_nValueType);
    m_nClearDurationSeconds =
        std::int64_t{m_nClearDuration} * DurationTypeFactor(m_nClearDurationType);
}

std::string ClearText(const CRule& rule)
{
    if (!rule.m_bClear)
        return {};
    std::string text = "clear when ";
    // The inverse of the firing comparison, inclusive of the value; an unknown direction adds no
    // words.
    if (rule.m_nDirection == RD_ABOVE)
        text += "at or below ";
    else if (rule.m_nDirection == RD_BELOW)
        text += "at or above ";
    text += std::to_string(rule.m_nClearValue);
    text += ValueTypeUnit(rule.m_nValueType);
    text += " for ";
    text += std::to_string(rule.m_nClearDuration);
    text += ' ';
    text += DurationWord(rule.m_nClearDuration, rule.m_nClearDurationType);
    return text;
}

bool CRule::operator==(const CRule& other) const
{
    // Only the identifier and entered fields; the text, thresholds and second counts follow from
    // them.
    return m_strId == other.m_strId && m_nResourceType == other.m_nResourceType &&
           m_nCounter == other.m_nCounter && m_nDirection == other.m_nDirection &&
           m_nValue == other.m_nValue && m_nValueType == other.m_nValueType &&
           m_nDuration == other.m_nDuration && m_nDurationType == other.m_nDurationType &&
           m_bClear == other.m_bClear && m_nClearValue == other.m_nClearValue &&
           m_nClearDuration == other.m_nClearDuration &&
           m_nClearDurationType == other.m_nClearDurationType;
}

bool CRule::SameCondition(const CRule& other) const
{
    return m_nResourceType == other.m_nResourceType && m_nCounter == other.m_nCounter &&
           m_nDirection == other.m_nDirection && m_nThreshold == other.m_nThreshold &&
           m_nDurationSeconds == other.m_nDurationSeconds;
}

// ---------------------------------------------------------------------------
// CRuleList

CRuleList::CRuleList() : m_lock(m_ownLock) {}

CRuleList::CRuleList(std::recursive_mutex& lock) : m_lock(lock) {}

int CRuleList::GetCount() const
{
    std::lock_guard guard(m_lock);
    return static_cast<int>(m_aRules.size());
}

std::optional<CRule> CRuleList::RuleAt(int index) const
{
    std::lock_guard guard(m_lock);
    if (!ValidIndex(index, m_aRules.size()))
        return std::nullopt;
    // A copy, so it stays valid after the lock is released and the list changes.
    return m_aRules[static_cast<std::size_t>(index)];
}

int CRuleList::Find(std::string_view id) const
{
    std::lock_guard guard(m_lock);
    for (std::size_t i = 0; i < m_aRules.size(); ++i) {
        if (m_aRules[i].m_strId == id)
            return static_cast<int>(i);
    }
    return -1;
}

std::optional<CRule> CRuleList::RuleById(std::string_view id) const
{
    std::lock_guard guard(m_lock);
    for (const CRule& rule : m_aRules) {
        if (rule.m_strId == id)
            return rule;
    }
    return std::nullopt;
}

std::vector<CRule> CRuleList::Snapshot() const
{
    std::lock_guard guard(m_lock);
    return m_aRules;
}

int CRuleList::Add(const CRule& rule)
{
    std::lock_guard guard(m_lock);
    m_aRules.push_back(rule);
    // Every change calls Changed() while it still holds the lock, so the generation moves with the
    // list.
    Changed();
    return 0;
}

int CRuleList::Add(ResourceType resourceType, CounterType counter, std::int32_t direction,
                   std::int32_t value, ValueType valueType, std::int32_t duration,
                   DurationType durationType, std::string_view id)
{
    // The rule is built, identifier and text included, before the lock is taken; the lock covers
    // only the append.
    CRule rule;
    rule.Set(resourceType, counter, direction, value, valueType, duration, durationType, id);
    std::lock_guard guard(m_lock);
    m_aRules.push_back(std::move(rule));
    Changed();
    return 0;
}

int CRuleList::Replace(int index, const CRule& rule)
{
    std::lock_guard guard(m_lock);
    if (!ValidIndex(index, m_aRules.size()))
        return -1;
    m_aRules[static_cast<std::size_t>(index)] = rule;
    Changed();
    return 0;
}

int CRuleList::Remove(int index)
{
    std::lock_guard guard(m_lock);
    if (!ValidIndex(index, m_aRules.size()))
        return -1;
    // Later rules move up one place, so positions held elsewhere past index shift by one.
    m_aRules.erase(m_aRules.begin() + index);
    Changed();
    return 0;
}

void CRuleList::Assign(std::vector<CRule> rules)
{
    std::lock_guard guard(m_lock);
    m_aRules = std::move(rules);
    Changed();
}

bool CRuleList::IsEqual(const CRuleList& other) const
{
    // Two snapshots: never hold two lists' locks at once.
    return Snapshot() == other.Snapshot();
}

int CRuleList::FindSameCondition(const CRule& rule) const
{
    std::lock_guard guard(m_lock);
    for (std::size_t i = 0; i < m_aRules.size(); ++i) {
        if (m_aRules[i].SameCondition(rule))
            return static_cast<int>(i);
    }
    return -1;
}

bool CRuleList::RefuseAddTwice(const CRule& rule) const
{
    // FindSameCondition takes and releases the lock itself, so the message box below is shown
    // without it.
    if (FindSameCondition(rule) < 0)
        return false;
    platform::Prompt().Ask(std::string(kTextRuleDefinedTwice), platform::MB_OK);
    return true;
}

bool CRuleList::DeleteRule(int index, const CRuleHost& editedHost,
                           std::span<const CRuleHost> sessionHosts)
{
    // Copied before the question: its identifier finds the rule and its triggers again after the
    // dialog, even if the list has changed.
    const std::optional<CRule> rule = RuleAt(index);
    if (!rule)
        return false;

    // Host lists change on the user-interface thread only, which is the one
    // running this, so they can be read here without the lock.
    std::string users;
    for (const CRuleHost& host : sessionHosts) {
        // The edited host is skipped by name, so it is not listed as another user.
        if (host.strName != editedHost.strName && host.pTriggers &&
            TriggersUseRule(*host.pTriggers, rule->m_strId)) {
            users += host.strName;
            users += '\n';
        }
    }
    // Drops the trailing newline; with no users, find_last_not_of gives npos, npos + 1 wraps to 0
    // and the string stays empty.
    users.erase(users.find_last_not_of(" \t\n\r\v\f") + 1);

    std::string question;
    if (!users.empty()) {
        question += kTextRuleUsedByHosts;
        question += "\n\n";
        question += users;
        question += "\n\n";
    }
    question += kTextRuleDeleteQuestion;
    // Any answer other than Yes leaves the list and every trigger untouched.
    if (platform::Prompt().Ask(question, platform::MB_YESNO | platform::MB_ICONQUESTION) !=
        platform::IDYES)
        return false;

    // Triggers first, then the rule: a trigger never outlives its rule in a
    // consistent state of the session.
    std::lock_guard guard(m_lock);
    // No host is skipped by name here, so a session host with the edited host's name is cleaned as
    // well.
    for (const CRuleHost& host : sessionHosts) {
        if (host.pTriggers)
            RemoveTriggersOfRule(*host.pTriggers, rule->m_strId);
    }
    if (editedHost.pTriggers)
        RemoveTriggersOfRule(*editedHost.pTriggers, rule->m_strId);
    // The position was read before the question; should the list have changed
    // meanwhile, the rule is found again by its identifier.
    int position = index;
    if (!ValidIndex(position, m_aRules.size()) ||
        m_aRules[static_cast<std::size_t>(position)].m_strId != rule->m_strId)
        position = Find(rule->m_strId);
    // A rule removed meanwhile gives -1: nothing is erased, yet its triggers are gone and true is
    // returned.
    if (position >= 0) {
        m_aRules.erase(m_aRules.begin() + position);
        Changed();
    }
    return true;
}
