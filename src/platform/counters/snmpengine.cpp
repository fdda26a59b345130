#include "platform/counters/snmpengine.h"

#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace counters::snmp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRepetitions = 100;   // snmpd answers at most 100 per request
constexpr std::size_t kGetChunk = 100; // varbinds per GET request
constexpr std::size_t kMaxWalkRows = 200000;
// Requests of one job in flight at once. An agent reads its socket one
// request at a time: a burst of a hundred GETs (a host with thousands of
// interfaces) overflows its receive buffer and most of them are lost.
constexpr int kWindow = 4;

// A caller blocked until the I/O thread has finished its work.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void Wait()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return done; });
    }
    // The caller may destroy the waiter as soon as it sees done: nothing is
    // touched after the unlock.
    void Signal()
    {
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_one();
    }
};

Value DecodeValue(const netsnmp_variable_list* var)
{
    Value value;
    switch (var->type) {
    case ASN_INTEGER:
        if (var->val.integer != nullptr) {
            value.type = Value::Type::Integer;
            value.integer = *var->val.integer;
            value.number = value.integer > 0 ? static_cast<std::uint64_t>(value.integer) : 0;
        }
        break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
        if (var->val.integer != nullptr) {
            value.type = var->type == ASN_COUNTER ? Value::Type::Counter32 : Value::Type::Unsigned;
            value.number = static_cast<std::uint64_t>(*var->val.integer) & 0xFFFFFFFFu;
            value.integer = static_cast<std::int64_t>(value.number);
        }
        break;
    case ASN_COUNTER64:
        if (var->val.counter64 != nullptr && var->val_len >= sizeof(counter64)) {
            value.type = Value::Type::Counter64;
            const std::uint64_t high = var->val.counter64->high;
            const std::uint64_t low = var->val.counter64->low;
            value.number = (high << 32) | (low & 0xFFFFFFFFu);
            value.integer = static_cast<std::int64_t>(value.number);
        }
        break;
    case ASN_OCTET_STR:
        value.type = Value::Type::Text;
        if (var->val.string != nullptr)
            value.text.assign(reinterpret_cast<const char*>(var->val.string), var->val_len);
        break;
    case ASN_OBJECT_ID:
        value.type = Value::Type::ObjectId;
        if (var->val.objid != nullptr) {
            const std::size_t n = var->val_len / sizeof(oid);
            value.oid.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                value.oid.push_back(static_cast<std::uint32_t>(var->val.objid[i]));
        }
        break;
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
        break;
    default:
        value.type = Value::Type::Other;
        break;
    }
    return value;
}

Oid DecodeName(const netsnmp_variable_list* var)
{
    Oid name;
    if (var->name == nullptr)
        return name;
    name.reserve(var->name_length);
    for (std::size_t i = 0; i < var->name_length; ++i)
        name.push_back(static_cast<std::uint32_t>(var->name[i]));
    return name;
}

bool SameName(const netsnmp_variable_list* var, const Oid& name)
{
    if (var->name == nullptr || var->name_length != name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (var->name[i] != name[i])
            return false;
    return true;
}

void AddNull(netsnmp_pdu* pdu, const Oid& name)
{
    oid buffer[MAX_OID_LEN];
    const std::size_t n = std::min<std::size_t>(name.size(), MAX_OID_LEN);
    for (std::size_t i = 0; i < n; ++i)
        buffer[i] = name[i];
    snmp_add_null_var(pdu, buffer, n);
}

bool OidLess(const Oid& a, const Oid& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The status a v3 report stands for. Reports reach us only for failures the
// library could not recover from (a time-window report it answers itself).
Status ReportStatus(netsnmp_pdu* pdu)
{
    switch (snmpv3_get_report_type(pdu)) {
    case SNMPERR_UNKNOWN_USER_NAME:
    case SNMPERR_AUTHENTICATION_FAILURE:
    case SNMPERR_DECRYPTION_ERR:
    case SNMPERR_UNSUPPORTED_SEC_LEVEL:
    case SNMPERR_NOT_IN_TIME_WINDOW:
    case SNMPERR_UNKNOWN_ENG_ID:
        return CS_ACCESS_DENIED;
    default:
        return CS_CONNECT_FAILED;
    }
}

} // namespace

std::string OidText(const Oid& oid)
{
    std::string text;
    for (std::size_t i = 0; i < oid.size(); ++i) {
        if (i != 0)
            text += '.';
        text += std::to_string(oid[i]);
    }
    return text;
}

bool OidInSubtree(const Oid& root, const Oid& oid)
{
    return oid.size() > root.size() && std::equal(root.begin(), root.end(), oid.begin());
}

// --- sessions and jobs on the I/O thread -------------------------------------

struct JobRun;

class Session {
public:
    SessionParams params;
    std::string ku; // v3: the SHA-1 Ku of the password, for auth and priv

    // I/O thread only from here on.
    void* sessp = nullptr;
    int fd = -1;
    std::string usmKey; // engine ID + '\0' + user, once discovered
    Clock::time_point deadline = Clock::time_point::max();
};

struct PduContext {
    enum class Kind { Probe, Get, Walk };
    Kind kind = Kind::Get;
    JobRun* run = nullptr;
    std::vector<std::size_t> items; // Get: indexes into job.get; Walk: column indexes
    std::size_t walk = 0;
    // Set while snmp_sess_async_send runs: the library reports a failed send
    // by calling the callback before it returns, and the sender, not the
    // callback, then owns the context.
    bool sending = false;
    bool sendFailed = false;
};

struct JobRun {
    std::shared_ptr<Session> session;
    SnmpJob* job = nullptr;
    // Called once on the I/O thread when the job is over (the run is gone
    // by then). A caller blocked in Run has `waits` set: at shutdown it is
    // told, while the completions of submitted jobs are dropped.
    std::function<void()> done;
    bool waits = false;
    std::unordered_set<PduContext*> contexts; // requests queued or with the library
    int outstanding = 0;                      // requests queued or in flight
    int inFlight = 0;                         // requests handed to the library
    std::deque<std::pair<netsnmp_pdu*, PduContext*>> queued;
    Status status = CS_SUCCESS;
    // Walk progress per walk: the last OID seen and whether a column ended.
    std::vector<std::vector<Oid>> cursor;
    std::vector<std::vector<bool>> finished;
    // Probe: the open that waits for discovery.
    bool probe = false;
    bool holdsUsmSlot = false;
};

struct Engine::Impl {
    std::thread io; // joined by Shutdown
    int epfd = -1;
    int wakefd = -1;

    std::mutex inboxMutex;
    std::deque<std::function<void()>> inbox; // guarded by inboxMutex
    bool closed = false;                     // guarded by inboxMutex: no more work taken

    // I/O thread only.
    bool quitting = false;
    std::unordered_set<JobRun*> runs; // every job started and not finished
    std::unordered_map<int, Session*> byFd;
    std::set<std::pair<Clock::time_point, Session*>> timers;
    netsnmp_large_fd_set fdset{};
    struct UsmSlot {
        std::string ku;               // credential whose keys the library holds
        int inFlight = 0;             // jobs using those keys
        std::deque<JobRun*> deferred; // jobs of another credential
    };
    std::map<std::string, UsmSlot> usm;

    // Key derivation cache (any thread): password -> Ku.
    std::mutex kuMutex;
    std::map<std::string, std::string> kuCache;

    // Hands fn to the I/O thread; false (fn dropped) once the engine is
    // shut down.
    bool Post(std::function<void()> fn)
    {
        {
            std::lock_guard lock(inboxMutex);
            if (closed)
                return false;
            inbox.push_back(std::move(fn));
        }
        Wake();
        return true;
    }
    void Wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wakefd, &one, sizeof one);
    }

    // Starts job on the I/O thread; done runs there when it is over. False
    // when the engine is shut down (job.status says why; done never runs).
    bool Start(const std::shared_ptr<Session>& session, SnmpJob& job, std::function<void()> done,
               bool waits);
    void Loop();
    void Quit(); // I/O thread, at the end of Loop
    void Drop(PduContext* ctx)
    {
        ctx->run->contexts.erase(ctx);
        delete ctx;
    }
    void DrainInbox();
    void UpdateDeadline(Session* s);
    void ServeTimers();
    void ReadSession(Session* s);

    Status OpenOnIo(const std::shared_ptr<Session>& s, JobRun* run);
    void CloseOnIo(const std::shared_ptr<Session>& s);
    void StartJob(JobRun* run);
    void BeginRequests(JobRun* run);
    void FinishJob(JobRun* run);
    void Fail(JobRun* run, Status status)
    {
        if (run->status == CS_SUCCESS)
            run->status = status;
    }
    void SendGet(JobRun* run, std::vector<std::size_t> items);
    void SendWalk(JobRun* run, std::size_t walk);
    bool Send(JobRun* run, netsnmp_pdu* pdu, PduContext* ctx);
    bool Transmit(JobRun* run, netsnmp_pdu* pdu, PduContext* ctx);
    void Pump(JobRun* run);
    void OnReply(PduContext* ctx, int op, netsnmp_pdu* pdu);
    void OnGet(PduContext* ctx, netsnmp_pdu* pdu);
    void OnWalk(PduContext* ctx, netsnmp_pdu* pdu);
    void OnProbe(PduContext* ctx, netsnmp_pdu* pdu);
    void InstallUsmUser(Session* s);

    static int Callback(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic);
    std::string DeriveKu(const std::string& password);
};

namespace {
Engine::Impl* g_impl = nullptr; // the one engine; its callbacks run on its I/O thread
}

int Engine::Impl::Callback(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic)
{
    // Only a reply, a time-out or a failed resend ends a request; other
    // operations (security errors the library recovers from) are notices.
    if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && op != NETSNMP_CALLBACK_OP_TIMED_OUT &&
        op != NETSNMP_CALLBACK_OP_SEND_FAILED)
        return 1;
    auto* ctx = static_cast<PduContext*>(magic);
    if (ctx == nullptr || g_impl == nullptr)
        return 1;
    if (g_impl->quitting) {
        // A session closed at shutdown gives its requests back.
        g_impl->Drop(ctx);
        return 1;
    }
    if (ctx->sending) {
        // Called from inside snmp_sess_async_send (no route, send error):
        // Transmit sees the failure and disposes of the request itself.
        ctx->sendFailed = true;
        return 1;
    }
    g_impl->OnReply(ctx, op, pdu);
    return 1;
}

std::string Engine::Impl::DeriveKu(const std::string& password)
{
    {
        std::lock_guard lock(kuMutex);
        auto it = kuCache.find(password);
        if (it != kuCache.end())
            return it->second;
    }
    // generate_Ku only hashes (no library state), so it runs on the caller's
    // thread and never holds up the I/O thread.
    u_char key[USM_AUTH_KU_LEN];
    size_t keyLen = sizeof key;
    std::string ku;
    if (password.size() >= 8 &&
        generate_Ku(usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol),
                    reinterpret_cast<const u_char*>(password.data()), password.size(), key,
                    &keyLen) == SNMPERR_SUCCESS)
        ku.assign(reinterpret_cast<const char*>(key), keyLen);
    std::memset(key, 0, sizeof key);
    std::lock_guard lock(kuMutex);
    kuCache.emplace(password, ku);
    return ku;
}

void Engine::Impl::Loop()
{
    std::vector<epoll_event> events(256);
    for (;;) {
        int timeoutMs = -1;
        if (!timers.empty()) {
            const auto now = Clock::now();
            const auto first = timers.begin()->first;
            timeoutMs =
                first <= now
                    ? 0
                    : static_cast<int>(
                          std::chrono::ceil<std::chrono::milliseconds>(first - now).count());
        }
        const int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeoutMs);
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == wakefd) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = read(wakefd, &count, sizeof count);
                DrainInbox();
                bool closing = false;
                {
                    std::lock_guard lock(inboxMutex);
                    closing = closed && inbox.empty();
                }
                if (closing) {
                    Quit();
                    return;
                }
                continue;
            }
            auto it = byFd.find(fd);
            if (it != byFd.end())
                ReadSession(it->second);
        }
        ServeTimers();
    }
}

void Engine::Impl::DrainInbox()
{
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(inboxMutex);
        work.swap(inbox);
    }
    for (auto& fn : work)
        fn();
}

void Engine::Impl::UpdateDeadline(Session* s)
{
    if (s->deadline != Clock::time_point::max())
        timers.erase({s->deadline, s});
    s->deadline = Clock::time_point::max();
    if (s->sessp == nullptr)
        return;
    int numfds = 0;
    int block = 1;
    timeval tv{};
    if (s->fd >= 0 && static_cast<unsigned>(s->fd) >= fdset.lfs_setsize)
        netsnmp_large_fd_set_resize(&fdset, s->fd + 1);
    snmp_sess_select_info2_flags(s->sessp, &numfds, &fdset, &tv, &block, NETSNMP_SELECT_NOALARMS);
    if (s->fd >= 0)
        NETSNMP_LARGE_FD_CLR(s->fd, &fdset);
    if (block == 0) {
        s->deadline =
            Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
        timers.insert({s->deadline, s});
    }
}

void Engine::Impl::ServeTimers()
{
    const auto now = Clock::now();
    std::vector<Session*> due;
    while (!timers.empty() && timers.begin()->first <= now) {
        Session* s = timers.begin()->second;
        timers.erase(timers.begin());
        s->deadline = Clock::time_point::max();
        due.push_back(s);
    }
    for (Session* s : due) {
        if (s->sessp == nullptr)
            continue;
        snmp_sess_timeout(s->sessp);
        UpdateDeadline(s);
    }
}

void Engine::Impl::ReadSession(Session* s)
{
    if (s->sessp == nullptr || s->fd < 0)
        return;
    if (static_cast<unsigned>(s->fd) >= fdset.lfs_setsize)
        netsnmp_large_fd_set_resize(&fdset, s->fd + 1);
    NETSNMP_LARGE_FD_SET(s->fd, &fdset);
    snmp_sess_read2(s->sessp, &fdset);
    NETSNMP_LARGE_FD_CLR(s->fd, &fdset);
    UpdateDeadline(s);
}

Status Engine::Impl::OpenOnIo(const std::shared_ptr<Session>& s, JobRun* run)
{
    netsnmp_session init;
    snmp_sess_init(&init);
    // net-snmp takes an IPv6 peer only as "udp6:[address]:port".
    const bool v6 = s->params.address.find(':') != std::string::npos;
    std::string peer = v6 ? "udp6:[" + s->params.address + "]:" + std::to_string(s->params.port)
                          : "udp:" + s->params.address + ":" + std::to_string(s->params.port);
    init.peername = peer.data();
    init.timeout = static_cast<long>(s->params.timeoutMs) * 1000L;
    init.retries = s->params.retries;
    init.flags |= SNMP_FLAGS_DONT_PROBE;
    std::string community = s->params.community;
    std::string user = s->params.user;
    if (s->params.v3) {
        init.version = SNMP_VERSION_3;
        init.securityName = user.data();
        init.securityNameLen = user.size();
        init.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
        init.securityModel = SNMP_SEC_MODEL_USM;
        init.securityAuthProto = usmHMACSHA1AuthProtocol;
        init.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
        init.securityPrivProto = usmAESPrivProtocol;
        init.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
        std::memcpy(init.securityAuthKey, s->ku.data(), s->ku.size());
        init.securityAuthKeyLen = s->ku.size();
        std::memcpy(init.securityPrivKey, s->ku.data(), s->ku.size());
        init.securityPrivKeyLen = s->ku.size();
    } else {
        init.version = SNMP_VERSION_2c;
        init.community = reinterpret_cast<u_char*>(community.data());
        init.community_len = community.size();
    }
    s->sessp = snmp_sess_open(&init);
    std::memset(init.securityAuthKey, 0, sizeof init.securityAuthKey);
    std::memset(init.securityPrivKey, 0, sizeof init.securityPrivKey);
    if (s->sessp == nullptr)
        return CS_CONNECT_FAILED;
    netsnmp_session* live = snmp_sess_session(s->sessp);
    // Opening clears the flag; without it a send to a v3 agent whose engine
    // ID is not known yet would probe synchronously and stall this thread.
    live->flags |= SNMP_FLAGS_DONT_PROBE;
    netsnmp_transport* transport = snmp_sess_transport(s->sessp);
    s->fd = transport != nullptr ? transport->sock : -1;
    if (s->fd < 0) {
        snmp_sess_close(s->sessp);
        s->sessp = nullptr;
        return CS_CONNECT_FAILED;
    }
    // A stale readiness event must never block the I/O thread in a read.
    fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s->fd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, s->fd, &ev) != 0) {
        snmp_sess_close(s->sessp);
        s->sessp = nullptr;
        s->fd = -1;
        return CS_CONNECT_FAILED;
    }
    byFd[s->fd] = s.get();
    if (!s->params.v3)
        return CS_SUCCESS;

    // Engine-ID discovery: an unauthenticated, empty request that the agent
    // answers with a report carrying its engine ID.
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    pdu->version = SNMP_VERSION_3;
    pdu->securityModel = SNMP_SEC_MODEL_USM;
    pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    pdu->securityName = strdup("");
    pdu->securityNameLen = 0;
    auto* ctx = new PduContext;
    ctx->kind = PduContext::Kind::Probe;
    ctx->run = run;
    run->probe = true;
    if (!Send(run, pdu, ctx))
        return run->status;
    return CS_MORE_DATA; // completes in OnProbe
}

void Engine::Impl::CloseOnIo(const std::shared_ptr<Session>& s)
{
    if (s->deadline != Clock::time_point::max())
        timers.erase({s->deadline, s.get()});
    s->deadline = Clock::time_point::max();
    if (s->fd >= 0) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, s->fd, nullptr);
        byFd.erase(s->fd);
    }
    if (s->sessp != nullptr)
        snmp_sess_close(s->sessp);
    s->sessp = nullptr;
    s->fd = -1;
}

// Queues a request of the run; at most kWindow of its requests are with the
// library at once, the rest go out as replies come in.
bool Engine::Impl::Send(JobRun* run, netsnmp_pdu* pdu, PduContext* ctx)
{
    ++run->outstanding;
    run->contexts.insert(ctx);
    run->queued.emplace_back(pdu, ctx);
    Pump(run);
    return run->status == CS_SUCCESS;
}

void Engine::Impl::Pump(JobRun* run)
{
    while (!run->queued.empty() && run->status == CS_SUCCESS && run->inFlight < kWindow) {
        auto [pdu, ctx] = run->queued.front();
        run->queued.pop_front();
        if (Transmit(run, pdu, ctx))
            ++run->inFlight;
        else
            --run->outstanding;
    }
    // A failed run sends nothing more: what is queued would only wait out
    // its own time-outs.
    if (run->status != CS_SUCCESS) {
        for (auto [pdu, ctx] : run->queued) {
            snmp_free_pdu(pdu);
            Drop(ctx);
            --run->outstanding;
        }
        run->queued.clear();
    }
}

// Hands one request to the library. True when the library holds it (and will
// call back exactly once); false when it failed, the request is freed here and
// the run has failed.
bool Engine::Impl::Transmit(JobRun* run, netsnmp_pdu* pdu, PduContext* ctx)
{
    Session* s = run->session.get();
    int sent = 0;
    if (s->sessp != nullptr) {
        ctx->sending = true;
        sent = snmp_sess_async_send(s->sessp, pdu, Callback, ctx);
        ctx->sending = false;
    }
    if (sent == 0) {
        // The library keeps neither the PDU nor the context of a failed send,
        // whether or not it has called back already (sendFailed).
        snmp_free_pdu(pdu);
        Drop(ctx);
        Fail(run, CS_CONNECT_FAILED);
        return false;
    }
    UpdateDeadline(s);
    return true;
}

void Engine::Impl::InstallUsmUser(Session* s)
{
    netsnmp_session* live = snmp_sess_session(s->sessp);
    // The library keeps one USM entry per engine and user; a session whose
    // password differs from the entry's would otherwise be served with the
    // other session's keys.
    usmUser* existing =
        usm_get_user(live->securityEngineID, live->securityEngineIDLen, live->securityName);
    if (existing != nullptr) {
        usm_remove_user(existing);
        usm_free_user(existing);
    }
    live->flags &= ~static_cast<decltype(live->flags)>(SNMP_FLAGS_USER_CREATED); // else skipped
    usm_create_user_from_session(live);
}

void Engine::Impl::StartJob(JobRun* run)
{
    Session* s = run->session.get();
    if (s->sessp == nullptr) {
        Fail(run, CS_NO_MACHINE);
        FinishJob(run);
        return;
    }
    if (s->params.v3) {
        UsmSlot& slot = usm[s->usmKey];
        if (slot.ku != s->ku) {
            if (slot.inFlight > 0) {
                slot.deferred.push_back(run);
                return;
            }
            InstallUsmUser(s);
            slot.ku = s->ku;
        }
        ++slot.inFlight;
        run->holdsUsmSlot = true;
    }
    BeginRequests(run);
}

void Engine::Impl::BeginRequests(JobRun* run)
{
    SnmpJob& job = *run->job;
    job.values.assign(job.get.size(), Value{});
    std::vector<std::size_t> chunk;
    for (std::size_t i = 0; i < job.get.size(); ++i) {
        chunk.push_back(i);
        if (chunk.size() == kGetChunk) {
            SendGet(run, std::move(chunk));
            chunk.clear();
        }
    }
    if (!chunk.empty())
        SendGet(run, std::move(chunk));
    run->cursor.resize(job.walks.size());
    run->finished.resize(job.walks.size());
    for (std::size_t w = 0; w < job.walks.size(); ++w) {
        auto& walk = job.walks[w];
        walk.rows.assign(walk.columns.size(), {});
        run->cursor[w] = walk.columns;
        run->finished[w].assign(walk.columns.size(), false);
        if (!walk.columns.empty())
            SendWalk(run, w);
    }
    if (run->outstanding == 0)
        FinishJob(run);
}

void Engine::Impl::FinishJob(JobRun* run)
{
    Session* s = run->session.get();
    if (run->holdsUsmSlot) {
        run->holdsUsmSlot = false;
        UsmSlot& slot = usm[s->usmKey];
        if (--slot.inFlight == 0 && !slot.deferred.empty()) {
            std::deque<JobRun*> next;
            next.swap(slot.deferred);
            for (JobRun* other : next)
                StartJob(other);
        }
    }
    run->job->status = run->status;
    std::function<void()> done = std::move(run->done);
    runs.erase(run);
    delete run;
    if (done)
        done();
}

void Engine::Impl::Quit()
{
    quitting = true;
    // Closing a session hands its outstanding requests back (Callback drops
    // them); what the library keeps no record of is dropped here.
    std::vector<Session*> open;
    for (auto& [fd, session] : byFd)
        open.push_back(session);
    for (Session* s : open) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, s->fd, nullptr);
        byFd.erase(s->fd);
        if (s->sessp != nullptr)
            snmp_sess_close(s->sessp);
        s->sessp = nullptr;
        s->fd = -1;
    }
    timers.clear();
    for (JobRun* run : runs) {
        for (auto [pdu, ctx] : run->queued)
            snmp_free_pdu(pdu);
        for (PduContext* ctx : run->contexts)
            delete ctx;
        run->job->status = CS_NO_MACHINE;
        if (run->waits && run->done)
            run->done();
        delete run;
    }
    runs.clear();
}

void Engine::Impl::SendGet(JobRun* run, std::vector<std::size_t> items)
{
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    for (std::size_t i : items)
        AddNull(pdu, run->job->get[i]);
    auto* ctx = new PduContext;
    ctx->kind = PduContext::Kind::Get;
    ctx->run = run;
    ctx->items = std::move(items);
    Send(run, pdu, ctx);
}

void Engine::Impl::SendWalk(JobRun* run, std::size_t w)
{
    const auto& walk = run->job->walks[w];
    std::vector<std::size_t> columns;
    for (std::size_t c = 0; c < walk.columns.size(); ++c)
        if (!run->finished[w][c])
            columns.push_back(c);
    if (columns.empty())
        return;
    // Rows still expected, plus one to see the end of the column.
    int reps = kMaxRepetitions / static_cast<int>(columns.size());
    if (walk.expectedRows > 0) {
        const auto done = static_cast<int>(walk.rows[columns.front()].size());
        reps = std::max(1, walk.expectedRows - done + 1);
    }
    reps = std::clamp(reps, 1, kMaxRepetitions);
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETBULK);
    pdu->non_repeaters = 0;
    pdu->max_repetitions = reps;
    for (std::size_t c : columns)
        AddNull(pdu, run->cursor[w][c]);
    auto* ctx = new PduContext;
    ctx->kind = PduContext::Kind::Walk;
    ctx->run = run;
    ctx->walk = w;
    ctx->items = std::move(columns);
    Send(run, pdu, ctx);
}

void Engine::Impl::OnReply(PduContext* ctx, int op, netsnmp_pdu* pdu)
{
    JobRun* run = ctx->run;
    --run->outstanding;
    --run->inFlight;
    if (op == NETSNMP_CALLBACK_OP_TIMED_OUT)
        Fail(run, CS_TIMEOUT);
    else if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr)
        Fail(run, CS_CONNECT_FAILED);
    else if (ctx->kind == PduContext::Kind::Probe)
        OnProbe(ctx, pdu);
    else if (pdu->command == SNMP_MSG_REPORT)
        Fail(run, ReportStatus(pdu));
    else if (run->status == CS_SUCCESS) {
        if (ctx->kind == PduContext::Kind::Get)
            OnGet(ctx, pdu);
        else
            OnWalk(ctx, pdu);
    }
    Drop(ctx);
    Pump(run);
    if (run->outstanding == 0)
        FinishJob(run);
}

void Engine::Impl::OnProbe(PduContext* ctx, netsnmp_pdu*)
{
    Session* s = ctx->run->session.get();
    netsnmp_session* live = snmp_sess_session(s->sessp);
    if (live == nullptr || live->securityEngineIDLen == 0) {
        Fail(ctx->run, CS_CONNECT_FAILED);
        return;
    }
    s->usmKey.assign(reinterpret_cast<const char*>(live->securityEngineID),
                     live->securityEngineIDLen);
    s->usmKey += '\0';
    s->usmKey += s->params.user;
}

void Engine::Impl::OnGet(PduContext* ctx, netsnmp_pdu* pdu)
{
    JobRun* run = ctx->run;
    SnmpJob& job = *run->job;
    const auto& items = ctx->items;
    if (pdu->errstat == SNMP_ERR_TOOBIG && items.size() > 1) {
        const std::size_t half = items.size() / 2;
        SendGet(run,
                std::vector<std::size_t>(items.begin(), items.begin() + static_cast<long>(half)));
        SendGet(run,
                std::vector<std::size_t>(items.begin() + static_cast<long>(half), items.end()));
        return;
    }
    if (pdu->errstat != SNMP_ERR_NOERROR) {
        // One varbind the agent cannot serve spoils the whole request: read it
        // as missing and ask again for the others.
        const long index = pdu->errindex;
        if (index >= 1 && static_cast<std::size_t>(index) <= items.size() && items.size() > 1) {
            std::vector<std::size_t> rest = items;
            rest.erase(rest.begin() + (index - 1));
            SendGet(run, std::move(rest));
        } else if (items.size() > 1) {
            for (std::size_t i : items)
                SendGet(run, {i});
        }
        return;
    }
    const netsnmp_variable_list* var = pdu->variables;
    for (std::size_t i : items) {
        if (var == nullptr)
            break;
        if (SameName(var, job.get[i]))
            job.values[i] = DecodeValue(var);
        var = var->next_variable;
    }
}

void Engine::Impl::OnWalk(PduContext* ctx, netsnmp_pdu* pdu)
{
    JobRun* run = ctx->run;
    auto& walk = run->job->walks[ctx->walk];
    const auto& columns = ctx->items;
    if (pdu->errstat != SNMP_ERR_NOERROR) {
        Fail(run, CS_CONNECT_FAILED);
        return;
    }
    std::vector<bool> progressed(columns.size(), false);
    std::size_t position = 0;
    for (const netsnmp_variable_list* var = pdu->variables; var != nullptr;
         var = var->next_variable, ++position) {
        const std::size_t slot = position % columns.size();
        const std::size_t c = columns[slot];
        if (run->finished[ctx->walk][c])
            continue;
        Oid name = DecodeName(var);
        if (var->type == SNMP_ENDOFMIBVIEW || !OidInSubtree(walk.columns[c], name) ||
            !OidLess(run->cursor[ctx->walk][c], name) || walk.rows[c].size() >= kMaxWalkRows) {
            run->finished[ctx->walk][c] = true;
            continue;
        }
        run->cursor[ctx->walk][c] = name;
        walk.rows[c].push_back(VarBind{std::move(name), DecodeValue(var)});
        progressed[slot] = true;
    }
    // A column the reply did not advance would be asked the same again.
    for (std::size_t slot = 0; slot < columns.size(); ++slot)
        if (!progressed[slot])
            run->finished[ctx->walk][columns[slot]] = true;
    SendWalk(run, ctx->walk);
}

// --- public face ---------------------------------------------------------------

Engine& Engine::Instance()
{
    // The object is never freed: work items of other threads may still ask
    // for it while the program ends. Its I/O thread is joined by the owner
    // below when static objects are destroyed; calls after that fail at once.
    static Engine* engine = new Engine;
    struct Owner {
        ~Owner() { engine->Shutdown(); }
    };
    static Owner owner;
    return *engine;
}

Engine::Engine() : m_impl(std::make_unique<Impl>())
{
    // No MIB files are used (OIDs are numeric) and none are installed: an
    // empty list keeps the library from looking for its default modules.
    setenv("MIBS", "", 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    init_snmp("talvane");
    // init_snmp seeds its random numbers through OpenSSL, which keeps state
    // for the calling thread: a pool thread that lives until the program
    // ends would hold it past OpenSSL's own clean-up. Later library calls
    // run on the I/O thread.
    OPENSSL_thread_stop();

    Impl& impl = *m_impl;
    netsnmp_large_fd_set_init(&impl.fdset, FD_SETSIZE);
    impl.epfd = epoll_create1(EPOLL_CLOEXEC);
    impl.wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = impl.wakefd;
    epoll_ctl(impl.epfd, EPOLL_CTL_ADD, impl.wakefd, &ev);
    g_impl = &impl;
    impl.io = std::thread([&impl] { impl.Loop(); });
}

Engine::~Engine()
{
    Shutdown();
}

void Engine::Shutdown()
{
    Impl& impl = *m_impl;
    {
        std::lock_guard lock(impl.inboxMutex);
        impl.closed = true;
    }
    impl.Wake();
    if (impl.io.joinable())
        impl.io.join();
}

Status Engine::Open(const SessionParams& params, std::shared_ptr<Session>* session)
{
    session->reset();
    in6_addr parsed{};
    if (inet_pton(AF_INET, params.address.c_str(), &parsed) != 1 &&
        inet_pton(AF_INET6, params.address.c_str(), &parsed) != 1)
        return CS_NO_MACHINE;
    auto s = std::make_shared<Session>();
    s->params = params;
    s->params.timeoutMs = std::max(1, params.timeoutMs);
    s->params.retries = std::max(0, params.retries);
    if (params.v3) {
        s->ku = m_impl->DeriveKu(params.password);
        s->params.password.clear(); // the key is all the session needs
        if (s->ku.empty())
            return CS_ACCESS_DENIED; // USM passwords have at least 8 characters
    }
    Waiter waiter;
    SnmpJob none;
    auto* run = new JobRun;
    run->session = s;
    run->job = &none;
    run->waits = true;
    run->done = [&waiter] { waiter.Signal(); };
    Impl* impl = m_impl.get();
    const bool posted = impl->Post([impl, s, run] {
        impl->runs.insert(run);
        const Status status = impl->OpenOnIo(s, run);
        if (status != CS_MORE_DATA) {
            run->status = status;
            impl->FinishJob(run);
        }
    });
    if (!posted) {
        delete run;
        return CS_NO_MACHINE;
    }
    waiter.Wait();
    if (none.status != CS_SUCCESS) {
        Close(s);
        return none.status;
    }
    *session = std::move(s);
    return CS_SUCCESS;
}

void Engine::Close(const std::shared_ptr<Session>& session)
{
    if (!session)
        return;
    Waiter waiter;
    Impl* impl = m_impl.get();
    if (impl->Post([impl, session, &waiter] {
            impl->CloseOnIo(session);
            waiter.Signal();
        }))
        waiter.Wait();
}

bool Engine::Impl::Start(const std::shared_ptr<Session>& session, SnmpJob& job,
                         std::function<void()> done, bool waits)
{
    job.status = CS_SUCCESS;
    if (!session) {
        job.status = CS_NO_MACHINE;
        return false;
    }
    auto* run = new JobRun;
    run->session = session;
    run->job = &job;
    run->done = std::move(done);
    run->waits = waits;
    if (!Post([this, run] {
            runs.insert(run);
            StartJob(run);
        })) {
        delete run;
        job.status = CS_NO_MACHINE;
        return false;
    }
    return true;
}

bool Engine::Submit(const std::shared_ptr<Session>& session, SnmpJob& job,
                    std::function<void()> done)
{
    return m_impl->Start(session, job, std::move(done), false);
}

Status Engine::Run(const std::shared_ptr<Session>& session, SnmpJob& job)
{
    Waiter waiter;
    if (!m_impl->Start(
            session, job, [&waiter] { waiter.Signal(); }, true))
        return job.status;
    waiter.Wait();
    return job.status;
}

} // namespace counters::snmp
