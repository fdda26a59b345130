#include "engine/hostvalues.h"

#include "engine/format.h"
#include "platform/counters/counters.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <utility>

// --- CValueArray ------------------------------------------------------------

std::size_t CValueArray::GetSize() const
{
    std::lock_guard lock(m_lock);
    return m_values.size();
}

std::uint64_t CValueArray::Get(std::size_t position) const
{
    std::lock_guard lock(m_lock);
    return position < m_values.size() ? m_values[position] : 0;
}

void CValueArray::Set(std::size_t position, std::uint64_t value)
{
    std::lock_guard lock(m_lock);
    if (position < m_values.size())
        m_values[position] = value;
}

void CValueArray::Add(std::size_t position, std::uint64_t value)
{
    std::lock_guard lock(m_lock);
    if (position < m_values.size())
        m_values[position] += value;
}

void CValueArray::AddSample(std::size_t position, std::uint64_t value)
{
    std::lock_guard lock(m_lock);
    if (position >= m_values.size())
        return;
    if (counters::IsUnknownValue(value))
        ++m_unknownRounds[position];
    else
        m_values[position] += value;
}

std::uint32_t CValueArray::GetUnknownRounds(std::size_t position) const
{
    std::lock_guard lock(m_lock);
    return position < m_unknownRounds.size() ? m_unknownRounds[position] : 0;
}

void CValueArray::Resize(std::size_t size)
{
    std::vector<std::uint64_t> values(size, 0);
    std::vector<std::uint32_t> unknown(size, 0);
    std::lock_guard lock(m_lock);
    m_values.swap(values);
    m_unknownRounds.swap(unknown);
}

void CValueArray::Zero()
{
    std::lock_guard lock(m_lock);
    std::fill(m_values.begin(), m_values.end(), 0);
    std::fill(m_unknownRounds.begin(), m_unknownRounds.end(), 0);
}

void CValueArray::SetUnknown()
{
    std::lock_guard lock(m_lock);
    std::fill(m_values.begin(), m_values.end(), counters::kUnknownValue);
}

std::vector<std::uint64_t> CValueArray::GetValues() const
{
    std::lock_guard lock(m_lock);
    return m_values;
}

void CValueArray::SetValues(std::vector<std::uint64_t> values)
{
    std::vector<std::uint32_t> unknown(values.size(), 0);
    std::lock_guard lock(m_lock);
    m_values.swap(values);
    m_unknownRounds.swap(unknown);
}

// --- CHostValues --------------------------------------------------------------

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::uint64_t kMegabyte = 1048576;
const std::string kNotAvailable = "N/A";

using counters::IsUnknownValue;
using counters::kUnknownValue;

// The text of a value, "N/A" when it is unknown.
template <typename Formatter> std::string Known(std::uint64_t value, Formatter format)
{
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
    const int share = percent > INT_MAX ? INT_MAX : static_cast<int>(percent);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, " (%d%%)", share);
    return format(value) + buffer;
}

// Share of a rate in the link's byte rate. A link of unknown speed, or below
// 8 bit/s, has no byte rate to compare with: the share is unknown.
std::uint64_t LinkShare(std::uint64_t bytesPerSecond, std::uint64_t linkBitsPerSecond)
{
    if (IsUnknownValue(bytesPerSecond) || IsUnknownValue(linkBitsPerSecond))
        return kUnknownValue;
    const std::uint64_t linkBytes = linkBitsPerSecond / 8;
    if (linkBytes == 0)
        return kUnknownValue;
    if (bytesPerSecond <= (kUnknownValue - 1) / 100)
        return bytesPerSecond * 100 / linkBytes;
    return bytesPerSecond / linkBytes * 100;
}

// Process columns GetProcessValueText has a text for.
bool HasTextRule(std::uint32_t column)
{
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
    return megabytes > (kUnknownValue - 1) / kMegabyte ? kUnknownValue - 1 : megabytes * kMegabyte;
}

bool InList(const CValueArray& values, int position)
{
    return position >= 0 && static_cast<std::size_t>(position) < values.GetSize();
}

std::size_t At(int position)
{
    return static_cast<std::size_t>(position);
}

} // namespace

std::uint64_t CHostValues::GetAverage(std::uint64_t sum, std::uint32_t unknownRounds) const
{
    const std::uint32_t count = m_nSampleCount.load(kRelaxed);
    if (unknownRounds == 0)
        return sum / (count == 0 ? 1 : count);
    if (count <= unknownRounds)
        return kUnknownValue;
    return sum / (count - unknownRounds);
}

std::uint64_t CHostValues::GetAverageAt(const CValueArray& sums, int position) const
{
    if (!InList(sums, position))
        return kUnknownValue;
    return GetAverage(sums.Get(At(position)), sums.GetUnknownRounds(At(position)));
}

std::uint64_t CHostValues::GetProcessValue(int position) const
{
    return position < 0 ? 0 : m_aProcessValues.Get(At(position));
}

std::string CHostValues::GetCurrentText(CounterType type, int position) const
{
    switch (type) {
    case CT_LOAD:
        if (!InList(m_aCpuLoad, position))
            return kNotAvailable;
        return Known(m_aCpuLoad.Get(At(position)), FormatPercent);
    case CT_PROCESSES:
        return Known(m_nProcesses.load(kRelaxed), FormatCount);
    case CT_THREADS:
        return Known(m_nThreads.load(kRelaxed), FormatCount);
    case CT_READ:
        if (!InList(m_aDiskRead, position))
            return kNotAvailable;
        return WithShare(m_aDiskRead.Get(At(position)), FormatByteRate,
                         m_aDiskReadTime.Get(At(position)));
    case CT_WRITE:
        if (!InList(m_aDiskWrite, position))
            return kNotAvailable;
        return WithShare(m_aDiskWrite.Get(At(position)), FormatByteRate,
                         m_aDiskWriteTime.Get(At(position)));
    case CT_FREE:
        if (!m_bDiskFreeAvailable.load(kRelaxed) || !InList(m_aDiskFreeMB, position))
            return kNotAvailable;
        return WithShare(MegabytesToBytes(m_aDiskFreeMB.Get(At(position))), FormatBytes,
                         m_aDiskFreePercent.Get(At(position)));
    case CT_USED:
        return Known(m_nMemUsed.load(kRelaxed), FormatBytes);
    case CT_PAGES:
        return Known(m_nPagesPerSec.load(kRelaxed), FormatCount);
    case CT_PAGEFILE:
        return Known(m_nPagefile.load(kRelaxed), FormatPercent);
    case CT_RECEIVE:
    case CT_SEND: {
        const CValueArray& rate = type == CT_RECEIVE ? m_aNetReceive : m_aNetSend;
        if (!m_bNetworkAvailable.load(kRelaxed) || !InList(rate, position))
            return kNotAvailable;
        const std::uint64_t value = rate.Get(At(position));
        return WithShare(value, FormatByteRate, LinkShare(value, m_aNetLink.Get(At(position))));
    }
    case CT_LINK:
        if (!m_bNetworkAvailable.load(kRelaxed) || !InList(m_aNetLink, position))
            return kNotAvailable;
        return Known(m_aNetLink.Get(At(position)), FormatBitRate);
    }
    return {};
}

std::string CHostValues::GetAverageText(CounterType type, int position) const
{
    const auto average = [this](const std::atomic<std::uint64_t>& sum,
                                const std::atomic<std::uint32_t>& unknownRounds) {
        return GetAverage(sum.load(kRelaxed), unknownRounds.load(kRelaxed));
    };
    switch (type) {
    case CT_LOAD:
        if (!InList(m_aAvgCpuLoad, position))
            return kNotAvailable;
        return Known(GetAverageAt(m_aAvgCpuLoad, position), FormatPercent);
    case CT_PROCESSES:
        return Known(average(m_nAvgProcesses, m_nAvgProcessesUnknown), FormatCount);
    case CT_THREADS:
        return Known(average(m_nAvgThreads, m_nAvgThreadsUnknown), FormatCount);
    case CT_READ:
        if (!InList(m_aAvgDiskRead, position))
            return kNotAvailable;
        return WithShare(GetAverageAt(m_aAvgDiskRead, position), FormatByteRate,
                         GetAverageAt(m_aAvgDiskReadTime, position));
    case CT_WRITE:
        if (!InList(m_aAvgDiskWrite, position))
            return kNotAvailable;
        return WithShare(GetAverageAt(m_aAvgDiskWrite, position), FormatByteRate,
                         GetAverageAt(m_aAvgDiskWriteTime, position));
    case CT_FREE:
        if (!m_bDiskFreeAvailable.load(kRelaxed) || !InList(m_aAvgDiskFreeMB, position))
            return kNotAvailable;
        return WithShare(MegabytesToBytes(GetAverageAt(m_aAvgDiskFreeMB, position)), FormatBytes,
                         GetAverageAt(m_aAvgDiskFreePercent, position));
    case CT_USED:
        return Known(average(m_nAvgMemUsed, m_nAvgMemUsedUnknown), FormatBytes);
    case CT_PAGES:
        return Known(average(m_nAvgPagesPerSec, m_nAvgPagesPerSecUnknown), FormatCount);
    case CT_PAGEFILE:
        return Known(average(m_nAvgPagefile, m_nAvgPagefileUnknown), FormatPercent);
    case CT_RECEIVE:
    case CT_SEND: {
        const CValueArray& sum = type == CT_RECEIVE ? m_aAvgNetReceive : m_aAvgNetSend;
        if (!m_bNetworkAvailable.load(kRelaxed) || !InList(sum, position))
            return kNotAvailable;
        const std::uint64_t value = GetAverageAt(sum, position);
        return WithShare(value, FormatByteRate, LinkShare(value, m_aNetLink.Get(At(position))));
    }
    case CT_LINK:
        return GetCurrentText(CT_LINK, position);
    }
    return {};
}

std::string CHostValues::GetProcessValueText(int position) const
{
    const std::uint64_t value = GetProcessValue(position);
    const std::uint32_t column = m_nCounterIndexInUse.load(kRelaxed);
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

std::string CHostValues::GetAveragePeriodText() const
{
    return GetAveragePeriodText(std::time(nullptr));
}

std::string CHostValues::GetAveragePeriodText(std::int64_t tNow) const
{
    return FormatAveragePeriod(tNow - m_tAverageStart.load(kRelaxed));
}

std::string CHostValues::GetUptimeText() const
{
    return Known(m_nUpTime.load(kRelaxed), FormatUptime);
}

std::string CHostValues::GetBootTimeText() const
{
    return GetBootTimeText(std::time(nullptr));
}

std::string CHostValues::GetBootTimeText(std::int64_t tNow) const
{
    const std::uint64_t upTime = m_nUpTime.load(kRelaxed);
    if (IsUnknownValue(upTime))
        return kNotAvailable;
    // Unsigned arithmetic: an absurd up time must not overflow.
    const auto boot = static_cast<std::time_t>(static_cast<std::uint64_t>(tNow) - upTime);
    return FormatLongDateTime(boot);
}
