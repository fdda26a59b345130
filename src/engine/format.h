#pragma once

// Text form of the values shown about a host: host list, detail panel,
// process list, notification texts and the report-log viewer. Every function
// returns a new string, has no side effects and may run on any thread.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Byte sizes in powers of 1024, two decimals: "1023 B", "1.00 kB", ... "PB".
std::string FormatBytes(std::uint64_t value);
// Byte rates in powers of 1024, one decimal: "1023 B/s", "2.0 kB/s", ...
std::string FormatByteRate(std::uint64_t value);
// Bit rates in powers of 1000: "999 bps", "1000.0 kbps", then whole
// (truncated) "Mbps", "Gbps", "Tbps", "Pbps".
std::string FormatBitRate(std::uint64_t value);
// Plain decimal.
std::string FormatCount(std::uint64_t value);
// "42 %".
std::string FormatPercent(std::uint64_t value);
// Decimal with a blank in front of every group of three digits counted from
// the right: "1 234 567".
std::string FormatGrouped(std::uint64_t value);
// Process base priority: "N/A" (0), "Low (n)" (1 to 7), "Normal (8)",
// "High (n)" (above 8).
std::string FormatPriority(std::uint64_t value);

// Template of the process list's elapsed-time column.
inline constexpr std::string_view kProcessDurationTemplate = "%D:%H:%M:%S";

// Fills a duration template with the total seconds: "%D" days, "%H" hours of
// the day, "%M" minutes of the hour, "%S" seconds of the minute (the last
// three with two digits), "%%" a percent sign; any other character after '%'
// is dropped with it, and every other byte is copied unchanged (multibyte
// text passes through whole). Negative durations give negative fields.
std::string FormatDuration(std::int64_t seconds, std::string_view durationTemplate);

// "%d days, %d hours, %d minutes, %d seconds", each unit singular exactly
// when its number is 1.
std::string FormatUptime(std::uint64_t seconds);

// The averaging-period caption for averages taken over the given number of
// seconds ("Average values for last 2 mins, 5 secs"). A negative period (the
// clock was set back since the reset) reads as 0 seconds.
std::string FormatAveragePeriod(std::int64_t seconds);

// US-English long date of a local calendar time, whatever the process locale:
// "Friday, December 11, 2026".
std::string FormatLongDate(const std::tm& localTime);

// A local calendar time with a strftime format in the user's locale (taken
// from the environment: LC_ALL, LC_TIME, LANG), or "C" when that locale is not
// installed. The process-wide locale is not touched: any thread may call it.
std::string FormatUserTime(const std::tm& localTime, const char* format);

// "<long date> (<time>)" of an instant in local time; the time is strftime's
// "%X" in the user's locale (taken from the environment: LC_ALL, LC_TIME,
// LANG). Empty when the instant cannot be converted.
std::string FormatLongDateTime(std::time_t instant);
