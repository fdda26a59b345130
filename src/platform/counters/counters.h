#pragma once

// Performance counters of a host: the query interface the collector uses.
//
// A host is reached through a machine connection; its queries hold counters
// named by path "\\address\Object(instance)\Counter" (instance optional;
// process counters "\\address\Process(name#k)\Counter"). Object and counter
// names are the English names of the counter-name table (LookupNameByIndex).
// Every call returns a Status; IsPdhError decides which statuses fail.
//
// Values: CollectQueryData takes one sample of every counter of a query.
// Instant counters (free space, committed bytes, ...) read their last sample;
// rate and percent-of-time counters are computed from the last two
// collections, so they read kUnknownValue until two known readings with time
// between them exist. A raw sample the source has no value for makes the
// counter read kUnknownValue, and a rate starts afresh after it. Percentages are clamped to 0..100.
// When the time base of a rate or percent counter did not move between two collections, the counter
// keeps the value it had instead of dropping to 0.
//
// Thread safety: calls on different machines and queries may run on
// different threads at once; one query is used by one thread at a time (its
// collector's). The queries of one machine may be used from different threads:
// their calls into the machine's provider are serialised. Handles are checked:
// a closed or unknown handle gives CS_INVALID_HANDLE, never a crash.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace counters {

using Status = std::uint32_t;

// A value the source does not have: an SNMP agent without the table that
// serves it, a column the source does not know, a rate before two distinct
// readings exist. Providers put it into a raw sample; the query layer passes
// it on as the formatted value (with CS_SUCCESS), and every consumer shows it
// as "N/A", sorts it last, stores it as NULL and never compares it with a
// threshold. Unknown is never zero.
inline constexpr std::uint64_t kUnknownValue = ~std::uint64_t{0};
inline constexpr bool IsUnknownValue(std::uint64_t value)
{
    return value == kUnknownValue;
}

// Status codes. Success has the top four bits clear; 0x8... are warnings,
// 0xC... errors. The minor range is what the IgnoreMinorErrors setting
// tolerates.
inline constexpr Status CS_SUCCESS = 0x00000000;
inline constexpr Status CS_NO_MACHINE = 0x800007D0;  // machine not connected / unreachable
inline constexpr Status CS_NO_INSTANCE = 0x800007D1; // instance not found (warning)
inline constexpr Status CS_MORE_DATA = 0x800007D2;   // first of the minor range
inline constexpr Status CS_NO_DATA = 0x800007D5;     // no value yet
inline constexpr Status CS_MINOR_FIRST = 0x800007D2;
inline constexpr Status CS_MINOR_LAST = 0x800007DC;
inline constexpr Status CS_NO_OBJECT = 0xC0000BB8;  // object unknown to the host
inline constexpr Status CS_NO_COUNTER = 0xC0000BB9; // counter unknown to the object
inline constexpr Status CS_MEMORY = 0xC0000BBB;     // allocation failed
inline constexpr Status CS_INVALID_HANDLE = 0xC0000BBC;
inline constexpr Status CS_INVALID_ARGUMENT = 0xC0000BBD;
inline constexpr Status CS_BAD_PATH = 0xC0000BC0;       // path syntax wrong
inline constexpr Status CS_INVALID_DATA = 0xC0000BC6;   // e.g. a process that ended
inline constexpr Status CS_NO_INDEX = 0xC0000BC8;       // index not in the name table
inline constexpr Status CS_ACCESS_DENIED = 0xC0000BDB;  // credentials refused
inline constexpr Status CS_TIMEOUT = 0xC0000BDC;        // peer did not answer in time
inline constexpr Status CS_CONNECT_FAILED = 0xC0000BDD; // session could not be opened

// Which provider serves a host.
enum class Source : int {
    Automatic = 0, // this computer when the address is one of its own, else SNMP
    Local = 1,     // this computer, read from /proc, /sys and statvfs
    Snmp = 2,      // an SNMP agent at the address
    Exporter = 3,  // a metric exporter's HTTP endpoint at the address (exporterPort)
};

// The source of a stored number (session files, the host editor's choice);
// numbers of no source count as automatic.
inline Source SourceFromNumber(int number)
{
    return number >= static_cast<int>(Source::Local) && number <= static_cast<int>(Source::Exporter)
               ? static_cast<Source>(number)
               : Source::Automatic;
}

struct ConnectOptions {
    Source source = Source::Automatic;
    // Per-host login: when set, SNMPv3 (USM, authPriv) with these credentials;
    // otherwise SNMP v2c with the community of the SNMP settings.
    bool loginActive = false;
    std::string userName;
    std::string password;
    // Source::Exporter: the TCP port of http://address:port/metrics.
    int exporterPort = 9100;
    // Source::Exporter over HTTPS: https://host:port/metrics, the server's
    // certificate verified against the system's trusted certificates and
    // exporterTlsHost (the host's name; empty: the address).
    bool exporterTls = false;
    std::string exporterTlsHost;
};

// Process-wide SNMP settings (Settings\SNMP), applied to sessions opened later.
struct SnmpSettings {
    std::string community = "public";
    int port = 161;
    int timeoutMs = 1000;
    int retries = 1;
};
void SetSnmpSettings(const SnmpSettings& settings);
SnmpSettings GetSnmpSettings();

struct Machine;
struct Query;
struct Counter;
using MachineHandle = Machine*;
using QueryHandle = Query*;
using CounterHandle = Counter*;

// --- the operations -------------------------------------------------------

// Opens (or warms up) the connection to the host at address (dotted IPv4
// text). Blocking; may take up to the peer's time-out. Every call opens its own
// connection; no global lock is held while it waits, so one slow host never
// holds up another. On failure *machine is left null.
Status ConnectMachine(const std::string& address, const ConnectOptions& options,
                      MachineHandle* machine);
// Releases the connection: the handle is invalid afterwards. Queries still open
// on it keep working until they are closed; the provider goes with the last.
Status DisconnectMachine(MachineHandle machine);

// The name of an object or counter by its index in the English name table
// (2 "System", 238 "Processor", 6 "% Processor Time", ...).
Status LookupNameByIndex(MachineHandle machine, std::uint32_t index, std::string* name);

// Refreshes the machine's object list (before listing processes).
Status EnumObjects(MachineHandle machine, bool refresh);

// Counter and instance names of an object, in the host's order.
Status EnumObjectItems(MachineHandle machine, const std::string& object,
                       std::vector<std::string>* counterNames,
                       std::vector<std::string>* instanceNames);

Status OpenQuery(MachineHandle machine, QueryHandle* query);
// path: "\\address\Object(instance)\Counter" or "\Object(instance)\Counter";
// an address must be the machine's own (else CS_NO_MACHINE). An unknown
// object or counter fails (CS_NO_OBJECT, CS_NO_COUNTER); an instance that
// does not exist is accepted, as a process may end between listing and
// adding: the counter then reads CS_INVALID_DATA.
Status AddCounter(QueryHandle query, const std::string& path, CounterHandle* counter);
// A query without counters collects successfully.
Status CollectQueryData(QueryHandle query);
// The same without holding the calling thread while a remote host answers.
// Returns false when the collection is over at once (*status as
// CollectQueryData's). Returns true when it goes on: `wake` is called once,
// from another thread, when the replies are in; FinishCollectQueryData then
// gives the status and the values. Until then the query must not be used (a
// call on it fails with CS_INVALID_HANDLE) nor closed.
bool StartCollectQueryData(QueryHandle query, std::function<void()> wake, Status* status);
Status FinishCollectQueryData(QueryHandle query);
// The counter's value as a 64-bit integer (used unsigned). Before the first
// collection: 0 with CS_NO_DATA. Rate counters read kUnknownValue (with
// CS_SUCCESS) until the query has two known readings of them; every counter
// reads kUnknownValue while its source has no value. Known values are below
// kUnknownValue (absurd rates saturate one below it). A counter whose instance is gone reads 0 with
// CS_INVALID_DATA.
Status GetFormattedCounterValue(CounterHandle counter, std::uint64_t* value);
Status RemoveCounter(CounterHandle counter);
Status CloseQuery(QueryHandle query);

// System facts of the host, by the value names the collector asks for:
// "CurrentVersion", "CurrentBuildNumber", "CSDVersion", "ProductName",
// "InstallDate" (seconds since 1970 as decimal text), "SystemBiosDate"
// (MM/DD/YY). A value the host does not have reads empty with CS_SUCCESS.
Status ReadSystemValue(MachineHandle machine, const std::string& name, std::string* value);

// --- helpers ----------------------------------------------------------------

// The status test applied after every call: a status whose top four bits are
// 0 is success; with IgnoreMinorErrors on, the minor range CS_MINOR_FIRST to
// CS_MINOR_LAST (top four bits 8) is success too; everything else is an error.
bool IsPdhError(Status status);
// The IgnoreMinorErrors setting, process-wide (off until set).
void SetIgnoreMinorErrors(bool ignore);
bool GetIgnoreMinorErrors();

// English name table: index -> name (nullptr when unknown), and back (0 when
// unknown; names compare without regard to ASCII case).
const char* EnglishName(std::uint32_t index);
std::uint32_t EnglishIndex(const std::string& name);

// A parsed counter path.
struct CounterPath {
    std::string machine; // address without the leading backslashes
    std::string object;
    std::string instance; // empty when the path has none
    int occurrence = 0;   // the k of "name#k"; 0 when absent
    std::string counter;
};
// Parses "\\machine\Object(instance#k)\Counter" (or "\Object...", no
// machine); false when malformed. Instance names may themselves contain
// parentheses, '#', '\' or '/': the counter is what follows the last
// backslash, the object runs to the first '(' and the instance to the last
// ')'. A trailing "#digits" is the occurrence.
bool ParseCounterPath(const std::string& path, CounterPath* out);
// The inverse: ParseCounterPath(MakeCounterPath(p)) gives p back. "#k" is
// written when k > 0 or when the instance itself ends in '#' and digits.
std::string MakeCounterPath(const CounterPath& path);

// True when address names this computer: its host name, "localhost",
// 127.0.0.1 or ::1, or an address of one of its interfaces. Other 127.x
// addresses are not this computer (test agents answer there).
bool IsLocalAddress(const std::string& address);

} // namespace counters
