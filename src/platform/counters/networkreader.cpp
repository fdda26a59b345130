/*
 * Reads the bytes received and sent by each network device from one stats file and each device's
 * link speed from its own speed file. RefreshInterfaces keeps a list of interface records whose
 * index is the slot callers hold; records are only added, never removed, so a slot keeps naming
 * the same device. Value takes byte counts from the last ReadStats parse, so ReadStats must run in
 * a collection before Value. Link speed is read at most once per BeginCollection and cached in the
 * record.
 */
#include "platform/counters/networkreader.h"

#include "platform/counters/nametable.h"

#include <algorithm>

namespace counters::local {

CNetworkReader::CNetworkReader(const CRootFolder& root)
    : m_root(root), m_statsFile(root.PathOf("proc/net/dev"), false)
{
}

bool CNetworkReader::ReadStats()
{
    if (!m_statsFile.Read(m_statsText))
        return false;
    procfs::ParseNetDev(m_statsText.Text(), m_stats);
    return true;
}

void CNetworkReader::RefreshInterfaces()
{
    // Set before the read, so it records that a listing was attempted even when the stats file
    // cannot be read.
    m_listed = true;
    if (!ReadStats())
        return;
    // Marking every record absent and re-marking the devices seen keeps slot indexes stable while
    // hiding devices that disappeared.
    for (InterfaceRec& rec : m_interfaces)
        rec.present = false;
    for (const procfs::NetDevStat& s : m_stats) {
        auto it = std::find_if(m_interfaces.begin(), m_interfaces.end(),
                               [&](const InterfaceRec& r) { return r.name == s.name; });
        if (it == m_interfaces.end()) {
            // New devices are appended, so earlier slots keep their indexes; the speed file is
            // only opened when Value first reads it.
            m_interfaces.emplace_back();
            it = m_interfaces.end() - 1;
            it->name = s.name;
            it->speedFile =
                procfs::CProcFile(m_root.PathOf("sys/class/net/" + it->name + "/speed"), true);
        }
        it->present = true;
    }
}

void CNetworkReader::ListInstances(std::vector<std::string>& instances)
{
    RefreshInterfaces();
    for (const InterfaceRec& rec : m_interfaces) {
        if (rec.present)
            instances.push_back(rec.name);
    }
}

bool CNetworkReader::FindInstance(const std::string& name, std::uint32_t& slot)
{
    return FindPresent(
        m_interfaces, m_listed, name,
        [](const InterfaceRec& r) -> const std::string& { return r.name; },
        [this] { RefreshInterfaces(); }, slot);
}

void CNetworkReader::Value(ProviderCounter& c, std::uint32_t counter, std::uint32_t slot,
                           std::uint64_t nowNs)
{
    if (slot >= m_interfaces.size()) {
        SetMissing(c);
        return;
    }
    InterfaceRec& rec = m_interfaces[slot];
    if (counter == kCtrCurrentBandwidth) {
        // The stamp makes the speed file be read once per collection, however many counters ask; a
        // failed read or parse leaves kUnknownValue.
        if (rec.speedCollection != m_collection) {
            rec.speedCollection = m_collection;
            rec.bitsPerSecond = kUnknownValue;
            // Virtual devices and links that are down answer EINVAL or -1;
            // some devices have no speed file at all.
            std::uint64_t megabits = 0;
            if (rec.speedFile.Read(m_speedText) &&
                procfs::ParseLinkSpeed(m_speedText.Text(), megabits))
                rec.bitsPerSecond = megabits * 1000000;
        }
        SetInstant(c, rec.bitsPerSecond);
        return;
    }
    // Matched by name, not slot, because m_stats is in file order; a device absent from the last
    // reading gives a missing value.
    for (const procfs::NetDevStat& s : m_stats) {
        if (s.name == rec.name) {
            // Any counter other than bytes received reports transmitted bytes.
            SetRate(c, counter == kCtrBytesReceived ? s.rxBytes : s.txBytes, nowNs);
            return;
        }
    }
    SetMissing(c);
}

} // namespace counters::local
