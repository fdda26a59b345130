// Sampling: the current values of a round, the aggregates at position 0, the
// running sums behind the averages, and the process column. Runs on the
// collector thread.

#include "engine/collectorsettings.h"
#include "engine/pdh.h"
#include "engine/reasons.h"
#include "engine/scheduler.h"
#include "platform/counters/nametable.h"

#include <ctime>

using namespace counters;

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Sums and means over the known values of positions 1.. of a list (those
// the filter keeps); unknown when no value is known.
struct KnownTotal {
    std::uint64_t sum = 0;
    std::size_t count = 0;

    void Add(std::uint64_t value)
    {
        if (IsUnknownValue(value))
            return;
        // Saturates below unknown.
        sum = value > kUnknownValue - 1 - sum ? kUnknownValue - 1 : sum + value;
        ++count;
    }
    std::uint64_t Sum() const { return count == 0 ? kUnknownValue : sum; }
    std::uint64_t Mean() const { return count == 0 ? kUnknownValue : sum / count; }
};

} // namespace

bool IsLoopbackInstance(const std::string& instance)
{
    return instance == "lo";
}

void CPDH::InitValues()
{
    m_log.Debug("CPDH::InitValues()");
    for (CValueArray* values :
         {&m_aCpuLoad, &m_aDiskRead, &m_aDiskReadTime, &m_aDiskWrite, &m_aDiskWriteTime,
          &m_aDiskFreeMB, &m_aDiskFreePercent, &m_aNetReceive, &m_aNetSend})
        values->Zero();
    for (std::atomic<std::uint64_t>* value :
         {&m_nProcesses, &m_nThreads, &m_nMemUsed, &m_nPagesPerSec, &m_nPagefile})
        value->store(0, kRelaxed);
}

void CPDH::InitAvgValues()
{
    m_log.Debug("CPDH::InitAvgValues()");
    for (CValueArray* sums : {&m_aAvgCpuLoad, &m_aAvgDiskRead, &m_aAvgDiskReadTime,
                              &m_aAvgDiskWrite, &m_aAvgDiskWriteTime, &m_aAvgDiskFreeMB,
                              &m_aAvgDiskFreePercent, &m_aAvgNetReceive, &m_aAvgNetSend})
        sums->Zero();
    for (std::atomic<std::uint64_t>* sum :
         {&m_nAvgProcesses, &m_nAvgThreads, &m_nAvgMemUsed, &m_nAvgPagesPerSec, &m_nAvgPagefile})
        sum->store(0, kRelaxed);
    for (std::atomic<std::uint32_t>* unknown :
         {&m_nAvgProcessesUnknown, &m_nAvgThreadsUnknown, &m_nAvgMemUsedUnknown,
          &m_nAvgPagesPerSecUnknown, &m_nAvgPagefileUnknown})
        unknown->store(0, kRelaxed);
    m_tAverageStart = std::time(nullptr);
}

int CPDH::StartQuery(bool main, RunStep resume)
{
    m_log.Debug(main ? "CPDH::Query()" : "CPDH::QueryProcessList()");
    Status status = CS_SUCCESS;
    const auto wake = [this, resume] {
        // On the SNMP I/O thread: the rest goes to the round pool.
        Scheduler().Rounds().Post([this, resume] { ExecuteStep(this, resume); });
    };
    if (StartCollectQueryData(main ? m_hQuery : m_hQueryProcessList, wake, &status))
        return 1;
    m_pdhStatus = status;
    if (IsPdhError(status)) {
        m_log.Error("PdhCollectQueryData(), error: 0x%08X%s", status,
                    reasons::Tail(reasons::ForStatus(status, GetAddress())).c_str());
        return -1;
    }
    return 0;
}

int CPDH::FinishQuery(bool main)
{
    const Status status = FinishCollectQueryData(main ? m_hQuery : m_hQueryProcessList);
    m_pdhStatus = status;
    if (IsPdhError(status)) {
        m_log.Error("PdhCollectQueryData(), error: 0x%08X%s", status,
                    reasons::Tail(reasons::ForStatus(status, GetAddress())).c_str());
        return -1;
    }
    return 0;
}

int CPDH::GetCounterValue(CounterHandle counter, std::uint64_t& value)
{
    std::uint64_t read = 0;
    const Status status = GetFormattedCounterValue(counter, &read);
    m_pdhStatus = status;
    if (IsPdhError(status)) {
        m_log.Error("PdhGetFormattedCounterValue(), error: 0x%08X", status);
        return -1;
    }
    value = read;
    return 0;
}

void CPDH::RecordHistory()
{
    using namespace history;
    if (!CollectorKeepsHistory())
        return;
    m_history.SetRetention({CollectorHistorySeconds(), CollectorHistoryMinutes()});
    // Reused between rounds: only the first rounds allocate.
    std::vector<Entry>& entries = m_historyEntries;
    entries.clear();
    const auto addAll = [&](Value value, const CValueArray& values) {
        const std::vector<std::uint64_t> all = values.GetValues();
        for (std::size_t i = 0; i < all.size(); ++i)
            entries.push_back({value, static_cast<std::uint32_t>(i), all[i]});
    };
    const auto addOne = [&](Value value, const std::atomic<std::uint64_t>& v) {
        entries.push_back({value, 0, v.load(kRelaxed)});
    };
    addAll(HV_LOAD, m_aCpuLoad);
    addOne(HV_PROCESSES, m_nProcesses);
    addOne(HV_THREADS, m_nThreads);
    addAll(HV_READ, m_aDiskRead);
    addAll(HV_READ_TIME, m_aDiskReadTime);
    addAll(HV_WRITE, m_aDiskWrite);
    addAll(HV_WRITE_TIME, m_aDiskWriteTime);
    addAll(HV_FREE_MB, m_aDiskFreeMB);
    addAll(HV_FREE_PERCENT, m_aDiskFreePercent);
    addOne(HV_USED, m_nMemUsed);
    addOne(HV_PAGES, m_nPagesPerSec);
    addOne(HV_PAGEFILE, m_nPagefile);
    addAll(HV_RECEIVE, m_aNetReceive);
    addAll(HV_SEND, m_aNetSend);
    addAll(HV_LINK, m_aNetLink);
    m_history.Record(std::time(nullptr), entries);
}

void CPDH::PublishRound()
{
    std::shared_ptr<CRoundSnapshot> snapshot;
    {
        // Under the list lock: the process values, names and column are
        // published together (GetProcessListValues).
        std::lock_guard guard(m_listLock);
        snapshot = std::make_shared<CRoundSnapshot>(MakeSnapshot());
        snapshot->m_aProcessNames = m_aProcessList;
        snapshot->m_aProcessIds = m_aProcessIds;
    }
    std::lock_guard guard(m_snapshotLock);
    m_pSnapshot = std::move(snapshot);
}

int CPDH::GetCounterValues()
{
    m_log.Debug("CPDH::GetCounterValues()");
    std::uint64_t value = 0;

    // Reads positions 1.. of one array; false at the first failure.
    const auto readAll = [&](const std::vector<CounterHandle>& handles, CValueArray& values) {
        for (std::size_t i = 1; i < handles.size(); ++i) {
            std::uint64_t v = 0;
            if (GetCounterValue(handles[i], v) != 0)
                return false;
            values.Set(i, v);
        }
        return true;
    };
    const auto readOne = [&](CounterHandle handle, std::atomic<std::uint64_t>& target) {
        if (GetCounterValue(handle, value) != 0)
            return false;
        target.store(value, kRelaxed);
        return true;
    };

    if (!readOne(m_hUpTime, m_nUpTime))
        return -1;
    if (!readAll(m_ahCpuLoad, m_aCpuLoad))
        return -2;
    if (!readOne(m_hProcesses, m_nProcesses))
        return -3;
    if (!readOne(m_hThreads, m_nThreads))
        return -4;
    if (!readOne(m_hMemUsed, m_nMemUsed))
        return -5;
    if (!readOne(m_hPagesPerSec, m_nPagesPerSec))
        return -6;
    if (!readOne(m_hPagefile, m_nPagefile))
        return -7;
    if (m_bDiskFreeAvailable) {
        if (!readAll(m_ahDiskFreeMB, m_aDiskFreeMB))
            return -8;
        if (!readAll(m_ahDiskFreePercent, m_aDiskFreePercent))
            return -9;
    }
    if (!readAll(m_ahDiskRead, m_aDiskRead))
        return -10;
    if (!readAll(m_ahDiskWrite, m_aDiskWrite))
        return -11;
    if (!readAll(m_ahDiskReadTime, m_aDiskReadTime))
        return -12;
    if (!readAll(m_ahDiskWriteTime, m_aDiskWriteTime))
        return -13;
    if (m_bNetworkAvailable) {
        if (!readAll(m_ahNetLink, m_aNetLink))
            return -14;
        if (!readAll(m_ahNetReceive, m_aNetReceive))
            return -15;
        if (!readAll(m_ahNetSend, m_aNetSend))
            return -16;
    }

    // Values the host cannot serve at all are unknown, not 0.
    if (!m_bDiskFreeAvailable) {
        m_aDiskFreeMB.SetUnknown();
        m_aDiskFreePercent.SetUnknown();
    }
    if (!m_bNetworkAvailable) {
        for (CValueArray* values : {&m_aNetLink, &m_aNetReceive, &m_aNetSend})
            values->SetUnknown();
    }

    // Aggregates at position 0 over the known values of the instances; unknown
    // when none is known. Processors: truncating mean.
    {
        const std::vector<std::uint64_t> load = m_aCpuLoad.GetValues();
        KnownTotal total;
        for (std::size_t i = 1; i < load.size(); ++i)
            total.Add(load[i]);
        std::uint64_t hostTotal = kUnknownValue;
        if (m_hCpuTotal != nullptr && load.size() > 0) {
            std::uint64_t v = 0;
            // Not served (or not yet two readings): the processors' mean.
            if (!IsPdhError(GetFormattedCounterValue(m_hCpuTotal, &v)))
                hostTotal = v;
        }
        m_aCpuLoad.Set(0, IsUnknownValue(hostTotal) ? total.Mean() : hostTotal);
    }

    // Disks: free megabytes and read/write rates add up; the time
    // percentages are means. The free percentage is the free space against
    // the summed size estimates of the disks that report both values and a
    // percentage above 0 (a full disk has no size estimate but adds its free
    // space).
    std::vector<std::uint64_t> freeMB = m_aDiskFreeMB.GetValues();
    std::vector<std::uint64_t> freePercent = m_aDiskFreePercent.GetValues();
    std::vector<std::uint64_t> read = m_aDiskRead.GetValues();
    std::vector<std::uint64_t> write = m_aDiskWrite.GetValues();
    std::vector<std::uint64_t> readTime = m_aDiskReadTime.GetValues();
    std::vector<std::uint64_t> writeTime = m_aDiskWriteTime.GetValues();
    const std::size_t disks = freeMB.size();
    if (disks > 0 && freePercent.size() == disks && read.size() == disks && write.size() == disks &&
        readTime.size() == disks && writeTime.size() == disks) {
        KnownTotal totalFree, totalRead, totalWrite, totalReadTime, totalWriteTime;
        std::uint64_t sizedFree = 0, size = 0;
        bool sized = false;
        for (std::size_t j = 1; j < disks; ++j) {
            totalFree.Add(freeMB[j]);
            if (!IsUnknownValue(freeMB[j]) && !IsUnknownValue(freePercent[j])) {
                sized = true;
                sizedFree += freeMB[j];
                if (freePercent[j] != 0)
                    size += freeMB[j] * 100 / freePercent[j];
            }
            totalRead.Add(read[j]);
            totalWrite.Add(write[j]);
            totalReadTime.Add(readTime[j]);
            totalWriteTime.Add(writeTime[j]);
        }
        std::uint64_t percent = kUnknownValue;
        if (sized)
            percent = size == 0 ? 0 : sizedFree * 100 / size;
        m_aDiskFreeMB.Set(0, totalFree.Sum());
        m_aDiskFreePercent.Set(0, percent);
        m_aDiskRead.Set(0, totalRead.Sum());
        m_aDiskWrite.Set(0, totalWrite.Sum());
        m_aDiskReadTime.Set(0, totalReadTime.Mean());
        m_aDiskWriteTime.Set(0, totalWriteTime.Mean());
    }

    // Adapters: sums over every adapter but the loopback, which moves no
    // traffic over a network (it stays selectable as its own instance).
    const std::vector<std::string> adapters = GetResourceInstances(RT_NET);
    for (CValueArray* values : {&m_aNetLink, &m_aNetReceive, &m_aNetSend}) {
        const std::vector<std::uint64_t> all = values->GetValues();
        KnownTotal total;
        for (std::size_t i = 1; i < all.size(); ++i) {
            if (i < adapters.size() && IsLoopbackInstance(adapters[i]))
                continue;
            total.Add(all[i]);
        }
        values->Set(0, total.Sum());
    }

    // Running sums, aggregates included: an unknown value is counted as an
    // unknown round, never added as 0.
    const auto addAll = [](const CValueArray& values, CValueArray& sums) {
        const std::vector<std::uint64_t> all = values.GetValues();
        for (std::size_t i = 0; i < all.size(); ++i)
            sums.AddSample(i, all[i]);
    };
    const auto addOne = [](const std::atomic<std::uint64_t>& current,
                           std::atomic<std::uint64_t>& sum, std::atomic<std::uint32_t>& unknown) {
        const std::uint64_t v = current.load(kRelaxed);
        if (IsUnknownValue(v))
            unknown.fetch_add(1, kRelaxed);
        else
            sum.fetch_add(v, kRelaxed);
    };
    addAll(m_aCpuLoad, m_aAvgCpuLoad);
    addOne(m_nProcesses, m_nAvgProcesses, m_nAvgProcessesUnknown);
    addOne(m_nThreads, m_nAvgThreads, m_nAvgThreadsUnknown);
    addOne(m_nMemUsed, m_nAvgMemUsed, m_nAvgMemUsedUnknown);
    addOne(m_nPagesPerSec, m_nAvgPagesPerSec, m_nAvgPagesPerSecUnknown);
    addOne(m_nPagefile, m_nAvgPagefile, m_nAvgPagefileUnknown);
    addAll(m_aDiskRead, m_aAvgDiskRead);
    addAll(m_aDiskReadTime, m_aAvgDiskReadTime);
    addAll(m_aDiskWrite, m_aAvgDiskWrite);
    addAll(m_aDiskWriteTime, m_aAvgDiskWriteTime);
    addAll(m_aDiskFreeMB, m_aAvgDiskFreeMB);
    addAll(m_aDiskFreePercent, m_aAvgDiskFreePercent);
    addAll(m_aNetReceive, m_aAvgNetReceive);
    addAll(m_aNetSend, m_aAvgNetSend);
    return 0;
}

int CPDH::GetProcessListValues()
{
    m_log.Debug("CPDH::GetProcessListValues()");
    // A process that ended since the listing reads CS_INVALID_DATA: it has
    // no value this round and leaves the list (no row of zeros).
    std::vector<std::string> names;
    std::vector<std::uint64_t> values;
    std::vector<std::uint64_t> ids;
    names.reserve(m_ahProcesses.size());
    values.reserve(m_ahProcesses.size());
    ids.reserve(m_ahProcesses.size());
    const bool valuesAreIds = m_nRoundCounterIndex == counters::kCtrIdProcess;
    for (std::size_t i = 0; i < m_ahProcesses.size(); ++i) {
        std::uint64_t value = 0;
        const Status status = GetFormattedCounterValue(m_ahProcesses[i], &value);
        m_pdhStatus = status;
        if (status == CS_INVALID_DATA)
            continue;
        if (IsPdhError(status)) {
            m_log.Error("PdhGetFormattedCounterValue(), error: 0x%08X", status);
            return -1;
        }
        names.push_back(i < m_aRoundProcesses.size() ? m_aRoundProcesses[i] : std::string());
        values.push_back(value);
        std::uint64_t id = valuesAreIds ? value : counters::kUnknownValue;
        if (!valuesAreIds && i < m_ahProcessIds.size() && m_ahProcessIds[i] != nullptr &&
            IsPdhError(GetFormattedCounterValue(m_ahProcessIds[i], &id)))
            id = counters::kUnknownValue;
        ids.push_back(id);
    }
    for (counters::CounterHandle& handle : m_ahProcessIds) {
        if (handle != nullptr)
            RemoveCounter(handle);
        handle = nullptr;
    }
    m_ahProcessIds.clear();
    for (std::size_t i = 0; i < m_ahProcesses.size(); ++i) {
        const Status status = RemoveCounter(m_ahProcesses[i]);
        m_pdhStatus = status;
        if (IsPdhError(status)) {
            m_log.Error("PdhRemoveCounter(), error: 0x%08X", status);
            return -2;
        }
        m_ahProcesses[i] = nullptr;
    }
    m_ahProcesses.clear();

    // Names, values and column are published together so that readers never
    // pair one round's names with another round's (or column's) values.
    std::lock_guard guard(m_listLock);
    m_aProcessList = std::move(names);
    m_aProcessIds = std::move(ids);
    m_aProcessValues.SetValues(std::move(values));
    m_nCounterIndexInUse = m_nRoundCounterIndex;
    // A column chosen (or the list switched off) since the round began
    // leaves the list marked incomplete until the next round. Announced by
    // RunRoundValues once the round's snapshot holds the list.
    m_bRoundProcessesComplete = m_nRoundCounterIndex == m_nCounterIndex && m_bProcessListEnabled;
    return 0;
}
