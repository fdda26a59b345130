#pragma once

// The Processor object of this computer from /proc/stat, and the process
// clock that process CPU time is a share of.

#include "platform/counters/localreader.h"
#include "platform/counters/procfs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace counters::local {

class CCpuReader {
public:
    explicit CCpuReader(const CRootFolder& root);

    // Reads /proc/stat; false when it cannot be read (the figures of the last
    // reading stay).
    bool Read();
    // Whether any reading of /proc/stat succeeded.
    bool HasReading() const { return !m_text.Text().empty(); }

    // Appends the online CPUs' numbers; false when /proc/stat cannot be read.
    bool ListInstances(std::vector<std::string>& instances);
    // The slot of CPU instance ("0", "1", ...); false when no such CPU is
    // online.
    bool FindInstance(const std::string& instance, int occurrence, std::uint32_t& slot);

    // Advances the process clock to nowNs (reading /proc/stat for the number
    // of CPUs online) and returns it: elapsed nanoseconds times the CPUs
    // online in each stretch.
    std::uint64_t MachineClock(std::uint64_t nowNs);

    // % Processor Time of slot (kTotal for _Total) from the last reading;
    // readOk false when this collection's reading failed.
    void Value(ProviderCounter& c, std::uint32_t slot, bool readOk) const;

private:
    // CPUs of the last reading (offline ones have no line).
    std::uint64_t OnlineCpus() const;

    procfs::CProcFile m_file;
    procfs::CTextBuffer m_text;
    procfs::CpuTimes m_all;
    std::vector<procfs::CpuTimes> m_cpus;
    std::uint64_t m_machineNs = 0;
    std::uint64_t m_machineAtNs = 0;
    bool m_machineStarted = false;
};

} // namespace counters::local
