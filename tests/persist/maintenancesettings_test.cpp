// The maintenance windows of all hosts in the program's settings.

#include "persist/maintenancesettings.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

namespace {

// The first read below expects no windows at all, so the test relies on starting from this
// program's own settings profile.
const CIsolatedProfile g_profile("talvane-maintenance");

// The mode is set first and the text is then parsed into the same window. A text that does not
// parse fails the test and is named in the failure, but the window is still returned.
CMaintenanceWindow Window(const char* text, MaintenanceMode mode)
{
    CMaintenanceWindow window;
    window.nMode = mode;
    EXPECT_TRUE(ParseMaintenanceWindow(text, window)) << text;
    return window;
}

} // namespace

TEST(AllHostsMaintenance, WrittenWindowsReadBackAndFewerReplaceMore)
{
    EXPECT_TRUE(ReadAllHostsMaintenance().empty());
    const std::vector<CMaintenanceWindow> three = {
        Window("daily 22:00-02:00", MM_MUTE),
        Window("weekly Sun 03:00-04:00", MM_PAUSE),
        Window("once 2027-01-01 00:00 - 2027-01-01 06:00", MM_MUTE),
    };
    ASSERT_TRUE(WriteAllHostsMaintenance(three));
    EXPECT_EQ(ReadAllHostsMaintenance(), three);

    // Writing one window after three must leave exactly that one, with none of the old ones behind
    // it.
    const std::vector<CMaintenanceWindow> one = {Window("daily 01:00-02:00", MM_PAUSE)};
    ASSERT_TRUE(WriteAllHostsMaintenance(one));
    EXPECT_EQ(ReadAllHostsMaintenance(), one);
    ASSERT_TRUE(WriteAllHostsMaintenance({}));
    EXPECT_TRUE(ReadAllHostsMaintenance().empty());
}
