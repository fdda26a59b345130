// The local provider on this computer, through the public query interface,
// compared with what the kernel says directly.

#include "platform/counters/counters.h"
#include "platform/counters/localfacts.h"
#include "platform/counters/localprovider.h"
#include "platform/counters/procfs.h"
#include "platform/counters/provider.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace counters;

namespace {

// Reads the whole file as raw bytes. A path that cannot be opened yields an empty string, and the
// comm reader in the other-user test checks for that case.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts /proc entries whose names begin with 1 to 9, which are the per-process directories;
// entries such as self or stat are skipped. The result is an independent process count that bounds
// the provider's System Processes figure.
std::size_t CountProcDirectories()
{
    std::size_t n = 0;
    DIR* dir = opendir("/proc");
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
            ++n;
    }
    closedir(dir);
    return n;
}

// Runs the command through the shell and returns everything it wrote to standard output, read in 4
// KiB pieces until end of file. If popen fails, the result is empty.
std::string CommandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Quoted for sh.
std::string Quoted(const std::string& text)
{
    // Wraps the text in single quotes and replaces each quote inside it with '\'' (close, escaped
    // quote, reopen). A mount point such as it's becomes 'it'\''s' and reaches df as one argument.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Nanoseconds from CLOCK_MONOTONIC, which changes to the wall clock do not move, so differences
// between two calls give true elapsed windows for the rate bounds.
std::uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

class LocalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT here stops the test before its body runs when connecting or opening fails.
        // TearDown still runs and skips whichever handle stayed null.
        ASSERT_EQ(ConnectMachine("127.0.0.1", {}, &machine), CS_SUCCESS);
        ASSERT_EQ(OpenQuery(machine, &query), CS_SUCCESS);
    }

    void TearDown() override
    {
        // The query is closed before the machine it was opened on is disconnected.
        if (query != nullptr) {
            EXPECT_EQ(CloseQuery(query), CS_SUCCESS);
        }
        if (machine != nullptr) {
            EXPECT_EQ(DisconnectMachine(machine), CS_SUCCESS);
        }
    }

    // Returns only the instance list of the object and discards the counter names. A failure is
    // reported with the object's name.
    std::vector<std::string> Instances(const std::string& object)
    {
        std::vector<std::string> names, instances;
        EXPECT_EQ(EnumObjectItems(machine, object, &names, &instances), CS_SUCCESS) << object;
        return instances;
    }

    // occurrence picks among instances that share a name, 0 for the first. The path is built from
    // machine, object, instance, occurrence and counter by MakeCounterPath.
    CounterHandle Add(const std::string& object, const std::string& instance,
                      const std::string& counter, int occurrence = 0)
    {
        CounterHandle c = nullptr;
        const std::string path =
            MakeCounterPath({"127.0.0.1", object, instance, occurrence, counter});
        EXPECT_EQ(AddCounter(query, path, &c), CS_SUCCESS) << path;
        return c;
    }

    // Gives the formatted value from the latest collection. When the call fails, the test is
    // marked failed and 0 comes back, so later comparisons still run.
    std::uint64_t Value(CounterHandle c)
    {
        std::uint64_t v = 0;
        EXPECT_EQ(GetFormattedCounterValue(c, &v), CS_SUCCESS);
        return v;
    }

    // Rate and percentage counters compare two samples, so tests call this twice with the work to
    // be measured in between.
    void Collect() { ASSERT_EQ(CollectQueryData(query), CS_SUCCESS); }

    MachineHandle machine = nullptr;
    QueryHandle query = nullptr;
};

TEST_F(LocalTest, ListsEveryCatalogueObjectWithItsCounters)
{
    // The number of counter names each object must list; listing more or fewer fails the object.
    const std::map<std::string, std::size_t> counterCounts = {
        {"System", 3},       {"Objects", 2},           {"Memory", 2},
        {"Paging File", 1},  {"Processor", 1},         {"LogicalDisk", 6},
        {"PhysicalDisk", 4}, {"Network Interface", 3}, {"Process", 12}};
    for (const auto& [object, count] : counterCounts) {
        std::vector<std::string> names, instances;
        ASSERT_EQ(EnumObjectItems(machine, object, &names, &instances), CS_SUCCESS) << object;
        EXPECT_EQ(names.size(), count) << object;
    }
    // Processor instances are one per online CPU plus a trailing _Total, so 8 online CPUs give 9
    // instances.
    const auto cpus = Instances("Processor");
    EXPECT_EQ(cpus.back(), "_Total");
    EXPECT_EQ(cpus.size(), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN)) + 1);
    const auto nets = Instances("Network Interface");
    // The loopback must be listed even though it has no link speed.
    EXPECT_NE(std::find(nets.begin(), nets.end(), "lo"), nets.end());
    const auto disks = Instances("LogicalDisk");
    EXPECT_NE(std::find(disks.begin(), disks.end(), "/"), disks.end());
    // rfind with position 0 matches only a prefix, so this rejects any mount under /proc; /sys and
    // /dev/shm are also rejected as disks.
    for (const std::string& d : disks) {
        EXPECT_NE(d.rfind("/proc", 0), 0u) << d;
        EXPECT_NE(d, "/sys");
        EXPECT_NE(d, "/dev/shm");
    }
    EXPECT_EQ(Instances("Paging File").back(), "_Total");
    std::vector<std::string> names, instances;
    // Thread is not in the catalogue and must be refused as an unknown object rather than listed
    // empty.
    EXPECT_EQ(EnumObjectItems(machine, "Thread", &names, &instances), CS_NO_OBJECT);
}

TEST_F(LocalTest, CatalogueCountersReadSaneValues)
{
    // Every processor instance is added in listed order with _Total last, so loads.back() stands
    // for the whole machine below.
    std::vector<CounterHandle> loads;
    for (const std::string& cpu : Instances("Processor"))
        loads.push_back(Add("Processor", cpu, "% Processor Time"));
    CounterHandle upTime = Add("System", "", "System Up Time");
    CounterHandle processes = Add("System", "", "Processes");
    CounterHandle threads = Add("System", "", "Threads");
    // Objects has its own Processes counter, which is read separately from the System one.
    CounterHandle oldProcesses = Add("Objects", "", "Processes");
    CounterHandle committed = Add("Memory", "", "Committed Bytes");
    // Pages/sec is added and read but given no bound.
    CounterHandle pages = Add("Memory", "", "Pages/sec");
    CounterHandle pagefile = Add("Paging File", "_Total", "% Usage");
    CounterHandle loBandwidth = Add("Network Interface", "lo", "Current Bandwidth");
    std::vector<CounterHandle> diskTimes;
    for (const char* object : {"LogicalDisk", "PhysicalDisk"}) {
        for (const std::string& disk : Instances(object)) {
            diskTimes.push_back(Add(object, disk, "% Disk Read Time"));
            diskTimes.push_back(Add(object, disk, "% Disk Write Time"));
            // The byte-rate disk counters are only added, so they are collected alongside the
            // others; their values are not checked.
            Add(object, disk, "Disk Read Bytes/sec");
            Add(object, disk, "Disk Write Bytes/sec");
        }
    }

    // Uptime is read before the first collection and after the second, so the provider's System Up
    // Time must lie between the two readings.
    const double upBefore = std::stod(ReadText("/proc/uptime"));
    // /proc is counted on both sides of the first collection to bound the provider's process
    // count.
    const std::size_t procsBefore = CountProcDirectories();
    Collect();
    const std::size_t procsAfter = CountProcDirectories();
    // Burn a little CPU so the load is not trivially 0 everywhere.
    volatile std::uint64_t spin = 0;
    // The volatile sum keeps the loop from being optimised away. It sits between the two
    // collections so the load window includes it.
    for (int i = 0; i < 20000000; ++i)
        spin = spin + static_cast<std::uint64_t>(i);
    Collect();
    const double upAfter = std::stod(ReadText("/proc/uptime"));

    // Each processor load is a percentage of one sample window, so no value may exceed 100.
    for (CounterHandle c : loads)
        EXPECT_LE(Value(c), 100u);
    EXPECT_GT(Value(loads.back()), 0u) << "_Total load after a busy loop";
    EXPECT_GE(Value(upTime), static_cast<std::uint64_t>(upBefore));
    // The cast drops the fractional part of upAfter, so one extra second keeps a reading taken
    // within that fraction inside the bound.
    EXPECT_LE(Value(upTime), static_cast<std::uint64_t>(upAfter) + 1);
    // Processes come and go while the test runs: stay within what /proc held
    // around the collection, with a margin.
    const std::uint64_t n = Value(processes);
    EXPECT_GE(n + 10, std::min(procsBefore, procsAfter));
    EXPECT_LE(n, std::max(procsBefore, procsAfter) + 10);
    // Every process has at least one thread, so the thread total cannot be below the process
    // count.
    EXPECT_GE(Value(threads), n);
    EXPECT_GT(Value(oldProcesses), 0u);
    EXPECT_GT(Value(committed), 0u);
    EXPECT_LE(Value(pagefile), 100u);
    (void)Value(pages);
    EXPECT_EQ(Value(loBandwidth), kUnknownValue); // the loopback has no link speed
    for (CounterHandle c : diskTimes)
        EXPECT_LE(Value(c), 100u);
}

TEST_F(LocalTest, FreeSpaceMatchesDf)
{
    // One mounted disk with its two handles, kept together so each check reads the right mount's
    // counters.
    struct Disk {
        std::string mount;
        CounterHandle megabytes;
        CounterHandle percent;
    };
    std::vector<Disk> disks;
    for (const std::string& d : Instances("LogicalDisk")) {
        // _Total has no mount point for df to report on.
        if (d != "_Total")
            disks.push_back({d, Add("LogicalDisk", d, "Free Megabytes"),
                             Add("LogicalDisk", d, "% Free Space")});
    }
    ASSERT_FALSE(disks.empty());
    // df: Avail is what a user may still write, Use% = Used / (Used + Avail)
    // rounded up; reserved blocks are neither.
    struct DfFigures {
        std::string type;
        std::uint64_t avail = 0;
        std::uint64_t usePercent = 0;
    };
    // Runs df on one mount, in bytes, and reads the single data line under the header: type, avail
    // and Use% such as 18%, where the number stops at the percent sign. Standard error is merged,
    // so a df error breaks the percent check and is reported alongside the header line.
    auto df = [](const std::string& mount) {
        std::istringstream in(
            CommandOutput("df -B1 --output=fstype,avail,pcent -- " + Quoted(mount) + " 2>&1"));
        std::string header;
        std::getline(in, header);
        DfFigures f;
        char percent = 0;
        in >> f.type >> f.avail >> f.usePercent >> percent;
        EXPECT_EQ(percent, '%') << mount << ": " << header;
        return f;
    };
    // Other programs write meanwhile: the reading lies between df's before
    // and after, give or take what they write in a moment.
    constexpr std::uint64_t kSlackMb = 64;
    for (const Disk& d : disks) {
        SCOPED_TRACE(d.mount);
        bool steady = false;
        // Allows up to ten tries. A try counts only when Use% is the same before and after the
        // collection, because only then is the exact percentage known.
        for (int attempt = 0; attempt < 10 && !steady; ++attempt) {
            const DfFigures before = df(d.mount);
            Collect();
            const DfFigures after = df(d.mount);
            if (before.usePercent != after.usePercent)
                continue; // crossed a percent: try again
            steady = true;
            // Only real file systems may be listed, so df's type for each listed mount must not
            // count as pseudo.
            EXPECT_FALSE(local::IsPseudoFileSystem(after.type)) << after.type;
            const std::uint64_t mb = Value(d.megabytes);
            // Shifting by 20 turns bytes into whole MiB; for example, 84462030848 bytes give
            // 80549. The reading must lie between the smaller and the larger df figure, widened by
            // kSlackMb on each side.
            EXPECT_GE(mb + kSlackMb, std::min(before.avail, after.avail) >> 20);
            EXPECT_LE(mb, (std::max(before.avail, after.avail) >> 20) + kSlackMb);
            // The provider's free percentage is 100 minus df's rounded-up Use%, so Use% 18 gives
            // 82.
            EXPECT_EQ(Value(d.percent), 100 - after.usePercent);
        }
        EXPECT_TRUE(steady) << "df's Use% never read the same twice";
    }
}

TEST_F(LocalTest, MemoryUsedMatchesFree)
{
    CounterHandle used = Add("Memory", "", "Committed Bytes");
    // free -b: "Mem: total used free shared buff/cache available".
    auto inUse = [] {
        // Skips words up to the Mem: label, then reads its six numbers. Memory in use is total
        // minus available; for example, 16 GiB total with 12 GiB available gives 4 GiB.
        std::istringstream in(CommandOutput("free -b"));
        std::string word;
        while (in >> word && word != "Mem:") {
        }
        std::uint64_t total = 0, usedColumn = 0, freeColumn = 0, shared = 0, cache = 0,
                      available = 0;
        in >> total >> usedColumn >> freeColumn >> shared >> cache >> available;
        EXPECT_GT(total, 0u);
        return total - available;
    };
    constexpr std::uint64_t kSlack = 32 << 20; // other processes allocate meanwhile
    std::uint64_t low = 0, high = 0, value = 0;
    // Runs up to five rounds of free, collect, free. The loop stops at the first round whose
    // reading lies in the widened range, and the bounds of the last round run are the ones
    // checked.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint64_t before = inUse();
        Collect();
        const std::uint64_t after = inUse();
        value = Value(used);
        low = std::min(before, after) - kSlack;
        high = std::max(before, after) + kSlack;
        if (value >= low && value <= high)
            break;
    }
    EXPECT_GE(value, low);
    EXPECT_LE(value, high);
}

TEST_F(LocalTest, LoopbackBytesRiseWithTraffic)
{
    CounterHandle received = Add("Network Interface", "lo", "Bytes Received/sec");
    CounterHandle sent = Add("Network Interface", "lo", "Bytes Sent/sec");

    // Two UDP sockets on the loopback: one receives and the other sends to it.
    const int in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in addr lets the kernel choose a free port. getsockname then writes the bound
    // address, port included, back into addr for sendto to use.
    ASSERT_EQ(bind(in, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(getsockname(in, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    // start is taken before the first collection and elapsed after the second, so the measured
    // window encloses both provider readings.
    const std::uint64_t start = MonotonicNs();
    Collect();
    constexpr int kDatagrams = 200;
    constexpr std::size_t kPayload = 1000;
    char payload[kPayload] = {};
    char sink[kPayload];
    // Each datagram is received before the next is sent, so the socket buffer never fills and
    // every byte has crossed lo before the second collection.
    for (int i = 0; i < kDatagrams; ++i) {
        ASSERT_EQ(
            sendto(out, payload, kPayload, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            static_cast<ssize_t>(kPayload));
        ASSERT_EQ(recv(in, sink, sizeof sink, 0), static_cast<ssize_t>(kPayload));
    }
    Collect();
    const std::uint64_t elapsed = MonotonicNs() - start;
    close(in);
    close(out);

    // The provider's two readings lie inside [start, end], so its rate is at
    // least what we sent divided by the whole window.
    const double atLeast =
        static_cast<double>(kDatagrams * kPayload) * 1e9 / static_cast<double>(elapsed);
    // 200 datagrams of 1000 bytes make 200000 bytes. Over a window of 0.05 s that is 4000000
    // bytes/s, the lowest rate the provider may show. The 0.999 factor leaves room for rounding.
    EXPECT_GE(static_cast<double>(Value(received)), atLeast * 0.999);
    EXPECT_GE(static_cast<double>(Value(sent)), atLeast * 0.999);
}

TEST_F(LocalTest, AllTwelveProcessColumnsOfThisProcess)
{
    // The process name comes from /proc/self/comm with its trailing newline removed.
    const std::string me = [] {
        std::string comm = ReadText("/proc/self/comm");
        comm.pop_back();
        return comm;
    }();
    // Other processes may share the name: find ours by its ID.
    const auto listed = Instances("Process");
    // Instances with the same name are told apart by occurrence index. Each one is probed with a
    // temporary ID Process counter until one reads this process's PID.
    const auto sameName = std::count(listed.begin(), listed.end(), me);
    ASSERT_GE(sameName, 1);
    int occurrence = -1;
    for (int k = 0; k < sameName && occurrence < 0; ++k) {
        CounterHandle id = Add("Process", me, "ID Process", k);
        Collect();
        if (Value(id) == static_cast<std::uint64_t>(getpid()))
            occurrence = k;
        // The probe is removed so it is not collected again alongside the real counters.
        RemoveCounter(id);
    }
    ASSERT_GE(occurrence, 0);

    const char* columns[] = {"Priority Base",     "% Processor Time",   "Elapsed Time",
                             "IO Read Bytes/sec", "IO Write Bytes/sec", "IO Data Bytes/sec",
                             "Working Set",       "Working Set Peak",   "Page Faults/sec",
                             "Page File Bytes",   "ID Process",         "Thread Count"};
    std::map<std::string, CounterHandle> c;
    // All twelve columns are added at the occurrence found above.
    for (const char* column : columns)
        c[column] = Add("Process", me, column, occurrence);

    // Two more threads while we sample.
    std::atomic<bool> stop{false};
    // Two yielding threads keep the process at three threads or more while sampling, which the
    // Thread Count check relies on.
    std::thread a([&] {
        while (!stop)
            std::this_thread::yield();
    });
    std::thread b([&] {
        while (!stop)
            std::this_thread::yield();
    });

    const std::uint64_t start = MonotonicNs();
    Collect();
    // Work that every rate column must see: CPU, page faults, reads, writes.
    rusage before{};
    // User CPU time is recorded here so the spin below can wait for a known amount of it.
    getrusage(RUSAGE_SELF, &before);
    // Writing every byte of 16 MiB touches each page, which causes page faults and raises the
    // working set by at least that much.
    std::vector<char> memory(16 << 20);
    std::memset(memory.data(), 1, memory.size());
    // 1 MiB is written to a temporary file and read back, so each IO rate column must see at least
    // that many bytes in the window.
    const std::string file = testing::TempDir() + "counters_local_io.bin";
    {
        std::ofstream outFile(file, std::ios::binary);
        outFile.write(memory.data(), 1 << 20);
    }
    {
        std::ifstream inFile(file, std::ios::binary);
        inFile.read(memory.data(), 1 << 20);
    }
    std::remove(file.c_str());
    // Spins until 50 ms of user CPU time has passed since the starting reading. now starts equal
    // to before, so the first pass sees 0 and then calls getrusage. For example, starting at 1.20
    // s of user time, the loop ends once 1.25 s is reached.
    for (rusage now = before;; getrusage(RUSAGE_SELF, &now)) {
        const long used = (now.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000000 +
                          (now.ru_utime.tv_usec - before.ru_utime.tv_usec);
        if (used > 50000)
            break;
    }
    Collect();
    const std::uint64_t elapsed = MonotonicNs() - start;
    stop = true;
    a.join();
    b.join();

    // The window in seconds runs from before the first collection to after the second. 1 MiB
    // divided by it is the lowest IO rate allowed; a 0.5 s window gives 2097152 bytes/s.
    const double window = static_cast<double>(elapsed) / 1e9;
    EXPECT_EQ(Value(c["ID Process"]), static_cast<std::uint64_t>(getpid()));
    EXPECT_GE(Value(c["Thread Count"]), 3u);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    // The expected value comes from the procfs helper, given this process's nice value and zeros
    // for its other two arguments.
    EXPECT_EQ(Value(c["Priority Base"]), procfs::PriorityBase(nice, 0, 0));
    const std::uint64_t cpu = Value(c["% Processor Time"]);
    EXPECT_GT(cpu, 0u);
    EXPECT_LE(cpu, 100u);
    EXPECT_GT(Value(c["Page Faults/sec"]), 0u);
    EXPECT_GE(static_cast<double>(Value(c["IO Read Bytes/sec"])), (1 << 20) / window * 0.999);
    EXPECT_GE(static_cast<double>(Value(c["IO Write Bytes/sec"])), (1 << 20) / window * 0.999);
    EXPECT_GE(Value(c["IO Data Bytes/sec"]), Value(c["IO Read Bytes/sec"]));
    const std::uint64_t ws = Value(c["Working Set"]);
    EXPECT_GE(ws, std::uint64_t{16} << 20); // the 16 MB just touched
    // The test requires the peak to be at least the current working set.
    EXPECT_GE(Value(c["Working Set Peak"]), ws);
    EXPECT_GE(Value(c["Page File Bytes"]), std::uint64_t{16} << 20);
    // Our own age, from the start time the kernel keeps.
    procfs::PidStat self;
    const std::string stat = ReadText("/proc/self/stat");
    ASSERT_TRUE(procfs::ParsePidStat(stat, self));
    // startTicks counts clock ticks since boot. Dividing by _SC_CLK_TCK and subtracting from
    // uptime gives the age in seconds; for example, uptime 1000.5 s and a start at 95000 ticks
    // with 100 per second give 50.5 s.
    const double age =
        std::stod(ReadText("/proc/uptime")) -
        static_cast<double>(self.startTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_NEAR(static_cast<double>(Value(c["Elapsed Time"])), age, 2.0);
}

TEST_F(LocalTest, ProcessCpuIsAShareOfTheWholeMachine)
{
    // Finds this process among same-named instances by its ID, as in the twelve-column test.
    std::string me = ReadText("/proc/self/comm");
    me.pop_back();
    const auto listed = Instances("Process");
    const auto sameName = std::count(listed.begin(), listed.end(), me);
    int occurrence = -1;
    for (int k = 0; k < sameName && occurrence < 0; ++k) {
        CounterHandle id = Add("Process", me, "ID Process", k);
        Collect();
        if (Value(id) == static_cast<std::uint64_t>(getpid()))
            occurrence = k;
        RemoveCounter(id);
    }
    ASSERT_GE(occurrence, 0);
    CounterHandle cpu = Add("Process", me, "% Processor Time", occurrence);

    // Two busy threads: up to two cores' worth of CPU time.
    std::atomic<bool> stop{false};
    // Two spinning threads can use up to two CPUs' worth of time, giving a share large enough to
    // compare.
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i) {
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    // Returns this process's own CPU time in clock ticks, user plus system, from /proc/self/stat.
    auto cpuTicks = [] {
        procfs::PidStat s;
        EXPECT_TRUE(procfs::ParsePidStat(ReadText("/proc/self/stat"), s));
        return s.userTicks + s.systemTicks;
    };
    // Ticks and monotonic time are taken outside the two collections, so the kernel's window
    // encloses the provider's.
    const std::uint64_t ticksBefore = cpuTicks();
    const std::uint64_t start = MonotonicNs();
    Collect();
    // Leaving 1.5 s between collections keeps the granularity of ticks small against the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Collect();
    const std::uint64_t elapsed = MonotonicNs() - start;
    const std::uint64_t ticksAfter = cpuTicks();
    stop = true;
    for (std::thread& t : busy)
        t.join();

    // CPU time / (elapsed time * CPUs), from the kernel's own figures over a
    // window around the provider's two readings.
    const double cpus = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    const double seconds =
        static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK));
    // This is the share of the whole machine. For example, 3 CPU seconds over 1.5 s on 8 CPUs give
    // 3 / (1.5 × 8) × 100 = 25, and the provider must agree within 8 points.
    const double expected = seconds * 1e9 / (static_cast<double>(elapsed) * cpus) * 100.0;
    EXPECT_NEAR(static_cast<double>(Value(cpu)), expected, 8.0)
        << "CPU seconds " << seconds << " over " << static_cast<double>(elapsed) / 1e9 << " s on "
        << cpus << " CPUs";
}

TEST_F(LocalTest, AProcessThatEndedReadsInvalidData)
{
    // The child only waits in pause() until a signal arrives, so it lives until the test kills it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        // _exit skips the atexit handlers and stream flushing inherited through fork.
        _exit(0);
    }
    // The child shares our name; find it by ID.
    std::string me = ReadText("/proc/self/comm");
    me.pop_back();
    const auto listed = Instances("Process");
    const auto sameName = std::count(listed.begin(), listed.end(), me);
    CounterHandle target = nullptr;
    // ID Process is probed for each same-named instance until one reads the child's PID. Working
    // Set is then added at that occurrence.
    for (int k = 0; k < sameName && target == nullptr; ++k) {
        CounterHandle id = Add("Process", me, "ID Process", k);
        Collect();
        if (Value(id) == static_cast<std::uint64_t>(child))
            target = Add("Process", me, "Working Set", k);
        RemoveCounter(id);
    }
    ASSERT_NE(target, nullptr);
    // One collection while the child runs shows that the counter reads successfully before the
    // child ends.
    Collect();
    std::uint64_t v = 0;
    EXPECT_EQ(GetFormattedCounterValue(target, &v), CS_SUCCESS);

    // Ended, not yet collected by its parent (a zombie), then gone.
    kill(child, SIGKILL);
    // Waits up to 500 × 10 ms = 5 s for the child's stat to show state Z, so the next collection
    // sees a zombie and not a running process.
    const std::string statPath = "/proc/" + std::to_string(child) + "/stat";
    for (int i = 0; i < 500; ++i) {
        procfs::PidStat s;
        if (procfs::ParsePidStat(ReadText(statPath), s) && s.state == 'Z')
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Collect();
    v = 7;
    EXPECT_EQ(GetFormattedCounterValue(target, &v), CS_INVALID_DATA) << "zombie";
    int status = 0;
    // Reaping removes the /proc entry, which covers a process that is gone altogether.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Collect();
    // Presetting 7 means that reading 0 afterwards shows the failing call cleared the value.
    v = 7;
    EXPECT_EQ(GetFormattedCounterValue(target, &v), CS_INVALID_DATA) << "collected";
    EXPECT_EQ(v, 0u);
}

// The I/O figures of a process of another user are not ours to read: unknown,
// not 0. Run as a user other than the target's owner (root drops to nobody
// in a child), straight on the provider: the query layer turns the raw
// sample into the value shown.
TEST(LocalProviderTest, IoOfAnotherUsersProcessIsUnknown)
{
    // Can run in either process. It returns 0 when the target's IO Read Bytes/sec sample succeeds
    // with kUnknownValue, and a separate code from 10 to 15 for each other outcome, since a forked
    // child can report only an exit code.
    auto check = [](pid_t target) -> int {
        local::CLocalProvider provider;
        std::vector<std::string> names, instances;
        if (provider.ListItems("Process", &names, &instances) != CS_SUCCESS)
            return 10;
        // The target's name is empty if its comm file cannot be read; then no instance matches and
        // 15 results.
        const std::string comm = [&] {
            std::string c = ReadText("/proc/" + std::to_string(target) + "/comm");
            if (!c.empty())
                c.pop_back();
            return c;
        }();
        const auto sameName = std::count(instances.begin(), instances.end(), comm);
        for (int k = 0; k < sameName; ++k) {
            ProviderCounter id, io;
            id.path = {"", "Process", comm, k, "ID Process"};
            io.path = {"", "Process", comm, k, "IO Read Bytes/sec"};
            // Each counter is prepared before collection. Both are collected in one batch, so the
            // ID and IO samples come from the same pass.
            if (provider.Prepare(id) != CS_SUCCESS || provider.Prepare(io) != CS_SUCCESS)
                return 11;
            std::vector<ProviderCounter*> batch{&id, &io};
            if (provider.Collect(batch) != CS_SUCCESS)
                return 12;
            // A same-named process other than the target moves the search on to the next
            // occurrence.
            if (id.sample.value != static_cast<std::uint64_t>(target))
                continue;
            if (io.sample.status != CS_SUCCESS)
                return 13;
            return io.sample.value == kUnknownValue ? 0 : 14;
        }
        return 15; // target not found
    };
    // When not running as root, process 1 is owned by root, so it belongs to another user.
    if (getuid() != 0) {
        EXPECT_EQ(check(1), 0); // init belongs to root
        return;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, because once setuid succeeds the process may no
        // longer change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(20);
        // The child checks its root-owned parent and reports the result through its exit status.
        _exit(check(parent));
    }
    int status = 0;
    // The status is decoded in the parent, since only the parent can fail the test.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "13: failed, 14: a number, 15: not found";
}

TEST_F(LocalTest, SystemFactsComeFromThisComputer)
{
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    // The kernel release is split by the shared helper into version and build parts, which are
    // compared with the two values below.
    const auto release = local::SplitKernelRelease(u.release);
    std::string value;
    ASSERT_EQ(ReadSystemValue(machine, "CurrentVersion", &value), CS_SUCCESS);
    EXPECT_EQ(value, release.version);
    ASSERT_EQ(ReadSystemValue(machine, "CurrentBuildNumber", &value), CS_SUCCESS);
    EXPECT_EQ(value, release.build);
    ASSERT_EQ(ReadSystemValue(machine, "ProductName", &value), CS_SUCCESS);
    EXPECT_EQ(value, local::OsReleaseValue(ReadText("/etc/os-release"), "PRETTY_NAME"));
    ASSERT_EQ(ReadSystemValue(machine, "CSDVersion", &value), CS_SUCCESS);
    // CSDVersion is expected to read as an empty string.
    EXPECT_EQ(value, "");
    ASSERT_EQ(ReadSystemValue(machine, "InstallDate", &value), CS_SUCCESS);
    // InstallDate is digits only and possibly empty. When present, it is compared with
    // time(nullptr) and must not lie in the future.
    EXPECT_TRUE(std::regex_match(value, std::regex("[0-9]*"))) << value;
    if (!value.empty()) {
        EXPECT_LE(std::stoll(value), static_cast<long long>(time(nullptr)));
    }
    ASSERT_EQ(ReadSystemValue(machine, "SystemBiosDate", &value), CS_SUCCESS);
    EXPECT_EQ(value, local::ShortBiosDate(ReadText("/sys/class/dmi/id/bios_date")));
    // An unknown name succeeds with an empty value rather than failing.
    ASSERT_EQ(ReadSystemValue(machine, "NoSuchValue", &value), CS_SUCCESS);
    EXPECT_EQ(value, "");
}

TEST_F(LocalTest, UnknownNamesAreRefused)
{
    CounterHandle c = nullptr;
    // Paths name the machine, the object, an optional instance in parentheses, and the counter. An
    // unknown counter on a known object and an unknown object are refused with different statuses.
    EXPECT_EQ(AddCounter(query, R"(\\127.0.0.1\Memory\Available Bytes)", &c), CS_NO_COUNTER);
    EXPECT_EQ(AddCounter(query, R"(\\127.0.0.1\Thread(0)\Context Switches/sec)", &c), CS_NO_OBJECT);
    // Missing instances are accepted and read invalid data.
    EXPECT_EQ(AddCounter(query, R"(\\127.0.0.1\Processor(999)\% Processor Time)", &c), CS_SUCCESS);
    Collect();
    std::uint64_t v = 0;
    EXPECT_EQ(GetFormattedCounterValue(c, &v), CS_INVALID_DATA);
}

// --- definitions on a snapshot of /proc and /sys ----------------------------
//
// data/counters/root holds the files the provider reads, taken from a machine
// and trimmed: 12 CPUs with cpu3 offline (proc/stat, then proc/stat.second
// one second later), a host with tmpfs, cgroup, a snap, overlays without an
// upper layer and a 4 KiB tmpfs, interfaces without a known speed, and a
// process next to a zombie. statvfs.txt holds what statvfs said of each
// mount point.

// The live fixture's queries and helpers, on a provider reading the snapshot.
class LocalSnapshotTest : public LocalTest {
protected:
    // The snapshot is copied into a temporary directory because NextCpuReading rewrites proc/stat,
    // and the test data must stay unchanged.
    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::copy(fs::path(TALVANE_TEST_DATA) / "counters" / "root", root.Path(),
                 fs::copy_options::recursive);
        std::istringstream figures(ReadText((root.Path() / "statvfs.txt").string()));
        std::string mount;
        local::SpaceFigures f;
        // statvfs.txt holds one mount per line: mount point, fragment size, total, free and
        // available blocks. Reading stops at the first line that does not parse.
        while (figures >> mount >> f.fragmentSize >> f.blocks >> f.freeBlocks >> f.availableBlocks)
            space[mount] = f;
        const std::string folder = root.Path().string();
        // The folder and figures are captured by value, so the factory and the lookup it creates
        // hold their own copies.
        const auto figuresOf = space;
        // The factory is installed before LocalTest::SetUp, so the ConnectMachine call made there
        // gets this provider; the machine name and options passed in are ignored.
        SetProviderFactory([folder, figuresOf](const std::string&, const ConnectOptions&) {
            return std::make_unique<local::CLocalProvider>(
                folder, [figuresOf](const std::string& mountPoint, local::SpaceFigures& out) {
                    const auto it = figuresOf.find(mountPoint);
                    if (it == figuresOf.end())
                        return false;
                    out = it->second;
                    return true;
                });
        });
        LocalTest::SetUp();
    }

    void TearDown() override
    {
        // This mirrors SetUp: handles opened through the factory are closed before the factory is
        // cleared.
        LocalTest::TearDown();
        SetProviderFactory(nullptr);
    }

    // The second reading of /proc/stat, written over the first in place (the
    // provider keeps the file open).
    void NextCpuReading()
    {
        const std::string second = ReadText((root.Path() / "proc" / "stat.second").string());
        std::ofstream out(root.Path() / "proc" / "stat", std::ios::binary | std::ios::trunc);
        out << second;
    }

    CTempDir root{"talvane-snapshot"};
    // Figures per mount point as read from statvfs.txt, which tests also use to compute expected
    // totals.
    std::map<std::string, local::SpaceFigures> space;
};

TEST_F(LocalSnapshotTest, InstancesAreTheRealOnes)
{
    // CPUs by their own numbers, the offline cpu3 left out.
    EXPECT_EQ(Instances("Processor"), (std::vector<std::string>{"0", "1", "2", "4", "5", "6", "7",
                                                                "8", "9", "10", "11", "_Total"}));
    // Disks only: no tmpfs (the 4 KiB one included), devtmpfs, cgroup,
    // squashfs of a snap, or an overlay without an upper layer.
    EXPECT_EQ(Instances("LogicalDisk"),
              (std::vector<std::string>{"/", "/boot/efi", "/tiny", "_Total"}));
    EXPECT_EQ(Instances("PhysicalDisk"), (std::vector<std::string>{"sda", "vda", "_Total"}));
    // The loopback stays selectable.
    EXPECT_EQ(Instances("Network Interface"),
              (std::vector<std::string>{"lo", "eth0", "wlan0", "eth1", "tun0"}));
    // The zombie (pid 200) has ended: only the running worker is listed.
    EXPECT_EQ(Instances("Process"), (std::vector<std::string>{"worker"}));
}

TEST_F(LocalSnapshotTest, EveryDefinitionOnTheSnapshot)
{
    // kMiB turns bytes into whole MiB, and page is this machine's page size, by which the expected
    // page counts are scaled.
    constexpr std::uint64_t kMiB = 1 << 20;
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // statvfs.txt: "/" as df -B1 showed it: Used 18283249664, Avail
    // 84462030848, Use% 18.
    const local::SpaceFigures& rootFs = space.at("/");
    const local::SpaceFigures& efi = space.at("/boot/efi");
    // _Total sums the two mounts, taking 4096 bytes per block. Free counts available blocks and
    // used counts total minus free blocks, so reserved blocks fall in neither; /tiny adds nothing
    // to either.
    const std::uint64_t totalFree = (rootFs.availableBlocks + efi.availableBlocks) * 4096;
    const std::uint64_t totalUsed =
        (rootFs.blocks - rootFs.freeBlocks + efi.blocks - efi.freeBlocks) * 4096;
    struct Case {
        const char* path;
        Status status;
        std::uint64_t value;
    };
    // value is what GetFormattedCounterValue must write, 0 for invalid data. Examples: / has
    // 84462030848 bytes available, 80549 MiB after truncation; /boot/efi has 129000 × 4096 bytes,
    // 503 MiB; Committed Bytes is (24683568 − 20799928) KiB = 3976847360 bytes.
    const Case cases[] = {
        // RAM in use: MemTotal - MemAvailable of proc/meminfo, not Committed_AS.
        {R"(\\127.0.0.1\Memory\Committed Bytes)", CS_SUCCESS, (24683568ull - 20799928ull) * 1024},
        // Free = f_bavail * f_frsize; % = free / (used + free) as df (100 - Use%).
        {R"(\\127.0.0.1\LogicalDisk(/)\Free Megabytes)", CS_SUCCESS, 84462030848ull / kMiB},
        {R"(\\127.0.0.1\LogicalDisk(/)\% Free Space)", CS_SUCCESS, 82},
        {R"(\\127.0.0.1\LogicalDisk(/boot/efi)\Free Megabytes)", CS_SUCCESS,
         129000ull * 4096 / kMiB},
        {R"(\\127.0.0.1\LogicalDisk(/boot/efi)\% Free Space)", CS_SUCCESS, 98},
        // One block, all of it reserved: nothing used, nothing free.
        {R"(\\127.0.0.1\LogicalDisk(/tiny)\Free Megabytes)", CS_SUCCESS, 0},
        {R"(\\127.0.0.1\LogicalDisk(/tiny)\% Free Space)", CS_SUCCESS, kUnknownValue},
        {R"(\\127.0.0.1\LogicalDisk(_Total)\Free Megabytes)", CS_SUCCESS, totalFree / kMiB},
        {R"(\\127.0.0.1\LogicalDisk(_Total)\% Free Space)", CS_SUCCESS,
         totalFree * 100 / (totalFree + totalUsed)},
        {R"(\\127.0.0.1\LogicalDisk(/dev/shm)\Free Megabytes)", CS_INVALID_DATA, 0},
        // Link speed: known, -1, an empty answer, no file at all.
        {R"(\\127.0.0.1\Network Interface(eth0)\Current Bandwidth)", CS_SUCCESS, 1000000000},
        {R"(\\127.0.0.1\Network Interface(wlan0)\Current Bandwidth)", CS_SUCCESS, kUnknownValue},
        {R"(\\127.0.0.1\Network Interface(eth1)\Current Bandwidth)", CS_SUCCESS, kUnknownValue},
        {R"(\\127.0.0.1\Network Interface(tun0)\Current Bandwidth)", CS_SUCCESS, kUnknownValue},
        {R"(\\127.0.0.1\Network Interface(lo)\Current Bandwidth)", CS_SUCCESS, kUnknownValue},
        // Each CPU by its number: cpuN was busy 5 * N + 5 % of the second.
        {R"(\\127.0.0.1\Processor(2)\% Processor Time)", CS_SUCCESS, 15},
        {R"(\\127.0.0.1\Processor(4)\% Processor Time)", CS_SUCCESS, 25},
        {R"(\\127.0.0.1\Processor(10)\% Processor Time)", CS_SUCCESS, 55},
        {R"(\\127.0.0.1\Processor(11)\% Processor Time)", CS_SUCCESS, 60},
        {R"(\\127.0.0.1\Processor(_Total)\% Processor Time)", CS_SUCCESS, 370 * 10 * 100 / 11000},
        {R"(\\127.0.0.1\Processor(3)\% Processor Time)", CS_INVALID_DATA, 0},
        {R"(\\127.0.0.1\Process(worker)\ID Process)", CS_SUCCESS, 100},
        {R"(\\127.0.0.1\Process(worker)\Thread Count)", CS_SUCCESS, 4},
        {R"(\\127.0.0.1\Process(worker)\Working Set)", CS_SUCCESS, 2048 * page},
        {R"(\\127.0.0.1\Process(worker)\Working Set Peak)", CS_SUCCESS, 9000 * 1024},
        {R"(\\127.0.0.1\Process(worker)\Page File Bytes)", CS_SUCCESS, 700 * page},
        {R"(\\127.0.0.1\Process(worker#1)\Working Set)", CS_INVALID_DATA, 0}, // the zombie
    };
    std::vector<CounterHandle> handles;
    for (const Case& c : cases) {
        CounterHandle h = nullptr;
        // Every path is accepted, including ones that later read invalid data, such as the offline
        // cpu3, /dev/shm and the zombie. Cases are added in array order, so handles[i] belongs to
        // cases[i].
        EXPECT_EQ(AddCounter(query, c.path, &h), CS_SUCCESS) << c.path;
        handles.push_back(h);
    }
    // The first collection reads proc/stat and the second reads it after NextCpuReading, so each
    // CPU's load is its busy share of the second in between; cpu2 gives 5 × 2 + 5 = 15. _Total
    // sums 370 over the 11 online CPUs and truncates 33.6 to 33.
    ASSERT_EQ(CollectQueryData(query), CS_SUCCESS);
    NextCpuReading();
    ASSERT_EQ(CollectQueryData(query), CS_SUCCESS);
    for (std::size_t i = 0; i < handles.size(); ++i) {
        // Presetting 7 means a 0 from an invalid reading shows the value was actually written.
        std::uint64_t value = 7;
        EXPECT_EQ(GetFormattedCounterValue(handles[i], &value), cases[i].status) << cases[i].path;
        EXPECT_EQ(value, cases[i].value) << cases[i].path;
    }
}

} // namespace
