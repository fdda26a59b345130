/*
 * Tracks the processes under /proc for per-process counters, plus the process and thread counts.
 * List scans the numeric directory entries, reads each process's stat file and keeps one ProcEntry
 * per process under a serial that serves as its slot, indexed by PID and by name. An entry whose
 * process ended or whose PID was reused is dropped, and the process gets a new serial. Value reads
 * the other per-process files lazily, at most once per process collection, using collection stamps
 * on each entry; the stat reading made by a listing is reused by the next collection.
 */
#include "platform/counters/processreader.h"

#include "platform/counters/nametable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace counters::local {

namespace {

// ticks of clockTicks per second, in nanoseconds, without overflowing.
std::uint64_t TicksToNs(std::uint64_t ticks, std::uint64_t clockTicks)
{
    // Splitting into whole seconds and remainder keeps the product small; e.g. 250 ticks at 100
    // per second give 2 * kNsPerSecond + 50 * kNsPerSecond / 100, i.e. 2.5 seconds.
    return ticks / clockTicks * kNsPerSecond + ticks % clockTicks * kNsPerSecond / clockTicks;
}

// The PID a /proc entry name stands for; false for the entries that are no
// process.
bool PidOf(const char* name, int& pid)
{
    // A leading digit 1 to 9 rejects entries such as "self" and names with a leading zero; every
    // later character must also be a digit.
    if (name[0] < '1' || name[0] > '9')
        return false;
    pid = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        pid = pid * 10 + (*p - '0');
    }
    return true;
}

} // namespace

CProcessReader::CProcessReader(const CRootFolder& root, CCpuReader& cpu)
    : m_root(root), m_cpu(cpu), m_loadFile(root.PathOf("proc/loadavg"), true)
{
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // Fall back to 100 ticks and 4096-byte pages when sysconf fails.
    m_clockTicks = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
    m_pageSize = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

CProcessReader::~CProcessReader()
{
    if (m_procDir >= 0)
        ::close(m_procDir);
}

// Numeric entries of /proc in ascending order.
bool CProcessReader::ReadPids()
{
    // The directory descriptor stays open across calls and is rewound to rescan.
    if (m_procDir < 0) {
        m_procDir = ::open(m_root.PathOf("proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_procDir < 0)
            return false;
    }
    if (::lseek(m_procDir, 0, SEEK_SET) != 0)
        return false;
    if (m_dirBuffer.size() < 32768)
        m_dirBuffer.resize(32768);
    m_pids.clear();
    for (;;) {
        // getdents64 fills the buffer with variable-length records; each record's length and name
        // are read at fixed offsets within it.
        const ssize_t n = ::getdents64(m_procDir, m_dirBuffer.data(), m_dirBuffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        for (ssize_t off = 0; off < n;) {
            unsigned short length = 0;
            // Copied with memcpy because a record in the char buffer need not be aligned for an
            // unsigned short.
            std::memcpy(&length, m_dirBuffer.data() + off + offsetof(dirent64, d_reclen),
                        sizeof length);
            int pid = 0;
            if (PidOf(m_dirBuffer.data() + off + offsetof(dirent64, d_name), pid))
                m_pids.push_back(pid);
            // A zero length would never advance the offset, so the record walk stops there.
            if (length == 0)
                break;
            off += length;
        }
    }
    // Sorting gives the PID order that List's names and m_procByName's vectors follow.
    std::sort(m_pids.begin(), m_pids.end());
    return true;
}

// Reads the entry's stat file; false when the process ended: gone, a zombie
// whose parent has not collected it yet, or its PID now names another
// process. name (when given) points into m_scratch until its next reading.
bool CProcessReader::ReadProcessStat(ProcEntry& e, std::uint64_t nowNs, std::uint64_t machineNow,
                                     std::uint64_t bootSeconds, std::string_view* name)
{
    procfs::PidStat s;
    // A new entry has startTicks 0 and accepts any start time; afterwards a different start time
    // means the PID now belongs to another process.
    if (!e.stat.Read(m_scratch) || !procfs::ParsePidStat(m_scratch.Text(), s) || s.state == 'Z' ||
        s.state == 'X' || (e.startTicks != 0 && s.startTicks != e.startTicks)) {
        e.alive = false;
        return false;
    }
    if (name != nullptr)
        *name = s.name;
    // Cleared because it points into m_scratch, which the next read overwrites.
    s.name = {};
    e.startTicks = s.startTicks;
    e.values = s;
    e.readAtNs = nowNs;
    e.readAtMachineNs = machineNow;
    const std::uint64_t started = s.startTicks / m_clockTicks;
    // Seconds since boot minus the start second, clamped at zero; e.g. boot 1000, start 50000
    // ticks at 100 per second gives 500.
    e.elapsedSeconds = bootSeconds > started ? bootSeconds - started : 0;
    return true;
}

// A fresh entry under a serial no cookie can still hold.
CProcessReader::ProcEntry& CProcessReader::NewEntry(int pid, std::uint32_t& serial)
{
    // Skips 0 and serials still in use once the counter wraps.
    while (m_nextSerial == 0 || m_procs.count(m_nextSerial) != 0)
        ++m_nextSerial;
    serial = m_nextSerial++;
    ProcEntry& e = m_procs[serial];
    e.pid = pid;
    const std::string dir = m_root.PathOf("proc/" + std::to_string(pid) + "/");
    e.stat = procfs::CProcFile(dir + "stat", true);
    e.io = procfs::CProcFile(dir + "io", true);
    e.statm = procfs::CProcFile(dir + "statm", true);
    e.status = procfs::CProcFile(dir + "status", true);
    m_procByPid[pid] = serial;
    return e;
}

bool CProcessReader::List(std::vector<std::string>* names)
{
    if (!ReadPids())
        return false;
    // Entries stamped with this value were seen in this listing; the sweep below removes the rest.
    ++m_listing;
    const std::uint64_t nowNs = ClockNs(CLOCK_MONOTONIC);
    const std::uint64_t machineNow = m_cpu.MachineClock(nowNs);
    const std::uint64_t boot = BootSeconds();
    // Vectors are emptied but their keys are kept, so names that vanish stay with empty lists.
    for (auto& [name, serials] : m_procByName)
        serials.clear();
    for (int pid : m_pids) {
        std::string_view name;
        std::uint32_t serial = 0;
        ProcEntry* e = nullptr;
        if (const auto found = m_procByPid.find(pid); found != m_procByPid.end()) {
            serial = found->second;
            e = &m_procs[serial];
            // An entry that fails here is replaced by a new entry under a new serial, so a reused
            // PID never inherits the old slot.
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
        e->listing = m_listing;
        // Matches the value BeginCollection(true) will give m_collection, so that collection skips
        // rereading stat.
        e->statCollection = m_collection + 1; // serves the next collection of process counters
        m_procByName[e->name].push_back(serial);
        if (names != nullptr)
            names->push_back(e->name);
    }
    for (auto it = m_procs.begin(); it != m_procs.end();) {
        if (it->second.listing != m_listing) {
            m_procByPid.erase(it->second.pid);
            it = m_procs.erase(it);
        } else {
            ++it;
        }
    }
    // Lets the next ReadCounts use this scan instead of rescanning /proc.
    m_pidCountFresh = true;
    return true;
}

void CProcessReader::Forget(std::uint32_t serial)
{
    const auto it = m_procs.find(serial);
    if (it == m_procs.end())
        return;
    const auto byPid = m_procByPid.find(it->second.pid);
    // Erased only when the PID still maps to this serial, so a newer entry for the same PID keeps
    // its mapping.
    if (byPid != m_procByPid.end() && byPid->second == serial)
        m_procByPid.erase(byPid);
    m_procs.erase(it);
}

bool CProcessReader::FindInstance(const std::string& name, int occurrence, std::uint32_t& slot)
{
    if (occurrence < 0)
        return false;
    const auto k = static_cast<std::size_t>(occurrence);
    auto lookup = [&]() -> bool {
        const auto it = m_procByName.find(name);
        if (it == m_procByName.end() || it->second.size() <= k)
            return false;
        slot = it->second[k];
        return true;
    };
    // Usually listed just before; otherwise the process may be new.
    return lookup() || (List(nullptr) && lookup());
}

void CProcessReader::BeginCollection(bool processes)
{
    if (processes)
        ++m_collection;
}

void CProcessReader::ReadCounts(bool processCount, bool threadCount)
{
    if (threadCount)
        m_threadCount =
            m_loadFile.Read(m_loadText) ? procfs::ParseLoadAvgThreads(m_loadText.Text()) : 0;
    if (processCount) {
        m_processCount = 0;
        // A scan from List is used once; later collections rescan /proc.
        if (m_pidCountFresh || ReadPids())
            m_processCount = m_pids.size();
        m_pidCountFresh = false;
    }
}

void CProcessReader::SystemValue(ProviderCounter& c, std::uint32_t counter,
                                 std::uint64_t bootSeconds) const
{
    // Any counter other than processes and threads reports bootSeconds.
    if (counter == kCtrProcesses)
        SetInstant(c, m_processCount);
    else if (counter == kCtrThreads)
        SetInstant(c, m_threadCount);
    else
        SetInstant(c, bootSeconds);
}

void CProcessReader::Value(ProviderCounter& c, std::uint32_t counter, std::uint32_t slot,
                           std::uint64_t nowNs, std::uint64_t machineNow, std::uint64_t bootSeconds)
{
    // The slot is a serial; an unknown serial gives a missing value.
    const auto it = m_procs.find(slot);
    if (it == m_procs.end() ||
        !ProcessValue(c, counter, it->second, nowNs, machineNow, bootSeconds))
        SetMissing(c);
}

// Reads one more file of the process; false (and the process marked ended)
// when it is gone. denied tells a file that is not ours to read.
bool CProcessReader::ReadProcessFile(ProcEntry& e, procfs::CProcFile& file, bool* denied)
{
    if (file.Read(m_scratch))
        return true;
    const int error = file.Error();
    // Permission errors are told apart only when denied is given; any other failure marks the
    // process ended.
    if (denied != nullptr && (error == EACCES || error == EPERM)) {
        *denied = true;
        return false;
    }
    e.alive = false;
    return false;
}

// The process's counter value; false when the process ended.
bool CProcessReader::ProcessValue(ProviderCounter& c, std::uint32_t counter, ProcEntry& e,
                                  std::uint64_t nowNs, std::uint64_t machineNow,
                                  std::uint64_t bootSeconds)
{
    // Once marked ended, every counter of the entry is missing until the next listing drops it.
    if (!e.alive)
        return false;
    // Stat is reread once per collection unless the listing already read it for this one.
    if (e.statCollection != m_collection) {
        if (!ReadProcessStat(e, nowNs, machineNow, bootSeconds, nullptr))
            return false;
        e.statCollection = m_collection;
    }
    const procfs::PidStat& s = e.values;
    switch (counter) {
    case kCtrProcessorTime:
        // User plus system ticks as nanoseconds, paired with the process clock at the reading.
        SetShare(c, TicksToNs(s.userTicks + s.systemTicks, m_clockTicks), e.readAtMachineNs);
        return true;
    case kCtrPageFaults:
        SetRate(c, s.minorFaults + s.majorFaults, e.readAtNs);
        return true;
    case kCtrWorkingSet:
        SetInstant(c, s.rssPages * m_pageSize);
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
        if (e.statusCollection != m_collection) {
            e.statusCollection = m_collection;
            e.peakKb = 0; // kernel threads have no VmHWM: no memory of their own
            if (!ReadProcessFile(e, e.status, nullptr))
                return false;
            procfs::ParseStatusPeakRss(m_scratch.Text(), e.peakKb);
        }
        SetInstant(c, e.peakKb * 1024);
        return true;
    case kCtrPageFileBytes:
        if (e.statmCollection != m_collection) {
            e.statmCollection = m_collection;
            e.dataPages = 0;
            if (!ReadProcessFile(e, e.statm, nullptr))
                return false;
            procfs::ParseStatmData(m_scratch.Text(), e.dataPages);
        }
        SetInstant(c, e.dataPages * m_pageSize);
        return true;
    case kCtrIoReadBytes:
    case kCtrIoWriteBytes:
    case kCtrIoDataBytes:
        if (e.ioCollection != m_collection) {
            e.ioCollection = m_collection;
            // Another user's process: its I/O is not ours to read.
            if (!e.ioDenied && !ReadProcessFile(e, e.io, &e.ioDenied) && !e.ioDenied)
                return false;
            // An io file that cannot be parsed is treated like a denied one; ioDenied is never
            // reset for the entry.
            if (!e.ioDenied && !procfs::ParsePidIo(m_scratch.Text(), e.ioValues))
                e.ioDenied = true;
        }
        if (e.ioDenied) {
            SetRate(c, kUnknownValue, e.readAtNs);
            return true;
        }
        // Data bytes are read plus written bytes.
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

} // namespace counters::local
