#pragma once

// The LogicalDisk and PhysicalDisk objects of this computer: the chosen
// mounts of /proc/self/mountinfo with their space from statvfs, the block
// devices of /sys/block, and the I/O of both from /proc/diskstats.

#include "platform/counters/localprovider.h"
#include "platform/counters/localreader.h"
#include "platform/counters/procfs.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace counters::local {

class CDiskReader {
public:
    // space: how the space of a mount is read (statvfs of the mount point
    // when empty).
    CDiskReader(const CRootFolder& root, SpaceReader space);

    // List the mounts (devices) and append the present ones' names.
    void ListMounts(std::vector<std::string>& instances);
    void ListDevices(std::vector<std::string>& instances);
    // The slot of mount point (device) name; false when there is none.
    bool FindMount(const std::string& name, std::uint32_t& slot);
    bool FindDevice(const std::string& name, std::uint32_t& slot);

    // Starts a collection: each mount's space is read at most once in it.
    void BeginCollection() { ++m_collection; }
    // Reads /proc/diskstats; false when it cannot be read.
    bool ReadStats();

    // The counter of mount (device) slot, kTotal for _Total, from the last
    // reading of /proc/diskstats and this collection's space.
    void LogicalValue(ProviderCounter& c, std::uint32_t counter, std::uint32_t slot,
                      std::uint64_t nowNs);
    void PhysicalValue(ProviderCounter& c, std::uint32_t counter, std::uint32_t slot,
                       std::uint64_t nowNs) const;

private:
    struct MountRec {
        std::string mountPoint;
        unsigned major = 0;
        unsigned minor = 0;
        std::string source;
        std::string device; // name in /proc/diskstats, empty when none
        bool present = false;
        std::uint64_t spaceCollection = 0;
        bool spaceOk = false;
        std::uint64_t freeBytes = 0;
        std::uint64_t usedBytes = 0;
    };
    struct DeviceRec {
        std::string name;
        bool present = false;
    };

    void RefreshMounts();
    void RefreshDevices();
    std::string DeviceBehind(const procfs::MountEntry& entry) const;
    void ReadSpace(MountRec& rec);
    const procfs::DiskStat* DiskNamed(std::string_view name) const;

    CRootFolder m_root;
    SpaceReader m_readSpace;
    procfs::CProcFile m_statsFile;
    procfs::CProcFile m_mountFile;
    procfs::CTextBuffer m_statsText;
    procfs::CTextBuffer m_mountText;
    std::vector<procfs::DiskStat> m_stats; // names point into m_statsText
    std::vector<MountRec> m_mounts;
    std::vector<DeviceRec> m_devices;
    bool m_mountsListed = false;
    bool m_devicesListed = false;
    std::uint64_t m_collection = 0;
};

} // namespace counters::local
