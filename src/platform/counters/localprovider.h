#pragma once

// The counters of this computer, read from /proc, /sys and statvfs by one
// reader per area (cpureader.h, memoryreader.h, diskreader.h,
// networkreader.h, processreader.h). See the table at the top of
// localprovider.cpp for the source of every counter.

#include "platform/counters/procfs.h"
#include "platform/counters/provider.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace counters::local {

// The figures of statvfs that free space is computed from.
struct SpaceFigures {
    std::uint64_t fragmentSize = 0;    // f_frsize
    std::uint64_t blocks = 0;          // f_blocks
    std::uint64_t freeBlocks = 0;      // f_bfree, reserved blocks included
    std::uint64_t availableBlocks = 0; // f_bavail, what an unprivileged user may write
};
using SpaceReader = std::function<bool(const std::string& mountPoint, SpaceFigures& figures)>;

// Free bytes are what an unprivileged user can still write (f_bavail); used
// bytes are blocks - free blocks; % Free Space is free / (used + free), as df
// reports it (reserved blocks are neither). kUnknownValue when used + free is
// 0.
std::uint64_t FreeBytes(const SpaceFigures& figures);
std::uint64_t UsedBytes(const SpaceFigures& figures);
std::uint64_t FreePercent(std::uint64_t freeBytes, std::uint64_t usedBytes);

class CLocalProvider final : public ICounterProvider {
public:
    // root: the folder holding proc/ and sys/ (another folder only for
    // snapshots of them); space: how the space of a mount is read (statvfs
    // of the mount point when empty).
    explicit CLocalProvider(std::string root = "/", SpaceReader space = {});
    ~CLocalProvider() override;
    CLocalProvider(const CLocalProvider&) = delete;
    CLocalProvider& operator=(const CLocalProvider&) = delete;

    Status Connect() override;
    Status RefreshObjects() override;
    Status ListItems(const std::string& object, std::vector<std::string>* counters,
                     std::vector<std::string>* instances) override;
    Status Prepare(ProviderCounter& counter) override;
    Status Collect(std::vector<ProviderCounter*>& counters) override;
    Status ReadSystemValue(const std::string& name, std::string* value) override;

    // The instance names of the filesystems a LogicalDisk listing would give,
    // chosen from mountinfo text: real filesystems only (no proc, sysfs,
    // tmpfs and the like, no read-only images, no network or FUSE
    // filesystems whose statvfs may hang), one mount per device, the last
    // mount on a mount point. An overlay counts only with an upper layer on
    // a filesystem that is not listed itself (a container's root), as its
    // space is that filesystem's. hasSpace(mountPoint) tells whether statvfs
    // reports any blocks; deviceOf(path, major, minor) gives the device of
    // the filesystem holding path (false when unknown).
    using DeviceOf = std::function<bool(const std::string&, unsigned&, unsigned&)>;
    static std::vector<procfs::MountEntry>
    ChooseMounts(std::string_view mountInfo,
                 const std::function<bool(const std::string&)>& hasSpace,
                 const DeviceOf& deviceOf = {});

private:
    struct State;
    std::unique_ptr<State> m;
};

// True for filesystem types that hold no disk space of this computer.
bool IsPseudoFileSystem(std::string_view fsType);

} // namespace counters::local
