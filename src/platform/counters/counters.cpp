#include "platform/counters/counters.h"

#include "platform/counters/counterpath.h"
#include "platform/counters/exporterprovider.h"
#include "platform/counters/nametable.h"
#include "platform/counters/provider.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace counters {

// One connection to a host. Queries share it through shared_ptr, so it lives
// until the last of them is closed even after DisconnectMachine.
struct Machine {
    std::string address;
    std::unique_ptr<ICounterProvider> provider;
    std::mutex lock; // serialises calls into the provider
};

struct Counter {
    Query* query = nullptr;
    std::size_t slot = 0; // position in query->counters
    bool present = false; // the provider prepared it; else its instance is missing
    ProviderCounter item;
    RawSample previous;       // the sample the next rate is computed against
    bool haveCurrent = false; // previous holds a good sample
    std::uint64_t value = 0;
    Status status = CS_NO_DATA;
};

struct Query {
    std::shared_ptr<Machine> machine;
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<ProviderCounter*> batch; // reused for every collection
    bool pending = false;                // a started collection not finished yet
};

namespace {

// Live handles. A handle is checked here before it is used, so a stale one is
// reported instead of followed.
struct Registry {
    std::mutex lock;
    std::unordered_map<Machine*, std::shared_ptr<Machine>> machines;
    std::unordered_set<Query*> queries;
    std::unordered_set<Counter*> counters;
};

Registry& Handles()
{
    static Registry registry;
    return registry;
}

struct Globals {
    std::mutex lock;
    ProviderFactory factory;
    SnmpSettings snmp;
};

Globals& Settings()
{
    static Globals globals;
    return globals;
}

std::atomic<bool> g_ignoreMinorErrors{false};

bool Succeeded(Status status)
{
    return (status & 0xF0000000u) == 0;
}

std::shared_ptr<Machine> FindMachine(MachineHandle machine)
{
    Registry& r = Handles();
    std::lock_guard guard(r.lock);
    const auto it = r.machines.find(machine);
    return it == r.machines.end() ? nullptr : it->second;
}

bool IsLiveQuery(QueryHandle query)
{
    Registry& r = Handles();
    std::lock_guard guard(r.lock);
    return r.queries.count(query) != 0;
}

bool IsLiveCounter(CounterHandle counter)
{
    Registry& r = Handles();
    std::lock_guard guard(r.lock);
    return r.counters.count(counter) != 0;
}

std::uint64_t Difference(std::uint64_t now, std::uint64_t before)
{
    return now >= before ? now - before : 0;
}

// The largest known value: kUnknownValue is the one above it.
constexpr std::uint64_t kLargestValue = kUnknownValue - 1;

// a * b / c without overflow of the product (c > 0). Saturates below
// kUnknownValue, so an absurd rate never reads as unknown.
std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    std::uint64_t result = 0;
    if (b == 0 || a <= std::numeric_limits<std::uint64_t>::max() / b) {
        result = a * b / c;
    } else {
        const long double exact =
            static_cast<long double>(a) * static_cast<long double>(b) / static_cast<long double>(c);
        if (exact >= static_cast<long double>(kLargestValue))
            return kLargestValue;
        result = static_cast<std::uint64_t>(exact);
    }
    return result > kLargestValue ? kLargestValue : result;
}

// Turns the counter's newest sample into its formatted value.
//
// Unknown (kUnknownValue) is what a counter reads when its source has no
// value: an instant counter whose raw sample is unknown, and a rate or
// percent counter until it has two known readings with time between them.
// An unknown raw sample ends the rate arithmetic like a gap does: the next
// two known samples start it afresh.
void Format(Counter& c, const RawSample& sample)
{
    if (!Succeeded(sample.status)) {
        // A gap: the next good sample starts the rate arithmetic afresh.
        c.haveCurrent = false;
        c.value = 0;
        c.status = sample.status;
        return;
    }
    c.status = CS_SUCCESS;
    if (IsUnknownValue(sample.value)) {
        c.haveCurrent = false;
        c.value = kUnknownValue;
        return;
    }
    if (c.item.kind == CounterKind::Instant) {
        c.value = sample.value;
        return;
    }
    if (!c.haveCurrent) {
        c.value = kUnknownValue;
        c.previous = sample;
        c.haveCurrent = true;
        return;
    }
    const RawSample& before = c.previous;
    const std::uint64_t base = Difference(sample.base, before.base);
    if (base == 0 || sample.frequency == 0) {
        // No time passed (or a peer served a cached reading): keep the value
        // shown (unknown while there is none yet) and the older sample, so
        // the next rate spans the whole gap.
        return;
    }
    const std::uint64_t delta = Difference(sample.value, before.value);
    if (c.item.kind == CounterKind::RatePerSec) {
        c.value = MulDiv(delta, sample.frequency, base);
    } else {
        const std::uint64_t percent = MulDiv(delta, 100, base);
        c.value = percent > 100 ? 100 : percent;
    }
    c.previous = sample;
}

std::unique_ptr<ICounterProvider> CreateProvider(const std::string& address,
                                                 const ConnectOptions& options)
{
    ProviderFactory factory;
    {
        Globals& g = Settings();
        std::lock_guard guard(g.lock);
        factory = g.factory;
    }
    if (factory)
        return factory(address, options);
    switch (options.source) {
    case Source::Local:
        return CreateLocalProvider();
    case Source::Snmp:
        return CreateSnmpProvider(address, options);
    case Source::Exporter: {
        const int port = options.exporterPort > 0 && options.exporterPort < 65536
                             ? options.exporterPort
                             : exporter::kDefaultPort;
        // One scrape within the SNMP time-out budget, but never below 2 s.
        const SnmpSettings snmp = GetSnmpSettings();
        const long timeoutMs =
            std::max<long>(2000, static_cast<long>(snmp.timeoutMs) * (snmp.retries + 1));
        exporter::Endpoint endpoint;
        endpoint.host = options.exporterTls && !options.exporterTlsHost.empty()
                            ? options.exporterTlsHost
                            : address;
        endpoint.port = port;
        endpoint.tls = options.exporterTls;
        return exporter::CreateProvider(exporter::HttpFetch(endpoint, {}, timeoutMs));
    }
    case Source::Automatic:
        break;
    }
    if (IsLocalAddress(address))
        return CreateLocalProvider();
    return CreateSnmpProvider(address, options);
}

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

} // namespace

// --- status test and settings -------------------------------------------

bool IsPdhError(Status status)
{
    if ((status & 0xF0000000u) == 0)
        return false;
    if (g_ignoreMinorErrors.load(std::memory_order_relaxed) &&
        (status & 0xF0000000u) == 0x80000000u && status >= CS_MINOR_FIRST &&
        status <= CS_MINOR_LAST)
        return false;
    return true;
}

void SetIgnoreMinorErrors(bool ignore)
{
    g_ignoreMinorErrors.store(ignore, std::memory_order_relaxed);
}

bool GetIgnoreMinorErrors()
{
    return g_ignoreMinorErrors.load(std::memory_order_relaxed);
}

void SetSnmpSettings(const SnmpSettings& settings)
{
    Globals& g = Settings();
    std::lock_guard guard(g.lock);
    g.snmp = settings;
}

SnmpSettings GetSnmpSettings()
{
    Globals& g = Settings();
    std::lock_guard guard(g.lock);
    return g.snmp;
}

void SetProviderFactory(ProviderFactory factory)
{
    Globals& g = Settings();
    std::lock_guard guard(g.lock);
    g.factory = std::move(factory);
}

bool IsLocalAddress(const std::string& address)
{
    if (address.empty())
        return false;
    if (SameText(address, "localhost") || address == "127.0.0.1" || address == "::1")
        return true;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && SameText(address, host))
        return true;

    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    if (!isV4 && !isV6)
        return false;
    if (isV4 && v4.s_addr == htonl(INADDR_LOOPBACK))
        return true;

    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
        if (it->ifa_addr == nullptr)
            continue;
        if (isV4 && it->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin{};
            std::memcpy(&sin, it->ifa_addr, sizeof sin);
            found = sin.sin_addr.s_addr == v4.s_addr;
        } else if (isV6 && it->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sin6{};
            std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
            found = std::memcmp(&sin6.sin6_addr, &v6, sizeof v6) == 0;
        }
    }
    freeifaddrs(list);
    return found;
}

// --- machines --------------------------------------------------------------

Status ConnectMachine(const std::string& address, const ConnectOptions& options,
                      MachineHandle* machine)
{
    if (machine == nullptr)
        return CS_INVALID_ARGUMENT;
    *machine = nullptr;
    if (address.empty())
        return CS_INVALID_ARGUMENT;

    std::unique_ptr<ICounterProvider> provider = CreateProvider(address, options);
    if (!provider)
        return CS_NO_MACHINE;
    // No lock is held here: a connect may block for the peer's time-out.
    const Status status = provider->Connect();
    if (!Succeeded(status))
        return status;

    auto m = std::make_shared<Machine>();
    m->address = address;
    m->provider = std::move(provider);
    Registry& r = Handles();
    std::lock_guard guard(r.lock);
    r.machines.emplace(m.get(), m);
    *machine = m.get();
    return CS_SUCCESS;
}

Status DisconnectMachine(MachineHandle machine)
{
    std::shared_ptr<Machine> released;
    {
        Registry& r = Handles();
        std::lock_guard guard(r.lock);
        const auto it = r.machines.find(machine);
        if (it == r.machines.end())
            return CS_INVALID_HANDLE;
        released = std::move(it->second);
        r.machines.erase(it);
    }
    // The provider is destroyed here, outside the registry lock, unless a
    // query still holds the machine.
    released.reset();
    return CS_SUCCESS;
}

Status LookupNameByIndex(MachineHandle machine, std::uint32_t index, std::string* name)
{
    if (name == nullptr)
        return CS_INVALID_ARGUMENT;
    if (!FindMachine(machine))
        return CS_INVALID_HANDLE;
    const char* text = EnglishName(index);
    if (text == nullptr)
        return CS_NO_INDEX;
    *name = text;
    return CS_SUCCESS;
}

Status EnumObjects(MachineHandle machine, bool refresh)
{
    const std::shared_ptr<Machine> m = FindMachine(machine);
    if (!m)
        return CS_INVALID_HANDLE;
    if (!refresh)
        return CS_SUCCESS;
    std::lock_guard guard(m->lock);
    return m->provider->RefreshObjects();
}

Status EnumObjectItems(MachineHandle machine, const std::string& object,
                       std::vector<std::string>* counterNames,
                       std::vector<std::string>* instanceNames)
{
    if (counterNames == nullptr || instanceNames == nullptr)
        return CS_INVALID_ARGUMENT;
    const std::shared_ptr<Machine> m = FindMachine(machine);
    if (!m)
        return CS_INVALID_HANDLE;
    std::vector<std::string> names;
    std::vector<std::string> instances;
    Status status;
    {
        std::lock_guard guard(m->lock);
        status = m->provider->ListItems(object, &names, &instances);
    }
    if (Succeeded(status)) {
        *counterNames = std::move(names);
        *instanceNames = std::move(instances);
    }
    return status;
}

Status ReadSystemValue(MachineHandle machine, const std::string& name, std::string* value)
{
    if (value == nullptr)
        return CS_INVALID_ARGUMENT;
    const std::shared_ptr<Machine> m = FindMachine(machine);
    if (!m)
        return CS_INVALID_HANDLE;
    std::string text;
    Status status;
    {
        std::lock_guard guard(m->lock);
        status = m->provider->ReadSystemValue(name, &text);
    }
    if (Succeeded(status))
        *value = std::move(text);
    return status;
}

// --- queries ---------------------------------------------------------------

Status OpenQuery(MachineHandle machine, QueryHandle* query)
{
    if (query == nullptr)
        return CS_INVALID_ARGUMENT;
    *query = nullptr;
    std::shared_ptr<Machine> m = FindMachine(machine);
    if (!m)
        return CS_INVALID_HANDLE;
    auto q = std::make_unique<Query>();
    q->machine = std::move(m);
    Registry& r = Handles();
    std::lock_guard guard(r.lock);
    r.queries.insert(q.get());
    *query = q.release();
    return CS_SUCCESS;
}

Status AddCounter(QueryHandle query, const std::string& path, CounterHandle* counter)
{
    if (counter == nullptr)
        return CS_INVALID_ARGUMENT;
    *counter = nullptr;
    if (!IsLiveQuery(query))
        return CS_INVALID_HANDLE;

    auto c = std::make_unique<Counter>();
    if (!ParseCounterPath(path, &c->item.path, true))
        return CS_BAD_PATH;
    Machine& m = *query->machine;
    if (!c->item.path.machine.empty() && !SameText(c->item.path.machine, m.address))
        return CS_NO_MACHINE;

    Status status;
    {
        std::lock_guard guard(m.lock);
        status = m.provider->Prepare(c->item);
        ProviderCounter literal;
        if (status == CS_NO_INSTANCE && ParseCounterPath(path, &literal.path, false) &&
            literal.path.instance != c->item.path.instance) {
            // "name#3" may be a whole instance name rather than occurrence 3.
            if (m.provider->Prepare(literal) == CS_SUCCESS) {
                c->item = std::move(literal);
                status = CS_SUCCESS;
            }
        }
    }
    if (status == CS_NO_INSTANCE) {
        c->present = false;
    } else if (!Succeeded(status)) {
        return status;
    } else {
        c->present = true;
    }

    Counter* handle = c.get();
    handle->query = query;
    handle->slot = query->counters.size();
    query->counters.push_back(std::move(c));
    Registry& r = Handles();
    std::lock_guard guard(r.lock);
    r.counters.insert(handle);
    *counter = handle;
    return CS_SUCCESS;
}

namespace {

// The batch of counters the provider samples (those with an instance).
void FillBatch(Query& query)
{
    query.batch.clear();
    for (const auto& c : query.counters) {
        if (c->present)
            query.batch.push_back(&c->item);
    }
}

// Turns the provider's samples into the counters' values.
void FormatAll(Query& query)
{
    RawSample missing;
    missing.status = CS_INVALID_DATA;
    for (const auto& c : query.counters)
        Format(*c, c->present ? c->item.sample : missing);
}

} // namespace

Status CollectQueryData(QueryHandle query)
{
    if (!IsLiveQuery(query) || query->pending)
        return CS_INVALID_HANDLE;
    FillBatch(*query);
    if (!query->batch.empty()) {
        Machine& m = *query->machine;
        Status status;
        {
            std::lock_guard guard(m.lock);
            status = m.provider->Collect(query->batch);
        }
        if (!Succeeded(status))
            return status;
    }
    FormatAll(*query);
    return CS_SUCCESS;
}

bool StartCollectQueryData(QueryHandle query, std::function<void()> wake, Status* status)
{
    if (!IsLiveQuery(query) || query->pending) {
        *status = CS_INVALID_HANDLE;
        return false;
    }
    FillBatch(*query);
    *status = CS_SUCCESS;
    if (!query->batch.empty()) {
        Machine& m = *query->machine;
        // Marked before the start: `wake` may run, and the collection be
        // finished on another thread, before StartCollect returns. After a
        // start the query is not touched here again.
        query->pending = true;
        std::unique_lock guard(m.lock);
        if (m.provider->StartCollect(query->batch, std::move(wake), status))
            return true;
        guard.unlock();
        query->pending = false;
        if (!Succeeded(*status))
            return false;
    }
    FormatAll(*query);
    return false;
}

Status FinishCollectQueryData(QueryHandle query)
{
    if (!IsLiveQuery(query) || !query->pending)
        return CS_INVALID_HANDLE;
    query->pending = false;
    Machine& m = *query->machine;
    Status status;
    {
        std::lock_guard guard(m.lock);
        status = m.provider->FinishCollect(query->batch);
    }
    if (!Succeeded(status))
        return status;
    FormatAll(*query);
    return CS_SUCCESS;
}

Status GetFormattedCounterValue(CounterHandle counter, std::uint64_t* value)
{
    if (value == nullptr)
        return CS_INVALID_ARGUMENT;
    if (!IsLiveCounter(counter))
        return CS_INVALID_HANDLE;
    *value = counter->value;
    return counter->status;
}

Status RemoveCounter(CounterHandle counter)
{
    {
        Registry& r = Handles();
        std::lock_guard guard(r.lock);
        if (r.counters.erase(counter) == 0)
            return CS_INVALID_HANDLE;
    }
    auto& list = counter->query->counters;
    const std::size_t slot = counter->slot;
    if (slot + 1 != list.size()) {
        std::swap(list[slot], list.back());
        list[slot]->slot = slot;
    }
    list.pop_back();
    return CS_SUCCESS;
}

Status CloseQuery(QueryHandle query)
{
    {
        Registry& r = Handles();
        std::lock_guard guard(r.lock);
        if (r.queries.erase(query) == 0)
            return CS_INVALID_HANDLE;
        for (const auto& c : query->counters)
            r.counters.erase(c.get());
    }
    delete query;
    return CS_SUCCESS;
}

} // namespace counters
