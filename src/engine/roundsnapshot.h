#pragma once

// CRoundSnapshot: the values of one host as its collector left them at the
// end of a round, published whole. Readers (the host list and detail panel,
// the chart window, trigger passes, report rows, metrics, the command line)
// take the collector's current snapshot (CPDH::GetSnapshot) and read plain
// values from it: every value of a snapshot belongs to the same round, and a
// snapshot never changes once published, so it may be read on any thread
// without a lock for as long as the reader holds it.
//
// Unknown values: a value the host's source does not have is
// counters::kUnknownValue, in the current values, the aggregates and the
// process values alike. Texts show it as "N/A", rules never compare it, the
// report log stores NULL. The running sums never add it: they count the
// rounds it was unknown instead, and an average covers the known rounds only
// (unknown when there was none).

#include "engine/types.h"

#include <cstdint>
#include <string>
#include <vector>

// Running sums of one resource list since the last reset: per position the
// sum of the known values and the number of rounds the value was unknown.
struct CSampleSums {
    std::vector<std::uint64_t> m_aSums;
    std::vector<std::uint32_t> m_aUnknownRounds; // same size as m_aSums
};

struct CRoundSnapshot {
    // --- current values (units: see CounterType); per-position lists have the
    // aggregate at position 0 ---
    std::vector<std::uint64_t> m_aCpuLoad;         // percent, per processor position
    std::uint64_t m_nProcesses = 0;                // count
    std::uint64_t m_nThreads = 0;                  // count
    std::vector<std::uint64_t> m_aDiskRead;        // bytes/s, per disk position
    std::vector<std::uint64_t> m_aDiskReadTime;    // percent of time reading
    std::vector<std::uint64_t> m_aDiskWrite;       // bytes/s
    std::vector<std::uint64_t> m_aDiskWriteTime;   // percent of time writing
    std::vector<std::uint64_t> m_aDiskFreeMB;      // megabytes
    std::vector<std::uint64_t> m_aDiskFreePercent; // percent free
    std::uint64_t m_nMemUsed = 0;                  // bytes
    std::uint64_t m_nPagesPerSec = 0;
    std::uint64_t m_nPagefile = 0;            // percent
    std::vector<std::uint64_t> m_aNetReceive; // bytes/s, per network position
    std::vector<std::uint64_t> m_aNetSend;    // bytes/s
    std::vector<std::uint64_t> m_aNetLink;    // bits/s
    std::uint64_t m_nUpTime = 0;              // seconds

    // --- running sums since the last reset (same shapes and units) ---
    CSampleSums m_avgCpuLoad;
    CSampleSums m_avgDiskRead;
    CSampleSums m_avgDiskReadTime;
    CSampleSums m_avgDiskWrite;
    CSampleSums m_avgDiskWriteTime;
    CSampleSums m_avgDiskFreeMB;
    CSampleSums m_avgDiskFreePercent;
    CSampleSums m_avgNetReceive;
    CSampleSums m_avgNetSend;
    std::uint64_t m_nAvgProcesses = 0;
    std::uint64_t m_nAvgThreads = 0;
    std::uint64_t m_nAvgMemUsed = 0;
    std::uint64_t m_nAvgPagesPerSec = 0;
    std::uint64_t m_nAvgPagefile = 0;
    std::uint32_t m_nAvgProcessesUnknown = 0;
    std::uint32_t m_nAvgThreadsUnknown = 0;
    std::uint32_t m_nAvgMemUsedUnknown = 0;
    std::uint32_t m_nAvgPagesPerSecUnknown = 0;
    std::uint32_t m_nAvgPagefileUnknown = 0;

    // Completed rounds since the last reset; 1 after the first round.
    std::uint32_t m_nSampleCount = 1;
    // When the sums were last reset (seconds since 1970); 0 before that.
    std::int64_t m_tAverageStart = 0;

    // Free space (LogicalDisk) and network data can be listed on the host.
    bool m_bDiskFreeAvailable = true;
    bool m_bNetworkAvailable = true;

    // --- the last completed process round ---
    // English counter index of the process column the values hold (6, 28,
    // 178, ...); 0 before the first process round.
    std::uint32_t m_nCounterIndexInUse = 0;
    std::vector<std::string> m_aProcessNames;
    std::vector<std::uint64_t> m_aProcessValues; // beside m_aProcessNames
    // Process IDs beside m_aProcessNames (counters::kUnknownValue where the
    // source has none).
    std::vector<std::uint64_t> m_aProcessIds;

    // sum / the rounds it holds (m_nSampleCount less the unknown rounds),
    // truncating; counters::kUnknownValue when no round was known.
    std::uint64_t GetAverage(std::uint64_t sum, std::uint32_t unknownRounds = 0) const;
    // The average at a position of a sum list (counters::kUnknownValue
    // beyond it).
    std::uint64_t GetAverageAt(const CSampleSums& sums, int position) const;
    // 0 beyond the value list; counters::kUnknownValue for a process whose
    // value the source does not have.
    std::uint64_t GetProcessValue(int position) const;

    // Texts of one counter at a resource position (0 = "All"; memory and the
    // CPU counts ignore it), as the host list, the detail panel and the
    // notifications show them. "N/A" for a position outside the resource's
    // list, for free space on a host without it, for every network text on a
    // host without network data, and for an unknown value; a share that is
    // unknown (an unknown time percentage, a link of unknown speed or below
    // one byte per second) reads "(N/A)" after a known value. GetAverageText
    // of CT_LINK gives the current link speed: the link has no average.
    std::string GetCurrentText(CounterType type, int position) const;
    std::string GetAverageText(CounterType type, int position) const;

    // The process at that position in the column in use (m_nCounterIndexInUse);
    // empty for a column without a text rule, "N/A" for an unknown value.
    std::string GetProcessValueText(int position) const;

    // "Average values for last ..." since m_tAverageStart.
    std::string GetAveragePeriodText() const;
    std::string GetAveragePeriodText(std::int64_t tNow) const;
    // "%d days, %d hours, %d minutes, %d seconds" of m_nUpTime; "N/A" when
    // unknown (the boot time too).
    std::string GetUptimeText() const;
    // Boot time (now minus m_nUpTime) as "<long date> (<time>)".
    std::string GetBootTimeText() const;
    std::string GetBootTimeText(std::int64_t tNow) const;
};
