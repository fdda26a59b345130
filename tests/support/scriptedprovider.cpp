/*
 * Scripts performance-counter hosts for tests. CScriptedCounters installs a provider factory that,
 * for an address with a script of its own or with a kAnyHost script, hands out a CScriptedProvider
 * sharing a single Shared state. The test fills that state per host with objects, counters,
 * instances, value series, raw samples, system values and injected failures. Providers answer from
 * it, count every call and advance per-path collection counters. One mutex guards all of it, and a
 * condition variable lets a test hold Connect and wait until a provider is stuck there.
 */
#include "support/scriptedprovider.h"

#include "platform/counters/nametable.h"

#include <gtest/gtest.h>

#include <algorithm>

using counters::CounterKind;
using counters::ProviderCounter;
using counters::RawSample;
using counters::Status;

namespace {

// Lowercases ASCII only, so object and counter names match case-insensitively in keys; bytes
// outside A to Z are kept as they are.
std::string Lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Keys a counter path by its lowercased object, exact instance, occurrence and lowercased counter,
// joined by the \x01 byte so that field boundaries stay distinct. A key built this way always
// contains the separators and so is never empty.
std::string KeyOf(const counters::CounterPath& p)
{
    return Lower(p.object) + '\x01' + p.instance + '\x01' + std::to_string(p.occurrence) + '\x01' +
           Lower(p.counter);
}

} // namespace

// State shared by the CScriptedCounters object, its factory and every provider it created;
// shared_ptr keeps it alive as long as any of them, and every field is touched only under lock.
struct CScriptedCounters::Shared {
    struct ObjectScript {
        std::string name;
        std::vector<std::string> counters;
        std::vector<std::string> instances;
    };
    // Script of one counter path: either a value series (raw false) that Collect turns into
    // samples, or raw samples with a fixed kind that Collect returns as they are. collected counts
    // the Collect calls on the path, and cumulative is the running sum used by the rate and
    // percent kinds.
    struct PathScript {
        bool raw = false;
        CounterKind kind = CounterKind::Instant;
        std::vector<std::uint64_t> values;
        std::vector<RawSample> samples;
        int collected = 0;
        std::uint64_t cumulative = 0;
    };
    // A rule lets its first after matching calls pass and then fails the next times calls, or
    // every later call when times is negative; an empty match applies to any argument.
    struct Failure {
        Op op;
        Status status;
        int after;
        int times;
        std::string match;
        int seen = 0;
    };
    struct Host {
        std::vector<ObjectScript> objects;
        std::map<std::string, PathScript> paths;
        std::map<std::string, std::string> facts;
        std::vector<Failure> failures;
        std::map<Op, int> calls;
        counters::ConnectOptions lastOptions;

        ObjectScript* Object(const std::string& name)
        {
            for (ObjectScript& o : objects) {
                if (counters::SameName(o.name, name))
                    return &o;
            }
            return nullptr;
        }

        // Counts the call and tells the status it must fail with (success
        // when none).
        Status Check(Op op, const std::string& match)
        {
            ++calls[op];
            for (Failure& f : failures) {
                if (f.op != op || (!f.match.empty() && f.match != match))
                    continue;
                ++f.seen;
                // With after 2 and times 1, seen 1 and 2 succeed, seen 3 fails and seen 4 succeeds
                // again. A rule that fires returns at once, so rules listed after it do not count
                // that call.
                if (f.seen > f.after && (f.times < 0 || f.seen <= f.after + f.times))
                    return f.status;
            }
            return counters::CS_SUCCESS;
        }

        // An object without instances accepts only an empty instance. Otherwise the occurrence
        // picks among duplicate names: with svchost listed twice, occurrences 0 and 1 exist (count
        // 2 > occurrence), but occurrence 2 does not.
        bool HasInstance(const ObjectScript& o, const counters::CounterPath& p) const
        {
            if (o.instances.empty())
                return p.instance.empty();
            const auto count = std::count(o.instances.begin(), o.instances.end(), p.instance);
            return p.occurrence >= 0 && count > p.occurrence;
        }
    };

    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, Host> hosts;
    // Number of collections that each entry of a value series lasts; never below 1.
    int perStep = 1;
    // While true, every Connect waits until it is cleared.
    bool blocked = false;
    // Number of providers currently held in Connect, watched by WaitForBlockedConnect.
    int waiting = 0;
    // Number of providers created by the factory and not yet destroyed.
    int live = 0;

    // The script key serving address, or empty when none does.
    std::string KeyFor(const std::string& address) const
    {
        // An exact address script wins over the wildcard. Every address that the wildcard serves
        // shares one Host entry, including its call counts and collection counters.
        if (hosts.count(address) != 0)
            return address;
        if (hosts.count(kAnyHost) != 0)
            return kAnyHost;
        return {};
    }
};

namespace {

// Parses a textual path and keys it like KeyOf; a malformed path fails the test and yields an
// empty key, which no KeyOf result can equal.
std::string PathKey(const std::string& path)
{
    counters::CounterPath parsed;
    if (!counters::ParseCounterPath(path, &parsed)) {
        ADD_FAILURE() << "scripted counters: malformed path " << path;
        return {};
    }
    return KeyOf(parsed);
}

// Provider bound to one script key; each call takes the shared lock and counts itself through
// Check, and an injected failure is returned before the script is consulted.
class CScriptedProvider final : public counters::ICounterProvider {
public:
    CScriptedProvider(std::shared_ptr<CScriptedCounters::Shared> shared, std::string host)
        : m_shared(std::move(shared)), m_host(std::move(host))
    {
    }

    ~CScriptedProvider() override
    {
        std::lock_guard guard(m_shared->lock);
        // Lets LiveProviders show that this provider was destroyed.
        --m_shared->live;
    }

    CScriptedProvider(const CScriptedProvider&) = delete;
    CScriptedProvider& operator=(const CScriptedProvider&) = delete;

    Status Connect() override
    {
        std::unique_lock guard(m_shared->lock);
        // While held, the provider counts itself as waiting and wakes WaitForBlockedConnect, then
        // sleeps until ReleaseConnect or the CScriptedCounters destructor clears the flag; only
        // after that is the call counted.
        if (m_shared->blocked) {
            ++m_shared->waiting;
            m_shared->changed.notify_all();
            m_shared->changed.wait(guard, [&] { return !m_shared->blocked; });
            --m_shared->waiting;
        }
        return Host().Check(CScriptedCounters::Op::Connect, {});
    }

    Status RefreshObjects() override
    {
        std::lock_guard guard(m_shared->lock);
        return Host().Check(CScriptedCounters::Op::RefreshObjects, {});
    }

    Status ListItems(const std::string& object, std::vector<std::string>* counterNames,
                     std::vector<std::string>* instances) override
    {
        std::lock_guard guard(m_shared->lock);
        auto& host = Host();
        const Status failure = host.Check(CScriptedCounters::Op::ListItems, object);
        if (failure != counters::CS_SUCCESS)
            return failure;
        const auto* o = host.Object(object);
        if (o == nullptr)
            return counters::CS_NO_OBJECT;
        *counterNames = o->counters;
        *instances = o->instances;
        return counters::CS_SUCCESS;
    }

    // Checks in order the injected failure (matched against the path key), then the object, the
    // counter name by SameName, and the instance. The kind comes from a raw script when there is
    // one, otherwise from the catalogue through the counter's English index.
    Status Prepare(ProviderCounter& counter) override
    {
        std::lock_guard guard(m_shared->lock);
        auto& host = Host();
        const std::string key = KeyOf(counter.path);
        const Status failure = host.Check(CScriptedCounters::Op::Prepare, key);
        if (failure != counters::CS_SUCCESS)
            return failure;
        const auto* o = host.Object(counter.path.object);
        if (o == nullptr)
            return counters::CS_NO_OBJECT;
        const bool known = std::any_of(o->counters.begin(), o->counters.end(), [&](const auto& c) {
            return counters::SameName(c, counter.path.counter);
        });
        if (!known)
            return counters::CS_NO_COUNTER;
        if (!host.HasInstance(*o, counter.path))
            return counters::CS_NO_INSTANCE;
        const auto script = host.paths.find(key);
        counter.kind = script != host.paths.end() && script->second.raw
                           ? script->second.kind
                           : counters::CatalogueKind(counters::EnglishIndex(counter.path.counter));
        return counters::CS_SUCCESS;
    }

    Status Collect(std::vector<ProviderCounter*>& list) override
    {
        std::lock_guard guard(m_shared->lock);
        auto& host = Host();
        // A single injected failure fails the whole batch and leaves every path's collection count
        // unchanged.
        const Status failure = host.Check(CScriptedCounters::Op::Collect, {});
        if (failure != counters::CS_SUCCESS)
            return failure;
        for (ProviderCounter* counter : list) {
            // operator[] creates an empty script for an unscripted path, so its collections are
            // counted too, including those that end in an invalid-data sample because the object
            // or instance is missing.
            auto& p = host.paths[KeyOf(counter->path)];
            const int c = p.collected++;
            const auto* o = host.Object(counter->path.object);
            if (o == nullptr || !host.HasInstance(*o, counter->path)) {
                counter->sample = RawSample{0, 0, 1, counters::CS_INVALID_DATA};
                continue;
            }
            // Raw samples are replayed in order and the last one repeats: with three samples,
            // collections 0, 1, 2 and 3 give samples 0, 1, 2 and 2; no samples gives a default
            // sample.
            if (p.raw) {
                counter->sample = p.samples.empty()
                                      ? RawSample{}
                                      : p.samples[std::min<std::size_t>(static_cast<std::size_t>(c),
                                                                        p.samples.size() - 1)];
                continue;
            }
            // The series advances once every perStep collections and holds its last value: with
            // perStep 2 and values {10, 20}, collections 0 to 4 read 10, 10, 20, 20 and 20.
            const auto step = static_cast<std::size_t>(c / m_shared->perStep);
            // An unscripted processor total is a host without a total of its
            // own (the collector then averages the processors).
            const bool total = counters::SameName(counter->path.object, "Processor") &&
                               counter->path.instance == "_Total";
            const std::uint64_t v = p.values.empty()
                                        ? (total ? counters::kUnknownValue : 0)
                                        : p.values[std::min(step, p.values.size() - 1)];
            // tick starts at 1, so even the first sample carries a non-zero second field.
            const auto tick = static_cast<std::uint64_t>(c) + 1;
            if (counters::IsUnknownValue(v)) {
                // The source has no value: an unknown raw sample of any kind.
                counter->sample = RawSample{v, tick * 1000, 1000, counters::CS_SUCCESS};
                continue;
            }
            // Instant samples carry the value itself. Rate and percent kinds carry the running sum
            // while the second field grows by 1000 or 100 per collection, so neighbouring samples
            // differ by the scripted value: RatePerSec values 5 and 5 give sums 5 and 10 at 1000
            // and 2000.
            switch (counter->kind) {
            case CounterKind::Instant:
                counter->sample = RawSample{v, 0, 1, counters::CS_SUCCESS};
                break;
            case CounterKind::RatePerSec:
                p.cumulative += v;
                counter->sample = RawSample{p.cumulative, tick * 1000, 1000, counters::CS_SUCCESS};
                break;
            case CounterKind::PercentTime:
                p.cumulative += v;
                counter->sample = RawSample{p.cumulative, tick * 100, 1, counters::CS_SUCCESS};
                break;
            }
        }
        return counters::CS_SUCCESS;
    }

    Status ReadSystemValue(const std::string& name, std::string* value) override
    {
        std::lock_guard guard(m_shared->lock);
        auto& host = Host();
        const Status failure = host.Check(CScriptedCounters::Op::ReadSystemValue, name);
        if (failure != counters::CS_SUCCESS)
            return failure;
        // A system value that was never scripted is reported as success with an empty string.
        const auto it = host.facts.find(name);
        *value = it == host.facts.end() ? std::string() : it->second;
        return counters::CS_SUCCESS;
    }

private:
    // operator[] creates an empty Host if the key has none; the key came from KeyFor, which
    // returns only keys already present.
    CScriptedCounters::Shared::Host& Host() { return m_shared->hosts[m_host]; }

    std::shared_ptr<CScriptedCounters::Shared> m_shared;
    std::string m_host;
};

} // namespace

CScriptedCounters::CScriptedCounters() : m_shared(std::make_shared<Shared>())
{
    // The factory captures the shared state, not this object. Each request records its
    // ConnectOptions for LastOptions and counts a live provider; an address with neither its own
    // script nor a kAnyHost script gets nullptr.
    counters::SetProviderFactory(
        [shared = m_shared](const std::string& address, const counters::ConnectOptions& options)
            -> std::unique_ptr<counters::ICounterProvider> {
            std::lock_guard guard(shared->lock);
            const std::string key = shared->KeyFor(address);
            if (key.empty())
                return nullptr;
            shared->hosts[key].lastOptions = options;
            ++shared->live;
            return std::make_unique<CScriptedProvider>(shared, key);
        });
}

CScriptedCounters::~CScriptedCounters()
{
    // Removing the factory first stops new providers; clearing blocked and notifying then lets any
    // Connect still held return.
    counters::SetProviderFactory(nullptr);
    std::lock_guard guard(m_shared->lock);
    m_shared->blocked = false;
    m_shared->changed.notify_all();
}

void CScriptedCounters::AddObject(const std::string& object, std::vector<std::string> counterNames,
                                  std::vector<std::string> instances, const std::string& host)
{
    std::lock_guard guard(m_shared->lock);
    auto& h = m_shared->hosts[host];
    // An object already present under a SameName match has its counters and instances replaced but
    // keeps its first name; otherwise the object is appended.
    if (auto* o = h.Object(object)) {
        o->counters = std::move(counterNames);
        o->instances = std::move(instances);
    } else {
        h.objects.push_back({object, std::move(counterNames), std::move(instances)});
    }
}

void CScriptedCounters::SetInstances(const std::string& object, std::vector<std::string> instances,
                                     const std::string& host)
{
    std::lock_guard guard(m_shared->lock);
    auto* o = m_shared->hosts[host].Object(object);
    if (o == nullptr) {
        ADD_FAILURE() << "scripted counters: no object " << object;
        return;
    }
    o->instances = std::move(instances);
}

// Scripts a typical host: processors 0, 1 and _Total, two logical and two physical disks, two
// network interfaces, processes with a duplicated svchost, and a fixed set of system values.
void CScriptedCounters::AddStandardHost(const std::string& host)
{
    AddObject("Processor", {"% Processor Time"}, {"0", "1", "_Total"}, host);
    AddObject("System", {"Processes", "Threads", "System Up Time"}, {}, host);
    AddObject("Objects", {"Processes", "Threads"}, {}, host);
    AddObject("Memory", {"Committed Bytes", "Pages/sec"}, {}, host);
    AddObject("Paging File", {"% Usage"}, {"_Total"}, host);
    const std::vector<std::string> disk = {"Disk Read Bytes/sec", "Disk Write Bytes/sec",
                                           "% Disk Read Time", "% Disk Write Time"};
    std::vector<std::string> logical = {"% Free Space", "Free Megabytes"};
    logical.insert(logical.end(), disk.begin(), disk.end());
    AddObject("LogicalDisk", logical, {"C:", "D:", "_Total"}, host);
    AddObject("PhysicalDisk", disk, {"0 C:", "1 D:", "_Total"}, host);
    AddObject("Network Interface", {"Bytes Received/sec", "Bytes Sent/sec", "Current Bandwidth"},
              {"Adapter_One", "Loopback"}, host);
    AddObject("Process",
              {"% Processor Time", "Page Faults/sec", "Working Set Peak", "Working Set",
               "Page File Bytes", "Thread Count", "Priority Base", "Elapsed Time", "ID Process",
               "IO Read Bytes/sec", "IO Write Bytes/sec", "IO Data Bytes/sec"},
              {"System", "svchost", "svchost", "explorer", "_Total"}, host);
    SetSystemValue("CurrentVersion", "5.1", host);
    SetSystemValue("CurrentBuildNumber", "2600", host);
    SetSystemValue("CSDVersion", "Service Pack 1", host);
    SetSystemValue("ProductName", "Scripted OS", host);
    SetSystemValue("InstallDate", "1104537600", host);
    SetSystemValue("SystemBiosDate", "12/03/01", host);
}

void CScriptedCounters::SetValues(const std::string& path, std::vector<std::uint64_t> values,
                                  const std::string& host)
{
    const std::string key = PathKey(path);
    std::lock_guard guard(m_shared->lock);
    // Switches the path to value-series mode without resetting its collected count, so later
    // collections continue from the current step.
    auto& p = m_shared->hosts[host].paths[key];
    p.raw = false;
    p.values = std::move(values);
}

void CScriptedCounters::SetRawSamples(const std::string& path, counters::CounterKind kind,
                                      std::vector<counters::RawSample> samples,
                                      const std::string& host)
{
    const std::string key = PathKey(path);
    std::lock_guard guard(m_shared->lock);
    auto& p = m_shared->hosts[host].paths[key];
    p.raw = true;
    p.kind = kind;
    p.samples = std::move(samples);
}

void CScriptedCounters::SetCollectionsPerStep(int collections)
{
    std::lock_guard guard(m_shared->lock);
    // Values below 1 are raised to 1, which also keeps the division by perStep in Collect away
    // from zero.
    m_shared->perStep = collections < 1 ? 1 : collections;
}

void CScriptedCounters::SetSystemValue(const std::string& name, const std::string& value,
                                       const std::string& host)
{
    std::lock_guard guard(m_shared->lock);
    m_shared->hosts[host].facts[name] = value;
}

void CScriptedCounters::FailAt(Op op, counters::Status status, int after, int times,
                               const std::string& match, const std::string& host)
{
    // For Prepare, a non-empty match is a textual path converted to the key form that Check
    // compares with; other ops match their argument verbatim, such as the object name for
    // ListItems or the value name for ReadSystemValue.
    const std::string key = op == Op::Prepare && !match.empty() ? PathKey(match) : match;
    std::lock_guard guard(m_shared->lock);
    m_shared->hosts[host].failures.push_back({op, status, after, times, key});
}

void CScriptedCounters::ClearFailures()
{
    std::lock_guard guard(m_shared->lock);
    // Removes the rules on every host; call counts and collection counts stay.
    for (auto& [name, host] : m_shared->hosts)
        host.failures.clear();
}

void CScriptedCounters::BlockConnect()
{
    std::lock_guard guard(m_shared->lock);
    m_shared->blocked = true;
}

void CScriptedCounters::ReleaseConnect()
{
    std::lock_guard guard(m_shared->lock);
    m_shared->blocked = false;
    m_shared->changed.notify_all();
}

bool CScriptedCounters::WaitForBlockedConnect(std::chrono::milliseconds limit)
{
    std::unique_lock guard(m_shared->lock);
    // True as soon as at least one provider is held in Connect, false when the limit passes first.
    return m_shared->changed.wait_for(guard, limit, [&] { return m_shared->waiting > 0; });
}

// Gives 0 for a host or op that was never seen.
int CScriptedCounters::Calls(Op op, const std::string& host) const
{
    std::lock_guard guard(m_shared->lock);
    const auto h = m_shared->hosts.find(host);
    if (h == m_shared->hosts.end())
        return 0;
    const auto it = h->second.calls.find(op);
    return it == h->second.calls.end() ? 0 : it->second;
}

int CScriptedCounters::LiveProviders() const
{
    std::lock_guard guard(m_shared->lock);
    return m_shared->live;
}

counters::ConnectOptions CScriptedCounters::LastOptions(const std::string& host) const
{
    std::lock_guard guard(m_shared->lock);
    const auto h = m_shared->hosts.find(host);
    return h == m_shared->hosts.end() ? counters::ConnectOptions{} : h->second.lastOptions;
}

// Number of Collect calls that included the path on the host, counting calls that produced
// invalid-data samples.
int CScriptedCounters::Collections(const std::string& path, const std::string& host) const
{
    const std::string key = PathKey(path);
    std::lock_guard guard(m_shared->lock);
    const auto h = m_shared->hosts.find(host);
    if (h == m_shared->hosts.end())
        return 0;
    const auto it = h->second.paths.find(key);
    return it == h->second.paths.end() ? 0 : it->second.collected;
}
