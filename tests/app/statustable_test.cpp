// The headless status table: columns as wide as their widest value, so no
// value is cut, and unknown values shown as "N/A".

#include "alerts/host.h"
#include "app/headless.h"
#include "platform/counters/counters.h"
#include "support/pdhtestaccess.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t U = counters::kUnknownValue;

// A host whose "All" values are set directly, as a round leaves them.
std::unique_ptr<CHost> MakeHost(const std::string& name, std::uint64_t load, std::uint64_t memUsed,
                                std::uint64_t receive, std::uint64_t link)
{
    auto host = std::make_unique<CHost>();
    host->Setup(name, "", "", false);
    CRoundSnapshot round;
    round.m_aCpuLoad = {load};
    round.m_nMemUsed = memUsed;
    round.m_nPagefile = 3;
    round.m_aDiskFreeMB = {2048};
    round.m_aDiskFreePercent = {41};
    round.m_aNetReceive = {receive};
    round.m_aNetSend = {receive};
    round.m_aNetLink = {link};
    host->PublishSnapshot(std::move(round));
    CPDHTestAccess::DataAvailable(*host) = true;
    return host;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(StatusTable, ValuesAreNeverCutAndColumnsStayAligned)
{
    // 11.4 MB/s on a 100 Mbps link is 95 %: "11.4 MB/s (95%)" is wider than
    // the Receive column's 12 characters. The second host's source has no
    // load and no memory value; the third has a name longer than 24.
    const auto fast = MakeHost("fast", 12, 1ull << 30, 11953766, 100000000);
    const auto agent = MakeHost("agent", U, U, 100, U);
    const auto named =
        MakeHost("a-host-name-longer-than-24-characters", 5, 1ull << 20, 0, 1000000000);
    auto idle = std::make_unique<CHost>();
    idle->Setup("idle", "", "", false);
    const std::vector<CHost*> hosts = {fast.get(), agent.get(), named.get(), idle.get()};

    const std::vector<std::string> lines = Lines(FormatStatusTable(hosts, false, "stamp"));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "--- stamp ---");

    // Each row: the texts of its cells, in order.
    const std::vector<std::vector<std::string>> cells = {
        {"Host", "Load", "Used", "Pagefile", "Free", "Receive", "Send"},
        {"fast", "12 %", "1.00 GB", "3 %", "2.00 GB (41%)", "11.4 MB/s (95%)", "11.4 MB/s (95%)"},
        {"agent", "N/A", "N/A", "3 %", "2.00 GB (41%)", "100 B/s (N/A)", "100 B/s (N/A)"},
        {"a-host-name-longer-than-24-characters", "5 %", "1.00 MB", "3 %", "2.00 GB (41%)",
         "0 B/s (0%)", "0 B/s (0%)"},
    };
    // Every cell starts where its header does, whole.
    std::vector<std::size_t> starts;
    for (const std::string& header : cells[0])
        starts.push_back(lines[1].find(header));
    for (std::size_t r = 0; r < cells.size(); ++r) {
        const std::string& line = lines[1 + r];
        SCOPED_TRACE(line);
        for (std::size_t c = 0; c < cells[r].size(); ++c) {
            EXPECT_EQ(line.compare(starts[c], cells[r][c].size(), cells[r][c]), 0)
                << "cell " << c << " of row " << r;
            if (c > 0) {
                EXPECT_EQ(line[starts[c] - 1], ' ') << "cell " << c << " of row " << r;
            }
        }
        EXPECT_EQ(line.size(), starts.back() + cells[r].back().size());
    }
    // The narrowest columns stay as they were: Host 24, Load 7.
    EXPECT_EQ(starts[2] - starts[1], 8u);
    EXPECT_EQ(lines[5], "idle" + std::string(starts[1] - 4, ' ') + "Disconnected...");
}

TEST(StatusTable, WithoutHosts)
{
    EXPECT_EQ(FormatStatusTable({}, false, "t"),
              "--- t ---\nHost                     Load    Used        Pagefile  Free             "
              "Receive      Send\n(no hosts)\n");
}
