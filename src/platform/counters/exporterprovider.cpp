/*
 * Turns the text exposition of a node exporter or a Windows exporter into the counters of the
 * catalogue objects. A fetch function supplies the reply body. Digest parses it, keeping only the
 * families Wanted accepts, and picks the flavour from the first node_ or windows_ series. MapNode
 * or MapWindows then builds a fresh Snapshot, which replaces m_snap whole. Listings and
 * preparations reuse that snapshot through Current until RefreshObjects marks it stale. Prepare
 * packs object, counter and an instance slot into each counter's cookie, and Collect, or the
 * StartCollect and FinishCollect pair with its worker thread, scrapes again and fills every
 * counter from the new snapshot. m_mutex guards the provider; m_resultMutex guards only the
 * worker's handoff.
 */
#include "platform/counters/exporterprovider.h"

#include "platform/counters/catalogue.h"
#include "platform/counters/localfacts.h"
#include "platform/counters/localprovider.h"
#include "platform/counters/nametable.h"
#include "platform/http/httpclient.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

// Where every counter comes from (kUnknownValue where the exposition has
// nothing for it; rates are taken between the scrapes of two collections):
//
//                      node exporter                   Windows exporter
// Processor (N, _Total)
//   % Processor Time   node_cpu_seconds_total{cpu}     windows_cpu_time_total{core}
//                      busy = all modes - idle - iowait  busy = all modes - idle
// System, Objects
//   Processes          node_processes_pids             windows_system_processes
//   Threads            node_processes_threads          windows_system_threads
//                      (both need --collector.processes)
//   System Up Time     node_time_seconds -             our clock -
//                      node_boot_time_seconds          windows_system_system_up_time
// Memory
//   Committed Bytes    node_memory_MemTotal_bytes -    windows_cs_physical_memory_bytes -
//                      node_memory_MemAvailable_bytes  windows_os_physical_memory_free_bytes
//   Pages/sec          node_vmstat_pgmajfault +        windows_memory_swap_page_operations_total
//                      node_vmstat_pswpout
// Paging File (_Total)
//   % Usage            node_memory_SwapTotal/SwapFree  windows_os_paging_limit/free_bytes
// LogicalDisk (mount points / volumes, _Total)
//   Free Megabytes     node_filesystem_avail_bytes     windows_logical_disk_free_bytes
//   % Free Space       avail / (avail + size - free)   free / size
//   Disk Read/Write Bytes/sec, % Disk Read/Write Time
//                      node_disk_* of the mount's      windows_logical_disk_{read,write}_
//                      device (often no partitions)    {bytes,seconds}_total
// PhysicalDisk (devices, _Total; node exporter only)
//   Disk Read/Write    node_disk_{read,written}_bytes_total,
//   Bytes/sec, % Time  node_disk_{read,write}_time_seconds_total
// Network Interface (devices)
//   Bytes Received/sec node_network_receive_bytes_total windows_net_bytes_received_total
//   Bytes Sent/sec     node_network_transmit_bytes_total windows_net_bytes_sent_total
//   Current Bandwidth  node_network_speed_bytes * 8    windows_net_current_bandwidth_bytes * 8
//                      (negative: unknown)             (or windows_net_current_bandwidth, bits)
// System facts       node_uname_info{release}        windows_os_info{major_version,
//                      node_os_info{pretty_name}       minor_version, build_number, product}
// Process (name#k, the k-th of that name by process id; Windows exporter only)
//   windows_process_{cpu_time_total, working_set_bytes, working_set_peak_bytes,
//   page_file_bytes, threads, priority_base, start_time, page_faults_total,
//   io_bytes_total{mode}}, the id from the process_id label. A node exporter
//   lists no processes: the Process object is not there (CS_NO_OBJECT).
//
// Filesystems are chosen as this computer's own are: no memory, kernel,
// network or read-only image filesystems, one mount per device.

namespace counters::exporter {

namespace {

using namespace catalogue;

using expo::Series;

// The base of every per-second rate that SetRate hands out, since snapshot times are steady-clock
// nanoseconds.
constexpr std::uint64_t kNsPerSecond = 1000000000ull;
// NaN marks a value the exposition did not give. Known rejects it and AddTo skips it, so a missing
// series stays unknown through every sum and ratio below.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
const char* const kTotalName = "_Total";
// The slot a cookie carries for the _Total instance. FillOne treats it as an aggregate over all
// instances rather than as an index into m_slots.
constexpr std::uint32_t kTotal = 0xFFFFFFFFu;

// None means no snapshot has been digested yet. Current and Prepare then scrape before answering.
enum class Flavour { None, Node, Windows };

// Finite and not negative. A negative exporter value, such as a node_network_speed_bytes of -1,
// therefore counts as unknown.
bool Known(double v)
{
    return std::isfinite(v) && v >= 0;
}
// A known, non-negative value scaled to an integer; kUnknownValue otherwise.
std::uint64_t Whole(double v, double scale = 1)
{
    // The bound stays just below 2^64 (about 1.845e19), so the cast cannot overflow. For example,
    // 1.5 seconds at scale 1e9 gives 1500000000, while NaN, a negative or 2e19 gives
    // kUnknownValue.
    const double scaled = v * scale;
    if (!Known(scaled) || scaled >= 1.8e19)
        return kUnknownValue;
    return static_cast<std::uint64_t>(scaled);
}
// Adds v to a sum that stays unknown until a first known value.
void AddTo(double& sum, double v)
{
    // The sum is unknown only when every addend was unknown. Starting from NaN, adding 3 gives 3,
    // adding NaN leaves 3, and adding 4 gives 7.
    if (!Known(v))
        return;
    sum = std::isnan(sum) ? v : sum + v;
}

// --- what one scrape says -----------------------------------------------------------

struct CpuTime {
    double all = kNone;
    double idle = kNone;
};
// Byte sizes of one mounted filesystem. device is the node exporter's device label with /dev/
// removed, so it can be looked up in Snapshot::disks. The transfer fields are filled only from
// Windows volume series.
struct FileSystem {
    std::string device;
    double avail = kNone, size = kNone, free = kNone;
    double read = kNone, written = kNone, readTime = kNone, writeTime = kNone; // Windows
};
struct Disk {
    double read = kNone, written = kNone, readTime = kNone, writeTime = kNone;
};
struct Net {
    double rx = kNone, tx = kNone, bitsPerSecond = kNone;
};
// One process of a Windows exporter, merged from every windows_process_ series that carries the
// same process_id.
struct Process {
    std::string name;
    std::uint64_t pid = 0;
    double cpu = kNone, workingSet = kNone, peak = kNone, pageFile = kNone, threads = kNone,
           priority = kNone, start = kNone, faults = kNone, ioRead = kNone, ioWrite = kNone;
};

// Everything one scrape says, already mapped to counter inputs. Digest builds a new one each time
// instead of updating the old one, so instances missing from the newest reply disappear.
struct Snapshot {
    Flavour flavour = Flavour::None;
    std::uint64_t nowNs = 0; // steady clock when the reply was in
    double processes = kNone, threads = kNone, upTime = kNone, memUsed = kNone, pages = kNone,
           swapTotal = kNone, swapFree = kNone;
    // The std::map keeps text order ("10" before "2"), so ListItems re-sorts the names with
    // CpuLess.
    std::map<std::string, CpuTime> cpus; // by instance name
    // Kept in first-seen order of the exposition; Fs finds an entry by a linear search on the
    // mount name.
    std::vector<std::pair<std::string, FileSystem>> fileSystems;
    std::map<std::string, Disk> disks;
    std::map<std::string, Net> nets;
    bool hasProcesses = false;
    // MapWindows sorts stably by name after filling in process-id order, so processes of one name
    // sit together in ascending id.
    std::vector<Process> procs; // by name, then process id
    // System facts by the value names ReadSystemValue serves.
    std::map<std::string, std::string> facts;
    // Per name, the indexes into procs in that order; index k is occurrence k of the name.
    std::unordered_map<std::string, std::vector<std::size_t>> procByName;

    const CpuTime* Cpu(const std::string& name) const
    {
        auto it = cpus.find(name);
        return it == cpus.end() ? nullptr : &it->second;
    }
    const FileSystem* Fs(const std::string& name) const
    {
        for (const auto& [mount, fs] : fileSystems)
            if (mount == name)
                return &fs;
        return nullptr;
    }
    // Returns null for an unknown name, a negative occurrence or one past the number of processes
    // with that name.
    const Process* Proc(const std::string& name, int occurrence) const
    {
        auto it = procByName.find(name);
        if (it == procByName.end() || occurrence < 0 ||
            static_cast<std::size_t>(occurrence) >= it->second.size())
            return nullptr;
        return &procs[it->second[static_cast<std::size_t>(occurrence)]];
    }
};

// substr clamps to the name's length, so a name shorter than the prefix just compares unequal.
bool Starts(std::string_view name, std::string_view prefix)
{
    return name.substr(0, prefix.size()) == prefix;
}

// The metric families the mapping reads; the others are only counted.
bool Wanted(std::string_view name)
{
    // Handed to expo::Parse as its filter, so series of every other family are not kept in the
    // parsed series.
    return Starts(name, "node_cpu_seconds_total") || Starts(name, "node_processes_") ||
           Starts(name, "node_time_seconds") || Starts(name, "node_boot_time_seconds") ||
           Starts(name, "node_memory_") || Starts(name, "node_vmstat_p") ||
           Starts(name, "node_filesystem_") || Starts(name, "node_disk_") ||
           Starts(name, "node_network_") || Starts(name, "node_os_info") ||
           Starts(name, "node_uname_info") || Starts(name, "windows_cpu_time_total") ||
           Starts(name, "windows_system_") || Starts(name, "windows_cs_") ||
           Starts(name, "windows_os_") || Starts(name, "windows_memory_") ||
           Starts(name, "windows_logical_disk_") || Starts(name, "windows_net_") ||
           Starts(name, "windows_process_");
}

// A missing label reads as an empty string, and the mappers skip series whose key label is empty.
std::string Label(const Series& s, std::string_view name)
{
    const std::string* v = s.Find(name);
    return v != nullptr ? *v : std::string();
}

// Maps node exporter series in one pass, then derives the combined values. Memory, uptime and page
// values need two series each, so they are collected in locals and combined after the loop.
void MapNode(const std::vector<Series>& all, Snapshot& snap)
{
    double memTotal = kNone, memAvail = kNone, bootTime = kNone, nowTime = kNone;
    double majorFaults = kNone, swapOut = kNone;
    struct FsRaw {
        std::string device, fsType;
        FileSystem fs;
        bool error = false;
    };
    std::map<std::string, FsRaw> fsByMount;
    std::vector<std::string> fsOrder;
    for (const Series& s : all) {
        const std::string_view n = s.name;
        const double v = s.value;
        if (n == "node_cpu_seconds_total") {
            const std::string cpu = Label(s, "cpu");
            const std::string mode = Label(s, "mode");
            // CPU series without a cpu label or with an unknown value are skipped, so they cannot
            // make a processor unknown.
            if (cpu.empty() || !Known(v))
                continue;
            CpuTime& t = snap.cpus[cpu];
            AddTo(t.all, v);
            // iowait counts as idle, so busy time excludes waiting on I/O. For example, user 10,
            // system 5, idle 80 and iowait 5 give all 100, idle 85 and busy 15.
            if (mode == "idle" || mode == "iowait")
                AddTo(t.idle, v);
        } else if (n == "node_uname_info") {
            // The release label is split into the version and build facts that ReadSystemValue
            // serves.
            const local::KernelRelease k = local::SplitKernelRelease(Label(s, "release"));
            snap.facts["CurrentVersion"] = k.version;
            snap.facts["CurrentBuildNumber"] = k.build;
        } else if (n == "node_os_info") {
            snap.facts["ProductName"] = Label(s, "pretty_name");
        } else if (n == "node_processes_pids") {
            snap.processes = v;
        } else if (n == "node_processes_threads") {
            snap.threads = v;
        } else if (n == "node_time_seconds") {
            nowTime = v;
        } else if (n == "node_boot_time_seconds") {
            bootTime = v;
        } else if (n == "node_memory_MemTotal_bytes") {
            memTotal = v;
        } else if (n == "node_memory_MemAvailable_bytes") {
            memAvail = v;
        } else if (n == "node_memory_SwapTotal_bytes") {
            snap.swapTotal = v;
        } else if (n == "node_memory_SwapFree_bytes") {
            snap.swapFree = v;
        } else if (n == "node_vmstat_pgmajfault") {
            majorFaults = v;
        } else if (n == "node_vmstat_pswpout") {
            swapOut = v;
        } else if (Starts(n, "node_filesystem_")) {
            const std::string mount = Label(s, "mountpoint");
            if (mount.empty())
                continue;
            // fsOrder keeps first-seen order, which the sorted fsByMount map would lose; this
            // order decides which mount wins for a shared device.
            auto [it, added] = fsByMount.try_emplace(mount);
            if (added)
                fsOrder.push_back(mount);
            FsRaw& raw = it->second;
            raw.device = Label(s, "device");
            raw.fsType = Label(s, "fstype");
            if (n == "node_filesystem_avail_bytes")
                raw.fs.avail = v;
            else if (n == "node_filesystem_size_bytes")
                raw.fs.size = v;
            else if (n == "node_filesystem_free_bytes")
                raw.fs.free = v;
            else if (n == "node_filesystem_device_error")
                raw.error = v != 0;
        } else if (Starts(n, "node_disk_")) {
            const std::string device = Label(s, "device");
            if (device.empty())
                continue;
            if (n == "node_disk_read_bytes_total")
                snap.disks[device].read = v;
            else if (n == "node_disk_written_bytes_total")
                snap.disks[device].written = v;
            else if (n == "node_disk_read_time_seconds_total")
                snap.disks[device].readTime = v;
            else if (n == "node_disk_write_time_seconds_total")
                snap.disks[device].writeTime = v;
        } else if (Starts(n, "node_network_")) {
            const std::string device = Label(s, "device");
            if (device.empty())
                continue;
            if (n == "node_network_receive_bytes_total")
                snap.nets[device].rx = v;
            else if (n == "node_network_transmit_bytes_total")
                snap.nets[device].tx = v;
            else if (n == "node_network_speed_bytes")
                snap.nets[device].bitsPerSecond = Known(v) ? v * 8 : kNone;
        }
    }
    // A processor whose series have no idle or iowait mode gets idle 0, so it reads as fully busy
    // rather than unknown.
    for (auto& [name, t] : snap.cpus)
        if (Known(t.all) && std::isnan(t.idle))
            t.idle = 0;
    if (Known(memTotal) && Known(memAvail))
        snap.memUsed = memTotal - std::min(memAvail, memTotal);
    if (Known(nowTime) && Known(bootTime) && nowTime >= bootTime)
        snap.upTime = nowTime - bootTime;
    // Pages is the sum of whichever of the two counts is known, and stays unknown only when both
    // are missing.
    if (Known(majorFaults) || Known(swapOut)) {
        snap.pages = 0;
        AddTo(snap.pages, majorFaults);
        AddTo(snap.pages, swapOut);
    }
    std::vector<std::string> devices;
    // Drops mounts with a device error, a pseudo or overlay filesystem type, or an unknown or zero
    // size. It then keeps only the first mount of each device: /dev/sda1 mounted at / and again at
    // /mnt/x yields only /.
    for (const std::string& mount : fsOrder) {
        FsRaw& raw = fsByMount[mount];
        if (raw.error || local::IsPseudoFileSystem(raw.fsType) || raw.fsType == "overlay" ||
            !Known(raw.fs.size) || raw.fs.size == 0)
            continue;
        if (std::find(devices.begin(), devices.end(), raw.device) != devices.end())
            continue; // the same filesystem mounted again
        devices.push_back(raw.device);
        // For example, /dev/sda1 becomes sda1, the form FillLogical looks up among the node_disk_
        // devices; a device without that prefix is kept as it is.
        raw.fs.device = raw.device.rfind("/dev/", 0) == 0 ? raw.device.substr(5) : raw.device;
        snap.fileSystems.emplace_back(mount, raw.fs);
    }
}

// Maps Windows exporter series. Volumes go straight into snap.fileSystems, while processes gather
// in a pid-keyed map and are sorted into snap.procs at the end.
void MapWindows(const std::vector<Series>& all, Snapshot& snap)
{
    double physical = kNone, physicalFree = kNone, bootTime = kNone;
    std::map<std::string, std::size_t> fsIndex;
    std::map<std::uint64_t, Process> procs;
    // Finds or appends the volume's entry through fsIndex, keeping first-seen order. The returned
    // pointer is used before the next call, because emplace_back may move the vector's elements.
    auto fs = [&](const Series& s) -> FileSystem* {
        const std::string volume = Label(s, "volume");
        if (volume.empty())
            return nullptr;
        auto [it, added] = fsIndex.try_emplace(volume, snap.fileSystems.size());
        if (added)
            snap.fileSystems.emplace_back(volume, FileSystem{});
        return &snap.fileSystems[it->second].second;
    };
    for (const Series& s : all) {
        const std::string_view n = s.name;
        const double v = s.value;
        if (n == "windows_cpu_time_total") {
            const std::string core = Label(s, "core");
            if (core.empty() || !Known(v))
                continue;
            CpuTime& t = snap.cpus[core];
            AddTo(t.all, v);
            // Only the idle mode counts as idle here; there is no iowait to add.
            if (Label(s, "mode") == "idle")
                AddTo(t.idle, v);
        } else if (n == "windows_os_info") {
            snap.facts["CurrentVersion"] =
                Label(s, "major_version") + "." + Label(s, "minor_version");
            snap.facts["CurrentBuildNumber"] = Label(s, "build_number");
            snap.facts["ProductName"] = Label(s, "product");
        } else if (n == "windows_system_processes") {
            snap.processes = v;
        } else if (n == "windows_system_threads") {
            snap.threads = v;
        } else if (n == "windows_system_system_up_time" ||
                   n == "windows_system_boot_time_timestamp_seconds") {
            bootTime = v;
        } else if (n == "windows_cs_physical_memory_bytes") {
            physical = v;
        } else if (n == "windows_os_physical_memory_free_bytes") {
            physicalFree = v;
        } else if (n == "windows_os_paging_limit_bytes") {
            snap.swapTotal = v;
        } else if (n == "windows_os_paging_free_bytes") {
            snap.swapFree = v;
        } else if (n == "windows_memory_swap_page_operations_total") {
            snap.pages = v;
        } else if (Starts(n, "windows_logical_disk_")) {
            FileSystem* f = fs(s);
            if (f == nullptr)
                continue;
            // The free bytes serve as both avail and free, so % Free Space works out to free /
            // size.
            if (n == "windows_logical_disk_free_bytes") {
                f->avail = v;
                f->free = v;
            } else if (n == "windows_logical_disk_size_bytes") {
                f->size = v;
            } else if (n == "windows_logical_disk_read_bytes_total") {
                f->read = v;
            } else if (n == "windows_logical_disk_write_bytes_total") {
                f->written = v;
            } else if (n == "windows_logical_disk_read_seconds_total") {
                f->readTime = v;
            } else if (n == "windows_logical_disk_write_seconds_total") {
                f->writeTime = v;
            }
        } else if (Starts(n, "windows_net_")) {
            const std::string nic = Label(s, "nic");
            if (nic.empty())
                continue;
            if (n == "windows_net_bytes_received_total")
                snap.nets[nic].rx = v;
            else if (n == "windows_net_bytes_sent_total")
                snap.nets[nic].tx = v;
            else if (n == "windows_net_current_bandwidth_bytes")
                snap.nets[nic].bitsPerSecond = Known(v) && v > 0 ? v * 8 : kNone;
            else if (n == "windows_net_current_bandwidth")
                snap.nets[nic].bitsPerSecond = Known(v) && v > 0 ? v : kNone;
        } else if (Starts(n, "windows_process_")) {
            const std::string name = Label(s, "process");
            const std::string id = Label(s, "process_id");
            std::uint64_t pid = 0;
            // Skips series without a process name or whose process_id is not entirely decimal
            // digits: "12a" parses 12 but leaves the end unread, so it is dropped.
            if (name.empty() || id.empty() ||
                std::from_chars(id.data(), id.data() + id.size(), pid).ptr != id.data() + id.size())
                continue;
            // A single valid process series is enough to make the Process object available in
            // ListItems.
            snap.hasProcesses = true;
            Process& p = procs[pid];
            p.name = name;
            p.pid = pid;
            const std::string mode = Label(s, "mode");
            if (n == "windows_process_cpu_time_total")
                AddTo(p.cpu, v);
            else if (n == "windows_process_working_set_bytes" || n == "windows_process_working_set")
                p.workingSet = v;
            else if (n == "windows_process_working_set_peak_bytes" ||
                     n == "windows_process_working_set_peak")
                p.peak = v;
            else if (n == "windows_process_page_file_bytes")
                p.pageFile = v;
            else if (n == "windows_process_threads")
                p.threads = v;
            else if (n == "windows_process_priority_base")
                p.priority = v;
            else if (n == "windows_process_start_time")
                p.start = v;
            else if (n == "windows_process_page_faults_total")
                p.faults = v;
            else if (n == "windows_process_io_bytes_total" && mode == "read")
                p.ioRead = v;
            else if (n == "windows_process_io_bytes_total" && mode == "write")
                p.ioWrite = v;
        }
    }
    for (auto& [name, t] : snap.cpus)
        if (Known(t.all) && std::isnan(t.idle))
            t.idle = 0;
    if (Known(physical) && Known(physicalFree))
        snap.memUsed = physical - std::min(physicalFree, physical);
    // Uptime uses this computer's wall clock against the exporter's boot time, so it is only as
    // right as the two clocks agree.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (Known(bootTime) && bootTime > 0 && now >= bootTime)
        snap.upTime = now - bootTime;
    for (auto& [pid, p] : procs)
        snap.procs.push_back(std::move(p));
    // procs was filled in ascending pid order, and the stable sort keeps that order within a name.
    // For example, chrome with pid 40 and chrome with pid 7 become chrome#0 = 7 and chrome#1 = 40.
    std::stable_sort(snap.procs.begin(), snap.procs.end(),
                     [](const Process& a, const Process& b) { return a.name < b.name; });
    for (std::size_t i = 0; i < snap.procs.size(); ++i)
        snap.procByName[snap.procs[i].name].push_back(i);
}

// Nanoseconds of the monotonic clock, used as the time stamp of each snapshot's rate samples.
std::uint64_t SteadyNs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Integer order for processor numbers ("2" before "10"), text order otherwise.
bool CpuLess(const std::string& a, const std::string& b)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const bool na = !a.empty() && std::all_of(a.begin(), a.end(), digit);
    const bool nb = !b.empty() && std::all_of(b.begin(), b.end(), digit);
    // Two all-digit names of different length order by length: "2" against "10" is 1 < 2, so "2"
    // comes first. Equal lengths and mixed names fall back to text order.
    if (na && nb && a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// --- the provider ----------------------------------------------------------------

class ExporterProvider final : public ICounterProvider {
public:
    // Only stores the fetch and the parse limits; the first scrape happens in Connect or in the
    // first call that needs a snapshot.
    ExporterProvider(Fetch fetch, expo::Limits limits) : m_fetch(std::move(fetch)), m_limits(limits)
    {
    }
    ~ExporterProvider() override
    {
        // The flag is passed to every fetch, so a running request of the worker can stop early
        // before the join waits for it.
        m_abort = true;
        if (m_worker.joinable())
            m_worker.join();
    }
    ExporterProvider(const ExporterProvider&) = delete;
    ExporterProvider& operator=(const ExporterProvider&) = delete;

    // Scrapes right away and reports the fetch or parse status. It does not clear m_stale, so the
    // first listing or preparation afterwards scrapes again.
    Status Connect() override
    {
        std::lock_guard lock(m_mutex);
        return Scrape();
    }

    Status RefreshObjects() override
    {
        std::lock_guard lock(m_mutex);
        // Only marks the snapshot stale; the next Current call does the scrape.
        m_stale = true;
        return CS_SUCCESS;
    }

    // Answers from the current snapshot. Instance names follow the snapshot's own order, with
    // _Total appended for aggregated objects, and counter names come from the catalogue
    // definition.
    Status ListItems(const std::string& object, std::vector<std::string>* counters,
                     std::vector<std::string>* instances) override
    {
        std::lock_guard lock(m_mutex);
        const ObjectDef* def = FindObject(object);
        if (def == nullptr)
            return CS_NO_OBJECT;
        const Status status = Current();
        if (status != CS_SUCCESS)
            return status;
        const Snapshot& snap = m_snap;
        // A Windows exporter without process series, and any exporter that is not a node exporter
        // asking for PhysicalDisk, report the object as absent rather than empty.
        if (def->tag == OT_PROCESS && !snap.hasProcesses)
            return CS_NO_OBJECT; // this exporter lists no processes
        if (def->tag == OT_PHYSICAL && snap.flavour != Flavour::Node)
            return CS_NO_OBJECT;
        std::vector<std::string> names;
        switch (def->tag) {
        case OT_PROCESSOR:
            for (const auto& [name, t] : snap.cpus)
                names.push_back(name);
            std::sort(names.begin(), names.end(), CpuLess);
            names.emplace_back(kTotalName);
            break;
        case OT_LOGICAL:
            for (const auto& [mount, fs] : snap.fileSystems)
                names.push_back(mount);
            names.emplace_back(kTotalName);
            break;
        case OT_PHYSICAL:
            for (const auto& [name, d] : snap.disks)
                names.push_back(name);
            names.emplace_back(kTotalName);
            break;
        case OT_NETWORK:
            // Network interfaces have no _Total instance.
            for (const auto& [name, n] : snap.nets)
                names.push_back(name);
            break;
        case OT_PAGING:
            names.emplace_back(kTotalName);
            break;
        case OT_PROCESS:
            // Repeated names are listed once per process in procs order, so the k-th repeat lines
            // up with occurrence k as Proc resolves it.
            for (const Process& p : snap.procs)
                names.push_back(p.name);
            break;
        case OT_SYSTEM:
        case OT_OBJECTS:
        case OT_MEMORY:
            break;
        }
        if (counters != nullptr) {
            counters->clear();
            // Catalogue index 0 is skipped and never given an English name.
            for (std::uint32_t index : def->counters)
                if (index != 0)
                    counters->emplace_back(EnglishName(index));
        }
        if (instances != nullptr)
            *instances = std::move(names);
        return CS_SUCCESS;
    }

    // Checks the path against the catalogue and the current snapshot, then stores a cookie of
    // object tag, counter index and instance slot. Collection reads only that cookie.
    Status Prepare(ProviderCounter& counter) override
    {
        std::lock_guard lock(m_mutex);
        const ObjectDef* def = FindObject(counter.path.object);
        if (def == nullptr)
            return CS_NO_OBJECT;
        const std::uint32_t index = FindCounter(*def, counter.path.counter);
        if (index == 0)
            return CS_NO_COUNTER;
        counter.kind = CatalogueKind(index);
        counter.sample = RawSample{};
        const std::string& instance = counter.path.instance;
        // Objects with instances need a non-empty instance name, and objects without instances
        // need an empty one; anything else is CS_NO_INSTANCE.
        if (def->hasInstances == instance.empty())
            return CS_NO_INSTANCE;
        if (!def->hasInstances) {
            counter.cookie = Cookie(def->tag, index, 0);
            return CS_SUCCESS;
        }
        // For Network Interface and Process, _Total is not an aggregate, so such a name falls
        // through to the ordinary instance lookup.
        const bool total = instance == kTotalName && counter.path.occurrence == 0;
        if (total && def->tag != OT_NETWORK && def->tag != OT_PROCESS) {
            counter.cookie = Cookie(def->tag, index, kTotal);
            return CS_SUCCESS;
        }
        // The paging file has only the _Total instance.
        if (def->tag == OT_PAGING)
            return CS_NO_INSTANCE;
        // Only processes use the occurrence number; any other object with a non-zero occurrence is
        // rejected.
        if (def->tag != OT_PROCESS && counter.path.occurrence != 0)
            return CS_NO_INSTANCE;
        // The instance must exist now (it may be new since the last listing).
        for (int pass = 0; pass < 2; ++pass) {
            // Pass 0 checks the snapshot already held, scraping only if none exists. Pass 1 forces
            // a fresh scrape, so an instance that appeared since the last scrape is still found. A
            // failing scrape returns its status at once.
            if (pass == 1 || m_snap.flavour == Flavour::None) {
                m_stale = true;
                const Status status = Current();
                if (status != CS_SUCCESS)
                    return status;
            }
            if (Exists(def->tag, instance, counter.path.occurrence))
                break;
            if (pass == 1)
                return CS_NO_INSTANCE;
        }
        // Process keys include the occurrence, for example "svchost#2", so each occurrence gets
        // its own slot.
        std::string key = instance;
        if (def->tag == OT_PROCESS)
            key += "#" + std::to_string(counter.path.occurrence);
        counter.cookie = Cookie(def->tag, index, SlotFor(key));
        return CS_SUCCESS;
    }

    // Synchronous collection. A pending worker is joined first so its fetch is not still running,
    // then the counters are filled from a new scrape. When the scrape fails, m_snap and the
    // counters' samples stay as they were.
    Status Collect(std::vector<ProviderCounter*>& counters) override
    {
        std::lock_guard lock(m_mutex);
        JoinWorker();
        const Status status = Scrape();
        if (status != CS_SUCCESS)
            return status;
        Fill(counters);
        return CS_SUCCESS;
    }

    // Starts a fetch on a worker thread and returns at once. The counters are filled later by
    // FinishCollect, and this call always returns true without touching status.
    bool StartCollect(std::vector<ProviderCounter*>& counters, std::function<void()> wake,
                      Status* status) override
    {
        (void)counters;
        std::lock_guard lock(m_mutex);
        // Joining or detaching the old worker first is required, because assigning to a joinable
        // std::thread calls std::terminate.
        JoinWorker();
        m_pending = true;
        m_pendingStatus = CS_SUCCESS;
        m_worker = std::thread([this, wake = std::move(wake)] {
            std::string body;
            // The fetch runs without m_mutex, so the provider is not locked while the request
            // runs; only the result handoff is locked.
            const Status fetched = m_fetch(body, m_abort);
            {
                std::lock_guard held(m_resultMutex);
                m_pendingBody = std::move(body);
                m_pendingStatus = fetched;
            }
            // wake is called after the result is stored, so FinishCollect, even when called from
            // inside wake, finds it.
            wake();
        });
        (void)status;
        return true;
    }

    // Completes a StartCollect. Without one pending it returns CS_INVALID_HANDLE. A fetch error or
    // a reply that does not digest leaves m_snap and the samples unchanged.
    Status FinishCollect(std::vector<ProviderCounter*>& counters) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_pending)
            return CS_INVALID_HANDLE;
        JoinWorker();
        m_pending = false;
        std::string body;
        Status status = CS_SUCCESS;
        {
            std::lock_guard held(m_resultMutex);
            body = std::move(m_pendingBody);
            status = m_pendingStatus;
        }
        if (status == CS_SUCCESS)
            status = Digest(body);
        if (status != CS_SUCCESS)
            return status;
        Fill(counters);
        return CS_SUCCESS;
    }

    // CurrentVersion, CurrentBuildNumber and ProductName where the exporter
    // publishes them (node: uname and os-release; Windows: its OS info);
    // the others read empty.
    Status ReadSystemValue(const std::string& name, std::string* value) override
    {
        std::lock_guard lock(m_mutex);
        // The value is cleared first, so a failed scrape or a name with no fact leaves it empty;
        // unknown names still return CS_SUCCESS.
        value->clear();
        const Status status = Current();
        if (status != CS_SUCCESS)
            return status;
        const auto it = m_snap.facts.find(name);
        if (it != m_snap.facts.end())
            *value = it->second;
        return CS_SUCCESS;
    }

private:
    // FinishCollect may be called from the worker's own wake callback, and a thread joining itself
    // makes std::thread::join throw, hence the detach for that case.
    void JoinWorker()
    {
        if (!m_worker.joinable())
            return;
        if (m_worker.get_id() == std::this_thread::get_id())
            m_worker.detach(); // finished from its own wake: it ends right after
        else
            m_worker.join();
    }

    // Fetches and digests one reply. On any failure the previous snapshot stays in place.
    Status Scrape()
    {
        std::string body;
        const Status status = m_fetch(body, m_abort);
        if (status != CS_SUCCESS)
            return status;
        return Digest(body);
    }

    // A snapshot not older than a collection: listings and preparations
    // between two collections share one scrape.
    Status Current()
    {
        // Scrapes only when RefreshObjects marked the snapshot stale or none exists. Collect and
        // FinishCollect replace m_snap without clearing m_stale.
        if (!m_stale && m_snap.flavour != Flavour::None)
            return CS_SUCCESS;
        const Status status = Scrape();
        if (status == CS_SUCCESS)
            m_stale = false;
        return status;
    }

    Status Digest(const std::string& body)
    {
        expo::Exposition parsed;
        const expo::ParseStatus result = expo::Parse(body, m_limits, Wanted, parsed);
        if (result != expo::ParseStatus::Ok)
            return CS_INVALID_DATA;
        Snapshot snap;
        // Stamped after the reply arrived and was parsed; every rate and time share of this
        // snapshot uses this one time.
        snap.nowNs = SteadyNs();
        for (const Series& s : parsed.series) {
            // The first series with a known prefix decides the flavour for the whole reply.
            if (Starts(s.name, "node_")) {
                snap.flavour = Flavour::Node;
                break;
            }
            if (Starts(s.name, "windows_")) {
                snap.flavour = Flavour::Windows;
                break;
            }
        }
        if (snap.flavour == Flavour::Node)
            MapNode(parsed.series, snap);
        else if (snap.flavour == Flavour::Windows)
            MapWindows(parsed.series, snap);
        else
            return CS_INVALID_DATA; // not an exporter we know
        m_snap = std::move(snap);
        m_skippedLines = parsed.skippedLines;
        return CS_SUCCESS;
    }

    // Tells whether an instance is in the current snapshot. Tags without instances, and
    // PhysicalDisk on a Windows exporter, never exist.
    bool Exists(ObjectTag tag, const std::string& instance, int occurrence) const
    {
        switch (tag) {
        case OT_PROCESSOR:
            return m_snap.Cpu(instance) != nullptr;
        case OT_LOGICAL:
            return m_snap.Fs(instance) != nullptr;
        case OT_PHYSICAL:
            return m_snap.flavour == Flavour::Node && m_snap.disks.count(instance) != 0;
        case OT_NETWORK:
            return m_snap.nets.count(instance) != 0;
        case OT_PROCESS:
            return m_snap.Proc(instance, occurrence) != nullptr;
        default:
            return false;
        }
    }

    // Gives each distinct instance key one lasting slot number: the first key "sda" gets 0, "sdb"
    // gets 1, and "sda" again gets 0. Slots are never freed.
    std::uint32_t SlotFor(const std::string& key)
    {
        auto [it, added] = m_slotOf.try_emplace(key, static_cast<std::uint32_t>(m_slots.size()));
        if (added)
            m_slots.push_back(key);
        return it->second;
    }

    // A plain instant value with no time stamp and base 1.
    static void SetInstant(ProviderCounter& c, std::uint64_t value)
    {
        c.sample = RawSample{value, 0, 1, CS_SUCCESS};
    }
    static void SetUnknown(ProviderCounter& c) { SetInstant(c, kUnknownValue); }
    // Marks an instance that is not in the newest snapshot with CS_INVALID_DATA.
    static void SetGone(ProviderCounter& c) { c.sample = RawSample{0, 0, 1, CS_INVALID_DATA}; }
    // A rate of a running count; unknown when the exposition has none.
    void SetRate(ProviderCounter& c, double count) const
    {
        const std::uint64_t v = Whole(count);
        if (v == kUnknownValue)
            SetUnknown(c);
        else
            c.sample = RawSample{v, m_snap.nowNs, kNsPerSecond, CS_SUCCESS};
    }
    // A share of elapsed time: seconds busy against the clock.
    void SetTimeShare(ProviderCounter& c, double seconds) const
    {
        const std::uint64_t v = Whole(seconds, 1e9);
        if (v == kUnknownValue)
            SetUnknown(c);
        else
            c.sample = RawSample{v, m_snap.nowNs, 1, CS_SUCCESS};
    }

    void Fill(std::vector<ProviderCounter*>& counters)
    {
        for (ProviderCounter* c : counters)
            FillOne(*c);
    }

    // Decodes the cookie from Prepare. A slot beyond m_slots, including kTotal, leaves key null,
    // which aggregate cases ignore and per-instance cases report as gone.
    void FillOne(ProviderCounter& c)
    {
        const Snapshot& s = m_snap;
        const std::uint32_t counter = CounterOf(c.cookie);
        const std::uint32_t slot = SlotOf(c.cookie);
        const std::string* key = slot < m_slots.size() ? &m_slots[slot] : nullptr;
        switch (TagOf(c.cookie)) {
        case OT_SYSTEM:
        case OT_OBJECTS:
            // Besides Processes and Threads, every other counter of these two objects reads the
            // uptime.
            SetInstant(c, Whole(counter == kCtrProcesses ? s.processes
                                : counter == kCtrThreads ? s.threads
                                                         : s.upTime));
            return;
        case OT_MEMORY:
            if (counter == kCtrCommittedBytes)
                SetInstant(c, Whole(s.memUsed));
            else
                SetRate(c, s.pages);
            return;
        case OT_PAGING:
            // Percent of the paging file in use. For example, total 2000 MB and free 500 MB give
            // 1500 * 100 / 2000 = 75; a zero or unknown total reads as unknown.
            if (Known(s.swapTotal) && Known(s.swapFree) && s.swapTotal > 0)
                SetInstant(c, Whole((s.swapTotal - std::min(s.swapFree, s.swapTotal)) * 100 /
                                    s.swapTotal));
            else
                SetUnknown(c);
            return;
        case OT_PROCESSOR: {
            CpuTime t;
            // _Total sums all and idle over the processors, so one processor with a missing value
            // does not hide the rest.
            if (slot == kTotal) {
                for (const auto& [name, cpu] : s.cpus) {
                    AddTo(t.all, cpu.all);
                    AddTo(t.idle, cpu.idle);
                }
            } else if (const CpuTime* cpu = key != nullptr ? s.Cpu(*key) : nullptr) {
                t = *cpu;
            } else {
                SetGone(c);
                return;
            }
            if (!Known(t.all) || !Known(t.idle)) {
                SetUnknown(c);
                return;
            }
            // Milliseconds, with idle clamped to all, paired as busy against all. For example, all
            // 100.0 s and idle 85.0 s give busy 15000 against 100000.
            const std::uint64_t all = Whole(t.all, 1000);
            const std::uint64_t idle = std::min(Whole(t.idle, 1000), all);
            c.sample = RawSample{all - idle, all, 1, CS_SUCCESS};
            return;
        }
        case OT_LOGICAL:
            FillLogical(c, counter, slot == kTotal ? nullptr : key);
            return;
        case OT_PHYSICAL: {
            Disk d;
            // _Total sums every device of the snapshot. A single device that is no longer in the
            // snapshot reads as gone.
            if (slot == kTotal) {
                for (const auto& [name, one] : s.disks) {
                    AddTo(d.read, one.read);
                    AddTo(d.written, one.written);
                    AddTo(d.readTime, one.readTime);
                    AddTo(d.writeTime, one.writeTime);
                }
            } else {
                auto it = key != nullptr ? s.disks.find(*key) : s.disks.end();
                if (it == s.disks.end()) {
                    SetGone(c);
                    return;
                }
                d = it->second;
            }
            FillDisk(c, counter, d.read, d.written, d.readTime, d.writeTime);
            return;
        }
        case OT_NETWORK: {
            // Interfaces are always looked up by key, since Prepare never gives this object the
            // kTotal slot.
            auto it = key != nullptr ? s.nets.find(*key) : s.nets.end();
            if (it == s.nets.end()) {
                SetGone(c);
                return;
            }
            if (counter == kCtrCurrentBandwidth)
                SetInstant(c, Whole(it->second.bitsPerSecond));
            else
                SetRate(c, counter == kCtrBytesReceived ? it->second.rx : it->second.tx);
            return;
        }
        case OT_PROCESS:
            FillProcess(c, counter, key);
            return;
        }
        SetUnknown(c);
    }

    // Routes the four transfer counters to a rate or a time share; any other counter of the object
    // reads unknown.
    void FillDisk(ProviderCounter& c, std::uint32_t counter, double read, double written,
                  double readTime, double writeTime) const
    {
        switch (counter) {
        case kCtrDiskReadBytes:
            SetRate(c, read);
            return;
        case kCtrDiskWriteBytes:
            SetRate(c, written);
            return;
        case kCtrDiskReadTime:
            SetTimeShare(c, readTime);
            return;
        case kCtrDiskWriteTime:
            SetTimeShare(c, writeTime);
            return;
        default:
            SetUnknown(c);
        }
    }

    // A null mount means _Total over all chosen filesystems; a named mount missing from the newest
    // snapshot reads as gone.
    void FillLogical(ProviderCounter& c, std::uint32_t counter, const std::string* mount) const
    {
        const Snapshot& s = m_snap;
        std::vector<const FileSystem*> chosen;
        if (mount == nullptr) {
            for (const auto& [name, fs] : s.fileSystems)
                chosen.push_back(&fs);
        } else if (const FileSystem* fs = s.Fs(*mount)) {
            chosen.push_back(fs);
        } else {
            SetGone(c);
            return;
        }
        if (counter == kCtrFreeMegabytes || counter == kCtrFreeSpace) {
            double freeBytes = kNone, usedBytes = kNone;
            // Only filesystems with avail, size and free all known are summed, and used is size
            // minus free, clamped at 0. For example, avail 40 GiB, size 100 GiB and free 45 GiB
            // give free 40 GiB and used 55 GiB.
            for (const FileSystem* fs : chosen) {
                if (!Known(fs->avail) || !Known(fs->size) || !Known(fs->free))
                    continue;
                AddTo(freeBytes, fs->avail);
                AddTo(usedBytes, fs->size - std::min(fs->free, fs->size));
            }
            if (!Known(freeBytes)) {
                SetUnknown(c);
                return;
            }
            const std::uint64_t freeWhole = Whole(freeBytes);
            if (counter == kCtrFreeMegabytes)
                SetInstant(c, freeWhole >> 20);
            else
                SetInstant(c, local::FreePercent(freeWhole, Whole(usedBytes)));
            return;
        }
        // Windows reports transfers per volume; a node exporter per device.
        double read = kNone, written = kNone, readTime = kNone, writeTime = kNone;
        // With a node exporter each device is summed once, even when several chosen mounts map to
        // it. Mounts whose device has no node_disk_ series add nothing.
        std::vector<std::string> counted;
        for (const FileSystem* fs : chosen) {
            if (s.flavour == Flavour::Windows) {
                AddTo(read, fs->read);
                AddTo(written, fs->written);
                AddTo(readTime, fs->readTime);
                AddTo(writeTime, fs->writeTime);
                continue;
            }
            auto it = s.disks.find(fs->device);
            if (it == s.disks.end() ||
                std::find(counted.begin(), counted.end(), fs->device) != counted.end())
                continue;
            counted.push_back(fs->device);
            AddTo(read, it->second.read);
            AddTo(written, it->second.written);
            AddTo(readTime, it->second.readTime);
            AddTo(writeTime, it->second.writeTime);
        }
        FillDisk(c, counter, read, written, readTime, writeTime);
    }

    // The key is split at its last '#', and the number after it picks the occurrence again in
    // every snapshot. So when a lower-pid process of the same name ends, name#1 then reads the
    // process that was name#2.
    void FillProcess(ProviderCounter& c, std::uint32_t counter, const std::string* key) const
    {
        const Process* p = nullptr;
        if (key != nullptr) {
            const std::size_t hash = key->rfind('#');
            if (hash != std::string::npos)
                p = m_snap.Proc(key->substr(0, hash), std::atoi(key->c_str() + hash + 1));
        }
        if (p == nullptr) {
            SetGone(c); // ended
            return;
        }
        switch (counter) {
        case kCtrProcessorTime: {
            // A share of the whole machine: CPU time against elapsed time
            // times the processors.
            const std::uint64_t cpu = Whole(p->cpu, 1e9);
            // With no processor series the count is taken as 1, so the base never becomes zero.
            const std::uint64_t cpus = std::max<std::size_t>(m_snap.cpus.size(), 1);
            if (cpu == kUnknownValue)
                SetUnknown(c);
            else
                c.sample = RawSample{cpu, m_snap.nowNs * cpus, 1, CS_SUCCESS};
            return;
        }
        case kCtrPageFaults:
            SetRate(c, p->faults);
            return;
        case kCtrWorkingSetPeak:
            SetInstant(c, Whole(p->peak));
            return;
        case kCtrWorkingSet:
            SetInstant(c, Whole(p->workingSet));
            return;
        case kCtrPageFileBytes:
            SetInstant(c, Whole(p->pageFile));
            return;
        case kCtrThreadCount:
            SetInstant(c, Whole(p->threads));
            return;
        case kCtrPriorityBase:
            SetInstant(c, Whole(p->priority));
            return;
        case kCtrElapsedTime: {
            const double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            // Seconds since the process start on this computer's wall clock; a start that is
            // unknown or in the future reads as unknown.
            SetInstant(c,
                       Known(p->start) && now >= p->start ? Whole(now - p->start) : kUnknownValue);
            return;
        }
        case kCtrIdProcess:
            // The process id is passed as it is, without Whole, since it is already an integer.
            SetInstant(c, p->pid);
            return;
        case kCtrIoReadBytes:
            SetRate(c, p->ioRead);
            return;
        case kCtrIoWriteBytes:
            SetRate(c, p->ioWrite);
            return;
        case kCtrIoDataBytes:
            // Data bytes are read plus write, and read as unknown unless both are known.
            SetRate(c, Known(p->ioRead) && Known(p->ioWrite) ? p->ioRead + p->ioWrite : kNone);
            return;
        default:
            SetUnknown(c);
        }
    }

    // Guards every member except the worker's result, which m_resultMutex guards.
    std::mutex m_mutex;
    const Fetch m_fetch;
    const expo::Limits m_limits;
    // Passed by reference to every fetch; only the destructor sets it.
    std::atomic<bool> m_abort{false};
    Snapshot m_snap;
    // Starts true, so the first listing or preparation scrapes; RefreshObjects sets it again.
    bool m_stale = true;
    std::size_t m_skippedLines = 0;
    std::vector<std::string> m_slots; // instance keys by cookie slot; only grows
    // Reverse index of m_slots, from instance key to slot number.
    std::unordered_map<std::string, std::uint32_t> m_slotOf;
    // The asynchronous collection's fetch.
    std::thread m_worker;
    // Set by StartCollect and cleared by FinishCollect; FinishCollect without it is refused.
    bool m_pending = false;
    // The worker writes the body and status under this lock and FinishCollect takes them under it.
    std::mutex m_resultMutex;
    std::string m_pendingBody;
    Status m_pendingStatus = CS_SUCCESS;
};

} // namespace

// Builds an Endpoint from host and port alone, leaving its other fields at their defaults.
Fetch HttpFetch(const std::string& address, int port, const expo::Limits& limits, long timeoutMs)
{
    Endpoint endpoint;
    endpoint.host = address;
    endpoint.port = port;
    return HttpFetch(endpoint, limits, timeoutMs);
}

Fetch HttpFetch(const Endpoint& endpoint, const expo::Limits& limits, long timeoutMs)
{
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    const std::string url = std::string(endpoint.tls ? "https://" : "http://") +
                            (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
                            std::to_string(endpoint.port) + "/metrics";
    const std::size_t maxBytes = limits.maxBytes;
    const std::string caFile = endpoint.caFile;
    // The closure holds its own copies of the URL, CA file, size limit and timeout; one timeout
    // serves both the connect and the whole request.
    return [url, caFile, maxBytes, timeoutMs](std::string& body, const std::atomic<bool>& abort) {
        platform::http::HttpRequest request;
        request.url = url;
        request.caFile = caFile;
        request.bPost = false;
        request.connectTimeoutMs = timeoutMs;
        request.totalTimeoutMs = timeoutMs;
        request.maxReplyBytes = maxBytes;
        request.bStopOverLimit = true;
        request.pAbort = &abort;
        platform::http::HttpReply reply;
        const int result = platform::http::Send(request, reply);
        body.clear();
        // Only a finished request with HTTP 200 yields a body. Any other status, or a reply over
        // maxBytes, is CS_INVALID_DATA. An error text containing "imed out" is CS_TIMEOUT, and
        // every other failure is CS_CONNECT_FAILED. The body is cleared first, so failures return
        // it empty.
        if (result == platform::http::kHttpOk && reply.status == 200) {
            body = std::move(reply.body);
            return CS_SUCCESS;
        }
        if (result == platform::http::kHttpOk || result == platform::http::kHttpTooLarge)
            return CS_INVALID_DATA;
        if (reply.error.find("imed out") != std::string::npos)
            return CS_TIMEOUT;
        return CS_CONNECT_FAILED;
    };
}

// Creates the provider; it scrapes only once Connect or another call needs a snapshot.
std::unique_ptr<ICounterProvider> CreateProvider(Fetch fetch, expo::Limits limits)
{
    return std::make_unique<ExporterProvider>(std::move(fetch), limits);
}

} // namespace counters::exporter
