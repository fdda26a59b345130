/*
 * Turns raw counter numbers, durations and calendar times into display text, each function
 * building a fresh string from its arguments through platform::Printf. The byte and rate functions
 * choose a unit by comparing the value against fixed thresholds. FormatDuration walks a template
 * character by character. The date functions join a fixed English long date with a time formatted
 * in the user's locale, which is loaded once per process and cached.
 */
#include "engine/format.h"

#include "platform/text.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <locale.h>

namespace {

using platform::Printf;

constexpr std::uint64_t kKilo = std::uint64_t{1} << 10;
constexpr std::uint64_t kMega = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiga = std::uint64_t{1} << 30;
constexpr std::uint64_t kTera = std::uint64_t{1} << 40;
constexpr std::uint64_t kPeta = std::uint64_t{1} << 50;

// value × 2^-shift. Taken unsigned: values of 2^63 and more stay positive.
double Scaled(std::uint64_t value, int shift)
{
    return static_cast<double>(value) / static_cast<double>(std::uint64_t{1} << shift);
}

const char* Plural(std::uint64_t count, const char* singular, const char* plural)
{
    return count == 1 ? singular : plural;
}

} // namespace

std::string FormatBytes(std::uint64_t value)
{
    // The value takes the largest unit it reaches: 1536 is at least kKilo but below kMega, so it
    // prints 1536 / 1024 as "1.50 kB".
    if (value < kKilo)
        return Printf("%" PRIu64 " B", value);
    if (value < kMega)
        return Printf("%.2f kB", Scaled(value, 10));
    if (value < kGiga)
        return Printf("%.2f MB", Scaled(value, 20));
    if (value < kTera)
        return Printf("%.2f GB", Scaled(value, 30));
    if (value < kPeta)
        return Printf("%.2f TB", Scaled(value, 40));
    return Printf("%.2f PB", Scaled(value, 50));
}

std::string FormatByteRate(std::uint64_t value)
{
    // The thresholds are those of FormatBytes, with one decimal: 3145728 prints "3.0 MB/s".
    if (value < kKilo)
        return Printf("%" PRIu64 " B/s", value);
    if (value < kMega)
        return Printf("%.1f kB/s", Scaled(value, 10));
    if (value < kGiga)
        return Printf("%.1f MB/s", Scaled(value, 20));
    if (value < kTera)
        return Printf("%.1f GB/s", Scaled(value, 30));
    if (value < kPeta)
        return Printf("%.1f TB/s", Scaled(value, 40));
    return Printf("%.1f PB/s", Scaled(value, 50));
}

std::string FormatBitRate(std::uint64_t value)
{
    if (value < 1000)
        return Printf("%" PRIu64 " bps", value);
    if (value < 1000000)
        return Printf("%.1f kbps", static_cast<double>(value) * 0.001);
    // From megabits on, integer division truncates, so 2,999,999 prints "2 Mbps".
    if (value < 1000000000)
        return Printf("%" PRIu64 " Mbps", value / 1000 / 1000);
    if (value < 1000000000000)
        return Printf("%" PRIu64 " Gbps", value / 1000 / 1000 / 1000);
    if (value < 1000000000000000)
        return Printf("%" PRIu64 " Tbps", value / 1000 / 1000 / 1000 / 1000);
    return Printf("%" PRIu64 " Pbps", value / 1000 / 1000 / 1000 / 1000 / 1000);
}

std::string FormatCount(std::uint64_t value)
{
    return Printf("%" PRIu64, value);
}

std::string FormatPercent(std::uint64_t value)
{
    return Printf("%" PRIu64 " %%", value);
}

std::string FormatGrouped(std::uint64_t value)
{
    const std::string digits = FormatCount(value);
    std::string text;
    // The digits plus at most one blank per three digits is an upper bound on the length.
    text.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A blank goes before digit i when the count of digits from i to the end is a multiple of
        // three. For "1234567" (7 digits) that puts blanks before i = 1 and i = 4.
        if (i != 0 && (digits.size() - i) % 3 == 0)
            text += ' ';
        text += digits[i];
    }
    return text;
}

std::string FormatPriority(std::uint64_t value)
{
    if (value == 0)
        return "N/A";
    if (value == 8)
        return Printf("Normal (%" PRIu64 ")", value);
    if (value < 8)
        return Printf("Low (%" PRIu64 ")", value);
    return Printf("High (%" PRIu64 ")", value);
}

std::string FormatDuration(std::int64_t seconds, std::string_view durationTemplate)
{
    const std::int64_t s = seconds;
    std::string text;
    for (std::size_t i = 0; i < durationTemplate.size(); ++i) {
        const char c = durationTemplate[i];
        if (c != '%') {
            text += c;
            continue;
        }
        // A '%' that ends the template names no field and is dropped.
        if (++i == durationTemplate.size())
            break;
        switch (durationTemplate[i]) {
        case 'D':
            // Each field subtracts the whole count of the next larger unit, using truncating
            // division. For 93784 seconds: D is 1, H is 26 - 24 = 2, M is 1563 - 1560 = 3 and S is
            // 4, so the process template yields "1:02:03:04".
            text += Printf("%" PRId64, s / 86400);
            break;
        case 'H':
            text += Printf("%02" PRId64, s / 3600 - (s / 86400) * 24);
            break;
        case 'M':
            text += Printf("%02" PRId64, s / 60 - (s / 3600) * 60);
            break;
        case 'S':
            text += Printf("%02" PRId64, s - (s / 60) * 60);
            break;
        case '%':
            text += '%';
            break;
        default:
            break;
        }
    }
    return text;
}

std::string FormatUptime(std::uint64_t seconds)
{
    // Splits by remainders: 90061 seconds give 1 day, 1 hour, 1 minute, 1 second, all singular.
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t hours = seconds % 86400 / 3600;
    const std::uint64_t minutes = seconds % 3600 / 60;
    const std::uint64_t secs = seconds % 60;
    return Printf("%" PRIu64 " %s, %" PRIu64 " %s, %" PRIu64 " %s, %" PRIu64 " %s", days,
                  Plural(days, "day", "days"), hours, Plural(hours, "hour", "hours"), minutes,
                  Plural(minutes, "minute", "minutes"), secs, Plural(secs, "second", "seconds"));
}

std::string FormatAveragePeriod(std::int64_t seconds)
{
    // For example, 125 falls in the minutes branch as 2 mins, 5 secs, and 7322 gives 2 hours, 2
    // mins.
    const std::int64_t d = seconds < 0 ? 0 : seconds;
    if (d < 60)
        return Printf("Average values for last %" PRId64 " seconds", d);
    if (d < 3600)
        return Printf("Average values for last %" PRId64 " mins, %" PRId64 " secs", d / 60, d % 60);
    if (d < 86400)
        return Printf("Average values for last %" PRId64 " hours, %" PRId64 " mins", d / 3600,
                      d / 60 % 60);
    return Printf("Average values for last %" PRId64 " days, %" PRId64 " hours", d / 86400,
                  d / 3600 % 24);
}

std::string FormatLongDate(const std::tm& localTime)
{
    static constexpr std::array<const char*, 7> kDays = {
        "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static constexpr std::array<const char*, 12> kMonths = {
        "January", "February", "March",     "April",   "May",      "June",
        "July",    "August",   "September", "October", "November", "December"};
    // tm_wday and tm_mon index the name tables, so out-of-range fields give an empty string
    // instead of reading past the arrays.
    if (localTime.tm_wday < 0 || localTime.tm_wday > 6 || localTime.tm_mon < 0 ||
        localTime.tm_mon > 11)
        return {};
    // tm_year counts from 1900, so 126 prints as 2026.
    return Printf("%s, %s %d, %d", kDays[static_cast<std::size_t>(localTime.tm_wday)],
                  kMonths[static_cast<std::size_t>(localTime.tm_mon)], localTime.tm_mday,
                  localTime.tm_year + 1900);
}

std::string FormatUserTime(const std::tm& localTime, const char* format)
{
    // Made once and kept for the life of the process: the environment's
    // locale does not change while the program runs, and loading and
    // unloading one per call costs file reads and shares glibc's locale
    // archive between threads for nothing.
    static const locale_t userLocale = [] {
        locale_t made = newlocale(LC_TIME_MASK, "", nullptr);
        // An empty locale name takes the time locale from the environment. If that fails, the "C"
        // locale is used; if that also fails, userLocale stays null and every call returns empty
        // text.
        return made != nullptr ? made : newlocale(LC_TIME_MASK, "C", nullptr);
    }();
    char text[128] = "";
    std::size_t length = 0;
    if (userLocale != nullptr)
        length = strftime_l(text, sizeof text, format, &localTime, userLocale);
    return std::string(text, length);
}

std::string FormatLongDateTime(std::time_t instant)
{
    std::tm local{};
    // localtime_r fills the caller's tm instead of shared static storage. It returns null when the
    // instant cannot be converted.
    if (!localtime_r(&instant, &local))
        return {};
    return FormatLongDate(local) + " (" + FormatUserTime(local, "%X") + ")";
}
