// The floor: the same sampling schedule written plainly against net-snmp,
// one thread, no collector, no query layer, no values kept. Every host is a
// session of the library's single-session API; every round of a host is a
// GET of the host's catalogue OIDs, then one second later the same GET,
// then the next round 0.1 s later, as a collector's round runs. What this
// costs is what any client of the library pays for the same requests.

#include "floor.h"

#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench_scale {

namespace {

using Clock = std::chrono::steady_clock;
using Oid = std::vector<oid>;

// Per-host state for one net-snmp single session; the index into Floor::hosts is what OnReply
// receives back.
struct Host {
    void* sess = nullptr;
    int fd = -1;
    bool waiting = false; // a GET is out
    int half = 0;         // 0: the round's first GET is next, 1: its second
    // Counted when the second GET of a round is answered, so it holds completed rounds only.
    std::uint64_t rounds = 0;
    // Failed sends, timeouts and error replies together.
    std::uint64_t failures = 0;
};

struct Floor {
    std::vector<Host> hosts;
    std::vector<Oid> oids;
};

// Lets OnReply and SendGet reach the hosts; it points at RunFloor's local Floor and is only valid
// while RunFloor runs.
Floor* g_floor = nullptr;

// Returns the number after a line prefix of /proc/self/status, e.g. kB for "VmRSS:" or the count
// for "Threads:"; -1 if no line matches.
long StatusField(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0)
            return std::atol(line.c_str() + length);
    }
    return -1;
}

// User plus system CPU time of the whole process, in seconds.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void* OpenSession(const std::string& address, int port)
{
    netsnmp_session init;
    snmp_sess_init(&init);
    std::string peer = "udp:" + address + ":" + std::to_string(port);
    std::string community = "public";
    init.peername = peer.data();
    init.version = SNMP_VERSION_2c;
    init.community = reinterpret_cast<u_char*>(community.data());
    init.community_len = community.size();
    // Two seconds in microseconds, with no retries, so one unanswered GET is one timeout and one
    // failure.
    init.timeout = 2000000;
    init.retries = 0;
    return snmp_sess_open(&init);
}

// A walk with the library's synchronous call (set-up only).
std::vector<Oid> Walk(void* sess, const Oid& root)
{
    // Each GETBULK continues from the last OID received; the walk ends on end of MIB view, the
    // first OID outside root's subtree, or a failed request, returning what was collected.
    std::vector<Oid> rows;
    Oid cursor = root;
    for (;;) {
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETBULK);
        pdu->non_repeaters = 0;
        pdu->max_repetitions = 50;
        snmp_add_null_var(pdu, cursor.data(), cursor.size());
        netsnmp_pdu* reply = nullptr;
        if (snmp_sess_synch_response(sess, pdu, &reply) != STAT_SUCCESS || reply == nullptr)
            return rows;
        bool more = false;
        for (auto* v = reply->variables; v != nullptr; v = v->next_variable) {
            // name_length <= root.size() also drops the root itself.
            if (v->type == SNMP_ENDOFMIBVIEW || v->name_length <= root.size() ||
                snmp_oidtree_compare(root.data(), root.size(), v->name, v->name_length) != 0) {
                more = false;
                break;
            }
            cursor.assign(v->name, v->name + v->name_length);
            rows.push_back(cursor);
            more = true;
        }
        snmp_free_pdu(reply);
        if (!more)
            return rows;
    }
}

// What a host's round asks: the catalogue's scalars and, per instance found,
// the columns the counters read.
std::vector<Oid> CatalogueOids(void* sess)
{
    std::vector<Oid> oids;
    // The columns are walked on the first host only; every host is then asked the same list.
    for (const Oid& row : Walk(sess, {1, 3, 6, 1, 2, 1, 25, 3, 3, 1, 2}))
        oids.push_back(row); // hrProcessorLoad
    for (const Oid& row : Walk(sess, {1, 3, 6, 1, 4, 1, 2021, 9, 1, 2})) {
        for (oid column : {7u, 9u}) { // dskAvail, dskPercent
            Oid o = row;
            o[10] = column;
            oids.push_back(o);
        }
    }
    for (const Oid& row : Walk(sess, {1, 3, 6, 1, 4, 1, 2021, 13, 15, 1, 1, 2})) {
        for (oid column : {12u, 13u}) { // diskIONReadX, diskIONWrittenX
            Oid o = row;
            o[11] = column;
            oids.push_back(o);
        }
    }
    for (const Oid& row : Walk(sess, {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 1})) {
        for (oid column : {6u, 10u, 15u}) { // in/out octets, speed
            Oid o = row;
            o[10] = column;
            oids.push_back(o);
        }
    }
    oids.push_back({1, 3, 6, 1, 2, 1, 1, 3, 0});     // sysUpTime
    oids.push_back({1, 3, 6, 1, 2, 1, 25, 1, 6, 0}); // hrSystemProcesses
    for (oid m : {3u, 4u, 5u, 6u, 14u, 15u, 27u})
        oids.push_back({1, 3, 6, 1, 4, 1, 2021, 4, m, 0});
    for (oid s : {50u, 51u, 52u, 53u, 54u, 64u, 62u, 63u})
        oids.push_back({1, 3, 6, 1, 4, 1, 2021, 11, s, 0});
    return oids;
}

// Only received replies and timeouts count; any other operation is ignored.
int OnReply(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic)
{
    if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && op != NETSNMP_CALLBACK_OP_TIMED_OUT)
        return 1;
    // magic is the host index passed to snmp_sess_async_send, cast back from a pointer.
    Host& host = g_floor->hosts[reinterpret_cast<std::uintptr_t>(magic)];
    host.waiting = false;
    // A failure leaves half unchanged, so the next GET repeats the same half of the round.
    if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr || pdu->errstat != 0) {
        ++host.failures;
        return 1;
    }
    if (host.half == 1)
        ++host.rounds;
    // Flips between the round's two GETs; e.g. half 1 answered adds a round and sets half back to
    // 0.
    host.half ^= 1;
    return 1;
}

// One GET carrying every catalogue OID; on send failure the PDU is freed here, waiting stays false
// and the next due time tries again.
bool SendGet(std::size_t index)
{
    Host& host = g_floor->hosts[index];
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    for (const Oid& o : g_floor->oids)
        snmp_add_null_var(pdu, o.data(), o.size());
    if (snmp_sess_async_send(host.sess, pdu, OnReply, reinterpret_cast<void*>(index)) == 0) {
        snmp_free_pdu(pdu);
        ++host.failures;
        return false;
    }
    host.waiting = true;
    return true;
}

} // namespace

int RunFloor(int hostCount, int seconds, int port, const std::vector<std::string>& addresses)
{
    // An empty MIBS and these switches keep init_snmp from loading MIB, configuration or
    // persistent files, so start-up cost is the library's alone.
    setenv("MIBS", "", 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    init_snmp("bench-floor");
    Floor floor;
    g_floor = &floor;
    const auto started = Clock::now();
    const double cpuStart = CpuSeconds();
    {
        // Needs at least one address, and addresses must hold hostCount entries for the loop
        // below.
        void* probe = OpenSession(addresses.front(), port);
        if (probe == nullptr)
            return 1;
        floor.oids = CatalogueOids(probe);
        snmp_sess_close(probe);
    }
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, std::size_t> byFd;
    // Sized before any send, because OnReply holds indexes into this vector and it must not move
    // afterwards.
    floor.hosts.resize(static_cast<std::size_t>(hostCount));
    for (std::size_t i = 0; i < floor.hosts.size(); ++i) {
        Host& host = floor.hosts[i];
        host.sess = OpenSession(addresses[i], port);
        if (host.sess == nullptr)
            return 1;
        // Each session's socket joins the epoll set, and byFd maps it back to the host.
        host.fd = snmp_sess_transport(host.sess)->sock;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = host.fd;
        epoll_ctl(epfd, EPOLL_CTL_ADD, host.fd, &ev);
        byFd[host.fd] = i;
    }
    std::printf("start hosts=%d oids_per_get=%zu seconds=%.3f threads=%ld\n", hostCount,
                floor.oids.size(), std::chrono::duration<double>(Clock::now() - started).count(),
                StatusField("Threads:"));
    std::fflush(stdout);

    // Due times: (when, host). Hosts start spread over the first round.
    using Due = std::pair<Clock::time_point, std::size_t>;
    // Min-heap on time: top() is the earliest due host.
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    const auto begin = Clock::now();
    // Start times spread over one 1.1 s round; e.g. with 1000 hosts, host 500 starts 550 ms after
    // begin.
    for (std::size_t i = 0; i < floor.hosts.size(); ++i)
        due.push({begin + std::chrono::microseconds(1100000 * i / floor.hosts.size()), i});
    // The measured window is the given seconds after a 3 s ramp, so start-up bursts are not
    // counted.
    const auto windowEnd = begin + std::chrono::seconds(seconds + 3);
    const auto windowStart = begin + std::chrono::seconds(3); // past the ramp
    bool windowOpen = false;
    double cpuWindow = 0;
    std::vector<std::uint64_t> roundsAtStart;
    std::vector<epoll_event> events(512);
    netsnmp_large_fd_set fdset;
    netsnmp_large_fd_set_init(&fdset, FD_SETSIZE);
    auto lastTimeouts = Clock::now();
    while (Clock::now() < windowEnd) {
        const auto now = Clock::now();
        if (!windowOpen && now >= windowStart) {
            windowOpen = true;
            cpuWindow = CpuSeconds();
            for (const Host& h : floor.hosts)
                roundsAtStart.push_back(h.rounds);
        }
        while (!due.empty() && due.top().first <= now) {
            const auto [when, index] = due.top();
            due.pop();
            Host& host = floor.hosts[index];
            // A host still waiting on a GET is not sent another, but is still rescheduled, so its
            // slot comes round again.
            if (!host.waiting)
                SendGet(index);
            // The second GET a second after the first; the next round's
            // first a tenth of a second after the second.
            due.push({when + (host.half == 0 ? std::chrono::milliseconds(1000)
                                             : std::chrono::milliseconds(100)),
                      index});
        }
        // epoll waits until the next due time but never longer than 10 ms, so the window check and
        // the timeout sweep keep running; an overdue time clamps to 0.
        int timeoutMs = 10;
        if (!due.empty())
            timeoutMs = static_cast<int>(std::clamp<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(due.top().first - now)
                    .count(),
                0, 10));
        const int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeoutMs);
        for (int k = 0; k < n; ++k) {
            auto it = byFd.find(events[static_cast<std::size_t>(k)].data.fd);
            if (it == byFd.end())
                continue;
            Host& host = floor.hosts[it->second];
            // The library reads the sockets of a descriptor set: the one
            // that is ready.
            if (static_cast<unsigned>(host.fd) >= fdset.lfs_setsize)
                netsnmp_large_fd_set_resize(&fdset, host.fd + 1);
            // The set holds only this socket during the read and is cleared afterwards, so the
            // next read sees only its own.
            NETSNMP_LARGE_FD_SET(host.fd, &fdset);
            snmp_sess_read2(host.sess, &fdset);
            NETSNMP_LARGE_FD_CLR(host.fd, &fdset);
        }
        // At most every 200 ms, waiting sessions are told to check their timeouts; a GET overdue
        // past its 2 s then reaches OnReply as TIMED_OUT.
        if (Clock::now() - lastTimeouts > std::chrono::milliseconds(200)) {
            lastTimeouts = Clock::now();
            for (Host& h : floor.hosts)
                if (h.waiting)
                    snmp_sess_timeout(h.sess);
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - windowStart).count();
    const double cores = (CpuSeconds() - cpuWindow) / wall;
    // A round is a 1.1 s cycle: 1 s to the second GET plus 0.1 s to the next round; e.g. a 60 s
    // window expects 54 rounds per host.
    const auto dueRounds = static_cast<std::uint64_t>(wall / 1.1);
    std::uint64_t done = 0;
    std::uint64_t failures = 0;
    for (std::size_t i = 0; i < floor.hosts.size(); ++i) {
        // Rounds gained in the window plus one, for a round already under way at its start, capped
        // at the expected count, so no host counts above 100%.
        done += std::min<std::uint64_t>(floor.hosts[i].rounds - roundsAtStart[i] + 1, dueRounds);
        failures += floor.hosts[i].failures;
    }
    // VmRSS is in kB; dividing by 1024 gives MB.
    const double rss = static_cast<double>(StatusField("VmRSS:")) / 1024.0;
    std::printf("window seconds=%.1f cores=%.3f threads=%ld rss_mb=%.1f rss_kb_per_host=%.1f "
                "rounds_on_time_pct=%.2f failures=%llu total_cpu_seconds=%.2f\n",
                wall, cores, StatusField("Threads:"), rss, rss * 1024.0 / std::max(1, hostCount),
                100.0 * static_cast<double>(done) /
                    static_cast<double>(std::max<std::uint64_t>(1, dueRounds * floor.hosts.size())),
                static_cast<unsigned long long>(failures), CpuSeconds() - cpuStart);
    std::fflush(stdout);
    for (Host& h : floor.hosts)
        snmp_sess_close(h.sess);
    netsnmp_large_fd_set_cleanup(&fdset);
    return 0;
}

} // namespace bench_scale
