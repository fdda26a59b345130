// Counter paths, the English name table and the status test.

#include "platform/counters/counters.h"
#include "platform/counters/nametable.h"

#include <gtest/gtest.h>

#include <set>

using namespace counters;

namespace {

// One expected parse per row: the path text and the five fields ParseCounterPath must fill. An
// empty machine or instance means the path has none, and occurrence stays 0 when no "#k" suffix is
// split off.
struct PathCase {
    const char* text;
    const char* machine;
    const char* object;
    const char* instance;
    int occurrence;
    const char* counter;
};

// Worked rows: in "x)#2)" the instance closes at the last ")" before the counter's "\", giving
// "x)" with occurrence 2. In "tab#1#0" only the final "#0" is split, so the name keeps "#1". "#5"
// has nothing before the "#", and "a#" and "a#1x" have no clean digits after it, so each stays
// whole with occurrence 0. "a#1234567890" also stays whole, occurrence 0.
const PathCase kPaths[] = {
    // The catalogue's own forms.
    {R"(\\10.1.2.3\Processor(0)\% Processor Time)", "10.1.2.3", "Processor", "0", 0,
     "% Processor Time"},
    {R"(\\10.1.2.3\Memory\Committed Bytes)", "10.1.2.3", "Memory", "", 0, "Committed Bytes"},
    {R"(\\10.1.2.3\Process(svchost#1)\Working Set)", "10.1.2.3", "Process", "svchost", 1,
     "Working Set"},
    {R"(\\10.1.2.3\Paging File(_Total)\% Usage)", "10.1.2.3", "Paging File", "_Total", 0,
     "% Usage"},
    {R"(\Network Interface(eth0)\Bytes Sent/sec)", "", "Network Interface", "eth0", 0,
     "Bytes Sent/sec"},
    // Instance names holding the separators themselves.
    {R"(\\h\Process(a (b) c#0)\ID Process)", "h", "Process", "a (b) c", 0, "ID Process"},
    {R"(\\h\Process(x)#2)\ID Process)", "h", "Process", "x)", 2, "ID Process"},
    {R"(\\h\Process(a\b\c#3)\ID Process)", "h", "Process", R"(a\b\c)", 3, "ID Process"},
    {R"(\\h\Process(tab#1#0)\ID Process)", "h", "Process", "tab#1", 0, "ID Process"},
    {R"(\\h\LogicalDisk(/mnt/a)\b)\Free Megabytes)", "h", "LogicalDisk", R"(/mnt/a)\b)", 0,
     "Free Megabytes"},
    {R"(\\h\LogicalDisk(C:\)\% Free Space)", "h", "LogicalDisk", R"(C:\)", 0, "% Free Space"},
    {R"(\\h\Process(#5)\ID Process)", "h", "Process", "#5", 0, "ID Process"},
    {R"(\\h\Process(a#)\ID Process)", "h", "Process", "a#", 0, "ID Process"},
    {R"(\\h\Process(a#1x)\ID Process)", "h", "Process", "a#1x", 0, "ID Process"},
    {R"(\\h\Process(a#1234567890)\ID Process)", "h", "Process", "a#1234567890", 0, "ID Process"},
};

// ParseCounterPath must reject each of these: the empty string, a machine with no object or
// counter, an empty machine or object name, a missing leading backslash, an empty or unclosed
// instance, text between ")" and "\", a third separator, and a ")" with no "(".
const char* const kMalformed[] = {
    "",
    R"(\)",
    R"(\\)",
    R"(\\h)",
    R"(\\h\Memory)",
    R"(\\h\Memory\)",
    R"(\\\Memory\Committed Bytes)",
    R"(Memory\Committed Bytes)",
    R"(\\h\Processor()\% Processor Time)",
    R"(\\h\Processor(0\% Processor Time)",
    R"(\\h\Processor(0)x\% Processor Time)",
    R"(\\h\(0)\% Processor Time)",
    R"(\\h\A\B\C)",
    R"(\\h\Proc)essor\C)",
};

TEST(CounterPath, ParsesTheTable)
{
    for (const PathCase& c : kPaths) {
        SCOPED_TRACE(c.text);
        CounterPath p;
        // ASSERT stops this test at the first row that fails to parse, so later field checks never
        // read an unfilled CounterPath.
        ASSERT_TRUE(ParseCounterPath(c.text, &p));
        EXPECT_EQ(p.machine, c.machine);
        EXPECT_EQ(p.object, c.object);
        EXPECT_EQ(p.instance, c.instance);
        EXPECT_EQ(p.occurrence, c.occurrence);
        EXPECT_EQ(p.counter, c.counter);
    }
    // Only the return value is checked here; the test expects nothing about what is left in p
    // after a rejection.
    for (const char* text : kMalformed) {
        CounterPath p;
        EXPECT_FALSE(ParseCounterPath(text, &p)) << text;
    }
}

TEST(CounterPath, MakeIsTheInverseOfParse)
{
    // Every table row, including the instance names that hold "(", ")", "\" and "#", must come
    // back with the same five fields after MakeCounterPath and a second parse.
    for (const PathCase& c : kPaths) {
        CounterPath p;
        ASSERT_TRUE(ParseCounterPath(c.text, &p));
        SCOPED_TRACE(c.text);
        CounterPath again;
        // The built path is streamed into the failure message so an unparsable output can be seen
        // as text.
        ASSERT_TRUE(ParseCounterPath(MakeCounterPath(p), &again)) << MakeCounterPath(p);
        EXPECT_EQ(again.machine, p.machine);
        EXPECT_EQ(again.object, p.object);
        EXPECT_EQ(again.instance, p.instance);
        EXPECT_EQ(again.occurrence, p.occurrence);
        EXPECT_EQ(again.counter, p.counter);
    }
    // The collector's process path: "#k" always present, even for 0.
    EXPECT_EQ(MakeCounterPath({"10.0.0.1", "Process", "svchost", 1, "ID Process"}),
              R"(\\10.0.0.1\Process(svchost#1)\ID Process)");
    // An instance "a#7" with occurrence 0 gets "#0" appended. Parsing "\\h\Process(a#7)\ID
    // Process" would instead give instance "a" with occurrence 7, so the suffix keeps the name
    // whole on the way back.
    EXPECT_EQ(MakeCounterPath({"h", "Process", "a#7", 0, "ID Process"}),
              R"(\\h\Process(a#7#0)\ID Process)");
    // With no instance the path gets no parentheses and no "#k" at all.
    EXPECT_EQ(MakeCounterPath({"h", "Memory", "", 0, "Pages/sec"}), R"(\\h\Memory\Pages/sec)");
}

TEST(NameTable, HoldsEveryCatalogueIndexWithItsEnglishName)
{
    const std::pair<std::uint32_t, const char*> expected[] = {
        {2, "System"},
        {4, "Memory"},
        {6, "% Processor Time"},
        {26, "Committed Bytes"},
        {28, "Page Faults/sec"},
        {40, "Pages/sec"},
        {178, "Working Set Peak"},
        {180, "Working Set"},
        {184, "Page File Bytes"},
        {202, "% Disk Read Time"},
        {204, "% Disk Write Time"},
        {220, "Disk Read Bytes/sec"},
        {222, "Disk Write Bytes/sec"},
        {230, "Process"},
        {234, "PhysicalDisk"},
        {236, "LogicalDisk"},
        {238, "Processor"},
        {248, "Processes"},
        {250, "Threads"},
        {260, "Objects"},
        {264, "Bytes Received/sec"},
        {408, "% Free Space"},
        {410, "Free Megabytes"},
        {506, "Bytes Sent/sec"},
        {510, "Network Interface"},
        {520, "Current Bandwidth"},
        {674, "System Up Time"},
        {680, "Thread Count"},
        {682, "Priority Base"},
        {684, "Elapsed Time"},
        {700, "Paging File"},
        {702, "% Usage"},
        {784, "ID Process"},
        {1420, "IO Read Bytes/sec"},
        {1422, "IO Write Bytes/sec"},
        {1424, "IO Data Bytes/sec"},
    };
    // The size check makes the list exhaustive: NameTable holds these entries and no others.
    EXPECT_EQ(NameTable().size(), std::size(expected));
    for (const auto& [index, name] : expected) {
        ASSERT_NE(EnglishName(index), nullptr) << index;
        EXPECT_STREQ(EnglishName(index), name);
        // Each index must also map back from its name, so no two entries may share a name.
        EXPECT_EQ(EnglishIndex(name), index);
    }
    // The lookup by name ignores letter case: "processor" finds the entry stored as "Processor".
    EXPECT_EQ(EnglishIndex("processor"), 238u);
    // 0 is never an index: EnglishIndex returns 0 for a name it lacks, so 0 doubles as "not
    // found".
    EXPECT_EQ(EnglishName(0), nullptr);
    EXPECT_EQ(EnglishName(3), nullptr);
    EXPECT_EQ(EnglishName(99999), nullptr);
    EXPECT_EQ(EnglishIndex("No Such Counter"), 0u);
}

TEST(NameTable, KindsFollowTheCounterArithmetic)
{
    // PercentTime counters read as a share of the base delta between two samples, RatePerSec
    // counters as a value delta over elapsed seconds, and Instant counters read each sample as it
    // is.
    EXPECT_EQ(CatalogueKind(6), CounterKind::PercentTime);
    EXPECT_EQ(CatalogueKind(202), CounterKind::PercentTime);
    EXPECT_EQ(CatalogueKind(204), CounterKind::PercentTime);
    for (std::uint32_t rate : {28u, 40u, 220u, 222u, 264u, 506u, 1420u, 1422u, 1424u})
        EXPECT_EQ(CatalogueKind(rate), CounterKind::RatePerSec) << rate;
    // Raw fractions and counts are sampled as they are.
    for (std::uint32_t instant :
         {26u, 178u, 180u, 184u, 248u, 250u, 408u, 410u, 520u, 674u, 680u, 682u, 684u, 702u, 784u})
        EXPECT_EQ(CatalogueKind(instant), CounterKind::Instant) << instant;
}

TEST(StatusTest, MinorErrorsPassOnlyWhenIgnored)
{
    struct Case {
        Status status;
        bool errorStrict;
        bool errorIgnoring;
    };
    // With the flag off, any status with one of its top four bits set is an error. With it on,
    // only codes from 0x800007D2 through 0x800007DC, with exactly that severity, pass; neighbours
    // and other severities stay errors.
    const Case cases[] = {
        {CS_SUCCESS, false, false},  {0x00000001, false, false},
        {0x0FFFFFFF, false, false},  // top four bits clear: success
        {0x800007D1, true, true},    // just below the minor range
        {CS_MORE_DATA, true, false}, // 0x800007D2, first minor
        {CS_NO_DATA, true, false},   // inside
        {0x800007DC, true, false},   // last minor
        {0x800007DD, true, true},    // just above
        {CS_NO_MACHINE, true, true}, // 0x800007D0
        {0x400007D2, true, true},    // minor number, wrong severity
        {0xC00007D2, true, true},    {CS_INVALID_DATA, true, true},
        {CS_NO_OBJECT, true, true},  {0xFFFFFFFF, true, true},
    };
    // The flag is process-wide, so its prior value is restored after the loop and later tests see
    // it unchanged.
    const bool before = GetIgnoreMinorErrors();
    for (const Case& c : cases) {
        // Both settings are checked for each status, so one case covers the strict and the
        // ignoring answer.
        SetIgnoreMinorErrors(false);
        EXPECT_EQ(IsPdhError(c.status), c.errorStrict) << std::hex << c.status;
        SetIgnoreMinorErrors(true);
        EXPECT_EQ(IsPdhError(c.status), c.errorIgnoring) << std::hex << c.status;
    }
    SetIgnoreMinorErrors(before);
}

} // namespace
