/*
 * Implements the per-position value arrays and the copy that turns a host's working values into
 * one snapshot. Every CValueArray method takes the array's own mutex for a single element access
 * or one whole copy. Positions at or beyond the size read as 0 and are ignored on write, so a
 * caller racing a resize never indexes past the end. Resize and SetValues build their replacement
 * vectors before locking and only swap them in under the lock. MakeSnapshot copies the fields one
 * after another, each array under its own lock.
 */
#include "engine/hostvalues.h"

#include "platform/counters/counters.h"

#include <algorithm>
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

// The size check comes first, so an unknown value at a position beyond the size is not counted
// either.
void CValueArray::AddSample(std::size_t position, std::uint64_t value)
{
    std::lock_guard lock(m_lock);
    if (position >= m_values.size())
        return;
    // A counters::kUnknownValue reading is never added to the sum. It only raises the position's
    // round count, so the sum holds known values alone and m_unknownRounds says how many rounds it
    // lacks.
    if (counters::IsUnknownValue(value))
        ++m_unknownRounds[position];
    else
        m_values[position] += value;
}

std::uint32_t CValueArray::GetUnknownRounds(std::size_t position) const
{
    std::lock_guard lock(m_lock);
    // Checks m_unknownRounds' own size, which equals m_values' size because Resize and SetValues
    // always replace both vectors together.
    return position < m_unknownRounds.size() ? m_unknownRounds[position] : 0;
}

void CValueArray::Resize(std::size_t size)
{
    // The zeroed vectors are allocated before the lock is taken, so readers wait only for the two
    // swaps and not for the allocation.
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
    // Only the values change here; the unknown-round counts keep whatever they held.
    std::fill(m_values.begin(), m_values.end(), counters::kUnknownValue);
}

std::vector<std::uint64_t> CValueArray::GetValues() const
{
    std::lock_guard lock(m_lock);
    return m_values;
}

CSampleSums CValueArray::GetSums() const
{
    std::lock_guard lock(m_lock);
    // Both vectors are copied under one lock, so every count belongs to the same moment as its
    // sum.
    return {m_values, m_unknownRounds};
}

void CValueArray::SetValues(std::vector<std::uint64_t> values)
{
    // The count vector is sized from the incoming values outside the lock; the caller's vector is
    // then swapped in rather than copied element by element.
    std::vector<std::uint32_t> unknown(values.size(), 0);
    std::lock_guard lock(m_lock);
    m_values.swap(values);
    m_unknownRounds.swap(unknown);
}

// --- CHostValues --------------------------------------------------------------

CRoundSnapshot CHostValues::MakeSnapshot() const
{
    // Each atomic load is whole by itself, but relaxed order ties no two fields together. Each
    // array is consistent on its own, yet two arrays can come from different moments if a round
    // writes meanwhile.
    constexpr auto relaxed = std::memory_order_relaxed;
    CRoundSnapshot s;
    s.m_aCpuLoad = m_aCpuLoad.GetValues();
    s.m_nProcesses = m_nProcesses.load(relaxed);
    s.m_nThreads = m_nThreads.load(relaxed);
    s.m_aDiskRead = m_aDiskRead.GetValues();
    s.m_aDiskReadTime = m_aDiskReadTime.GetValues();
    s.m_aDiskWrite = m_aDiskWrite.GetValues();
    s.m_aDiskWriteTime = m_aDiskWriteTime.GetValues();
    s.m_aDiskFreeMB = m_aDiskFreeMB.GetValues();
    s.m_aDiskFreePercent = m_aDiskFreePercent.GetValues();
    s.m_nMemUsed = m_nMemUsed.load(relaxed);
    s.m_nPagesPerSec = m_nPagesPerSec.load(relaxed);
    s.m_nPagefile = m_nPagefile.load(relaxed);
    s.m_aNetReceive = m_aNetReceive.GetValues();
    s.m_aNetSend = m_aNetSend.GetValues();
    s.m_aNetLink = m_aNetLink.GetValues();
    s.m_nUpTime = m_nUpTime.load(relaxed);

    // Running sums travel with their per-position unknown-round counts, so a reader can tell how
    // many rounds each sum covers.
    s.m_avgCpuLoad = m_aAvgCpuLoad.GetSums();
    s.m_avgDiskRead = m_aAvgDiskRead.GetSums();
    s.m_avgDiskReadTime = m_aAvgDiskReadTime.GetSums();
    s.m_avgDiskWrite = m_aAvgDiskWrite.GetSums();
    s.m_avgDiskWriteTime = m_aAvgDiskWriteTime.GetSums();
    s.m_avgDiskFreeMB = m_aAvgDiskFreeMB.GetSums();
    s.m_avgDiskFreePercent = m_aAvgDiskFreePercent.GetSums();
    s.m_avgNetReceive = m_aAvgNetReceive.GetSums();
    s.m_avgNetSend = m_aAvgNetSend.GetSums();
    s.m_nAvgProcesses = m_nAvgProcesses.load(relaxed);
    s.m_nAvgThreads = m_nAvgThreads.load(relaxed);
    s.m_nAvgMemUsed = m_nAvgMemUsed.load(relaxed);
    s.m_nAvgPagesPerSec = m_nAvgPagesPerSec.load(relaxed);
    s.m_nAvgPagefile = m_nAvgPagefile.load(relaxed);
    s.m_nAvgProcessesUnknown = m_nAvgProcessesUnknown.load(relaxed);
    s.m_nAvgThreadsUnknown = m_nAvgThreadsUnknown.load(relaxed);
    s.m_nAvgMemUsedUnknown = m_nAvgMemUsedUnknown.load(relaxed);
    s.m_nAvgPagesPerSecUnknown = m_nAvgPagesPerSecUnknown.load(relaxed);
    s.m_nAvgPagefileUnknown = m_nAvgPagefileUnknown.load(relaxed);

    s.m_nSampleCount = m_nSampleCount.load(relaxed);
    s.m_tAverageStart = m_tAverageStart.load(relaxed);
    s.m_bDiskFreeAvailable = m_bDiskFreeAvailable.load(relaxed);
    s.m_bNetworkAvailable = m_bNetworkAvailable.load(relaxed);
    s.m_nCounterIndexInUse = m_nCounterIndexInUse.load(relaxed);
    s.m_aProcessValues = m_aProcessValues.GetValues();
    return s;
}
