/*
 * Carries out --discover. It parses --for and --source into DiscoverOptions and builds the named
 * discovery sources. It then runs a CNetworkScanner for the given number of seconds and prints one
 * snapshot of what it found. The snapshot is taken while the scanner still runs, and the scanner
 * is stopped before printing. An unknown source name, or any malformed option, prints the usage
 * text and exits with 2.
 */
#include "app/discovercommand.h"

#include "platform/discovery/networkscanner.h"

#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

namespace {

// Ten seconds is the default wait. An empty source list is passed to CreateSources as it is.
struct DiscoverOptions {
    int seconds = 10;
    std::vector<std::string> sources;
};

void PrintUsage(std::FILE* err)
{
    // The usage line lists the names the scanner offers, joined by '|'.
    std::string names;
    for (const std::string& name : discovery::AvailableSourceNames())
        names += (names.empty() ? "" : "|") + name;
    std::fprintf(err, "Usage: talvane --discover [--for SECONDS] [--source %s[,...]]\n",
                 names.c_str());
}

// Splits on commas and drops empty items, so "a,,b," gives a and b. A value of only commas gives
// an empty list, which ParseOptions rejects.
std::vector<std::string> SplitList(std::string_view text)
{
    std::vector<std::string> items;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        if (comma != 0)
            items.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

bool ParseOptions(const std::vector<std::string>& arguments, DiscoverOptions& options)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Every option takes a value, so an option left last on the line makes the arguments
        // malformed.
        if (i + 1 >= arguments.size())
            return false;
        // The value is consumed here, so the loop's own increment moves on to the next option.
        const std::string& value = arguments[++i];
        if (arg == "--for") {
            // The whole value must be digits within 0..86400, so "5s" or "-1" is refused. A
            // repeated --for or --source replaces the earlier value.
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), options.seconds);
            if (error != std::errc{} || end != value.data() + value.size() || options.seconds < 0 ||
                options.seconds > 86400)
                return false;
        } else if (arg == "--source") {
            options.sources = SplitList(value);
            if (options.sources.empty())
                return false;
        } else
            return false;
    }
    return true;
}

void PrintDomains(const std::vector<discovery::DomainView>& domains, std::FILE* out)
{
    // The output is tab-separated so that it can be split by column.
    std::fprintf(out, "Computer\tDomain/Workgroup\tWindows\tDescription\n");
    std::size_t computers = 0;
    for (const discovery::DomainView& domain : domains) {
        // A domain with no computers yet gets a placeholder line and adds nothing to the computer
        // count.
        if (domain.computers.empty())
            std::fprintf(out, "Searching...\t%s\t\t\n", domain.name.c_str());
        for (const discovery::ComputerInfo& computer : domain.computers) {
            std::fprintf(out, "%s\t%s\t%s\t%s\n", computer.name.c_str(), domain.name.c_str(),
                         computer.windowsText.c_str(), computer.description.c_str());
            ++computers;
        }
    }
    std::fprintf(out, "Domains/Workgroups: %zu\nComputers: %zu\n", domains.size(), computers);
}

} // namespace

int RunDiscoverCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err)
{
    DiscoverOptions options;
    if (!ParseOptions(arguments, options)) {
        PrintUsage(err);
        return 2;
    }
    std::vector<std::string> unknown;
    // Unknown names are collected rather than failing at once, but only the first is reported.
    auto source = discovery::CreateSources(options.sources, &unknown);
    if (!unknown.empty()) {
        std::fprintf(err, "Unknown discovery source '%s'.\n", unknown.front().c_str());
        PrintUsage(err);
        return 2;
    }
    discovery::CNetworkScanner scanner(std::move(source));
    scanner.Start();
    // This thread simply sleeps for the whole duration while the scanner works. With --for 0 the
    // snapshot follows Start at once.
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const std::vector<discovery::DomainView> domains = scanner.Snapshot();
    scanner.Stop();
    PrintDomains(domains, out);
    // Flushed so the listing is complete even when out is a pipe.
    std::fflush(out);
    return 0;
}
