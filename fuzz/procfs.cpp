// Feeds arbitrary bytes to every parser of the kernel's files and of the
// system facts. Process names, mount points and swap file names in those
// files are chosen by users, so the parsers must hold for any text. Besides
// the sanitizers it checks that parsed names lie inside the text.

#include "platform/counters/procfs.h"
#include "platform/counters/localfacts.h"
#include "platform/counters/localprovider.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool Inside(std::string_view part, std::string_view whole)
{
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace counters::procfs;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    CpuTimes all;
    std::vector<CpuTimes> cpus;
    ParseCpuTimes(text, all, cpus);
    Check(cpus.size() <= (1u << 16));
    {
        const MemInfo info = ParseMemInfo(text);
        std::uint64_t used = 0;
        if (MemoryInUse(info, used))
            Check(used <= info.total);
    }
    {
        std::uint64_t megabits = 0;
        (void)ParseLinkSpeed(text, megabits);
        std::string option;
        if (MountOption(text, "upperdir", option))
            Check(option.size() <= text.size());
    }
    (void)ParseVmStat(text);
    std::vector<DiskStat> disks;
    ParseDiskStats(text, disks);
    for (const DiskStat& d : disks)
        Check(Inside(d.name, text) && !d.name.empty());
    std::vector<NetDevStat> nets;
    ParseNetDev(text, nets);
    for (const NetDevStat& n : nets)
        Check(Inside(n.name, text) && !n.name.empty());
    (void)ParseLoadAvgThreads(text);
    PidStat stat;
    if (ParsePidStat(text, stat))
        Check(Inside(stat.name, text));
    PidIo io;
    (void)ParsePidIo(text, io);
    std::uint64_t value = 0;
    (void)ParseStatmData(text, value);
    (void)ParseStatusPeakRss(text, value);
    std::vector<SwapEntry> swaps;
    ParseSwaps(text, swaps);
    const auto mounts = counters::local::CLocalProvider::ChooseMounts(
        text, [](const std::string& path) { return !path.empty(); });
    for (const MountEntry& m : mounts)
        Check(!m.mountPoint.empty() && !counters::local::IsPseudoFileSystem(m.fsType));

    (void)counters::local::OsReleaseValue(text, "PRETTY_NAME");
    const auto release = counters::local::SplitKernelRelease(text);
    Check(release.version.size() + release.build.size() <= text.size());
    const std::string bios = counters::local::ShortBiosDate(text);
    Check(bios.empty() || bios.size() == 8);
    return 0;
}
