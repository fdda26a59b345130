// Many SNMP hosts sampled at once, each by its own thread as collectors do,
// v2c and v3 mixed, against the test services' snmpd (every 127.x address is
// a host of its own). Run under ThreadSanitizer too: the library is not
// reentrant, so any call that escaped the I/O thread shows up there.

#include "platform/counters/counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace counters;

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// One collector's life: connect, list, add the counters, sample, disconnect.
// Returns the number of failed steps.
int RunCollector(const std::string& address, const ConnectOptions& options, int rounds)
{
    int failures = 0;
    MachineHandle m = nullptr;
    if (ConnectMachine(address, options, &m) != CS_SUCCESS)
        return 1;
    std::vector<std::string> counterNames, cpus, nets, processes;
    failures += EnumObjectItems(m, "Processor", &counterNames, &cpus) != CS_SUCCESS;
    failures += EnumObjectItems(m, "Network Interface", &counterNames, &nets) != CS_SUCCESS;
    std::string product;
    failures += ReadSystemValue(m, "ProductName", &product) != CS_SUCCESS || product.empty();

    QueryHandle main = nullptr;
    QueryHandle list = nullptr;
    failures += OpenQuery(m, &main) != CS_SUCCESS;
    failures += OpenQuery(m, &list) != CS_SUCCESS;
    std::vector<CounterHandle> handles;
    auto add = [&](QueryHandle q, const std::string& rest) {
        CounterHandle c = nullptr;
        failures += AddCounter(q, "\\\\" + address + "\\" + rest, &c) != CS_SUCCESS;
        if (c != nullptr)
            handles.push_back(c);
        return c;
    };
    add(main, "System\\System Up Time");
    add(main, "Memory\\Committed Bytes");
    for (const auto& cpu : cpus)
        add(main, "Processor(" + cpu + ")\\% Processor Time");
    for (const auto& net : nets)
        add(main, "Network Interface(" + net + ")\\Bytes Received/sec");

    for (int round = 0; round < rounds; ++round) {
        failures += EnumObjects(m, true) != CS_SUCCESS;
        failures += EnumObjectItems(m, "Process", &counterNames, &processes) != CS_SUCCESS;
        std::vector<CounterHandle> perProcess;
        std::string previous;
        int occurrence = 0;
        for (const auto& p : processes) {
            occurrence = p == previous ? occurrence + 1 : 0;
            previous = p;
            CounterHandle c = nullptr;
            if (AddCounter(list,
                           "\\\\" + address + "\\Process(" + p + "#" + std::to_string(occurrence) +
                               ")\\Working Set",
                           &c) == CS_SUCCESS)
                perProcess.push_back(c);
            else
                ++failures;
        }
        failures += CollectQueryData(main) != CS_SUCCESS;
        failures += CollectQueryData(list) != CS_SUCCESS;
        std::uint64_t value = 0;
        for (CounterHandle c : handles)
            failures += GetFormattedCounterValue(c, &value) != CS_SUCCESS;
        for (CounterHandle c : perProcess) {
            const Status s = GetFormattedCounterValue(c, &value);
            failures += s != CS_SUCCESS && s != CS_INVALID_DATA; // a process may end
            RemoveCounter(c);
        }
    }
    CloseQuery(list);
    CloseQuery(main);
    failures += DisconnectMachine(m) != CS_SUCCESS;
    return failures;
}

} // namespace

TEST(SnmpThreads, ManyHostsOnTheirOwnThreads)
{
    const int port = std::atoi(Env("SNMP_PORT").c_str());
    ASSERT_GT(port, 0) << "snmpd test service not running (SNMP_PORT unset)";
    SnmpSettings settings;
    settings.community = Env("SNMP_COMMUNITY");
    settings.port = port;
    settings.timeoutMs = 5000; // the shared agent is slow under sanitizers
    settings.retries = 2;
    SetSnmpSettings(settings);

    constexpr int kHosts = 12;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kHosts; ++i) {
        threads.emplace_back([i, &failures] {
            ConnectOptions o;
            o.source = Source::Snmp;
            if (i % 3 == 0) { // every third host logs in with v3
                o.loginActive = true;
                o.userName = Env("SNMP_V3_USER");
                o.password = Env("SNMP_V3_PASSWORD");
            }
            const std::string address = "127.0.1." + std::to_string(i + 1);
            const int failed = RunCollector(address, o, 3);
            EXPECT_EQ(failed, 0) << address << (o.loginActive ? " v3" : " v2c");
            failures += failed;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    SetSnmpSettings(SnmpSettings{});
}
