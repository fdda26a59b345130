/*
 * Lists the objects served by the providers that read a machine's own figures, each with its
 * name-table index, whether it has instances, and up to twelve counter indexes. An object or
 * counter is looked up by its English name. A query's counter is named by a 64-bit cookie that
 * packs the object tag, the counter index and the instance slot; the three accessors take it apart
 * again.
 */
#pragma once

// The objects and counters the providers that read a machine's own figures
// (this computer's /proc, an exporter's scrape) serve, and the cookies that
// tie a query's counter back to its object, counter and instance slot.

#include "platform/counters/counters.h"
#include "platform/counters/nametable.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace counters::catalogue {

// The objects served; the tag is kept in the top byte of a cookie.
enum ObjectTag : std::uint8_t {
    OT_SYSTEM = 1,
    OT_OBJECTS,
    OT_MEMORY,
    OT_PAGING,
    OT_PROCESSOR,
    OT_LOGICAL,
    OT_PHYSICAL,
    OT_NETWORK,
    OT_PROCESS,
};

// One served object; counters holds name-table indexes, with any unused trailing entries left 0.
struct ObjectDef {
    ObjectTag tag;
    std::uint32_t index;
    bool hasInstances;
    std::array<std::uint32_t, 12> counters; // 0-terminated when shorter
};

inline constexpr std::array<ObjectDef, 9> kObjects{{
    {OT_SYSTEM, kObjSystem, false, {kCtrProcesses, kCtrThreads, kCtrSystemUpTime}},
    {OT_OBJECTS, kObjObjects, false, {kCtrProcesses, kCtrThreads}},
    {OT_MEMORY, kObjMemory, false, {kCtrCommittedBytes, kCtrPages}},
    {OT_PAGING, kObjPagingFile, true, {kCtrUsage}},
    {OT_PROCESSOR, kObjProcessor, true, {kCtrProcessorTime}},
    {OT_LOGICAL,
     kObjLogicalDisk,
     true,
     {kCtrFreeSpace, kCtrFreeMegabytes, kCtrDiskReadBytes, kCtrDiskWriteBytes, kCtrDiskReadTime,
      kCtrDiskWriteTime}},
    {OT_PHYSICAL,
     kObjPhysicalDisk,
     true,
     {kCtrDiskReadBytes, kCtrDiskWriteBytes, kCtrDiskReadTime, kCtrDiskWriteTime}},
    {OT_NETWORK,
     kObjNetworkInterface,
     true,
     {kCtrBytesReceived, kCtrBytesSent, kCtrCurrentBandwidth}},
    {OT_PROCESS,
     kObjProcess,
     true,
     {kCtrProcessorTime, kCtrPageFaults, kCtrWorkingSetPeak, kCtrWorkingSet, kCtrPageFileBytes,
      kCtrThreadCount, kCtrPriorityBase, kCtrElapsedTime, kCtrIdProcess, kCtrIoReadBytes,
      kCtrIoWriteBytes, kCtrIoDataBytes}},
}};

// Compares each object's English name with SameName and returns the first match in table order, or
// null. The names are looked up once, on the first call, and kept in a function-local static.
inline const ObjectDef* FindObject(const std::string& name)
{
    static const auto names = [] {
        std::array<std::string_view, kObjects.size()> list{};
        for (std::size_t i = 0; i < kObjects.size(); ++i)
            list[i] = EnglishName(kObjects[i].index);
        return list;
    }();
    for (std::size_t i = 0; i < kObjects.size(); ++i) {
        if (SameName(names[i], name))
            return &kObjects[i];
    }
    return nullptr;
}

inline std::uint32_t FindCounter(const ObjectDef& def, const std::string& name)
{
    // All twelve entries are scanned and the 0 padding is skipped. 0 is returned when no counter
    // matches, so 0 also means not found.
    for (std::uint32_t index : def.counters) {
        if (index != 0 && SameName(EnglishName(index), name))
            return index;
    }
    return 0;
}

// The tag goes in bits 56 to 63, the counter index starts at bit 32, and the slot fills the low 32
// bits. Cookie(OT_MEMORY, 26, 5) gives 0x0300001A00000005, from which TagOf reads 3, CounterOf 26
// and SlotOf 5.
inline std::uint64_t Cookie(ObjectTag tag, std::uint32_t counter, std::uint32_t slot)
{
    return (static_cast<std::uint64_t>(tag) << 56) | (static_cast<std::uint64_t>(counter) << 32) |
           slot;
}
inline ObjectTag TagOf(std::uint64_t cookie)
{
    return static_cast<ObjectTag>(cookie >> 56);
}
inline std::uint32_t CounterOf(std::uint64_t cookie)
{
    // Only 24 bits are read, which keeps the tag byte out of the counter index.
    return static_cast<std::uint32_t>((cookie >> 32) & 0xFFFFFFu);
}
inline std::uint32_t SlotOf(std::uint64_t cookie)
{
    return static_cast<std::uint32_t>(cookie);
}

} // namespace counters::catalogue
