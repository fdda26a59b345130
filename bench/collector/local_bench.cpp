// CPU time of one full host sample of this computer, as the collector takes it
// every second: every catalogue counter on every instance, plus the process
// list with one column (list, add a counter per process, collect, read,
// remove). Side by side: a floor that reads the same kernel files directly,
// once reopening them and once keeping them open, without any parsing beyond
// finding a process's name.
//
// Run: build with -DTALVANE_BENCH=ON -DCMAKE_BUILD_TYPE=Release, then
//   bench_collector --benchmark_filter=Local
// Compare the CPU column of Local/Provider/FullSample with Local/Floor/KeptOpen.

#include "platform/counters/counters.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

using namespace counters;

namespace {

// Loopback address used both to connect and inside every counter path, so every counter samples
// this computer.
constexpr const char* kAddress = "127.0.0.1";

// Lists an object's instances and drops the aggregate "_Total", so each per-instance loop below
// adds one counter per real processor, disk or adapter; the counter names returned alongside are
// discarded.
std::vector<std::string> Instances(MachineHandle machine, const char* object)
{
    std::vector<std::string> names, instances;
    EnumObjectItems(machine, object, &names, &instances);
    instances.erase(std::remove(instances.begin(), instances.end(), "_Total"), instances.end());
    return instances;
}

// The collector's connection: the main query with every catalogue counter.
struct Host {
    MachineHandle machine = nullptr;
    // The catalogue counters live in main and the per-process counters in processes, so a round
    // can add and remove process counters without touching the catalogue set.
    QueryHandle main = nullptr;
    QueryHandle processes = nullptr;
    // Holds only the counters AddCounter accepted; a rejected path is skipped silently, so the
    // "counters" figure reports what was actually sampled.
    std::vector<CounterHandle> counters;
    // Kept for the floor: the disk names are passed to statvfs and the adapter names build the
    // /sys speed paths.
    std::vector<std::string> disks;
    std::vector<std::string> interfaces;

    Host()
    {
        ConnectMachine(kAddress, {}, &machine);
        OpenQuery(machine, &main);
        OpenQuery(machine, &processes);
        // Every catalogue path uses occurrence 0; duplicate instance names only matter for
        // processes.
        auto add = [&](const char* object, const std::string& instance, const char* counter) {
            CounterHandle c = nullptr;
            if (AddCounter(main, MakeCounterPath({kAddress, object, instance, 0, counter}), &c) ==
                CS_SUCCESS)
                counters.push_back(c);
        };
        add("System", "", "System Up Time");
        for (const std::string& cpu : Instances(machine, "Processor"))
            add("Processor", cpu, "% Processor Time");
        add("System", "", "Processes");
        add("System", "", "Threads");
        add("Memory", "", "Committed Bytes");
        add("Memory", "", "Pages/sec");
        // Named directly because Instances would have stripped "_Total".
        add("Paging File", "_Total", "% Usage");
        disks = Instances(machine, "LogicalDisk");
        // Counter name is the outer loop and disk the inner one, so with 2 disks the 6 names give
        // 12 counters grouped by name.
        for (const char* counter :
             {"Free Megabytes", "% Free Space", "Disk Read Bytes/sec", "Disk Write Bytes/sec",
              "% Disk Read Time", "% Disk Write Time"}) {
            for (const std::string& disk : disks)
                add("LogicalDisk", disk, counter);
        }
        interfaces = Instances(machine, "Network Interface");
        for (const char* counter : {"Current Bandwidth", "Bytes Received/sec", "Bytes Sent/sec"}) {
            for (const std::string& nic : interfaces)
                add("Network Interface", nic, counter);
        }
    }

    // Tears down in the reverse order of the constructor: both queries before the machine
    // connection they were opened on.
    ~Host()
    {
        CloseQuery(processes);
        CloseQuery(main);
        DisconnectMachine(machine);
    }

    // The sum exists only so the reads feed DoNotOptimize; a read that fails leaves v at 0 and
    // adds nothing.
    std::uint64_t ReadAll(const std::vector<CounterHandle>& list) const
    {
        std::uint64_t sum = 0;
        for (CounterHandle c : list) {
            std::uint64_t v = 0;
            GetFormattedCounterValue(c, &v);
            sum += v;
        }
        return sum;
    }

    // The process list as the collector builds it each round.
    std::vector<CounterHandle> AddProcesses(const char* column)
    {
        // Refreshes the object list first so the Process instances enumerated next are current,
        // not those of the previous round.
        EnumObjects(machine, true);
        std::vector<std::string> names, list;
        EnumObjectItems(machine, "Process", &names, &list);
        list.erase(std::remove(list.begin(), list.end(), "_Total"), list.end());
        std::sort(list.begin(), list.end());
        std::vector<CounterHandle> added;
        added.reserve(list.size());
        int occurrence = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            occurrence = (i > 0 && list[i] == list[i - 1]) ? occurrence + 1 : 0;
            CounterHandle c = nullptr;
            if (AddCounter(processes,
                           MakeCounterPath({kAddress, "Process", list[i], occurrence, column}),
                           &c) == CS_SUCCESS)
                added.push_back(c);
        }
        return added;
    }
};

void ProviderFullSample(benchmark::State& state)
{
    Host host;
    std::size_t processes = 0;
    for (auto _ : state) {
        std::vector<CounterHandle> list = host.AddProcesses("% Processor Time");
        CollectQueryData(host.main);
        CollectQueryData(host.processes);
        benchmark::DoNotOptimize(host.ReadAll(host.counters) + host.ReadAll(list));
        // Removing the round's counters keeps the processes query from growing across iterations;
        // the next iteration adds them again.
        for (CounterHandle c : list)
            RemoveCounter(c);
        // Records the last iteration's process count, which can differ between iterations.
        processes = list.size();
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["counters"] = static_cast<double>(host.counters.size());
}

// The round's second collection: the process counters are in place.
void ProviderSecondCollection(benchmark::State& state)
{
    Host host;
    // Added once outside the loop, so only collection and reading are timed.
    std::vector<CounterHandle> list = host.AddProcesses("% Processor Time");
    for (auto _ : state) {
        CollectQueryData(host.main);
        CollectQueryData(host.processes);
        benchmark::DoNotOptimize(host.ReadAll(host.counters) + host.ReadAll(list));
    }
    state.counters["processes"] = static_cast<double>(list.size());
}

// --- the floor: the same files, read directly ----------------------------------

// A file and whether the kernel writes it in one piece (then one read that
// comes back short is the whole file; otherwise read until the end).
struct File {
    std::string path;
    bool single;
};

// The fixed kernel files plus one speed file per network adapter found by Host.
std::vector<File> SystemFiles(const Host& host)
{
    std::vector<File> files = {{"/proc/stat", true},     {"/proc/meminfo", true},
                               {"/proc/vmstat", false},  {"/proc/diskstats", false},
                               {"/proc/net/dev", false}, {"/proc/loadavg", true}};
    for (const std::string& nic : host.interfaces)
        files.push_back({"/sys/class/net/" + nic + "/speed", true});
    return files;
}

// One shared buffer: each read overwrites it, so NameLength must follow the read whose length it
// is given.
char g_buffer[65536];

// pread at offset total ignores the file position, which lets a kept-open descriptor be reread
// from the start without a seek; it stops on end or error, after one read for single files, or
// when the 64 KiB buffer is full.
std::size_t ReadOpen(int fd, bool single)
{
    std::size_t total = 0;
    for (;;) {
        const ssize_t n =
            pread(fd, g_buffer + total, sizeof g_buffer - total, static_cast<off_t>(total));
        if (n <= 0)
            return total;
        total += static_cast<std::size_t>(n);
        if (single || total == sizeof g_buffer)
            return total;
    }
}

// Returns 0 when open fails, for example when a process exits between listing /proc and opening
// its stat file.
std::size_t ReadPath(const char* path, bool single)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const std::size_t n = ReadOpen(fd, single);
    close(fd);
    return n;
}

// A process's name and nothing else from its stat text.
std::size_t NameLength(std::size_t length)
{
    const std::string_view text(g_buffer, length);
    const std::size_t open = text.find('(');
    // The last ')' is used because a process name may itself contain ')'. For "42 (bash) S", open
    // is 3 and close is 8, giving 5; with no ')' close is npos and the result is 0.
    const std::size_t close = text.rfind(')');
    return open < close && close != std::string_view::npos ? close - open : 0;
}

// Sums free blocks for each disk name used as a path; a failing call leaves the zero-initialised
// struct, adding 0.
std::uint64_t Statvfs(const std::vector<std::string>& mounts)
{
    std::uint64_t sum = 0;
    for (const std::string& m : mounts) {
        struct statvfs sv {};
        statvfs(m.c_str(), &sv);
        sum += sv.f_bavail;
    }
    return sum;
}

void FloorReopen(benchmark::State& state)
{
    Host host;
    const std::vector<File> files = SystemFiles(host);
    std::size_t processes = 0;
    char path[300];
    for (auto _ : state) {
        std::size_t bytes = Statvfs(host.disks);
        for (const File& f : files)
            bytes += ReadPath(f.path.c_str(), f.single);
        processes = 0;
        DIR* dir = opendir("/proc");
        while (const dirent* e = readdir(dir)) {
            // Only entries starting with 1 to 9 are process directories.
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
            // Adds the name's length, not the bytes read, so the floor does exactly the parsing
            // the provider needs for a name.
            bytes += NameLength(ReadPath(path, true));
            ++processes;
        }
        closedir(dir);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["processes"] = static_cast<double>(processes);
}

void FloorKeptOpen(benchmark::State& state)
{
    Host host;
    std::vector<std::pair<int, bool>> fds;
    for (const File& f : SystemFiles(host))
        fds.emplace_back(open(f.path.c_str(), O_RDONLY | O_CLOEXEC), f.single);
    const int procDir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // pid -> descriptor of its stat file, and the pass that last saw it.
    std::unordered_map<int, std::pair<int, std::uint64_t>> stats;
    std::vector<char> entries(32768);
    std::size_t processes = 0;
    std::uint64_t pass = 0;
    char path[300];
    for (auto _ : state) {
        ++pass;
        std::size_t bytes = Statvfs(host.disks);
        for (const auto& [fd, single] : fds)
            bytes += ReadOpen(fd, single);
        lseek(procDir, 0, SEEK_SET);
        processes = 0;
        for (;;) {
            const ssize_t n = getdents64(procDir, entries.data(), entries.size());
            if (n <= 0)
                break;
            for (ssize_t off = 0; off < n;) {
                const auto* d = reinterpret_cast<const dirent64*>(entries.data() + off);
                // Advances before the filter, so a skipped entry still moves to the next record.
                off += d->d_reclen;
                if (d->d_name[0] < '1' || d->d_name[0] > '9')
                    continue;
                // operator[] inserts {0, 0} for a new pid; since pass starts at 1, seen == 0 marks
                // a pid not met before, and only then is its stat file opened.
                auto& [fd, seen] = stats[std::atoi(d->d_name)];
                if (seen == 0) {
                    std::snprintf(path, sizeof path, "/proc/%s/stat", d->d_name);
                    fd = open(path, O_RDONLY | O_CLOEXEC);
                }
                seen = pass;
                // A failed open stays stored as a negative descriptor and is not retried while
                // that pid keeps appearing.
                if (fd >= 0) {
                    bytes += NameLength(ReadOpen(fd, true));
                    ++processes;
                }
            }
        }
        // Any pid not seen in this pass has exited: its descriptor is closed and its entry
        // dropped, so a reused pid opens a fresh file.
        for (auto it = stats.begin(); it != stats.end();) {
            if (it->second.second != pass) {
                if (it->second.first >= 0)
                    close(it->second.first);
                it = stats.erase(it);
            } else {
                ++it;
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
    // Closes what the last pass left open before the other descriptors.
    for (const auto& [pid, entry] : stats) {
        if (entry.first >= 0)
            close(entry.first);
    }
    for (const auto& [fd, single] : fds)
        close(fd);
    close(procDir);
    state.counters["processes"] = static_cast<double>(processes);
}

} // namespace

// The "Local/" prefix is what lets --benchmark_filter=Local select all four benchmarks.
BENCHMARK(ProviderFullSample)->Name("Local/Provider/FullSample")->Unit(benchmark::kMicrosecond);
BENCHMARK(ProviderSecondCollection)
    ->Name("Local/Provider/SecondCollection")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorReopen)->Name("Local/Floor/Reopen")->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorKeptOpen)->Name("Local/Floor/KeptOpen")->Unit(benchmark::kMicrosecond);
