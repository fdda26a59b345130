// The resource catalogue of a host: its instance lists and the counters added
// for them. Runs on the collector thread.

#include "engine/pdh.h"
#include "engine/reasons.h"

#include "platform/counters/nametable.h"

#include <algorithm>

using namespace counters;

namespace {

// The combined instance. It is filtered out of enumerated lists, and AddCounters uses it for the
// host's processor total and for pagefile usage.
constexpr const char* kTotal = "_Total";
// The name at position 0 of every resource list. It stands for the aggregate slot 0 that
// GetCounterValues fills, and the counter loops start at 1, so no counter path is ever built from
// it.
constexpr const char* kAll = "All";

} // namespace

// Pairs each process column label with its counter index. The array size is fixed by
// kProcessColumnCount, so adding a column also means raising that count.
const ProcessColumn kProcessColumns[kProcessColumnCount] = {
    {"Base Priority", kCtrPriorityBase}, {"CPU", kCtrProcessorTime},
    {"Elapsed Time", kCtrElapsedTime},   {"IO Read", kCtrIoReadBytes},
    {"IO Write", kCtrIoWriteBytes},      {"IO Total", kCtrIoDataBytes},
    {"Memory", kCtrWorkingSet},          {"Memory Peak", kCtrWorkingSetPeak},
    {"Page Faults/s", kCtrPageFaults},   {"Pagefile", kCtrPageFileBytes},
    {"Process ID", kCtrIdProcess},       {"Threads", kCtrThreadCount},
};

const char* GetCounterTypeLabel(int type)
{
    static const char* const kLabels[kCounterTypeCount] = {
        "CPU - Load",        "CPU - Processes", "CPU - Threads", "Disk - Read",
        "Disk - Write",      "Disk - Free",     "Memory - Used", "Memory - Pages/s",
        "Memory - Pagefile", "Net - Receive",   "Net - Send",    "Net - Link",
    };
    // The type value is the array index. Out-of-range types such as -1 or kCounterTypeCount give
    // an empty label.
    return type >= 0 && type < kCounterTypeCount ? kLabels[type] : "";
}

// Translates a name index into the source's localized name through m_hMachine. It returns 0 or -1
// and leaves the status in m_pdhStatus for callers to inspect.
int CPDH::GetLocalizedPdhName(std::uint32_t index, std::string& name)
{
    m_log.Debug("CPDH::GetLocalizedPdhName(%d)", static_cast<int>(index));
    const Status status = LookupNameByIndex(m_hMachine, index, &name);
    m_pdhStatus = status;
    if (IsPdhError(status)) {
        m_log.Error("PdhLookupPerfNameByIndex(%d), error: 0x%08X", static_cast<int>(index), status);
        return -1;
    }
    return 0;
}

// Returns 0 with the sorted instances, -1 when refreshing the objects fails, -2 when the object
// name cannot be localized, and -3 when its items cannot be listed. The caller's list is untouched
// on every failure.
int CPDH::EnumerateInstances(std::uint32_t objectIndex, std::vector<std::string>& list,
                             bool refresh, bool missingIsExpected)
{
    const int index = static_cast<int>(objectIndex);
    m_log.Debug("CPDH::EnumerateInstances(%d)", index);
    // The source re-reads its objects before the items are listed. CS_MORE_DATA counts as success
    // here.
    if (refresh) {
        m_log.Debug("CPDH::PdhEnumObjects(%d)", index);
        const Status status = EnumObjects(m_hMachine, true);
        m_pdhStatus = status;
        if (status != CS_MORE_DATA && IsPdhError(status)) {
            m_log.Error("PdhEnumObjects(), error: 0x%08X%s", status,
                        reasons::Tail(reasons::ForStatus(status, GetAddress())).c_str());
            return -1;
        }
    }
    std::string object;
    if (GetLocalizedPdhName(objectIndex, object) != 0)
        return -2;

    m_log.Debug("CPDH::PdhEnumObjectItems(%d)", index);
    std::vector<std::string> counterNames;
    std::vector<std::string> instances;
    const Status status = EnumObjectItems(m_hMachine, object, &counterNames, &instances);
    m_pdhStatus = status;
    // A missing object the caller expects is logged at debug level only, yet still returns -3.
    // Callers tell it apart through m_pdhStatus, as AddProcessList does.
    if (status == CS_NO_OBJECT && missingIsExpected) {
        m_log.Debug("PdhEnumObjectItems(%s): the source has no such object", object.c_str());
        return -3;
    }
    if (IsPdhError(status)) {
        m_log.Error("PdhEnumObjectItems(%s), error: 0x%08X%s", object.c_str(), status,
                    reasons::Tail(reasons::ForStatus(status, GetAddress())).c_str());
        return -3;
    }

    // Sorted by byte comparison (processor "10" before "2"), duplicates kept.
    list.clear();
    for (std::string& instance : instances) {
        if (instance == kTotal)
            continue;
        // Inserting at lower_bound keeps the list sorted, and equal names end up adjacent. For
        // example, "2", "10", "0" become "0", "10", "2".
        list.insert(std::lower_bound(list.begin(), list.end(), instance), std::move(instance));
    }
    return 0;
}

// Builds the path from localized names and adds it to m_hQuery. For address "srv", object "O",
// instance "1" and counter "C", the path is \\srv\O(1)\C; without an instance it is \\srv\O\C.
// Returns -1 or -2 when a name lookup fails and -3 when the add fails.
int CPDH::AddCounter(CounterHandle& counter, std::uint32_t objectIndex, std::uint32_t counterIndex,
                     const std::string* instance)
{
    m_log.Debug("CPDH::AddCounter(%d, %d)", static_cast<int>(objectIndex),
                static_cast<int>(counterIndex));
    std::string object;
    if (GetLocalizedPdhName(objectIndex, object) != 0)
        return -1;
    std::string name;
    if (GetLocalizedPdhName(counterIndex, name) != 0)
        return -2;

    std::string path = "\\\\" + GetAddress() + "\\" + object;
    if (instance != nullptr)
        path += "(" + *instance + ")";
    path += "\\" + name;

    const Status status = counters::AddCounter(m_hQuery, path, &counter);
    m_pdhStatus = status;
    if (IsPdhError(status)) {
        m_log.Error("PdhAddCounter(%s), error: 0x%08X%s", path.c_str(), status,
                    reasons::Tail(reasons::ForStatus(status, GetAddress())).c_str());
        return -3;
    }
    return 0;
}

// The member lists are emptied under m_listLock first, so while enumeration runs, or after it
// fails, readers see empty lists rather than stale ones. Returns -1 without processors and -2
// without any disk object. A missing network object only clears m_bNetworkAvailable.
int CPDH::SetupResources()
{
    m_log.Debug("CPDH::SetupResources()");
    // Lets AddProcessList ask an exporter for its process list again after a new setup.
    m_bProcessListMissing = false;
    {
        std::lock_guard guard(m_listLock);
        m_aCpuList.clear();
        m_aDiskList.clear();
        m_aNetList.clear();
    }
    std::vector<std::string> cpu, disk, net;
    if (EnumerateInstances(kObjProcessor, cpu, false) != 0)
        return -1;

    // Logical disks come first. When they cannot be listed, the physical disk object is used and
    // free space is marked unavailable, which AddCounters and GetCounterValues check before
    // touching the free-space arrays.
    m_nDiskObject = kObjLogicalDisk;
    if (EnumerateInstances(kObjLogicalDisk, disk, false) != 0) {
        m_bDiskFreeAvailable = false;
        m_nDiskObject = kObjPhysicalDisk;
        if (EnumerateInstances(kObjPhysicalDisk, disk, false) != 0)
            return -2;
    }
    if (EnumerateInstances(kObjNetworkInterface, net, false) != 0) {
        m_bNetworkAvailable = false;
        net.clear();
    }

    // Drops the "_Total/_Total" instance, which the plain "_Total" filter in EnumerateInstances
    // does not match.
    disk.erase(std::remove(disk.begin(), disk.end(), "_Total/_Total"), disk.end());
    // With "All" at position 0, instance i of each list lines up with handle and value index i.
    cpu.insert(cpu.begin(), kAll);
    disk.insert(disk.begin(), kAll);
    net.insert(net.begin(), kAll);

    // The three new lists are published under one lock, so a reader never mixes lists from two
    // setups.
    std::lock_guard guard(m_listLock);
    m_aCpuList = std::move(cpu);
    m_aDiskList = std::move(disk);
    m_aNetList = std::move(net);
    return 0;
}

// Sizes every handle and value array to its resource list, then adds counters in a fixed order.
// The negative result names the first group that failed, from -1 (uptime) to -16 (network send).
int CPDH::AddCounters()
{
    m_log.Debug("CPDH::AddCounters()");
    // These local copies fix the sizes used for every array below, even if the lists are rebuilt
    // meanwhile.
    const std::vector<std::string> cpu = GetResourceInstances(RT_CPU);
    const std::vector<std::string> disk = GetResourceInstances(RT_DISK);
    const std::vector<std::string> net = GetResourceInstances(RT_NET);

    ClearCounterHandles();
    // Slot 0 of each handle array stays nullptr, since no counter is added for "All".
    m_ahCpuLoad.assign(cpu.size(), nullptr);
    for (auto* handles : {&m_ahDiskFreeMB, &m_ahDiskFreePercent, &m_ahDiskRead, &m_ahDiskWrite,
                          &m_ahDiskReadTime, &m_ahDiskWriteTime})
        handles->assign(disk.size(), nullptr);
    for (auto* handles : {&m_ahNetLink, &m_ahNetReceive, &m_ahNetSend})
        handles->assign(net.size(), nullptr);

    // The running-sum arrays get the same sizes as the current values, so AddSample can index both
    // alike.
    for (CValueArray* values : {&m_aCpuLoad, &m_aAvgCpuLoad})
        values->Resize(cpu.size());
    for (CValueArray* values :
         {&m_aDiskRead, &m_aDiskReadTime, &m_aDiskWrite, &m_aDiskWriteTime, &m_aDiskFreeMB,
          &m_aDiskFreePercent, &m_aAvgDiskRead, &m_aAvgDiskReadTime, &m_aAvgDiskWrite,
          &m_aAvgDiskWriteTime, &m_aAvgDiskFreeMB, &m_aAvgDiskFreePercent})
        values->Resize(disk.size());
    for (CValueArray* values :
         {&m_aNetReceive, &m_aNetSend, &m_aNetLink, &m_aAvgNetReceive, &m_aAvgNetSend})
        values->Resize(net.size());

    if (AddCounter(m_hUpTime, kObjSystem, kCtrSystemUpTime, nullptr) != 0)
        return -1;
    // Starts at 1 to skip "All".
    for (std::size_t i = 1; i < cpu.size(); ++i) {
        if (AddCounter(m_ahCpuLoad[i], kObjProcessor, kCtrProcessorTime, &cpu[i]) != 0)
            return -2;
    }
    // The host's own total (an SNMP agent's raw tick counters, the kernel's
    // cpu line), where it serves one: the processors' own loads may be
    // averages over a minute. A host without it gets the processors' mean.
    const std::string total = kTotal;
    // A failure here is not fatal: with m_hCpuTotal null, GetCounterValues sets slot 0 to the
    // processors' mean.
    if (AddCounter(m_hCpuTotal, kObjProcessor, kCtrProcessorTime, &total) != 0)
        m_hCpuTotal = nullptr;

    // Below major version 5 the process and thread counts come from kObjObjects; from version 5
    // on, from kObjSystem. Version 4, for example, uses kObjObjects.
    const std::uint32_t countObject = m_nMajorVersion < 5 ? kObjObjects : kObjSystem;
    if (AddCounter(m_hProcesses, countObject, kCtrProcesses, nullptr) != 0)
        return -3;
    if (AddCounter(m_hThreads, countObject, kCtrThreads, nullptr) != 0)
        return -4;
    if (AddCounter(m_hMemUsed, kObjMemory, kCtrCommittedBytes, nullptr) != 0)
        return -5;
    if (AddCounter(m_hPagesPerSec, kObjMemory, kCtrPages, nullptr) != 0)
        return -6;
    // Pagefile usage is read for the "_Total" instance alone, into a single handle.
    if (AddCounter(m_hPagefile, kObjPagingFile, kCtrUsage, &total) != 0)
        return -7;

    // One counter over every disk, then the next counter.
    const auto addDisks = [&](std::vector<CounterHandle>& handles, std::uint32_t counterIndex) {
        // The first disk that fails stops the loop, and the group's error code is returned.
        for (std::size_t i = 1; i < disk.size(); ++i) {
            if (AddCounter(handles[i], m_nDiskObject, counterIndex, &disk[i]) != 0)
                return false;
        }
        return true;
    };
    // Skipped after SetupResources fell back to physical disks; GetCounterValues then marks both
    // free-space arrays unknown.
    if (m_bDiskFreeAvailable) {
        if (!addDisks(m_ahDiskFreeMB, kCtrFreeMegabytes))
            return -8;
        if (!addDisks(m_ahDiskFreePercent, kCtrFreeSpace))
            return -9;
    }
    if (!addDisks(m_ahDiskRead, kCtrDiskReadBytes))
        return -10;
    if (!addDisks(m_ahDiskWrite, kCtrDiskWriteBytes))
        return -11;
    if (!addDisks(m_ahDiskReadTime, kCtrDiskReadTime))
        return -12;
    if (!addDisks(m_ahDiskWriteTime, kCtrDiskWriteTime))
        return -13;

    // Without a network object no adapter counters are added, and the network values are set
    // unknown instead.
    if (m_bNetworkAvailable) {
        const auto addAdapters = [&](std::vector<CounterHandle>& handles,
                                     std::uint32_t counterIndex) {
            for (std::size_t i = 1; i < net.size(); ++i) {
                if (AddCounter(handles[i], kObjNetworkInterface, counterIndex, &net[i]) != 0)
                    return false;
            }
            return true;
        };
        if (!addAdapters(m_ahNetLink, kCtrCurrentBandwidth))
            return -14;
        if (!addAdapters(m_ahNetReceive, kCtrBytesReceived))
            return -15;
        if (!addAdapters(m_ahNetSend, kCtrBytesSent))
            return -16;
    }
    return 0;
}

// Lists the processes afresh and adds one counter per process to m_hQueryProcessList, for the
// column fixed at the start of the round. Returns 0 on success, 1 when an exporter has no process
// list (skipped, not an error), and a negative value on errors.
int CPDH::AddProcessList()
{
    m_log.Debug("CPDH::AddProcessList()");
    // Fixes this round's column. GetProcessListValues compares it with m_nCounterIndex to mark the
    // list incomplete if the column changed meanwhile.
    m_nRoundCounterIndex = m_nCounterIndex;

    // An exporter may have no process list: asked once per connection.
    const bool exporter = m_nCounterSource.load() == counters::Source::Exporter;
    // Once an exporter has reported no process object, later rounds return 1 without asking, until
    // SetupResources clears the flag.
    if (exporter && m_bProcessListMissing.load())
        return 1;
    std::vector<std::string> list;
    if (EnumerateInstances(kObjProcess, list, true, exporter) != 0) {
        // Only CS_NO_OBJECT from an exporter counts as a missing list; any other failure returns
        // -1.
        if (exporter && m_pdhStatus == CS_NO_OBJECT) {
            m_bProcessListMissing = true;
            return 1;
        }
        return -1;
    }
    m_bProcessListMissing = false;
    m_aRoundProcesses = std::move(list);
    // Both handle arrays match the sorted names one to one, and GetProcessListValues pairs them by
    // the same index.
    m_ahProcesses.assign(m_aRoundProcesses.size(), nullptr);
    m_ahProcessIds.assign(m_aRoundProcesses.size(), nullptr);

    std::string object;
    if (GetLocalizedPdhName(kObjProcess, object) != 0)
        return -2;
    std::string counter;
    if (GetLocalizedPdhName(m_nRoundCounterIndex, counter) != 0)
        return -3;

    // The IDs ride along (the window ends and renices by them), unless the
    // column is the ID already; a source without them leaves them unknown.
    std::string idCounter;
    // No ID counter is added when the column already holds the ID, or when its name cannot be
    // looked up. Either way, the IDs come from elsewhere or stay unknown.
    if (m_nRoundCounterIndex != counters::kCtrIdProcess &&
        GetLocalizedPdhName(counters::kCtrIdProcess, idCounter) != 0)
        idCounter.clear();

    const std::string prefix = "\\\\" + GetAddress() + "\\" + object + "(";
    int occurrence = 0;
    // Adjacent equal names are numbered 0, 1, 2 in order. For example, "a", "svc", "svc" give
    // instances a#0, svc#0 and svc#1.
    for (std::size_t i = 0; i < m_aRoundProcesses.size(); ++i) {
        if (i > 0 && m_aRoundProcesses[i] == m_aRoundProcesses[i - 1])
            ++occurrence;
        else
            occurrence = 0;
        const std::string path =
            prefix + m_aRoundProcesses[i] + "#" + std::to_string(occurrence) + ")\\" + counter;
        const Status status = counters::AddCounter(m_hQueryProcessList, path, &m_ahProcesses[i]);
        m_pdhStatus = status;
        if (IsPdhError(status)) {
            m_log.Error("PdhAddCounter(%s), error: 0x%08X%s", path.c_str(), status,
                        reasons::Tail(reasons::ForStatus(status, GetAddress())).c_str());
            return -4;
        }
        // Cutting counter.size() characters from the column path leaves the part ending in ")\",
        // to which the ID counter name is appended. An ID counter that cannot be added leaves that
        // process's ID unknown instead of failing the round.
        if (!idCounter.empty() &&
            IsPdhError(counters::AddCounter(
                m_hQueryProcessList, path.substr(0, path.size() - counter.size()) + idCounter,
                &m_ahProcessIds[i])))
            m_ahProcessIds[i] = nullptr;
    }
    return 0;
}
