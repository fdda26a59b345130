#pragma once

// The English counter-name table: the object and counter indexes the
// collector asks for, with the arithmetic each counter needs. Every provider
// serves these names.

#include "platform/counters/provider.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace counters {

// Object indexes.
inline constexpr std::uint32_t kObjSystem = 2;
inline constexpr std::uint32_t kObjMemory = 4;
inline constexpr std::uint32_t kObjProcess = 230;
inline constexpr std::uint32_t kObjPhysicalDisk = 234;
inline constexpr std::uint32_t kObjLogicalDisk = 236;
inline constexpr std::uint32_t kObjProcessor = 238;
inline constexpr std::uint32_t kObjObjects = 260;
inline constexpr std::uint32_t kObjNetworkInterface = 510;
inline constexpr std::uint32_t kObjPagingFile = 700;

// Counter indexes.
inline constexpr std::uint32_t kCtrProcessorTime = 6;
inline constexpr std::uint32_t kCtrCommittedBytes = 26;
inline constexpr std::uint32_t kCtrPageFaults = 28;
inline constexpr std::uint32_t kCtrPages = 40;
inline constexpr std::uint32_t kCtrWorkingSetPeak = 178;
inline constexpr std::uint32_t kCtrWorkingSet = 180;
inline constexpr std::uint32_t kCtrPageFileBytes = 184;
inline constexpr std::uint32_t kCtrDiskReadTime = 202;
inline constexpr std::uint32_t kCtrDiskWriteTime = 204;
inline constexpr std::uint32_t kCtrDiskReadBytes = 220;
inline constexpr std::uint32_t kCtrDiskWriteBytes = 222;
inline constexpr std::uint32_t kCtrProcesses = 248;
inline constexpr std::uint32_t kCtrThreads = 250;
inline constexpr std::uint32_t kCtrBytesReceived = 264;
inline constexpr std::uint32_t kCtrFreeSpace = 408;
inline constexpr std::uint32_t kCtrFreeMegabytes = 410;
inline constexpr std::uint32_t kCtrBytesSent = 506;
inline constexpr std::uint32_t kCtrCurrentBandwidth = 520;
inline constexpr std::uint32_t kCtrSystemUpTime = 674;
inline constexpr std::uint32_t kCtrThreadCount = 680;
inline constexpr std::uint32_t kCtrPriorityBase = 682;
inline constexpr std::uint32_t kCtrElapsedTime = 684;
inline constexpr std::uint32_t kCtrUsage = 702;
inline constexpr std::uint32_t kCtrIdProcess = 784;
inline constexpr std::uint32_t kCtrIoReadBytes = 1420;
inline constexpr std::uint32_t kCtrIoWriteBytes = 1422;
inline constexpr std::uint32_t kCtrIoDataBytes = 1424;

struct NameEntry {
    std::uint32_t index;
    const char* name;
};
// Every entry, in ascending index order.
std::span<const NameEntry> NameTable();

// How a counter of the table is computed: rates for the "/sec" counters,
// percent of time for processor and disk time, the rest as sampled.
// Unknown indexes are Instant.
CounterKind CatalogueKind(std::uint32_t counterIndex);

// Case-insensitive ASCII comparison, as counter paths compare names.
bool SameName(std::string_view a, std::string_view b);

} // namespace counters
