#pragma once

// In-memory history of the values of one host: every value of every resource
// position, as 1-second samples for a short span (15 minutes by default) and
// as 1-minute min/avg/max for a long one (24 hours by default). A restart
// loses it; the report log is the long-term store.
//
// Writing: the host's collector records each completed round at once
// (Record), one writer per host. Reading: any thread (the windows) copies a
// series out (GetSeconds, GetMinutes). A small mutex per host covers both; it
// is held for one round or one copy only.
//
// Unknown values (counters::kUnknownValue) are gaps, never zeros: a second
// whose value was unknown reads back unknown, and a minute with no known
// value is a gap (its min/avg/max unknown); minutes average their known
// seconds only. A second without a round (longer query intervals, a host not
// collecting) has no sample at all and is left out of GetSeconds.
//
// Storage is compact so a host fits in about 6 KB per series: a second takes
// 2 bytes (exact below 2048, otherwise within 1/1024 of the value), a minute 3
// bytes (the average exact below 64, otherwise within 1/64; the minimum within
// 1/31 of the average; the maximum within about 2 % of itself).

#include "engine/types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace history {

// The values kept, one series per value and resource position (0: the
// aggregate where the resource has one).
enum Value : std::uint8_t {
    HV_LOAD = 0,     // percent, per processor
    HV_PROCESSES,    // count
    HV_THREADS,      // count
    HV_READ,         // bytes/s, per disk
    HV_READ_TIME,    // percent of time reading
    HV_WRITE,        // bytes/s
    HV_WRITE_TIME,   // percent of time writing
    HV_FREE_MB,      // megabytes free
    HV_FREE_PERCENT, // percent free
    HV_USED,         // bytes of memory in use
    HV_PAGES,        // pages/s
    HV_PAGEFILE,     // percent
    HV_RECEIVE,      // bytes/s, per adapter
    HV_SEND,         // bytes/s
    HV_LINK,         // bits/s
};
inline constexpr int kValueCount = 15;

// The series that keeps a counter's values (Free: the megabytes).
Value ValueOf(CounterType counter);

// The most a host keeps: a day of 1-second samples, 31 days of minutes.
inline constexpr std::uint32_t kMaxHistorySeconds = 86400;
inline constexpr std::uint32_t kMaxHistoryMinutes = 44640;

struct Retention {
    std::uint32_t m_nSeconds = 900;  // 1-second samples kept (1..kMaxHistorySeconds)
    std::uint32_t m_nMinutes = 1440; // 1-minute min/avg/max kept (1..kMaxHistoryMinutes)
    bool operator==(const Retention&) const = default;
};

// One value of a round.
struct Entry {
    Value value;
    std::uint32_t position;
    std::uint64_t sample; // counters::kUnknownValue when unknown
};

struct SecondSample {
    std::int64_t time;   // seconds since 1970
    std::uint64_t value; // counters::kUnknownValue: a gap
};

struct MinuteSample {
    std::int64_t time; // start of the minute, seconds since 1970
    // All three counters::kUnknownValue for a minute without a known value.
    std::uint64_t min;
    std::uint64_t avg;
    std::uint64_t max;
};

// The compact codes, exposed for the tests.
std::uint16_t EncodeSecond(std::uint64_t value);
std::uint64_t DecodeSecond(std::uint16_t code);

} // namespace history

class CHostHistory {
public:
    explicit CHostHistory(history::Retention retention = {});
    CHostHistory(const CHostHistory&) = delete;
    CHostHistory& operator=(const CHostHistory&) = delete;

    // A different retention drops what is kept; the same one does nothing.
    void SetRetention(history::Retention retention);
    history::Retention GetRetention() const;

    // The values of the round that completed at second `time`. A round at or
    // before the last recorded second is ignored (a clock set back starts to
    // count again once it passes that second). Positions beyond 4095 are
    // ignored.
    void Record(std::int64_t time, std::span<const history::Entry> entries);

    // Samples with from <= time <= to that are still kept, oldest first.
    std::vector<history::SecondSample> GetSeconds(history::Value value, std::uint32_t position,
                                                  std::int64_t from, std::int64_t to) const;
    // Completed minutes starting in from..to that are still kept, oldest
    // first, gaps included (the minute in progress is not).
    std::vector<history::MinuteSample> GetMinutes(history::Value value, std::uint32_t position,
                                                  std::int64_t from, std::int64_t to) const;

    // The last recorded second; 0 before the first round.
    std::int64_t GetLastTime() const;
    // Bytes held (rings, accumulators and index).
    std::size_t GetMemoryBytes() const;
    // Drops everything.
    void Clear();

private:
    // The rings are kept in blocks allocated at their first value, so a host
    // that has just connected holds little.
    struct Series {
        std::vector<std::unique_ptr<std::uint16_t[]>> seconds; // ring by time % retention
        std::vector<std::unique_ptr<std::uint8_t[]>> minutes;  // by minute, 3 bytes each
        // The minute in progress: known samples only.
        double sum = 0;
        std::uint64_t min = 0;
        std::uint64_t max = 0;
        std::uint32_t count = 0;
    };
    Series* FindSeries(history::Value value, std::uint32_t position) const;
    Series& GetSeries(history::Value value, std::uint32_t position);
    void AdvanceTo(std::int64_t time);
    void CloseMinute(Series& series, std::int64_t minute);
    void ClearLocked();

    mutable std::mutex m_lock;
    history::Retention m_retention;
    std::int64_t m_tLast = 0;        // last recorded second; 0: none
    std::int64_t m_nMinute = 0;      // minute in progress (time / 60)
    std::int64_t m_nFirstMinute = 0; // first minute that was in progress
    std::vector<Series> m_series;
    // Series number + 1 per value and position; 0: none yet.
    std::vector<std::uint16_t> m_index[history::kValueCount];
};
