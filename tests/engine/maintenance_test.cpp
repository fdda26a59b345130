// Maintenance windows: the schedule in local time across the two
// daylight-saving changes of 2026 in Berlin and across midnight, and the
// text form the session stores.

#include "engine/maintenance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// "YYYY-MM-DD HH:MM" read as UTC.
std::int64_t Utc(const char* text)
{
    std::tm tm{};
    EXPECT_NE(::strptime(text, "%Y-%m-%d %H:%M", &tm), nullptr) << text;
    return ::timegm(&tm);
}

std::string UtcText(std::int64_t instant)
{
    if (instant == 0)
        return "none";
    const std::time_t t = instant;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

CMaintenanceWindow Window(const char* text, MaintenanceMode mode = MM_MUTE)
{
    CMaintenanceWindow window;
    window.nMode = mode;
    EXPECT_TRUE(ParseMaintenanceWindow(text, window)) << text;
    return window;
}

class MaintenanceSchedule : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        m_bHadTz = tz != nullptr;
        if (m_bHadTz)
            m_strTz = tz;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    void TearDown() override
    {
        if (m_bHadTz)
            ::setenv("TZ", m_strTz.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_bHadTz = false;
    std::string m_strTz;
};

} // namespace

// Berlin: 2026-03-29 02:00 CET -> 03:00 CEST at 01:00 UTC; 2026-10-25
// 03:00 CEST -> 02:00 CET at 01:00 UTC. 2026-12-13 is a Sunday.
TEST_F(MaintenanceSchedule, StatusAcrossDaylightSavingChangesAndMidnight)
{
    struct Case {
        std::vector<const char*> windows;
        const char* now; // UTC
        bool active;
        const char* end;  // UTC, or "none"
        const char* next; // UTC, or "none"
    };
    const Case cases[] = {
        // Clock forward: 01:30-02:30 runs from 01:30 CET to 03:30 CEST.
        {{"daily 01:30-02:30"}, "2026-03-29 00:29", false, "none", "2026-03-29 00:30"},
        {{"daily 01:30-02:30"}, "2026-03-29 00:45", true, "2026-03-29 01:30", "2026-03-29 23:30"},
        {{"daily 01:30-02:30"}, "2026-03-29 01:15", true, "2026-03-29 01:30", "2026-03-29 23:30"},
        {{"daily 01:30-02:30"}, "2026-03-29 01:30", false, "none", "2026-03-29 23:30"},
        // A window wholly in the skipped hour starts at the jump.
        {{"daily 02:15-02:45"}, "2026-03-29 00:59", false, "none", "2026-03-29 01:00"},
        {{"daily 02:15-02:45"}, "2026-03-29 01:00", true, "2026-03-29 01:45", "2026-03-30 00:15"},
        // Clock back: from 01:30 CEST to the second 02:30 (CET), once.
        {{"daily 01:30-02:30"}, "2026-10-24 23:29", false, "none", "2026-10-24 23:30"},
        {{"daily 01:30-02:30"}, "2026-10-25 00:45", true, "2026-10-25 01:30", "2026-10-26 00:30"},
        {{"daily 01:30-02:30"}, "2026-10-25 01:15", true, "2026-10-25 01:30", "2026-10-26 00:30"},
        {{"daily 01:30-02:30"}, "2026-10-25 01:30", false, "none", "2026-10-26 00:30"},
        // Across midnight (CET, UTC+1).
        {{"daily 22:00-02:00"}, "2026-12-14 00:30", true, "2026-12-14 01:00", "2026-12-14 21:00"},
        {{"daily 22:00-02:00"}, "2026-12-14 01:00", false, "none", "2026-12-14 21:00"},
        // Always on: the end is where the schedule stops looking, eight days on.
        {{"daily 00:00-00:00"}, "2026-12-14 12:00", true, "2026-12-22 23:00", "none"},
        // Weekly: the day it starts on counts.
        {{"weekly Sat 23:00-01:00"},
         "2026-12-12 23:30",
         true,
         "2026-12-13 00:00",
         "2026-12-19 22:00"},
        {{"weekly Sat 22:00-23:00"}, "2026-12-13 21:30", false, "none", "2026-12-19 21:00"},
        {{"weekly Mon,Wed 09:00-10:00"}, "2026-12-14 09:30", false, "none", "2026-12-16 08:00"},
        // Windows that touch count as one.
        {{"once 2026-12-14 08:00 - 2026-12-15 09:00", "daily 07:00-08:00"},
         "2026-12-14 06:30",
         true,
         "2026-12-15 08:00",
         "2026-12-16 06:00"},
        // A one-off window in the past, and one still to come.
        {{"once 2026-12-01 08:00 - 2026-12-01 09:00"}, "2026-12-14 06:30", false, "none", "none"},
        {{"once 2027-01-01 00:00 - 2027-01-01 06:00"},
         "2026-12-31 22:59",
         false,
         "none",
         "2026-12-31 23:00"},
    };
    for (const Case& c : cases) {
        std::vector<CMaintenanceWindow> windows;
        for (const char* text : c.windows)
            windows.push_back(Window(text));
        const CMaintenanceStatus status = MaintenanceStatusAt(windows, Utc(c.now));
        const std::string label = std::string(c.windows.front()) + " at " + c.now;
        EXPECT_EQ(status.bActive, c.active) << label;
        EXPECT_EQ(UtcText(status.bActive ? status.tEnd : 0), c.end) << label;
        EXPECT_EQ(UtcText(status.tNextStart), c.next) << label;
        EXPECT_FALSE(status.bPause) << label;
    }

    // Pause only while a pause window holds the moment.
    const std::vector<CMaintenanceWindow> mixed = {Window("daily 01:00-03:00"),
                                                   Window("daily 02:00-02:30", MM_PAUSE)};
    EXPECT_FALSE(MaintenanceStatusAt(mixed, Utc("2026-12-14 00:30")).bPause);
    EXPECT_TRUE(MaintenanceStatusAt(mixed, Utc("2026-12-14 01:15")).bPause);
    EXPECT_EQ(UtcText(MaintenanceStatusAt(mixed, Utc("2026-12-14 01:15")).tEnd),
              "2026-12-14 02:00");
}

TEST_F(MaintenanceSchedule, SkippedAndRepeatedLocalTimes)
{
    // Skipped: a start begins at the jump, an end is read with the offset
    // before it. Repeated: a start is the first, an end the last.
    EXPECT_EQ(UtcText(LocalInstant({2026, 3, 29, 2, 30}, true)), "2026-03-29 01:00");
    EXPECT_EQ(UtcText(LocalInstant({2026, 3, 29, 2, 30}, false)), "2026-03-29 01:30");
    EXPECT_EQ(UtcText(LocalInstant({2026, 10, 25, 2, 30}, true)), "2026-10-25 00:30");
    EXPECT_EQ(UtcText(LocalInstant({2026, 10, 25, 2, 30}, false)), "2026-10-25 01:30");
    EXPECT_EQ(UtcText(LocalInstant({2026, 7, 1, 12, 0}, true)), "2026-07-01 10:00");
    EXPECT_EQ(LocalTimeText(Utc("2026-07-01 10:00")), "2026-07-01 12:00");
}

TEST(MaintenanceText, RoundTripsAndRefusals)
{
    const char* good[] = {
        "once 2026-03-29 01:30 - 2026-03-30 02:30",
        "daily 22:00-02:00",
        "daily 00:00-00:00",
        "weekly Sun,Sat 01:30-02:30",
        "weekly Mon,Tue,Wed,Thu,Fri 12:00-13:00",
    };
    for (const char* text : good) {
        CMaintenanceWindow window;
        ASSERT_TRUE(ParseMaintenanceWindow(text, window)) << text;
        EXPECT_EQ(MaintenanceWindowText(window), text);
    }
    CMaintenanceWindow loose;
    ASSERT_TRUE(ParseMaintenanceWindow("  weekly  sat,SUN  01:30 - 02:30 ", loose));
    EXPECT_EQ(MaintenanceWindowText(loose), "weekly Sun,Sat 01:30-02:30");

    const char* bad[] = {
        "",
        "hourly 01:00-02:00",
        "daily 24:00-02:00",
        "daily 01:60-02:00",
        "daily 01:00",
        "daily 01:00-02:00 extra",
        "weekly 01:00-02:00",
        "weekly Sun,Funday 01:00-02:00",
        "once 2026-02-30 01:00 - 2026-03-01 01:00",
        "once 2026-03-02 01:00 - 2026-03-01 01:00",
        "once 2026-03-01 01:00 2026-03-02 01:00",
    };
    for (const char* text : bad) {
        CMaintenanceWindow window;
        window.nStart = 7;
        EXPECT_FALSE(ParseMaintenanceWindow(text, window)) << text;
        EXPECT_EQ(window.nStart, 7) << text;
    }
}
