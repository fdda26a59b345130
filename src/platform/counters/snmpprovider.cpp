// Counters of a remote host read from its SNMP agent: HOST-RESOURCES-MIB,
// UCD-SNMP-MIB, UCD-DISKIO-MIB and IF-MIB by numeric OID, mapped onto the
// objects, counters and instances the collector asks for.
//
// Rates and shares of time: the agent caches its values (processes 30 s,
// CPU and memory ~5 s, interfaces ~3 s, disks ~1 s), so the sample of a rate
// counter is the point at which the reading last changed (RateHistory), not
// the reading of this second. While the agent still serves the cached
// value, consecutive samples are equal, time stamp included: the query layer
// keeps the rate it computed last instead of reading 0. A counter that is
// sampled for the first time starts from the change point before the last
// one, so even a counter added for just two collections (the process list)
// gets the rate of the agent's last refresh interval.

#include "platform/counters/provider.h"
#include "platform/counters/snmpengine.h"
#include "platform/counters/snmpmodel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <strings.h>
#include <unordered_map>
#include <utility>

namespace counters {

namespace {

using snmp::Oid;
using snmp::Value;

// --- what is served -------------------------------------------------------------

enum class Metric : std::uint8_t {
    Unknown, // the agent has no source for it: reads kUnknownValue
    UpTime,
    Processes,
    Committed,
    PagesPerSec,
    PagefileUsage,
    CpuTotal,
    CpuLoad,
    DiskFreeMB,
    DiskFreePercent,
    DiskReadBytes,
    DiskWriteBytes,
    DiskBusy,
    IfSpeed,
    IfInOctets,
    IfOutOctets,
    ProcCpu,
    ProcMemory,
    ProcId,
};

enum class Table { None, Processor, Storage, DiskIo, Interface, Process, PagingFile };

struct CounterDef {
    const char* name;
    Metric metric;
    CounterKind kind;
};

struct ObjectDef {
    const char* name;
    Table table;
    std::vector<CounterDef> counters;
};

constexpr CounterKind kInstant = CounterKind::Instant;
constexpr CounterKind kRate = CounterKind::RatePerSec;
constexpr CounterKind kPercent = CounterKind::PercentTime;

const std::vector<ObjectDef>& Objects()
{
    static const std::vector<ObjectDef> objects = {
        {"System",
         Table::None,
         {{"System Up Time", Metric::UpTime, kInstant},
          {"Processes", Metric::Processes, kInstant},
          {"Threads", Metric::Unknown, kInstant}}},
        // Hosts that report a major version below 5 are asked here instead.
        {"Objects",
         Table::None,
         {{"Processes", Metric::Processes, kInstant}, {"Threads", Metric::Unknown, kInstant}}},
        {"Memory",
         Table::None,
         {{"Committed Bytes", Metric::Committed, kInstant},
          {"Pages/sec", Metric::PagesPerSec, kRate}}},
        {"Paging File", Table::PagingFile, {{"% Usage", Metric::PagefileUsage, kInstant}}},
        {"Processor", Table::Processor, {{"% Processor Time", Metric::CpuLoad, kInstant}}},
        {"LogicalDisk",
         Table::Storage,
         {{"% Free Space", Metric::DiskFreePercent, kInstant},
          {"Free Megabytes", Metric::DiskFreeMB, kInstant},
          {"Disk Read Bytes/sec", Metric::DiskReadBytes, kRate},
          {"Disk Write Bytes/sec", Metric::DiskWriteBytes, kRate},
          {"% Disk Read Time", Metric::DiskBusy, kPercent},
          {"% Disk Write Time", Metric::DiskBusy, kPercent}}},
        {"PhysicalDisk",
         Table::DiskIo,
         {{"Disk Read Bytes/sec", Metric::DiskReadBytes, kRate},
          {"Disk Write Bytes/sec", Metric::DiskWriteBytes, kRate},
          {"% Disk Read Time", Metric::DiskBusy, kPercent},
          {"% Disk Write Time", Metric::DiskBusy, kPercent}}},
        {"Network Interface",
         Table::Interface,
         {{"Current Bandwidth", Metric::IfSpeed, kInstant},
          {"Bytes Received/sec", Metric::IfInOctets, kRate},
          {"Bytes Sent/sec", Metric::IfOutOctets, kRate}}},
        {"Process",
         Table::Process,
         {{"% Processor Time", Metric::ProcCpu, kRate},
          {"Working Set", Metric::ProcMemory, kInstant},
          {"ID Process", Metric::ProcId, kInstant},
          {"Working Set Peak", Metric::Unknown, kInstant},
          {"Page File Bytes", Metric::Unknown, kInstant},
          {"Page Faults/sec", Metric::Unknown, kInstant},
          {"Thread Count", Metric::Unknown, kInstant},
          {"Priority Base", Metric::Unknown, kInstant},
          {"Elapsed Time", Metric::Unknown, kInstant},
          {"IO Read Bytes/sec", Metric::Unknown, kInstant},
          {"IO Write Bytes/sec", Metric::Unknown, kInstant},
          {"IO Data Bytes/sec", Metric::Unknown, kInstant}}},
    };
    return objects;
}

const ObjectDef* FindObject(const std::string& name)
{
    for (const ObjectDef& def : Objects())
        if (strcasecmp(def.name, name.c_str()) == 0)
            return &def;
    return nullptr;
}

// --- OIDs -------------------------------------------------------------------------

Oid Join(const Oid& prefix, std::initializer_list<std::uint32_t> tail)
{
    Oid oid = prefix;
    oid.insert(oid.end(), tail.begin(), tail.end());
    return oid;
}

const Oid kSysDescr = {1, 3, 6, 1, 2, 1, 1, 1, 0};
const Oid kSysUpTime = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const Oid kHrSystemUptime = {1, 3, 6, 1, 2, 1, 25, 1, 1, 0};
const Oid kHrSystemProcesses = {1, 3, 6, 1, 2, 1, 25, 1, 6, 0};
const Oid kHrStorage = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1}; // .2 type .3 descr .4 units .5 size .6 used
const Oid kHrProcessor = {1, 3, 6, 1, 2, 1, 25, 3, 3, 1}; // .1 frwID .2 load
const Oid kHrSWRun = {1, 3, 6, 1, 2, 1, 25, 4, 2, 1};     // .1 index .2 name
const Oid kHrSWRunPerf = {1, 3, 6, 1, 2, 1, 25, 5, 1, 1}; // .1 CPU cs .2 memory KB
const Oid kUcdMemory = {1, 3, 6, 1, 4, 1, 2021, 4};
const Oid kUcdSystemStats = {1, 3, 6, 1, 4, 1, 2021, 11};
const Oid kUcdDsk = {1, 3, 6, 1, 4, 1, 2021, 9, 1}; // .2 path .3 device
const Oid kDiskIo = {1,    3,  6,  1, 4, 1,
                     2021, 13, 15, 1, 1};         // .2 device .12 read .13 written .14 busy
const Oid kIfX = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1}; // .1 name .6 HC in .10 HC out .15 high speed
// The OS name the host publishes with `extend osname ...` (nsExtendOutput1Line).
const Oid kExtendOsName = {1, 3, 6, 1, 4,   1,   8072, 1,   3,   2,
                           3, 1, 1, 6, 'o', 's', 'n',  'a', 'm', 'e'};

// UCD memory (KB) and raw CPU ticks.
const Oid kMemTotalSwap = Join(kUcdMemory, {3, 0});
const Oid kMemAvailSwap = Join(kUcdMemory, {4, 0});
const Oid kMemTotalReal = Join(kUcdMemory, {5, 0});
const Oid kMemAvailReal = Join(kUcdMemory, {6, 0});
const Oid kMemBuffer = Join(kUcdMemory, {14, 0});
const Oid kMemCached = Join(kUcdMemory, {15, 0});
const Oid kMemSysAvail = Join(kUcdMemory, {27, 0});
const Oid kSwapIn = Join(kUcdSystemStats, {62, 0});
const Oid kSwapOut = Join(kUcdSystemStats, {63, 0});
// ssCpuRaw: user, nice, system, idle, wait, kernel, interrupt, softirq, steal
// (the order of snmp::CpuRaw).
const std::vector<Oid> kCpuRaw = {
    Join(kUcdSystemStats, {50, 0}), Join(kUcdSystemStats, {51, 0}), Join(kUcdSystemStats, {52, 0}),
    Join(kUcdSystemStats, {53, 0}), Join(kUcdSystemStats, {54, 0}), Join(kUcdSystemStats, {55, 0}),
    Join(kUcdSystemStats, {56, 0}), Join(kUcdSystemStats, {61, 0}), Join(kUcdSystemStats, {64, 0})};

// The agent's cache time per kind of value, in microseconds, plus a second
// of slack for our own sampling.
constexpr std::uint64_t kSecond = 1000000;
std::uint64_t CacheWindow(Metric metric)
{
    switch (metric) {
    case Metric::ProcCpu:
        return 32 * kSecond;
    case Metric::CpuTotal:
    case Metric::PagesPerSec:
        return 6 * kSecond;
    case Metric::IfInOctets:
    case Metric::IfOutOctets:
        return 4 * kSecond;
    default:
        return 2 * kSecond;
    }
}

// The OIDs a metric is computed from.
std::vector<Oid> SourcesOf(Metric metric, std::uint32_t row)
{
    switch (metric) {
    case Metric::Unknown:
        return {};
    case Metric::UpTime:
        return {kHrSystemUptime, kSysUpTime};
    case Metric::Processes:
        return {kHrSystemProcesses};
    case Metric::Committed: {
        // row: the hrStorage rows of RAM, buffers and cache, 10 bits each.
        const std::uint32_t ram = row & 0x3FF;
        const std::uint32_t buffers = (row >> 10) & 0x3FF;
        const std::uint32_t cached = (row >> 20) & 0x3FF;
        return {kMemTotalReal,
                kMemSysAvail,
                kMemAvailReal,
                kMemBuffer,
                kMemCached,
                Join(kHrStorage, {4, ram}),
                Join(kHrStorage, {6, ram}),
                Join(kHrStorage, {4, buffers}),
                Join(kHrStorage, {6, buffers}),
                Join(kHrStorage, {4, cached}),
                Join(kHrStorage, {6, cached})};
    }
    case Metric::PagesPerSec:
        return {kSwapIn, kSwapOut};
    case Metric::PagefileUsage:
        return {kMemTotalSwap, kMemAvailSwap};
    case Metric::CpuTotal:
        return kCpuRaw;
    case Metric::CpuLoad:
        return {Join(kHrProcessor, {2, row})};
    case Metric::DiskFreeMB:
    case Metric::DiskFreePercent: {
        // row: hrStorage row in the low 16 bits, dskTable row above.
        const std::uint32_t hr = row & 0xFFFF;
        const std::uint32_t dsk = row >> 16;
        return {Join(kHrStorage, {4, hr}), Join(kHrStorage, {5, hr}), Join(kHrStorage, {6, hr}),
                Join(kUcdDsk, {7, dsk}),   Join(kUcdDsk, {8, dsk}),   Join(kUcdDsk, {13, dsk}),
                Join(kUcdDsk, {14, dsk}),  Join(kUcdDsk, {15, dsk}),  Join(kUcdDsk, {16, dsk})};
    }
    case Metric::DiskReadBytes:
        return {Join(kDiskIo, {12, row})};
    case Metric::DiskWriteBytes:
        return {Join(kDiskIo, {13, row})};
    case Metric::DiskBusy:
        return {Join(kDiskIo, {14, row})};
    case Metric::IfSpeed:
        return {Join(kIfX, {15, row})};
    case Metric::IfInOctets:
        return {Join(kIfX, {6, row})};
    case Metric::IfOutOctets:
        return {Join(kIfX, {10, row})};
    case Metric::ProcCpu:
        return {Join(kHrSWRunPerf, {1, row})};
    case Metric::ProcMemory:
        return {Join(kHrSWRunPerf, {2, row})};
    case Metric::ProcId:
        return {Join(kHrSWRun, {1, row})};
    }
    return {};
}

// Cookie: metric in the low byte, table row above it; the top bit marks a
// counter that has been sampled before.
constexpr std::uint64_t kSampledFlag = std::uint64_t{1} << 63;
std::uint64_t MakeCookie(Metric metric, std::uint32_t row)
{
    return static_cast<std::uint64_t>(metric) | (static_cast<std::uint64_t>(row) << 8);
}
Metric CookieMetric(std::uint64_t cookie)
{
    return static_cast<Metric>(cookie & 0xFF);
}
std::uint32_t CookieRow(std::uint64_t cookie)
{
    return static_cast<std::uint32_t>((cookie >> 8) & 0xFFFFFFFFu);
}
// The rate history key: the metric's source, whichever counter reads it.
std::uint64_t HistoryKey(std::uint64_t cookie)
{
    return cookie & ~kSampledFlag;
}

std::uint64_t Sub(std::uint64_t a, std::uint64_t b)
{
    return a > b ? a - b : 0;
}

std::uint64_t NowMicros()
{
    static const auto start = std::chrono::steady_clock::now();
    const auto since = std::chrono::steady_clock::now() - start;
    // Never 0: a zero base marks "no reading".
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::microseconds>(since).count()) +
           1;
}

// --- the provider -------------------------------------------------------------------

// A table's instances as last listed, found by name and occurrence.
struct Listing {
    std::vector<snmp::InstanceRow> rows;
    std::unordered_map<std::string, std::vector<std::size_t>> byName;

    void Assign(std::vector<snmp::InstanceRow> fresh)
    {
        rows = std::move(fresh);
        byName.clear();
        for (std::size_t i = 0; i < rows.size(); ++i)
            byName[rows[i].name].push_back(i);
    }
    const snmp::InstanceRow* Find(const std::string& name, int occurrence) const
    {
        auto it = byName.find(name);
        if (it == byName.end() || occurrence < 0 ||
            static_cast<std::size_t>(occurrence) >= it->second.size())
            return nullptr;
        return &rows[it->second[static_cast<std::size_t>(occurrence)]];
    }
};

// The GET a set of counters needs: every source OID once, and where each
// counter finds its sources. Queries collect the same counters round after
// round, so the layout is kept and reused while the set stays the same.
struct Layout {
    std::vector<std::uint64_t> keys;
    std::vector<Oid> get;
    std::vector<std::vector<std::size_t>> sources;
};

class SnmpProvider final : public ICounterProvider {
public:
    SnmpProvider(std::string address, ConnectOptions options)
        : m_address(std::move(address)), m_options(std::move(options))
    {
    }
    ~SnmpProvider() override
    {
        if (m_session)
            snmp::Engine::Instance().Close(m_session);
    }

    Status Connect() override
    {
        std::lock_guard lock(m_mutex);
        return EnsureFacts(true);
    }

    Status RefreshObjects() override
    {
        std::lock_guard lock(m_mutex);
        const Status status = EnsureSession();
        if (status != CS_SUCCESS)
            return status;
        m_listed.erase(Table::Process); // the next listing asks the agent again
        return CS_SUCCESS;
    }

    Status ListItems(const std::string& object, std::vector<std::string>* counters,
                     std::vector<std::string>* instances) override
    {
        std::lock_guard lock(m_mutex);
        const ObjectDef* def = FindObject(object);
        if (def == nullptr)
            return CS_NO_OBJECT;
        if (counters != nullptr) {
            counters->clear();
            for (const CounterDef& c : def->counters)
                counters->push_back(c.name);
        }
        const Listing* listing = nullptr;
        const Status status = List(def->table, &listing);
        if (status != CS_SUCCESS)
            return status;
        if (instances != nullptr) {
            instances->clear();
            if (listing != nullptr)
                for (const auto& row : listing->rows)
                    instances->push_back(row.name);
            if (def->table == Table::Processor || def->table == Table::PagingFile)
                instances->push_back("_Total");
        }
        return CS_SUCCESS;
    }

    Status Prepare(ProviderCounter& counter) override
    {
        std::lock_guard lock(m_mutex);
        const ObjectDef* def = FindObject(counter.path.object);
        if (def == nullptr)
            return CS_NO_OBJECT;
        const CounterDef* cdef = nullptr;
        for (const CounterDef& c : def->counters)
            if (strcasecmp(c.name, counter.path.counter.c_str()) == 0)
                cdef = &c;
        if (cdef == nullptr)
            return CS_NO_COUNTER;
        counter.kind = cdef->kind;
        counter.sample = RawSample{};
        const std::string& instance = counter.path.instance;

        if (def->table == Table::None) {
            if (!instance.empty())
                return CS_NO_INSTANCE;
            std::uint32_t row = 0;
            if (cdef->metric == Metric::Committed) {
                const Status status = EnsureMemoryRows();
                if (status != CS_SUCCESS)
                    return status;
                const auto fit = [](std::uint32_t r) { return r < 0x400 ? r : 0; };
                row = fit(m_memoryRows.ram) | fit(m_memoryRows.buffers) << 10 |
                      fit(m_memoryRows.cached) << 20;
            }
            counter.cookie = MakeCookie(cdef->metric, row);
            return CS_SUCCESS;
        }
        if (instance.empty())
            return CS_NO_INSTANCE;
        if (def->table == Table::PagingFile) {
            if (instance != "_Total" || counter.path.occurrence != 0)
                return CS_NO_INSTANCE;
            counter.cookie = MakeCookie(cdef->metric, 0);
            return CS_SUCCESS;
        }
        if (def->table == Table::Processor && instance == "_Total") {
            counter.kind = kPercent;
            counter.cookie = MakeCookie(Metric::CpuTotal, 0);
            return CS_SUCCESS;
        }
        // Instances of the last listing; a name it lacks may be new.
        const snmp::InstanceRow* row = nullptr;
        for (int attempt = 0; attempt < 2 && row == nullptr; ++attempt) {
            if (attempt == 1 || m_listed.count(def->table) == 0) {
                m_listed.erase(def->table);
                const Listing* ignored = nullptr;
                const Status status = List(def->table, &ignored);
                if (status != CS_SUCCESS)
                    return status;
            }
            auto listed = m_listed.find(def->table);
            if (listed != m_listed.end())
                row = listed->second.Find(instance, counter.path.occurrence);
        }
        if (row == nullptr)
            return CS_NO_INSTANCE;
        std::uint32_t index = row->index;
        Metric metric = cdef->metric;
        if (metric == Metric::ProcCpu) {
            // A share of the whole machine: the agent's processors are counted.
            const Listing* cpus = nullptr;
            if (m_listed.count(Table::Processor) == 0) {
                const Status status = List(Table::Processor, &cpus);
                if (status != CS_SUCCESS)
                    return status;
            }
            m_cpuCount = m_listed[Table::Processor].rows.size();
        }
        if (metric == Metric::DiskFreeMB || metric == Metric::DiskFreePercent)
            index = (index & 0xFFFF) | (row->dskIndex < 0x10000 ? row->dskIndex << 16 : 0);
        if (def->table == Table::Storage &&
            (metric == Metric::DiskReadBytes || metric == Metric::DiskWriteBytes ||
             metric == Metric::DiskBusy)) {
            // The device behind the mount, when the agent tells which it is.
            index = row->ioIndex;
            if (index == 0)
                metric = Metric::Unknown;
        }
        counter.cookie = MakeCookie(metric, index);
        return CS_SUCCESS;
    }

    Status Collect(std::vector<ProviderCounter*>& counters) override
    {
        std::lock_guard lock(m_mutex);
        Status status = EnsureSession();
        if (status != CS_SUCCESS)
            return status;
        Layout& layout = LayoutFor(counters);
        snmp::SnmpJob job;
        job.get.swap(layout.get); // lent to the job, returned below
        if (!job.get.empty())
            status = snmp::Engine::Instance().Run(m_session, job);
        layout.get.swap(job.get);
        return Sampled(counters, layout, job, status);
    }

    bool StartCollect(std::vector<ProviderCounter*>& counters, std::function<void()> wake,
                      Status* status) override
    {
        std::lock_guard lock(m_mutex);
        if (m_pendingLayout != nullptr) {
            // A collection started and never finished (its query was closed):
            // its layout lent its requests away and is built afresh.
            *m_pendingLayout = Layout{};
            m_pendingLayout = nullptr;
        }
        *status = EnsureSession();
        if (*status != CS_SUCCESS)
            return false;
        Layout& layout = LayoutFor(counters);
        m_pending = std::make_shared<snmp::SnmpJob>();
        snmp::SnmpJob& job = *m_pending;
        if (!layout.get.empty()) {
            job.get.swap(layout.get); // lent to the job, returned by FinishCollect
            m_pendingLayout = &layout;
            // The completion holds the job: it outlives this provider if the
            // provider goes first.
            if (snmp::Engine::Instance().Submit(
                    m_session, job, [held = m_pending, wake = std::move(wake)] { wake(); }))
                return true;
            layout.get.swap(job.get);
        }
        m_pendingLayout = nullptr;
        *status = Sampled(counters, layout, job, job.status);
        m_pending.reset();
        return false;
    }

    Status FinishCollect(std::vector<ProviderCounter*>& counters) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_pending || m_pendingLayout == nullptr)
            return CS_INVALID_HANDLE;
        const std::shared_ptr<snmp::SnmpJob> job = std::move(m_pending);
        Layout& layout = *std::exchange(m_pendingLayout, nullptr);
        layout.get.swap(job->get);
        return Sampled(counters, layout, *job, job->status);
    }
    Status ReadSystemValue(const std::string& name, std::string* value) override
    {
        std::lock_guard lock(m_mutex);
        value->clear();
        const Status status = EnsureFacts(false);
        if (status != CS_SUCCESS)
            return status;
        if (name == "CurrentVersion")
            *value = m_facts.currentVersion;
        else if (name == "CurrentBuildNumber")
            *value = m_facts.buildNumber;
        else if (name == "CSDVersion")
            *value = m_facts.csdVersion;
        else if (name == "ProductName")
            *value = m_facts.productName;
        // "InstallDate", "SystemBiosDate": no standard table has them.
        return CS_SUCCESS;
    }

private:
    // The samples of a finished collection (its GETs back in layout.get).
    Status Sampled(std::vector<ProviderCounter*>& counters, const Layout& layout,
                   const snmp::SnmpJob& job, Status status)
    {
        if (status != CS_SUCCESS)
            return status;
        const std::uint64_t now = NowMicros();
        for (std::size_t i = 0; i < counters.size(); ++i)
            Sample(*counters[i], layout.get, job.values, layout.sources[i], now);
        if (now - m_lastPurge > 60 * kSecond) {
            m_history.Purge(now - 120 * kSecond);
            m_lastPurge = now;
        }
        return CS_SUCCESS;
    }

    Layout& LayoutFor(const std::vector<ProviderCounter*>& counters)
    {
        auto same = [&counters](const Layout& l) {
            if (l.keys.size() != counters.size())
                return false;
            for (std::size_t i = 0; i < counters.size(); ++i)
                if (l.keys[i] != HistoryKey(counters[i]->cookie))
                    return false;
            return true;
        };
        for (Layout& l : m_layouts)
            if (same(l))
                return l;
        Layout& l = m_layouts[m_nextLayout];
        m_nextLayout = (m_nextLayout + 1) % m_layouts.size();
        l = Layout{};
        std::map<Oid, std::size_t> position;
        l.sources.resize(counters.size());
        for (std::size_t i = 0; i < counters.size(); ++i) {
            const std::uint64_t cookie = counters[i]->cookie;
            l.keys.push_back(HistoryKey(cookie));
            for (Oid& oid : SourcesOf(CookieMetric(cookie), CookieRow(cookie))) {
                auto [it, added] = position.try_emplace(std::move(oid), l.get.size());
                if (added)
                    l.get.push_back(it->first);
                l.sources[i].push_back(it->second);
            }
        }
        return l;
    }

    Status EnsureSession()
    {
        if (m_session)
            return CS_SUCCESS;
        const SnmpSettings settings = GetSnmpSettings();
        snmp::SessionParams params;
        params.address = m_address;
        params.port = settings.port;
        params.timeoutMs = settings.timeoutMs;
        params.retries = settings.retries;
        params.v3 = m_options.loginActive;
        params.community = settings.community;
        params.user = m_options.userName;
        params.password = m_options.password;
        return snmp::Engine::Instance().Open(params, &m_session);
    }

    // Reads sysDescr and the published OS name; also what Connect uses to see
    // that the agent answers and accepts the credentials.
    Status EnsureFacts(bool force)
    {
        if (m_factsRead && !force)
            return CS_SUCCESS;
        Status status = EnsureSession();
        if (status != CS_SUCCESS)
            return status;
        snmp::SnmpJob job;
        job.get = {kSysDescr, kExtendOsName};
        status = snmp::Engine::Instance().Run(m_session, job);
        if (status != CS_SUCCESS)
            return status;
        m_facts = snmp::ParseSystemFacts(job.values[0].text, job.values[1].text);
        m_factsRead = true;
        return CS_SUCCESS;
    }

    // The hrStorage rows of RAM, buffers and cache, for agents without UCD
    // memory values.
    Status EnsureMemoryRows()
    {
        if (m_memoryRowsRead)
            return CS_SUCCESS;
        const Status status = EnsureSession();
        if (status != CS_SUCCESS)
            return status;
        snmp::SnmpJob job;
        snmp::SnmpJob::Walk w;
        w.columns = {Join(kHrStorage, {2}), Join(kHrStorage, {3})};
        job.walks.push_back(std::move(w));
        if (snmp::Engine::Instance().Run(m_session, job) == CS_SUCCESS) {
            m_memoryRows = snmp::FindMemoryRows(job.walks[0].rows[0], job.walks[0].rows[1]);
            m_memoryRowsRead = true;
        }
        // An agent that cannot list them is read from UCD values alone.
        return CS_SUCCESS;
    }

    // Asks the agent for the instances of a table and keeps them for Prepare.
    Status List(Table table, const Listing** listing)
    {
        *listing = nullptr;
        if (table == Table::None || table == Table::PagingFile)
            return CS_SUCCESS;
        std::vector<snmp::InstanceRow> found;
        std::vector<snmp::InstanceRow>* rows = &found;
        Status status = EnsureSession();
        if (status != CS_SUCCESS)
            return status;
        snmp::SnmpJob job;
        auto walk = [&job, this, table](std::vector<Oid> columns, int slot) {
            snmp::SnmpJob::Walk w;
            w.columns = std::move(columns);
            w.expectedRows = m_rowHint[static_cast<int>(table) * 4 + slot];
            job.walks.push_back(std::move(w));
        };
        const Oid hrStorageType = Join(kHrStorage, {2});
        const Oid hrStorageDescr = Join(kHrStorage, {3});
        const Oid ioDevice = Join(kDiskIo, {2});
        const Oid ifName = Join(kIfX, {1});
        const Oid swRunName = Join(kHrSWRun, {2});
        const Oid frwId = Join(kHrProcessor, {1});
        switch (table) {
        case Table::Processor:
            walk({frwId}, 0);
            break;
        case Table::Storage:
            walk({hrStorageType, hrStorageDescr, Join(kHrStorage, {4}), Join(kHrStorage, {5})}, 0);
            walk({Join(kUcdDsk, {2}), Join(kUcdDsk, {3})}, 1);
            walk({ioDevice}, 2);
            break;
        case Table::DiskIo:
            walk({ioDevice}, 0);
            break;
        case Table::Interface:
            walk({ifName}, 0);
            break;
        case Table::Process:
            walk({swRunName}, 0);
            break;
        case Table::None:
        case Table::PagingFile:
            break;
        }
        status = snmp::Engine::Instance().Run(m_session, job);
        if (status != CS_SUCCESS)
            return status;
        for (std::size_t w = 0; w < job.walks.size(); ++w)
            m_rowHint[static_cast<int>(table) * 4 + static_cast<int>(w)] =
                static_cast<int>(job.walks[w].rows.front().size());
        switch (table) {
        case Table::Processor: {
            // Processors are numbered by their position in the agent's table.
            int n = 0;
            for (const auto& vb : job.walks[0].rows[0]) {
                const std::uint32_t index = snmp::RowIndex(frwId, vb.oid);
                if (index != 0)
                    rows->push_back(snmp::InstanceRow{std::to_string(n++), index, 0});
            }
            break;
        }
        case Table::Storage:
            *rows = snmp::StorageInstances(job.walks[0].rows[0], job.walks[0].rows[1],
                                           job.walks[0].rows[2], job.walks[0].rows[3],
                                           job.walks[1].rows[0], job.walks[1].rows[1],
                                           job.walks[2].rows[0]);
            break;
        case Table::DiskIo:
            *rows = snmp::NamedInstances(ioDevice, job.walks[0].rows[0]);
            break;
        case Table::Interface:
            *rows = snmp::NamedInstances(ifName, job.walks[0].rows[0]);
            break;
        case Table::Process:
            *rows = snmp::NamedInstances(swRunName, job.walks[0].rows[0]);
            break;
        case Table::None:
        case Table::PagingFile:
            break;
        }
        // A host without these tables does not have the object; the
        // collector then falls back (PhysicalDisk) or goes without (network).
        if (rows->empty() &&
            (table == Table::Storage || table == Table::DiskIo || table == Table::Interface))
            return CS_NO_OBJECT;
        Listing& kept = m_listed[table];
        kept.Assign(std::move(found));
        *listing = &kept;
        return CS_SUCCESS;
    }

    std::uint64_t Widen(const Oid& oid, const Value& v)
    {
        if (v.type != Value::Type::Counter32)
            return v.Unsigned();
        return m_wrap[snmp::OidText(oid)].Widen(static_cast<std::uint32_t>(v.number));
    }

    void Sample(ProviderCounter& counter, const std::vector<Oid>& oids,
                const std::vector<Value>& values, const std::vector<std::size_t>& src,
                std::uint64_t now)
    {
        const Metric metric = CookieMetric(counter.cookie);
        auto value = [&values, &src](std::size_t k) -> const Value& { return values[src[k]]; };
        auto number = [&value](std::size_t k) { return value(k).Unsigned(); };
        RawSample& out = counter.sample;
        out = RawSample{};
        out.value = kUnknownValue; // unless the reply has what the value needs
        switch (metric) {
        case Metric::Unknown:
            return;
        case Metric::UpTime:
            // hrSystemUptime is the host's; sysUpTime only the agent's.
            if (value(0).IsNumber())
                out.value = number(0) / 100;
            else if (value(1).IsNumber())
                out.value = number(1) / 100;
            return;
        case Metric::Processes:
        case Metric::CpuLoad:
            if (value(0).IsNumber())
                out.value = number(0);
            return;
        case Metric::Committed: {
            snmp::MemoryReadings r;
            r.totalReal = value(0);
            r.sysAvail = value(1);
            r.availReal = value(2);
            r.buffer = value(3);
            r.cached = value(4);
            r.ramUnits = value(5);
            r.ramUsed = value(6);
            r.bufferUnits = value(7);
            r.bufferUsed = value(8);
            r.cachedUnits = value(9);
            r.cachedUsed = value(10);
            out.value = snmp::MemoryUsedBytes(r);
            return;
        }
        case Metric::PagefileUsage: {
            // No swap at all is no share of it either.
            const std::uint64_t total = number(0);
            if (value(0).IsNumber() && value(1).IsNumber() && total != 0)
                out.value = Sub(total, number(1)) * 100 / total;
            return;
        }
        case Metric::DiskFreeMB:
        case Metric::DiskFreePercent: {
            snmp::DiskReadings r;
            r.hrUnits = value(0);
            r.hrSize = value(1);
            r.hrUsed = value(2);
            r.dskAvail = value(3);
            r.dskUsed = value(4);
            r.dskAvailLow = value(5);
            r.dskAvailHigh = value(6);
            r.dskUsedLow = value(7);
            r.dskUsedHigh = value(8);
            const snmp::DiskSpace space = snmp::DiskFree(r);
            if (metric == Metric::DiskFreePercent)
                out.value = space.freePercent;
            else if (space.freeBytes != kUnknownValue)
                out.value = space.freeBytes / (1024 * 1024);
            return;
        }
        case Metric::IfSpeed:
            // ifHighSpeed is in Mbit/s; 0 is an agent that does not know.
            if (value(0).IsNumber() && number(0) != 0)
                out.value = number(0) * 1000000;
            return;
        case Metric::ProcMemory:
        case Metric::ProcId:
            if (!value(0).Present()) {
                out.value = 0;
                out.status = CS_INVALID_DATA; // the process has ended
                return;
            }
            out.value = metric == Metric::ProcMemory ? number(0) * 1024 : CookieRow(counter.cookie);
            return;
        case Metric::CpuTotal: {
            snmp::CpuRaw raw;
            for (std::size_t k = 0; k < src.size() && k < raw.size(); ++k)
                if (value(k).IsNumber())
                    raw[k] = Widen(oids[src[k]], value(k));
            const snmp::CpuTicks ticks = snmp::CpuFromRaw(raw);
            if (ticks.present)
                Rate(counter, ticks.busy, ticks.total, false, now);
            return;
        }
        case Metric::PagesPerSec: {
            if (!value(0).IsNumber() || !value(1).IsNumber())
                return;
            const std::uint64_t pages =
                Widen(oids[src[0]], value(0)) + Widen(oids[src[1]], value(1));
            Rate(counter, pages, now, true, now);
            return;
        }
        case Metric::ProcCpu:
            if (!value(0).Present()) {
                out.value = 0;
                out.status = CS_INVALID_DATA;
                return;
            }
            // The agent refreshes its process table every ~30 s: until its
            // run-time counter has moved once there is no rate to tell.
            // Centiseconds of CPU per second are percent of one processor;
            // the time base counts every processor, so the value is a share
            // of the whole machine.
            if (value(0).IsNumber() && m_cpuCount > 0 &&
                Rate(counter, number(0), now, true, now, true))
                out.base *= m_cpuCount;
            return;
        case Metric::DiskReadBytes:
        case Metric::DiskWriteBytes:
        case Metric::IfInOctets:
        case Metric::IfOutOctets:
            if (value(0).IsNumber())
                Rate(counter, Widen(oids[src[0]], value(0)), now, true, now);
            return;
        case Metric::DiskBusy:
            // Busy microseconds against the clock in microseconds.
            if (value(0).IsNumber())
                Rate(counter, Widen(oids[src[0]], value(0)), now, true, now);
            return;
        }
    }

    // Puts the counter's rate point into its sample. needChange: leave the
    // sample unknown until the reading has changed once (two distinct
    // readings exist); true when a point was given.
    bool Rate(ProviderCounter& counter, std::uint64_t value, std::uint64_t base, bool baseIsTime,
              std::uint64_t now, bool needChange = false)
    {
        const Metric metric = CookieMetric(counter.cookie);
        const auto& entry = m_history.Observe(HistoryKey(counter.cookie), value, base, baseIsTime,
                                              now, CacheWindow(metric));
        if (needChange && !entry.hasPrevious)
            return false;
        const bool first = (counter.cookie & kSampledFlag) == 0;
        counter.cookie |= kSampledFlag;
        const snmp::RatePoint& point = first && entry.hasPrevious ? entry.previous : entry.last;
        counter.sample.value = point.value;
        counter.sample.base = point.base;
        counter.sample.frequency = 1000000;
        return true;
    }

    std::mutex m_mutex;
    const std::string m_address;
    const ConnectOptions m_options;
    std::shared_ptr<snmp::Session> m_session;
    bool m_factsRead = false;
    snmp::SystemFacts m_facts;
    std::map<Table, Listing> m_listed;
    std::array<Layout, 2> m_layouts; // the main query's and the process list's
    std::size_t m_nextLayout = 0;
    // The collection whose requests are out (StartCollect to FinishCollect).
    std::shared_ptr<snmp::SnmpJob> m_pending;
    Layout* m_pendingLayout = nullptr;
    std::map<int, int> m_rowHint;
    snmp::RateHistory m_history;
    std::map<std::string, snmp::Wrap32> m_wrap;
    std::uint64_t m_lastPurge = 0;
    bool m_memoryRowsRead = false;
    snmp::MemoryRows m_memoryRows;
    std::size_t m_cpuCount = 0;
};

} // namespace

std::unique_ptr<ICounterProvider> CreateSnmpProvider(const std::string& address,
                                                     const ConnectOptions& options)
{
    snmp::Engine::Instance(); // starts the library before any provider works
    return std::make_unique<SnmpProvider>(address, options);
}

} // namespace counters
