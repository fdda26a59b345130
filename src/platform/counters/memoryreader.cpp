/*
 * Serves the Memory and Paging File counters from /proc/meminfo, /proc/vmstat and /proc/swaps.
 * RefreshSwaps keeps a table of swap-area names that only grows, so a slot found by FindSwap keeps
 * naming the same area. Read loads only the sources a collection asks for, and MemoryValue and
 * PagingValue then turn that last reading into samples, so Read must run before them in each
 * collection.
 */
#include "platform/counters/memoryreader.h"

#include "platform/counters/nametable.h"

#include <algorithm>

namespace counters::local {

namespace {

// Returns 0 for an empty whole and caps at 100, so part 300 of whole 1200 gives 25.
std::uint64_t Percent(std::uint64_t part, std::uint64_t whole)
{
    if (whole == 0)
        return 0;
    return part >= whole ? 100 : part * 100 / whole;
}

} // namespace

CMemoryReader::CMemoryReader(const CRootFolder& root)
    : m_memFile(root.PathOf("proc/meminfo"), true), m_vmFile(root.PathOf("proc/vmstat"), false),
      m_swapsFile(root.PathOf("proc/swaps"), false)
{
}

bool CMemoryReader::ReadSwaps()
{
    if (!m_swapsFile.Read(m_swapsText))
        return false;
    procfs::ParseSwaps(m_swapsText.Text(), m_swapStats);
    return true;
}

void CMemoryReader::RefreshSwaps()
{
    // Set before reading, so FindPresent does not list again even when /proc/swaps cannot be read.
    m_swapsListed = true;
    std::vector<std::string> names;
    if (ReadSwaps()) {
        for (const procfs::SwapEntry& s : m_swapStats)
            names.push_back(s.name);
    }
    // Records are never removed, only marked absent, so the slots in existing cookies stay valid.
    for (SwapRec& rec : m_swaps)
        rec.present = false;
    for (const std::string& name : names) {
        auto it = std::find_if(m_swaps.begin(), m_swaps.end(),
                               [&](const SwapRec& r) { return r.name == name; });
        if (it == m_swaps.end())
            m_swaps.push_back(SwapRec{name, true});
        else
            it->present = true;
    }
}

void CMemoryReader::ListSwaps(std::vector<std::string>& instances)
{
    RefreshSwaps();
    for (const SwapRec& rec : m_swaps) {
        if (rec.present)
            instances.push_back(rec.name);
    }
}

bool CMemoryReader::FindSwap(const std::string& name, std::uint32_t& slot)
{
    return FindPresent(
        m_swaps, m_swapsListed, name, [](const SwapRec& r) -> const std::string& { return r.name; },
        [this] { RefreshSwaps(); }, slot);
}

void CMemoryReader::Read(bool memInfo, bool vmStat, bool swaps)
{
    if (memInfo)
        m_mem =
            m_memFile.Read(m_memText) ? procfs::ParseMemInfo(m_memText.Text()) : procfs::MemInfo{};
    if (vmStat)
        m_vm = m_vmFile.Read(m_vmText) ? procfs::ParseVmStat(m_vmText.Text()) : procfs::VmStat{};
    // Clearing the stats means every per-area lookup in PagingValue finds no match and reads as
    // missing.
    if (swaps && !ReadSwaps())
        m_swapStats.clear();
}

void CMemoryReader::MemoryValue(ProviderCounter& c, std::uint32_t counter,
                                std::uint64_t nowNs) const
{
    if (counter == kCtrCommittedBytes) {
        std::uint64_t used = 0;
        SetInstant(c, procfs::MemoryInUse(m_mem, used) ? used : kUnknownValue);
    } else {
        // A running total; SetRate pairs it with nowNs so two successive samples give a per-second
        // rate.
        SetRate(c, m_vm.majorFaults + m_vm.swapOut, nowNs);
    }
}

void CMemoryReader::PagingValue(ProviderCounter& c, std::uint32_t slot) const
{
    if (slot == kTotal) {
        // swapFree is clamped to swapTotal so the difference cannot wrap; total 2048, free 512
        // gives 75.
        SetInstant(c, Percent(m_mem.swapTotal - std::min(m_mem.swapFree, m_mem.swapTotal),
                              m_mem.swapTotal));
        return;
    }
    // Matches by name because the order of the last /proc/swaps reading need not match the slot
    // table; a slot out of range or an area gone from the reading is set missing.
    if (slot < m_swaps.size()) {
        for (const procfs::SwapEntry& s : m_swapStats) {
            if (s.name == m_swaps[slot].name) {
                SetInstant(c, Percent(s.usedKb, s.sizeKb));
                return;
            }
        }
    }
    SetMissing(c);
}

} // namespace counters::local
