/*
 * Holds the English names of the object and counter indexes, kept sorted by index. EnglishName
 * finds a name by index with a binary search, and EnglishIndex finds an index by name with a
 * case-insensitive linear scan. CatalogueKind tells how each counter's samples are turned into
 * values.
 */
#include "platform/counters/nametable.h"

#include <algorithm>
#include <array>
#include <string>

namespace counters {

namespace {

// Entries must stay in strictly ascending index order. If the array size is larger than the number
// of entries, the extra entries are zero-filled, an index of 0 follows a larger one, and the
// static_assert below fails.
constexpr std::array<NameEntry, 36> kTable{{
    {kObjSystem, "System"},
    {kObjMemory, "Memory"},
    {kCtrProcessorTime, "% Processor Time"},
    {kCtrCommittedBytes, "Committed Bytes"},
    {kCtrPageFaults, "Page Faults/sec"},
    {kCtrPages, "Pages/sec"},
    {kCtrWorkingSetPeak, "Working Set Peak"},
    {kCtrWorkingSet, "Working Set"},
    {kCtrPageFileBytes, "Page File Bytes"},
    {kCtrDiskReadTime, "% Disk Read Time"},
    {kCtrDiskWriteTime, "% Disk Write Time"},
    {kCtrDiskReadBytes, "Disk Read Bytes/sec"},
    {kCtrDiskWriteBytes, "Disk Write Bytes/sec"},
    {kObjProcess, "Process"},
    {kObjPhysicalDisk, "PhysicalDisk"},
    {kObjLogicalDisk, "LogicalDisk"},
    {kObjProcessor, "Processor"},
    {kCtrProcesses, "Processes"},
    {kCtrThreads, "Threads"},
    {kObjObjects, "Objects"},
    {kCtrBytesReceived, "Bytes Received/sec"},
    {kCtrFreeSpace, "% Free Space"},
    {kCtrFreeMegabytes, "Free Megabytes"},
    {kCtrBytesSent, "Bytes Sent/sec"},
    {kObjNetworkInterface, "Network Interface"},
    {kCtrCurrentBandwidth, "Current Bandwidth"},
    {kCtrSystemUpTime, "System Up Time"},
    {kCtrThreadCount, "Thread Count"},
    {kCtrPriorityBase, "Priority Base"},
    {kCtrElapsedTime, "Elapsed Time"},
    {kObjPagingFile, "Paging File"},
    {kCtrUsage, "% Usage"},
    {kCtrIdProcess, "ID Process"},
    {kCtrIoReadBytes, "IO Read Bytes/sec"},
    {kCtrIoWriteBytes, "IO Write Bytes/sec"},
    {kCtrIoDataBytes, "IO Data Bytes/sec"},
}};

constexpr bool Ascending()
{
    for (std::size_t i = 1; i < kTable.size(); ++i) {
        // Using >= also rejects a duplicate index.
        if (kTable[i - 1].index >= kTable[i].index)
            return false;
    }
    return true;
}
static_assert(Ascending(), "the name table is searched by binary search");

char Lower(char c)
{
    // ASCII only; other bytes compare unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::span<const NameEntry> NameTable()
{
    return kTable;
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

const char* EnglishName(std::uint32_t index)
{
    // lower_bound gives the first entry whose index is not below the one sought. Asking for 27
    // lands on 28 (Page Faults/sec), and the equality test then rejects it, giving nullptr.
    const auto it =
        std::lower_bound(kTable.begin(), kTable.end(), index,
                         [](const NameEntry& e, std::uint32_t i) { return e.index < i; });
    return (it != kTable.end() && it->index == index) ? it->name : nullptr;
}

std::uint32_t EnglishIndex(const std::string& name)
{
    // A linear scan, since the table is sorted by index and not by name. No match gives 0, which
    // no entry uses, because the smallest index is 2.
    for (const NameEntry& e : kTable) {
        if (SameName(e.name, name))
            return e.index;
    }
    return 0;
}

CounterKind CatalogueKind(std::uint32_t counterIndex)
{
    // Counters not listed here, such as Working Set, and object indexes all fall through to
    // Instant.
    switch (counterIndex) {
    case kCtrProcessorTime:
    case kCtrDiskReadTime:
    case kCtrDiskWriteTime:
        return CounterKind::PercentTime;
    case kCtrPageFaults:
    case kCtrPages:
    case kCtrDiskReadBytes:
    case kCtrDiskWriteBytes:
    case kCtrBytesReceived:
    case kCtrBytesSent:
    case kCtrIoReadBytes:
    case kCtrIoWriteBytes:
    case kCtrIoDataBytes:
        return CounterKind::RatePerSec;
    default:
        return CounterKind::Instant;
    }
}

} // namespace counters
