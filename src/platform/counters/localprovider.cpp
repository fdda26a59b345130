#include "platform/counters/localprovider.h"

#include "platform/counters/catalogue.h"
#include "platform/counters/cpureader.h"
#include "platform/counters/diskreader.h"
#include "platform/counters/localfacts.h"
#include "platform/counters/localreader.h"
#include "platform/counters/memoryreader.h"
#include "platform/counters/nametable.h"
#include "platform/counters/networkreader.h"
#include "platform/counters/processreader.h"

// clang-format off
// Where every counter comes from (kUnknownValue where the source has none),
// and which reader serves it:
//
// | Object (instances)           | Counter                  | Source                                           | Kind    | Reader  |
// |------------------------------|--------------------------|--------------------------------------------------|---------|---------|
// | Processor (N as in /proc/stat| % Processor Time         | /proc/stat cpuN: (all - idle - iowait) / all     | share   | cpu     |
// |   "cpuN", _Total)            |                          |                                                  |         |         |
// | System, Objects              | Processes                | numeric entries of /proc                         | instant | process |
// |                              | Threads                  | /proc/loadavg, the count after '/'               | instant | process |
// | System                       | System Up Time           | CLOCK_BOOTTIME, seconds                          | instant | process |
// | Memory                       | Committed Bytes          | RAM in use: /proc/meminfo MemTotal - MemAvailable| instant | memory  |
// |                              | Pages/sec                | /proc/vmstat pgmajfault + pswpout                | rate    | memory  |
// | Paging File (swap areas,     | % Usage                  | /proc/meminfo SwapTotal/SwapFree (_Total);       | instant | memory  |
// |   _Total)                    |                          | /proc/swaps per area                             |         |         |
// | LogicalDisk (mount points,   | Free Megabytes           | statvfs f_bavail * f_frsize / 2^20               | instant | disk    |
// |   _Total)                    | % Free Space             | free / (used + free) as df, used =               | instant | disk    |
// |                              |                          |   (f_blocks - f_bfree) * f_frsize                |         |         |
// |                              | Disk Read/Write Bytes/sec| as PhysicalDisk, of the device behind the mount  | rate    | disk    |
// |                              | % Disk Read/Write Time   |   (major:minor or source)                        | share   | disk    |
// | PhysicalDisk (devices,       | Disk Read/Write Bytes/sec| /proc/diskstats sectors * 512                    | rate    | disk    |
// |   _Total)                    | % Disk Read/Write Time   | /proc/diskstats ms reading / writing             | share   | disk    |
// | Network Interface (names,    | Bytes Received/sec,      | /proc/net/dev receive / transmit bytes           | rate    | network |
// |   lo included)               |   Bytes Sent/sec         |                                                  |         |         |
// |                              | Current Bandwidth        | /sys/class/net/NAME/speed * 10^6; unknown when   | instant | network |
// |                              |                          |   the device has none (-1, missing, an error)    |         |         |
// | Process (comm#k, the k-th of | % Processor Time         | /proc/PID/stat utime + stime as a share of the   | share   | process |
// |   that name by PID)          |                          |   machine: CPU time / (elapsed * online CPUs)    |         |         |
// |                              | Page Faults/sec          | /proc/PID/stat minflt + majflt                   | rate    | process |
// |                              | Working Set              | /proc/PID/stat rss * page size                   | instant | process |
// |                              | Working Set Peak         | /proc/PID/status VmHWM                           | instant | process |
// |                              | Page File Bytes          | /proc/PID/statm data (data + stack) * page size  | instant | process |
// |                              | Thread Count             | /proc/PID/stat num_threads                       | instant | process |
// |                              | Priority Base            | /proc/PID/stat nice, policy, rt_priority         | instant | process |
// |                              | Elapsed Time             | boot time now - starttime, seconds               | instant | process |
// |                              | ID Process               | the PID                                          | instant | process |
// |                              | IO Read/Write/Data       | /proc/PID/io rchar, wchar, their sum; unknown    | rate    | process |
// |                              |   Bytes/sec              |   where the file is not ours to read             |         |         |
//
// A process that ended (gone, or a zombie waiting for its parent) reads
// CS_INVALID_DATA.
// clang-format on
//
// Cost: the collector samples every counter and the process list each
// second, so files stay open and are read again from offset 0, buffers are
// reused, and each source is read at most once per collection. A process
// listing reads every /proc/PID/stat; the next collection of process counters
// uses those readings instead of reading the same files again.

namespace counters::local {

using namespace catalogue;

struct CLocalProvider::State {
    State(std::string rootFolder, SpaceReader space)
        : root(std::move(rootFolder)), cpu(root), memory(root), disks(root, std::move(space)),
          network(root), processes(root, cpu)
    {
    }

    CRootFolder root;
    CCpuReader cpu;
    CMemoryReader memory;
    CDiskReader disks;
    CNetworkReader network;
    CProcessReader processes;
};

CLocalProvider::CLocalProvider(std::string root, SpaceReader space)
    : m(std::make_unique<State>(std::move(root), std::move(space)))
{
}

CLocalProvider::~CLocalProvider() = default;

Status CLocalProvider::Connect()
{
    return m->cpu.Read() ? CS_SUCCESS : CS_CONNECT_FAILED;
}

Status CLocalProvider::RefreshObjects()
{
    return CS_SUCCESS; // every listing reads the system afresh
}

Status CLocalProvider::ListItems(const std::string& object, std::vector<std::string>* counters,
                                 std::vector<std::string>* instances)
{
    const ObjectDef* def = FindObject(object);
    if (def == nullptr)
        return CS_NO_OBJECT;
    counters->clear();
    instances->clear();
    for (std::uint32_t index : def->counters) {
        if (index != 0)
            counters->emplace_back(EnglishName(index));
    }
    State& s = *m;
    switch (def->tag) {
    case OT_PROCESSOR:
        if (!s.cpu.ListInstances(*instances))
            return CS_NO_OBJECT;
        instances->emplace_back(kTotalName);
        break;
    case OT_LOGICAL:
        s.disks.ListMounts(*instances);
        instances->emplace_back(kTotalName);
        break;
    case OT_PHYSICAL:
        s.disks.ListDevices(*instances);
        instances->emplace_back(kTotalName);
        break;
    case OT_NETWORK:
        s.network.ListInstances(*instances);
        break;
    case OT_PAGING:
        s.memory.ListSwaps(*instances);
        instances->emplace_back(kTotalName);
        break;
    case OT_PROCESS:
        if (!s.processes.List(instances))
            return CS_NO_OBJECT;
        break;
    case OT_SYSTEM:
    case OT_OBJECTS:
    case OT_MEMORY:
        break;
    }
    return CS_SUCCESS;
}

Status CLocalProvider::Prepare(ProviderCounter& counter)
{
    const ObjectDef* def = FindObject(counter.path.object);
    if (def == nullptr)
        return CS_NO_OBJECT;
    const std::uint32_t index = FindCounter(*def, counter.path.counter);
    if (index == 0)
        return CS_NO_COUNTER;
    counter.kind = CatalogueKind(index);
    const std::string& instance = counter.path.instance;
    if (def->hasInstances == instance.empty())
        return CS_NO_INSTANCE;

    State& s = *m;
    const int occurrence = counter.path.occurrence;
    const bool total = instance == kTotalName && occurrence == 0;
    std::uint32_t slot = 0;
    bool found = true;
    switch (def->tag) {
    case OT_SYSTEM:
    case OT_OBJECTS:
    case OT_MEMORY:
        break;
    case OT_PROCESSOR:
        found = total || s.cpu.FindInstance(instance, occurrence, slot);
        break;
    case OT_LOGICAL:
        found = total || (occurrence == 0 && s.disks.FindMount(instance, slot));
        break;
    case OT_PHYSICAL:
        found = total || (occurrence == 0 && s.disks.FindDevice(instance, slot));
        break;
    case OT_PAGING:
        found = total || (occurrence == 0 && s.memory.FindSwap(instance, slot));
        break;
    case OT_NETWORK: // no _Total: the instance is an interface's name
        found = occurrence == 0 && s.network.FindInstance(instance, slot);
        break;
    case OT_PROCESS: // no _Total: the instance is a process's name
        found = s.processes.FindInstance(instance, occurrence, slot);
        break;
    }
    if (!found)
        return CS_NO_INSTANCE;
    if (total && def->tag != OT_NETWORK && def->tag != OT_PROCESS)
        slot = kTotal;
    counter.cookie = Cookie(def->tag, index, slot);
    return CS_SUCCESS;
}

namespace {

// The sources a collection reads, from the counters it holds.
struct Needs {
    bool cpus = false;
    bool memInfo = false;
    bool vmStat = false;
    bool swaps = false;
    bool diskStats = false;
    bool netStats = false;
    bool threadCount = false;
    bool processCount = false;
    bool processes = false;
};

Needs NeedsOf(const std::vector<ProviderCounter*>& counters)
{
    Needs need;
    for (const ProviderCounter* c : counters) {
        const std::uint32_t counter = CounterOf(c->cookie);
        switch (TagOf(c->cookie)) {
        case OT_SYSTEM:
        case OT_OBJECTS:
            need.processCount = need.processCount || counter == kCtrProcesses;
            need.threadCount = need.threadCount || counter == kCtrThreads;
            break;
        case OT_MEMORY:
            need.memInfo = need.memInfo || counter == kCtrCommittedBytes;
            need.vmStat = need.vmStat || counter == kCtrPages;
            break;
        case OT_PAGING:
            need.memInfo = need.memInfo || SlotOf(c->cookie) == kTotal;
            need.swaps = need.swaps || SlotOf(c->cookie) != kTotal;
            break;
        case OT_PROCESSOR:
            need.cpus = true;
            break;
        case OT_LOGICAL:
            need.diskStats =
                need.diskStats || (counter != kCtrFreeMegabytes && counter != kCtrFreeSpace);
            break;
        case OT_PHYSICAL:
            need.diskStats = true;
            break;
        case OT_NETWORK:
            need.netStats = need.netStats || counter != kCtrCurrentBandwidth;
            break;
        case OT_PROCESS:
            need.processes = true;
            break;
        }
    }
    return need;
}

bool IsSpaceCounter(std::uint32_t counter)
{
    return counter == kCtrFreeMegabytes || counter == kCtrFreeSpace;
}

} // namespace

Status CLocalProvider::Collect(std::vector<ProviderCounter*>& counters)
{
    State& s = *m;
    const Needs need = NeedsOf(counters);
    s.disks.BeginCollection();
    s.network.BeginCollection();
    s.processes.BeginCollection(need.processes);
    const std::uint64_t nowNs = ClockNs(CLOCK_MONOTONIC);
    const std::uint64_t boot = BootSeconds();
    // The process clock reads /proc/stat too; the processor counters take
    // that same reading.
    const std::uint64_t machineNow = need.processes ? s.cpu.MachineClock(nowNs) : 0;
    const bool cpusOk = !need.cpus || (need.processes ? s.cpu.HasReading() : s.cpu.Read());
    s.memory.Read(need.memInfo, need.vmStat, need.swaps);
    const bool disksOk = !need.diskStats || s.disks.ReadStats();
    const bool netsOk = !need.netStats || s.network.ReadStats();
    s.processes.ReadCounts(need.processCount, need.threadCount);

    for (ProviderCounter* c : counters) {
        const std::uint32_t counter = CounterOf(c->cookie);
        const std::uint32_t slot = SlotOf(c->cookie);
        switch (TagOf(c->cookie)) {
        case OT_SYSTEM:
        case OT_OBJECTS:
            s.processes.SystemValue(*c, counter, boot);
            break;
        case OT_MEMORY:
            s.memory.MemoryValue(*c, counter, nowNs);
            break;
        case OT_PAGING:
            s.memory.PagingValue(*c, slot);
            break;
        case OT_PROCESSOR:
            s.cpu.Value(*c, slot, cpusOk);
            break;
        case OT_LOGICAL:
            if (!disksOk && !IsSpaceCounter(counter))
                SetMissing(*c);
            else
                s.disks.LogicalValue(*c, counter, slot, nowNs);
            break;
        case OT_PHYSICAL:
            if (!disksOk)
                SetMissing(*c);
            else
                s.disks.PhysicalValue(*c, counter, slot, nowNs);
            break;
        case OT_NETWORK:
            if (!netsOk && counter != kCtrCurrentBandwidth)
                SetMissing(*c);
            else
                s.network.Value(*c, counter, slot, nowNs);
            break;
        case OT_PROCESS:
            s.processes.Value(*c, counter, slot, nowNs, machineNow, boot);
            break;
        }
    }
    return CS_SUCCESS;
}

Status CLocalProvider::ReadSystemValue(const std::string& name, std::string* value)
{
    *value = ReadLocalSystemValue(name);
    return CS_SUCCESS;
}

} // namespace counters::local

namespace counters {

std::unique_ptr<ICounterProvider> CreateLocalProvider()
{
    return std::make_unique<local::CLocalProvider>();
}

} // namespace counters
