#pragma once

// The counters of this computer, read from /proc, /sys and statvfs. See the
// table at the top of localprovider.cpp for the source of every counter.

#include "platform/counters/procfs.h"
#include "platform/counters/provider.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace counters::local {

class CLocalProvider final : public ICounterProvider {
public:
    CLocalProvider();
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
    // tmpfs and the like, no network or FUSE filesystems whose statvfs may
    // hang), one mount per device, the last mount on a mount point.
    // hasSpace(mountPoint) tells whether statvfs reports any blocks.
    static std::vector<procfs::MountEntry>
    ChooseMounts(std::string_view mountInfo,
                 const std::function<bool(const std::string&)>& hasSpace);

private:
    struct State;
    std::unique_ptr<State> m;
};

// True for filesystem types that hold no disk space of this computer.
bool IsPseudoFileSystem(std::string_view fsType);

} // namespace counters::local
