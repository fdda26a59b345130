#pragma once

// The Memory and Paging File objects of this computer from /proc/meminfo,
// /proc/vmstat and /proc/swaps.

#include "platform/counters/localreader.h"
#include "platform/counters/procfs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace counters::local {

class CMemoryReader {
public:
    explicit CMemoryReader(const CRootFolder& root);

    // Lists the swap areas and appends the present ones' names.
    void ListSwaps(std::vector<std::string>& instances);
    // The slot of swap area name; false when there is no such area.
    bool FindSwap(const std::string& name, std::uint32_t& slot);

    // Reads the sources a collection needs; a source that cannot be read
    // reads as empty.
    void Read(bool memInfo, bool vmStat, bool swaps);

    // Committed Bytes and Pages/sec of the last reading.
    void MemoryValue(ProviderCounter& c, std::uint32_t counter, std::uint64_t nowNs) const;
    // % Usage of swap area slot (kTotal: all swap) of the last reading.
    void PagingValue(ProviderCounter& c, std::uint32_t slot) const;

private:
    struct SwapRec {
        std::string name;
        bool present = false;
    };

    bool ReadSwaps();
    void RefreshSwaps();

    procfs::CProcFile m_memFile;
    procfs::CProcFile m_vmFile;
    procfs::CProcFile m_swapsFile;
    procfs::CTextBuffer m_memText;
    procfs::CTextBuffer m_vmText;
    procfs::CTextBuffer m_swapsText;
    procfs::MemInfo m_mem;
    procfs::VmStat m_vm;
    std::vector<procfs::SwapEntry> m_swapStats;
    std::vector<SwapRec> m_swaps;
    bool m_swapsListed = false;
};

} // namespace counters::local
