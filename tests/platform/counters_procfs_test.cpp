// Parsers of the kernel's files and of the system facts, on fixtures.

#include "platform/counters/localfacts.h"
#include "platform/counters/localprovider.h"
#include "platform/counters/procfs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace counters;
using namespace counters::procfs;

namespace {

// Reads a fixture from TALVANE_TEST_DATA/counters in binary mode so line endings stay as stored.
// The empty check makes a missing or unreadable file fail loudly instead of being parsed as empty
// text.
std::string Fixture(const std::string& name)
{
    std::ifstream in(std::string(TALVANE_TEST_DATA) + "/counters/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

TEST(ProcFs, CpuTimesSkipOfflineProcessorsAndTheLastLineFeed)
{
    CpuTimes all;
    // Five entries with cpus[4] marked present stand in for a larger earlier reading. The parser
    // must clear every entry the new text does not list, not just append or overwrite.
    std::vector<CpuTimes> cpus(5); // stale entries from a larger earlier reading
    cpus[4].present = true;
    ParseCpuTimes(Fixture("stat.txt"), all, cpus);
    // busy = user + nice + system + irq + softirq + steal; total adds idle + iowait.
    EXPECT_EQ(all.busy, 100u + 10 + 50 + 5 + 5);
    // With the busy sum of 170, total is 170 + idle 1000 + iowait 40 = 1210.
    EXPECT_EQ(all.total, all.busy + 1000 + 40);
    ASSERT_GE(cpus.size(), 3u);
    EXPECT_TRUE(cpus[0].present);
    EXPECT_EQ(cpus[0].busy, 100u);
    EXPECT_EQ(cpus[0].total, 620u);
    // cpu1 is absent from the fixture, so its entry must read not present rather than zero-filled
    // but present.
    EXPECT_FALSE(cpus[1].present);
    EXPECT_TRUE(cpus[2].present);
    // The stale fifth entry is cleared even though it lies past every processor in the fixture.
    EXPECT_FALSE(cpus[4].present);
}

TEST(ProcFs, PidStatTakesTheNameUpToTheLastParenthesis)
{
    // Field 2 holds "a) (b" with blanks and parentheses of its own.
    const std::string text =
        "4242 (a) (b) S 1 4242 4242 0 -1 4194560 1500 0 25 0 300 200 0 0 20 -5 7 0 123456 "
        "12345678 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    PidStat s;
    ASSERT_TRUE(ParsePidStat(text, s));
    // The name ends at the last ")", not the first, so "a) (b" survives intact. The numbers after
    // it are then counted from that point.
    EXPECT_EQ(s.name, "a) (b");
    EXPECT_EQ(s.state, 'S');
    // By proc(5) order after the name: state S, then minflt 1500 is field 10, majflt 25 field 12,
    // utime 300 and stime 200 fields 14 and 15. nice -5 is field 19, threads 7 field 20, starttime
    // 123456 field 22 and rss 2048 pages field 24.
    EXPECT_EQ(s.minorFaults, 1500u);
    EXPECT_EQ(s.majorFaults, 25u);
    EXPECT_EQ(s.userTicks, 300u);
    EXPECT_EQ(s.systemTicks, 200u);
    EXPECT_EQ(s.nice, -5);
    EXPECT_EQ(s.threads, 7u);
    EXPECT_EQ(s.startTicks, 123456u);
    EXPECT_EQ(s.rssPages, 2048u);
    EXPECT_EQ(s.rtPriority, 0u);
    EXPECT_EQ(s.policy, 0u);

    // Empty text, a name with no closing parenthesis and a line cut short all make ParsePidStat
    // return false.
    EXPECT_FALSE(ParsePidStat("", s));
    EXPECT_FALSE(ParsePidStat("12 (cut", s));
    EXPECT_FALSE(ParsePidStat("12 (x) S 1 2 3", s)); // cut before the numbers we need
}

TEST(ProcFs, SystemFiles)
{
    // RAM in use is MemTotal - MemAvailable, whatever the committed address
    // space says; kernels before MemAvailable count free, buffers, page
    // cache and reclaimable slab as available.
    const std::string meminfo = "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
                                "MemAvailable:    9000000 kB\nBuffers:          100000 kB\n"
                                "Cached:          6000000 kB\nSwapCached:        50000 kB\n"
                                "SwapTotal:       2097148 kB\nSwapFree:        1048574 kB\n"
                                "Committed_AS:   60000000 kB\nSReclaimable:     400000 kB\n";
    const MemInfo mem = ParseMemInfo(meminfo);
    // meminfo values are in kB and come back in bytes: 2097148 kB is 2097148 * 1024.
    EXPECT_EQ(mem.swapTotal, 2097148ull * 1024);
    EXPECT_EQ(mem.swapFree, 1048574ull * 1024);
    EXPECT_EQ(mem.cached, 6000000ull * 1024); // not SwapCached
    std::uint64_t used = 0;
    ASSERT_TRUE(MemoryInUse(mem, used));
    // MemAvailable is present, so in use is 16000000 - 9000000 = 7000000 kB; Committed_AS at
    // 60000000 kB plays no part.
    EXPECT_EQ(used, (16000000ull - 9000000) * 1024);
    std::string old = meminfo;
    // Erasing from "MemAvailable:" up to "Buffers:" removes exactly that one line, mimicking the
    // older kernels.
    old.erase(old.find("MemAvailable:"), old.find("Buffers:") - old.find("MemAvailable:"));
    ASSERT_TRUE(MemoryInUse(ParseMemInfo(old), used));
    // The fallback gives 16000000 - 1000000 - 100000 - 6000000 - 400000 = 8500000 kB in use.
    EXPECT_EQ(used, (16000000ull - 1000000 - 100000 - 6000000 - 400000) * 1024);
    // Without MemTotal there is nothing to subtract from, so MemoryInUse reports failure.
    EXPECT_FALSE(MemoryInUse(ParseMemInfo(""), used));

    // Link speed in Mbit/s; -1, 0, empty and error texts are unknown.
    std::uint64_t megabits = 0;
    EXPECT_TRUE(ParseLinkSpeed("10000\n", megabits));
    EXPECT_EQ(megabits, 10000u);
    for (const char* unknown : {"-1\n", "0\n", "", "\n", "Invalid argument"}) {
        // megabits is preset to 7 so the check after each unknown text proves the output is left
        // untouched.
        megabits = 7;
        EXPECT_FALSE(ParseLinkSpeed(unknown, megabits)) << unknown;
        EXPECT_EQ(megabits, 7u);
    }

    // Keys match whole: "pgmajfault_x 9" does not overwrite pgmajfault 11, and "pgpgin" is
    // ignored.
    const VmStat vm = ParseVmStat("pgpgin 5\npswpin 3\npswpout 4\npgmajfault 11\npgmajfault_x 9");
    EXPECT_EQ(vm.majorFaults, 11u);
    EXPECT_EQ(vm.swapIn, 3u);
    EXPECT_EQ(vm.swapOut, 4u);

    std::vector<DiskStat> disks;
    // Each diskstats line is major, minor and name, then reads, reads merged, sectors read
    // 3970890, ms reading 12372, then writes, writes merged, sectors written 2191880, ms writing
    // 7171. The loop device is kept too, hence two entries.
    ParseDiskStats("   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0\n"
                   " 254       0 vda 92875 25374 3970890 12372 41388 17490 2191880 7171 0 9592 "
                   "21444 9790 15 576360 888 7703 1011\n",
                   disks);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[1].major, 254u);
    EXPECT_EQ(disks[1].name, "vda");
    EXPECT_EQ(disks[1].sectorsRead, 3970890u);
    EXPECT_EQ(disks[1].msReading, 12372u);
    EXPECT_EQ(disks[1].sectorsWritten, 2191880u);
    EXPECT_EQ(disks[1].msWriting, 7171u);

    std::vector<NetDevStat> nets;
    // The two header lines are skipped. Receive bytes is the first field after the colon and
    // transmit bytes the ninth, e.g. 3267 and 3268 for lo.
    ParseNetDev("Inter-|   Receive                |  Transmit\n"
                " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
                "    lo:    3267      29    0    0    0     0          0         0     3268      "
                "29    0    0    0     0       0          0\n"
                "eth0:60942389 1957 0 0 0 0 0 0 87483 1054 0 0 0 0 0 0",
                nets);
    ASSERT_EQ(nets.size(), 2u);
    EXPECT_EQ(nets[0].name, "lo");
    EXPECT_EQ(nets[0].rxBytes, 3267u);
    EXPECT_EQ(nets[0].txBytes, 3268u);
    EXPECT_EQ(nets[1].name, "eth0"); // no blank after the colon
    EXPECT_EQ(nets[1].rxBytes, 60942389u);
    EXPECT_EQ(nets[1].txBytes, 87483u);

    // Field four of loadavg is running/total, and the total after the slash is taken: "2/345"
    // gives 345.
    EXPECT_EQ(ParseLoadAvgThreads("0.00 0.01 0.05 2/345 6789\n"), 345u);

    PidIo io;
    ASSERT_TRUE(ParsePidIo("rchar: 100\nwchar: 200\nsyscr: 3\nread_bytes: 4096\n", io));
    // readBytes comes from rchar and writeBytes from wchar; the read_bytes line does not win.
    EXPECT_EQ(io.readBytes, 100u);
    EXPECT_EQ(io.writeBytes, 200u);
    std::uint64_t v = 0;
    // The sixth statm field, 300 pages here, is the data size returned.
    ASSERT_TRUE(ParseStatmData("1000 200 100 10 0 300 0\n", v));
    EXPECT_EQ(v, 300u);
    // VmHWM, 4321 kB, is the peak taken; VmPeak on the line before is a different measure and is
    // skipped.
    ASSERT_TRUE(ParseStatusPeakRss("Name:\tx\nVmPeak:\t  999 kB\nVmHWM:\t    4321 kB\n", v));
    EXPECT_EQ(v, 4321u);
    // A status text with no VmHWM line yields false.
    EXPECT_FALSE(ParseStatusPeakRss("Name:\tkthreadd\nThreads:\t1\n", v));

    std::vector<SwapEntry> swaps;
    // The octal escape "\040" in the file name decodes to a blank, and Size and Used are kept in
    // kB.
    ParseSwaps("Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
               "/swap\\040file\tfile\t\t1048572\t\t262143\t\t-2\n",
               swaps);
    ASSERT_EQ(swaps.size(), 1u);
    EXPECT_EQ(swaps[0].name, "/swap file");
    EXPECT_EQ(swaps[0].sizeKb, 1048572u);
    EXPECT_EQ(swaps[0].usedKb, 262143u);
}

TEST(ProcFs, LogicalDisksAreRealFilesystemsOncePerDevice)
{
    // The upper layer of the container's merged folder lies on / (254:0);
    // /elsewhere is on no listed filesystem.
    const auto deviceOf = [](const std::string& path, unsigned& major, unsigned& minor) {
        if (path.rfind("/var/lib/docker/", 0) == 0) {
            major = 254;
            minor = 0;
            return true;
        }
        return false;
    };
    // ChooseMounts takes the mountinfo text, a predicate saying whether a mount point has blocks
    // (all but /empty here), and the device lookup above.
    const auto mounts = local::CLocalProvider::ChooseMounts(
        Fixture("mountinfo.txt"), [](const std::string& path) { return path != "/empty"; },
        deviceOf);
    std::vector<std::string> points;
    for (const MountEntry& m : mounts)
        points.push_back(m.mountPoint);
    // Skipped: proc, sysfs, devtmpfs, tmpfs (the 4 KiB one too), cgroup2,
    // squashfs, erofs, nfs4, fuse.*, the bind of /mnt/My Disk, the hidden
    // first /data, /empty without blocks, the overlay of lower layers only,
    // the overlay whose upper layer is on /.
    EXPECT_EQ(points,
              (std::vector<std::string>{"/", "/boot/efi", "/mnt/My Disk", "/home", "/media/usb",
                                        "/data", "/weird\\name\tx", "/broken", "/container"}));
    // Nine mounts survive, one per real device, in fixture order.
    ASSERT_EQ(mounts.size(), 9u);
    EXPECT_EQ(mounts[0].major, 254u);
    EXPECT_EQ(mounts[0].source, "/dev/vda");
    EXPECT_EQ(mounts[3].fsType, "btrfs");
    EXPECT_EQ(mounts[3].source, "/dev/mapper/vg-home");
    // The second /data hides the first, so the surviving entry carries the device minor of the
    // mount on top, 4.
    EXPECT_EQ(mounts[5].minor, 4u); // the mount on top
}

TEST(ProcFs, PriorityBaseScale)
{
    struct Case {
        std::int64_t nice;
        std::uint64_t policy;
        std::uint64_t rt;
        std::uint64_t base;
    };
    // Normal and batch policies map nice to a base: 0 gives 8, -20 gives 15, 19 gives 1, and nice
    // outside -20..19 clamps (-99 gives 15, 99 gives 1). Policy 5 always gives 1. Policies 1 and 2
    // map the realtime priority 1..99 onto 16..31, e.g. 50 gives 23.
    const Case cases[] = {
        {0, 0, 0, 8},  {-1, 0, 0, 9},  {-10, 0, 0, 12}, {-20, 0, 0, 15}, {1, 0, 0, 7},
        {5, 0, 0, 6},  {10, 0, 0, 4},  {19, 0, 0, 1},   {0, 3, 0, 8}, // batch: by nice
        {0, 5, 0, 1},                                                 // idle policy
        {0, 1, 1, 16}, {0, 2, 50, 23}, {0, 1, 99, 31},  {-99, 0, 0, 15}, {99, 0, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PriorityBase(c.nice, c.policy, c.rt), c.base)
            << "nice " << c.nice << " policy " << c.policy << " rt " << c.rt;
    }
}

TEST(SystemFacts, OsReleaseKernelReleaseAndBiosDate)
{
    const std::string osRelease = "NAME=\"Debian GNU/Linux\"\n"
                                  "PRETTY_NAME=\"Debian GNU/Linux 12 \\\"bookworm\\\"\"\n"
                                  "ID=debian\n"
                                  "VERSION_ID='12'\n";
    // Double quotes are removed and backslash escapes inside them decoded; single quotes around
    // '12' are removed too.
    EXPECT_EQ(local::OsReleaseValue(osRelease, "PRETTY_NAME"), "Debian GNU/Linux 12 \"bookworm\"");
    EXPECT_EQ(local::OsReleaseValue(osRelease, "ID"), "debian");
    EXPECT_EQ(local::OsReleaseValue(osRelease, "VERSION_ID"), "12");
    // Keys match whole: "NAM" does not find NAME, and "VERSION" does not find VERSION_ID.
    EXPECT_EQ(local::OsReleaseValue(osRelease, "NAM"), "");
    EXPECT_EQ(local::OsReleaseValue(osRelease, "VERSION"), "");

    // The release splits after the second dot: "6.1" is the version and everything after it is the
    // build.
    const auto k = local::SplitKernelRelease("6.1.0-18-amd64");
    EXPECT_EQ(k.version, "6.1");
    EXPECT_EQ(k.build, "0-18-amd64");
    EXPECT_EQ(local::SplitKernelRelease("5.15").version, "5.15");
    EXPECT_EQ(local::SplitKernelRelease("5.15").build, "");
    // With one or no dot the whole text is the version and the build is empty.
    EXPECT_EQ(local::SplitKernelRelease("6").version, "6");

    // Only MM/DD/YYYY is shortened, to two year digits after trimming the line feed. ISO order,
    // empty text and one-digit fields all give "".
    EXPECT_EQ(local::ShortBiosDate("12/03/2001\n"), "12/03/01");
    EXPECT_EQ(local::ShortBiosDate("04/01/2014"), "04/01/14");
    EXPECT_EQ(local::ShortBiosDate("2014-04-01"), "");
    EXPECT_EQ(local::ShortBiosDate(""), "");
    EXPECT_EQ(local::ShortBiosDate("1/2/2003"), "");
}

} // namespace
