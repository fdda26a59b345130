#pragma once

// The Process object of this computer from /proc/PID/{stat,status,statm,io},
// and the System and Objects objects (the process count of /proc, the thread
// count of /proc/loadavg, the time since boot).

#include "platform/counters/cpureader.h"
#include "platform/counters/localreader.h"
#include "platform/counters/procfs.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace counters::local {

class CProcessReader {
public:
    // cpu keeps the process clock that process CPU time is a share of.
    CProcessReader(const CRootFolder& root, CCpuReader& cpu);
    ~CProcessReader();
    CProcessReader(const CProcessReader&) = delete;
    CProcessReader& operator=(const CProcessReader&) = delete;

    // Lists the processes, appending their names (comm, "unnamed" when
    // empty) in PID order when names is given; false when /proc cannot be
    // read. Each process gets a slot that stays its own while it lives; the
    // next collection of process counters uses the stat files read here.
    bool List(std::vector<std::string>* names);
    // The slot of the occurrence-th process named name (in PID order),
    // listing again when there is none (the process may be new).
    bool FindInstance(const std::string& name, int occurrence, std::uint32_t& slot);

    // Starts a collection; processes tells whether it holds process counters.
    void BeginCollection(bool processes);
    // Counts the processes (processCount) and threads (threadCount) for the
    // System and Objects counters of this collection.
    void ReadCounts(bool processCount, bool threadCount);

    // Processes, Threads or System Up Time of this collection.
    void SystemValue(ProviderCounter& c, std::uint32_t counter, std::uint64_t bootSeconds) const;
    // The counter of process slot; CS_INVALID_DATA when it ended. machineNow
    // is the process clock of this collection.
    void Value(ProviderCounter& c, std::uint32_t counter, std::uint32_t slot, std::uint64_t nowNs,
               std::uint64_t machineNow, std::uint64_t bootSeconds);

private:
    struct ProcEntry {
        int pid = 0;
        std::uint64_t startTicks = 0;
        std::string name;
        procfs::CProcFile stat;
        procfs::CProcFile io;
        procfs::CProcFile statm;
        procfs::CProcFile status;
        std::uint64_t listing = 0;
        std::uint64_t statCollection = 0; // the process collection the stat reading serves
        std::uint64_t ioCollection = 0;
        std::uint64_t statmCollection = 0;
        std::uint64_t statusCollection = 0;
        bool alive = true;
        bool ioDenied = false;
        procfs::PidStat values; // name not kept: it points into a shared buffer
        std::uint64_t readAtNs = 0;
        std::uint64_t readAtMachineNs = 0; // the process clock when values were read
        std::uint64_t elapsedSeconds = 0;
        procfs::PidIo ioValues;
        std::uint64_t dataPages = 0;
        std::uint64_t peakKb = 0;
    };

    bool ReadPids();
    bool ReadProcessStat(ProcEntry& e, std::uint64_t nowNs, std::uint64_t machineNow,
                         std::uint64_t bootSeconds, std::string_view* name);
    bool ReadProcessFile(ProcEntry& e, procfs::CProcFile& file, bool* denied);
    ProcEntry& NewEntry(int pid, std::uint32_t& serial);
    void Forget(std::uint32_t serial);
    bool ProcessValue(ProviderCounter& c, std::uint32_t counter, ProcEntry& e, std::uint64_t nowNs,
                      std::uint64_t machineNow, std::uint64_t bootSeconds);

    CRootFolder m_root;
    CCpuReader& m_cpu;
    std::uint64_t m_clockTicks = 100;
    std::uint64_t m_pageSize = 4096;
    procfs::CProcFile m_loadFile;
    procfs::CTextBuffer m_loadText;
    procfs::CTextBuffer m_scratch;
    int m_procDir = -1;
    std::vector<char> m_dirBuffer;
    std::vector<int> m_pids;
    std::uint64_t m_processCount = 0;
    std::uint64_t m_threadCount = 0;

    std::unordered_map<std::uint32_t, ProcEntry> m_procs; // by serial
    std::unordered_map<int, std::uint32_t> m_procByPid;
    std::unordered_map<std::string, std::vector<std::uint32_t>> m_procByName;
    std::uint32_t m_nextSerial = 1;
    std::uint64_t m_listing = 0;
    std::uint64_t m_collection = 0; // collections that held process counters
    bool m_pidCountFresh = false;   // pids counted by a listing no collection used yet
};

} // namespace counters::local
