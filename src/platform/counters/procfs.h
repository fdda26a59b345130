#pragma once

// Readers of the kernel's text files under /proc and /sys, and parsers of
// their formats. The parsers take the text, not the file, so fixtures and the
// fuzzer can feed them; they accept anything and never read past the text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace counters::procfs {

// A growing byte buffer that a file is read into again and again.
class CTextBuffer {
public:
    std::string_view Text() const { return {m_bytes.data(), m_size}; }

private:
    friend class CProcFile;
    std::vector<char> m_bytes;
    std::size_t m_size = 0;
};

// A file read from the start on every Read. The descriptor stays open between
// reads while the process-wide budget of kept descriptors allows (a quarter of
// the open-file limit), otherwise it is reopened each time. Descriptors are
// close-on-exec.
class CProcFile {
public:
    // singleRecord: the kernel produces the whole text in one piece (files
    // made by one show function), so a short read is the end of the file.
    CProcFile() = default;
    CProcFile(std::string path, bool singleRecord);
    ~CProcFile();
    CProcFile(CProcFile&& other) noexcept;
    CProcFile& operator=(CProcFile&& other) noexcept;
    CProcFile(const CProcFile&) = delete;
    CProcFile& operator=(const CProcFile&) = delete;

    // False when the file cannot be opened or read (a process that ended:
    // ESRCH); the buffer then holds nothing and Error() tells why.
    bool Read(CTextBuffer& buffer);
    void Close();
    const std::string& Path() const { return m_path; }
    // errno of the last failed Read; 0 after a good one.
    int Error() const { return m_error; }

private:
    std::string m_path;
    int m_fd = -1;
    int m_error = 0;
    bool m_kept = false;
    bool m_singleRecord = false;
};

// --- parsers ------------------------------------------------------------------

// Reads an unsigned decimal at pos (after blanks); pos moves past it. 0 and
// pos unchanged past the end when there is no number.
std::uint64_t NextNumber(std::string_view text, std::size_t& pos);

// /proc/stat "cpu" lines. busy = user + nice + system + irq + softirq + steal;
// total = busy + idle + iowait (guest time is already inside user and nice).
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
    bool present = false;
};
// all: the "cpu" line; perCpu[n]: the "cpuN" line (present is false for
// numbers missing from the text, e.g. offline processors).
void ParseCpuTimes(std::string_view text, CpuTimes& all, std::vector<CpuTimes>& perCpu);

// /proc/meminfo, in bytes.
struct MemInfo {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    bool hasAvailable = false; // MemAvailable exists from Linux 3.14 on
    std::uint64_t free = 0;
    std::uint64_t buffers = 0;
    std::uint64_t cached = 0;
    std::uint64_t reclaimable = 0; // SReclaimable
    std::uint64_t swapTotal = 0;
    std::uint64_t swapFree = 0;
};
MemInfo ParseMemInfo(std::string_view text);

// RAM in use: MemTotal - MemAvailable (what `free` shows as used). Kernels
// without MemAvailable: MemTotal - (MemFree + Buffers + Cached +
// SReclaimable). False when the text has no MemTotal.
bool MemoryInUse(const MemInfo& info, std::uint64_t& bytes);

// /proc/vmstat.
struct VmStat {
    std::uint64_t majorFaults = 0;
    std::uint64_t swapIn = 0;
    std::uint64_t swapOut = 0;
};
VmStat ParseVmStat(std::string_view text);

// /proc/diskstats; name points into the text.
struct DiskStat {
    unsigned major = 0;
    unsigned minor = 0;
    std::string_view name;
    std::uint64_t sectorsRead = 0;
    std::uint64_t msReading = 0;
    std::uint64_t sectorsWritten = 0;
    std::uint64_t msWriting = 0;
};
void ParseDiskStats(std::string_view text, std::vector<DiskStat>& out);

// /proc/net/dev; name points into the text.
struct NetDevStat {
    std::string_view name;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
};
void ParseNetDev(std::string_view text, std::vector<NetDevStat>& out);

// /proc/loadavg: the number of threads in the system (after the '/').
std::uint64_t ParseLoadAvgThreads(std::string_view text);

// /proc/PID/stat. name (the command between the first '(' and the last ')',
// which may itself hold blanks and parentheses) points into the text.
struct PidStat {
    std::string_view name;
    char state = '?'; // R, S, D, ... Z for a process that ended and awaits its parent
    std::uint64_t minorFaults = 0;
    std::uint64_t majorFaults = 0;
    std::uint64_t userTicks = 0;
    std::uint64_t systemTicks = 0;
    std::int64_t nice = 0;
    std::uint64_t threads = 0;
    std::uint64_t startTicks = 0; // clock ticks after boot
    std::uint64_t rssPages = 0;
    std::uint64_t rtPriority = 0;
    std::uint64_t policy = 0;
};
bool ParsePidStat(std::string_view text, PidStat& out);

// /proc/PID/io: bytes passed through read and write calls of every kind.
struct PidIo {
    std::uint64_t readBytes = 0;
    std::uint64_t writeBytes = 0;
};
bool ParsePidIo(std::string_view text, PidIo& out);

// /proc/PID/statm: the sixth field, data and stack pages.
bool ParseStatmData(std::string_view text, std::uint64_t& pages);

// /proc/PID/status: VmHWM in kB (false when absent, as for kernel threads).
bool ParseStatusPeakRss(std::string_view text, std::uint64_t& kilobytes);

// Linux scheduling on the 1..31 base-priority scale: nice 0 is normal (8),
// nice -20..19 spread over 15..1 (any nice other than 0 moves at least one
// step), SCHED_IDLE 1, the real-time policies (FIFO, RR) over 16..31 by
// rt_priority.
std::uint64_t PriorityBase(std::int64_t nice, std::uint64_t policy, std::uint64_t rtPriority);

// /proc/self/mountinfo. Octal escapes (\040 ...) in the texts are decoded.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;
    std::string fsType;
    std::string source;
    std::string superOptions; // the filesystem's own options (upperdir=... of an overlay)
};

// The value of "key=value" in a comma-separated option list; false when the
// key is absent.
bool MountOption(std::string_view options, std::string_view key, std::string& value);
void ParseMountInfo(std::string_view text, std::vector<MountEntry>& out);

// /sys/class/net/NAME/speed: the link speed in Mbit/s. False for a speed
// the device does not know: -1 (no link, virtual devices), 0, or no number.
bool ParseLinkSpeed(std::string_view text, std::uint64_t& megabits);

// /proc/swaps, sizes in kB.
struct SwapEntry {
    std::string name;
    std::uint64_t sizeKb = 0;
    std::uint64_t usedKb = 0;
};
void ParseSwaps(std::string_view text, std::vector<SwapEntry>& out);

} // namespace counters::procfs
