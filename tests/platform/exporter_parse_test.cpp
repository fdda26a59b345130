// The exposition parser: one table of sample lines (well formed or not), the
// bounds on whole bodies, and the mapping of a recorded Windows exporter
// exposition onto the counters.

#include "platform/counters/exporterprovider.h"
#include "platform/counters/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

using namespace counters;
using namespace counters::expo;

namespace {

// One row of the sample-line table. The fields after ok default to an empty name, a zero value and
// no labels, so a malformed row names only its line and false.
struct LineCase {
    const char* line;
    bool ok;
    const char* name = "";
    double value = 0;
    const char* labels = ""; // "a=x;b=y" after unescaping
};

// LabelText joins labels in their stored order as name=value pairs separated by ';', so one string
// can state them all; no labels gives "".
std::string LabelText(const Series& s)
{
    std::string text;
    for (const Label& l : s.labels) {
        if (!text.empty())
            text += ";";
        text += std::string(l.name) + "=" + l.value;
    }
    return text;
}

TEST(ExpositionParse, SampleLines)
{
    const double inf = std::numeric_limits<double>::infinity();
    const LineCase cases[] = {
        {"up 1", true, "up", 1},
        {"node_load1 0.25", true, "node_load1", 0.25},
        {"a:b_c 1e3", true, "a:b_c", 1000},
        {"x -2.5", true, "x", -2.5},
        {"x +Inf", true, "x", inf},
        {"x -Inf", true, "x", -inf},
        {"x 2.754126336e+10", true, "x", 2.754126336e+10},
        {"x 7 1700000000000", true, "x", 7},
        {"x\t7\t-12", true, "x", 7},
        {"x{} 3", true, "x", 3},
        {R"(x{a="1"} 3)", true, "x", 3, "a=1"},
        {R"(x{a="1",b="two"} 3)", true, "x", 3, "a=1;b=two"},
        {R"(x{a="1",} 3)", true, "x", 3, "a=1"},
        {R"(x{ a = "1" , b="2" } 3)", true, "x", 3, "a=1;b=2"},
        {R"(x{a="q\"uo\\te\nline"} 1)", true, "x", 1, "a=q\"uo\\te\nline"},
        {R"(x{a="}{,= "} 1)", true, "x", 1, "a=}{,= "},
        {R"(x{a=""} 1)", true, "x", 1, "a="},
        // malformed
        {"", false},
        {"x", false},
        {"x ", false},
        {"1x 1", false},
        {"x{ 1", false},
        {"x{a} 1", false},
        {"x{a=1} 1", false},
        {R"(x{a="1" 1)", false},
        {R"(x{a="1"b="2"} 1)", false},
        {R"(x{a="1",a="2"} 1)", false},
        {R"(x{a:b="1"} 1)", false},
        {R"(x{a="\q"} 1)", false},
        {R"(x{a="unterminated} 1)", false},
        {R"(x{a="1"}1)", false},
        {"x one", false},
        {"x 1 2 3", false},
        {"x 1 1.5", false},
        {"x 0x10", false},
        {"x +1", false},
        {"x 1e999", false},
        {"x 1 junk", false},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        Series s;
        ASSERT_EQ(ParseSampleLine(c.line, 64, s), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.value, c.value);
        EXPECT_EQ(LabelText(s), c.labels);
    }
    Series s;
    // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ could not
    // match it.
    EXPECT_TRUE(ParseSampleLine("x NaN", 64, s));
    EXPECT_TRUE(std::isnan(s.value));
    // The cap counts labels: two labels pass at a cap of 2, and a third is refused.
    EXPECT_TRUE(ParseSampleLine(R"(x{a="1",b="2"} 1)", 2, s));
    EXPECT_FALSE(ParseSampleLine(R"(x{a="1",b="2",c="3"} 1)", 2, s));
}

// Comment lines ("# HELP", "# TYPE", "# EOF") and blank or whitespace-only lines are skipped.
// "\r\n" endings are accepted, leading indentation is allowed, and a final line without a newline
// still counts. The single broken line raises skippedLines instead of failing the body, leaving
// the four series up, indented, other and last.
TEST(ExpositionParse, BodiesKeepGoodLinesAndCountBrokenOnes)
{
    const std::string text = "# HELP up Whether it is up.\n"
                             "# TYPE up gauge\r\n"
                             "up 1\r\n"
                             "\n"
                             "   \t\n"
                             "broken{ 1\n"
                             "  indented 2\n"
                             "other{a=\"x\"} 3\n"
                             "# EOF\n"
                             "last 4"; // no final newline
    Exposition out;
    ASSERT_EQ(Parse(text, Limits{}, {}, out), ParseStatus::Ok);
    ASSERT_EQ(out.series.size(), 4u);
    EXPECT_EQ(out.series[0].name, "up");
    EXPECT_EQ(out.series[1].name, "indented");
    EXPECT_EQ(*out.series[2].Find("a"), "x");
    EXPECT_EQ(out.series[2].Find("b"), nullptr);
    EXPECT_EQ(out.series[3].value, 4);
    EXPECT_EQ(out.skippedLines, 1u);

    // The filter keeps only the names asked for; every series still counts.
    ASSERT_EQ(Parse(
                  text, Limits{}, [](std::string_view n) { return n == "other"; }, out),
              ParseStatus::Ok);
    EXPECT_EQ(out.series.size(), 1u);
    // seriesSeen counts all four well-formed series while series keeps only the filtered one; the
    // broken line is in neither.
    EXPECT_EQ(out.seriesSeen, 4u);
}

// maxBytes is inclusive: 65 bytes against 64 gives TooLarge, and 64 bytes passes. Four series
// against maxSeries 3 gives TooManySeries and also empties series, which held three from the call
// before, rather than keeping a prefix.
TEST(ExpositionParse, LimitsRefuseWholeBodies)
{
    Limits limits;
    limits.maxBytes = 64;
    limits.maxSeries = 3;
    Exposition out;
    EXPECT_EQ(Parse(std::string(65, '#'), limits, {}, out), ParseStatus::TooLarge);
    EXPECT_TRUE(out.series.empty());
    EXPECT_EQ(Parse(std::string(64, '#'), limits, {}, out), ParseStatus::Ok);
    EXPECT_EQ(Parse("a 1\nb 2\nc 3\n", limits, {}, out), ParseStatus::Ok);
    EXPECT_EQ(out.series.size(), 3u);
    EXPECT_EQ(Parse("a 1\nb 2\nc 3\nd 4\n", limits, {}, out), ParseStatus::TooManySeries);
    EXPECT_TRUE(out.series.empty());
    // Broken lines are not series: they do not count against the limit.
    EXPECT_EQ(Parse("a 1\nb{ 2\nc{ 3\nd 4\ne 5\n", limits, {}, out), ParseStatus::Ok);
    EXPECT_EQ(out.skippedLines, 2u);
}

} // namespace
