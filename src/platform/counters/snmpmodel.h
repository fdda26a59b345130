#pragma once

// What the SNMP provider makes of an agent's replies, kept apart from the
// network so it can be tested and fuzzed on its own: the system facts read
// from sysDescr, the table rows that become instances, and the bookkeeping
// that turns cached agent counters into honest rates.

#include "platform/counters/snmpengine.h"

#include <cstdint>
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
    std::uint32_t index = 0;   // the table index the row's values are read by
    std::uint32_t ioIndex = 0; // LogicalDisk: diskIOTable row of its device; 0 none
};

// The last sub-identifier of a column row, or 0 when the row OID is not one
// level below the column.
std::uint32_t RowIndex(const Oid& column, const Oid& row);

// Fixed-disk rows of hrStorageTable (types and descriptions by column),
// joined to the diskIOTable through UCD dskTable (mount path -> device) when
// the agent has it.
std::vector<InstanceRow> StorageInstances(const std::vector<VarBind>& types,
                                          const std::vector<VarBind>& descriptions,
                                          const std::vector<VarBind>& dskPaths,
                                          const std::vector<VarBind>& dskDevices,
                                          const std::vector<VarBind>& ioDevices);

// Rows of a column whose values are names (ifName, diskIODevice, hrSWRunName).
std::vector<InstanceRow> NamedInstances(const Oid& column, const std::vector<VarBind>& names);

// The row of the occurrence-th instance named name (agent order), or nullptr.
const InstanceRow* FindInstance(const std::vector<InstanceRow>& rows, const std::string& name,
                                int occurrence);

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
