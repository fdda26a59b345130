#pragma once

// The Network Interface object of this computer: the devices and their bytes
// from /proc/net/dev, the link speed from /sys/class/net/NAME/speed.

#include "platform/counters/localreader.h"
#include "platform/counters/procfs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace counters::local {

class CNetworkReader {
public:
    explicit CNetworkReader(const CRootFolder& root);

    // Lists the interfaces and appends the present ones' names.
    void ListInstances(std::vector<std::string>& instances);
    // The slot of interface name; false when there is none.
    bool FindInstance(const std::string& name, std::uint32_t& slot);

    // Starts a collection: each link speed is read at most once in it.
    void BeginCollection() { ++m_collection; }
    // Reads /proc/net/dev; false when it cannot be read.
    bool ReadStats();

    // The counter of interface slot from the last reading of /proc/net/dev
    // and this collection's link speed.
    void Value(ProviderCounter& c, std::uint32_t counter, std::uint32_t slot, std::uint64_t nowNs);

private:
    struct InterfaceRec {
        std::string name;
        procfs::CProcFile speedFile;
        bool present = false;
        std::uint64_t speedCollection = 0;
        std::uint64_t bitsPerSecond = kUnknownValue;
    };

    void RefreshInterfaces();

    CRootFolder m_root;
    procfs::CProcFile m_statsFile;
    procfs::CTextBuffer m_statsText;
    procfs::CTextBuffer m_speedText;
    std::vector<procfs::NetDevStat> m_stats; // names point into m_statsText
    std::vector<InterfaceRec> m_interfaces;
    bool m_listed = false;
    std::uint64_t m_collection = 0;
};

} // namespace counters::local
