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
#include <map>
#include <string>
#include <vector>

using namespace counters;

namespace {

constexpr const char* kAddress = "127.0.0.1";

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
    QueryHandle main = nullptr;
    QueryHandle processes = nullptr;
    std::vector<CounterHandle> counters;
    std::vector<std::string> disks;
    std::vector<std::string> interfaces;

    Host()
    {
        ConnectMachine(kAddress, {}, &machine);
        OpenQuery(machine, &main);
        OpenQuery(machine, &processes);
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
        add("Paging File", "_Total", "% Usage");
        disks = Instances(machine, "LogicalDisk");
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

    ~Host()
    {
        CloseQuery(processes);
        CloseQuery(main);
        DisconnectMachine(machine);
    }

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
        for (CounterHandle c : list)
            RemoveCounter(c);
        processes = list.size();
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["counters"] = static_cast<double>(host.counters.size());
}

// The round's second collection: the process counters are in place.
void ProviderSecondCollection(benchmark::State& state)
{
    Host host;
    std::vector<CounterHandle> list = host.AddProcesses("% Processor Time");
    for (auto _ : state) {
        CollectQueryData(host.main);
        CollectQueryData(host.processes);
        benchmark::DoNotOptimize(host.ReadAll(host.counters) + host.ReadAll(list));
    }
    state.counters["processes"] = static_cast<double>(list.size());
}

// --- the floor: the same files, read directly ----------------------------------

std::vector<std::string> SystemFiles(const Host& host)
{
    std::vector<std::string> files = {"/proc/stat",      "/proc/meminfo", "/proc/vmstat",
                                      "/proc/diskstats", "/proc/net/dev", "/proc/loadavg"};
    for (const std::string& nic : host.interfaces)
        files.push_back("/sys/class/net/" + nic + "/speed");
    return files;
}

char g_buffer[65536];

std::size_t ReadOpen(int fd)
{
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = pread(fd, g_buffer, sizeof g_buffer, static_cast<off_t>(total));
        if (n <= 0)
            return total;
        total += static_cast<std::size_t>(n);
    }
}

std::size_t ReadPath(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const std::size_t n = ReadOpen(fd);
    close(fd);
    return n;
}

// A process's name and nothing else from its stat text.
std::size_t NameLength(std::size_t length)
{
    const std::string_view text(g_buffer, length);
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    return open < close && close != std::string_view::npos ? close - open : 0;
}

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
    const std::vector<std::string> files = SystemFiles(host);
    std::size_t processes = 0;
    for (auto _ : state) {
        std::size_t bytes = Statvfs(host.disks);
        for (const std::string& f : files)
            bytes += ReadPath(f.c_str());
        processes = 0;
        DIR* dir = opendir("/proc");
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            const std::string path = std::string("/proc/") + e->d_name + "/stat";
            bytes += NameLength(ReadPath(path.c_str()));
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
    std::vector<int> fds;
    for (const std::string& f : SystemFiles(host))
        fds.push_back(open(f.c_str(), O_RDONLY | O_CLOEXEC));
    const int procDir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::map<int, int> stats; // pid -> descriptor of its stat file
    std::vector<char> entries(32768);
    std::size_t processes = 0;
    for (auto _ : state) {
        std::size_t bytes = Statvfs(host.disks);
        for (int fd : fds)
            bytes += ReadOpen(fd);
        lseek(procDir, 0, SEEK_SET);
        std::map<int, int> seen;
        for (;;) {
            const ssize_t n = getdents64(procDir, entries.data(), entries.size());
            if (n <= 0)
                break;
            for (ssize_t off = 0; off < n;) {
                const auto* d = reinterpret_cast<const dirent64*>(entries.data() + off);
                off += d->d_reclen;
                if (d->d_name[0] < '1' || d->d_name[0] > '9')
                    continue;
                const int pid = std::atoi(d->d_name);
                auto it = stats.find(pid);
                int fd = -1;
                if (it != stats.end()) {
                    fd = it->second;
                    stats.erase(it);
                } else {
                    const std::string path = std::string("/proc/") + d->d_name + "/stat";
                    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                }
                if (fd >= 0) {
                    bytes += NameLength(ReadOpen(fd));
                    seen[pid] = fd;
                }
            }
        }
        for (const auto& [pid, fd] : stats)
            close(fd);
        stats.swap(seen);
        processes = stats.size();
        benchmark::DoNotOptimize(bytes);
    }
    for (const auto& [pid, fd] : stats)
        close(fd);
    for (int fd : fds)
        close(fd);
    close(procDir);
    state.counters["processes"] = static_cast<double>(processes);
}

} // namespace

BENCHMARK(ProviderFullSample)->Name("Local/Provider/FullSample")->Unit(benchmark::kMicrosecond);
BENCHMARK(ProviderSecondCollection)
    ->Name("Local/Provider/SecondCollection")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorReopen)->Name("Local/Floor/Reopen")->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorKeptOpen)->Name("Local/Floor/KeptOpen")->Unit(benchmark::kMicrosecond);
