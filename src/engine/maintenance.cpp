/*
 * Turns maintenance windows written in local time into UTC intervals and answers whether an
 * instant lies inside one. It also reads and writes the windows' text form. MaintenanceStatusAt
 * expands every window into concrete occurrences from two days back to eight days ahead. The DST
 * rules come from InstantOfWall, which compares the zone's offsets a day on either side of each
 * local time. CMaintenancePlan holds one host's windows behind a mutex. Its status call merges
 * them with the process-wide all-hosts list, which has its own mutex and an atomic "any" flag so
 * that hosts with no windows skip both locks.
 */
#include "engine/maintenance.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <utility>

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A civil date and time as if it were UTC: the local "wall" value.
std::int64_t WallValue(std::int32_t year, std::int32_t month, std::int32_t day,
                       std::int32_t minuteOfDay)
{
    // timegm reads the fields as UTC, so no DST applies, and it normalises overflowing fields.
    // Minute 1500 of a day, for example, lands at 01:00 on the next day.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = minuteOfDay / 60;
    tm.tm_min = minuteOfDay % 60;
    return ::timegm(&tm);
}

// The local offset from UTC at an instant, in seconds.
std::int64_t OffsetAt(std::int64_t instant)
{
    const std::time_t t = instant;
    std::tm tm{};
    // When conversion fails the offset counts as 0, so the time is read as UTC.
    if (::localtime_r(&t, &tm) == nullptr)
        return 0;
    return tm.tm_gmtoff;
}

// The instant of a wall value: see LocalInstant.
std::int64_t InstantOfWall(std::int64_t wall, bool start)
{
    // Offsets lie within a day of UTC, so the offsets a day before and
    // after cover both sides of any change near the wall time.
    const std::int64_t before = OffsetAt(wall - kDay);
    const std::int64_t after = OffsetAt(wall + kDay);
    const std::int64_t withBefore = wall - before;
    const std::int64_t withAfter = wall - after;
    // A candidate is valid when the offset it assumed is the one really in force at the resulting
    // instant. Example, with the offset changing from +1h to +2h at 01:00 UTC and wall 02:30:
    // withBefore is 01:30 UTC, where the offset is already +2h, and withAfter is 00:30 UTC, still
    // at +1h. Neither is valid, so the time was skipped.
    const bool beforeValid = OffsetAt(withBefore) == before;
    const bool afterValid = OffsetAt(withAfter) == after;
    if (beforeValid && afterValid)
        return start ? std::min(withBefore, withAfter) : std::max(withBefore, withAfter);
    if (beforeValid)
        return withBefore;
    if (afterValid)
        return withAfter;
    // Skipped by the clock. An end is read with the offset before the jump.
    if (!start)
        return withBefore;
    // A start begins at the jump: the first instant with the later offset.
    std::int64_t low = std::min(withBefore, withAfter);
    std::int64_t high = std::max(withBefore, withAfter);
    // Binary search for the first instant whose offset equals the later one. In the skip example
    // the range is 00:30 to 01:30 UTC, and the search settles on 01:00 UTC, which shows as 03:00
    // local.
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        if (OffsetAt(middle) == after)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

struct Interval {
    std::int64_t tBegin;
    std::int64_t tEnd;
    bool bPause;
};

// The civil date `days` after the local date of `now`: year, month, day,
// weekday.
struct CivilDay {
    std::int32_t nYear, nMonth, nDay, nWeekday;
};

CivilDay DayAfter(const std::tm& today, int days)
{
    std::tm tm{};
    tm.tm_year = today.tm_year;
    tm.tm_mon = today.tm_mon;
    tm.tm_mday = today.tm_mday + days;
    tm.tm_hour = 12;
    // timegm rolls an out-of-range day into the next or previous month, and gmtime_r reads the
    // result back with its weekday. A day of 31 plus 2 in a 31-day month becomes the 2nd of the
    // following month.
    const std::time_t noon = ::timegm(&tm);
    std::tm civil{};
    ::gmtime_r(&noon, &civil);
    return {civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday, civil.tm_wday};
}

void AddOccurrences(const CMaintenanceWindow& window, const std::tm& today,
                    std::vector<Interval>& out)
{
    const bool pause = window.nMode == MM_PAUSE;
    if (window.nKind == MW_ONCE) {
        const std::int64_t begin = LocalInstant(window.from, true);
        const std::int64_t end = LocalInstant(window.to, false);
        // A one-off window needs both its civil fields in order and its resolved instants in
        // order. The second check can fail when a DST change collapses the span.
        if (window.from < window.to && begin < end)
            out.push_back({begin, end, pause});
        return;
    }
    // Minutes must lie within one day (0 to 1439); anything else gives no occurrence at all.
    if (window.nStart < 0 || window.nStart >= 1440 || window.nEnd < 0 || window.nEnd >= 1440)
        return;
    // From two days back (a window still open from then) to a week ahead.
    for (int offset = -2; offset <= 8; ++offset) {
        const CivilDay day = DayAfter(today, offset);
        // tm_wday counts from 0 for Sunday, matching bit 0 of nDays.
        if (window.nKind == MW_WEEKLY && (window.nDays & (1u << day.nWeekday)) == 0)
            continue;
        if (window.nKind != MW_WEEKLY && window.nKind != MW_DAILY)
            return;
        const std::int64_t beginWall = WallValue(day.nYear, day.nMonth, day.nDay, window.nStart);
        std::int64_t endWall = WallValue(day.nYear, day.nMonth, day.nDay, window.nEnd);
        // An end at or before the start moves to the next day. 22:00-02:00 runs from 1320 minutes
        // to 120 minutes plus a day, and 00:00-00:00 covers exactly one day.
        if (window.nEnd <= window.nStart)
            endWall += kDay;
        const std::int64_t begin = InstantOfWall(beginWall, true);
        const std::int64_t end = InstantOfWall(endWall, false);
        if (begin < end)
            out.push_back({begin, end, pause});
    }
}

bool ParseClock(std::string_view text, std::int32_t& minutes)
{
    int hour = 0;
    int minute = 0;
    int used = 0;
    const std::string copy(text);
    // %n records how many characters were consumed. Requiring it to equal the length rejects
    // trailing text, so "22:00" gives 1320 but "22:00x" fails.
    if (std::sscanf(copy.c_str(), "%2d:%2d%n", &hour, &minute, &used) != 2 ||
        static_cast<std::size_t>(used) != copy.size() || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59)
        return false;
    minutes = hour * 60 + minute;
    return true;
}

bool ParseDateTime(std::string_view date, std::string_view clock, CLocalDateTime& out)
{
    int year = 0;
    int month = 0;
    int day = 0;
    int used = 0;
    const std::string copy(date);
    std::int32_t minutes = 0;
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 ||
        static_cast<std::size_t>(used) != copy.size() || !ParseClock(clock, minutes))
        return false;
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    // A date that does not exist (30 February) comes back as another one.
    const std::time_t noon = WallValue(year, month, day, 720);
    std::tm civil{};
    ::gmtime_r(&noon, &civil);
    if (civil.tm_mday != day || civil.tm_mon + 1 != month)
        return false;
    out = {year, month, day, minutes / 60, minutes % 60};
    return true;
}

std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0)
            ++pos;
        const std::size_t begin = pos;
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) == 0)
            ++pos;
        if (pos > begin)
            words.push_back(text.substr(begin, pos - begin));
    }
    return words;
}

// "HH:MM-HH:MM", possibly split into words around the dash.
bool ParseRange(std::span<const std::string_view> words, std::int32_t& start, std::int32_t& end)
{
    std::string joined;
    // Joining the words first lets "22:00 - 02:00" and "22:00-02:00" parse the same way. The split
    // happens at the first dash.
    for (std::string_view word : words)
        joined += word;
    const std::size_t dash = joined.find('-');
    return dash != std::string::npos &&
           ParseClock(std::string_view(joined).substr(0, dash), start) &&
           ParseClock(std::string_view(joined).substr(dash + 1), end);
}

bool ParseDays(std::string_view text, std::uint32_t& days)
{
    days = 0;
    std::size_t pos = 0;
    // Using <= lets the text after the last comma be examined as well. An empty name (from an
    // empty text, a trailing comma or ",,") matches no day and fails. A name given twice simply
    // sets its bit again.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos)
            comma = text.size();
        const std::string_view name = text.substr(pos, comma - pos);
        bool found = false;
        for (std::size_t i = 0; i < kDayNames.size(); ++i) {
            const std::string_view day = kDayNames[i];
            if (name.size() == day.size() &&
                std::equal(name.begin(), name.end(), day.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                days |= 1u << i;
                found = true;
            }
        }
        if (!found)
            return false;
        pos = comma + 1;
    }
    return days != 0;
}

std::string Clock(std::int32_t minutes)
{
    char text[8];
    // Hours are reduced modulo 100 so that the text, at most five characters, fits the buffer.
    std::snprintf(text, sizeof text, "%02d:%02d", (minutes / 60) % 100, minutes % 60);
    return text;
}

std::string DateTime(const CLocalDateTime& local)
{
    char text[24];
    // Each field is forced into its printed width, negative months and days included, so the text
    // fits the 24-byte buffer.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d ", local.nYear % 10000,
                  (local.nMonth % 100 + 100) % 100, (local.nDay % 100 + 100) % 100);
    return text + Clock(local.nHour * 60 + local.nMinute);
}

std::mutex g_allHostsLock;
std::vector<CMaintenanceWindow> g_allHosts; // guarded by g_allHostsLock
// Kept in step with g_allHosts under g_allHostsLock, and read without the lock so that status
// checks can skip the mutex when the list is empty.
std::atomic<bool> g_bAllHostsAny{false};

} // namespace

std::int64_t LocalInstant(const CLocalDateTime& local, bool start)
{
    return InstantOfWall(
        WallValue(local.nYear, local.nMonth, local.nDay, local.nHour * 60 + local.nMinute), start);
}

std::string LocalTimeText(std::int64_t instant, bool seconds)
{
    const std::time_t t = instant;
    std::tm tm{};
    char text[32] = {};
    // Falls back to the plain number when the instant cannot be converted to local time or the
    // text does not fit.
    if (::localtime_r(&t, &tm) == nullptr ||
        std::strftime(text, sizeof text, seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", &tm) ==
            0)
        return std::to_string(instant);
    return text;
}

std::string MaintenanceWindowText(const CMaintenanceWindow& window)
{
    switch (window.nKind) {
    case MW_ONCE:
        return "once " + DateTime(window.from) + " - " + DateTime(window.to);
    case MW_DAILY:
        return "daily " + Clock(window.nStart) + "-" + Clock(window.nEnd);
    case MW_WEEKLY: {
        std::string days;
        // Days are always listed Sunday through Saturday, whatever order the text that set them
        // used.
        for (std::size_t i = 0; i < kDayNames.size(); ++i) {
            if ((window.nDays & (1u << i)) == 0)
                continue;
            if (!days.empty())
                days += ',';
            days += kDayNames[i];
        }
        return "weekly " + days + " " + Clock(window.nStart) + "-" + Clock(window.nEnd);
    }
    }
    // A kind outside the three known ones gives an empty text.
    return {};
}

bool ParseMaintenanceWindow(std::string_view text, CMaintenanceWindow& window)
{
    const std::vector<std::string_view> words = Words(text);
    if (words.empty())
        return false;
    CMaintenanceWindow parsed;
    // The mode is not part of the text, so the caller's mode is carried over. The result goes into
    // `window` only after every part has parsed.
    parsed.nMode = window.nMode;
    const std::span<const std::string_view> rest(words.data() + 1, words.size() - 1);
    if (words[0] == "once") {
        // date time - date time
        if (rest.size() != 5 || rest[2] != "-")
            return false;
        parsed.nKind = MW_ONCE;
        // from < to compares year, month, day, hour and minute in that order through the defaulted
        // <=>.
        if (!ParseDateTime(rest[0], rest[1], parsed.from) ||
            !ParseDateTime(rest[3], rest[4], parsed.to) || !(parsed.from < parsed.to))
            return false;
    } else if (words[0] == "daily") {
        parsed.nKind = MW_DAILY;
        if (rest.empty() || !ParseRange(rest, parsed.nStart, parsed.nEnd))
            return false;
    } else if (words[0] == "weekly") {
        parsed.nKind = MW_WEEKLY;
        if (rest.size() < 2 || !ParseDays(rest[0], parsed.nDays) ||
            !ParseRange(rest.subspan(1), parsed.nStart, parsed.nEnd))
            return false;
    } else {
        return false;
    }
    window = parsed;
    return true;
}

std::string_view MaintenanceModeText(MaintenanceMode mode)
{
    return mode == MM_PAUSE ? "pause" : "mute";
}

CMaintenanceStatus MaintenanceStatusAt(std::span<const CMaintenanceWindow> windows,
                                       std::int64_t now)
{
    CMaintenanceStatus status;
    if (windows.empty())
        return status;
    const std::time_t t = now;
    std::tm today{};
    // Without the local date, no occurrence can be placed, so the status stays inactive.
    if (::localtime_r(&t, &today) == nullptr)
        return status;
    std::vector<Interval> intervals;
    for (const CMaintenanceWindow& window : windows)
        AddOccurrences(window, today, intervals);
    // Sorting by begin lets the loop at the end take the first begin after `after` as the earliest
    // next start.
    std::sort(intervals.begin(), intervals.end(),
              [](const Interval& a, const Interval& b) { return a.tBegin < b.tBegin; });
    for (const Interval& interval : intervals) {
        if (interval.tBegin <= now && now < interval.tEnd) {
            status.bActive = true;
            // Mute and pause windows can overlap; a single pause window holding `now` makes the
            // whole status a pause.
            status.bPause = status.bPause || interval.bPause;
        }
    }
    if (status.bActive) {
        // The end of the chain of overlapping or touching occurrences.
        status.tEnd = now;
        bool grew = true;
        // Repeats until no interval extends the end, so chains are followed however they are
        // ordered. An interval whose begin equals the current end joins too: a daily 22:00-02:00
        // plus a daily 02:00-03:00 reports 03:00.
        while (grew) {
            grew = false;
            for (const Interval& interval : intervals) {
                if (interval.tBegin <= status.tEnd && interval.tEnd > status.tEnd) {
                    status.tEnd = interval.tEnd;
                    grew = true;
                }
            }
        }
    }
    const std::int64_t after = status.bActive ? status.tEnd : now;
    for (const Interval& interval : intervals) {
        // The begin must be strictly after, so 0 remains when no occurrence in the expanded range
        // starts later.
        if (interval.tBegin > after) {
            status.tNextStart = interval.tBegin;
            break;
        }
    }
    return status;
}

// --- CMaintenancePlan ------------------------------------------------------------

CMaintenancePlan::CMaintenancePlan(const CMaintenancePlan& other)
{
    // The other plan's windows are copied out under its lock, then stored under this one, so two
    // locks are never held at once.
    Set(other.Get());
}

CMaintenancePlan& CMaintenancePlan::operator=(const CMaintenancePlan& other)
{
    if (this != &other)
        Set(other.Get());
    return *this;
}

bool CMaintenancePlan::operator==(const CMaintenancePlan& other) const
{
    // Each side is copied under its own lock in turn, so the comparison is not one atomic moment
    // for both plans.
    return Get() == other.Get();
}

void CMaintenancePlan::Set(std::vector<CMaintenanceWindow> windows)
{
    std::lock_guard guard(m_lock);
    m_aWindows = std::move(windows);
    // The flag is updated under the lock, but Empty and StatusAt read it without the lock.
    m_bAny = !m_aWindows.empty();
}

std::vector<CMaintenanceWindow> CMaintenancePlan::Get() const
{
    std::lock_guard guard(m_lock);
    return m_aWindows;
}

CMaintenanceStatus CMaintenancePlan::StatusAt(std::int64_t now) const
{
    const bool own = m_bAny.load(std::memory_order_relaxed);
    const bool all = g_bAllHostsAny.load(std::memory_order_relaxed);
    if (!own && !all)
        return {};
    std::vector<CMaintenanceWindow> windows;
    // This host's windows go first, then the all-hosts ones. Order does not matter, because
    // MaintenanceStatusAt sorts the merged occurrences.
    if (own)
        windows = Get();
    if (all) {
        std::lock_guard guard(g_allHostsLock);
        windows.insert(windows.end(), g_allHosts.begin(), g_allHosts.end());
    }
    return MaintenanceStatusAt(windows, now);
}

void SetAllHostsMaintenance(std::vector<CMaintenanceWindow> windows)
{
    std::lock_guard guard(g_allHostsLock);
    g_allHosts = std::move(windows);
    // The flag is written while the lock is still held, so it always matches the list it
    // describes.
    g_bAllHostsAny = !g_allHosts.empty();
}

std::vector<CMaintenanceWindow> GetAllHostsMaintenance()
{
    std::lock_guard guard(g_allHostsLock);
    return g_allHosts;
}
