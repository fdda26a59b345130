/*
 * Tests for the text formatters and the per-host value store. Tables of inputs and exact expected
 * texts drive each formatter. A fixture fills one host's current values and multi-round average
 * sums, and snapshots taken from it are checked for current, average, uptime, boot time,
 * average-period and per-process column texts. Unknown markers, unavailable resources, link speeds
 * below one byte per second and reset averages are covered, as is a writer thread resizing arrays
 * while reader threads build texts. Each case calls MakeSnapshot after its last change to the
 * fields it reads.
 */
#include "engine/format.h"
#include "engine/hostvalues.h"
#include "platform/counters/counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// One input and the exact text expected for it; the uptime table reuses it.
struct FormatRow {
    std::uint64_t value;
    const char* text;
};

// Runs every row through the formatter. The failure message names the formatter and the input, so
// a failing row among many is easy to find.
void ExpectTable(const char* name, const std::function<std::string(std::uint64_t)>& format,
                 const std::vector<FormatRow>& rows)
{
    for (const FormatRow& row : rows)
        EXPECT_EQ(format(row.value), row.text) << name << "(" << row.value << ")";
}

// The largest input, to check the top unit and the widest digit strings.
constexpr std::uint64_t kMax = UINT64_MAX;

} // namespace

TEST(Format, BasicFormatters)
{
    // Binary steps of 1024, with two decimals from kB up and a plain integer below 1024. For
    // example, 1536/1024 gives 1.50 kB. (1<<20)-1 stays in kB and rounds to 1024.00. kMax is just
    // under 16384 * 2^50 and PB is the last unit, so it rounds to 16384.00 PB.
    ExpectTable("FormatBytes", FormatBytes,
                {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.00 kB"},
                 {1536, "1.50 kB"},
                 {(1u << 20) - 1, "1024.00 kB"},
                 {1u << 20, "1.00 MB"},
                 {5ull << 30, "5.00 GB"},
                 {(1ull << 40) + (1ull << 39), "1.50 TB"},
                 {3ull << 50, "3.00 PB"},
                 {kMax, "16384.00 PB"}});
    // The same 1024 steps with one decimal; 1.5 MiB per second shows 1.5 MB/s.
    ExpectTable("FormatByteRate", FormatByteRate,
                {{0, "0 B/s"},
                 {1023, "1023 B/s"},
                 {2048, "2.0 kB/s"},
                 {(1u << 20) - 1, "1024.0 kB/s"},
                 {(1u << 20) * 3 / 2, "1.5 MB/s"},
                 {1ull << 30, "1.0 GB/s"},
                 {1ull << 40, "1.0 TB/s"},
                 {1ull << 50, "1.0 PB/s"}});
    // Decimal steps of 1000. kbps keeps one decimal, while Mbps and above are whole numbers
    // truncated, not rounded: 1999999999 gives 1 Gbps and 999999999 gives 999 Mbps. 999999 is
    // below 10^6, so it stays in kbps and rounds to 1000.0.
    ExpectTable("FormatBitRate", FormatBitRate,
                {{0, "0 bps"},
                 {999, "999 bps"},
                 {1000, "1.0 kbps"},
                 {999999, "1000.0 kbps"},
                 {1000000, "1 Mbps"},
                 {999999999, "999 Mbps"},
                 {1999999999, "1 Gbps"},
                 {10000000000, "10 Gbps"},
                 {2500000000000, "2 Tbps"},
                 {7000000000000000, "7 Pbps"}});
    ExpectTable("FormatCount", FormatCount,
                {{0, "0"}, {1234567, "1234567"}, {kMax, "18446744073709551615"}});
    ExpectTable("FormatPercent", FormatPercent, {{0, "0 %"}, {42, "42 %"}, {100, "100 %"}});
    // Digits are grouped in threes from the right, separated by spaces.
    ExpectTable("FormatGrouped", FormatGrouped,
                {{0, "0"},
                 {999, "999"},
                 {1000, "1 000"},
                 {12345, "12 345"},
                 {123456, "123 456"},
                 {1234567, "1 234 567"},
                 {kMax, "18 446 744 073 709 551 615"}});
    // 0 reads N/A and the others show a word with the number in brackets; only these values are
    // pinned, not the exact band edges above 8.
    ExpectTable("FormatPriority", FormatPriority,
                {{0, "N/A"}, {1, "Low (1)"}, {7, "Low (7)"}, {8, "Normal (8)"}, {13, "High (13)"}});
}

TEST(Format, DurationTemplates)
{
    struct Row {
        std::int64_t seconds;
        const char* templ;
        const char* text;
    };
    // %D is an unpadded day count; %H, %M and %S are two-digit remainders; %% is a literal
    // percent. For example, 7384 = 2*3600 + 3*60 + 4 gives 02:03:04. In the last row, -1 divided
    // by 86400, 3600 and 60 truncates to 0, and -1 % 60 stays -1.
    const Row rows[] = {
        {86400 + 3600 + 60 + 1, "%D:%H:%M:%S", "1:01:01:01"},
        {0, "%D:%H:%M:%S", "0:00:00:00"},
        {3 * 86400 + 23 * 3600 + 59 * 60 + 59, "%D:%H:%M:%S", "3:23:59:59"},
        {7384, "Progress [%H:%M:%S]", "Progress [02:03:04]"},
        {100 * 86400, "%D days", "100 days"},
        {5, "100%% at %S%q s%", "100% at 05 s"}, // unknown directive and lone '%' dropped
        {61, "\xC3\xA9t\xC3\xA9 %M'%S", "\xC3\xA9t\xC3\xA9 01'01"}, // multibyte text kept
        {-1, "%D:%H:%M:%S", "0:00:00:-1"},                          // truncating signed division
    };
    for (const Row& row : rows)
        EXPECT_EQ(FormatDuration(row.seconds, row.templ), row.text) << row.templ;
}

TEST(Format, UptimeAndAveragePeriod)
{
    // A unit word is singular only for exactly 1; zero takes the plural.
    const FormatRow uptime[] = {
        {3661, "0 days, 1 hour, 1 minute, 1 second"},
        {0, "0 days, 0 hours, 0 minutes, 0 seconds"},
        {2 * 86400 + 2 * 3600 + 2 * 60 + 2, "2 days, 2 hours, 2 minutes, 2 seconds"},
        {86400 + 59, "1 day, 0 hours, 0 minutes, 59 seconds"},
    };
    for (const FormatRow& row : uptime)
        EXPECT_EQ(FormatUptime(row.value), row.text);

    struct PeriodRow {
        std::int64_t seconds;
        const char* text;
    };
    // Shows the two largest units: plain seconds under 60, mins and secs under 3600, hours and
    // mins under 86400, otherwise days and hours. The unit words stay plural even for 1, as in 1
    // days, 1 hours.
    const PeriodRow periods[] = {
        {0, "Average values for last 0 seconds"},
        {59, "Average values for last 59 seconds"},
        {60, "Average values for last 1 mins, 0 secs"},
        {3599, "Average values for last 59 mins, 59 secs"},
        {3600, "Average values for last 1 hours, 0 mins"},
        {86399, "Average values for last 23 hours, 59 mins"},
        {25 * 3600, "Average values for last 1 days, 1 hours"},
        {-30, "Average values for last 0 seconds"}, // clock set back after the reset
    };
    for (const PeriodRow& row : periods)
        EXPECT_EQ(FormatAveragePeriod(row.seconds), row.text);
}

TEST(Format, LongDateIsUsEnglish)
{
    struct Row {
        std::time_t instant;
        const char* text;
    };
    const Row rows[] = {
        {1796994309, "Friday, December 11, 2026"},
        {1798934400, "Sunday, January 3, 2027"},
        {0, "Thursday, January 1, 1970"},
    };
    for (const Row& row : rows) {
        // gmtime_r breaks the instant down in UTC, so the expected texts do not depend on the
        // machine's zone.
        std::tm utc{};
        ASSERT_NE(gmtime_r(&row.instant, &utc), nullptr);
        EXPECT_EQ(FormatLongDate(utc), row.text);
    }
}

TEST(Format, BootTimeInLocalTimeWithUserTimeFormat)
{
    // Local time is UTC and the user's time format the C one ("%H:%M:%S").
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    // tzset makes the C library reread TZ after setenv. Both settings stay in force for the rest
    // of the test process.
    tzset();
    ASSERT_EQ(setenv("LC_ALL", "C", 1), 0);

    // The long date gets the time appended in brackets, in the user's time format.
    EXPECT_EQ(FormatLongDateTime(1796994309), "Friday, December 11, 2026 (13:05:09)");

    CHostValues values;
    values.m_nUpTime = 3 * 86400 + 3661;
    // Boot time is the given now minus m_nUpTime. Here now is the earlier instant plus the uptime,
    // so the text matches the one above.
    EXPECT_EQ(values.MakeSnapshot().GetBootTimeText(1796994309 + 3 * 86400 + 3661),
              "Friday, December 11, 2026 (13:05:09)");
    EXPECT_EQ(values.MakeSnapshot().GetUptimeText(), "3 days, 1 hour, 1 minute, 1 second");
}

namespace {

// One host as a round of the collector would leave it: two processors, two
// disks and two adapters besides the aggregates, averages over four rounds.
class HostValuesTest : public ::testing::Test {
protected:
    // Position 0 of each array is the aggregate and positions 1 and 2 are the two members.
    // Averages are stored as sums over m_nSampleCount rounds and divided with truncation when
    // read: 4*30+3 = 123 gives 30 after dividing by 4, and 4001/4 gives 1000 threads.
    void SetUp() override
    {
        v.m_aCpuLoad.SetValues({40, 30, 50});
        v.m_aAvgCpuLoad.SetValues({4 * 20, 4 * 10, 4 * 30 + 3}); // remainders truncate
        v.m_nProcesses = 85;
        v.m_nAvgProcesses = 4 * 80;
        v.m_nThreads = 900;
        v.m_nAvgThreads = 4 * 1000 + 1;
        v.m_aDiskRead.SetValues({2048 + 512, 2048, 512});
        v.m_aDiskReadTime.SetValues({7, 7, 0});
        v.m_aAvgDiskRead.SetValues({4 * 1024, 4 * 1024, 0});
        v.m_aAvgDiskReadTime.SetValues({4 * 3, 4 * 3, 0});
        v.m_aDiskWrite.SetValues({3u << 20, 3u << 20, 0});
        v.m_aDiskWriteTime.SetValues({12, 24, 0});
        v.m_aAvgDiskWrite.SetValues({4 * 100, 4 * 100, 0});
        v.m_aAvgDiskWriteTime.SetValues({4 * 1, 4 * 2, 0});
        v.m_aDiskFreeMB.SetValues({3072, 1024, 2048});
        v.m_aDiskFreePercent.SetValues({30, 10, 50});
        v.m_aAvgDiskFreeMB.SetValues({4 * 3072, 4 * 1024, 4 * 2048});
        v.m_aAvgDiskFreePercent.SetValues({4 * 31, 4 * 11, 4 * 51});
        v.m_nMemUsed = 1536ull << 20;
        v.m_nAvgMemUsed = 4 * (1ull << 30);
        v.m_nPagesPerSec = 17;
        v.m_nAvgPagesPerSec = 4 * 5;
        v.m_nPagefile = 12;
        v.m_nAvgPagefile = 4 * 11;
        // Link speeds are in bits per second: 1.1 Gbps for the aggregate, then 100 Mbps and 1 Gbps
        // for the two adapters.
        v.m_aNetLink.SetValues({1100000000, 100000000, 1000000000});
        v.m_aNetReceive.SetValues({1250000, 1250000, 0});
        v.m_aAvgNetReceive.SetValues({4 * 625000, 4 * 625000, 0});
        v.m_aNetSend.SetValues({12500000, 0, 12500000});
        v.m_aAvgNetSend.SetValues({4 * 1250000, 0, 4 * 1250000});
        v.m_nSampleCount = 4;
    }

    // The fixture host, built afresh for each test.
    CHostValues v;
};

// A counter type, the position in its list, and the expected current and average texts.
struct TextRow {
    CounterType type;
    int position;
    const char* current;
    const char* average;
};

void ExpectTexts(const CHostValues& host, const std::vector<TextRow>& rows)
{
    // One snapshot serves every row, so all rows read the same values.
    const CRoundSnapshot values = host.MakeSnapshot();
    for (const TextRow& row : rows) {
        EXPECT_EQ(values.GetCurrentText(row.type, row.position), row.current)
            << "current, type " << row.type << " position " << row.position;
        EXPECT_EQ(values.GetAverageText(row.type, row.position), row.average)
            << "average, type " << row.type << " position " << row.position;
    }
}

} // namespace

TEST_F(HostValuesTest, CurrentAndAverageTexts)
{
    // CT_READ 1 reads 2048 B/s at 7 %; its average is 4096/4 = 1024 B/s and 12/4 = 3 %. CT_FREE is
    // stored in MB, so 3072 shows 3.00 GB. For CT_SEND 0, 12500000 B/s is 11.92 MiB/s and 9.09 %
    // of 1100000000/8 = 137500000 B/s, truncated to 9; its average of 1250000 B/s is 0.9 %,
    // truncated to 0. The 1.1 Gbps link truncates to 1 Gbps.
    ExpectTexts(v, {
                       {CT_LOAD, 0, "40 %", "20 %"},
                       {CT_LOAD, 2, "50 %", "30 %"},
                       {CT_PROCESSES, 0, "85", "80"},
                       {CT_PROCESSES, 7, "85", "80"}, // host-wide: the position is ignored
                       {CT_THREADS, 0, "900", "1000"},
                       {CT_READ, 1, "2.0 kB/s (7%)", "1.0 kB/s (3%)"},
                       {CT_READ, 2, "512 B/s (0%)", "0 B/s (0%)"},
                       {CT_WRITE, 0, "3.0 MB/s (12%)", "100 B/s (1%)"},
                       {CT_FREE, 0, "3.00 GB (30%)", "3.00 GB (31%)"},
                       {CT_FREE, 1, "1.00 GB (10%)", "1.00 GB (11%)"},
                       {CT_USED, 0, "1.50 GB", "1.00 GB"},
                       {CT_PAGES, 3, "17", "5"},
                       {CT_PAGEFILE, 0, "12 %", "11 %"},
                       // 1250000 B/s of 100 Mbps (12500000 B/s): 10 %
                       {CT_RECEIVE, 1, "1.2 MB/s (10%)", "610.4 kB/s (5%)"},
                       {CT_SEND, 2, "11.9 MB/s (10%)", "1.2 MB/s (1%)"},
                       {CT_SEND, 0, "11.9 MB/s (9%)", "1.2 MB/s (0%)"},
                       {CT_LINK, 1, "100 Mbps", "100 Mbps"},
                       {CT_LINK, 0, "1 Gbps", "1 Gbps"},
                       // positions outside the resource's list
                       {CT_LOAD, 3, "N/A", "N/A"},
                       {CT_READ, -1, "N/A", "N/A"},
                       {CT_RECEIVE, 3, "N/A", "N/A"},
                   });
}

TEST_F(HostValuesTest, UnavailableResourcesReadNotAvailable)
{
    // The availability flags hide the free-space and network counters in both the current and
    // average texts; disk throughput is still shown.
    v.m_bDiskFreeAvailable = false;
    v.m_bNetworkAvailable = false;
    ExpectTexts(v, {
                       {CT_FREE, 0, "N/A", "N/A"},
                       {CT_FREE, 1, "N/A", "N/A"},
                       {CT_READ, 1, "2.0 kB/s (7%)", "1.0 kB/s (3%)"}, // still measured
                       {CT_RECEIVE, 0, "N/A", "N/A"},
                       {CT_SEND, 1, "N/A", "N/A"},
                       {CT_LINK, 0, "N/A", "N/A"},
                   });
}

TEST_F(HostValuesTest, LinkSlowerThanOneBytePerSecondGivesNoShare)
{
    // Adapters that do not know their speed report below one byte per
    // second (or unknown): there is no share to show, not 0 %.
    v.m_aNetLink.SetValues({7, 0, 7});
    // 7 bps is 7/8 = 0 whole bytes per second and position 1 is 0, so the share has no divisor.
    ExpectTexts(v, {
                       {CT_RECEIVE, 1, "1.2 MB/s (N/A)", "610.4 kB/s (N/A)"},
                       {CT_SEND, 2, "11.9 MB/s (N/A)", "1.2 MB/s (N/A)"},
                       {CT_LINK, 2, "7 bps", "7 bps"},
                   });
    v.m_aNetLink.SetValues({8, 8, 8}); // one byte per second: a huge but finite share
    // 1250000 B/s over 1 B/s, times 100, gives 125000000 %.
    EXPECT_EQ(v.MakeSnapshot().GetCurrentText(CT_RECEIVE, 1), "1.2 MB/s (125000000%)");
}

TEST_F(HostValuesTest, UnknownValuesReadNotAvailable)
{
    // kUnknownValue marks a counter a round could not read. Each part of a text turns N/A on its
    // own: a known byte count still shows while its unknown share reads (N/A).
    const std::uint64_t u = counters::kUnknownValue;
    v.m_aCpuLoad.SetValues({u, u, 50});
    v.m_nProcesses = u;
    v.m_nUpTime = u;
    v.m_aDiskRead.SetValues({u, 2048, u});
    v.m_aDiskWriteTime.SetValues({u, 24, 0});
    v.m_aDiskFreeMB.SetValues({u, 1024, u});
    v.m_aDiskFreePercent.SetValues({u, u, 50});
    v.m_nMemUsed = u;
    v.m_nPagefile = u;
    v.m_aNetLink.SetValues({u, 100000000, u});
    v.m_aNetSend.SetValues({u, 0, 12500000});
    // Averages: the sums of the rounds known, the rounds unknown counted.
    v.m_aAvgCpuLoad.SetValues({4 * 20, 0, 0});
    // As the expected 40 % shows, an unknown sample adds nothing and its round is left out of the
    // divisor. Position 1 sums 30+50 = 80 over 2 known rounds, while position 0 keeps 80/4 = 20.
    for (const std::uint64_t load : std::initializer_list<std::uint64_t>{u, 30, u, 50})
        v.m_aAvgCpuLoad.AddSample(1, load); // known in 2 of 4 rounds
    for (int round = 0; round < 4; ++round)
        v.m_aAvgCpuLoad.AddSample(2, u); // never known
    v.m_nAvgMemUsed = 2ull << 30;
    // Memory divides by 4-2 = 2 known rounds: 2 GiB/2 shows 1.00 GB. With all 4 pagefile rounds
    // unknown, nothing is left to divide, so it reads N/A.
    v.m_nAvgMemUsedUnknown = 2; // 2 GB over the 2 known rounds
    v.m_nAvgPagefileUnknown = 4;
    ExpectTexts(v, {
                       {CT_LOAD, 0, "N/A", "20 %"},
                       {CT_LOAD, 1, "N/A", "40 %"},
                       {CT_LOAD, 2, "50 %", "N/A"},
                       {CT_PROCESSES, 0, "N/A", "80"},
                       {CT_READ, 0, "N/A", "1.0 kB/s (3%)"},
                       {CT_READ, 1, "2.0 kB/s (7%)", "1.0 kB/s (3%)"},
                       {CT_WRITE, 0, "3.0 MB/s (N/A)", "100 B/s (1%)"},
                       {CT_FREE, 0, "N/A", "3.00 GB (31%)"},
                       {CT_FREE, 1, "1.00 GB (N/A)", "1.00 GB (11%)"},
                       {CT_USED, 0, "N/A", "1.00 GB"},
                       {CT_PAGEFILE, 0, "N/A", "N/A"},
                       {CT_SEND, 0, "N/A", "1.2 MB/s (N/A)"},
                       {CT_SEND, 1, "0 B/s (0%)", "0 B/s (0%)"},
                       {CT_SEND, 2, "11.9 MB/s (N/A)", "1.2 MB/s (N/A)"},
                       {CT_LINK, 0, "N/A", "N/A"},
                   });
    // With the uptime unknown there is nothing to subtract, so the boot time reads N/A too.
    EXPECT_EQ(v.MakeSnapshot().GetUptimeText(), "N/A");
    EXPECT_EQ(v.MakeSnapshot().GetBootTimeText(), "N/A");

    v.m_aProcessValues.SetValues({u, 5});
    // Every column with a text rule shows N/A for an unknown value, while a column without a rule
    // stays empty.
    for (std::uint32_t column : {6u, 28u, 178u, 682u, 684u, 784u, 1420u}) {
        v.m_nCounterIndexInUse = column;
        EXPECT_EQ(v.MakeSnapshot().GetProcessValueText(0), "N/A") << "column " << column;
    }
    v.m_nCounterIndexInUse = 234; // no text rule: still no text
    EXPECT_EQ(v.MakeSnapshot().GetProcessValueText(0), "");
}

TEST_F(HostValuesTest, AveragesRightAfterResetEqualCurrentValues)
{
    // The first round after a reset sets the count to 1 and the sums to the
    // round's values.
    v.m_nSampleCount = 1;
    // With a count of 1 and the sums equal to the current values, dividing by one reproduces the
    // current texts.
    v.m_aAvgDiskRead.SetValues(v.m_aDiskRead.GetValues());
    v.m_aAvgDiskReadTime.SetValues(v.m_aDiskReadTime.GetValues());
    v.m_nAvgMemUsed = v.m_nMemUsed.load();
    for (int position = 0; position < 3; ++position)
        EXPECT_EQ(v.MakeSnapshot().GetAverageText(CT_READ, position),
                  v.MakeSnapshot().GetCurrentText(CT_READ, position));
    EXPECT_EQ(v.MakeSnapshot().GetAverageText(CT_USED, 0),
              v.MakeSnapshot().GetCurrentText(CT_USED, 0));
    // With one round, GetAverage divides by one, so 10 stays 10.
    EXPECT_EQ(v.MakeSnapshot().GetAverage(10), 10u);
}

TEST_F(HostValuesTest, ProcessValueTextFollowsColumnInUse)
{
    struct Row {
        std::uint32_t index;
        std::uint64_t value;
        const char* text;
    };
    const Row rows[] = {
        {6, 12, "12 %"},
        {28, 1234567, "1 234 567"},
        {680, 1000, "1 000"},
        {178, 1u << 20, "1.00 MB"},
        {180, 1023, "1023 B"},
        {184, 1536, "1.50 kB"},
        {682, 8, "Normal (8)"},
        {682, 0, "N/A"},
        {684, 90061, "1:01:01:01"},
        {684, (std::uint64_t{7} << 32) | 3661, "0:01:01:01"}, // only the low 32 bits count
        {784, 4242, "4242"},
        {1420, 2048, "2.0 kB/s"},
        {1422, 0, "0 B/s"},
        {1424, 1u << 20, "1.0 MB/s"},
        {234, 99, ""}, // no text rule for this index
        {0, 99, ""},
    };
    for (const Row& row : rows) {
        v.m_nCounterIndexInUse = row.index;
        v.m_aProcessValues.SetValues({0, row.value});
        EXPECT_EQ(v.MakeSnapshot().GetProcessValueText(1), row.text) << "index " << row.index;
    }
    v.m_nCounterIndexInUse = 784;
    // A position outside the array reads as the value 0, formatted by the column's rule rather
    // than N/A.
    EXPECT_EQ(v.MakeSnapshot().GetProcessValueText(2), "0"); // beyond the value array
    EXPECT_EQ(v.MakeSnapshot().GetProcessValueText(-1), "0");
}

TEST_F(HostValuesTest, AveragePeriodSinceReset)
{
    v.m_tAverageStart = 1796994309;
    // The text measures now minus m_tAverageStart, so 125 seconds gives 2 mins, 5 secs.
    EXPECT_EQ(v.MakeSnapshot().GetAveragePeriodText(1796994309 + 25 * 3600),
              "Average values for last 1 days, 1 hours");
    EXPECT_EQ(v.MakeSnapshot().GetAveragePeriodText(1796994309 + 125),
              "Average values for last 2 mins, 5 secs");
    // The clock form reads the real time: a reset just now gives seconds.
    v.m_tAverageStart = std::time(nullptr);
    // Only " seconds" is checked, because the real clock has moved on by a little since the reset.
    EXPECT_NE(v.MakeSnapshot().GetAveragePeriodText().find(" seconds"), std::string::npos);
}

// The collector rebuilds its arrays (a reconnect, a new process round) while
// the user interface and trigger threads read texts: no reader may touch freed
// storage or see a torn value.
TEST(HostValues, ResizeWhileReading)
{
    // Starting values let readers see valid data before the collector's first round.
    CHostValues values;
    values.m_aCpuLoad.SetValues({50, 50});
    values.m_aAvgCpuLoad.SetValues({50, 50});
    values.m_aProcessValues.SetValues({1, 2, 3});
    values.m_nCounterIndexInUse = 784;
    std::atomic<bool> done{false};
    std::atomic<bool> bad{false};

    std::thread collector([&] {
        for (std::size_t round = 0; round < 2000; ++round) {
            // The processor count cycles from 1 to 8 and the process array from 0 to 49 entries,
            // so both shrink and grow repeatedly.
            const std::size_t processors = 1 + round % 8;
            values.m_aCpuLoad.Resize(processors);
            values.m_aAvgCpuLoad.Resize(processors);
            for (std::size_t i = 0; i < processors; ++i) {
                values.m_aCpuLoad.Set(i, 50);
                values.m_aAvgCpuLoad.Add(i, 50);
            }
            values.m_aProcessValues.SetValues(
                std::vector<std::uint64_t>(round % 50, 0x1234567890ull));
            values.m_nProcesses = round;
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // Positions 0 to 8 reach one past the largest list, positions 0 to 7, so N/A past
                // the end is exercised.
                for (int position = 0; position < 9; ++position) {
                    const std::string load =
                        values.MakeSnapshot().GetCurrentText(CT_LOAD, position);
                    // 0 % is accepted for a slot read between Resize and Set.
                    if (load != "50 %" && load != "0 %" && load != "N/A")
                        bad = true;
                    (void)values.MakeSnapshot().GetAverageText(CT_LOAD, position);
                }
                for (int position = 0; position < 50; ++position) {
                    const std::string text = values.MakeSnapshot().GetProcessValueText(position);
                    // Before the first round the starting values {1, 2, 3}.
                    const bool initial = position < 3 && text == std::to_string(position + 1);
                    // Column 784 prints a plain number, so any valid read is 0 past the end or the
                    // collector's value in decimal. Anything else flags a torn or stale read.
                    if (text != "0" && text != std::to_string(0x1234567890ull) && !initial)
                        bad = true;
                }
                (void)values.MakeSnapshot().GetCurrentText(CT_PROCESSES, 0);
            }
        });
    }
    // The collector sets done when it finishes, which ends the reader loops; the readers are then
    // joined before bad is checked.
    collector.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_FALSE(bad.load());
}
