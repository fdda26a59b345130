/*
 * Stores one host's values in two rings per series, behind one mutex: 2-byte float codes per
 * second, and 3-byte min/avg/max cells per minute. Record first calls AdvanceTo, which closes
 * finished minutes into the minute rings and marks skipped seconds empty. It then writes each
 * entry's second code and adds known samples to the series' minute accumulator. Series are created
 * on first use and found through a per-value index. GetSeconds and GetMinutes clip the asked range
 * to what the rings still hold and decode the codes.
 */
#include "engine/history.h"

#include "platform/counters/counters.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace history {

Value ValueOf(CounterType counter)
{
    switch (counter) {
    case CT_LOAD:
        return HV_LOAD;
    case CT_PROCESSES:
        return HV_PROCESSES;
    case CT_THREADS:
        return HV_THREADS;
    case CT_READ:
        return HV_READ;
    case CT_WRITE:
        return HV_WRITE;
    case CT_FREE:
        return HV_FREE_MB;
    case CT_USED:
        return HV_USED;
    case CT_PAGES:
        return HV_PAGES;
    case CT_PAGEFILE:
        return HV_PAGEFILE;
    case CT_RECEIVE:
        return HV_RECEIVE;
    case CT_SEND:
        return HV_SEND;
    case CT_LINK:
        return HV_LINK;
    }
    return HV_LOAD;
}

namespace {

// Both markers lie above every value code. A 64-bit value gets an exponent field of at most 55 in
// the 10-bit form, so its code stays below 57344.
constexpr std::uint16_t kSecondUnknown = 0xFFFF;
constexpr std::uint16_t kSecondNone = 0xFFFE; // no round in that second
// This is also the average field of an empty minute. A 64-bit average gets an exponent field of at
// most 59 in the 6-bit form, so a real average code stays below 3840.
constexpr std::uint32_t kAvgGap = 0xFFF;
constexpr std::uint32_t kMaxPositions = 4096;
constexpr std::size_t kMinuteBytes = 3;
constexpr std::size_t kSecondBlock = 300; // slots per block
constexpr std::size_t kMinuteBlock = 240;

// A small float: values below 2^mantissaBits exact, others rounded to
// mantissaBits significant bits, the exponent above them.
template <int mantissaBits> std::uint32_t EncodeFloat(std::uint64_t value)
{
    constexpr std::uint64_t limit = std::uint64_t{1} << mantissaBits;
    if (value < limit)
        return static_cast<std::uint32_t>(value);
    // shift drops the bits below the top mantissaBits + 1. With 10 bits, 3000 (12 bits wide) has
    // shift 1 and mantissa 1500, giving code (2 << 10) | 476 = 2524, which decodes to 1500 << 1 =
    // 3000.
    int shift = static_cast<int>(std::bit_width(value)) - (mantissaBits + 1);
    // Rounded to nearest; a carry into the next bit moves the exponent up.
    std::uint64_t mantissa = value;
    if (shift > 0)
        mantissa = (value >> shift) + ((value >> (shift - 1)) & 1U);
    // Rounding 4095 gives 2047 + 1 = 2048, one bit too wide, so it becomes 1024 with shift 2: code
    // 3072, which decodes to 4096.
    if (mantissa >= 2 * limit) {
        mantissa >>= 1;
        ++shift;
    }
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(shift + 1) << mantissaBits) |
                                      (mantissa - limit));
}

template <int mantissaBits> std::uint64_t DecodeFloat(std::uint32_t code)
{
    constexpr std::uint64_t limit = std::uint64_t{1} << mantissaBits;
    const std::uint32_t exponent = code >> mantissaBits;
    if (exponent == 0)
        return code;
    const std::uint64_t mantissa = (code & (limit - 1)) + limit;
    const std::uint32_t shift = exponent - 1;
    // The mantissa has mantissaBits + 1 bits, so a shift that would push it past 64 bits decodes
    // to the saturated value instead.
    if (shift + mantissaBits + 1 > 64)
        return counters::kUnknownValue - 1; // saturates like an absurd rate
    return mantissa << shift;
}

std::uint64_t Scale(std::uint64_t value, double factor)
{
    const double scaled = std::round(static_cast<double>(value) * factor);
    // Converting a double at or above 2^64 to uint64 is undefined behaviour, so such results
    // saturate.
    if (scaled >= 18446744073709549568.0) // largest double below 2^64
        return counters::kUnknownValue - 1;
    return static_cast<std::uint64_t>(scaled);
}

} // namespace

std::uint16_t EncodeSecond(std::uint64_t value)
{
    if (counters::IsUnknownValue(value))
        return kSecondUnknown;
    return static_cast<std::uint16_t>(EncodeFloat<10>(value));
}

std::uint64_t DecodeSecond(std::uint16_t code)
{
    if (code == kSecondUnknown || code == kSecondNone)
        return counters::kUnknownValue;
    return DecodeFloat<10>(code);
}

} // namespace history

using namespace history;

CHostHistory::CHostHistory(Retention retention) : m_retention(retention)
{
    // A minimum of 1 keeps Slot from taking a remainder by zero.
    m_retention.m_nSeconds =
        std::clamp<std::uint32_t>(m_retention.m_nSeconds, 1, kMaxHistorySeconds);
    m_retention.m_nMinutes =
        std::clamp<std::uint32_t>(m_retention.m_nMinutes, 1, kMaxHistoryMinutes);
}

void CHostHistory::SetRetention(Retention retention)
{
    retention.m_nSeconds = std::clamp<std::uint32_t>(retention.m_nSeconds, 1, kMaxHistorySeconds);
    retention.m_nMinutes = std::clamp<std::uint32_t>(retention.m_nMinutes, 1, kMaxHistoryMinutes);
    std::lock_guard guard(m_lock);
    if (retention == m_retention)
        return;
    m_retention = retention;
    // Slots are time modulo the retention, so samples already kept would map to wrong slots under
    // the new sizes; everything is dropped instead.
    ClearLocked();
}

Retention CHostHistory::GetRetention() const
{
    std::lock_guard guard(m_lock);
    return m_retention;
}

void CHostHistory::Clear()
{
    std::lock_guard guard(m_lock);
    ClearLocked();
}

void CHostHistory::ClearLocked()
{
    m_series.clear();
    for (auto& index : m_index)
        index.clear();
    m_tLast = 0;
    m_nMinute = 0;
    m_nFirstMinute = 0;
}

CHostHistory::Series* CHostHistory::FindSeries(Value value, std::uint32_t position) const
{
    if (static_cast<int>(value) >= kValueCount)
        return nullptr;
    const auto& index = m_index[value];
    if (position >= index.size() || index[position] == 0)
        return nullptr;
    return const_cast<Series*>(&m_series[index[position] - 1U]);
}

CHostHistory::Series& CHostHistory::GetSeries(Value value, std::uint32_t position)
{
    auto& index = m_index[value];
    if (position >= index.size())
        index.resize(position + 1U, 0);
    if (index[position] == 0) {
        // emplace_back may move every Series, so a reference from an earlier GetSeries call
        // becomes invalid after a call that adds a series. Record uses each reference only for its
        // own entry. The blocks themselves live on the heap and stay put.
        Series& series = m_series.emplace_back();
        // Block counts round up. 900 seconds need 3 blocks of 300 two-byte codes (1800 bytes), and
        // 1440 minutes need 6 blocks of 240 three-byte cells (4320 bytes).
        series.seconds.resize((m_retention.m_nSeconds + kSecondBlock - 1) / kSecondBlock);
        series.minutes.resize((m_retention.m_nMinutes + kMinuteBlock - 1) / kMinuteBlock);
        index[position] = static_cast<std::uint16_t>(m_series.size());
    }
    return m_series[index[position] - 1U];
}

namespace {

std::size_t Slot(std::int64_t time, std::uint32_t size)
{
    const std::int64_t n = size;
    // The C++ remainder keeps the sign of the dividend, so adding n and reducing again maps
    // negatives into 0..n-1: time -1 with n = 900 gives 899.
    return static_cast<std::size_t>(((time % n) + n) % n);
}

std::uint16_t GetSecond(const std::vector<std::unique_ptr<std::uint16_t[]>>& ring, std::size_t slot)
{
    const auto& block = ring[slot / kSecondBlock];
    return block ? block[slot % kSecondBlock] : kSecondNone;
}

void SetSecond(std::vector<std::unique_ptr<std::uint16_t[]>>& ring, std::size_t slot,
               std::uint16_t code)
{
    auto& block = ring[slot / kSecondBlock];
    if (!block) {
        // An absent block reads as all kSecondNone, so writing kSecondNone into one need not
        // allocate it.
        if (code == kSecondNone)
            return;
        block = std::make_unique<std::uint16_t[]>(kSecondBlock);
        // make_unique zero-fills the array, so the block is refilled so that unwritten slots read
        // as "no round" rather than the value 0.
        std::fill_n(block.get(), kSecondBlock, kSecondNone);
    }
    block[slot % kSecondBlock] = code;
}

std::uint32_t GetMinute(const std::vector<std::unique_ptr<std::uint8_t[]>>& ring, std::size_t slot)
{
    const auto& block = ring[slot / kMinuteBlock];
    if (!block)
        return kAvgGap;
    const std::uint8_t* at = block.get() + (slot % kMinuteBlock) * kMinuteBytes;
    return at[0] | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16);
}

void SetMinute(std::vector<std::unique_ptr<std::uint8_t[]>>& ring, std::size_t slot,
               std::uint32_t cell)
{
    auto& block = ring[slot / kMinuteBlock];
    if (!block) {
        if ((cell & 0xFFF) == kAvgGap)
            return;
        block = std::make_unique<std::uint8_t[]>(kMinuteBlock * kMinuteBytes);
        for (std::size_t i = 0; i < kMinuteBlock * kMinuteBytes; i += kMinuteBytes) {
            block[i] = kAvgGap & 0xFF;
            block[i + 1] = kAvgGap >> 8;
            block[i + 2] = 0;
        }
    }
    std::uint8_t* at = block.get() + (slot % kMinuteBlock) * kMinuteBytes;
    at[0] = static_cast<std::uint8_t>(cell);
    at[1] = static_cast<std::uint8_t>(cell >> 8);
    at[2] = static_cast<std::uint8_t>(cell >> 16);
}

} // namespace

void CHostHistory::CloseMinute(Series& series, std::int64_t minute)
{
    std::uint32_t avgCode = kAvgGap;
    std::uint32_t minCode = 0;
    std::uint32_t maxCode = 0;
    if (series.count > 0) {
        const double mean = series.sum / series.count;
        const std::uint64_t avg = mean >= 18446744073709549568.0
                                      ? counters::kUnknownValue - 1
                                      : static_cast<std::uint64_t>(std::round(mean));
        avgCode = EncodeFloat<6>(avg);
        const std::uint64_t stored = DecodeFloat<6>(avgCode);
        // An average below one rounds to 0, which is encoded exactly. The maximum is then stored
        // raw, and GetMinutes reads it back as maxCode directly.
        if (stored == 0) {
            // Below one on average: the minimum is 0, the maximum is kept
            // as it is up to 127.
            maxCode = static_cast<std::uint32_t>(std::min<std::uint64_t>(series.max, 127));
        } else {
            const double base = static_cast<double>(stored);
            // The minimum is stored as a fraction of the average in 31 steps. With average 100 and
            // minimum 50, the code is round(15.5) = 16, read back as 100 × 16 / 31 ≈ 52.
            minCode = static_cast<std::uint32_t>(
                std::clamp(std::round(31.0 * static_cast<double>(series.min) / base), 0.0, 31.0));
            const double ratio = static_cast<double>(series.max) / base;
            // The maximum is stored as log2 of its ratio to the average, up to 2^6, in 127 steps.
            // With average 100 and maximum 200, the code is round(127 / 6) = 21, read back as 100
            // × 2^(126/127) ≈ 199.
            maxCode = ratio <= 1.0 ? 0
                                   : static_cast<std::uint32_t>(std::clamp(
                                         std::round(127.0 * std::log2(ratio) / 6.0), 0.0, 127.0));
        }
    }
    // The cell's bits 0-11 hold the average code, bits 12-16 the minimum code and bits 17-23 the
    // maximum code, 24 bits in all.
    const std::uint32_t cell = avgCode | (minCode << 12) | (maxCode << 17);
    SetMinute(series.minutes, Slot(minute, m_retention.m_nMinutes), cell);
    series.sum = 0;
    series.count = 0;
    series.min = 0;
    series.max = 0;
}

void CHostHistory::AdvanceTo(std::int64_t time)
{
    const std::int64_t minute = time >= 0 ? time / 60 : (time - 59) / 60;
    if (m_tLast == 0) {
        m_nMinute = minute;
        m_nFirstMinute = minute;
    } else if (minute != m_nMinute) {
        // Closes the minute in progress, then writes each skipped minute as a gap. For example,
        // with minute 100 in progress and a new time in minute 103, minutes 101 and 102 become
        // gaps. More skipped minutes than the ring holds would only rewrite the same slots, hence
        // the cap.
        const std::int64_t skipped =
            std::min<std::int64_t>(minute - m_nMinute - 1, m_retention.m_nMinutes);
        for (Series& series : m_series) {
            CloseMinute(series, m_nMinute);
            for (std::int64_t m = minute - skipped; m < minute; ++m)
                CloseMinute(series, m); // empty: a gap
        }
        m_nMinute = minute;
    }
    // Seconds since the last round had none; the new one has none until its
    // entries arrive.
    const std::int64_t first =
        m_tLast == 0 ? time : std::max(m_tLast + 1, time - m_retention.m_nSeconds + 1);
    for (Series& series : m_series) {
        for (std::int64_t t = first; t <= time; ++t)
            SetSecond(series.seconds, Slot(t, m_retention.m_nSeconds), kSecondNone);
    }
    m_tLast = time;
}

void CHostHistory::Record(std::int64_t time, std::span<const Entry> entries)
{
    std::lock_guard guard(m_lock);
    // In m_tLast, 0 means "no round yet", so times of 0 or less are rejected.
    if (time <= 0 || (m_tLast != 0 && time <= m_tLast))
        return;
    AdvanceTo(time);
    const std::size_t slot = Slot(time, m_retention.m_nSeconds);
    for (const Entry& entry : entries) {
        if (static_cast<int>(entry.value) >= kValueCount || entry.position >= kMaxPositions)
            continue;
        Series& series = GetSeries(entry.value, entry.position);
        // An unknown sample is still written as kSecondUnknown, so it reads back as unknown rather
        // than missing; it stays out of the minute's statistics.
        SetSecond(series.seconds, slot, EncodeSecond(entry.sample));
        if (counters::IsUnknownValue(entry.sample))
            continue;
        // The first known sample of a minute seeds min and max; otherwise the 0 left by
        // CloseMinute would win every minimum.
        if (series.count == 0) {
            series.min = entry.sample;
            series.max = entry.sample;
        } else {
            series.min = std::min(series.min, entry.sample);
            series.max = std::max(series.max, entry.sample);
        }
        series.sum += static_cast<double>(entry.sample);
        ++series.count;
    }
}

std::vector<SecondSample> CHostHistory::GetSeconds(Value value, std::uint32_t position,
                                                   std::int64_t from, std::int64_t to) const
{
    std::vector<SecondSample> samples;
    std::lock_guard guard(m_lock);
    const Series* series = FindSeries(value, position);
    if (series == nullptr || m_tLast == 0)
        return samples;
    // Only the last m_nSeconds seconds up to m_tLast are in the ring; the slots of older times now
    // hold newer ones.
    from = std::max(from, m_tLast - m_retention.m_nSeconds + 1);
    to = std::min(to, m_tLast);
    if (from <= to)
        samples.reserve(static_cast<std::size_t>(to - from + 1));
    for (std::int64_t t = from; t <= to; ++t) {
        const std::uint16_t code = GetSecond(series->seconds, Slot(t, m_retention.m_nSeconds));
        if (code != kSecondNone)
            samples.push_back({t, DecodeSecond(code)});
    }
    return samples;
}

std::vector<MinuteSample> CHostHistory::GetMinutes(Value value, std::uint32_t position,
                                                   std::int64_t from, std::int64_t to) const
{
    std::vector<MinuteSample> samples;
    std::lock_guard guard(m_lock);
    const Series* series = FindSeries(value, position);
    if (series == nullptr || m_tLast == 0)
        return samples;
    const auto floorMinute = [](std::int64_t t) { return t >= 0 ? t / 60 : (t - 59) / 60; };
    // floorMinute(from + 59) rounds up, so only minutes starting at or after from are included:
    // from 90 gives minute 2, which starts at 120. The other two bounds skip minutes before the
    // first one tracked and minutes already overwritten in the ring.
    const std::int64_t first =
        std::max({floorMinute(from + 59), m_nFirstMinute, m_nMinute - m_retention.m_nMinutes});
    // Minute m_nMinute is still in progress and has no cell yet.
    const std::int64_t last = std::min(floorMinute(to), m_nMinute - 1);
    if (first <= last)
        samples.reserve(static_cast<std::size_t>(last - first + 1));
    for (std::int64_t m = first; m <= last; ++m) {
        const std::uint32_t cell = GetMinute(series->minutes, Slot(m, m_retention.m_nMinutes));
        const std::uint32_t avgCode = cell & 0xFFF;
        MinuteSample sample{m * 60, counters::kUnknownValue, counters::kUnknownValue,
                            counters::kUnknownValue};
        if (avgCode != kAvgGap) {
            const std::uint32_t minCode = (cell >> 12) & 31U;
            const std::uint32_t maxCode = cell >> 17;
            sample.avg = DecodeFloat<6>(avgCode);
            if (sample.avg == 0) {
                sample.min = 0;
                sample.max = maxCode;
            } else {
                sample.min = Scale(sample.avg, minCode / 31.0);
                sample.max = Scale(sample.avg, std::exp2(6.0 * maxCode / 127.0));
            }
        }
        samples.push_back(sample);
    }
    return samples;
}

std::int64_t CHostHistory::GetLastTime() const
{
    std::lock_guard guard(m_lock);
    return m_tLast;
}

std::size_t CHostHistory::GetMemoryBytes() const
{
    std::lock_guard guard(m_lock);
    std::size_t bytes = sizeof(*this) + m_series.capacity() * sizeof(Series);
    for (const Series& series : m_series) {
        bytes += series.seconds.capacity() * sizeof(series.seconds[0]) +
                 series.minutes.capacity() * sizeof(series.minutes[0]);
        for (const auto& block : series.seconds)
            bytes += block ? kSecondBlock * sizeof(std::uint16_t) : 0;
        for (const auto& block : series.minutes)
            bytes += block ? kMinuteBlock * kMinuteBytes : 0;
    }
    for (const auto& index : m_index)
        bytes += index.capacity() * sizeof(std::uint16_t);
    return bytes;
}
