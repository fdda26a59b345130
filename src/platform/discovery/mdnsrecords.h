#pragma once

// What the mDNS source makes of the services and records it browses: per
// host one computer of the domain "local", named by the host's label, with a
// description from its announced service names and a system name from its
// HINFO record or an "os" TXT key. Pure functions, so tests and the fuzzer
// reach them without a daemon.

#include "platform/discovery/discovery.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace discovery::mdns {

inline constexpr const char* kDomain = "local";
inline constexpr std::size_t kMaxServices = 512;

// Service types browsed, in the order their names are preferred as a
// computer's description.
inline constexpr const char* kServiceTypes[] = {"_smb._tcp", "_ssh._tcp", "_device-info._tcp",
                                                "_workstation._tcp"};

// One resolved service.
struct Service {
    std::string type;     // "_ssh._tcp"
    std::string instance; // "Build server"
    std::string hostName; // "mdnspc1.local"
    std::string txtOs;    // value of an "os" TXT key, if any
};

// "mdnspc1.local" or "mdnspc1.local." -> "mdnspc1"; other names unchanged
// but for a trailing dot.
std::string HostLabel(std::string_view hostName);

// The operating-system field of HINFO record data (two character strings:
// CPU, OS); false when the data is malformed.
bool ParseHinfo(const unsigned char* data, std::size_t size, std::string& cpu, std::string& os);

// "LINUX" -> "Linux": an all-capitals system name as people write it; other
// texts stay as they are.
std::string SystemNameOf(std::string_view recordText);

// The computers of the services (one per host label), sorted by name.
// hinfoOs: the OS field of each host's HINFO record, by host name.
std::vector<ComputerInfo> BuildComputers(const std::vector<Service>& services,
                                         const std::map<std::string, std::string>& hinfoOs);

} // namespace discovery::mdns
