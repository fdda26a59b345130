// Client CPU per full host sample over SNMP, side by side with other clients
// doing the same job, and how many hosts one core samples every second.
//
// A host sample: list the processes, then collect every catalogue counter on
// every instance (up time, processor loads, processes, threads, committed
// bytes, pages/s, page file, free space, disk rates and times, link speed
// and network rates) and one process column (Working Set) for every process,
// once. The "Time" column of every row is the client's CPU time per host
// sample (this process for in-process clients, the child processes for the
// command lines), not wall time.
//
// Needs the snmpd test service (SNMP_PORT, SNMP_COMMUNITY, SNMP_V3_USER,
// SNMP_V3_PASSWORD) and the private network namespace, e.g.
//   scripts/in-netns bash -c 'scripts/test-services start /tmp/s &&
//     set -a && . /tmp/s/env && set +a && build/h-snmp-bench/bench/bench_snmp;
//     scripts/test-services stop /tmp/s'
// The scale run spawns this binary again as `--responder PORT AGENTPORT`, a
// replaying stand-in for many agents (responder.h).

#include "platform/counters/counters.h"
#include "responder.h"

#include <benchmark/benchmark.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn in Spawn and StartResponder, so the tools and the responder inherit this
// process's environment, including the SNMP_* variables.
extern char** environ;

using namespace counters;

namespace {

// Reads an environment variable; an unset variable yields an empty string rather than a null
// pointer, so callers can concatenate or atoi the result directly.
std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// CPU time of the whole process, all threads included, so CPU spent on threads other than the
// caller is counted too.
double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of terminated children that have been waited for, user plus system; children still
// running count for nothing, which is why Spawn waits for each child before returning.
double ChildrenCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto sec = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Sets the process-wide SNMP settings; every benchmark calls it before any Host::Setup so the
// connections it opens pick up this port, timeout and retry count.
void UseAgent(int port, int timeoutMs = 2000, int retries = 1)
{
    SnmpSettings s;
    s.community = Env("SNMP_COMMUNITY");
    s.port = port;
    s.timeoutMs = timeoutMs;
    s.retries = retries;
    SetSnmpSettings(s);
}

// The same user name and password are filled in for both versions; only loginActive switches
// between community (v2c) and user-based (v3) access.
ConnectOptions Options(bool v3)
{
    ConnectOptions o;
    o.source = Source::Snmp;
    o.loginActive = v3;
    o.userName = Env("SNMP_V3_USER");
    o.password = Env("SNMP_V3_PASSWORD");
    return o;
}

// One watched host as the collector drives it.
class Host {
public:
    // Owns one machine handle and two queries: m_main for the fixed catalogue counters, m_list for
    // the per-process column that is rebuilt on every sample.
    explicit Host(std::string address) : m_address(std::move(address)) {}
    // Queries are closed before the machine is disconnected; each handle is released only if Setup
    // got that far, so a Host whose Setup failed midway can still be destroyed.
    ~Host()
    {
        if (m_list != nullptr)
            CloseQuery(m_list);
        if (m_main != nullptr)
            CloseQuery(m_main);
        if (m_machine != nullptr)
            DisconnectMachine(m_machine);
    }

    // Connects, lists the processor, disk and network instances, then adds every catalogue counter
    // to m_main. Returns false on the first failed connect, listing or query open; a failed
    // counter add makes the result false but the remaining counters are still added.
    bool Setup(const ConnectOptions& options)
    {
        if (ConnectMachine(m_address, options, &m_machine) != CS_SUCCESS)
            return false;
        std::vector<std::string> names, cpus, disks, nets;
        if (EnumObjectItems(m_machine, "Processor", &names, &cpus) != CS_SUCCESS ||
            EnumObjectItems(m_machine, "LogicalDisk", &names, &disks) != CS_SUCCESS ||
            EnumObjectItems(m_machine, "Network Interface", &names, &nets) != CS_SUCCESS)
            return false;
        // Only per-processor instances are added, so the aggregate instance is not sampled twice.
        std::erase(cpus, "_Total");
        if (OpenQuery(m_machine, &m_main) != CS_SUCCESS ||
            OpenQuery(m_machine, &m_list) != CS_SUCCESS)
            return false;
        bool ok = Add("System\\System Up Time");
        for (const auto& c : cpus)
            ok &= Add("Processor(" + c + ")\\% Processor Time");
        for (const char* c : {"System\\Processes", "System\\Threads", "Memory\\Committed Bytes",
                              "Memory\\Pages/sec", "Paging File(_Total)\\% Usage"})
            ok &= Add(c);
        for (const char* counter :
             {"Free Megabytes", "% Free Space", "Disk Read Bytes/sec", "Disk Write Bytes/sec",
              "% Disk Read Time", "% Disk Write Time"})
            for (const auto& d : disks)
                ok &= Add("LogicalDisk(" + d + ")\\" + counter);
        for (const char* counter : {"Current Bandwidth", "Bytes Received/sec", "Bytes Sent/sec"})
            for (const auto& n : nets)
                ok &= Add("Network Interface(" + n + ")\\" + counter);
        return ok;
    }

    // One full host sample: refresh the object list, list the processes, add one Working Set
    // counter per process to m_list, collect both queries, read every value, then remove the
    // per-process counters so m_list holds nothing between samples.
    bool Sample()
    {
        std::vector<std::string> names, processes;
        if (EnumObjects(m_machine, true) != CS_SUCCESS ||
            EnumObjectItems(m_machine, "Process", &names, &processes) != CS_SUCCESS)
            return false;
        // Sorting puts equal process names next to each other, which the occurrence count below
        // relies on.
        std::sort(processes.begin(), processes.end());
        std::vector<CounterHandle> perProcess;
        perProcess.reserve(processes.size());
        int occurrence = 0;
        for (std::size_t i = 0; i < processes.size(); ++i) {
            // Numbers duplicate names in order: sorted ["bash","bash","sshd"] gives bash#0,
            // bash#1, sshd#0, so each process instance gets a distinct counter path.
            occurrence = i > 0 && processes[i] == processes[i - 1] ? occurrence + 1 : 0;
            CounterHandle c = nullptr;
            // A process that cannot be added is skipped rather than failing the sample.
            if (AddCounter(m_list,
                           "\\\\" + m_address + "\\Process(" + processes[i] + "#" +
                               std::to_string(occurrence) + ")\\Working Set",
                           &c) == CS_SUCCESS)
                perProcess.push_back(c);
        }
        // Both queries are collected even if the first fails; the result is false if either
        // failed.
        bool ok = CollectQueryData(m_main) == CS_SUCCESS;
        ok &= CollectQueryData(m_list) == CS_SUCCESS;
        std::uint64_t value = 0;
        // Values are read and discarded; the read is part of the measured client work. The return
        // codes are not checked.
        for (CounterHandle c : m_counters)
            GetFormattedCounterValue(c, &value);
        for (CounterHandle c : perProcess) {
            GetFormattedCounterValue(c, &value);
            RemoveCounter(c);
        }
        return ok;
    }

private:
    // Adds one counter under this host's machine path to m_main and remembers its handle for
    // Sample; on failure nothing is stored.
    bool Add(const std::string& rest)
    {
        CounterHandle c = nullptr;
        if (AddCounter(m_main, "\\\\" + m_address + "\\" + rest, &c) != CS_SUCCESS)
            return false;
        m_counters.push_back(c);
        return true;
    }

    // Host name or address used both to connect and as the machine prefix of every counter path.
    std::string m_address;
    MachineHandle m_machine = nullptr;
    QueryHandle m_main = nullptr;
    QueryHandle m_list = nullptr;
    // Handles of the catalogue counters in m_main, filled once by Setup and read on every Sample.
    std::vector<CounterHandle> m_counters;
};

// --- Talvane's provider against the real agent ---------------------------------

// Times each sample as this process's CPU seconds.
template <class Sample> void TimeEachSample(benchmark::State& state, Sample&& sample)
{
    // The measured time is CPU seconds, not wall time, reported through manual timing; the first
    // failed sample stops the benchmark with an error.
    for (auto _ : state) {
        const double cpu = ProcessCpuSeconds();
        if (!sample()) {
            state.SkipWithError("sample failed");
            return;
        }
        state.SetIterationTime(ProcessCpuSeconds() - cpu);
    }
}

// Argument 0 samples over v2c, 1 over v3; the two use different loopback addresses so they are
// distinct hosts to the agent.
void BM_ProviderHostSample(benchmark::State& state)
{
    const bool v3 = state.range(0) != 0;
    UseAgent(std::atoi(Env("SNMP_PORT").c_str()));
    Host host(v3 ? "127.0.2.2" : "127.0.2.1");
    if (!host.Setup(Options(v3))) {
        state.SkipWithError("cannot reach the snmpd test service");
        return;
    }
    // One untimed sample first, so the first timed iteration does not carry one-off work.
    host.Sample();
    TimeEachSample(state, [&host] { return host.Sample(); });
}
BENCHMARK(BM_ProviderHostSample)
    ->ArgName("v3")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// --- the same job by hand with net-snmp's synchronous API ----------------------
//
// What a straightforward client does, one request at a time: walk the
// process names, GET the catalogue OIDs and the process column. It shares the
// library with the provider's I/O thread, which is idle while this runs.

std::vector<oid> ToOid(std::initializer_list<std::uint32_t> parts)
{
    // Widens each part to net-snmp's oid type.
    return std::vector<oid>(parts.begin(), parts.end());
}

// The hand-written client: one net-snmp single session, requests sent asynchronously and waited
// for by Exchange, and a fixed list of GET OIDs built once in Open.
class HandClient {
public:
    // Opens a v2c or v3 (authPriv, SHA and AES) session to the agent, then walks four tables once
    // to build m_scalars, the OIDs each Sample will GET; rows that appear in those tables later
    // are never read.
    bool Open(const std::string& address, bool v3)
    {
        netsnmp_session init;
        snmp_sess_init(&init);
        std::string peer = "udp:" + address + ":" + Env("SNMP_PORT");
        init.peername = peer.data();
        init.timeout = 2000000;
        init.retries = 1;
        std::string community = Env("SNMP_COMMUNITY");
        std::string user = Env("SNMP_V3_USER");
        std::string password = Env("SNMP_V3_PASSWORD");
        if (v3) {
            init.version = SNMP_VERSION_3;
            init.securityName = user.data();
            init.securityNameLen = user.size();
            init.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
            init.securityAuthProto = usmHMACSHA1AuthProtocol;
            init.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
            init.securityPrivProto = usmAESPrivProtocol;
            init.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
            init.securityAuthKeyLen = USM_AUTH_KU_LEN;
            // The authentication and privacy keys are both localized from the same password with
            // the SHA hash.
            generate_Ku(usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol),
                        reinterpret_cast<u_char*>(password.data()), password.size(),
                        init.securityAuthKey, &init.securityAuthKeyLen);
            init.securityPrivKeyLen = USM_PRIV_KU_LEN;
            generate_Ku(usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol),
                        reinterpret_cast<u_char*>(password.data()), password.size(),
                        init.securityPrivKey, &init.securityPrivKeyLen);
        } else {
            init.version = SNMP_VERSION_2c;
            init.community = reinterpret_cast<u_char*>(community.data());
            init.community_len = community.size();
        }
        // On failure no OIDs are collected and Open returns false.
        m_sess = snmp_sess_open(&init);
        if (m_sess == nullptr)
            return false;
        // Rows to read, as a client would have found at its start.
        for (const auto& vb : Walk(ToOid({1, 3, 6, 1, 2, 1, 25, 3, 3, 1, 2})))
            m_scalars.push_back(vb);
        // This root has 11 components, so index 10 is its column; each row found is copied once
        // per listed column, keeping the row's index suffix.
        for (const auto& vb : Walk(ToOid({1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 4}))) {
            for (std::uint32_t col : {4u, 5u, 6u}) {
                auto o = vb;
                o[10] = col;
                m_scalars.push_back(o);
            }
        }
        // This root has 12 components, so here the column sits at index 11.
        for (const auto& vb : Walk(ToOid({1, 3, 6, 1, 4, 1, 2021, 13, 15, 1, 1, 12})))
            for (std::uint32_t col : {12u, 13u, 14u}) {
                auto o = vb;
                o[11] = col;
                m_scalars.push_back(o);
            }
        for (const auto& vb : Walk(ToOid({1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6})))
            for (std::uint32_t col : {6u, 10u, 15u}) {
                auto o = vb;
                o[10] = col;
                m_scalars.push_back(o);
            }
        // Scalar instances (ending in .0) are added as fixed OIDs without a walk.
        for (auto o : {ToOid({1, 3, 6, 1, 2, 1, 25, 1, 1, 0}), ToOid({1, 3, 6, 1, 2, 1, 1, 3, 0}),
                       ToOid({1, 3, 6, 1, 2, 1, 25, 1, 6, 0})})
            m_scalars.push_back(o);
        for (std::uint32_t m : {3u, 4u, 5u, 6u, 14u, 15u, 27u})
            m_scalars.push_back(ToOid({1, 3, 6, 1, 4, 1, 2021, 4, m, 0}));
        for (std::uint32_t s : {50u, 51u, 52u, 53u, 54u, 64u, 62u, 63u})
            m_scalars.push_back(ToOid({1, 3, 6, 1, 4, 1, 2021, 11, s, 0}));
        return true;
    }
    ~HandClient()
    {
        if (m_sess != nullptr)
            snmp_sess_close(m_sess);
    }

    // Walks the process names, then derives one column OID per process from each row's last
    // component and GETs the fixed OIDs and that column. An empty walk returns false without
    // sending either GET.
    bool Sample()
    {
        const auto names = Walk(ToOid({1, 3, 6, 1, 2, 1, 25, 4, 2, 1, 2}));
        std::vector<std::vector<oid>> column;
        for (const auto& n : names)
            column.push_back(
                ToOid({1, 3, 6, 1, 2, 1, 25, 5, 1, 1, 2, static_cast<std::uint32_t>(n.back())}));
        return !names.empty() && Get(m_scalars) && Get(column);
    }

private:
    // Walks the subtree under root with GETBULK requests, each continuing from the last name
    // received, until a name leaves the subtree, the agent reports end of view, or a request gets
    // no reply; rows gathered so far are returned in every case.
    std::vector<std::vector<oid>> Walk(std::vector<oid> root)
    {
        std::vector<std::vector<oid>> rows;
        std::vector<oid> cursor = root;
        for (;;) {
            netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETBULK);
            pdu->non_repeaters = 0;
            // Up to 100 rows per request, the same repetition count the command-line walk uses
            // with -Cr100.
            pdu->max_repetitions = 100;
            snmp_add_null_var(pdu, cursor.data(), cursor.size());
            netsnmp_pdu* response = Exchange(pdu);
            if (response == nullptr)
                return rows;
            bool more = false;
            for (auto* v = response->variables; v != nullptr; v = v->next_variable) {
                // A name no longer than root cannot be inside the subtree, and the tree comparison
                // catches names past its end; either stops the walk.
                if (v->type == SNMP_ENDOFMIBVIEW || v->name_length <= root.size() ||
                    snmp_oidtree_compare(root.data(), root.size(), v->name, v->name_length) != 0) {
                    more = false;
                    break;
                }
                cursor.assign(v->name, v->name + v->name_length);
                rows.push_back(cursor);
                more = true;
            }
            snmp_free_pdu(response);
            if (!more)
                return rows;
        }
    }

    // Sends the OIDs in GET requests of at most 50 variables: 120 OIDs make three requests of 50,
    // 50 and 20. The first unanswered request makes it return false; the reply contents are not
    // inspected.
    bool Get(const std::vector<std::vector<oid>>& oids)
    {
        for (std::size_t i = 0; i < oids.size(); i += 50) {
            netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
            for (std::size_t k = i; k < std::min(oids.size(), i + 50); ++k)
                snmp_add_null_var(pdu, oids[k].data(), oids[k].size());
            netsnmp_pdu* response = Exchange(pdu);
            if (response == nullptr)
                return false;
            snmp_free_pdu(response);
        }
        return true;
    }

    // One request, waited for in a select loop. (The library's own
    // synchronous call spins on this machine: it costs several times the
    // CPU of this loop.)
    netsnmp_pdu* Exchange(netsnmp_pdu* pdu)
    {
        // Reset before sending, since OnReply only sets them and a stale reply must not be
        // returned.
        m_reply = nullptr;
        m_done = false;
        // A send that returns 0 leaves the PDU with the caller, so it is freed here.
        if (snmp_sess_async_send(m_sess, pdu, &HandClient::OnReply, this) == 0) {
            snmp_free_pdu(pdu);
            return nullptr;
        }
        // Loops until OnReply has seen either a reply or a time-out for this request; every other
        // callback leaves m_done false.
        while (!m_done) {
            netsnmp_large_fd_set fds;
            netsnmp_large_fd_set_init(&fds, FD_SETSIZE);
            int n = 0;
            int block = 1;
            timeval tv{};
            // Gets the session's descriptors and next time-out; block stays non-zero when no
            // time-out is pending.
            snmp_sess_select_info2_flags(m_sess, &n, &fds, &tv, &block, NETSNMP_SELECT_NOALARMS);
            // With no pending time-out select waits with no limit; otherwise it waits until the
            // session's next time-out. Anything other than ready descriptors lets the library
            // handle time-outs and retries.
            const int ready =
                netsnmp_large_fd_set_select(n, &fds, nullptr, nullptr, block != 0 ? nullptr : &tv);
            if (ready > 0)
                snmp_sess_read2(m_sess, &fds);
            else
                snmp_sess_timeout(m_sess);
            netsnmp_large_fd_set_cleanup(&fds);
        }
        return m_reply;
    }
    // Called by the library from snmp_sess_read2 or snmp_sess_timeout. Only a received RESPONSE is
    // kept; a time-out or other message ends the wait with m_reply still null, which Exchange
    // returns as a failure.
    static int OnReply(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* self)
    {
        if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && op != NETSNMP_CALLBACK_OP_TIMED_OUT)
            return 1;
        auto* client = static_cast<HandClient*>(self);
        client->m_done = true;
        if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu != nullptr &&
            pdu->command == SNMP_MSG_RESPONSE)
            client->m_reply = snmp_clone_pdu(pdu);
        return 1;
    }

    // Opaque single-session handle from snmp_sess_open; null until Open succeeds, closed by the
    // destructor.
    void* m_sess = nullptr;
    bool m_done = false;
    netsnmp_pdu* m_reply = nullptr;
    // OIDs fixed at Open and sent by every Sample.
    std::vector<std::vector<oid>> m_scalars;
};

// The provider engine is started first by a throwaway Host, whose result is ignored, and destroyed
// before the hand-written client opens its own session.
void BM_HandWrittenNetSnmpLoop(benchmark::State& state)
{
    const bool v3 = state.range(0) != 0;
    UseAgent(std::atoi(Env("SNMP_PORT").c_str()));
    { // the library is started by the provider's engine, as in the product
        Host warm("127.0.2.9");
        warm.Setup(Options(false));
    }
    // One Sample before timing both checks the agent is reachable and warms the path.
    HandClient client;
    if (!client.Open(v3 ? "127.0.2.4" : "127.0.2.3", v3) || !client.Sample()) {
        state.SkipWithError("cannot reach the snmpd test service");
        return;
    }
    TimeEachSample(state, [&client] { return client.Sample(); });
}
BENCHMARK(BM_HandWrittenNetSnmpLoop)
    ->ArgName("v3")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// --- the same job with the net-snmp command-line tools -------------------------

int Spawn(const std::vector<std::string>& args)
{
    // Runs a program with stdout and stderr sent to /dev/null and waits for it. Returns its exit
    // code, or -1 when it could not be started or did not exit normally.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // argv[0] is used as the path with no PATH search, so tools are named by full path.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // Waiting here is what makes the child's CPU time appear in ChildrenCpuSeconds.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each iteration runs three processes: a walk of the process names, one GET of the catalogue OIDs,
// and a walk of the process memory column. The time is the children's CPU only.
void BM_CommandLineTools(benchmark::State& state)
{
    const bool v3 = state.range(0) != 0;
    const std::string target = (v3 ? "127.0.2.6:" : "127.0.2.5:") + Env("SNMP_PORT");
    // No MIB files are loaded and output is numeric values only, so the tools spend as little as
    // possible on parsing and printing.
    std::vector<std::string> common = {"-m", "", "-M", "/nonexistent", "-On", "-Oqv"};
    if (v3) {
        const std::string pw = Env("SNMP_V3_PASSWORD");
        for (const char* a : {"-v3", "-l", "authPriv", "-a", "SHA", "-x", "AES"})
            common.push_back(a);
        for (const std::string& a :
             {std::string("-u"), Env("SNMP_V3_USER"), std::string("-A"), pw, std::string("-X"), pw})
            common.push_back(a);
    } else {
        for (const std::string& a : {std::string("-v2c"), std::string("-c"), Env("SNMP_COMMUNITY")})
            common.push_back(a);
    }
    // Builds a full command line: tool path, shared options, tool-specific options, target, then
    // the OIDs.
    auto command = [&](const char* tool, std::vector<std::string> extra,
                       const std::vector<std::string>& oids) {
        std::vector<std::string> args = {tool};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(target);
        args.insert(args.end(), oids.begin(), oids.end());
        return args;
    };
    // The catalogue OIDs of this machine's agent, as the provider reads them.
    std::vector<std::string> catalogue = {"1.3.6.1.2.1.25.1.1.0",
                                          "1.3.6.1.2.1.1.3.0",
                                          "1.3.6.1.2.1.25.1.6.0",
                                          "1.3.6.1.4.1.2021.4.3.0",
                                          "1.3.6.1.4.1.2021.4.4.0",
                                          "1.3.6.1.4.1.2021.4.5.0",
                                          "1.3.6.1.4.1.2021.4.6.0",
                                          "1.3.6.1.4.1.2021.4.14.0",
                                          "1.3.6.1.4.1.2021.4.15.0",
                                          "1.3.6.1.4.1.2021.4.27.0",
                                          "1.3.6.1.4.1.2021.11.62.0",
                                          "1.3.6.1.4.1.2021.11.63.0",
                                          "1.3.6.1.2.1.25.3.3.1.2.196608",
                                          "1.3.6.1.2.1.25.3.3.1.2.196609",
                                          "1.3.6.1.2.1.25.2.3.1.4.36",
                                          "1.3.6.1.2.1.25.2.3.1.5.36",
                                          "1.3.6.1.2.1.25.2.3.1.6.36",
                                          "1.3.6.1.4.1.2021.13.15.1.1.12.9",
                                          "1.3.6.1.4.1.2021.13.15.1.1.13.9",
                                          "1.3.6.1.4.1.2021.13.15.1.1.14.9",
                                          "1.3.6.1.2.1.31.1.1.1.6.1",
                                          "1.3.6.1.2.1.31.1.1.1.10.1",
                                          "1.3.6.1.2.1.31.1.1.1.15.1"};
    const auto walk = command("/usr/bin/snmpbulkwalk", {"-Cr100"}, {"1.3.6.1.2.1.25.4.2.1.2"});
    const auto get = command("/usr/bin/snmpget", {}, catalogue);
    // Process column: the memory column walked, one row per process.
    const auto perf = command("/usr/bin/snmpbulkwalk", {"-Cr100"}, {"1.3.6.1.2.1.25.5.1.1.2"});
    // An untimed walk first checks the agent answers; exit codes inside the timed loop are not
    // checked.
    if (Spawn(walk) != 0) {
        state.SkipWithError("snmpbulkwalk failed");
        return;
    }
    for (auto _ : state) {
        const double cpu = ChildrenCpuSeconds();
        Spawn(walk);
        Spawn(get);
        Spawn(perf);
        state.SetIterationTime(ChildrenCpuSeconds() - cpu);
    }
}
BENCHMARK(BM_CommandLineTools)
    ->ArgName("v3")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// --- scale: many hosts, one sample a second each --------------------------------

pid_t StartResponder(int port, int agentPort)
{
    // Runs this same binary again through /proc/self/exe; main sees --responder and serves instead
    // of benchmarking.
    std::vector<std::string> args = {"/proc/self/exe", "--responder", std::to_string(port),
                                     std::to_string(agentPort)};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Every host on its own thread (one collector per host), sampling once a
// second for `seconds`; reports this process's CPU per host sample and the
// share of one core it needed.
void BM_ManyHostsEverySecond(benchmark::State& state)
{
    // Range 0 is the host count, range 1 selects the replaying responder, which listens 1000 ports
    // above the agent.
    const int hosts = static_cast<int>(state.range(0));
    const bool replay = state.range(1) != 0;
    constexpr int kSeconds = 10;
    const int agentPort = std::atoi(Env("SNMP_PORT").c_str());
    const int port = replay ? agentPort + 1000 : agentPort;
    pid_t responder = -1;
    if (replay) {
        responder = StartResponder(port, agentPort);
        // A fixed pause, not a readiness check, before the first request goes to the responder.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    UseAgent(port, 5000, 1);
    for (auto _ : state) {
        // Warm-up: one host records every reply the others will ask for.
        {
            Host first("127.1.0.1");
            if (!first.Setup(Options(false)) || !first.Sample() || !first.Sample()) {
                state.SkipWithError("no agent");
                break;
            }
        }
        std::vector<std::unique_ptr<Host>> all;
        for (int i = 0; i < hosts; ++i) {
            all.push_back(std::make_unique<Host>("127.1." + std::to_string(1 + i / 250) + "." +
                                                 std::to_string(1 + i % 250)));
        }
        std::atomic<int> setupFailed{0};
        {
            std::vector<std::thread> setup;
            // Eight threads interleave the hosts (thread t takes t, t+8, ...); each host is set up
            // and sampled once before measuring, and failures are counted but do not stop the run.
            for (int t = 0; t < 8; ++t)
                setup.emplace_back([&, t] {
                    for (int i = t; i < hosts; i += 8)
                        if (!all[static_cast<std::size_t>(i)]->Setup(Options(false)) ||
                            !all[static_cast<std::size_t>(i)]->Sample())
                            ++setupFailed;
                });
            for (auto& t : setup)
                t.join();
        }
        std::atomic<long> done{0}, failed{0}, late{0};
        // Start is 200 ms ahead, so every collector thread exists before the first due time; wall
        // is measured from this point, while CPU counts from now.
        const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        const double cpu = ProcessCpuSeconds();
        {
            std::vector<std::thread> collectors;
            collectors.reserve(static_cast<std::size_t>(hosts));
            for (int i = 0; i < hosts; ++i)
                collectors.emplace_back([&, i] {
                    // Spread the hosts over the second as collectors started at
                    // different times are.
                    const auto offset = std::chrono::microseconds(1000000L * i / hosts);
                    // With 1000 hosts, host 500 samples at start + 0.5 s, 1.5 s and so on, ten
                    // times.
                    for (int s = 0; s < kSeconds; ++s) {
                        const auto due = start + offset + std::chrono::seconds(s);
                        std::this_thread::sleep_until(due);
                        if (!all[static_cast<std::size_t>(i)]->Sample())
                            ++failed;
                        else
                            ++done;
                        // A sample counts as late when it finished more than a second after its
                        // due time.
                        if (std::chrono::steady_clock::now() > due + std::chrono::seconds(1))
                            ++late;
                    }
                });
            for (auto& t : collectors)
                t.join();
        }
        const double cpuUsed = ProcessCpuSeconds() - cpu;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Iteration time is CPU seconds per completed host sample, 0 when none completed; failed
        // also includes set-up failures.
        state.SetIterationTime(done.load() > 0 ? cpuUsed / static_cast<double>(done.load()) : 0);
        state.counters["host_samples_per_s"] = static_cast<double>(done.load()) / wall;
        state.counters["cores_used"] = cpuUsed / wall;
        state.counters["failed"] = static_cast<double>(failed.load() + setupFailed.load());
        state.counters["late"] = static_cast<double>(late.load());
        // Destroying the hosts closes their queries and connections before the next iteration or
        // the responder's shutdown.
        all.clear();
    }
    // The responder is stopped only if it was started, and reaped so no zombie remains.
    if (responder > 0) {
        kill(responder, SIGTERM);
        waitpid(responder, nullptr, 0);
    }
}
BENCHMARK(BM_ManyHostsEverySecond)
    ->ArgNames({"hosts", "replay"})
    ->Args({1000, 1})
    ->Args({300, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Responder mode is checked before the benchmark library parses the arguments, so --responder
    // never reaches its flag parser.
    if (argc >= 4 && std::strcmp(argv[1], "--responder") == 0)
        return bench_snmp::RunResponder(std::atoi(argv[2]), std::atoi(argv[3]));
    // Any argument the benchmark library does not recognise makes the program exit with 1 before
    // running.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
