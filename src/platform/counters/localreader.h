#pragma once

// What the readers of this computer's counters share (one reader per area:
// cpureader, memoryreader, diskreader, networkreader, processreader): the
// folder they read under, the clocks, how a sample is set, and how an
// instance is found in a table that only grows.
//
// Readers are used by one thread at a time, the provider's.

#include "platform/counters/provider.h"

#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace counters::local {

// The slot of an object's _Total instance in a cookie.
inline constexpr std::uint32_t kTotal = 0xFFFFFFFFu;
inline constexpr std::uint64_t kNsPerSecond = 1000000000ull;
inline constexpr const char* kTotalName = "_Total";

// The folder holding proc/ and sys/ ("/" but for snapshots of them).
class CRootFolder {
public:
    explicit CRootFolder(std::string root) : m_root(std::move(root)) {}

    // A path under the root folder; relative is given without the leading '/'.
    std::string PathOf(std::string_view relative) const
    {
        std::string path = m_root;
        if (path.empty() || path.back() != '/')
            path += '/';
        path += relative;
        return path;
    }

private:
    std::string m_root;
};

inline std::uint64_t ClockNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSecond +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

inline std::uint64_t BootSeconds()
{
    return ClockNs(CLOCK_BOOTTIME) / kNsPerSecond;
}

inline void SetInstant(ProviderCounter& c, std::uint64_t value)
{
    c.sample = RawSample{value, 0, 1, CS_SUCCESS};
}
inline void SetRate(ProviderCounter& c, std::uint64_t value, std::uint64_t nowNs)
{
    c.sample = RawSample{value, nowNs, kNsPerSecond, CS_SUCCESS};
}
inline void SetShare(ProviderCounter& c, std::uint64_t value, std::uint64_t base)
{
    c.sample = RawSample{value, base, 1, CS_SUCCESS};
}
inline void SetMissing(ProviderCounter& c)
{
    c.sample = RawSample{0, 0, 1, CS_INVALID_DATA};
}

// Instance tables only grow, so a cookie's slot keeps naming the same
// instance; a record's present says whether the last listing still saw it.
// Finds the present record named name, listing first when the table was
// never listed and once more when the name is missing (it may have appeared
// since the last listing).
template <typename Table, typename NameOf, typename Refresh>
bool FindPresent(const Table& table, bool listed, const std::string& name, NameOf nameOf,
                 Refresh refresh, std::uint32_t& slot)
{
    if (!listed)
        refresh();
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i].present && nameOf(table[i]) == name) {
                slot = static_cast<std::uint32_t>(i);
                return true;
            }
        }
        if (pass == 0)
            refresh();
    }
    return false;
}

} // namespace counters::local
