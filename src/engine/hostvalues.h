#pragma once

// The working values of one host's collector. The collector keeps a
// CHostValues privately: its run's work items write the values at every
// round and, at the end of the round, publish a copy of all of them at once
// as a CRoundSnapshot (engine/roundsnapshot.h), which is what every other
// reader gets. The units, the unknown values and the running sums are those
// described there.
//
// Sharing: the single values are relaxed atomics and the per-position arrays
// CValueArray, so the collector's own readers (the history, tests that watch
// a run) get each value whole even while a round writes.

#include "engine/history.h"
#include "engine/roundsnapshot.h"
#include "engine/types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Per-position values of one resource list (processors, disks, adapters or
// processes); position 0 is the aggregate where the list has one.
//
// Each array carries a small mutex of its own rather than being a bare array
// of atomics: the collector resizes its arrays whenever it rebuilds a list
// (the resource lists at every connection, the process values at every round)
// while other threads go on reading, so a resize must exclude every element
// access. The lock is held only for one element or one copy, never across a
// call out, so neither side can stall the other for long.
class CValueArray {
public:
    CValueArray() = default;
    CValueArray(const CValueArray&) = delete;
    CValueArray& operator=(const CValueArray&) = delete;

    std::size_t GetSize() const;
    // 0 beyond the size.
    std::uint64_t Get(std::size_t position) const;
    // Both ignored beyond the size.
    void Set(std::size_t position, std::uint64_t value);
    void Add(std::size_t position, std::uint64_t value);
    // For running sums: adds a known value, or counts a round in which the
    // value was unknown (counters::kUnknownValue). Ignored beyond the size.
    void AddSample(std::size_t position, std::uint64_t value);
    // Rounds AddSample counted as unknown at the position; 0 beyond the size.
    std::uint32_t GetUnknownRounds(std::size_t position) const;
    // The new size with every value 0 (and no unknown rounds).
    void Resize(std::size_t size);
    // Every value 0 and no unknown rounds; the size stays.
    void Zero();
    // Every value counters::kUnknownValue; the size stays.
    void SetUnknown();
    // Consistent copy of all values.
    std::vector<std::uint64_t> GetValues() const;
    // Consistent copy of all values with their unknown rounds.
    CSampleSums GetSums() const;
    // Replaces all values at once; the size becomes values.size() and no
    // round counts as unknown.
    void SetValues(std::vector<std::uint64_t> values);

private:
    mutable std::mutex m_lock;
    std::vector<std::uint64_t> m_values;
    std::vector<std::uint32_t> m_unknownRounds; // same size as m_values
};

class CHostValues {
public:
    CHostValues() = default;
    CHostValues(const CHostValues&) = delete;
    CHostValues& operator=(const CHostValues&) = delete;

    // --- current values (units: see CounterType) ---
    CValueArray m_aCpuLoad;                     // percent, per processor position
    std::atomic<std::uint64_t> m_nProcesses{0}; // count
    std::atomic<std::uint64_t> m_nThreads{0};   // count
    CValueArray m_aDiskRead;                    // bytes/s, per disk position
    CValueArray m_aDiskReadTime;                // percent of time reading
    CValueArray m_aDiskWrite;                   // bytes/s
    CValueArray m_aDiskWriteTime;               // percent of time writing
    CValueArray m_aDiskFreeMB;                  // megabytes
    CValueArray m_aDiskFreePercent;             // percent free
    std::atomic<std::uint64_t> m_nMemUsed{0};   // bytes
    std::atomic<std::uint64_t> m_nPagesPerSec{0};
    std::atomic<std::uint64_t> m_nPagefile{0}; // percent
    CValueArray m_aNetReceive;                 // bytes/s, per network position
    CValueArray m_aNetSend;                    // bytes/s
    CValueArray m_aNetLink;                    // bits/s
    std::atomic<std::uint64_t> m_nUpTime{0};   // seconds
    CValueArray m_aProcessValues;              // selected process column, per process

    // The values of past rounds (the collector records each completed round).
    CHostHistory m_history;

    // --- running sums since the last reset (same shapes and units) ---
    // Rounds in which a value was unknown are not added but counted (the
    // arrays' GetUnknownRounds, the m_n...Unknown counts below).
    CValueArray m_aAvgCpuLoad;
    std::atomic<std::uint64_t> m_nAvgProcesses{0};
    std::atomic<std::uint64_t> m_nAvgThreads{0};
    CValueArray m_aAvgDiskRead;
    CValueArray m_aAvgDiskReadTime;
    CValueArray m_aAvgDiskWrite;
    CValueArray m_aAvgDiskWriteTime;
    CValueArray m_aAvgDiskFreeMB;
    CValueArray m_aAvgDiskFreePercent;
    std::atomic<std::uint64_t> m_nAvgMemUsed{0};
    std::atomic<std::uint64_t> m_nAvgPagesPerSec{0};
    std::atomic<std::uint64_t> m_nAvgPagefile{0};
    CValueArray m_aAvgNetReceive;
    CValueArray m_aAvgNetSend;
    std::atomic<std::uint32_t> m_nAvgProcessesUnknown{0};
    std::atomic<std::uint32_t> m_nAvgThreadsUnknown{0};
    std::atomic<std::uint32_t> m_nAvgMemUsedUnknown{0};
    std::atomic<std::uint32_t> m_nAvgPagesPerSecUnknown{0};
    std::atomic<std::uint32_t> m_nAvgPagefileUnknown{0};

    // Completed rounds since the last reset; 1 after the first round.
    std::atomic<std::uint32_t> m_nSampleCount{1};
    // When the sums were last reset (seconds since 1970); 0 before that.
    std::atomic<std::int64_t> m_tAverageStart{0};
    // Reset the sums at the start of the next round.
    std::atomic<bool> m_bResetAverage{true};

    // English counter index of the process column that m_aProcessValues holds
    // (6, 28, 178, ...); 0 before the first process round.
    std::atomic<std::uint32_t> m_nCounterIndexInUse{0};

    // Qualify the resource lists: cleared when LogicalDisk (free space) or
    // Network Interface cannot be listed; never set again.
    std::atomic<bool> m_bDiskFreeAvailable{true};
    std::atomic<bool> m_bNetworkAvailable{true};

    // A copy of every value (process names and IDs left empty: the
    // collector adds them from its process list). Whole only while no round
    // writes the values, i.e. on the collector's own work items.
    CRoundSnapshot MakeSnapshot() const;
};
