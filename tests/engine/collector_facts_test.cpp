// A host's system facts from the values its counter source reads: version
// numbers, the name rule of old hosts, the version text, install and BIOS
// dates.

#include "engine/sysinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class FactsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Dates are local: pin the zone and the time format.
        setenv("TZ", "UTC", 1);
        setenv("LC_ALL", "C", 1);
        tzset();
    }
};

TEST_F(FactsTest, VersionNameAndVersionText)
{
    struct Case {
        SystemValues values;
        int major, minor;
        const char* name;
        const char* version;
    };
    const Case cases[] = {
        {{"5.1", "2600", "Service Pack 1", "Scripted OS", "", ""},
         5,
         1,
         "Scripted OS",
         "5.1.2600 (Service Pack 1)"},
        {{"4.0", "1381", "", "Anything Else", "", ""}, 4, 0, "Microsoft Windows NT", "4.0.1381"},
        {{"6", "18", "", "Debian GNU/Linux 12", "", ""}, 6, 6, "Debian GNU/Linux 12", "6.18"},
        {{"", "", "", "", "", ""}, 0, 0, "", "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.m_strCurrentVersion);
        const SystemFacts facts = MakeSystemFacts(c.values);
        EXPECT_EQ(facts.m_nMajorVersion, c.major);
        EXPECT_EQ(facts.m_nMinorVersion, c.minor);
        EXPECT_EQ(facts.m_osName, c.name);
        EXPECT_EQ(facts.m_osVersion, c.version);
    }
}

TEST_F(FactsTest, BiosDateFollowsTheTwoDigitYearRule)
{
    const std::pair<const char*, const char*> cases[] = {
        {"12/03/01", "Monday, December 3, 2001"},
        {"12/03/99", "Friday, December 3, 1999"},
        {"01/01/70", "Thursday, January 1, 1970"},
        {"06/30/69", "Sunday, June 30, 2069"},
        // Read from the end, as the rule reads it.
        {"BIOS 12/03/01", "Monday, December 3, 2001"},
        // No date, or none that names a day: no text.
        {"", ""},
        {"13/03/01", ""},
        {"12/00/01", ""},
        {"unknown", ""},
    };
    for (const auto& [stored, text] : cases)
        EXPECT_EQ(BiosDateTextOf(stored), text) << stored;
}

TEST_F(FactsTest, InstallDateIsASigned32BitTime)
{
    EXPECT_EQ(InstallDateTextOf("1104537600"), "Saturday, January 1, 2005 (00:00:00)");
    // Unknown stays empty instead of naming the first day of 1970.
    EXPECT_EQ(InstallDateTextOf(""), "");
    EXPECT_EQ(InstallDateTextOf("0"), "");
    EXPECT_EQ(InstallDateTextOf("4294967295"), "Wednesday, December 31, 1969 (23:59:59)");
}

} // namespace
