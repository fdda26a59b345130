#pragma once

// The one place that talks to net-snmp.
//
// The library as Debian builds it is not reentrant: its session list, USM
// user list and engine-time cache are shared, unlocked state. So every
// library call after start-up runs on one I/O thread that serves the
// sessions of all SNMP providers with the asynchronous single-session API
// (epoll over the session sockets, so the 1,024-descriptor limit of select
// does not apply). Callers describe what they want as an SnmpJob and block
// until the I/O thread has completed it; each caller still runs on its own
// thread and several jobs are in flight at once.
//
// SNMPv3 engine-ID discovery is done asynchronously on the I/O thread too, so
// an agent that does not answer delays only its own caller. USM keys are
// derived once per credential (generate_Ku costs milliseconds) and localised
// per engine by the library.
//
// A job can also be submitted without blocking: the caller's thread is free
// while the requests are out, and a completion runs on the I/O thread when
// the replies are in (a collector with many hosts waits on no thread).

#include "platform/counters/counters.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace counters::snmp {

using Oid = std::vector<std::uint32_t>;

// Text form "1.3.6.1..." of an OID, for diagnostics and keys.
std::string OidText(const Oid& oid);
// True when oid lies inside the subtree rooted at root (root itself excluded).
bool OidInSubtree(const Oid& root, const Oid& oid);

// One value as the agent sent it.
struct Value {
    enum class Type : std::uint8_t {
        Missing,   // noSuchObject, noSuchInstance, endOfMibView or not asked
        Integer,   // INTEGER (signed)
        Counter32, // Counter32: wraps at 2^32
        Unsigned,  // Gauge32, TimeTicks, UInteger32
        Counter64,
        Text, // OCTET STRING
        ObjectId,
        Other, // IpAddress, Opaque, ...: not used by this system
    };
    Type type = Type::Missing;
    std::int64_t integer = 0; // Integer
    std::uint64_t number = 0; // Counter32, Unsigned, Counter64; Integer when >= 0
    std::string text;         // Text
    Oid oid;                  // ObjectId

    bool Present() const { return type != Type::Missing; }
    bool IsNumber() const
    {
        return type == Type::Integer || type == Type::Counter32 || type == Type::Unsigned ||
               type == Type::Counter64;
    }
    // The value as an unsigned number; negative integers and non-numbers read 0.
    std::uint64_t Unsigned() const { return IsNumber() ? number : 0; }
};

struct VarBind {
    Oid oid;
    Value value;
};

// What one round of requests asks: scalar/instance GETs and table walks.
struct SnmpJob {
    // GET: values come back in `values`, index for index (Missing when the
    // agent does not serve the OID).
    std::vector<Oid> get;
    std::vector<Value> values;

    // Walks (GETBULK, looped): the columns of one walk advance together, so a
    // table of several columns costs one request per up to 100 rows.
    struct Walk {
        std::vector<Oid> columns;
        int expectedRows = 0; // a hint from an earlier walk; 0 when unknown
        // Filled: per column, the rows in agent order.
        std::vector<std::vector<VarBind>> rows;
    };
    std::vector<Walk> walks;

    Status status = CS_SUCCESS;
};

struct SessionParams {
    std::string address; // dotted IPv4 or an IPv6 address (no brackets)
    int port = 161;
    int timeoutMs = 1000;
    int retries = 1;
    bool v3 = false;
    std::string community; // v2c
    std::string user;      // v3: authPriv, SHA and AES-128
    std::string password;  // v3: used for authentication and privacy
};

class Session;

class Engine {
public:
    // The process-wide engine; starts the library and the I/O thread on first
    // use. The thread is joined when the program's static objects are
    // destroyed; from then on every call fails at once with CS_NO_MACHINE
    // (callers blocked in Run return with it).
    static Engine& Instance();

    // Opens a session; for v3 this includes engine-ID discovery, so it waits
    // up to the time-out times (retries + 1). CS_TIMEOUT when nothing
    // answers, CS_ACCESS_DENIED when the agent refuses the credentials,
    // CS_NO_MACHINE for an address that is neither dotted IPv4 nor IPv6.
    Status Open(const SessionParams& params, std::shared_ptr<Session>* session);
    // Closes the session (no job of it may be running).
    void Close(const std::shared_ptr<Session>& session);

    // Runs every request of job on the session and waits until all are done.
    // Returns job.status: CS_SUCCESS, CS_TIMEOUT, CS_ACCESS_DENIED or
    // CS_CONNECT_FAILED (agent error, undecodable reply, send failure).
    Status Run(const std::shared_ptr<Session>& session, SnmpJob& job);
    // Starts the requests of job and returns; `done` runs once on the I/O
    // thread when they are over (job.status set). It must be short: hand
    // further work to another thread. job must live until then. False when
    // nothing was started (job.status says why; done never runs).
    bool Submit(const std::shared_ptr<Session>& session, SnmpJob& job, std::function<void()> done);

    // Stops the I/O thread and joins it: sessions are closed, callers blocked
    // in Run return CS_NO_MACHINE, completions of submitted jobs are dropped.
    void Shutdown();

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    struct Impl; // the I/O thread's side; defined in snmpengine.cpp

private:
    Engine();
    ~Engine();
    std::unique_ptr<Impl> m_impl;
};

} // namespace counters::snmp
