/*
 * Runs the --probe command: it parses the arguments, loads the settings and hands them to the
 * engine, then sets up one CPDH collector and starts its monitoring thread. The collector's host
 * status messages reach CProbeSink, installed as the message sink, which queues them across
 * threads. The calling thread takes them one at a time and prints a status line for each, the
 * system facts when querying starts and one table per sampling round. After the requested number
 * of rounds it asks the collector to stop, and it ends on the disconnect that follows or earlier
 * on a failure.
 */
#include "app/probecommand.h"

#include "app/commandtext.h"
#include "engine/collectorsettings.h"
#include "engine/pdh.h"
#include "engine/reasons.h"
#include "platform/counters/counters.h"
#include "platform/messages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace {

// Written to err after any parse error, below the specific message.
void PrintUsage(std::FILE* err)
{
    std::fprintf(err, "Usage: talvane --probe HOST [--source auto|local|snmp] [--count N] "
                      "[--column 0-11]\n");
}

// Receives the collector's status messages in place of a main window.
class CProbeSink final : public platform::IMessageSink {
public:
    // Only statuses carrying this host's id are kept, so messages for other collectors are
    // dropped.
    explicit CProbeSink(std::uint64_t hostId) : m_nHostId(hostId) {}

    // Each matching status is appended under the lock and any thread waiting in Next is woken, so
    // statuses come out in the order they were posted.
    void Post(const platform::AppMessage& message) override
    {
        if (message.id != WM_HOSTSTATUS || message.lParam != m_nHostId)
            return;
        std::lock_guard guard(m_lock);
        m_statuses.push_back(static_cast<HostStatus>(message.wParam));
        m_signal.notify_all();
    }
    // Send is handled like Post: the status is queued and the call returns without waiting for the
    // reader.
    void Send(const platform::AppMessage& message) override { Post(message); }

    // Blocks without a timeout until a status is queued, then removes the oldest one; the probe
    // loop leaves only after HS_FAILED or HS_DISCONNECTED, so it waits until one of them arrives.
    HostStatus Next()
    {
        std::unique_lock guard(m_lock);
        m_signal.wait(guard, [this] { return !m_statuses.empty(); });
        const HostStatus status = m_statuses.front();
        m_statuses.pop_front();
        return status;
    }

private:
    const std::uint64_t m_nHostId;
    std::mutex m_lock;
    std::condition_variable m_signal;
    // FIFO of statuses not yet read, shared between Post and Next and guarded by m_lock.
    std::deque<HostStatus> m_statuses;
};

struct ProbeOptions {
    std::string host;
    counters::Source source = counters::Source::Automatic;
    int count = 1;
    int column = 0;
};

// A flag given as the last argument has no value and falls through to the unexpected-argument
// branch. The first bare word becomes the host and any further one is rejected, while a repeated
// flag keeps its last value. For example "web1 --count 3" gives host web1, three rounds and column
// 0.
bool ParseOptions(const std::vector<std::string>& arguments, ProbeOptions& options, std::FILE* err)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (arg == "--source" && hasValue) {
            const std::string& value = arguments[++i];
            if (value == "auto")
                options.source = counters::Source::Automatic;
            else if (value == "local")
                options.source = counters::Source::Local;
            else if (value == "snmp")
                options.source = counters::Source::Snmp;
            else {
                std::fprintf(err, "talvane --probe: unknown source '%s'\n", value.c_str());
                return false;
            }
        } else if (arg == "--count" && hasValue) {
            if (!ParseNumber(arguments[++i], 1, 100000, options.count)) {
                std::fprintf(err, "talvane --probe: --count needs a number from 1\n");
                return false;
            }
        } else if (arg == "--column" && hasValue) {
            if (!ParseNumber(arguments[++i], 0, kProcessColumnCount - 1, options.column)) {
                std::fprintf(err, "talvane --probe: --column needs a position from 0 to 11\n");
                return false;
            }
        } else if (!arg.empty() && arg[0] != '-' && options.host.empty()) {
            options.host = arg;
        } else {
            std::fprintf(err, "talvane --probe: unexpected argument '%s'\n", arg.c_str());
            return false;
        }
    }
    if (options.host.empty()) {
        std::fprintf(err, "talvane --probe: no host given\n");
        return false;
    }
    return true;
}

const char* SourceName(counters::Source source)
{
    switch (source) {
    case counters::Source::Local:
        return "local";
    case counters::Source::Snmp:
        return "snmp";
    default:
        return "auto";
    }
}

// Prints the rows of one table, every column padded to its widest cell but
// the last.
void PrintTable(std::FILE* out, const std::vector<std::vector<std::string>>& rows,
                const char* indent)
{
    // The first pass takes each column's widest cell over all rows, header included, so rows of
    // different lengths still line up. Each cell but a row's last gets its width plus two spaces:
    // with "Name" and "Installed" in column 0 the width is 9, so "Name" is followed by 7 spaces.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows) {
        std::string line = indent;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size())
                line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        // Drops padding left behind when a row ends in empty cells.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::fprintf(out, "%s\n", line.c_str());
    }
}

// Instance display names of the resource a counter type belongs to; one
// empty name for the host-wide counters.
std::vector<std::string> InstancesOf(const CPDH& host, CounterType type)
{
    switch (type) {
    case CT_LOAD:
        return host.GetCPUNames();
    case CT_READ:
    case CT_WRITE:
    case CT_FREE:
        return host.GetDiskNames();
    case CT_RECEIVE:
    case CT_SEND:
    case CT_LINK:
        return host.GetNetNames();
    default:
        return {std::string()};
    }
}

void PrintSystem(std::FILE* out, const CPDH& host)
{
    std::fprintf(out, "\nSystem of %s (%s)\n", host.GetHostName().c_str(),
                 host.GetAddress().c_str());
    PrintTable(out,
               {{"Name", host.GetOsName()},
                {"Version", host.GetOsVersion()},
                {"Installed", host.GetInstallDate()},
                {"BIOS", host.GetBiosDate()}},
               "  ");
}

void PrintRound(std::FILE* out, const CPDH& host, int round, int count, int column)
{
    // Holding the shared_ptr keeps this round's snapshot alive while it is printed, so all values
    // come from the same object.
    const std::shared_ptr<const CRoundSnapshot> snapshot = host.GetSnapshot();
    const CRoundSnapshot& values = *snapshot;
    std::fprintf(out, "\nRound %d of %d - %s\n", round, count,
                 values.GetAveragePeriodText().c_str());
    std::vector<std::vector<std::string>> rows = {{"Display", "Instance", "Current", "Average"}};
    // An SNMP agent's per-processor loads are its own averages over the last
    // minute (the total comes from its raw tick counters).
    const counters::Source source = host.GetCounterSource();
    // Counts as SNMP when the source is set to SNMP, or when it is anything but Local and the
    // address is not local.
    const bool snmp =
        source == counters::Source::Snmp ||
        (source != counters::Source::Local && !counters::IsLocalAddress(host.GetAddress()));
    for (int t = 0; t < kCounterTypeCount; ++t) {
        const auto type = static_cast<CounterType>(t);
        const std::vector<std::string> instances = InstancesOf(host, type);
        for (std::size_t i = 0; i < instances.size(); ++i) {
            const int position = static_cast<int>(i);
            // Instance 0 of the load is the total, so only the later instances get the one-minute
            // note.
            const bool minuteAverage = snmp && type == CT_LOAD && i > 0;
            // The counter's label appears only on its first instance row; host-wide counters have
            // a single instance with an empty name.
            rows.push_back({i == 0 ? GetCounterTypeLabel(t) : "",
                            minuteAverage ? instances[i] + " (1-minute average)" : instances[i],
                            values.GetCurrentText(type, position),
                            values.GetAverageText(type, position)});
        }
    }
    PrintTable(out, rows, "  ");
    std::fprintf(out, "\n");
    PrintTable(out, {{"Up time", values.GetUptimeText()}, {"Boot time", values.GetBootTimeText()}},
               "  ");

    // One row per process name, with the value of the column chosen by --column, which was also
    // handed to the collector through SetCounterIndex.
    const std::vector<std::string>& names = values.m_aProcessNames;
    std::fprintf(out, "\n  Processes: %zu, column \"%s\"\n", names.size(),
                 kProcessColumns[column].m_pszLabel);
    std::vector<std::vector<std::string>> processRows = {{"Name", "Value"}};
    for (std::size_t i = 0; i < names.size(); ++i)
        processRows.push_back({names[i], values.GetProcessValueText(static_cast<int>(i))});
    PrintTable(out, processRows, "    ");
}

} // namespace

// Each value is bounded before use: the query interval to 1 to 3600, the SNMP port to at most
// 65535, the timeout to at most 600000 and the retries to at most 100. Capping the unsigned values
// first keeps the int casts from overflowing, so a stored port of 70000 becomes 65535.
void ApplyEngineSettings(const AppSettingsData& settings)
{
    CollectorSettings collector;
    collector.m_nQueryInterval = std::clamp<std::uint32_t>(settings.m_nQueryInterval, 1, 3600);
    collector.m_nThreadPriority = settings.m_nThreadPriority;
    collector.m_bIgnoreMinorErrors = settings.m_bIgnoreMinorErrors != 0;
    collector.m_nLoggingLevel = settings.m_nLoggingLevel;
    SetCollectorSettings(collector);

    counters::SnmpSettings snmp;
    snmp.community = settings.m_strSnmpCommunity;
    snmp.port = static_cast<int>(std::min<std::uint32_t>(settings.m_nSnmpPort, 65535));
    snmp.timeoutMs = static_cast<int>(std::min<std::uint32_t>(settings.m_nSnmpTimeout, 600000));
    snmp.retries = static_cast<int>(std::min<std::uint32_t>(settings.m_nSnmpRetries, 100));
    counters::SetSnmpSettings(snmp);
}

// Returns 2 for malformed arguments after printing the usage, 1 when the host failed or stopped
// before all rounds were seen, and 0 otherwise.
int RunProbeCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err)
{
    ProbeOptions options;
    if (!ParseOptions(arguments, options, err)) {
        PrintUsage(err);
        return 2;
    }
    AppSettings().Load();
    ApplyEngineSettings(AppSettings().Get());

    // The collector outlives the sink's installation: it is destroyed only
    // after its run has ended (the last status received).
    CPDH host;
    host.Setup(options.host, "", "", false);
    host.SetCounterSource(options.source);
    host.SetReconnectDelay(0);
    host.SetCounterIndex(kProcessColumns[options.column].m_nCounterIndex);
    host.EnableProcessList(true);

    CProbeSink sink(host.GetHostId());
    // Installed before StartThread so that no status of the run is missed.
    platform::SetMessageSink(&sink);
    const auto start = std::chrono::steady_clock::now();
    // Seconds since the probe started, printed as the bracketed prefix of each status line.
    const auto stamp = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return std::chrono::duration<double>(elapsed).count();
    };

    std::fprintf(out, "Probing %s (source %s, %d round%s)\n", options.host.c_str(),
                 SourceName(options.source), options.count, options.count == 1 ? "" : "s");
    std::fflush(out);
    host.StartThread(CM_MONITOR);

    int rounds = 0;
    int exitCode = 0;
    for (;;) {
        const HostStatus status = sink.Next();
        if (status == HS_FAILED) {
            // Reconnecting is off: the run is over.
            std::string text = GetFailureText(host.GetRunFailure(), host.GetHostName());
            if (text.empty())
                text = "Host '" + host.GetHostName() + "' failed.";
            std::fprintf(out, "[%7.3f s] %s%s\n", stamp(), text.c_str(),
                         reasons::Tail(reasons::LastReason(host.m_log)).c_str());
            exitCode = 1;
            break;
        }
        const std::string line = GetHostStatusText(status, host.GetHostName());
        if (!line.empty())
            std::fprintf(out, "[%7.3f s] %s\n", stamp(), line.c_str());
        // The address line is printed only when the host name and the address differ, for example
        // after a name was resolved.
        if (status == HS_INITIALIZED && host.GetHostName() != host.GetAddress())
            std::fprintf(out, "            address %s\n", host.GetAddress().c_str());
        if (status == HS_QUERYING)
            PrintSystem(out, host);
        if (status == HS_PROCESSES_AVAILABLE) {
            ++rounds;
            PrintRound(out, host, rounds, options.count, options.column);
            // Stopping is requested once, after the last wanted round; the loop keeps reading
            // until the HS_DISCONNECTED that ends the run.
            if (rounds == options.count) {
                std::fprintf(out, "\n");
                host.RequestStop(false);
            }
        }
        if (status == HS_DISCONNECTED) {
            // A disconnect before the requested rounds, such as after 1 of 3, counts as a failure
            // with exit code 1.
            if (rounds < options.count) {
                std::fprintf(err, "Host '%s' stopped after %d of %d rounds.\n",
                             host.GetHostName().c_str(), rounds, options.count);
                exitCode = 1;
            }
            break;
        }
        std::fflush(out);
    }
    std::fflush(out);
    // Unset before returning, because the sink is a local that is destroyed when this function
    // exits.
    platform::SetMessageSink(nullptr);
    return exitCode;
}
