/*
 * Tests CRule, which turns an entered value, unit, duration and duration unit into a threshold in
 * base units, a duration in seconds and a sentence, and CRuleList, which holds rules under
 * identifiers. Conversion tests are table-driven: byte units scale by powers of 1024, bit-rate
 * units by powers of 1000, unknown codes fall back to factor 1 or to seconds, and products beyond
 * 64 bits clamp. The list tests cover lookup, replace, remove, order-sensitive equality, refusing
 * a rule whose base-unit meaning already exists, and deleting a rule. Deletion is confirmed
 * through CScriptedPrompt and also removes that rule's triggers from every host list and from the
 * dialog's working copy.
 */
#include "alerts/rule.h"
#include "alerts/trigger.h"
#include "support/scriptedprompt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

using namespace platform;

namespace {

// Builds a rule through Set, which fills the derived fields. An empty id makes Set generate a
// fresh identifier, as DefaultAndIdentifiers checks.
CRule MakeRule(ResourceType type, CounterType counter, std::int32_t direction, std::int32_t value,
               ValueType valueType, std::int32_t duration, DurationType durationType,
               std::string_view id = {})
{
    CRule rule;
    rule.Set(type, counter, direction, value, valueType, duration, durationType, id);
    return rule;
}

} // namespace

TEST(RuleConversion, ThresholdInBaseUnitsForEveryValueType)
{
    // K is the binary step used by byte and byte-per-second units. Bit-rate units step by 1000
    // instead, so 1 kB gives 1024 while 2 kbps gives 2'000, and 10 MB/s is 10 * 1024 * 1024 =
    // 10'485'760.
    constexpr std::uint64_t K = 1024;
    const struct {
        std::int32_t value;
        std::int32_t type;
        const char* unit;
        std::uint64_t threshold;
    } cases[] = {
        {40, VT_NONE, "", 40},
        {80, VT_PERCENT, "%", 80},
        {5, VT_B, "B", 5},
        {1, VT_KB, "kB", K},
        {3, VT_MB, "MB", 3 * K * K},
        {2, VT_GB, "GB", 2 * K * K * K},
        {1, VT_TB, "TB", K * K * K * K},
        {1, VT_PB, "PB", K * K * K * K * K},
        {7, VT_B_S, "B/s", 7},
        {500, VT_KB_S, "kB/s", 500 * K},
        {10, VT_MB_S, "MB/s", 10'485'760},
        {1, VT_GB_S, "GB/s", K * K * K},
        {1, VT_TB_S, "TB/s", K * K * K * K},
        {1, VT_PB_S, "PB/s", K * K * K * K * K},
        {9, VT_BPS, "bps", 9},
        {2, VT_KBPS, "kbps", 2'000},
        {10, VT_MBPS, "Mbps", 10'000'000},
        {1, VT_GBPS, "Gbps", 1'000'000'000},
        {1, VT_TBPS, "Tbps", 1'000'000'000'000},
        {3, VT_PBPS, "Pbps", 3'000'000'000'000'000},
        // Unknown codes: no unit, factor 1.
        {6, 20, "", 6},
        {6, -1, "", 6},
        // A negative value is taken as unsigned 32-bit.
        {-1, VT_PERCENT, "%", 4'294'967'295},
        {-2, VT_KB, "kB", 4'294'967'294ULL * K},
        // Products beyond 64 bits stay at the top instead of wrapping to small
        // thresholds (16384 PB/s would wrap to 0).
        {16384, VT_PB_S, "PB/s", std::numeric_limits<std::uint64_t>::max()},
        {-1, VT_PBPS, "Pbps", std::numeric_limits<std::uint64_t>::max()},
    };
    // Every row uses the same network receive rule, so only the value and unit vary. For example,
    // -2 kB reads as 4'294'967'294 and times 1024 still fits in 64 bits. By contrast, -1 Pbps is
    // about 4.29e9 * 1e15, beyond 64 bits, so it clamps to the maximum.
    for (const auto& c : cases) {
        const auto type = static_cast<ValueType>(c.type);
        const CRule rule = MakeRule(RT_NET, CT_RECEIVE, RD_ABOVE, c.value, type, 1, DT_SECONDS);
        // The streamed value and type name the failing row.
        EXPECT_EQ(rule.m_nThreshold, c.threshold) << c.value << " unit " << c.type;
        // ValueTypeUnit gives the suffix written after the number in rule text; unknown codes give
        // an empty string.
        EXPECT_EQ(ValueTypeUnit(type), c.unit) << c.type;
    }
}

TEST(RuleConversion, DurationInSeconds)
{
    const struct {
        std::int32_t duration;
        std::int32_t type;
        std::int64_t seconds;
    } cases[] = {
        {5, DT_SECONDS, 5},
        {3, DT_MINUTES, 180},
        {2, DT_HOURS, 7200},
        {0, DT_HOURS, 0},
        {-2, DT_MINUTES, -120},
        {std::numeric_limits<std::int32_t>::max(), DT_HOURS, 2'147'483'647LL * 3600},
        {7, 3, 7}, // unknown unit counts as seconds
    };
    // Minutes multiply by 60 and hours by 3600 into signed 64-bit seconds. INT32_MAX hours needs
    // 64 bits (about 7.7e12 seconds). Negative durations stay negative, unlike values, which are
    // read as unsigned.
    for (const auto& c : cases) {
        const CRule rule = MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, c.duration,
                                    static_cast<DurationType>(c.type));
        EXPECT_EQ(rule.m_nDurationSeconds, c.seconds) << c.duration << " type " << c.type;
    }
}

TEST(RuleText, WordsUnitsAndSingularPlural)
{
    const struct {
        std::int32_t counter;
        std::int32_t direction;
        std::int32_t value;
        std::int32_t valueType;
        std::int32_t duration;
        std::int32_t durationType;
        const char* text;
    } cases[] = {
        {CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 5, DT_MINUTES,
         "Trigger when 'Load' is above 80% for 5 minutes"},
        {CT_RECEIVE, RD_ABOVE, 500, VT_KB_S, 1, DT_HOURS,
         "Trigger when 'Receive' is above 500kB/s for 1 hour"},
        {CT_PROCESSES, RD_BELOW, 40, VT_NONE, 1, DT_SECONDS,
         "Trigger when 'Processes' is below 40 for 1 second"},
        {CT_THREADS, RD_ABOVE, 2000, VT_NONE, 0, DT_SECONDS,
         "Trigger when 'Threads' is above 2000 for 0 seconds"},
        {CT_READ, RD_ABOVE, 3, VT_MB_S, 1, DT_MINUTES,
         "Trigger when 'Read' is above 3MB/s for 1 minute"},
        {CT_WRITE, RD_ABOVE, 50, VT_PERCENT, 2, DT_HOURS,
         "Trigger when 'Write' is above 50% for 2 hours"},
        {CT_FREE, RD_BELOW, 10, VT_GB, 30, DT_SECONDS,
         "Trigger when 'Free' is below 10GB for 30 seconds"},
        {CT_USED, RD_ABOVE, 1, VT_TB, 2, DT_SECONDS,
         "Trigger when 'Used' is above 1TB for 2 seconds"},
        {CT_PAGES, RD_ABOVE, 100, VT_NONE, 10, DT_SECONDS,
         "Trigger when 'Pages/s' is above 100 for 10 seconds"},
        {CT_PAGEFILE, RD_ABOVE, 90, VT_PERCENT, 1, DT_HOURS,
         "Trigger when 'Pagefile' is above 90% for 1 hour"},
        {CT_SEND, RD_ABOVE, 2, VT_PB_S, 0, DT_MINUTES,
         "Trigger when 'Send' is above 2PB/s for 0 minutes"},
        {CT_LINK, RD_BELOW, 100, VT_MBPS, 0, DT_HOURS,
         "Trigger when 'Link' is below 100Mbps for 0 hours"},
        {CT_LINK, RD_BELOW, 1, VT_PBPS, 1, DT_SECONDS,
         "Trigger when 'Link' is below 1Pbps for 1 second"},
        // Negative numbers print signed; -1 is not "1".
        {CT_LOAD, RD_BELOW, -5, VT_PERCENT, -1, DT_MINUTES,
         "Trigger when 'Load' is below -5% for -1 minutes"},
        // Unknown counter, direction and unit print nothing; unknown duration
        // units count and read as seconds.
        {12, 2, 7, 20, 1, 9, "Trigger when  is  7 for 1 second"},
    };
    // The expected sentence takes the form "Trigger when '<counter>' is <direction> <value><unit>
    // for <n> <unit word>". The unit word is singular for 1 and plural for 0, -1 and every other
    // count. Counter names depend on the counter alone, since each row uses RT_CPU. The last row
    // shows that empty pieces keep their surrounding spaces, giving two spaces in a row.
    for (const auto& c : cases) {
        const CRule rule = MakeRule(RT_CPU, static_cast<CounterType>(c.counter), c.direction,
                                    c.value, static_cast<ValueType>(c.valueType), c.duration,
                                    static_cast<DurationType>(c.durationType));
        EXPECT_EQ(rule.m_strText, c.text);
    }
}

TEST(RuleUnits, OfferedPerCounter)
{
    using V = std::vector<ValueType>;
    // Each expected list is in offer order: rate counters get percent and then byte rates, size
    // counters get byte sizes, Free gets percent plus sizes, Link gets bit rates, and plain counts
    // get only VT_NONE.
    const V rate{VT_PERCENT, VT_B_S, VT_KB_S, VT_MB_S, VT_GB_S, VT_TB_S, VT_PB_S};
    const V bytes{VT_B, VT_KB, VT_MB, VT_GB, VT_TB, VT_PB};
    V free{VT_PERCENT};
    free.insert(free.end(), bytes.begin(), bytes.end());
    const struct {
        CounterType counter;
        V units;
    } cases[] = {
        {CT_LOAD, {VT_PERCENT}},
        {CT_PROCESSES, {VT_NONE}},
        {CT_THREADS, {VT_NONE}},
        {CT_READ, rate},
        {CT_WRITE, rate},
        {CT_FREE, free},
        {CT_USED, bytes},
        {CT_PAGES, {VT_NONE}},
        {CT_PAGEFILE, {VT_PERCENT}},
        {CT_RECEIVE, rate},
        {CT_SEND, rate},
        {CT_LINK, {VT_BPS, VT_KBPS, VT_MBPS, VT_GBPS, VT_TBPS, VT_PBPS}},
        {static_cast<CounterType>(12), {}},
    };
    for (const auto& c : cases) {
        const auto offered = UnitsOffered(c.counter);
        // The offered sequence is copied into a vector, so both order and contents are compared;
        // an unknown counter offers none.
        EXPECT_EQ(V(offered.begin(), offered.end()), c.units) << c.counter;
    }
}

TEST(Rule, DefaultAndIdentifiers)
{
    const CRule a;
    const CRule b;
    EXPECT_EQ(a.m_nResourceType, RT_CPU);
    EXPECT_EQ(a.m_nCounter, CT_LOAD);
    EXPECT_EQ(a.m_nDirection, RD_ABOVE);
    EXPECT_EQ(a.m_nValue, 0);
    EXPECT_EQ(a.m_nValueType, VT_NONE);
    EXPECT_EQ(a.m_nDuration, 0);
    EXPECT_EQ(a.m_nDurationType, DT_SECONDS);
    EXPECT_EQ(a.m_nThreshold, 0u);
    EXPECT_EQ(a.m_nDurationSeconds, 0);
    EXPECT_TRUE(a.m_strText.empty());
    // A default identifier must be lowercase hex in 8-4-4-4-12 groups (36 characters with
    // hyphens), and two default rules must get different ones.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a.m_strId, uuid)) << a.m_strId;
    EXPECT_NE(a.m_strId, b.m_strId);

    // Set keeps a given identifier (an edited rule keeps its triggers) and
    // makes a new one for an empty text.
    CRule edited = a;
    // The copy keeps a's identifier until Set is called with an empty one.
    edited.Set(RT_DISK, CT_FREE, RD_BELOW, 10, VT_PERCENT, 1, DT_MINUTES, a.m_strId);
    EXPECT_EQ(edited.m_strId, a.m_strId);
    edited.Set(RT_DISK, CT_FREE, RD_BELOW, 10, VT_PERCENT, 1, DT_MINUTES, "");
    EXPECT_NE(edited.m_strId, a.m_strId);
    EXPECT_TRUE(std::regex_match(edited.m_strId, uuid)) << edited.m_strId;
}

TEST(Rule, EqualityComparesIdentifierAndEnteredNumbers)
{
    // Equality compares the identifier exactly, case included, and each entered field. The derived
    // text and threshold follow from those fields, so the copy matches them too. 512000 B/s equals
    // 500 kB/s (500 * 1024), and 60 minutes equals 1 hour, yet both rules differ here, unlike in
    // RefuseAddTwice, which compares base units.
    const CRule base = MakeRule(RT_NET, CT_RECEIVE, RD_ABOVE, 500, VT_KB_S, 1, DT_HOURS, "id-1");
    const CRule copy = base; // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy, base);
    EXPECT_EQ(copy.m_strText, base.m_strText);
    EXPECT_EQ(copy.m_nThreshold, base.m_nThreshold);

    const CRule differing[] = {
        MakeRule(RT_NET, CT_RECEIVE, RD_ABOVE, 500, VT_KB_S, 1, DT_HOURS, "ID-1"),
        MakeRule(RT_CPU, CT_RECEIVE, RD_ABOVE, 500, VT_KB_S, 1, DT_HOURS, "id-1"),
        MakeRule(RT_NET, CT_SEND, RD_ABOVE, 500, VT_KB_S, 1, DT_HOURS, "id-1"),
        MakeRule(RT_NET, CT_RECEIVE, RD_BELOW, 500, VT_KB_S, 1, DT_HOURS, "id-1"),
        MakeRule(RT_NET, CT_RECEIVE, RD_ABOVE, 501, VT_KB_S, 1, DT_HOURS, "id-1"),
        // Same threshold in base units, different entered numbers.
        MakeRule(RT_NET, CT_RECEIVE, RD_ABOVE, 512000, VT_B_S, 1, DT_HOURS, "id-1"),
        MakeRule(RT_NET, CT_RECEIVE, RD_ABOVE, 500, VT_KB_S, 60, DT_MINUTES, "id-1"),
        MakeRule(RT_NET, CT_RECEIVE, RD_ABOVE, 500, VT_KB_S, 2, DT_HOURS, "id-1"),
    };
    for (const CRule& other : differing)
        EXPECT_FALSE(other == base) << other.m_strText << " / " << other.m_strId;
}

// A small session: the rule list and a few hosts' trigger lists.
class RuleListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixed ids let tests refer to rules by name. Positions are 0 for load, 1 for free and 2
        // for threads.
        m_rules.Add(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 5, DT_MINUTES, "rule-load");
        m_rules.Add(RT_DISK, CT_FREE, RD_BELOW, 1, VT_KB, 1, DT_MINUTES, "rule-free");
        m_rules.Add(RT_CPU, CT_THREADS, RD_ABOVE, 900, VT_NONE, 10, DT_SECONDS, "rule-threads");
    }

    CRuleList m_rules;
};

TEST_F(RuleListTest, ListOperations)
{
    EXPECT_EQ(m_rules.GetCount(), 3);
    // Find gives the position, or -1 for an id that does not match exactly. RuleById and RuleAt
    // give a result that tests false for an unknown id and for a position past either end.
    EXPECT_EQ(m_rules.Find("rule-free"), 1);
    EXPECT_EQ(m_rules.Find("RULE-FREE"), -1);
    EXPECT_EQ(m_rules.Find("missing"), -1);
    ASSERT_TRUE(m_rules.RuleById("rule-threads"));
    EXPECT_EQ(m_rules.RuleById("rule-threads")->m_strText,
              "Trigger when 'Threads' is above 900 for 10 seconds");
    EXPECT_FALSE(m_rules.RuleById("missing"));
    EXPECT_FALSE(m_rules.RuleAt(3));
    EXPECT_FALSE(m_rules.RuleAt(-1));

    // Add from fields without an identifier makes one.
    EXPECT_EQ(m_rules.Add(RT_NET, CT_LINK, RD_BELOW, 100, VT_MBPS, 0, DT_SECONDS, ""), 0);
    ASSERT_EQ(m_rules.GetCount(), 4);
    EXPECT_EQ(m_rules.RuleAt(3)->m_strId.size(), 36u);

    // Replace keeps the identifier that the edited copy carries.
    CRule edited = *m_rules.RuleAt(0);
    edited.Set(RT_CPU, CT_LOAD, RD_ABOVE, 95, VT_PERCENT, 1, DT_MINUTES, edited.m_strId);
    EXPECT_EQ(m_rules.Replace(0, edited), 0);
    EXPECT_EQ(m_rules.RuleAt(0)->m_strId, "rule-load");
    EXPECT_EQ(m_rules.RuleAt(0)->m_strText, "Trigger when 'Load' is above 95% for 1 minute");
    // Replace and Remove report 0 on success and -1 for a position outside the list; 4 is past the
    // four rules.
    EXPECT_EQ(m_rules.Replace(4, edited), -1);

    // Remove closes the gap.
    EXPECT_EQ(m_rules.Remove(1), 0);
    // After one removal, three rules remain, so position 3 is already out of range.
    EXPECT_EQ(m_rules.Remove(3), -1);
    ASSERT_EQ(m_rules.GetCount(), 3);
    EXPECT_EQ(m_rules.RuleAt(1)->m_strId, "rule-threads");
    EXPECT_EQ(m_rules.Find("rule-threads"), 1);
}

TEST_F(RuleListTest, EqualityFollowsOrderAndContent)
{
    CRuleList other;
    // Snapshot yields a vector copy of the rules and Assign replaces the list's contents with one.
    // IsEqual compares position by position, so swapping the first two rules or dropping the last
    // breaks equality.
    other.Assign(m_rules.Snapshot());
    EXPECT_TRUE(m_rules.IsEqual(other));

    std::vector<CRule> reordered = m_rules.Snapshot();
    std::swap(reordered[0], reordered[1]);
    other.Assign(reordered);
    EXPECT_FALSE(m_rules.IsEqual(other));

    other.Assign(m_rules.Snapshot());
    other.Remove(2);
    EXPECT_FALSE(m_rules.IsEqual(other));
}

TEST_F(RuleListTest, CallableUnderTheOwnersLock)
{
    std::recursive_mutex sessionLock;
    // The list is given the owner's recursive mutex, and this thread holds that mutex before
    // calling Add. The test expects Add to succeed anyway, which a recursive mutex allows for the
    // holding thread.
    CRuleList shared(sessionLock);
    // The owner holding its lock (e.g. while opening a file) can still add.
    std::lock_guard guard(sessionLock);
    EXPECT_EQ(shared.Add(*m_rules.RuleAt(0)), 0);
    EXPECT_EQ(shared.GetCount(), 1);
}

TEST_F(RuleListTest, AddTwiceComparesBaseUnits)
{
    const struct {
        CRule rule;
        bool refused;
    } cases[] = {
        // Free below 1 kB for 1 minute, written differently.
        {MakeRule(RT_DISK, CT_FREE, RD_BELOW, 1024, VT_B, 60, DT_SECONDS), true},
        {MakeRule(RT_DISK, CT_FREE, RD_BELOW, 1, VT_KB, 1, DT_MINUTES), true},
        // Load above 80% for 5 minutes = 300 seconds.
        {MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 300, DT_SECONDS), true},
        {MakeRule(RT_DISK, CT_FREE, RD_ABOVE, 1, VT_KB, 1, DT_MINUTES), false},
        {MakeRule(RT_DISK, CT_FREE, RD_BELOW, 1025, VT_B, 1, DT_MINUTES), false},
        {MakeRule(RT_DISK, CT_FREE, RD_BELOW, 1, VT_KB, 61, DT_SECONDS), false},
        {MakeRule(RT_DISK, CT_READ, RD_BELOW, 1, VT_KB, 1, DT_MINUTES), false},
        {MakeRule(RT_CPU, CT_FREE, RD_BELOW, 1, VT_KB, 1, DT_MINUTES), false},
        // The unit is not compared itself: 80 counts equal 80%.
        {MakeRule(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_NONE, 5, DT_MINUTES), true},
    };
    for (const auto& c : cases) {
        // A fresh prompt per row keeps each row's recorded questions separate.
        CScriptedPrompt prompt;
        EXPECT_EQ(m_rules.RefuseAddTwice(c.rule), c.refused) << c.rule.m_strText;
        const auto questions = prompt.Questions();
        if (c.refused) {
            ASSERT_EQ(questions.size(), 1u);
            EXPECT_EQ(questions[0].text,
                      "This rule has already been defined. It cannot be added twice.");
            // Only the button bits are checked, so the message may also carry an icon flag.
            EXPECT_EQ(questions[0].flags & MB_BUTTONMASK, MB_OK);
        } else {
            EXPECT_TRUE(questions.empty());
        }
    }

    CScriptedPrompt prompt;
    // An empty list has nothing to match, so it refuses nothing and asks nothing.
    CRuleList empty;
    EXPECT_FALSE(empty.RefuseAddTwice(*m_rules.RuleAt(0)));
    EXPECT_TRUE(prompt.Questions().empty());
}

// Delete rule on a session of three hosts plus the Triggers dialog's working
// copy of "alpha".
class DeleteRuleTest : public RuleListTest {
protected:
    // The load rule is used by alpha twice, by beta twice and by delta once; gamma uses only the
    // threads rule. m_alphaCopy is a separate vector for the dialog's working copy of alpha, so
    // deletion must reach both.
    void SetUp() override
    {
        RuleListTest::SetUp();
        // Two CPUs of alpha use the load rule.
        m_alpha = {{RT_CPU, 1, "rule-load"}, {RT_CPU, 2, "rule-load"}, {RT_DISK, 1, "rule-free"}};
        m_alphaCopy = m_alpha;
        m_beta = {{RT_DISK, 2, "rule-free"}, {RT_CPU, 0, "rule-load"}, {RT_CPU, 3, "rule-load"}};
        m_gamma = {{RT_CPU, 0, "rule-threads"}};
        m_delta = {{RT_CPU, 0, "rule-load"}};
    }

    // All four session hosts are passed, including alpha, and the edited host is passed separately
    // with its working copy. The prompt is expected to leave the edited host's name out of its
    // host list.
    bool Delete(int index)
    {
        const CRuleHost hosts[] = {
            {"alpha", &m_alpha}, {"beta", &m_beta}, {"gamma", &m_gamma}, {"delta", &m_delta}};
        // The result is true only when the rule was actually deleted.
        return m_rules.DeleteRule(index, {"alpha", &m_alphaCopy}, hosts);
    }

    std::vector<CTrigger> m_alpha, m_alphaCopy, m_beta, m_gamma, m_delta;
};

TEST_F(DeleteRuleTest, NoChangesNothing)
{
    CScriptedPrompt prompt;
    // The single confirmation is answered no, after which every list and the rule count must be
    // unchanged.
    prompt.QueueAnswer(IDNO);
    EXPECT_FALSE(Delete(0));

    const auto questions = prompt.Questions();
    // beta is named once despite having two load triggers, and gamma is absent because it does not
    // use the rule.
    ASSERT_EQ(questions.size(), 1u);
    // Each other host once, in session order; the edited host is not named.
    EXPECT_EQ(questions[0].text, "This rule is also being used by the following hosts:\n\n"
                                 "beta\ndelta\n\n"
                                 "Are you sure you want to delete the selected rule?");
    EXPECT_EQ(questions[0].flags, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(m_rules.GetCount(), 3);
    EXPECT_EQ(m_alpha.size(), 3u);
    EXPECT_EQ(m_alphaCopy.size(), 3u);
    EXPECT_EQ(m_beta.size(), 3u);
    EXPECT_EQ(m_delta.size(), 1u);
}

TEST_F(DeleteRuleTest, YesRemovesTheTriggersEverywhereThenTheRule)
{
    CScriptedPrompt prompt;
    prompt.QueueAnswer(IDYES);
    // Answering yes removes every rule-load trigger from all host lists and from the working copy,
    // then the rule itself, so rule-free moves to position 0.
    EXPECT_TRUE(Delete(0));

    EXPECT_EQ(m_rules.GetCount(), 2);
    EXPECT_EQ(m_rules.Find("rule-load"), -1);
    EXPECT_EQ(m_rules.RuleAt(0)->m_strId, "rule-free");
    const std::vector<CTrigger> freeOnAlpha{{RT_DISK, 1, "rule-free"}};
    EXPECT_EQ(m_alpha, freeOnAlpha);     // both CPUs' triggers went
    EXPECT_EQ(m_alphaCopy, freeOnAlpha); // and the dialog's copy's
    EXPECT_EQ(m_beta, (std::vector<CTrigger>{{RT_DISK, 2, "rule-free"}}));
    EXPECT_EQ(m_gamma.size(), 1u);
    // delta held only a load trigger, so it becomes empty; gamma keeps its threads trigger.
    EXPECT_TRUE(m_delta.empty());
}

TEST_F(DeleteRuleTest, RuleOfNoOtherHostAsksThePlainQuestion)
{
    CScriptedPrompt prompt;
    prompt.QueueAnswer(IDYES);
    // rule-threads is used by gamma only; deleting it while editing gamma.
    const CRuleHost hosts[] = {{"alpha", &m_alpha}, {"gamma", &m_gamma}};
    std::vector<CTrigger> gammaCopy = m_gamma;
    EXPECT_TRUE(m_rules.DeleteRule(2, {"gamma", &gammaCopy}, hosts));

    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0].text, "Are you sure you want to delete the selected rule?");
    EXPECT_TRUE(m_gamma.empty());
    EXPECT_TRUE(gammaCopy.empty());
    EXPECT_EQ(m_rules.GetCount(), 2);
    // alpha has no threads triggers, so its list is left as it was.
    EXPECT_EQ(m_alpha.size(), 3u);
}

TEST_F(DeleteRuleTest, BadPositionAsksNothing)
{
    CScriptedPrompt prompt;
    prompt.QueueAnswer(IDYES);
    // Positions 3 and -1 fall outside the three rules, so DeleteRule returns false without asking,
    // and the queued yes is never used.
    EXPECT_FALSE(Delete(3));
    EXPECT_FALSE(Delete(-1));
    EXPECT_TRUE(prompt.Questions().empty());
    EXPECT_EQ(m_rules.GetCount(), 3);
}
