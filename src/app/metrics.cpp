/*
 * Copies each host's current values and the program's own health figures into a snapshot, turns it
 * into Prometheus text or OpenMetrics exposition, and serves that page over HTTP, optionally
 * behind Basic authentication checked against a PBKDF2-SHA256 hash. TakeMetricsSnapshot fills the
 * snapshot, and CMetricsEndpoint::Publish stores it under m_lock and wakes a render thread. That
 * thread renders in advance only the formats scraped within the last minute. Serve checks
 * credentials, records which format and encoding was asked for, and returns the cached page or
 * renders one. Apply starts the server and render thread; Stop, also run by the destructor, halts
 * both and clears the caches.
 */
#include "app/metrics.h"

#include "alerts/host.h"
#include "alerts/triggerthread.h"
#include "dblog/applogwriter.h"
#include "dblog/logwriters.h"
#include "dblog/reportwriter.h"
#include "engine/scheduler.h"
#include "platform/counters/counters.h"
#include "platform/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>

namespace {

using counters::IsUnknownValue;
// Host counters are read with relaxed ordering: each figure stands alone, so nothing relies on its
// order against the other fields read here.
constexpr auto kRelaxed = std::memory_order_relaxed;
// Binary megabyte, 1048576 bytes, used by MegabytesToBytes.
constexpr std::uint64_t kMegabyte = 1024 * 1024;

// Scans for the "Threads:" line and parses the digits after its 8-character prefix; strtoull skips
// the tab that follows it, so "Threads:\t12" gives 12. Returns 0 when the file cannot be read or
// has no such line.
std::uint64_t ProcessThreads()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 only matches at the start, so this is a prefix test.
        if (line.rfind("Threads:", 0) == 0)
            return std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    return 0;
}

// Instance names without the aggregate at position 0.
std::vector<std::string> WithoutAggregate(std::vector<std::string> names)
{
    if (!names.empty())
        names.erase(names.begin());
    return names;
}

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// to_chars writes the plain decimal form; 24 bytes hold the 20 digits of the largest uint64_t.
void AppendNumber(std::string& out, std::uint64_t value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void AppendNumber(std::string& out, double value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Help texts escape backslash and line feed only.
void AppendHelp(std::string& out, std::string_view text)
{
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

enum class Kind { Gauge, Counter };

// Builds one exposition page in m_out. Family must come before its Sample calls, since Sample
// writes the sample name Family remembered. Finish moves the buffer out, so it is called once, at
// the end.
class CExposition {
public:
    explicit CExposition(bool openMetrics) : m_bOpenMetrics(openMetrics) {}

    // The HELP and TYPE lines of a family. A counter's samples end in
    // "_total"; `name` is given without it.
    void Family(std::string_view name, Kind kind, std::string_view help)
    {
        // The sample name stays in force until the next Family call.
        m_strSampleName.assign(name);
        if (kind == Kind::Counter)
            m_strSampleName += "_total";
        // OpenMetrics names a counter family without "_total" while its samples carry it; the text
        // format uses the suffixed name on HELP and TYPE too. For "talvane_self_rounds_late",
        // OpenMetrics writes "# TYPE talvane_self_rounds_late counter", the text format "# TYPE
        // talvane_self_rounds_late_total counter", and both write samples as
        // talvane_self_rounds_late_total.
        const std::string_view familyName =
            (kind == Kind::Counter && !m_bOpenMetrics) ? std::string_view(m_strSampleName) : name;
        m_out += "# HELP ";
        m_out += familyName;
        m_out += ' ';
        AppendHelp(m_out, help);
        m_out += "\n# TYPE ";
        m_out += familyName;
        m_out += kind == Kind::Counter ? " counter\n" : " gauge\n";
    }
    // One sample of the current family; labels already escaped, without braces.
    template <class Value> void Sample(std::string_view labels, Value value)
    {
        m_out += m_strSampleName;
        if (!labels.empty()) {
            m_out += '{';
            m_out += labels;
            m_out += '}';
        }
        m_out += ' ';
        AppendNumber(m_out, value);
        m_out += '\n';
    }
    // OpenMetrics pages must end with the "# EOF" line; the text format has no terminator.
    std::string Finish()
    {
        if (m_bOpenMetrics)
            m_out += "# EOF\n";
        return std::move(m_out);
    }
    // Gives callers the buffer directly, e.g. to reserve space before the first family.
    std::string& Out() { return m_out; }

private:
    bool m_bOpenMetrics;
    std::string m_out;
    std::string m_strSampleName;
};

// How a kept value becomes the exported one.
enum class Convert { Same, PercentToRatio, MegabytesToBytes, BitsToBytes };

// Worked values: PercentToRatio turns 37 into 0.37; MegabytesToBytes turns 5 into 5242880;
// BitsToBytes turns 1000000000 into the integer 125000000 but 12 into 1.5, since only multiples of
// 8 divide exactly.
void AppendConverted(CExposition& out, std::string_view labels, std::uint64_t value,
                     Convert convert)
{
    switch (convert) {
    case Convert::Same:
        out.Sample(labels, value);
        break;
    case Convert::PercentToRatio:
        out.Sample(labels, static_cast<double>(value) / 100.0);
        break;
    case Convert::MegabytesToBytes:
        // Above UINT64_MAX / 1048576 megabytes the product would wrap in 64 bits, so it is
        // computed as a double instead.
        if (value > UINT64_MAX / kMegabyte)
            out.Sample(labels, static_cast<double>(value) * static_cast<double>(kMegabyte));
        else
            out.Sample(labels, value * kMegabyte);
        break;
    case Convert::BitsToBytes:
        if (value % 8 == 0)
            out.Sample(labels, value / 8);
        else
            out.Sample(labels, static_cast<double>(value) / 8.0);
        break;
    }
}

// Describes a per-instance family as pointers to members of MetricsHost: the instance names, the
// matching values, and an optional flag that must be set on the host for the family to be written.
struct InstanceFamily {
    const char* name;
    const char* help;
    std::vector<std::string> MetricsHost::*names;
    std::vector<std::uint64_t> MetricsHost::*values;
    bool MetricsHost::*available; // null: always
    Convert convert;
};

// Families are written in this order; a family for which no host has a known value gets no HELP or
// TYPE lines.
const InstanceFamily kInstanceFamilies[] = {
    {"talvane_cpu_load_ratio", "Processor time in use, 0 to 1, per processor.",
     &MetricsHost::cpuNames, &MetricsHost::cpuLoad, nullptr, Convert::PercentToRatio},
    {"talvane_disk_read_bytes_per_second", "Bytes read per second, per disk.",
     &MetricsHost::diskNames, &MetricsHost::diskRead, nullptr, Convert::Same},
    {"talvane_disk_write_bytes_per_second", "Bytes written per second, per disk.",
     &MetricsHost::diskNames, &MetricsHost::diskWrite, nullptr, Convert::Same},
    {"talvane_disk_read_time_ratio", "Share of time the disk was reading, 0 to 1.",
     &MetricsHost::diskNames, &MetricsHost::diskReadTime, nullptr, Convert::PercentToRatio},
    {"talvane_disk_write_time_ratio", "Share of time the disk was writing, 0 to 1.",
     &MetricsHost::diskNames, &MetricsHost::diskWriteTime, nullptr, Convert::PercentToRatio},
    {"talvane_disk_free_bytes", "Free space in bytes, per disk.", &MetricsHost::diskNames,
     &MetricsHost::diskFreeMB, &MetricsHost::bDiskFree, Convert::MegabytesToBytes},
    {"talvane_disk_free_ratio", "Free space against the disk's size, 0 to 1.",
     &MetricsHost::diskNames, &MetricsHost::diskFreePercent, &MetricsHost::bDiskFree,
     Convert::PercentToRatio},
    {"talvane_network_receive_bytes_per_second", "Bytes received per second, per adapter.",
     &MetricsHost::netNames, &MetricsHost::netReceive, &MetricsHost::bNetwork, Convert::Same},
    {"talvane_network_send_bytes_per_second", "Bytes sent per second, per adapter.",
     &MetricsHost::netNames, &MetricsHost::netSend, &MetricsHost::bNetwork, Convert::Same},
    {"talvane_network_link_speed_bytes_per_second", "Link speed in bytes per second, per adapter.",
     &MetricsHost::netNames, &MetricsHost::netLink, &MetricsHost::bNetwork, Convert::BitsToBytes},
};

// A family with one value per host, chosen by a pointer to a scalar member of MetricsHost.
struct HostFamily {
    const char* name;
    const char* help;
    std::uint64_t MetricsHost::*value;
    Convert convert;
};

const HostFamily kHostFamilies[] = {
    {"talvane_processes", "Processes running on the host.", &MetricsHost::processes, Convert::Same},
    {"talvane_threads", "Threads running on the host.", &MetricsHost::threads, Convert::Same},
    {"talvane_memory_used_bytes", "Physical memory in use, in bytes.", &MetricsHost::memUsed,
     Convert::Same},
    {"talvane_memory_pages_per_second", "Pages read from or written to disk per second.",
     &MetricsHost::pagesPerSec, Convert::Same},
    {"talvane_pagefile_usage_ratio", "Share of the paging file in use, 0 to 1.",
     &MetricsHost::pagefile, Convert::PercentToRatio},
    {"talvane_uptime_seconds", "Seconds since the host started.", &MetricsHost::upTime,
     Convert::Same},
};

// These texts must match the ones TakeMetricsSnapshot assigns; each host gets one
// talvane_host_state sample per entry, and the entry equal to its state is the one set to 1.
const char* const kStates[] = {"querying", "connecting", "failed", "disconnected"};

} // namespace

// Escapes backslash, double quote and line feed, the characters a quoted label value cannot hold
// as they are; every other byte passes unchanged, so a"b becomes a\"b.
std::string EscapeLabelValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

namespace {

// Two lowercase hex digits per byte, high nibble first; byte 0xA3 gives "a3".
std::string Hex(const unsigned char* data, std::size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// Rejects empty or odd-length text before touching out. Each pair is parsed on its own in base 16;
// the end check makes sure both characters were digits, so "ag" fails.
bool FromHex(std::string_view text, std::vector<unsigned char>& out)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + i + 2)
            return false;
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

// PBKDF2 with HMAC-SHA256 into a 32-byte hash; false when OpenSSL reports failure.
bool Derive(const std::string& password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char (&hash)[32])
{
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof hash,
                             hash) == 1;
}

} // namespace

// Accepts only the prefixed form with three '$'-separated fields after it. Iterations must be a
// whole decimal number from 1 to 10000000, which bounds the cost of one check; the salt may be any
// non-empty even-length hex; the stored hash must decode to exactly 32 bytes. The final comparison
// uses CRYPTO_memcmp, whose time does not depend on where the bytes differ.
bool PasswordMatches(const std::string& password, const std::string& storedHash)
{
    // pbkdf2-sha256$ITERATIONS$SALT$HASH
    const std::string_view prefix = "pbkdf2-sha256$";
    if (storedHash.rfind(prefix, 0) != 0)
        return false;
    const std::string_view rest = std::string_view(storedHash).substr(prefix.size());
    const std::size_t first = rest.find('$');
    // When no first '$' exists this searches from 0 anyway; the next check rejects that case
    // before second is used.
    const std::size_t second = rest.find('$', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return false;
    int iterations = 0;
    // The number must fill the whole first field, so "12a" or an empty field is rejected.
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + first, iterations);
    if (ec != std::errc() || end != rest.data() + first || iterations < 1 || iterations > 10000000)
        return false;
    std::vector<unsigned char> salt, expected;
    if (!FromHex(rest.substr(first + 1, second - first - 1), salt) ||
        !FromHex(rest.substr(second + 1), expected) || expected.size() != 32)
        return false;
    unsigned char hash[32];
    if (!Derive(password, salt, iterations, hash))
        return false;
    return CRYPTO_memcmp(hash, expected.data(), sizeof hash) == 0;
}

// Returns the empty string when random bytes or the derivation fail, so callers must treat an
// empty result as failure. Sixteen random salt bytes become 32 hex characters, and the result is
// in the form PasswordMatches reads.
std::string MakePasswordHash(const std::string& password, int iterations)
{
    std::vector<unsigned char> salt(16);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        return {};
    unsigned char hash[32];
    if (!Derive(password, salt, iterations, hash))
        return {};
    return "pbkdf2-sha256$" + std::to_string(iterations) + '$' + Hex(salt.data(), salt.size()) +
           '$' + Hex(hash, sizeof hash);
}

// A plain substring test on the Accept header: q-values are ignored and the match is
// case-sensitive.
bool AcceptsOpenMetrics(std::string_view accept)
{
    return accept.find("application/openmetrics-text") != std::string_view::npos;
}

// The state is picked in order: running with data is "querying" even if HasFailed would say
// otherwise; then "failed", then "connecting" when only running, else "disconnected". Only a
// querying host gets bValues and its values copied; for the others the vectors stay empty and the
// scalars keep their defaults.
MetricsSnapshot TakeMetricsSnapshot(const std::vector<CHost*>& hosts)
{
    MetricsSnapshot snapshot;
    snapshot.takenMs = NowMs();
    snapshot.hosts.reserve(hosts.size());
    for (const CHost* host : hosts) {
        MetricsHost& out = snapshot.hosts.emplace_back();
        host->GetLogIdentity(out.host, out.address);
        const bool running = host->IsRunning();
        const bool data = host->IsDataAvailable();
        if (running && data)
            out.state = "querying";
        else if (host->HasFailed())
            out.state = "failed";
        else if (running)
            out.state = "connecting";
        else
            out.state = "disconnected";
        // The trigger count is narrowed to 32 bits for the snapshot.
        out.triggers = static_cast<std::uint32_t>(host->m_aTriggers.size());
        for (const CTrigger& trigger : host->m_aTriggers) {
            if (trigger.IsRunning())
                ++out.triggersRunning;
        }
        out.bTriggersActive = host->m_bTriggersActive.load(kRelaxed) != 0;
        out.notifications = host->m_notification.m_nCount.load(kRelaxed);
        out.bValues = running && data;
        if (!out.bValues)
            continue;
        out.cpuNames = WithoutAggregate(host->GetResourceInstances(RT_CPU));
        out.diskNames = WithoutAggregate(host->GetResourceInstances(RT_DISK));
        out.netNames = WithoutAggregate(host->GetResourceInstances(RT_NET));
        // The shared pointer keeps this round alive while its vectors are copied into out.
        const std::shared_ptr<const CRoundSnapshot> round = host->GetSnapshot();
        const CRoundSnapshot& v = *round;
        out.cpuLoad = v.m_aCpuLoad;
        out.diskRead = v.m_aDiskRead;
        out.diskWrite = v.m_aDiskWrite;
        out.diskReadTime = v.m_aDiskReadTime;
        out.diskWriteTime = v.m_aDiskWriteTime;
        out.diskFreeMB = v.m_aDiskFreeMB;
        out.diskFreePercent = v.m_aDiskFreePercent;
        out.netReceive = v.m_aNetReceive;
        out.netSend = v.m_aNetSend;
        out.netLink = v.m_aNetLink;
        out.bDiskFree = v.m_bDiskFreeAvailable;
        out.bNetwork = v.m_bNetworkAvailable;
        out.processes = v.m_nProcesses;
        out.threads = v.m_nThreads;
        out.memUsed = v.m_nMemUsed;
        out.pagesPerSec = v.m_nPagesPerSec;
        out.pagefile = v.m_nPagefile;
        out.upTime = v.m_nUpTime;
    }
    // Health figures are process-wide and taken once per snapshot, after the hosts.
    MetricsHealth& health = snapshot.health;
    health.processThreads = ProcessThreads();
    health.collectorRuns = static_cast<std::uint64_t>(CPDH::GetCollectorThreadCount());
    health.connectWorkItems = static_cast<std::uint64_t>(CPDH::GetConnectThreadCount());
    health.triggerEvaluations = static_cast<std::uint64_t>(GetTriggerThreadCount());
    health.appLogQueue = ApplicationLogWriter().GetQueueSize();
    health.reportLogQueue = ReportLogWriter().GetQueueSize();
    health.appLogDropped = ApplicationLogWriter().GetDroppedCount();
    health.reportLogDropped = ReportLogWriter().GetDroppedCount();
    health.roundsLate = Scheduler().Rounds().LateCount();
    return snapshot;
}

// Writes the per-host status families for every host, then each value family only where a host has
// current values and the value is known, then the program's own figures, which appear even with no
// hosts.
std::string RenderMetrics(const MetricsSnapshot& snapshot, bool openMetrics)
{
    CExposition out(openMetrics);
    // A rough size guess to avoid growing the buffer while writing.
    out.Out().reserve(256 + snapshot.hosts.size() * 2048);

    // host="...",address="..." once per host.
    std::vector<std::string> hostLabels;
    hostLabels.reserve(snapshot.hosts.size());
    for (const MetricsHost& host : snapshot.hosts)
        hostLabels.push_back("host=\"" + EscapeLabelValue(host.host) + "\",address=\"" +
                             EscapeLabelValue(host.address) + '"');

    out.Family("talvane_host_up", Kind::Gauge,
               "1 while the host is queried and its values are current, else 0.");
    for (std::size_t i = 0; i < snapshot.hosts.size(); ++i)
        out.Sample(hostLabels[i], std::uint64_t{snapshot.hosts[i].bValues ? 1u : 0u});

    out.Family("talvane_host_state", Kind::Gauge,
               "The host's state: 1 for the state it is in, 0 for the others.");
    // One label buffer reused for every sample that adds a label to the host's ones.
    std::string labels;
    for (std::size_t i = 0; i < snapshot.hosts.size(); ++i) {
        for (const char* state : kStates) {
            labels = hostLabels[i];
            labels += ",state=\"";
            labels += state;
            labels += '"';
            out.Sample(labels, std::uint64_t{snapshot.hosts[i].state == state ? 1u : 0u});
        }
    }

    out.Family("talvane_host_triggers", Kind::Gauge, "Triggers set on the host.");
    for (std::size_t i = 0; i < snapshot.hosts.size(); ++i)
        out.Sample(hostLabels[i], std::uint64_t{snapshot.hosts[i].triggers});
    out.Family("talvane_host_triggers_active", Kind::Gauge,
               "1 when the host's triggers are switched on.");
    for (std::size_t i = 0; i < snapshot.hosts.size(); ++i)
        out.Sample(hostLabels[i], std::uint64_t{snapshot.hosts[i].bTriggersActive ? 1u : 0u});
    out.Family("talvane_host_triggers_evaluated", Kind::Gauge,
               "Triggers of the host being evaluated now.");
    for (std::size_t i = 0; i < snapshot.hosts.size(); ++i)
        out.Sample(hostLabels[i], std::uint64_t{snapshot.hosts[i].triggersRunning});
    out.Family("talvane_host_notifications", Kind::Gauge,
               "Notifications of the host since its triggers were started.");
    for (std::size_t i = 0; i < snapshot.hosts.size(); ++i)
        out.Sample(hostLabels[i], std::uint64_t{snapshot.hosts[i].notifications});

    // The header is written lazily on the first known value, so a family with no sample at all is
    // left out of the page.
    for (const HostFamily& family : kHostFamilies) {
        bool headed = false;
        for (std::size_t i = 0; i < snapshot.hosts.size(); ++i) {
            const MetricsHost& host = snapshot.hosts[i];
            const std::uint64_t value = host.*family.value;
            if (!host.bValues || IsUnknownValue(value))
                continue;
            if (!headed) {
                out.Family(family.name, Kind::Gauge, family.help);
                headed = true;
            }
            AppendConverted(out, hostLabels[i], value, family.convert);
        }
    }

    for (const InstanceFamily& family : kInstanceFamilies) {
        bool headed = false;
        for (std::size_t i = 0; i < snapshot.hosts.size(); ++i) {
            const MetricsHost& host = snapshot.hosts[i];
            if (!host.bValues || (family.available != nullptr && !(host.*family.available)))
                continue;
            const std::vector<std::string>& names = host.*family.names;
            const std::vector<std::uint64_t>& values = host.*family.values;
            // values[0] is the aggregate; names lack it.
            for (std::size_t j = 0; j < names.size() && j + 1 < values.size(); ++j) {
                const std::uint64_t value = values[j + 1];
                if (IsUnknownValue(value))
                    continue;
                if (!headed) {
                    out.Family(family.name, Kind::Gauge, family.help);
                    headed = true;
                }
                labels = hostLabels[i];
                labels += ",instance=\"";
                labels += EscapeLabelValue(names[j]);
                labels += '"';
                AppendConverted(out, labels, value, family.convert);
            }
        }
    }

    const MetricsHealth& health = snapshot.health;
    // These families carry no labels and are always present, also in the page served before the
    // first snapshot.
    out.Family("talvane_self_hosts", Kind::Gauge, "Hosts in the session.");
    out.Sample({}, std::uint64_t{snapshot.hosts.size()});
    out.Family("talvane_self_threads", Kind::Gauge, "Threads of the Talvane process.");
    out.Sample({}, health.processThreads);
    out.Family("talvane_self_collector_runs", Kind::Gauge,
               "Collector runs going on (connecting or querying).");
    out.Sample({}, health.collectorRuns);
    out.Family("talvane_self_connect_work_items", Kind::Gauge,
               "Connection attempts that have not returned yet.");
    out.Sample({}, health.connectWorkItems);
    out.Family("talvane_self_trigger_evaluations", Kind::Gauge, "Trigger evaluations going on.");
    out.Sample({}, health.triggerEvaluations);
    out.Family("talvane_self_log_queue_rows", Kind::Gauge,
               "Rows waiting in a database log writer's queue.");
    out.Sample("log=\"application\"", health.appLogQueue);
    out.Sample("log=\"report\"", health.reportLogQueue);
    out.Family("talvane_self_log_rows_dropped", Kind::Counter,
               "Rows a database log writer dropped since start-up.");
    out.Sample("log=\"application\"", health.appLogDropped);
    out.Sample("log=\"report\"", health.reportLogDropped);
    out.Family("talvane_self_rounds_late", Kind::Counter,
               "Sampling rounds and trigger passes that started more than half a second late.");
    out.Sample({}, health.roundsLate);
    out.Family("talvane_self_snapshot_timestamp_seconds", Kind::Gauge,
               "When the values served were taken, in seconds since 1970.");
    // Milliseconds become fractional seconds: 12345 ms is written as 12.345.
    out.Sample({}, static_cast<double>(snapshot.takenMs) / 1000.0);
    return out.Finish();
}

CMetricsEndpoint::CMetricsEndpoint() = default;

// Stopping here ends the server and render thread, whose callbacks capture this, before the
// members go away.
CMetricsEndpoint::~CMetricsEndpoint()
{
    Stop();
}

// Returns an empty string on success or when disabled, else the server's start error. The server
// restarts only when it is not running or the listen address, certificate or key changed; other
// settings such as the user and password hash take effect at once under the lock. Clearing
// m_strAccepted makes the next request check its password against the new settings.
std::string CMetricsEndpoint::Apply(const MetricsSettings& settings)
{
    if (!settings.bEnabled) {
        Stop();
        std::lock_guard guard(m_lock);
        m_settings = settings;
        m_strAccepted.clear();
        return {};
    }
    const bool restart = !m_server.IsRunning() || settings.listen != m_settings.listen ||
                         settings.certFile != m_settings.certFile ||
                         settings.keyFile != m_settings.keyFile;
    {
        std::lock_guard guard(m_lock);
        m_settings = settings;
        m_strAccepted.clear();
    }
    if (!restart)
        return {};
    // The old server and render thread must be gone before starting anew; Stop also drops the
    // cached pages.
    Stop();
    platform::httpserver::ServerOptions options;
    options.listen = settings.listen;
    options.certFile = settings.certFile;
    options.keyFile = settings.keyFile;
    std::string error;
    if (!m_server.Start(
            options,
            [this](const platform::httpserver::Request& request,
                   platform::httpserver::Response& response) { Serve(request, response); },
            &error))
        return error;
    // The render thread is started only after the server is up, so a failed start leaves none
    // running.
    m_renderThread = std::jthread([this](std::stop_token stop) { RenderLoop(std::move(stop)); });
    return {};
}

// The snapshot becomes a shared immutable object; an older one lives on only while a render or
// response still holds it. The render thread is woken after the lock is released.
void CMetricsEndpoint::Publish(MetricsSnapshot snapshot)
{
    auto published = std::make_shared<const MetricsSnapshot>(std::move(snapshot));
    {
        std::lock_guard guard(m_lock);
        m_pSnapshot = std::move(published);
    }
    m_wake.notify_one();
}

// The server is stopped before the render thread is joined; request_stop together with notify_one
// wakes its wait. Cached pages and demand are reset so a later start neither serves stale pages
// nor counts old scrapers.
void CMetricsEndpoint::Stop()
{
    m_server.Stop();
    if (m_renderThread.joinable()) {
        m_renderThread.request_stop();
        m_wake.notify_one();
        m_renderThread.join();
    }
    std::lock_guard guard(m_lock);
    m_rendered = {};
    m_demand = {};
}

// Waits until a snapshot other than the last one handled is published, copies the demand, and
// renders with the lock released so Publish and Serve are not held up. Index 0 is the text format,
// 1 OpenMetrics. A format is rendered only if scraped within 60 s, with gzip only if a gzip scrape
// also came within 60 s: a text scrape 30 s ago and a gzip one 90 s ago give a plain page only.
void CMetricsEndpoint::RenderLoop(std::stop_token stop)
{
    // Scrapers older than this are gone: their formats are no longer made
    // in advance.
    constexpr std::int64_t kScraperGoneMs = 60'000;
    std::shared_ptr<const MetricsSnapshot> done;
    std::unique_lock guard(m_lock);
    while (!stop.stop_requested()) {
        // The stop_token overload also returns when a stop is requested, which the check below
        // tells apart from a new snapshot.
        m_wake.wait(guard, stop, [this, &done] { return m_pSnapshot != done; });
        if (stop.stop_requested())
            break;
        done = m_pSnapshot;
        const std::int64_t now = NowMs();
        const std::array<Demand, 2> demand = m_demand;
        guard.unlock();
        for (int format = 0; format < 2; ++format) {
            const Demand& wanted = demand[static_cast<std::size_t>(format)];
            if (now - wanted.lastMs < kScraperGoneMs)
                Render(done, format, now - wanted.lastGzipMs < kScraperGoneMs);
        }
        guard.lock();
    }
}

// Starts from the cached page for this format, renders the plain page again when it belongs to
// another snapshot, and adds gzip at level 1 when asked and missing. If compression gives nothing,
// pGzip stays null and callers fall back to the plain page. The result is returned even when the
// cache keeps another one.
CMetricsEndpoint::Rendered
CMetricsEndpoint::Render(const std::shared_ptr<const MetricsSnapshot>& snapshot, int format,
                         bool gzip) const
{
    // One rendering at a time: a scrape that comes while the render thread
    // makes its page waits for that page instead of making it again.
    std::lock_guard rendering(m_renderLock);
    Rendered rendered;
    {
        std::lock_guard guard(m_lock);
        rendered = m_rendered[static_cast<std::size_t>(format)];
    }
    if (rendered.pSource != snapshot || rendered.pPlain == nullptr) {
        rendered = {};
        rendered.pSource = snapshot;
        rendered.pPlain =
            std::make_shared<const std::string>(RenderMetrics(*snapshot, format == 1));
    }
    if (gzip && rendered.pGzip == nullptr) {
        auto packed = platform::httpserver::GzipCompress(*rendered.pPlain, 1);
        if (!packed.empty())
            rendered.pGzip = std::make_shared<const std::string>(std::move(packed));
    }
    std::lock_guard guard(m_lock);
    Rendered& cached = m_rendered[static_cast<std::size_t>(format)];
    // Never replace the rendering of a newer snapshot, nor one with gzip by
    // one without.
    const bool newer = cached.pSource == nullptr ||
                       (cached.pSource != snapshot && cached.pSource->takenMs <= snapshot->takenMs);
    // For the same snapshot the cache is replaced only while it lacks gzip.
    const bool more = cached.pSource == snapshot && cached.pGzip == nullptr;
    if (newer || more)
        cached = rendered;
    return rendered;
}

// No configured user means every request passes. A header equal to the last accepted one skips the
// PBKDF2 work. Otherwise the "Basic " scheme is matched without regard to case, the rest decoded,
// and the pair split at its first colon, so a password may contain colons.
bool CMetricsEndpoint::Authorized(const std::string& authorization) const
{
    std::string user, hash;
    {
        std::lock_guard guard(m_lock);
        if (m_settings.user.empty())
            return true;
        if (!m_strAccepted.empty() && authorization == m_strAccepted)
            return true;
        user = m_settings.user;
        hash = m_settings.passwordHash;
    }
    const std::string_view scheme = "Basic ";
    // A header that is only the scheme, or shorter, carries no credentials.
    if (authorization.size() <= scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), authorization.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return false;
    std::string pair;
    // Whatever the decoding leaves in pair must pass the user and password checks below to be
    // accepted.
    platform::Base64Decode(std::string_view(authorization).substr(scheme.size()), pair);
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos || pair.substr(0, colon) != user ||
        !PasswordMatches(pair.substr(colon + 1), hash))
        return false;
    std::lock_guard guard(m_lock);
    // Apply may have changed the settings while the lock was released; the header is remembered
    // only if the credentials checked are still the configured ones.
    if (m_settings.user == user && m_settings.passwordHash == hash)
        m_strAccepted = authorization;
    return true;
}

// Credentials are checked before the path, so any path without them gets 401. Demand is recorded
// before rendering so the render thread prepares this format and encoding for the snapshots that
// follow.
void CMetricsEndpoint::Serve(const platform::httpserver::Request& request,
                             platform::httpserver::Response& response) const
{
    if (!Authorized(request.authorization)) {
        response.status = 401;
        response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Talvane\"");
        response.body = "Authentication required.\n";
        return;
    }
    if (request.path != "/metrics") {
        response.status = 404;
        response.body = "Not found. The metrics are at /metrics.\n";
        return;
    }
    const bool openMetrics = AcceptsOpenMetrics(request.accept);
    const bool gzip = platform::httpserver::AcceptsGzip(request.acceptEncoding);
    const int format = openMetrics ? 1 : 0;
    const std::int64_t now = NowMs();
    std::shared_ptr<const MetricsSnapshot> snapshot;
    {
        std::lock_guard guard(m_lock);
        Demand& demand = m_demand[static_cast<std::size_t>(format)];
        demand.lastMs = now;
        if (gzip)
            demand.lastGzipMs = now;
        snapshot = m_pSnapshot;
    }
    response.contentType = openMetrics ? kOpenMetricsContentType : kTextFormatContentType;
    if (snapshot == nullptr) {
        // Nothing published yet: the program's own figures only.
        MetricsSnapshot empty;
        empty.takenMs = now;
        // With zero hosts only the program's own families are written; this page is not cached.
        response.body = RenderMetrics(empty, openMetrics);
        return;
    }
    // The cached string is handed to the response by shared pointer rather than copied.
    const Rendered rendered = Render(snapshot, format, gzip);
    if (gzip && rendered.pGzip != nullptr) {
        response.pSharedBody = rendered.pGzip;
        response.contentEncoding = "gzip";
    } else {
        response.pSharedBody = rendered.pPlain;
    }
}
