#pragma once

// A counter provider that plays a script, for the tests of everything above
// the counter layer (collector, host record, triggers).
//
// CScriptedCounters installs itself as the provider factory for its lifetime:
// every ConnectMachine made meanwhile gets a provider that serves the script
// of the host at that address, or of the host "*" (kAnyHost) when the address
// has none; an address with neither fails with CS_NO_MACHINE.
//
//     CScriptedCounters script;
//     script.AddStandardHost();                 // every catalogue object on "*"
//     script.SetValues("\\Processor(0)\\% Processor Time", {10, 40, 70});
//     script.SetValues("\\Memory\\Committed Bytes", {1 << 20});
//     script.FailAt(CScriptedCounters::Op::Collect, counters::CS_TIMEOUT, /*after*/ 6);
//
// Values are what GetFormattedCounterValue reads, whatever the counter's kind:
// the provider turns them into raw samples (cumulative values one second
// apart for rates, shares of a base of 100 for percentages) so the query
// layer's arithmetic gives them back. Each path has its own collection count;
// collection c serves step c / CollectionsPerStep (default 1), and the last
// value repeats when the script is shorter. A collector round collects twice,
// so collector tests call SetCollectionsPerStep(2) to get one value per round.
// Rate and percent counters read unknown after the first collection of a
// query, as with any provider. counters::kUnknownValue as a value makes the
// provider serve an unknown raw sample (the source has no value); a rate or
// percent counter then needs two collections of known values to read again.
// An unscripted "\\Processor(_Total)\\% Processor Time" reads unknown: the
// host has no total of its own and the collector averages its processors.
//
// Paths are written without a machine: "\\Object(instance#k)\\Counter"
// (C++ literal). Object and counter names compare without regard to case.
// Repeated instance names (two "svchost" processes) are occurrences #0, #1 in
// listing order.
//
// Thread safe: the collector's threads and the test may call at once. One
// script at a time: its destructor restores the built-in providers.

#include "platform/counters/provider.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CScriptedCounters {
public:
    enum class Op { Connect, RefreshObjects, ListItems, Prepare, Collect, ReadSystemValue };
    static constexpr const char* kAnyHost = "*";

    CScriptedCounters();
    ~CScriptedCounters(); // restores the built-in providers and releases blocked connects
    CScriptedCounters(const CScriptedCounters&) = delete;
    CScriptedCounters& operator=(const CScriptedCounters&) = delete;

    // --- what a host has ----------------------------------------------------

    // Declares (or redeclares) an object. Objects without instances pass {}.
    void AddObject(const std::string& object, std::vector<std::string> counterNames,
                   std::vector<std::string> instances, const std::string& host = kAnyHost);
    // Replaces an object's instances: processes come and go. Counters already
    // added on an instance that is gone read CS_INVALID_DATA.
    void SetInstances(const std::string& object, std::vector<std::string> instances,
                      const std::string& host = kAnyHost);
    // Every object and counter of the catalogue with these instances:
    //   Processor "0", "1", "_Total"; LogicalDisk "C:", "D:", "_Total";
    //   PhysicalDisk "0 C:", "1 D:", "_Total"; Network Interface
    //   "Adapter_One", "Loopback"; Paging File "_Total"; Process "System",
    //   "svchost", "svchost", "explorer", "_Total"; System, Objects, Memory.
    // System facts: CurrentVersion "5.1", CurrentBuildNumber "2600",
    //   CSDVersion "Service Pack 1", ProductName "Scripted OS",
    //   InstallDate "1104537600", SystemBiosDate "12/03/01".
    // All values 0 until set.
    void AddStandardHost(const std::string& host = kAnyHost);

    // Formatted values per step (see above).
    void SetValues(const std::string& path, std::vector<std::uint64_t> values,
                   const std::string& host = kAnyHost);
    // Raw samples per collection instead, with the kind the counter reports:
    // for tests of the rate arithmetic itself.
    void SetRawSamples(const std::string& path, counters::CounterKind kind,
                       std::vector<counters::RawSample> samples,
                       const std::string& host = kAnyHost);
    void SetCollectionsPerStep(int collections);
    void SetSystemValue(const std::string& name, const std::string& value,
                        const std::string& host = kAnyHost);

    // --- failures -----------------------------------------------------------

    // After `after` successful calls of op on the host, the next `times` calls
    // (-1: all) return status. match narrows ListItems to one object name,
    // Prepare to one path, ReadSystemValue to one value name; empty matches
    // every call. A Prepare failing with CS_NO_INSTANCE is accepted by
    // AddCounter (the counter then reads CS_INVALID_DATA): use another status
    // to make AddCounter fail.
    void FailAt(Op op, counters::Status status, int after = 0, int times = -1,
                const std::string& match = "", const std::string& host = kAnyHost);
    void ClearFailures();

    // Every Connect waits from now until ReleaseConnect (or the destructor).
    void BlockConnect();
    void ReleaseConnect();
    // True once a Connect is waiting; false after limit.
    bool WaitForBlockedConnect(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // --- what happened ------------------------------------------------------

    int Calls(Op op, const std::string& host = kAnyHost) const;
    // Providers created and not yet destroyed (a connection still held).
    int LiveProviders() const;
    // Options of the last ConnectMachine for the host (login, source).
    counters::ConnectOptions LastOptions(const std::string& host = kAnyHost) const;
    // Times the path was collected on the host.
    int Collections(const std::string& path, const std::string& host = kAnyHost) const;

    struct Shared; // the state providers share with the script

private:
    std::shared_ptr<Shared> m_shared;
};
