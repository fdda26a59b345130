/*
 * Runs the --traceroute command and supplies the row texts and column titles that the Trace Route
 * window shares. RunTraceRouteCommand parses the options and starts a CTraceRoute whose event
 * callback sets a flag and signals a condition variable. The calling thread then polls the trace:
 * it prints the header once the target address is known, and each hop row in order once that hop's
 * name lookup has finished. It stops when the trace is done or the host fails to resolve.
 */
#include "app/traceroutecommand.h"

#include "app/commandtext.h"
#include "engine/collectorsettings.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using platform::CTraceHop;
using platform::CTraceRoute;
using platform::TraceOptions;

namespace {

constexpr const char* kUsage =
    "Usage: talvane --traceroute HOST [--max-hops N] [--timeout MS] [--probes N]\n";
constexpr const char* kTextUnresolved = "Failed to resolve IP address for host '%s'.\n";
// Minimum widths of the six columns; printf pads shorter cells but never cuts longer ones.
constexpr int kWidths[6] = {4, 32, 40, 8, 8, 8};

struct TraceCommandOptions {
    std::string host;
    TraceOptions trace;
};

// A value is consumed (the ++i below) only when its option matched and the number was in range; a
// missing or malformed value makes the option fall to the error branch. The host branch continues
// past the increment because a host takes no value.
bool ParseOptions(const std::vector<std::string>& arguments, TraceCommandOptions& options,
                  std::FILE* err)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        int value = 0;
        if (arg == "--max-hops" && hasValue && ParseNumber(arguments[i + 1], 1, 255, value)) {
            options.trace.m_nMaxHops = value;
        } else if (arg == "--timeout" && hasValue &&
                   ParseNumber(arguments[i + 1], 1, 600000, value)) {
            options.trace.m_nTimeout = static_cast<std::uint32_t>(value);
        } else if (arg == "--probes" && hasValue && ParseNumber(arguments[i + 1], 1, 10, value)) {
            options.trace.m_nProbes = value;
        } else if (!arg.empty() && arg[0] != '-' && options.host.empty()) {
            options.host = arg;
            continue;
        } else {
            std::fprintf(err, "talvane --traceroute: unexpected or malformed argument '%s'\n%s",
                         arg.c_str(), kUsage);
            return false;
        }
        ++i;
    }
    if (options.host.empty()) {
        std::fprintf(err, "talvane --traceroute: no host given\n%s", kUsage);
        return false;
    }
    return true;
}

void PrintRow(std::FILE* out, const std::array<std::string, 6>& cells)
{
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // The three time columns are right-aligned and the others left-aligned.
        const bool right = i >= 3;
        std::fprintf(out, right ? "%*s" : "%-*s", kWidths[i], cells[i].c_str());
        std::fputs(i + 1 < cells.size() ? " " : "\n", out);
    }
    // Flushed after each row, so hops appear while the trace is still running.
    std::fflush(out);
}

} // namespace

std::array<std::string, 6> TraceRowTexts(const CTraceHop& hop)
{
    const auto time = [&hop](std::uint32_t ms) {
        // A hop with an error shows "*" in all three time columns, whatever its times hold.
        return hop.m_nError != 0 ? std::string("*") : std::to_string(ms) + " ms";
    };
    return {std::to_string(hop.m_nHop), hop.m_strName,    hop.m_strAddress,
            time(hop.m_nMin),           time(hop.m_nAvg), time(hop.m_nMax)};
}

const std::array<const char*, 6>& TraceColumnTitles()
{
    static const std::array<const char*, 6> titles = {"Hop", "Host Name", "IP Address",
                                                      "Min", "Avg",       "Max"};
    return titles;
}

int RunTraceRouteCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err)
{
    TraceCommandOptions options;
    if (!ParseOptions(arguments, options, err))
        return 2;
    // Without ICMP sockets every hop reads "*": say why.
    if (!platform::IcmpEcho().IsLoaded())
        std::fprintf(err, "%s\n", platform::IcmpEcho().ModeText().c_str());
    std::mutex lock;
    std::condition_variable changed;
    bool unresolved = false;
    CTraceRoute trace(platform::IcmpEcho(), [] { ApplyThreadPriority(CollectorThreadPriority()); });
    // Records whether any event was TE_UNRESOLVED and wakes the waiting loop.
    const auto notify = [&](unsigned event, long) {
        const std::lock_guard<std::mutex> guard(lock);
        unresolved = unresolved || event == platform::TE_UNRESOLVED;
        changed.notify_all();
    };
    if (!trace.Start(options.host, notify, options.trace))
        return 1;
    std::size_t printed = 0;
    bool header = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            // Waking at least every 100 ms lets the loop poll IsDone and the hops even when no
            // event arrives.
            changed.wait_for(guard, std::chrono::milliseconds(100));
            if (unresolved)
                break;
        }
        // IsDone is read before GetHops, so hops read after the trace finished are complete before
        // the loop ends.
        const bool done = trace.IsDone();
        const std::vector<CTraceHop> hops = trace.GetHops();
        if (!header && !trace.GetTargetAddress().empty()) {
            std::fprintf(out, "Trace Route [%s] (%s)\n", options.host.c_str(),
                         trace.GetTargetAddress().c_str());
            std::array<std::string, 6> titles;
            std::copy(TraceColumnTitles().begin(), TraceColumnTitles().end(), titles.begin());
            PrintRow(out, titles);
            header = true;
        }
        // Stops at the first hop whose lookup is still pending, which keeps rows in hop order; the
        // rest print on a later pass.
        while (printed < hops.size() && !hops[printed].m_bLookup)
            PrintRow(out, TraceRowTexts(hops[printed++]));
        if (done)
            break;
    }
    if (unresolved) {
        std::fprintf(err, kTextUnresolved, options.host.c_str());
        return 1;
    }
    return 0;
}
