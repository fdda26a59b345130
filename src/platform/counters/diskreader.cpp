/*
 * Serves this computer's mounted filesystems and physical disks from proc/diskstats,
 * proc/self/mountinfo and sys/block, plus a space reader that defaults to statvfs. RefreshMounts
 * picks mounts through ChooseMounts and ties each one to its diskstats device, and RefreshDevices
 * lists block devices. Records of both kinds are kept across refreshes and only marked absent, so
 * slots returned by FindMount and FindDevice keep naming the same thing. LogicalValue and
 * PhysicalValue turn the last diskstats reading into byte rates and busy-time shares, or into
 * space figures read once per collection; _Total sums over the present records.
 */
#include "platform/counters/diskreader.h"

#include "platform/counters/nametable.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace counters::local {

namespace {

bool StatvfsSpace(const std::string& mountPoint, SpaceFigures& figures)
{
    struct statvfs sv {};
    if (::statvfs(mountPoint.c_str(), &sv) != 0)
        return false;
    figures.fragmentSize = sv.f_frsize;
    figures.blocks = sv.f_blocks;
    figures.freeBlocks = sv.f_bfree;
    figures.availableBlocks = sv.f_bavail;
    return true;
}

void Accumulate(procfs::DiskStat& sum, const procfs::DiskStat& d)
{
    sum.sectorsRead += d.sectorsRead;
    sum.sectorsWritten += d.sectorsWritten;
    sum.msReading += d.msReading;
    sum.msWriting += d.msWriting;
}

void SetDiskValue(ProviderCounter& c, std::uint32_t counter, const procfs::DiskStat& d,
                  std::uint64_t nowNs)
{
    // Diskstats counts in 512-byte sectors and in milliseconds of I/O; the times are scaled to
    // nanoseconds so that they form a share of the nanosecond clock nowNs.
    constexpr std::uint64_t kSector = 512;
    constexpr std::uint64_t kNsPerMs = 1000000;
    switch (counter) {
    case kCtrDiskReadBytes:
        SetRate(c, d.sectorsRead * kSector, nowNs);
        break;
    case kCtrDiskWriteBytes:
        SetRate(c, d.sectorsWritten * kSector, nowNs);
        break;
    case kCtrDiskReadTime:
        SetShare(c, d.msReading * kNsPerMs, nowNs);
        break;
    case kCtrDiskWriteTime:
        SetShare(c, d.msWriting * kNsPerMs, nowNs);
        break;
    default:
        SetMissing(c);
    }
}

} // namespace

bool IsPseudoFileSystem(std::string_view fsType)
{
    // Memory and kernel filesystems, read-only images (snaps, live systems,
    // their overlay lower layers), and network or FUSE filesystems (a dead
    // server makes statvfs hang the collector).
    static constexpr std::string_view kSkipped[] = {
        "proc",       "sysfs",     "devtmpfs",   "devpts",  "tmpfs",   "ramfs",       "rootfs",
        "cgroup",     "cgroup2",   "securityfs", "debugfs", "tracefs", "pstore",      "bpf",
        "mqueue",     "hugetlbfs", "configfs",   "fusectl", "autofs",  "binfmt_misc", "efivarfs",
        "rpc_pipefs", "nsfs",      "squashfs",   "erofs",   "cramfs",  "romfs",       "selinuxfs",
        "nfsd",       "fuse",      "nfs",        "nfs4",    "cifs",    "smb3",        "smbfs",
        "ceph",       "glusterfs", "9p",         "afs",     "lustre",  "davfs",       "sshfs",
        "zramfs",     "none",
    };
    // Every FUSE subtype ("fuse.<name>") is skipped, as plain "fuse" is.
    if (fsType.substr(0, 5) == "fuse.")
        return true;
    return std::find(std::begin(kSkipped), std::end(kSkipped), fsType) != std::end(kSkipped);
}

std::uint64_t FreeBytes(const SpaceFigures& figures)
{
    // Free counts the blocks open to unprivileged users, as df does, while used is the total minus
    // all free blocks, so reserved blocks count in neither.
    return figures.availableBlocks * figures.fragmentSize;
}

std::uint64_t UsedBytes(const SpaceFigures& figures)
{
    // The min keeps a free count above the total from wrapping the unsigned difference.
    return (figures.blocks - std::min(figures.freeBlocks, figures.blocks)) * figures.fragmentSize;
}

std::uint64_t FreePercent(std::uint64_t freeBytes, std::uint64_t usedBytes)
{
    const std::uint64_t whole = freeBytes + usedBytes;
    // A filesystem of no size gives unknown rather than a division by zero.
    if (whole == 0)
        return kUnknownValue;
    // Rounded down, as df rounds its use up: the two add up to 100.
    if (freeBytes <= std::numeric_limits<std::uint64_t>::max() / 100)
        return freeBytes * 100 / whole;
    // Dividing by whole / 100 avoids the multiplication, at the cost of truncating whole first.
    return freeBytes / (whole / 100); // beyond 180 PB
}

std::vector<procfs::MountEntry>
CLocalProvider::ChooseMounts(std::string_view mountInfo,
                             const std::function<bool(const std::string&)>& hasSpace,
                             const DeviceOf& deviceOf)
{
    std::vector<procfs::MountEntry> all;
    procfs::ParseMountInfo(mountInfo, all);
    // An overlay without an upper layer is read-only lower layers; one whose
    // upper layer lies on a listed disk repeats that disk's space (the
    // merged folders of containers seen from the host).
    auto isDuplicateOverlay = [&](const procfs::MountEntry& entry) {
        std::string upper;
        // No upperdir option, or an empty one, means only read-only lower layers, so the overlay
        // is skipped.
        if (!procfs::MountOption(entry.superOptions, "upperdir", upper) || upper.empty())
            return true;
        unsigned major = 0;
        unsigned minor = 0;
        // When the upper layer's device cannot be found, the overlay is kept.
        if (!deviceOf || !deviceOf(upper, major, minor))
            return false;
        // The overlay is a duplicate when any other real, non-overlay mount in the whole list
        // shares the upper layer's device, whether or not that mount was chosen.
        return std::any_of(all.begin(), all.end(), [&](const procfs::MountEntry& other) {
            return &other != &entry && other.major == major && other.minor == minor &&
                   other.fsType != "overlay" && !IsPseudoFileSystem(other.fsType);
        });
    };
    std::vector<procfs::MountEntry> chosen;
    for (procfs::MountEntry& entry : all) {
        if (IsPseudoFileSystem(entry.fsType))
            continue;
        if (entry.fsType == "overlay" && isDuplicateOverlay(entry))
            continue;
        // A later mount on the same point hides the earlier one.
        chosen.erase(std::remove_if(chosen.begin(), chosen.end(),
                                    [&](const procfs::MountEntry& c) {
                                        return c.mountPoint == entry.mountPoint;
                                    }),
                     chosen.end());
        // Because an earlier mount on the same point was removed first, a remounted point is
        // judged on its newest entry. A further mount of a device already chosen would count its
        // space twice and is skipped, as is a mount that has no blocks.
        const bool sameDevice =
            std::any_of(chosen.begin(), chosen.end(), [&](const procfs::MountEntry& c) {
                return c.major == entry.major && c.minor == entry.minor;
            });
        if (sameDevice || !hasSpace(entry.mountPoint))
            continue;
        chosen.push_back(std::move(entry));
    }
    return chosen;
}

CDiskReader::CDiskReader(const CRootFolder& root, SpaceReader space)
    : m_root(root), m_readSpace(std::move(space)),
      m_statsFile(root.PathOf("proc/diskstats"), false),
      m_mountFile(root.PathOf("proc/self/mountinfo"), false)
{
    // Without a supplied space reader, the figures come from statvfs.
    if (!m_readSpace)
        m_readSpace = StatvfsSpace;
}

bool CDiskReader::ReadStats()
{
    if (!m_statsFile.Read(m_statsText))
        return false;
    procfs::ParseDiskStats(m_statsText.Text(), m_stats);
    return true;
}

void CDiskReader::RefreshMounts()
{
    m_mountsListed = true;
    if (!m_mountFile.Read(m_mountText))
        return;
    // Diskstats is read first so that DeviceBehind can match the mounts to devices.
    ReadStats();
    const auto chosen = CLocalProvider::ChooseMounts(
        m_mountText.Text(),
        [&](const std::string& path) {
            SpaceFigures figures;
            // A filesystem with zero blocks counts as having no space and is left out.
            return m_readSpace(path, figures) && figures.blocks > 0;
        },
        [&](const std::string& path, unsigned& major, unsigned& minor) {
            // The path is taken relative to the root folder; a relative path, an empty one or one
            // made only of slashes gives no device.
            const std::size_t start = path.find_first_not_of('/');
            struct stat st {};
            if (path.empty() || path[0] != '/' || start == std::string::npos ||
                ::stat(m_root.PathOf(path.substr(start)).c_str(), &st) != 0)
                return false;
            major = ::major(st.st_dev);
            minor = ::minor(st.st_dev);
            return true;
        });
    // Records are never removed, only marked absent, so a mount point that comes back reuses its
    // old record and slot.
    for (MountRec& rec : m_mounts)
        rec.present = false;
    for (const procfs::MountEntry& entry : chosen) {
        auto it = std::find_if(m_mounts.begin(), m_mounts.end(),
                               [&](const MountRec& r) { return r.mountPoint == entry.mountPoint; });
        if (it == m_mounts.end()) {
            m_mounts.emplace_back();
            it = m_mounts.end() - 1;
            it->mountPoint = entry.mountPoint;
        }
        it->major = entry.major;
        it->minor = entry.minor;
        it->source = entry.source;
        it->device = DeviceBehind(entry);
        it->present = true;
    }
}

std::string CDiskReader::DeviceBehind(const procfs::MountEntry& entry) const
{
    // The device number is matched first. Failing that, a /dev/ source is resolved under the root
    // folder and matched by name.
    if (entry.major != 0) {
        for (const procfs::DiskStat& d : m_stats) {
            if (d.major == entry.major && d.minor == entry.minor)
                return std::string(d.name);
        }
    }
    if (entry.source.rfind("/dev/", 0) == 0) {
        char resolved[4096];
        const char* path = ::realpath(m_root.PathOf(entry.source.substr(1)).c_str(), resolved);
        std::string_view name = path != nullptr ? path : entry.source.c_str();
        // If realpath fails, the source text is used instead. Its last component is the diskstats
        // name, e.g. /dev/sda1 gives sda1.
        name = name.substr(name.rfind('/') + 1);
        for (const procfs::DiskStat& d : m_stats) {
            if (d.name == name)
                return std::string(d.name);
        }
    }
    return {};
}

void CDiskReader::RefreshDevices()
{
    m_devicesListed = true;
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(m_root.PathOf("sys/block").c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            // Hidden entries and loop and ram devices are left out of the physical disks.
            if (name.empty() || name[0] == '.' || name.substr(0, 4) == "loop" ||
                name.substr(0, 3) == "ram")
                continue;
            names.emplace_back(name);
        }
        ::closedir(dir);
    } else if (ReadStats()) {
        // Without sys/block, every device that diskstats lists is used instead.
        for (const procfs::DiskStat& d : m_stats)
            names.emplace_back(d.name);
    }
    // Sorting means new devices are appended in name order, while existing records keep their
    // slots.
    std::sort(names.begin(), names.end());
    for (DeviceRec& rec : m_devices)
        rec.present = false;
    for (const std::string& name : names) {
        auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [&](const DeviceRec& r) { return r.name == name; });
        if (it == m_devices.end())
            m_devices.push_back(DeviceRec{name, true});
        else
            it->present = true;
    }
}

void CDiskReader::ListMounts(std::vector<std::string>& instances)
{
    RefreshMounts();
    for (const MountRec& rec : m_mounts) {
        if (rec.present)
            instances.push_back(rec.mountPoint);
    }
}

void CDiskReader::ListDevices(std::vector<std::string>& instances)
{
    RefreshDevices();
    for (const DeviceRec& rec : m_devices) {
        if (rec.present)
            instances.push_back(rec.name);
    }
}

bool CDiskReader::FindMount(const std::string& name, std::uint32_t& slot)
{
    return FindPresent(
        m_mounts, m_mountsListed, name,
        [](const MountRec& r) -> const std::string& { return r.mountPoint; },
        [this] { RefreshMounts(); }, slot);
}

bool CDiskReader::FindDevice(const std::string& name, std::uint32_t& slot)
{
    return FindPresent(
        m_devices, m_devicesListed, name,
        [](const DeviceRec& r) -> const std::string& { return r.name; },
        [this] { RefreshDevices(); }, slot);
}

void CDiskReader::ReadSpace(MountRec& rec)
{
    // Space is read at most once per mount per collection number, so _Total and the mount's own
    // counters share one reading.
    if (rec.spaceCollection == m_collection)
        return;
    rec.spaceCollection = m_collection;
    SpaceFigures figures;
    rec.spaceOk = m_readSpace(rec.mountPoint, figures);
    // A failed read zeroes the figures, so the mount adds nothing to _Total.
    rec.freeBytes = rec.spaceOk ? FreeBytes(figures) : 0;
    rec.usedBytes = rec.spaceOk ? UsedBytes(figures) : 0;
}

const procfs::DiskStat* CDiskReader::DiskNamed(std::string_view name) const
{
    if (name.empty())
        return nullptr;
    for (const procfs::DiskStat& d : m_stats) {
        if (d.name == name)
            return &d;
    }
    return nullptr;
}

void CDiskReader::LogicalValue(ProviderCounter& c, std::uint32_t counter, std::uint32_t slot,
                               std::uint64_t nowNs)
{
    const bool space = counter == kCtrFreeMegabytes || counter == kCtrFreeSpace;
    if (slot != kTotal) {
        if (slot >= m_mounts.size()) {
            SetMissing(c);
            return;
        }
        MountRec& rec = m_mounts[slot];
        if (space) {
            ReadSpace(rec);
            if (!rec.spaceOk) {
                SetMissing(c);
            } else {
                // Free megabytes is bytes shifted right by 20 (divided by 1048576), rounded down.
                SetInstant(c, counter == kCtrFreeMegabytes
                                  ? rec.freeBytes >> 20
                                  : FreePercent(rec.freeBytes, rec.usedBytes));
            }
            return;
        }
        const procfs::DiskStat* d = DiskNamed(rec.device);
        // A mount whose device has no diskstats line feeds zero counts to the rate or share.
        SetDiskValue(c, counter, d != nullptr ? *d : procfs::DiskStat{}, nowNs);
        return;
    }
    // _Total: every present filesystem; I/O of each device once.
    std::uint64_t freeBytes = 0;
    std::uint64_t usedBytes = 0;
    bool anySpace = false;
    procfs::DiskStat sum;
    // Several mounts on one device add its I/O only once; counted holds views of names that live
    // in m_stats.
    std::vector<std::string_view> counted;
    for (MountRec& rec : m_mounts) {
        if (!rec.present)
            continue;
        if (space) {
            ReadSpace(rec);
            // The total is unknown only when no present mount could be read; mounts that fail add
            // 0.
            anySpace = anySpace || rec.spaceOk;
            freeBytes += rec.freeBytes;
            usedBytes += rec.usedBytes;
            continue;
        }
        const procfs::DiskStat* d = DiskNamed(rec.device);
        if (d == nullptr || std::find(counted.begin(), counted.end(), d->name) != counted.end())
            continue;
        counted.push_back(d->name);
        Accumulate(sum, *d);
    }
    if (space) {
        if (!anySpace)
            SetInstant(c, kUnknownValue);
        else
            SetInstant(c, counter == kCtrFreeMegabytes ? freeBytes >> 20
                                                       : FreePercent(freeBytes, usedBytes));
    } else {
        SetDiskValue(c, counter, sum, nowNs);
    }
}

void CDiskReader::PhysicalValue(ProviderCounter& c, std::uint32_t counter, std::uint32_t slot,
                                std::uint64_t nowNs) const
{
    if (slot != kTotal) {
        const procfs::DiskStat* d =
            slot < m_devices.size() ? DiskNamed(m_devices[slot].name) : nullptr;
        if (d == nullptr)
            SetMissing(c);
        else
            SetDiskValue(c, counter, *d, nowNs);
        return;
    }
    procfs::DiskStat sum;
    for (const DeviceRec& rec : m_devices) {
        // The physical _Total sums only the devices present at the last refresh.
        if (const procfs::DiskStat* d = rec.present ? DiskNamed(rec.name) : nullptr)
            Accumulate(sum, *d);
    }
    SetDiskValue(c, counter, sum, nowNs);
}

} // namespace counters::local
