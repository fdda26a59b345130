/*
 * Turns resolved mDNS services and HINFO data into the computers listed under "local".
 * BuildComputers groups services by host name in the order first seen and makes one computer for
 * each distinct host label. Each computer's description comes from its instance names, ranked by
 * service type, and its system name from HINFO or an "os" TXT value. Peer text passes through
 * SanitizePeerText before it is kept.
 */
#include "platform/discovery/mdnsrecords.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

namespace discovery::mdns {

namespace {

// This is the type's index in kServiceTypes; an unlisted type ranks after all of them.
int TypeRank(const std::string& type)
{
    int rank = 0;
    for (const char* known : kServiceTypes) {
        if (type == known)
            return rank;
        ++rank;
    }
    return rank;
}

// A workstation service is named "label [mac]"; a name that only repeats the
// host describes nothing.
bool NamesOnlyTheHost(const std::string& instance, const std::string& label)
{
    if (strcasecmp(instance.c_str(), label.c_str()) == 0)
        return true;
    // With the label "mdnspc1", both "MDNSPC1" and "mdnspc1 [x]" name only the host.
    return instance.size() > label.size() + 2 &&
           strncasecmp(instance.c_str(), label.c_str(), label.size()) == 0 &&
           instance.compare(label.size(), 2, " [") == 0 && instance.back() == ']';
}

std::string Describe(const std::vector<const Service*>& services, const std::string& label)
{
    std::vector<const Service*> ordered = services;
    // The stable sort keeps arrival order among services of one type; the first instance name that
    // says more than the host wins, otherwise the result is empty.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Service* a, const Service* b) {
        return TypeRank(a->type) < TypeRank(b->type);
    });
    for (const Service* service : ordered)
        if (!NamesOnlyTheHost(service->instance, label))
            return service->instance;
    return {};
}

std::string SystemName(const std::vector<const Service*>& services, const std::string& hostName,
                       const std::map<std::string, std::string>& hinfoOs)
{
    const auto hinfo = hinfoOs.find(hostName);
    // HINFO, found by the full host name, wins over any "os" TXT value; among TXT values the first
    // service's is used.
    if (hinfo != hinfoOs.end() && !hinfo->second.empty())
        return SystemNameOf(hinfo->second);
    for (const Service* service : services)
        if (!service->txtOs.empty())
            return SystemNameOf(service->txtOs);
    return {};
}

} // namespace

std::string HostLabel(std::string_view hostName)
{
    if (!hostName.empty() && hostName.back() == '.')
        hostName.remove_suffix(1);
    constexpr std::string_view kLocal = ".local";
    // The name must be longer than the suffix, so ".local" alone is kept; "mdnspc1.LOCAL." becomes
    // "mdnspc1".
    if (hostName.size() > kLocal.size() &&
        strncasecmp(hostName.data() + hostName.size() - kLocal.size(), kLocal.data(),
                    kLocal.size()) == 0)
        hostName.remove_suffix(kLocal.size());
    return SanitizePeerText(hostName, kMaxNameLength);
}

bool ParseHinfo(const unsigned char* data, std::size_t size, std::string& cpu, std::string& os)
{
    if (data == nullptr || size < 2)
        return false;
    const std::size_t cpuLength = data[0];
    // data[0] is the CPU string's length; the CPU bytes and the OS length byte that follows must
    // fit in size.
    if (1 + cpuLength + 1 > size)
        return false;
    const std::size_t osLength = data[1 + cpuLength];
    // The two strings must fill the data exactly: size 8 with lengths 3 and 3 passes, since 2 + 3
    // + 3 = 8.
    if (2 + cpuLength + osLength != size)
        return false;
    cpu = SanitizePeerText({reinterpret_cast<const char*>(data + 1), cpuLength}, kMaxNameLength);
    os = SanitizePeerText({reinterpret_cast<const char*>(data + 2 + cpuLength), osLength},
                          kMaxNameLength);
    return true;
}

std::string SystemNameOf(std::string_view recordText)
{
    std::string text = SanitizePeerText(recordText, kMaxNameLength);
    const bool capitals = std::none_of(text.begin(), text.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) != 0;
    });
    if (!capitals)
        return text;
    // Only text with no lowercase letter gets here; each character after a letter is lowered, so
    // "FREEBSD-13" becomes "Freebsd-13" and text without letters is unchanged.
    for (std::size_t i = 1; i < text.size(); ++i)
        if (std::isalpha(static_cast<unsigned char>(text[i - 1])) != 0)
            text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    return text;
}

std::vector<ComputerInfo> BuildComputers(const std::vector<Service>& services,
                                         const std::map<std::string, std::string>& hinfoOs)
{
    std::vector<std::string> hosts;
    std::map<std::string, std::vector<const Service*>> byHost;
    // byHost holds pointers into services, which are used only within this call; services without
    // a host name are dropped.
    for (const Service& service : services) {
        if (service.hostName.empty())
            continue;
        auto& list = byHost[service.hostName];
        if (list.empty())
            hosts.push_back(service.hostName);
        list.push_back(&service);
    }
    std::vector<ComputerInfo> computers;
    for (const std::string& hostName : hosts) {
        // The cap is checked before empty or repeated labels are skipped, and skipped hosts do not
        // count toward it.
        if (computers.size() >= kMaxComputers)
            break;
        ComputerInfo computer;
        computer.name = HostLabel(hostName);
        if (computer.name.empty())
            continue;
        const bool known =
            std::any_of(computers.begin(), computers.end(), [&](const ComputerInfo& c) {
                return strcasecmp(c.name.c_str(), computer.name.c_str()) == 0;
            });
        // Different host names that give the same label without regard to case collapse into the
        // first host; the later host's services are not used.
        if (known)
            continue;
        const auto& list = byHost[hostName];
        computer.description = SanitizePeerText(Describe(list, computer.name), kMaxTextLength);
        computer.systemName = SystemName(list, hostName, hinfoOs);
        computer.windowsText = WindowsText(computer);
        computers.push_back(std::move(computer));
    }
    // Replies arrive in no particular order; a stable order keeps the list calm.
    std::sort(computers.begin(), computers.end(), [](const ComputerInfo& a, const ComputerInfo& b) {
        return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return computers;
}

} // namespace discovery::mdns
