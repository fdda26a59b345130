/*
 * Turns the raw values of a CRoundSnapshot into display texts and averages. Current texts read the
 * per-position lists directly. Average texts divide the running sums in CSampleSums by the rounds
 * in which the value was known. Both show unknown values as "N/A" instead of formatting them.
 * WithShare appends shares such as disk time or link use in parentheses, and LinkShare converts
 * the link's bit rate to bytes first. Process texts pick a formatter from m_nCounterIndexInUse,
 * and the date texts take either the wall clock or a given instant.
 */
#include "engine/roundsnapshot.h"

#include "engine/format.h"
#include "platform/counters/counters.h"

#include <climits>
#include <cstdio>
#include <ctime>

namespace {

// A binary megabyte, 1024 × 1024 bytes, used to turn free space in megabytes into bytes.
constexpr std::uint64_t kMegabyte = 1048576;
const std::string kNotAvailable = "N/A";

using counters::IsUnknownValue;
using counters::kUnknownValue;

// The text of a value, "N/A" when it is unknown.
template <typename Formatter> std::string Known(std::uint64_t value, Formatter format)
{
    // The formatter is called only for known values, so it never sees kUnknownValue.
    return IsUnknownValue(value) ? kNotAvailable : format(value);
}

// A value's text with its "(%d%%)" share; "N/A" for an unknown value and
// "(N/A)" for an unknown share. Shares above what an int holds (a bogus link
// speed, say) print as the largest int instead of wrapping.
std::string WithShare(std::uint64_t value, std::string (*format)(std::uint64_t),
                      std::uint64_t percent)
{
    if (IsUnknownValue(value))
        return kNotAvailable;
    if (IsUnknownValue(percent))
        return format(value) + " (N/A)";
    // A share such as 5000000000, above INT_MAX, prints as 2147483647% to match the %d conversion
    // below.
    const int share = percent > INT_MAX ? INT_MAX : static_cast<int>(percent);
    char buffer[32];
    // The longest result, " (2147483647%)" with its terminator, takes 15 of the 32 bytes, so
    // snprintf never truncates.
    std::snprintf(buffer, sizeof buffer, " (%d%%)", share);
    return format(value) + buffer;
}

// Share of a rate in the link's byte rate. A link of unknown speed, or below
// 8 bit/s, has no byte rate to compare with: the share is unknown.
std::uint64_t LinkShare(std::uint64_t bytesPerSecond, std::uint64_t linkBitsPerSecond)
{
    if (IsUnknownValue(bytesPerSecond) || IsUnknownValue(linkBitsPerSecond))
        return kUnknownValue;
    // Bits become bytes by truncating division, so a link of 1 to 7 bit/s has 0 bytes and no
    // share.
    const std::uint64_t linkBytes = linkBitsPerSecond / 8;
    if (linkBytes == 0)
        return kUnknownValue;
    // Multiplying first keeps precision, so it is done whenever the rate times 100 stays below
    // kUnknownValue. For example, 1250000 B/s on a 100000000 bit/s link (12500000 B/s) gives
    // 125000000 / 12500000 = 10 percent.
    if (bytesPerSecond <= (kUnknownValue - 1) / 100)
        return bytesPerSecond * 100 / linkBytes;
    // For huge rates the division comes first, which avoids wrap-around at the cost of dropping
    // the fraction below a whole multiple of 100.
    return bytesPerSecond / linkBytes * 100;
}

// Process columns GetProcessValueText has a text for.
bool HasTextRule(std::uint32_t column)
{
    // Must list the same columns as the switch in GetProcessValueText; it decides whether an
    // unknown value reads "N/A" or stays empty.
    switch (column) {
    case 6:
    case 28:
    case 178:
    case 180:
    case 184:
    case 680:
    case 682:
    case 684:
    case 784:
    case 1420:
    case 1422:
    case 1424:
        return true;
    default:
        return false;
    }
}

// Free megabytes in bytes; unknown stays unknown.
std::uint64_t MegabytesToBytes(std::uint64_t megabytes)
{
    if (IsUnknownValue(megabytes))
        return kUnknownValue;
    // A value whose bytes would reach kUnknownValue is clamped to kUnknownValue - 1, so a huge
    // known value never turns into the unknown marker.
    return megabytes > (kUnknownValue - 1) / kMegabyte ? kUnknownValue - 1 : megabytes * kMegabyte;
}

bool InList(const std::vector<std::uint64_t>& values, int position)
{
    // Negative positions are rejected before the cast, which would otherwise turn -1 into a huge
    // index.
    return position >= 0 && static_cast<std::size_t>(position) < values.size();
}

bool InList(const CSampleSums& sums, int position)
{
    return InList(sums.m_aSums, position);
}

// The value at a position; 0 beyond the list.
std::uint64_t Get(const std::vector<std::uint64_t>& values, int position)
{
    return InList(values, position) ? values[static_cast<std::size_t>(position)] : 0;
}

} // namespace

std::uint64_t CRoundSnapshot::GetAverage(std::uint64_t sum, std::uint32_t unknownRounds) const
{
    // m_nSampleCount counts every completed round, known or not, so the known rounds are count
    // less unknownRounds. With no unknown rounds, a zero count divides by 1 instead of 0. Sum 300
    // over count 5 with 2 unknown rounds gives 300 / 3 = 100, and 5 rounds that were all unknown
    // give kUnknownValue.
    const std::uint32_t count = m_nSampleCount;
    if (unknownRounds == 0)
        return sum / (count == 0 ? 1 : count);
    if (count <= unknownRounds)
        return kUnknownValue;
    return sum / (count - unknownRounds);
}

std::uint64_t CRoundSnapshot::GetAverageAt(const CSampleSums& sums, int position) const
{
    if (!InList(sums, position))
        return kUnknownValue;
    const std::size_t at = static_cast<std::size_t>(position);
    // An unknown-rounds list shorter than m_aSums counts as no unknown rounds at that position,
    // rather than being read out of range.
    const std::uint32_t unknownRounds =
        at < sums.m_aUnknownRounds.size() ? sums.m_aUnknownRounds[at] : 0;
    return GetAverage(sums.m_aSums[at], unknownRounds);
}

std::uint64_t CRoundSnapshot::GetProcessValue(int position) const
{
    return Get(m_aProcessValues, position);
}

std::string CRoundSnapshot::GetCurrentText(CounterType type, int position) const
{
    switch (type) {
    case CT_LOAD:
        if (!InList(m_aCpuLoad, position))
            return kNotAvailable;
        return Known(Get(m_aCpuLoad, position), FormatPercent);
    case CT_PROCESSES:
        return Known(m_nProcesses, FormatCount);
    case CT_THREADS:
        return Known(m_nThreads, FormatCount);
    case CT_READ:
        if (!InList(m_aDiskRead, position))
            return kNotAvailable;
        // A time list shorter than the rate list gives Get's 0 at that position rather than an
        // out-of-range read.
        return WithShare(Get(m_aDiskRead, position), FormatByteRate,
                         Get(m_aDiskReadTime, position));
    case CT_WRITE:
        if (!InList(m_aDiskWrite, position))
            return kNotAvailable;
        return WithShare(Get(m_aDiskWrite, position), FormatByteRate,
                         Get(m_aDiskWriteTime, position));
    case CT_FREE:
        if (!m_bDiskFreeAvailable || !InList(m_aDiskFreeMB, position))
            return kNotAvailable;
        // Free space is stored in megabytes and converted first, because FormatBytes takes bytes.
        return WithShare(MegabytesToBytes(Get(m_aDiskFreeMB, position)), FormatBytes,
                         Get(m_aDiskFreePercent, position));
    case CT_USED:
        return Known(m_nMemUsed, FormatBytes);
    case CT_PAGES:
        return Known(m_nPagesPerSec, FormatCount);
    case CT_PAGEFILE:
        return Known(m_nPagefile, FormatPercent);
    case CT_RECEIVE:
    case CT_SEND: {
        // Receive and send share one path, and both are measured against the current link speed at
        // the same position.
        const std::vector<std::uint64_t>& rate = type == CT_RECEIVE ? m_aNetReceive : m_aNetSend;
        if (!m_bNetworkAvailable || !InList(rate, position))
            return kNotAvailable;
        const std::uint64_t value = Get(rate, position);
        return WithShare(value, FormatByteRate, LinkShare(value, Get(m_aNetLink, position)));
    }
    case CT_LINK:
        if (!m_bNetworkAvailable || !InList(m_aNetLink, position))
            return kNotAvailable;
        return Known(Get(m_aNetLink, position), FormatBitRate);
    }
    // Reached only for a CounterType value that no case handles, which gives an empty text.
    return {};
}

std::string CRoundSnapshot::GetAverageText(CounterType type, int position) const
{
    const auto average = [this](std::uint64_t sum, std::uint32_t unknownRounds) {
        return GetAverage(sum, unknownRounds);
    };
    switch (type) {
    case CT_LOAD:
        if (!InList(m_avgCpuLoad, position))
            return kNotAvailable;
        // The InList check above covers only m_aSums; GetAverageAt repeats it and also guards
        // m_aUnknownRounds.
        return Known(GetAverageAt(m_avgCpuLoad, position), FormatPercent);
    case CT_PROCESSES:
        return Known(average(m_nAvgProcesses, m_nAvgProcessesUnknown), FormatCount);
    case CT_THREADS:
        return Known(average(m_nAvgThreads, m_nAvgThreadsUnknown), FormatCount);
    case CT_READ:
        if (!InList(m_avgDiskRead, position))
            return kNotAvailable;
        return WithShare(GetAverageAt(m_avgDiskRead, position), FormatByteRate,
                         GetAverageAt(m_avgDiskReadTime, position));
    case CT_WRITE:
        if (!InList(m_avgDiskWrite, position))
            return kNotAvailable;
        return WithShare(GetAverageAt(m_avgDiskWrite, position), FormatByteRate,
                         GetAverageAt(m_avgDiskWriteTime, position));
    case CT_FREE:
        if (!m_bDiskFreeAvailable || !InList(m_avgDiskFreeMB, position))
            return kNotAvailable;
        return WithShare(MegabytesToBytes(GetAverageAt(m_avgDiskFreeMB, position)), FormatBytes,
                         GetAverageAt(m_avgDiskFreePercent, position));
    case CT_USED:
        return Known(average(m_nAvgMemUsed, m_nAvgMemUsedUnknown), FormatBytes);
    case CT_PAGES:
        return Known(average(m_nAvgPagesPerSec, m_nAvgPagesPerSecUnknown), FormatCount);
    case CT_PAGEFILE:
        return Known(average(m_nAvgPagefile, m_nAvgPagefileUnknown), FormatPercent);
    case CT_RECEIVE:
    case CT_SEND: {
        const CSampleSums& sum = type == CT_RECEIVE ? m_avgNetReceive : m_avgNetSend;
        if (!m_bNetworkAvailable || !InList(sum, position))
            return kNotAvailable;
        const std::uint64_t value = GetAverageAt(sum, position);
        // Averaged rates are compared with the current link speed, because the link keeps no
        // running sum.
        return WithShare(value, FormatByteRate, LinkShare(value, Get(m_aNetLink, position)));
    }
    case CT_LINK:
        // Delegating keeps the link text the same in both columns, including the
        // m_bNetworkAvailable check.
        return GetCurrentText(CT_LINK, position);
    }
    return {};
}

std::string CRoundSnapshot::GetProcessValueText(int position) const
{
    const std::uint64_t value = GetProcessValue(position);
    // The column comes from the snapshot, so every process text of one snapshot uses the same
    // formatter.
    const std::uint32_t column = m_nCounterIndexInUse;
    if (IsUnknownValue(value))
        return HasTextRule(column) ? kNotAvailable : std::string();
    switch (column) {
    case 6:
        return FormatPercent(value);
    case 28:
    case 680:
        return FormatGrouped(value);
    case 178:
    case 180:
    case 184:
        return FormatBytes(value);
    case 682:
        return FormatPriority(value);
    case 684: {
        // Elapsed time: the low 32 bits, sign-extended.
        const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        // For example, a stored value of 4294967295 becomes -1, and any bits above the low 32 are
        // ignored.
        return FormatDuration(low, kProcessDurationTemplate);
    }
    case 784:
        return FormatCount(value);
    case 1420:
    case 1422:
    case 1424:
        return FormatByteRate(value);
    default:
        return {};
    }
}

std::string CRoundSnapshot::GetAveragePeriodText() const
{
    // The no-argument overloads read the wall clock once and pass it to the overloads that take
    // the instant from the caller.
    return GetAveragePeriodText(std::time(nullptr));
}

std::string CRoundSnapshot::GetAveragePeriodText(std::int64_t tNow) const
{
    // Before the first reset m_tAverageStart is 0, so the period covers all the time since 1970.
    return FormatAveragePeriod(tNow - m_tAverageStart);
}

std::string CRoundSnapshot::GetUptimeText() const
{
    return Known(m_nUpTime, FormatUptime);
}

std::string CRoundSnapshot::GetBootTimeText() const
{
    return GetBootTimeText(std::time(nullptr));
}

std::string CRoundSnapshot::GetBootTimeText(std::int64_t tNow) const
{
    const std::uint64_t upTime = m_nUpTime;
    if (IsUnknownValue(upTime))
        return kNotAvailable;
    // Unsigned arithmetic: an absurd up time must not overflow.
    const auto boot = static_cast<std::time_t>(static_cast<std::uint64_t>(tNow) - upTime);
    return FormatLongDateTime(boot);
}
