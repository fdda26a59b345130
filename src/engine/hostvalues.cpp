#include "engine/hostvalues.h"

#include "engine/format.h"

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

void CValueArray::Resize(std::size_t size)
{
    std::vector<std::uint64_t> values(size, 0);
    std::lock_guard lock(m_lock);
    m_values.swap(values);
}

void CValueArray::Zero()
{
    std::lock_guard lock(m_lock);
    std::fill(m_values.begin(), m_values.end(), 0);
}

std::vector<std::uint64_t> CValueArray::GetValues() const
{
    std::lock_guard lock(m_lock);
    return m_values;
}

void CValueArray::SetValues(std::vector<std::uint64_t> values)
{
    std::lock_guard lock(m_lock);
    m_values.swap(values);
}

// --- CHostValues --------------------------------------------------------------

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::uint64_t kMegabyte = 1048576;
const std::string kNotAvailable = "N/A";

// The "(%d%%)" share of a text. Shares above what an int holds (a bogus link
// speed, say) print as the largest int instead of wrapping.
std::string WithShare(const std::string& value, std::uint64_t percent)
{
    const int share = percent > INT_MAX ? INT_MAX : static_cast<int>(percent);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, " (%d%%)", share);
    return value + buffer;
}

// Share of a rate in the link's byte rate. A link below 8 bit/s (reported as
// 0 by adapters that do not know their speed) has no byte rate to compare
// with: the share reads 0.
std::uint64_t LinkShare(std::uint64_t bytesPerSecond, std::uint64_t linkBitsPerSecond)
{
    const std::uint64_t linkBytes = linkBitsPerSecond / 8;
    return linkBytes == 0 ? 0 : bytesPerSecond * 100 / linkBytes;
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

std::uint64_t CHostValues::GetAverage(std::uint64_t sum) const
{
    const std::uint32_t count = m_nSampleCount.load(kRelaxed);
    return sum / (count == 0 ? 1 : count);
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
        return FormatPercent(m_aCpuLoad.Get(At(position)));
    case CT_PROCESSES:
        return FormatCount(m_nProcesses.load(kRelaxed));
    case CT_THREADS:
        return FormatCount(m_nThreads.load(kRelaxed));
    case CT_READ:
        if (!InList(m_aDiskRead, position))
            return kNotAvailable;
        return WithShare(FormatByteRate(m_aDiskRead.Get(At(position))),
                         m_aDiskReadTime.Get(At(position)));
    case CT_WRITE:
        if (!InList(m_aDiskWrite, position))
            return kNotAvailable;
        return WithShare(FormatByteRate(m_aDiskWrite.Get(At(position))),
                         m_aDiskWriteTime.Get(At(position)));
    case CT_FREE:
        if (!m_bDiskFreeAvailable.load(kRelaxed) || !InList(m_aDiskFreeMB, position))
            return kNotAvailable;
        return WithShare(FormatBytes(m_aDiskFreeMB.Get(At(position)) * kMegabyte),
                         m_aDiskFreePercent.Get(At(position)));
    case CT_USED:
        return FormatBytes(m_nMemUsed.load(kRelaxed));
    case CT_PAGES:
        return FormatCount(m_nPagesPerSec.load(kRelaxed));
    case CT_PAGEFILE:
        return FormatPercent(m_nPagefile.load(kRelaxed));
    case CT_RECEIVE:
    case CT_SEND: {
        const CValueArray& rate = type == CT_RECEIVE ? m_aNetReceive : m_aNetSend;
        if (!m_bNetworkAvailable.load(kRelaxed) || !InList(rate, position))
            return kNotAvailable;
        const std::uint64_t value = rate.Get(At(position));
        return WithShare(FormatByteRate(value), LinkShare(value, m_aNetLink.Get(At(position))));
    }
    case CT_LINK:
        if (!m_bNetworkAvailable.load(kRelaxed) || !InList(m_aNetLink, position))
            return kNotAvailable;
        return FormatBitRate(m_aNetLink.Get(At(position)));
    }
    return {};
}

std::string CHostValues::GetAverageText(CounterType type, int position) const
{
    switch (type) {
    case CT_LOAD:
        if (!InList(m_aAvgCpuLoad, position))
            return kNotAvailable;
        return FormatPercent(GetAverage(m_aAvgCpuLoad.Get(At(position))));
    case CT_PROCESSES:
        return FormatCount(GetAverage(m_nAvgProcesses.load(kRelaxed)));
    case CT_THREADS:
        return FormatCount(GetAverage(m_nAvgThreads.load(kRelaxed)));
    case CT_READ:
        if (!InList(m_aAvgDiskRead, position))
            return kNotAvailable;
        return WithShare(FormatByteRate(GetAverage(m_aAvgDiskRead.Get(At(position)))),
                         GetAverage(m_aAvgDiskReadTime.Get(At(position))));
    case CT_WRITE:
        if (!InList(m_aAvgDiskWrite, position))
            return kNotAvailable;
        return WithShare(FormatByteRate(GetAverage(m_aAvgDiskWrite.Get(At(position)))),
                         GetAverage(m_aAvgDiskWriteTime.Get(At(position))));
    case CT_FREE:
        if (!m_bDiskFreeAvailable.load(kRelaxed) || !InList(m_aAvgDiskFreeMB, position))
            return kNotAvailable;
        return WithShare(FormatBytes(GetAverage(m_aAvgDiskFreeMB.Get(At(position))) * kMegabyte),
                         GetAverage(m_aAvgDiskFreePercent.Get(At(position))));
    case CT_USED:
        return FormatBytes(GetAverage(m_nAvgMemUsed.load(kRelaxed)));
    case CT_PAGES:
        return FormatCount(GetAverage(m_nAvgPagesPerSec.load(kRelaxed)));
    case CT_PAGEFILE:
        return FormatPercent(GetAverage(m_nAvgPagefile.load(kRelaxed)));
    case CT_RECEIVE:
    case CT_SEND: {
        const CValueArray& sum = type == CT_RECEIVE ? m_aAvgNetReceive : m_aAvgNetSend;
        if (!m_bNetworkAvailable.load(kRelaxed) || !InList(sum, position))
            return kNotAvailable;
        const std::uint64_t value = GetAverage(sum.Get(At(position)));
        return WithShare(FormatByteRate(value), LinkShare(value, m_aNetLink.Get(At(position))));
    }
    case CT_LINK:
        return GetCurrentText(CT_LINK, position);
    }
    return {};
}

std::string CHostValues::GetProcessValueText(int position) const
{
    const std::uint64_t value = GetProcessValue(position);
    switch (m_nCounterIndexInUse.load(kRelaxed)) {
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
    return FormatUptime(m_nUpTime.load(kRelaxed));
}

std::string CHostValues::GetBootTimeText() const
{
    return GetBootTimeText(std::time(nullptr));
}

std::string CHostValues::GetBootTimeText(std::int64_t tNow) const
{
    const std::uint64_t upTime = m_nUpTime.load(kRelaxed);
    // Unsigned arithmetic: an absurd up time must not overflow.
    const auto boot = static_cast<std::time_t>(static_cast<std::uint64_t>(tNow) - upTime);
    return FormatLongDateTime(boot);
}
