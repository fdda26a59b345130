#include "platform/counters/localprovider.h"

#include "platform/counters/catalogue.h"
#include "platform/counters/localfacts.h"
#include "platform/counters/nametable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <unordered_map>

// Where every counter comes from (kUnknownValue where the source has none):
//
// Processor (N as in /proc/stat "cpuN", _Total)
//   % Processor Time: /proc/stat cpuN, (all - idle - iowait) / all.
// System, Objects
//   Processes: numeric entries of /proc. Threads: /proc/loadavg, the count
//   after '/'. System Up Time: CLOCK_BOOTTIME in seconds.
// Memory
//   Committed Bytes: RAM in use, /proc/meminfo MemTotal - MemAvailable.
//   Pages/sec: /proc/vmstat pgmajfault + pswpout, a rate.
// Paging File (swap areas, _Total)
//   % Usage: /proc/meminfo SwapTotal/SwapFree; /proc/swaps per area.
// LogicalDisk (mount points, _Total)
//   Free Megabytes: statvfs f_bavail * f_frsize / 2^20.
//   % Free Space: free / (used + free), used = (f_blocks - f_bfree) * f_frsize.
//   Disk Read/Write Bytes/sec, % Disk Read/Write Time: as PhysicalDisk, of
//   the device behind the mount (major:minor or source).
// PhysicalDisk (devices, _Total)
//   Disk Read/Write Bytes/sec: /proc/diskstats sectors * 512, a rate.
//   % Disk Read/Write Time: /proc/diskstats ms reading / writing.
// Network Interface (names, lo included)
//   Bytes Received/sec, Bytes Sent/sec: /proc/net/dev, a rate.
//   Current Bandwidth: /sys/class/net/NAME/speed * 10^6; unknown when the
//   device has no speed (-1, missing, an error).
// Process (comm#k, the k-th of that name by PID)
//   % Processor Time: /proc/PID/stat utime + stime as a share of the whole
//   machine: CPU time / (elapsed time * online CPUs), so it never passes 100.
//   Page Faults/sec: minflt + majflt. Working Set: rss * page size. Thread
//   Count: num_threads. Priority Base: nice, policy, rt_priority. Elapsed
//   Time: boot time now - starttime. ID Process: the PID.
//   Working Set Peak: /proc/PID/status VmHWM.
//   Page File Bytes: /proc/PID/statm data (data + stack) * page size.
//   IO Read/Write/Data Bytes/sec: /proc/PID/io rchar, wchar, their sum;
//   unknown where the file is not ours to read.
//   A process that ended (gone, or a zombie waiting for its parent) reads
//   CS_INVALID_DATA.
//
// Cost: the collector samples every counter and the process list each
// second, so files stay open and are read again from offset 0, buffers are
// reused, and each source is read at most once per collection. A process
// listing reads every /proc/PID/stat; the next collection of process counters
// uses those readings instead of reading the same files again.

namespace counters::local {

namespace {

using namespace catalogue;

using procfs::CProcFile;
using procfs::CTextBuffer;

constexpr std::uint32_t kTotal = 0xFFFFFFFFu;
constexpr std::uint64_t kNsPerSecond = 1000000000ull;
const char* const kTotalName = "_Total";

std::uint64_t ClockNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSecond +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// ticks of clockTicks per second, in nanoseconds, without overflowing.
std::uint64_t TicksToNs(std::uint64_t ticks, std::uint64_t clockTicks)
{
    return ticks / clockTicks * kNsPerSecond + ticks % clockTicks * kNsPerSecond / clockTicks;
}

void SetInstant(ProviderCounter& c, std::uint64_t value)
{
    c.sample = RawSample{value, 0, 1, CS_SUCCESS};
}
void SetRate(ProviderCounter& c, std::uint64_t value, std::uint64_t nowNs)
{
    c.sample = RawSample{value, nowNs, kNsPerSecond, CS_SUCCESS};
}
void SetShare(ProviderCounter& c, std::uint64_t value, std::uint64_t base)
{
    c.sample = RawSample{value, base, 1, CS_SUCCESS};
}
void SetMissing(ProviderCounter& c)
{
    c.sample = RawSample{0, 0, 1, CS_INVALID_DATA};
}

std::uint64_t Percent(std::uint64_t part, std::uint64_t whole)
{
    if (whole == 0)
        return 0;
    const std::uint64_t p = part >= whole ? 100 : part * 100 / whole;
    return p;
}

bool IsDecimal(std::string_view text)
{
    if (text.empty() || text.size() > 9)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint32_t DecimalValue(std::string_view text)
{
    std::uint32_t v = 0;
    for (char ch : text)
        v = v * 10 + static_cast<std::uint32_t>(ch - '0');
    return v;
}

} // namespace

bool IsPseudoFileSystem(std::string_view fsType)
{
    // Memory and kernel filesystems, read-only images (snaps, live systems,
    // their overlay lower layers), and network or FUSE filesystems (a dead
    // server makes statvfs hang the collector).
    static constexpr std::string_view kSkipped[] = {
        "proc",       "sysfs",     "devtmpfs",   "devpts",  "tmpfs",   "ramfs",       "rootfs",
        "cgroup",     "cgroup2",   "securityfs", "debugfs", "tracefs", "pstore",      "bpf",
        "mqueue",     "hugetlbfs", "configfs",   "fusectl", "autofs",  "binfmt_misc", "efivarfs",
        "rpc_pipefs", "nsfs",      "squashfs",   "erofs",   "cramfs",  "romfs",       "selinuxfs",
        "nfsd",       "fuse",      "nfs",        "nfs4",    "cifs",    "smb3",        "smbfs",
        "ceph",       "glusterfs", "9p",         "afs",     "lustre",  "davfs",       "sshfs",
        "zramfs",     "none",
    };
    if (fsType.substr(0, 5) == "fuse.")
        return true;
    return std::find(std::begin(kSkipped), std::end(kSkipped), fsType) != std::end(kSkipped);
}

std::uint64_t FreeBytes(const SpaceFigures& figures)
{
    return figures.availableBlocks * figures.fragmentSize;
}

std::uint64_t UsedBytes(const SpaceFigures& figures)
{
    return (figures.blocks - std::min(figures.freeBlocks, figures.blocks)) * figures.fragmentSize;
}

std::uint64_t FreePercent(std::uint64_t freeBytes, std::uint64_t usedBytes)
{
    const std::uint64_t whole = freeBytes + usedBytes;
    if (whole == 0)
        return kUnknownValue;
    // Rounded down, as df rounds its use up: the two add up to 100.
    if (freeBytes <= std::numeric_limits<std::uint64_t>::max() / 100)
        return freeBytes * 100 / whole;
    return freeBytes / (whole / 100); // beyond 180 PB
}

std::vector<procfs::MountEntry>
CLocalProvider::ChooseMounts(std::string_view mountInfo,
                             const std::function<bool(const std::string&)>& hasSpace,
                             const DeviceOf& deviceOf)
{
    std::vector<procfs::MountEntry> all;
    procfs::ParseMountInfo(mountInfo, all);
    // An overlay without an upper layer is read-only lower layers; one whose
    // upper layer lies on a listed disk repeats that disk's space (the
    // merged folders of containers seen from the host).
    auto isDuplicateOverlay = [&](const procfs::MountEntry& entry) {
        std::string upper;
        if (!procfs::MountOption(entry.superOptions, "upperdir", upper) || upper.empty())
            return true;
        unsigned major = 0;
        unsigned minor = 0;
        if (!deviceOf || !deviceOf(upper, major, minor))
            return false;
        return std::any_of(all.begin(), all.end(), [&](const procfs::MountEntry& other) {
            return &other != &entry && other.major == major && other.minor == minor &&
                   other.fsType != "overlay" && !IsPseudoFileSystem(other.fsType);
        });
    };
    std::vector<procfs::MountEntry> chosen;
    for (procfs::MountEntry& entry : all) {
        if (IsPseudoFileSystem(entry.fsType))
            continue;
        if (entry.fsType == "overlay" && isDuplicateOverlay(entry))
            continue;
        // A later mount on the same point hides the earlier one.
        chosen.erase(std::remove_if(chosen.begin(), chosen.end(),
                                    [&](const procfs::MountEntry& c) {
                                        return c.mountPoint == entry.mountPoint;
                                    }),
                     chosen.end());
        const bool sameDevice =
            std::any_of(chosen.begin(), chosen.end(), [&](const procfs::MountEntry& c) {
                return c.major == entry.major && c.minor == entry.minor;
            });
        if (sameDevice || !hasSpace(entry.mountPoint))
            continue;
        chosen.push_back(std::move(entry));
    }
    return chosen;
}

// --- state -------------------------------------------------------------------

struct CLocalProvider::State {
    // Instance tables only grow, so a cookie's slot keeps naming the same
    // instance; present says whether the last listing still saw it.
    struct MountRec {
        std::string mountPoint;
        unsigned major = 0;
        unsigned minor = 0;
        std::string source;
        std::string device; // name in /proc/diskstats, empty when none
        bool present = false;
        std::uint64_t spaceGen = 0;
        bool spaceOk = false;
        std::uint64_t freeBytes = 0;
        std::uint64_t usedBytes = 0;
    };
    struct NamedRec {
        std::string name;
        bool present = false;
    };
    struct InterfaceRec {
        std::string name;
        CProcFile speedFile;
        bool present = false;
        std::uint64_t speedGen = 0;
        std::uint64_t bitsPerSecond = kUnknownValue;
    };
    struct ProcEntry {
        int pid = 0;
        std::uint64_t startTicks = 0;
        std::string name;
        CProcFile stat;
        CProcFile io;
        CProcFile statm;
        CProcFile status;
        std::uint64_t listGen = 0;
        std::uint64_t statGen = 0; // the process collection the stat reading serves
        std::uint64_t ioGen = 0;
        std::uint64_t statmGen = 0;
        std::uint64_t statusGen = 0;
        bool alive = true;
        bool ioDenied = false;
        procfs::PidStat values; // name not kept: it points into a shared buffer
        std::uint64_t readAtNs = 0;
        std::uint64_t readAtMachineNs = 0; // MachineClock() when values were read
        std::uint64_t elapsedSeconds = 0;
        procfs::PidIo ioValues;
        std::uint64_t dataPages = 0;
        std::uint64_t peakKb = 0;
    };

    State(std::string rootFolder, SpaceReader spaceReader)
        : root(std::move(rootFolder)), readSpace(std::move(spaceReader)),
          statFile(PathOf("proc/stat"), true), memFile(PathOf("proc/meminfo"), true),
          vmFile(PathOf("proc/vmstat"), false), diskFile(PathOf("proc/diskstats"), false),
          netFile(PathOf("proc/net/dev"), false), loadFile(PathOf("proc/loadavg"), true),
          swapsFile(PathOf("proc/swaps"), false), mountFile(PathOf("proc/self/mountinfo"), false)
    {
        if (!readSpace) {
            readSpace = [](const std::string& mountPoint, SpaceFigures& figures) {
                struct statvfs sv {};
                if (::statvfs(mountPoint.c_str(), &sv) != 0)
                    return false;
                figures.fragmentSize = sv.f_frsize;
                figures.blocks = sv.f_blocks;
                figures.freeBlocks = sv.f_bfree;
                figures.availableBlocks = sv.f_bavail;
                return true;
            };
        }
    }

    // A path under the root folder; relative is given without the leading '/'.
    std::string PathOf(std::string_view relative) const
    {
        std::string path = root;
        if (path.empty() || path.back() != '/')
            path += '/';
        path += relative;
        return path;
    }

    std::string root;
    SpaceReader readSpace;
    std::uint64_t clockTicks = 100;
    std::uint64_t pageSize = 4096;

    CProcFile statFile;
    CProcFile memFile;
    CProcFile vmFile;
    CProcFile diskFile;
    CProcFile netFile;
    CProcFile loadFile;
    CProcFile swapsFile;
    CProcFile mountFile;
    int procDir = -1;

    // The process clock: elapsed nanoseconds times the CPUs online in each
    // stretch, the base process CPU time is a share of.
    std::uint64_t machineNs = 0;
    std::uint64_t machineAtNs = 0;
    bool machineStarted = false;

    CTextBuffer statText, memText, vmText, diskText, netText, loadText, swapsText, mountText;
    CTextBuffer scratch;
    std::vector<char> dirBuffer;

    procfs::CpuTimes cpuAll;
    std::vector<procfs::CpuTimes> cpus;
    procfs::MemInfo mem;
    procfs::VmStat vm;
    std::vector<procfs::DiskStat> disks;  // names point into diskText
    std::vector<procfs::NetDevStat> nets; // names point into netText
    std::vector<procfs::SwapEntry> swapStats;
    std::uint64_t threads = 0;

    std::vector<MountRec> mounts;
    std::vector<NamedRec> devices;
    std::vector<InterfaceRec> interfaces;
    std::vector<NamedRec> swaps;
    bool mountsListed = false;
    bool devicesListed = false;
    bool interfacesListed = false;
    bool swapsListed = false;

    std::unordered_map<std::uint32_t, ProcEntry> procs; // by serial
    std::unordered_map<int, std::uint32_t> procByPid;
    std::unordered_map<std::string, std::vector<std::uint32_t>> procByName;
    std::vector<int> pids;
    std::uint32_t nextSerial = 1;
    std::uint64_t listGen = 0;
    std::uint64_t procGen = 0;    // collections that held process counters
    std::uint64_t collectGen = 0; // every collection
    bool pidCountFresh = false;   // pids counted by a listing no collection used yet

    // --- sources ---

    bool ReadCpus()
    {
        if (!statFile.Read(statText))
            return false;
        procfs::ParseCpuTimes(statText.Text(), cpuAll, cpus);
        return true;
    }

    // CPUs of the last /proc/stat reading (offline ones have no line).
    std::uint64_t OnlineCpus() const
    {
        const auto n = std::count_if(cpus.begin(), cpus.end(),
                                     [](const procfs::CpuTimes& c) { return c.present; });
        return n > 0 ? static_cast<std::uint64_t>(n) : 1;
    }

    // Advances the process clock to nowNs at the current number of CPUs.
    std::uint64_t MachineClock(std::uint64_t nowNs)
    {
        ReadCpus();
        if (!machineStarted) {
            machineStarted = true;
            machineAtNs = nowNs;
        } else if (nowNs > machineAtNs) {
            machineNs += (nowNs - machineAtNs) * OnlineCpus();
            machineAtNs = nowNs;
        }
        return machineNs;
    }

    bool ReadDisks()
    {
        if (!diskFile.Read(diskText))
            return false;
        procfs::ParseDiskStats(diskText.Text(), disks);
        return true;
    }

    bool ReadNets()
    {
        if (!netFile.Read(netText))
            return false;
        procfs::ParseNetDev(netText.Text(), nets);
        return true;
    }

    bool ReadSwaps()
    {
        if (!swapsFile.Read(swapsText))
            return false;
        procfs::ParseSwaps(swapsText.Text(), swapStats);
        return true;
    }

    // Numeric entries of /proc in ascending order.
    bool ReadPids()
    {
        if (procDir < 0) {
            procDir = ::open(PathOf("proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (procDir < 0)
                return false;
        }
        if (::lseek(procDir, 0, SEEK_SET) != 0)
            return false;
        if (dirBuffer.size() < 32768)
            dirBuffer.resize(32768);
        pids.clear();
        for (;;) {
            const ssize_t n = ::getdents64(procDir, dirBuffer.data(), dirBuffer.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (n == 0)
                break;
            for (ssize_t off = 0; off < n;) {
                unsigned short length = 0;
                std::memcpy(&length, dirBuffer.data() + off + offsetof(dirent64, d_reclen),
                            sizeof length);
                const char* name = dirBuffer.data() + off + offsetof(dirent64, d_name);
                if (name[0] >= '1' && name[0] <= '9') {
                    int pid = 0;
                    bool numeric = true;
                    for (const char* p = name; *p != '\0'; ++p) {
                        if (*p < '0' || *p > '9') {
                            numeric = false;
                            break;
                        }
                        pid = pid * 10 + (*p - '0');
                    }
                    if (numeric)
                        pids.push_back(pid);
                }
                if (length == 0)
                    break;
                off += length;
            }
        }
        std::sort(pids.begin(), pids.end());
        return true;
    }

    // --- instance tables ---

    void RefreshCpus() { ReadCpus(); }

    void RefreshMounts()
    {
        mountsListed = true;
        if (!mountFile.Read(mountText))
            return;
        ReadDisks();
        const auto chosen = CLocalProvider::ChooseMounts(
            mountText.Text(),
            [&](const std::string& path) {
                SpaceFigures figures;
                return readSpace(path, figures) && figures.blocks > 0;
            },
            [&](const std::string& path, unsigned& major, unsigned& minor) {
                const std::size_t start = path.find_first_not_of('/');
                struct stat st {};
                if (path.empty() || path[0] != '/' || start == std::string::npos ||
                    ::stat(PathOf(path.substr(start)).c_str(), &st) != 0)
                    return false;
                major = ::major(st.st_dev);
                minor = ::minor(st.st_dev);
                return true;
            });
        for (MountRec& rec : mounts)
            rec.present = false;
        for (const procfs::MountEntry& entry : chosen) {
            auto it = std::find_if(mounts.begin(), mounts.end(), [&](const MountRec& r) {
                return r.mountPoint == entry.mountPoint;
            });
            if (it == mounts.end()) {
                mounts.emplace_back();
                it = mounts.end() - 1;
                it->mountPoint = entry.mountPoint;
            }
            it->major = entry.major;
            it->minor = entry.minor;
            it->source = entry.source;
            it->device = DeviceBehind(entry);
            it->present = true;
        }
    }

    std::string DeviceBehind(const procfs::MountEntry& entry) const
    {
        if (entry.major != 0) {
            for (const procfs::DiskStat& d : disks) {
                if (d.major == entry.major && d.minor == entry.minor)
                    return std::string(d.name);
            }
        }
        if (entry.source.rfind("/dev/", 0) == 0) {
            char resolved[4096];
            const char* path = ::realpath(PathOf(entry.source.substr(1)).c_str(), resolved);
            std::string_view name = path != nullptr ? path : entry.source.c_str();
            name = name.substr(name.rfind('/') + 1);
            for (const procfs::DiskStat& d : disks) {
                if (d.name == name)
                    return std::string(d.name);
            }
        }
        return {};
    }

    void RefreshDevices()
    {
        devicesListed = true;
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(PathOf("sys/block").c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string_view name = e->d_name;
                if (name.empty() || name[0] == '.' || name.substr(0, 4) == "loop" ||
                    name.substr(0, 3) == "ram")
                    continue;
                names.emplace_back(name);
            }
            ::closedir(dir);
        } else if (ReadDisks()) {
            for (const procfs::DiskStat& d : disks)
                names.emplace_back(d.name);
        }
        std::sort(names.begin(), names.end());
        MarkPresent(devices, names);
    }

    void RefreshInterfaces()
    {
        interfacesListed = true;
        if (!ReadNets())
            return;
        for (InterfaceRec& rec : interfaces)
            rec.present = false;
        for (const procfs::NetDevStat& s : nets) {
            auto it = std::find_if(interfaces.begin(), interfaces.end(),
                                   [&](const InterfaceRec& r) { return r.name == s.name; });
            if (it == interfaces.end()) {
                interfaces.emplace_back();
                it = interfaces.end() - 1;
                it->name = s.name;
                it->speedFile = CProcFile(PathOf("sys/class/net/" + it->name + "/speed"), true);
            }
            it->present = true;
        }
    }

    void RefreshSwaps()
    {
        swapsListed = true;
        std::vector<std::string> names;
        if (ReadSwaps()) {
            for (const procfs::SwapEntry& s : swapStats)
                names.push_back(s.name);
        }
        MarkPresent(swaps, names);
    }

    static void MarkPresent(std::vector<NamedRec>& table, const std::vector<std::string>& names)
    {
        for (NamedRec& rec : table)
            rec.present = false;
        for (const std::string& name : names) {
            auto it = std::find_if(table.begin(), table.end(),
                                   [&](const NamedRec& r) { return r.name == name; });
            if (it == table.end()) {
                table.push_back(NamedRec{name, true});
            } else {
                it->present = true;
            }
        }
    }

    // --- processes ---

    std::uint64_t BootSeconds() const { return ClockNs(CLOCK_BOOTTIME) / kNsPerSecond; }

    // Reads the entry's stat file; false when the process ended: gone, a
    // zombie whose parent has not collected it yet, or its PID now names
    // another process.
    bool ReadProcessStat(ProcEntry& e, std::uint64_t nowNs, std::uint64_t machineNow,
                         std::uint64_t bootSeconds, std::string_view* name)
    {
        procfs::PidStat s;
        if (!e.stat.Read(scratch) || !procfs::ParsePidStat(scratch.Text(), s) || s.state == 'Z' ||
            s.state == 'X' || (e.startTicks != 0 && s.startTicks != e.startTicks)) {
            e.alive = false;
            return false;
        }
        if (name != nullptr)
            *name = s.name;
        s.name = {};
        e.startTicks = s.startTicks;
        e.values = s;
        e.readAtNs = nowNs;
        e.readAtMachineNs = machineNow;
        const std::uint64_t started = s.startTicks / clockTicks;
        e.elapsedSeconds = bootSeconds > started ? bootSeconds - started : 0;
        return true;
    }

    // A fresh entry under a serial no cookie can still hold.
    ProcEntry& NewEntry(int pid, std::uint32_t& serial)
    {
        while (nextSerial == 0 || procs.count(nextSerial) != 0)
            ++nextSerial;
        serial = nextSerial++;
        ProcEntry& e = procs[serial];
        e.pid = pid;
        const std::string dir = PathOf("proc/" + std::to_string(pid) + "/");
        e.stat = CProcFile(dir + "stat", true);
        e.io = CProcFile(dir + "io", true);
        e.statm = CProcFile(dir + "statm", true);
        e.status = CProcFile(dir + "status", true);
        procByPid[pid] = serial;
        return e;
    }

    bool ListProcesses(std::vector<std::string>* names)
    {
        if (!ReadPids())
            return false;
        ++listGen;
        const std::uint64_t nowNs = ClockNs(CLOCK_MONOTONIC);
        const std::uint64_t machineNow = MachineClock(nowNs);
        const std::uint64_t boot = BootSeconds();
        for (auto& [name, serials] : procByName)
            serials.clear();
        for (int pid : pids) {
            std::string_view name;
            std::uint32_t serial = 0;
            ProcEntry* e = nullptr;
            if (const auto found = procByPid.find(pid); found != procByPid.end()) {
                serial = found->second;
                e = &procs[serial];
                if (!ReadProcessStat(*e, nowNs, machineNow, boot, &name)) {
                    Forget(serial);
                    e = nullptr;
                }
            }
            if (e == nullptr) {
                e = &NewEntry(pid, serial);
                if (!ReadProcessStat(*e, nowNs, machineNow, boot, &name))
                    continue; // ended; dropped below
            }
            if (name.empty())
                name = "unnamed";
            if (e->name != name)
                e->name = name;
            e->listGen = listGen;
            e->statGen = procGen + 1; // serves the next collection of process counters
            procByName[e->name].push_back(serial);
            if (names != nullptr)
                names->push_back(e->name);
        }
        for (auto it = procs.begin(); it != procs.end();) {
            if (it->second.listGen != listGen) {
                procByPid.erase(it->second.pid);
                it = procs.erase(it);
            } else {
                ++it;
            }
        }
        pidCountFresh = true;
        return true;
    }

    void Forget(std::uint32_t serial)
    {
        const auto it = procs.find(serial);
        if (it == procs.end())
            return;
        const auto byPid = procByPid.find(it->second.pid);
        if (byPid != procByPid.end() && byPid->second == serial)
            procByPid.erase(byPid);
        procs.erase(it);
    }

    // --- sampling ---

    // Reads one more file of the process; false (and the process marked
    // ended) when it is gone. denied tells a file that is not ours to read.
    static bool ReadProcessFile(ProcEntry& e, CProcFile& file, CTextBuffer& text, bool* denied)
    {
        if (file.Read(text))
            return true;
        const int error = file.Error();
        if (denied != nullptr && (error == EACCES || error == EPERM)) {
            *denied = true;
            return false;
        }
        e.alive = false;
        return false;
    }

    // The process's counter value; false when the process ended.
    bool ProcessValue(ProviderCounter& c, std::uint64_t counter, ProcEntry& e, std::uint64_t nowNs,
                      std::uint64_t machineNow, std::uint64_t bootSeconds)
    {
        if (!e.alive)
            return false;
        if (e.statGen != procGen) {
            if (!ReadProcessStat(e, nowNs, machineNow, bootSeconds, nullptr))
                return false;
            e.statGen = procGen;
        }
        const procfs::PidStat& s = e.values;
        switch (counter) {
        case kCtrProcessorTime:
            SetShare(c, TicksToNs(s.userTicks + s.systemTicks, clockTicks), e.readAtMachineNs);
            return true;
        case kCtrPageFaults:
            SetRate(c, s.minorFaults + s.majorFaults, e.readAtNs);
            return true;
        case kCtrWorkingSet:
            SetInstant(c, s.rssPages * pageSize);
            return true;
        case kCtrThreadCount:
            SetInstant(c, s.threads);
            return true;
        case kCtrPriorityBase:
            SetInstant(c, procfs::PriorityBase(s.nice, s.policy, s.rtPriority));
            return true;
        case kCtrElapsedTime:
            SetInstant(c, e.elapsedSeconds);
            return true;
        case kCtrIdProcess:
            SetInstant(c, static_cast<std::uint64_t>(e.pid));
            return true;
        case kCtrWorkingSetPeak:
            if (e.statusGen != procGen) {
                e.statusGen = procGen;
                e.peakKb = 0; // kernel threads have no VmHWM: no memory of their own
                if (!ReadProcessFile(e, e.status, scratch, nullptr))
                    return false;
                procfs::ParseStatusPeakRss(scratch.Text(), e.peakKb);
            }
            SetInstant(c, e.peakKb * 1024);
            return true;
        case kCtrPageFileBytes:
            if (e.statmGen != procGen) {
                e.statmGen = procGen;
                e.dataPages = 0;
                if (!ReadProcessFile(e, e.statm, scratch, nullptr))
                    return false;
                procfs::ParseStatmData(scratch.Text(), e.dataPages);
            }
            SetInstant(c, e.dataPages * pageSize);
            return true;
        case kCtrIoReadBytes:
        case kCtrIoWriteBytes:
        case kCtrIoDataBytes:
            if (e.ioGen != procGen) {
                e.ioGen = procGen;
                // Another user's process: its I/O is not ours to read.
                if (!e.ioDenied && !ReadProcessFile(e, e.io, scratch, &e.ioDenied) && !e.ioDenied)
                    return false;
                if (!e.ioDenied && !procfs::ParsePidIo(scratch.Text(), e.ioValues))
                    e.ioDenied = true;
            }
            if (e.ioDenied) {
                SetRate(c, kUnknownValue, e.readAtNs);
                return true;
            }
            SetRate(c,
                    counter == kCtrIoReadBytes    ? e.ioValues.readBytes
                    : counter == kCtrIoWriteBytes ? e.ioValues.writeBytes
                                                  : e.ioValues.readBytes + e.ioValues.writeBytes,
                    e.readAtNs);
            return true;
        default:
            return false;
        }
    }

    void SpaceOf(MountRec& rec)
    {
        if (rec.spaceGen == collectGen)
            return;
        rec.spaceGen = collectGen;
        SpaceFigures figures;
        rec.spaceOk = readSpace(rec.mountPoint, figures);
        rec.freeBytes = rec.spaceOk ? FreeBytes(figures) : 0;
        rec.usedBytes = rec.spaceOk ? UsedBytes(figures) : 0;
    }

    const procfs::DiskStat* DiskNamed(std::string_view name) const
    {
        if (name.empty())
            return nullptr;
        for (const procfs::DiskStat& d : disks) {
            if (d.name == name)
                return &d;
        }
        return nullptr;
    }

    static void SetDiskValue(ProviderCounter& c, std::uint64_t counter, const procfs::DiskStat& d,
                             std::uint64_t nowNs)
    {
        constexpr std::uint64_t kSector = 512;
        constexpr std::uint64_t kNsPerMs = 1000000;
        switch (counter) {
        case kCtrDiskReadBytes:
            SetRate(c, d.sectorsRead * kSector, nowNs);
            break;
        case kCtrDiskWriteBytes:
            SetRate(c, d.sectorsWritten * kSector, nowNs);
            break;
        case kCtrDiskReadTime:
            SetShare(c, d.msReading * kNsPerMs, nowNs);
            break;
        case kCtrDiskWriteTime:
            SetShare(c, d.msWriting * kNsPerMs, nowNs);
            break;
        default:
            SetMissing(c);
        }
    }

    void LogicalValue(ProviderCounter& c, std::uint64_t counter, std::uint32_t slot,
                      std::uint64_t nowNs)
    {
        const bool space = counter == kCtrFreeMegabytes || counter == kCtrFreeSpace;
        if (slot != kTotal) {
            if (slot >= mounts.size()) {
                SetMissing(c);
                return;
            }
            MountRec& rec = mounts[slot];
            if (space) {
                SpaceOf(rec);
                if (!rec.spaceOk) {
                    SetMissing(c);
                } else {
                    SetInstant(c, counter == kCtrFreeMegabytes
                                      ? rec.freeBytes >> 20
                                      : FreePercent(rec.freeBytes, rec.usedBytes));
                }
                return;
            }
            const procfs::DiskStat* d = DiskNamed(rec.device);
            SetDiskValue(c, counter, d != nullptr ? *d : procfs::DiskStat{}, nowNs);
            return;
        }
        // _Total: every present filesystem; I/O of each device once.
        std::uint64_t freeBytes = 0;
        std::uint64_t usedBytes = 0;
        bool anySpace = false;
        procfs::DiskStat sum;
        std::vector<std::string_view> counted;
        for (MountRec& rec : mounts) {
            if (!rec.present)
                continue;
            if (space) {
                SpaceOf(rec);
                anySpace = anySpace || rec.spaceOk;
                freeBytes += rec.freeBytes;
                usedBytes += rec.usedBytes;
                continue;
            }
            const procfs::DiskStat* d = DiskNamed(rec.device);
            if (d == nullptr || std::find(counted.begin(), counted.end(), d->name) != counted.end())
                continue;
            counted.push_back(d->name);
            Accumulate(sum, *d);
        }
        if (space) {
            if (!anySpace)
                SetInstant(c, kUnknownValue);
            else
                SetInstant(c, counter == kCtrFreeMegabytes ? freeBytes >> 20
                                                           : FreePercent(freeBytes, usedBytes));
        } else {
            SetDiskValue(c, counter, sum, nowNs);
        }
    }

    static void Accumulate(procfs::DiskStat& sum, const procfs::DiskStat& d)
    {
        sum.sectorsRead += d.sectorsRead;
        sum.sectorsWritten += d.sectorsWritten;
        sum.msReading += d.msReading;
        sum.msWriting += d.msWriting;
    }

    void PhysicalValue(ProviderCounter& c, std::uint64_t counter, std::uint32_t slot,
                       std::uint64_t nowNs)
    {
        if (slot != kTotal) {
            const procfs::DiskStat* d =
                slot < devices.size() ? DiskNamed(devices[slot].name) : nullptr;
            if (d == nullptr) {
                SetMissing(c);
            } else {
                SetDiskValue(c, counter, *d, nowNs);
            }
            return;
        }
        procfs::DiskStat sum;
        for (const NamedRec& rec : devices) {
            if (const procfs::DiskStat* d = rec.present ? DiskNamed(rec.name) : nullptr)
                Accumulate(sum, *d);
        }
        SetDiskValue(c, counter, sum, nowNs);
    }

    void NetworkValue(ProviderCounter& c, std::uint64_t counter, std::uint32_t slot,
                      std::uint64_t nowNs)
    {
        if (slot >= interfaces.size()) {
            SetMissing(c);
            return;
        }
        InterfaceRec& rec = interfaces[slot];
        if (counter == kCtrCurrentBandwidth) {
            if (rec.speedGen != collectGen) {
                rec.speedGen = collectGen;
                rec.bitsPerSecond = kUnknownValue;
                // Virtual devices and links that are down answer EINVAL or
                // -1; some devices have no speed file at all.
                std::uint64_t megabits = 0;
                if (rec.speedFile.Read(scratch) && procfs::ParseLinkSpeed(scratch.Text(), megabits))
                    rec.bitsPerSecond = megabits * 1000000;
            }
            SetInstant(c, rec.bitsPerSecond);
            return;
        }
        for (const procfs::NetDevStat& s : nets) {
            if (s.name == rec.name) {
                SetRate(c, counter == kCtrBytesReceived ? s.rxBytes : s.txBytes, nowNs);
                return;
            }
        }
        SetMissing(c);
    }

    void PagingValue(ProviderCounter& c, std::uint32_t slot)
    {
        if (slot == kTotal) {
            SetInstant(
                c, Percent(mem.swapTotal - std::min(mem.swapFree, mem.swapTotal), mem.swapTotal));
            return;
        }
        if (slot < swaps.size()) {
            for (const procfs::SwapEntry& s : swapStats) {
                if (s.name == swaps[slot].name) {
                    SetInstant(c, Percent(s.usedKb, s.sizeKb));
                    return;
                }
            }
        }
        SetMissing(c);
    }
};

// --- the provider ------------------------------------------------------------

CLocalProvider::CLocalProvider(std::string root, SpaceReader space)
    : m(std::make_unique<State>(std::move(root), std::move(space)))
{
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    m->clockTicks = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
    m->pageSize = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

CLocalProvider::~CLocalProvider()
{
    if (m->procDir >= 0)
        ::close(m->procDir);
}

Status CLocalProvider::Connect()
{
    return m->ReadCpus() ? CS_SUCCESS : CS_CONNECT_FAILED;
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
        if (!s.ReadCpus())
            return CS_NO_OBJECT;
        for (std::size_t n = 0; n < s.cpus.size(); ++n) {
            if (s.cpus[n].present)
                instances->push_back(std::to_string(n));
        }
        instances->emplace_back(kTotalName);
        break;
    case OT_LOGICAL:
        s.RefreshMounts();
        for (const auto& rec : s.mounts) {
            if (rec.present)
                instances->push_back(rec.mountPoint);
        }
        instances->emplace_back(kTotalName);
        break;
    case OT_PHYSICAL:
        s.RefreshDevices();
        for (const auto& rec : s.devices) {
            if (rec.present)
                instances->push_back(rec.name);
        }
        instances->emplace_back(kTotalName);
        break;
    case OT_NETWORK:
        s.RefreshInterfaces();
        for (const auto& rec : s.interfaces) {
            if (rec.present)
                instances->push_back(rec.name);
        }
        break;
    case OT_PAGING:
        s.RefreshSwaps();
        for (const auto& rec : s.swaps) {
            if (rec.present)
                instances->push_back(rec.name);
        }
        instances->emplace_back(kTotalName);
        break;
    case OT_PROCESS:
        if (!s.ListProcesses(instances))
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
    std::uint32_t slot = 0;
    const bool total = instance == kTotalName && counter.path.occurrence == 0;
    auto nameOf = [](const auto& rec) -> const std::string& {
        if constexpr (requires { rec.mountPoint; })
            return rec.mountPoint;
        else
            return rec.name;
    };
    auto findNamed = [&](const auto& table, bool listed, auto refresh) -> bool {
        if (!listed)
            refresh();
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t i = 0; i < table.size(); ++i) {
                const auto& rec = table[i];
                if (rec.present && nameOf(rec) == instance) {
                    slot = static_cast<std::uint32_t>(i);
                    return true;
                }
            }
            if (pass == 0)
                refresh(); // appeared since the last listing?
        }
        return false;
    };

    switch (def->tag) {
    case OT_SYSTEM:
    case OT_OBJECTS:
    case OT_MEMORY:
        break;
    case OT_PROCESSOR:
        if (total) {
            slot = kTotal;
        } else {
            if (!IsDecimal(instance) || counter.path.occurrence != 0)
                return CS_NO_INSTANCE;
            slot = DecimalValue(instance);
            if (slot >= s.cpus.size() || !s.cpus[slot].present) {
                s.ReadCpus();
                if (slot >= s.cpus.size() || !s.cpus[slot].present)
                    return CS_NO_INSTANCE;
            }
        }
        break;
    case OT_LOGICAL:
        if (total) {
            slot = kTotal;
        } else if (counter.path.occurrence != 0 ||
                   !findNamed(s.mounts, s.mountsListed, [&] { s.RefreshMounts(); })) {
            return CS_NO_INSTANCE;
        }
        break;
    case OT_PHYSICAL:
        if (total) {
            slot = kTotal;
        } else if (counter.path.occurrence != 0 ||
                   !findNamed(s.devices, s.devicesListed, [&] { s.RefreshDevices(); })) {
            return CS_NO_INSTANCE;
        }
        break;
    case OT_NETWORK:
        if (counter.path.occurrence != 0 ||
            !findNamed(s.interfaces, s.interfacesListed, [&] { s.RefreshInterfaces(); }))
            return CS_NO_INSTANCE;
        break;
    case OT_PAGING:
        if (total) {
            slot = kTotal;
        } else if (counter.path.occurrence != 0 ||
                   !findNamed(s.swaps, s.swapsListed, [&] { s.RefreshSwaps(); })) {
            return CS_NO_INSTANCE;
        }
        break;
    case OT_PROCESS: {
        if (counter.path.occurrence < 0)
            return CS_NO_INSTANCE;
        const auto k = static_cast<std::size_t>(counter.path.occurrence);
        auto lookup = [&]() -> bool {
            const auto it = s.procByName.find(instance);
            if (it == s.procByName.end() || it->second.size() <= k)
                return false;
            slot = it->second[k];
            return true;
        };
        // Usually listed just before; otherwise the process may be new.
        if (!lookup() && (!s.ListProcesses(nullptr) || !lookup()))
            return CS_NO_INSTANCE;
        break;
    }
    }
    counter.cookie = Cookie(def->tag, index, slot);
    return CS_SUCCESS;
}

Status CLocalProvider::Collect(std::vector<ProviderCounter*>& counters)
{
    State& s = *m;
    bool needCpus = false, needMem = false, needVm = false, needDisks = false, needNets = false,
         needLoad = false, needPids = false, needSwaps = false, needProcs = false;
    for (const ProviderCounter* c : counters) {
        const std::uint32_t counter = CounterOf(c->cookie);
        switch (TagOf(c->cookie)) {
        case OT_SYSTEM:
        case OT_OBJECTS:
            needPids = needPids || counter == kCtrProcesses;
            needLoad = needLoad || counter == kCtrThreads;
            break;
        case OT_MEMORY:
            needMem = needMem || counter == kCtrCommittedBytes;
            needVm = needVm || counter == kCtrPages;
            break;
        case OT_PAGING:
            needMem = needMem || SlotOf(c->cookie) == kTotal;
            needSwaps = needSwaps || SlotOf(c->cookie) != kTotal;
            break;
        case OT_PROCESSOR:
            needCpus = true;
            break;
        case OT_LOGICAL:
            needDisks = needDisks || (counter != kCtrFreeMegabytes && counter != kCtrFreeSpace);
            break;
        case OT_PHYSICAL:
            needDisks = true;
            break;
        case OT_NETWORK:
            needNets = needNets || counter != kCtrCurrentBandwidth;
            break;
        case OT_PROCESS:
            needProcs = true;
            break;
        }
    }

    ++s.collectGen;
    if (needProcs)
        ++s.procGen;
    const std::uint64_t nowNs = ClockNs(CLOCK_MONOTONIC);
    const std::uint64_t boot = s.BootSeconds();
    // The process clock reads /proc/stat too; the processor counters take
    // that same reading.
    const std::uint64_t machineNow = needProcs ? s.MachineClock(nowNs) : 0;
    const bool cpusOk = !needCpus || (needProcs ? !s.statText.Text().empty() : s.ReadCpus());
    if (needMem)
        s.mem =
            s.memFile.Read(s.memText) ? procfs::ParseMemInfo(s.memText.Text()) : procfs::MemInfo{};
    if (needVm)
        s.vm = s.vmFile.Read(s.vmText) ? procfs::ParseVmStat(s.vmText.Text()) : procfs::VmStat{};
    const bool disksOk = !needDisks || s.ReadDisks();
    const bool netsOk = !needNets || s.ReadNets();
    if (needLoad)
        s.threads =
            s.loadFile.Read(s.loadText) ? procfs::ParseLoadAvgThreads(s.loadText.Text()) : 0;
    if (needSwaps && !s.ReadSwaps())
        s.swapStats.clear();
    std::uint64_t processCount = 0;
    if (needPids) {
        if (s.pidCountFresh || s.ReadPids())
            processCount = s.pids.size();
        s.pidCountFresh = false;
    }

    for (ProviderCounter* c : counters) {
        const std::uint32_t counter = CounterOf(c->cookie);
        const std::uint32_t slot = SlotOf(c->cookie);
        switch (TagOf(c->cookie)) {
        case OT_SYSTEM:
        case OT_OBJECTS:
            if (counter == kCtrProcesses)
                SetInstant(*c, processCount);
            else if (counter == kCtrThreads)
                SetInstant(*c, s.threads);
            else
                SetInstant(*c, boot);
            break;
        case OT_MEMORY:
            if (counter == kCtrCommittedBytes) {
                std::uint64_t used = 0;
                SetInstant(*c, procfs::MemoryInUse(s.mem, used) ? used : kUnknownValue);
            } else {
                SetRate(*c, s.vm.majorFaults + s.vm.swapOut, nowNs);
            }
            break;
        case OT_PAGING:
            s.PagingValue(*c, slot);
            break;
        case OT_PROCESSOR: {
            const procfs::CpuTimes* t =
                slot == kTotal ? &s.cpuAll : (slot < s.cpus.size() ? &s.cpus[slot] : nullptr);
            if (!cpusOk || t == nullptr || !t->present)
                SetMissing(*c);
            else
                SetShare(*c, t->busy, t->total);
            break;
        }
        case OT_LOGICAL:
            if (!disksOk && counter != kCtrFreeMegabytes && counter != kCtrFreeSpace)
                SetMissing(*c);
            else
                s.LogicalValue(*c, counter, slot, nowNs);
            break;
        case OT_PHYSICAL:
            if (!disksOk)
                SetMissing(*c);
            else
                s.PhysicalValue(*c, counter, slot, nowNs);
            break;
        case OT_NETWORK:
            if (!netsOk && counter != kCtrCurrentBandwidth)
                SetMissing(*c);
            else
                s.NetworkValue(*c, counter, slot, nowNs);
            break;
        case OT_PROCESS: {
            const auto it = s.procs.find(slot);
            if (it == s.procs.end() ||
                !s.ProcessValue(*c, counter, it->second, nowNs, machineNow, boot))
                SetMissing(*c);
            break;
        }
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
