#pragma once

// What a source of counter values (this computer, an SNMP agent, a test
// script) implements. The query layer in counters.cpp owns handles, paths,
// the name table and the rate arithmetic; a provider only answers for its
// one host in raw samples. The query layer never calls one provider from two
// threads at once.

#include "platform/counters/counters.h"

#include <functional>
#include <memory>

namespace counters {

// How the query layer turns two raw samples into the formatted value.
enum class CounterKind {
    Instant,     // value as sampled (free megabytes, committed bytes, counts)
    RatePerSec,  // (v2 - v1) / (t2 - t1) with t in the sample's time base
    PercentTime, // (v2 - v1) * 100 / (b2 - b1), clamped to 0..100
};

struct RawSample {
    std::uint64_t value = 0;
    // RatePerSec: a time stamp in ticks of `frequency` per second.
    // PercentTime: the base (total) the value is a share of.
    std::uint64_t base = 0;
    std::uint64_t frequency = 1000000; // ticks per second for RatePerSec
    Status status = CS_SUCCESS;        // CS_INVALID_DATA for a process that ended
};

// One counter a provider was asked to serve, prepared by Prepare().
struct ProviderCounter {
    CounterPath path;
    CounterKind kind = CounterKind::Instant;
    // Provider's own reference for fast sampling (table row, OID index, ...).
    std::uint64_t cookie = 0;
    RawSample sample; // filled by Collect
};

class ICounterProvider {
public:
    virtual ~ICounterProvider() = default;

    // Warm-up: open the session, check the peer answers and the credentials.
    virtual Status Connect() = 0;
    virtual Status RefreshObjects() = 0;
    virtual Status ListItems(const std::string& object, std::vector<std::string>* counters,
                             std::vector<std::string>* instances) = 0;
    // Validates the path (object, counter, instance), sets kind and cookie.
    // The machine part is already checked. Unknown object: CS_NO_OBJECT;
    // unknown counter: CS_NO_COUNTER. An instance that does not exist (yet)
    // is CS_NO_INSTANCE: the query layer keeps such a counter without
    // collecting it, and it reads CS_INVALID_DATA.
    virtual Status Prepare(ProviderCounter& counter) = 0;
    // Takes one sample of every given counter at once (one round trip for a
    // remote host). Each counter's sample carries its own status; a returned
    // error fails the whole collection and leaves the previous samples.
    virtual Status Collect(std::vector<ProviderCounter*>& counters) = 0;
    // Collect without holding the calling thread while a remote peer answers.
    // Returns true when the collection goes on: `wake` is then called once,
    // from another thread, after which FinishCollect (with the same counters)
    // gives the collection's status. Returns false when it is over already,
    // with the status in *status. One collection of a provider at a time.
    // Providers that read locally simply collect.
    virtual bool StartCollect(std::vector<ProviderCounter*>& counters, std::function<void()> wake,
                              Status* status)
    {
        (void)wake;
        *status = Collect(counters);
        return false;
    }
    virtual Status FinishCollect(std::vector<ProviderCounter*>& counters)
    {
        (void)counters;
        return CS_INVALID_HANDLE;
    }
    virtual Status ReadSystemValue(const std::string& name, std::string* value) = 0;
};

// Factories of the built-in providers.
std::unique_ptr<ICounterProvider> CreateLocalProvider();
std::unique_ptr<ICounterProvider> CreateSnmpProvider(const std::string& address,
                                                     const ConnectOptions& options);

// Tests replace provider creation for every later ConnectMachine call
// (nullptr restores the built-in choice). The function may return nullptr to
// make the connection fail with CS_NO_MACHINE.
using ProviderFactory = std::function<std::unique_ptr<ICounterProvider>(
    const std::string& address, const ConnectOptions& options)>;
void SetProviderFactory(ProviderFactory factory);

} // namespace counters
