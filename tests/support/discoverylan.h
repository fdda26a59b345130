#pragma once

// The test LAN of the discovery tests (scripts/services/discovery.sh): its
// coordinates from the environment, and a wait for the SMB master browser,
// which takes nmbd about 25 s after the services start.

#include "platform/discovery/smbsource.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

inline std::string DiscoveryEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// True once the workgroup's browse list names all its servers (at most 90 s).
inline bool WaitForSmbBrowseList()
{
    const std::string workgroup = DiscoveryEnv("TALVANE_SMB_WORKGROUP");
    if (workgroup.empty())
        return false;
    discovery::CSmbSource source;
    const std::atomic<bool> stop{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> domains;
        std::vector<discovery::ComputerInfo> computers;
        if (source.ListDomains(domains, stop) == discovery::DR_OK &&
            source.ListComputers(workgroup, computers, stop) == discovery::DR_OK &&
            computers.size() >= 3)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}
