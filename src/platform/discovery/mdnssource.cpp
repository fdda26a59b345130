/*
 * Lists mDNS computers with one Avahi client and simple poll loop per listing, run on the calling
 * thread. CBrowse opens a service browser for each type in kServiceTypes, a resolver for each new
 * service and a HINFO record browser for each resolved host. m_nPending counts those not yet
 * finished, and Run polls until it reaches zero, the deadline passes, the client fails or stop is
 * set. The collected services go to BuildComputers, and CMdnsSource keeps the result under its
 * mutex for ListComputers.
 */
#include "platform/discovery/mdnssource.h"

#include "platform/discovery/mdnsrecords.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <map>
#include <set>

namespace discovery {

namespace {

using Clock = std::chrono::steady_clock;

// DNS class IN and record type HINFO, numbered as in the DNS standard.
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kTypeHinfo = 13;
constexpr std::size_t kMaxHosts = 256;

// One browse of the network through the daemon. The callbacks run inside
// avahi_simple_poll_iterate on the browsing thread.
class CBrowse {
public:
    CBrowse() : m_pPoll(avahi_simple_poll_new()) {}
    ~CBrowse()
    {
        // Freeing the client frees its browsers and resolvers.
        if (m_pClient != nullptr)
            avahi_client_free(m_pClient);
        if (m_pPoll != nullptr)
            avahi_simple_poll_free(m_pPoll);
    }
    CBrowse(const CBrowse&) = delete;
    CBrowse& operator=(const CBrowse&) = delete;

    int Run(Clock::time_point deadline, const std::atomic<bool>& stop)
    {
        if (m_pPoll == nullptr)
            return DR_FAILED;
        // State changes reach OnClient through this object; the destructor frees the client before
        // the poll it was made on.
        int error = 0;
        m_pClient = avahi_client_new(avahi_simple_poll_get(m_pPoll), AvahiClientFlags(0), OnClient,
                                     this, &error);
        if (m_pClient == nullptr)
            return DR_FAILED;
        for (const char* type : mdns::kServiceTypes) {
            // AVAHI_PROTO_INET limits browsing to IPv4; each browser adds one pending item,
            // released when it reports all-for-now or failure.
            if (avahi_service_browser_new(m_pClient, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type,
                                          mdns::kDomain, AvahiLookupFlags(0), OnService,
                                          this) == nullptr)
                return DR_FAILED;
            ++m_nPending;
        }
        while (!m_bFailed && m_nPending > 0) {
            if (stop.load())
                return DR_STOPPED;
            // Reaching the deadline is not a failure: whatever has resolved so far is returned
            // with DR_OK.
            if (Clock::now() >= deadline)
                break;
            // Runs callbacks for up to 50 ms, so stop and the deadline are checked that often; a
            // nonzero result means the poll failed or was told to quit.
            if (avahi_simple_poll_iterate(m_pPoll, 50) != 0)
                return DR_FAILED;
        }
        return m_bFailed ? DR_FAILED : DR_OK;
    }

    std::vector<ComputerInfo> Computers() const
    {
        return mdns::BuildComputers(m_services, m_hinfo);
    }

private:
    static void OnClient(AvahiClient*, AvahiClientState state, void* self)
    {
        if (state == AVAHI_CLIENT_FAILURE)
            static_cast<CBrowse*>(self)->m_bFailed = true;
    }

    static void OnService(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type,
                          const char* domain, AvahiLookupResultFlags, void* userdata)
    {
        auto& self = *static_cast<CBrowse*>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            self.Resolve(interface, protocol, name, type, domain);
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_FAILURE:
            --self.m_nPending;
            break;
        default:
            break;
        }
    }

    void Resolve(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                 const char* domain)
    {
        // The cap counts attempts, including resolvers that could not be created.
        if (name == nullptr || type == nullptr || m_nResolvers >= mdns::kMaxServices)
            return;
        // A service reported on several interfaces or protocols is resolved once; type and name
        // are joined by a newline into one key.
        if (!m_seen.insert(std::string(type) + '\n' + name).second)
            return;
        ++m_nResolvers;
        if (avahi_service_resolver_new(m_pClient, interface, protocol, name, type, domain,
                                       AVAHI_PROTO_INET, AvahiLookupFlags(0), OnResolved,
                                       this) != nullptr)
            ++m_nPending;
    }

    static void OnResolved(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                           AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                           const char* type, const char*, const char* hostName, const AvahiAddress*,
                           std::uint16_t, AvahiStringList* txt, AvahiLookupResultFlags,
                           void* userdata)
    {
        auto& self = *static_cast<CBrowse*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND && name != nullptr && type != nullptr &&
            hostName != nullptr)
            self.AddService(interface, protocol, name, type, hostName, txt);
        // A resolver answers once, found or failed, so it is freed in its own callback and its
        // pending item released either way.
        avahi_service_resolver_free(resolver);
        --self.m_nPending;
    }

    void AddService(AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                    const char* type, const char* hostName, AvahiStringList* txt)
    {
        mdns::Service service;
        service.type = type;
        service.instance = SanitizePeerText(name, kMaxTextLength);
        service.hostName = SanitizePeerText(hostName, kMaxNameLength);
        if (AvahiStringList* os = avahi_string_list_find(txt, "os")) {
            char* key = nullptr;
            char* value = nullptr;
            std::size_t size = 0;
            // avahi_string_list_get_pair hands back allocated key and value, freed below with
            // avahi_free; value is null for a key without '=', and then no OS is kept.
            if (avahi_string_list_get_pair(os, &key, &value, &size) == 0 && value != nullptr)
                service.txtOs = SanitizePeerText({value, size}, kMaxNameLength);
            avahi_free(key);
            avahi_free(value);
        }
        // One HINFO browser per host name, up to kMaxHosts, on the interface and protocol the
        // service resolved on; a host whose browser could not be created is not asked again.
        if (m_hinfoAsked.size() < kMaxHosts && m_hinfoAsked.insert(hostName).second &&
            avahi_record_browser_new(m_pClient, interface, protocol, hostName, kClassIn, kTypeHinfo,
                                     AvahiLookupFlags(0), OnRecord, this) != nullptr)
            ++m_nPending;
        m_services.push_back(std::move(service));
    }

    static void OnRecord(AvahiRecordBrowser* browser, AvahiIfIndex, AvahiProtocol,
                         AvahiBrowserEvent event, const char* name, std::uint16_t, std::uint16_t,
                         const void* data, std::size_t size, AvahiLookupResultFlags, void* userdata)
    {
        auto& self = *static_cast<CBrowse*>(userdata);
        std::string cpu, os;
        if (event == AVAHI_BROWSER_NEW && name != nullptr &&
            mdns::ParseHinfo(static_cast<const unsigned char*>(data), size, cpu, os))
            self.m_hinfo[SanitizePeerText(name, kMaxNameLength)] = os;
        // The browser ends at all-for-now, at failure, or at its first record with a non-empty OS;
        // a record with an empty OS keeps it listening.
        if (event == AVAHI_BROWSER_ALL_FOR_NOW || event == AVAHI_BROWSER_FAILURE ||
            (event == AVAHI_BROWSER_NEW && !os.empty())) {
            avahi_record_browser_free(browser);
            --self.m_nPending;
        }
    }

    AvahiSimplePoll* m_pPoll = nullptr;
    AvahiClient* m_pClient = nullptr;
    bool m_bFailed = false;
    int m_nPending = 0; // browsers, resolvers and record browsers not done yet
    std::size_t m_nResolvers = 0;
    std::set<std::string> m_seen;
    std::set<std::string> m_hinfoAsked;
    std::vector<mdns::Service> m_services;
    std::map<std::string, std::string> m_hinfo;
};

} // namespace

CMdnsSource::CMdnsSource() : CMdnsSource(Options{}) {}

CMdnsSource::CMdnsSource(const Options& options) : m_options(options) {}

int CMdnsSource::ListDomains(std::vector<std::string>& domains, const std::atomic<bool>& stop)
{
    domains.clear();
    CBrowse browse;
    // A failed or stopped browse returns before m_computers is touched, so ListComputers keeps
    // serving the previous result.
    const int result = browse.Run(Clock::now() + m_options.browseWindow, stop);
    if (result != DR_OK)
        return result;
    std::vector<ComputerInfo> computers = browse.Computers();
    // "local" is offered only when at least one computer was found.
    if (!computers.empty())
        domains.push_back(mdns::kDomain);
    std::lock_guard guard(m_lock);
    m_computers = std::move(computers);
    return DR_OK;
}

int CMdnsSource::ListComputers(const std::string& domain, std::vector<ComputerInfo>& computers,
                               const std::atomic<bool>& stop)
{
    computers.clear();
    if (stop.load())
        return DR_STOPPED;
    // Any other domain gets an empty list with DR_OK; nothing goes to the network here.
    if (domain != mdns::kDomain)
        return DR_OK;
    std::lock_guard guard(m_lock);
    computers = m_computers;
    return DR_OK;
}

} // namespace discovery
