/*
 * Finds computers by WS-Discovery. Probe opens one UDP socket, and a CProbeRound multicasts a
 * Probe on each usable interface. The round gathers ProbeMatches, ResolveMatches and Hello replies
 * into Devices, and sends a Resolve for any device that gave no transport address. ListDomains
 * then calls Describe for each device. Describe picks an http address on the replying host,
 * fetches metadata with an HTTP Get and caches it per endpoint in m_metadata under m_probeLock.
 * The computers found are grouped by workgroup or domain into m_domains, which ListComputers
 * copies out under m_resultLock.
 */
#include "platform/discovery/wsdiscovery.h"

#include "platform/discovery/httppost.h"
#include "platform/discovery/wsdmessage.h"
#include "platform/filedescriptor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace discovery {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGroup = "239.255.255.250";
// Within one probe window, the Probe is sent a second time this long after the first.
constexpr std::chrono::milliseconds kProbeRepeat{300};
// Metadata fetched per round at most this long; the rest waits for the next.
constexpr std::chrono::seconds kMetadataBudget{8};

struct Interface {
    unsigned index = 0;
    in_addr address{};
};

// Returns at most 64 IPv4 addresses that are up, multicast-capable and not loopback. An interface
// with several IPv4 addresses appears once per address. A name with no index is skipped. If
// getifaddrs fails the list is empty, and the probe then sends nothing.
std::vector<Interface> MulticastInterfaces()
{
    std::vector<Interface> interfaces;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return interfaces;
    for (const ifaddrs* entry = list; entry != nullptr && interfaces.size() < 64;
         entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & IFF_LOOPBACK) != 0)
            continue;
        Interface item;
        item.index = if_nametoindex(entry->ifa_name);
        item.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (item.index != 0)
            interfaces.push_back(item);
    }
    freeifaddrs(list);
    return interfaces;
}

class CUdpSocket {
public:
    // The socket is non-blocking so that Receive can drain it until recvfrom fails. If socket()
    // failed, Fd is negative and Open returns false.
    CUdpSocket() : m_socket(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    int Fd() const { return m_socket.Get(); }

    bool Open() const
    {
        if (Fd() < 0)
            return false;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        const int ttl = 1;
        // Binding to port 0 on any address lets the kernel choose the port where the unicast
        // replies arrive. A TTL of 1 keeps the multicast on the local link.
        return bind(Fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
               setsockopt(Fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    }

    void SendToGroup(const std::vector<Interface>& interfaces, std::uint16_t port,
                     const std::string& message) const
    {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(port);
        inet_pton(AF_INET, kGroup, &group.sin_addr);
        for (const Interface& item : interfaces) {
            ip_mreqn request{};
            request.imr_ifindex = static_cast<int>(item.index);
            request.imr_address = item.address;
            // For each interface, the outgoing interface is selected before sending. An interface
            // whose selection fails is skipped, and sendto results are ignored.
            if (setsockopt(Fd(), IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) == 0)
                sendto(Fd(), message.data(), message.size(), 0,
                       reinterpret_cast<const sockaddr*>(&group), sizeof group);
        }
    }

private:
    platform::CFileDescriptor m_socket;
};

// Collects devices from the replies to one probe.
class CProbeRound {
public:
    CProbeRound(const CUdpSocket& socket, std::vector<Interface> interfaces, std::uint16_t port,
                std::size_t maxDevices)
        : m_socket(socket), m_interfaces(std::move(interfaces)), m_nPort(port),
          m_nMaxDevices(maxDevices), m_strProbeId(wsd::NewMessageId())
    {
    }

    void SendProbe() const
    {
        m_socket.SendToGroup(m_interfaces, m_nPort, wsd::BuildProbe(m_strProbeId));
    }

    void Receive()
    {
        std::string buffer(65536, '\0');
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(m_socket.Fd(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            // The loop ends when no datagram is left on the non-blocking socket, or on any receive
            // error.
            if (got < 0)
                return;
            // Datagrams larger than kMaxDatagram are dropped, and so are senders whose address is
            // not a plain IPv4 sockaddr_in.
            if (static_cast<std::size_t>(got) > wsd::kMaxDatagram || length != sizeof from)
                continue;
            char peer[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
            Handle(std::string_view(buffer.data(), static_cast<std::size_t>(got)), peer);
        }
    }

    std::vector<CWsDiscoverySource::Device> TakeDevices() { return std::move(m_devices); }

private:
    bool Expected(const wsd::Message& message) const
    {
        // ProbeMatches must answer this round's probe id, and ResolveMatches must answer one of
        // the Resolves sent. Hello is accepted unsolicited, and every other kind is ignored.
        switch (message.kind) {
        case wsd::MessageKind::PROBE_MATCHES:
            return message.relatesTo == m_strProbeId;
        case wsd::MessageKind::RESOLVE_MATCHES:
            return m_resolveIds.count(message.relatesTo) != 0;
        case wsd::MessageKind::HELLO:
            return true;
        case wsd::MessageKind::OTHER:
            return false;
        }
        return false;
    }

    void Handle(std::string_view datagram, const std::string& peer)
    {
        wsd::Message message;
        if (!wsd::ParseMessage(datagram, message) || !Expected(message))
            return;
        for (wsd::Match& match : message.matches) {
            if (match.endpoint.empty())
                continue;
            // The first peer to report an endpoint owns it. New endpoints beyond m_nMaxDevices are
            // ignored, but devices already known are still updated.
            CWsDiscoverySource::Device* device = Find(match.endpoint);
            if (device == nullptr) {
                if (m_devices.size() >= m_nMaxDevices)
                    continue;
                m_devices.push_back({match.endpoint, peer, {}});
                device = &m_devices.back();
            }
            // A second peer claiming the same endpoint is not believed.
            if (device->peerAddress != peer)
                continue;
            // The transport addresses are taken once, from the first match that carries any.
            if (device->xaddrs.empty() && !match.xaddrs.empty())
                device->xaddrs = std::move(match.xaddrs);
            // m_resolved allows at most one Resolve per endpoint per round. The ResolveMatches
            // reply then fills xaddrs through this same path.
            if (device->xaddrs.empty() && m_resolved.insert(device->endpoint).second)
                SendResolve(device->endpoint);
        }
    }

    void SendResolve(const std::string& endpoint)
    {
        const std::string id = wsd::NewMessageId();
        // The id is recorded before sending, so Expected recognises the reply even if it arrives
        // at once.
        m_resolveIds.insert(id);
        m_socket.SendToGroup(m_interfaces, m_nPort, wsd::BuildResolve(id, endpoint));
    }

    CWsDiscoverySource::Device* Find(const std::string& endpoint)
    {
        const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                     [&](const auto& d) { return d.endpoint == endpoint; });
        // The pointer is used only for the current match, before m_devices can grow again.
        return it == m_devices.end() ? nullptr : &*it;
    }

    // This is a reference, so the round must not outlive the socket. Probe keeps both on its own
    // stack.
    const CUdpSocket& m_socket;
    const std::vector<Interface> m_interfaces;
    const std::uint16_t m_nPort;
    const std::size_t m_nMaxDevices;
    const std::string m_strProbeId;
    std::vector<CWsDiscoverySource::Device> m_devices;
    std::set<std::string> m_resolveIds;
    std::set<std::string> m_resolved;
};

// The transport address on the replying host, or nothing.
bool PickUrl(const CWsDiscoverySource::Device& device, wsd::HttpUrl& url, std::string& text)
{
    for (const std::string& candidate : device.xaddrs)
        if (wsd::ParseHttpUrl(candidate, url) && url.host == device.peerAddress) {
            text = candidate;
            return true;
        }
    return false;
}

} // namespace

CWsDiscoverySource::CWsDiscoverySource() : CWsDiscoverySource(Options{}) {}

CWsDiscoverySource::CWsDiscoverySource(const Options& options) : m_options(options) {}

int CWsDiscoverySource::Probe(std::vector<Device>& devices, const std::atomic<bool>& stop) const
{
    CUdpSocket socket;
    if (!socket.Open())
        return DR_FAILED;
    CProbeRound round(socket, MulticastInterfaces(), m_options.port, m_options.maxDevices);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + m_options.probeWindow;
    round.SendProbe();
    bool repeated = false;
    // Polling for 50 ms keeps the stop flag and the repeat time checked about twenty times a
    // second across the default 2000 ms window.
    while (Clock::now() < deadline) {
        if (stop.load())
            return DR_STOPPED;
        if (!repeated && Clock::now() >= start + kProbeRepeat) {
            round.SendProbe();
            repeated = true;
        }
        pollfd p{socket.Fd(), POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            round.Receive();
    }
    // Devices are handed out only after the whole window has run.
    devices = round.TakeDevices();
    return DR_OK;
}

const CWsDiscoverySource::CachedMetadata*
CWsDiscoverySource::Describe(const Device& device, const std::atomic<bool>& stop)
{
    wsd::HttpUrl url;
    std::string text;
    if (!PickUrl(device, url, text))
        return nullptr;
    const auto cached = m_metadata.find(device.endpoint);
    // A cache hit needs the same URL and an age under metadataLifetime. A device that now answers
    // on another address is fetched again.
    if (cached != m_metadata.end() && cached->second.url == text &&
        Clock::now() - cached->second.fetched < m_options.metadataLifetime)
        return &cached->second;

    CachedMetadata entry;
    entry.url = text;
    // The time is stamped before the request, so the lifetime counts from the start of the Get.
    entry.fetched = Clock::now();
    HttpResponse response;
    const int result = HttpPost(url.host, url.port, url.path, "application/soap+xml",
                                wsd::BuildGet(wsd::NewMessageId(), device.endpoint),
                                wsd::kMaxMetadata, m_options.httpTimeout, stop, response);
    // For this result nothing is cached and nullptr is returned, so the device is tried again next
    // round.
    if (result == -6)
        return nullptr;
    wsd::Metadata metadata;
    // A device that fails to answer is remembered as such for the lifetime, so
    // it costs one timeout per minute and not one per round.
    if (result == 0 && response.status == 200 && wsd::ParseMetadata(response.body, metadata) &&
        metadata.isComputer) {
        entry.isComputer = true;
        entry.domain = metadata.domain;
        entry.computer.name = metadata.computerName;
        entry.computer.description = metadata.friendlyName;
        entry.computer.windowsText = WindowsText(entry.computer);
    }
    // When the map reaches twice maxDevices (512 with the defaults), it is cleared at once rather
    // than evicted entry by entry. Clearing invalidates pointers returned earlier, so each result
    // must be used before the next Describe.
    if (m_metadata.size() >= m_options.maxDevices * 2)
        m_metadata.clear();
    // Assigning here also replaces a stale entry for the same endpoint.
    return &(m_metadata[device.endpoint] = std::move(entry));
}

int CWsDiscoverySource::ListDomains(std::vector<std::string>& domains,
                                    const std::atomic<bool>& stop)
{
    domains.clear();
    // The lock is held across the probe and every Describe call. A concurrent ListDomains waits
    // here, and m_metadata is touched only under this lock.
    std::lock_guard probeGuard(m_probeLock);
    std::vector<Device> devices;
    const int result = Probe(devices, stop);
    if (result != DR_OK)
        return result;
    std::vector<std::pair<std::string, std::vector<ComputerInfo>>> found;
    // Devices left when the budget runs out are skipped this round. Cache hits cost no request, so
    // later rounds get further down the list.
    const Clock::time_point budgetEnd = Clock::now() + kMetadataBudget;
    for (const Device& device : devices) {
        // A stop returns without touching m_domains, so ListComputers keeps serving the previous
        // result.
        if (stop.load())
            return DR_STOPPED;
        if (Clock::now() >= budgetEnd)
            break;
        const CachedMetadata* metadata = Describe(device, stop);
        if (metadata == nullptr || !metadata->isComputer)
            continue;
        // Groups stay in first-seen order, and domain names are compared exactly, with case
        // significant.
        auto group = std::find_if(found.begin(), found.end(),
                                  [&](const auto& g) { return g.first == metadata->domain; });
        if (group == found.end()) {
            // A computer whose group would be group kMaxDomains+1 is dropped. Within a group,
            // computers beyond kMaxComputers are dropped too.
            if (found.size() >= kMaxDomains)
                continue;
            group = found.insert(found.end(), {metadata->domain, {}});
        }
        if (group->second.size() < kMaxComputers)
            group->second.push_back(metadata->computer);
    }
    for (const auto& group : found)
        domains.push_back(group.first);
    // m_domains has its own lock, so ListComputers does not wait for a running probe.
    std::lock_guard resultGuard(m_resultLock);
    m_domains = std::move(found);
    return DR_OK;
}

int CWsDiscoverySource::ListComputers(const std::string& domain,
                                      std::vector<ComputerInfo>& computers,
                                      const std::atomic<bool>& stop)
{
    computers.clear();
    if (stop.load())
        return DR_STOPPED;
    std::lock_guard guard(m_resultLock);
    // A domain not in the last result gives an empty list with DR_OK.
    for (const auto& group : m_domains)
        if (group.first == domain)
            computers = group.second;
    return DR_OK;
}

} // namespace discovery
