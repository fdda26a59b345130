/*
 * Picks the command-line mode from the first argument that names one and hands that mode the
 * arguments after it, writing to the standard streams. Arguments before that mode, and arguments
 * that name no mode, are passed over. --version, --help and --config handle their own arguments
 * here, and every other mode gets its own arguments as a list. With no mode found, or with
 * --config lacking its value, the usage text goes to standard error and the exit code is 2.
 */
#include "app/commandline.h"

#include "app/ackcommand.h"
#include "app/configcommand.h"
#include "app/createtablescommand.h"
#include "app/discovercommand.h"
#include "app/headless.h"
#include "app/listcommand.h"
#include "app/logcommand.h"
#include "app/probecommand.h"
#include "app/traceroutecommand.h"
#include "platform/version.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Shared by --help, which prints it to standard output, and by the fallback, which prints it to
// standard error.
void PrintUsage(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: talvane [SESSION.tvf | /i]\n"
                 "       talvane --headless [SESSION.tvf] [--for SECONDS]\n"
                 "       talvane --probe HOST [--source auto|local|snmp] [--count N]\n"
                 "       talvane --traceroute HOST [--max-hops N] [--timeout MS] [--probes N]\n"
                 "       talvane --list SESSION.tvf\n"
                 "       talvane --config 'KEY\\Value[=VALUE]'\n"
                 "       talvane --create-tables applog|report DSN\n"
                 "       talvane --discover [--for SECONDS] [--source NAME[,...]]\n"
                 "       talvane --log applog|report DSN [FILTERS] [--format F] [--delete]\n"
                 "       talvane --ack HOST [RESOURCE]\n"
                 "       talvane --snooze HOST 15m|1h|4h|tomorrow\n"
                 "       talvane --version\n"
                 "See man talvane and the manual (Help > Documentation, or\n"
                 "/usr/share/doc/talvane/manual/index.html).\n");
}

} // namespace

int RunCommandLine(int argc, char** argv)
{
    // The scan starts at 1 to skip the program's own path, and it stops at the first argument that
    // names a mode.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version" || arg == "-v") {
            std::printf("%s %s\n", kProductName, kProductVersion);
            return 0;
        }
        if (arg == "--config") {
            // A trailing --config without its value leaves the loop, so the usage text is printed
            // with exit code 2.
            if (i + 1 >= argc)
                break;
            // Only the next argument goes to the config command; anything after it is ignored.
            return RunConfigCommand(argv[i + 1], stdout, stderr);
        }
        if (arg == "--headless")
            return RunHeadless({argv + i + 1, argv + argc}, argv[0], stdout, stderr);
        if (arg == "--create-tables")
            return RunCreateTablesCommand({argv + i + 1, argv + argc}, stdout, stderr);
        if (arg == "--log")
            return RunLogCommand({argv + i + 1, argv + argc}, stdout, stderr, stdin);
        if (arg == "--list")
            return RunListCommand({argv + i + 1, argv + argc}, stdout, stderr);
        if (arg == "--discover")
            return RunDiscoverCommand({argv + i + 1, argv + argc}, stdout, stderr);
        if (arg == "--probe")
            return RunProbeCommand({argv + i + 1, argv + argc}, stdout, stderr);
        if (arg == "--traceroute")
            return RunTraceRouteCommand({argv + i + 1, argv + argc}, stdout, stderr);
        if (arg == "--ack")
            return RunAckCommand({argv + i + 1, argv + argc}, stdout, stderr);
        if (arg == "--snooze")
            return RunSnoozeCommand({argv + i + 1, argv + argc}, stdout, stderr);
        // Asking for help counts as success, unlike the fallback below, which exits with 2.
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        }
    }
    PrintUsage(stderr);
    return 2;
}
