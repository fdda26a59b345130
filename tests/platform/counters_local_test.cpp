// The local provider on this computer, through the public query interface,
// compared with what the kernel says directly.

#include "platform/counters/counters.h"
#include "platform/counters/localfacts.h"
#include "platform/counters/procfs.h"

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
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace counters;

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
        ASSERT_EQ(ConnectMachine("127.0.0.1", {}, &machine), CS_SUCCESS);
        ASSERT_EQ(OpenQuery(machine, &query), CS_SUCCESS);
    }

    void TearDown() override
    {
        if (query != nullptr) {
            EXPECT_EQ(CloseQuery(query), CS_SUCCESS);
        }
        if (machine != nullptr) {
            EXPECT_EQ(DisconnectMachine(machine), CS_SUCCESS);
        }
    }

    std::vector<std::string> Instances(const std::string& object)
    {
        std::vector<std::string> names, instances;
        EXPECT_EQ(EnumObjectItems(machine, object, &names, &instances), CS_SUCCESS) << object;
        return instances;
    }

    CounterHandle Add(const std::string& object, const std::string& instance,
                      const std::string& counter, int occurrence = 0)
    {
        CounterHandle c = nullptr;
        const std::string path =
            MakeCounterPath({"127.0.0.1", object, instance, occurrence, counter});
        EXPECT_EQ(AddCounter(query, path, &c), CS_SUCCESS) << path;
        return c;
    }

    std::uint64_t Value(CounterHandle c)
    {
        std::uint64_t v = 0;
        EXPECT_EQ(GetFormattedCounterValue(c, &v), CS_SUCCESS);
        return v;
    }

    void Collect() { ASSERT_EQ(CollectQueryData(query), CS_SUCCESS); }

    MachineHandle machine = nullptr;
    QueryHandle query = nullptr;
};

TEST_F(LocalTest, ListsEveryCatalogueObjectWithItsCounters)
{
    const std::map<std::string, std::size_t> counterCounts = {
        {"System", 3},       {"Objects", 2},           {"Memory", 2},
        {"Paging File", 1},  {"Processor", 1},         {"LogicalDisk", 6},
        {"PhysicalDisk", 4}, {"Network Interface", 3}, {"Process", 12}};
    for (const auto& [object, count] : counterCounts) {
        std::vector<std::string> names, instances;
        ASSERT_EQ(EnumObjectItems(machine, object, &names, &instances), CS_SUCCESS) << object;
        EXPECT_EQ(names.size(), count) << object;
    }
    const auto cpus = Instances("Processor");
    EXPECT_EQ(cpus.back(), "_Total");
    EXPECT_EQ(cpus.size(), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN)) + 1);
    const auto nets = Instances("Network Interface");
    EXPECT_NE(std::find(nets.begin(), nets.end(), "lo"), nets.end());
    const auto disks = Instances("LogicalDisk");
    EXPECT_NE(std::find(disks.begin(), disks.end(), "/"), disks.end());
    for (const std::string& d : disks) {
        EXPECT_NE(d.rfind("/proc", 0), 0u) << d;
        EXPECT_NE(d, "/sys");
        EXPECT_NE(d, "/dev/shm");
    }
    EXPECT_EQ(Instances("Paging File").back(), "_Total");
    std::vector<std::string> names, instances;
    EXPECT_EQ(EnumObjectItems(machine, "Thread", &names, &instances), CS_NO_OBJECT);
}

TEST_F(LocalTest, CatalogueCountersReadSaneValues)
{
    std::vector<CounterHandle> loads;
    for (const std::string& cpu : Instances("Processor"))
        loads.push_back(Add("Processor", cpu, "% Processor Time"));
    CounterHandle upTime = Add("System", "", "System Up Time");
    CounterHandle processes = Add("System", "", "Processes");
    CounterHandle threads = Add("System", "", "Threads");
    CounterHandle oldProcesses = Add("Objects", "", "Processes");
    CounterHandle committed = Add("Memory", "", "Committed Bytes");
    CounterHandle pages = Add("Memory", "", "Pages/sec");
    CounterHandle pagefile = Add("Paging File", "_Total", "% Usage");
    CounterHandle loBandwidth = Add("Network Interface", "lo", "Current Bandwidth");
    std::vector<CounterHandle> diskTimes;
    for (const char* object : {"LogicalDisk", "PhysicalDisk"}) {
        for (const std::string& disk : Instances(object)) {
            diskTimes.push_back(Add(object, disk, "% Disk Read Time"));
            diskTimes.push_back(Add(object, disk, "% Disk Write Time"));
            Add(object, disk, "Disk Read Bytes/sec");
            Add(object, disk, "Disk Write Bytes/sec");
        }
    }

    const double upBefore = std::stod(ReadText("/proc/uptime"));
    const std::size_t procsBefore = CountProcDirectories();
    Collect();
    const std::size_t procsAfter = CountProcDirectories();
    // Burn a little CPU so the load is not trivially 0 everywhere.
    volatile std::uint64_t spin = 0;
    for (int i = 0; i < 20000000; ++i)
        spin = spin + static_cast<std::uint64_t>(i);
    Collect();
    const double upAfter = std::stod(ReadText("/proc/uptime"));

    for (CounterHandle c : loads)
        EXPECT_LE(Value(c), 100u);
    EXPECT_GT(Value(loads.back()), 0u) << "_Total load after a busy loop";
    EXPECT_GE(Value(upTime), static_cast<std::uint64_t>(upBefore));
    EXPECT_LE(Value(upTime), static_cast<std::uint64_t>(upAfter) + 1);
    // Processes come and go while the test runs: stay within what /proc held
    // around the collection, with a margin.
    const std::uint64_t n = Value(processes);
    EXPECT_GE(n + 10, std::min(procsBefore, procsAfter));
    EXPECT_LE(n, std::max(procsBefore, procsAfter) + 10);
    EXPECT_GE(Value(threads), n);
    EXPECT_GT(Value(oldProcesses), 0u);
    EXPECT_GT(Value(committed), 0u);
    EXPECT_LE(Value(pagefile), 100u);
    (void)Value(pages);
    EXPECT_EQ(Value(loBandwidth), 0u); // the loopback has no link speed
    for (CounterHandle c : diskTimes)
        EXPECT_LE(Value(c), 100u);
}

TEST_F(LocalTest, FreeSpaceMatchesStatvfs)
{
    struct Disk {
        std::string mount;
        CounterHandle megabytes;
        CounterHandle percent;
    };
    std::vector<Disk> disks;
    for (const std::string& d : Instances("LogicalDisk")) {
        if (d != "_Total")
            disks.push_back({d, Add("LogicalDisk", d, "Free Megabytes"),
                             Add("LogicalDisk", d, "% Free Space")});
    }
    ASSERT_FALSE(disks.empty());
    auto freeMb = [](const std::string& mount) {
        struct statvfs sv {};
        EXPECT_EQ(statvfs(mount.c_str(), &sv), 0);
        return std::uint64_t{sv.f_bavail} * sv.f_frsize >> 20;
    };
    std::vector<std::uint64_t> before;
    for (const Disk& d : disks)
        before.push_back(freeMb(d.mount));
    Collect();
    for (std::size_t i = 0; i < disks.size(); ++i) {
        SCOPED_TRACE(disks[i].mount);
        const std::uint64_t after = freeMb(disks[i].mount);
        const std::uint64_t v = Value(disks[i].megabytes);
        EXPECT_GE(v + 1, std::min(before[i], after));
        EXPECT_LE(v, std::max(before[i], after) + 1);
        EXPECT_LE(Value(disks[i].percent), 100u);
        struct statvfs sv {};
        ASSERT_EQ(statvfs(disks[i].mount.c_str(), &sv), 0);
        const double expected =
            100.0 * static_cast<double>(sv.f_bavail) / static_cast<double>(sv.f_blocks);
        EXPECT_NEAR(static_cast<double>(Value(disks[i].percent)), expected, 1.0);
    }
}

TEST_F(LocalTest, LoopbackBytesRiseWithTraffic)
{
    CounterHandle received = Add("Network Interface", "lo", "Bytes Received/sec");
    CounterHandle sent = Add("Network Interface", "lo", "Bytes Sent/sec");

    const int in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(in, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(getsockname(in, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    const std::uint64_t start = MonotonicNs();
    Collect();
    constexpr int kDatagrams = 200;
    constexpr std::size_t kPayload = 1000;
    char payload[kPayload] = {};
    char sink[kPayload];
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
    EXPECT_GE(static_cast<double>(Value(received)), atLeast * 0.999);
    EXPECT_GE(static_cast<double>(Value(sent)), atLeast * 0.999);
}

TEST_F(LocalTest, AllTwelveProcessColumnsOfThisProcess)
{
    const std::string me = [] {
        std::string comm = ReadText("/proc/self/comm");
        comm.pop_back();
        return comm;
    }();
    // Other processes may share the name: find ours by its ID.
    const auto listed = Instances("Process");
    const auto sameName = std::count(listed.begin(), listed.end(), me);
    ASSERT_GE(sameName, 1);
    int occurrence = -1;
    for (int k = 0; k < sameName && occurrence < 0; ++k) {
        CounterHandle id = Add("Process", me, "ID Process", k);
        Collect();
        if (Value(id) == static_cast<std::uint64_t>(getpid()))
            occurrence = k;
        RemoveCounter(id);
    }
    ASSERT_GE(occurrence, 0);

    const char* columns[] = {"Priority Base",     "% Processor Time",   "Elapsed Time",
                             "IO Read Bytes/sec", "IO Write Bytes/sec", "IO Data Bytes/sec",
                             "Working Set",       "Working Set Peak",   "Page Faults/sec",
                             "Page File Bytes",   "ID Process",         "Thread Count"};
    std::map<std::string, CounterHandle> c;
    for (const char* column : columns)
        c[column] = Add("Process", me, column, occurrence);

    // Two more threads while we sample.
    std::atomic<bool> stop{false};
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
    getrusage(RUSAGE_SELF, &before);
    std::vector<char> memory(16 << 20);
    std::memset(memory.data(), 1, memory.size());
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

    const double window = static_cast<double>(elapsed) / 1e9;
    EXPECT_EQ(Value(c["ID Process"]), static_cast<std::uint64_t>(getpid()));
    EXPECT_GE(Value(c["Thread Count"]), 3u);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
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
    EXPECT_GE(Value(c["Working Set Peak"]), ws);
    EXPECT_GE(Value(c["Page File Bytes"]), std::uint64_t{16} << 20);
    // Our own age, from the start time the kernel keeps.
    procfs::PidStat self;
    const std::string stat = ReadText("/proc/self/stat");
    ASSERT_TRUE(procfs::ParsePidStat(stat, self));
    const double age =
        std::stod(ReadText("/proc/uptime")) -
        static_cast<double>(self.startTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_NEAR(static_cast<double>(Value(c["Elapsed Time"])), age, 2.0);
}

TEST_F(LocalTest, AProcessThatEndedReadsInvalidData)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    // The child shares our name; find it by ID.
    std::string me = ReadText("/proc/self/comm");
    me.pop_back();
    const auto listed = Instances("Process");
    const auto sameName = std::count(listed.begin(), listed.end(), me);
    CounterHandle target = nullptr;
    for (int k = 0; k < sameName && target == nullptr; ++k) {
        CounterHandle id = Add("Process", me, "ID Process", k);
        Collect();
        if (Value(id) == static_cast<std::uint64_t>(child))
            target = Add("Process", me, "Working Set", k);
        RemoveCounter(id);
    }
    ASSERT_NE(target, nullptr);
    Collect();
    std::uint64_t v = 0;
    EXPECT_EQ(GetFormattedCounterValue(target, &v), CS_SUCCESS);

    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Collect();
    v = 7;
    EXPECT_EQ(GetFormattedCounterValue(target, &v), CS_INVALID_DATA);
    EXPECT_EQ(v, 0u);
}

TEST_F(LocalTest, SystemFactsComeFromThisComputer)
{
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    const auto release = local::SplitKernelRelease(u.release);
    std::string value;
    ASSERT_EQ(ReadSystemValue(machine, "CurrentVersion", &value), CS_SUCCESS);
    EXPECT_EQ(value, release.version);
    ASSERT_EQ(ReadSystemValue(machine, "CurrentBuildNumber", &value), CS_SUCCESS);
    EXPECT_EQ(value, release.build);
    ASSERT_EQ(ReadSystemValue(machine, "ProductName", &value), CS_SUCCESS);
    EXPECT_EQ(value, local::OsReleaseValue(ReadText("/etc/os-release"), "PRETTY_NAME"));
    ASSERT_EQ(ReadSystemValue(machine, "CSDVersion", &value), CS_SUCCESS);
    EXPECT_EQ(value, "");
    ASSERT_EQ(ReadSystemValue(machine, "InstallDate", &value), CS_SUCCESS);
    EXPECT_TRUE(std::regex_match(value, std::regex("[0-9]*"))) << value;
    if (!value.empty()) {
        EXPECT_LE(std::stoll(value), static_cast<long long>(time(nullptr)));
    }
    ASSERT_EQ(ReadSystemValue(machine, "SystemBiosDate", &value), CS_SUCCESS);
    EXPECT_EQ(value, local::ShortBiosDate(ReadText("/sys/class/dmi/id/bios_date")));
    ASSERT_EQ(ReadSystemValue(machine, "NoSuchValue", &value), CS_SUCCESS);
    EXPECT_EQ(value, "");
}

TEST_F(LocalTest, UnknownNamesAreRefused)
{
    CounterHandle c = nullptr;
    EXPECT_EQ(AddCounter(query, R"(\\127.0.0.1\Memory\Available Bytes)", &c), CS_NO_COUNTER);
    EXPECT_EQ(AddCounter(query, R"(\\127.0.0.1\Thread(0)\Context Switches/sec)", &c), CS_NO_OBJECT);
    // Missing instances are accepted and read invalid data.
    EXPECT_EQ(AddCounter(query, R"(\\127.0.0.1\Processor(999)\% Processor Time)", &c), CS_SUCCESS);
    Collect();
    std::uint64_t v = 0;
    EXPECT_EQ(GetFormattedCounterValue(c, &v), CS_INVALID_DATA);
}

} // namespace
