#pragma once

// What the SNMP provider makes of an agent's replies, kept apart from the
// network so it can be tested and fuzzed on its own: the system facts read
// from sysDescr, the table rows that become instances, and the bookkeeping
// that turns cached agent counters into honest rates.

#include "platform/counters/snmpengine.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace counters::snmp {

// --- system facts -------------------------------------------------------------

struct SystemFacts {
    std::string currentVersion; // "6.1" for kernel 6.1.0-18-amd64
    std::string buildNumber;    // "0-18-amd64"
    std::string csdVersion;     // always empty: agents publish no service pack
    std::string productName;    // the published OS name, else the system name
};

// sysDescr is "<sysname> <node> <release> <version...> <machine>" for a Unix
// agent or "... Software: Windows Version 6.3 (Build 9600 ...)" for a
// Windows agent; osName is the `extend` output (empty when not published).
SystemFacts ParseSystemFacts(const std::string& sysDescr, const std::string& osName);

// --- instances ----------------------------------------------------------------

struct InstanceRow {
    std::string name;
    std::uint32_t index = 0;    // the table index the row's values are read by
    std::uint32_t ioIndex = 0;  // LogicalDisk: diskIOTable row of its device; 0 none
    std::uint32_t dskIndex = 0; // LogicalDisk: UCD dskTable row of its mount; 0 none
};

// The last sub-identifier of a column row, or 0 when the row OID is not one
// level below the column.
std::uint32_t RowIndex(const Oid& column, const Oid& row);

// Fixed-disk rows of hrStorageTable (types, descriptions, allocation units
// and sizes by column), joined to UCD dskTable (mount path -> device) and
// through it to the diskIOTable when the agent has them. Pseudo and RAM
// filesystems (tmpfs, devtmpfs, cgroup, proc, sysfs, overlay, squashfs of
// snaps; by device where dskTable tells it, else by mount point) and mounts
// smaller than a megabyte are not disks.
std::vector<InstanceRow>
StorageInstances(const std::vector<VarBind>& types, const std::vector<VarBind>& descriptions,
                 const std::vector<VarBind>& units, const std::vector<VarBind>& sizes,
                 const std::vector<VarBind>& dskPaths, const std::vector<VarBind>& dskDevices,
                 const std::vector<VarBind>& ioDevices);

// Rows of a column whose values are names (ifName, diskIODevice, hrSWRunName).
std::vector<InstanceRow> NamedInstances(const Oid& column, const std::vector<VarBind>& names);

// The row of the occurrence-th instance named name (agent order), or nullptr.
const InstanceRow* FindInstance(const std::vector<InstanceRow>& rows, const std::string& name,
                                int occurrence);

// --- values -----------------------------------------------------------------------

// RAM in use, in bytes, as MemTotal - MemAvailable: from UCD memTotalReal and
// memSysAvail (MemAvailable); from an older UCD agent memTotalReal minus
// memAvailReal (MemFree there), memBuffer and memCached; without UCD-SNMP the
// hrStorageRam row's used minus the buffers and cache rows. kUnknownValue when
// none of these is served.
struct MemoryReadings {
    Value totalReal, sysAvail, availReal, buffer, cached; // UCD, KB
    Value ramUnits, ramUsed;                              // hrStorage RAM row
    Value bufferUnits, bufferUsed, cachedUnits, cachedUsed;
};
std::uint64_t MemoryUsedBytes(const MemoryReadings& r);

// hrStorage rows of the memory the host uses for RAM, buffers and cache.
struct MemoryRows {
    std::uint32_t ram = 0, buffers = 0, cached = 0;
};
MemoryRows FindMemoryRows(const std::vector<VarBind>& types,
                          const std::vector<VarBind>& descriptions);

// Free space of a mount: what an unprivileged user can still write (UCD
// dskAvail where the agent serves dskTable, else hrStorage size - used) and
// its share of used + free, as df reports it. Both kUnknownValue without
// readings or for an empty filesystem.
struct DiskReadings {
    Value hrUnits, hrSize, hrUsed;                            // hrStorage
    Value dskAvail, dskUsed;                                  // UCD dskTable, KB (32 bit)
    Value dskAvailLow, dskAvailHigh, dskUsedLow, dskUsedHigh; // UCD, 64 bit halves
};
struct DiskSpace {
    std::uint64_t freeBytes = 0;
    std::uint64_t freePercent = 0;
};
DiskSpace DiskFree(const DiskReadings& r);

// CPU ticks of the UCD raw counters: busy = user + nice + system + steal,
// where system is the larger of ssCpuRawSystem and kernel + interrupt +
// softirq (Linux agents fold the latter into system, others do not); total
// adds idle and wait. present is false when user or idle is missing.
struct CpuTicks {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
    bool present = false;
};
// raw: user, nice, system, idle, wait, kernel, interrupt, softirq, steal
// (1.3.6.1.4.1.2021.11.50-56, 61, 64), widened across Counter32 wraps;
// nullopt for a counter the agent does not serve.
using CpuRaw = std::array<std::optional<std::uint64_t>, 9>;
CpuTicks CpuFromRaw(const CpuRaw& raw);

// --- counters that wrap or stand still ------------------------------------------

// Widens a Counter32 to 64 bits across wraps.
struct Wrap32 {
    bool seen = false;
    std::uint32_t last = 0;
    std::uint64_t high = 0;
    std::uint64_t Widen(std::uint32_t raw);
};

// A point a rate is computed from: the counter and its time or base.
struct RatePoint {
    std::uint64_t value = 0;
    std::uint64_t base = 0;
};

// The agent refreshes its counters only every few seconds (processes every
// 30 s), so two readings a second apart are often equal although the counter
// moves. History keeps, per counter, the last two points at which the reading
// changed. A reading that stayed the same for longer than the agent's cache
// window is a real standstill and becomes a point of its own, so an idle
// counter reads 0 rather than its last rate. Values are kept monotonic: a
// counter that goes back (agent restart, process ID reused) continues from
// where it was.
class RateHistory {
public:
    struct Entry {
        RatePoint previous;
        RatePoint last;
        bool hasPrevious = false;
        std::uint64_t lastValueRaw = 0;
        std::uint64_t lastBaseRaw = 0;
        std::uint64_t valueOffset = 0;
        std::uint64_t baseOffset = 0;
        std::uint64_t seenAt = 0;
    };

    // Records a reading taken at `now` (microseconds). baseIsTime: base is the
    // reading's own time stamp (rates); otherwise it is a total that must
    // move for the reading to count as new (shares of CPU time). window: the
    // agent's cache time in microseconds.
    const Entry& Observe(std::uint64_t key, std::uint64_t value, std::uint64_t base,
                         bool baseIsTime, std::uint64_t now, std::uint64_t window);
    // Drops counters not read since before `cutoff`.
    void Purge(std::uint64_t cutoff);
    std::size_t Size() const { return m_entries.size(); }

private:
    std::unordered_map<std::uint64_t, Entry> m_entries;
};

} // namespace counters::snmp
