// SMB browsing: what a listing keeps of the library's entries (type, names
// made safe, duplicates, the cap), and the source against nmbd and smbd, the
// master browser of workgroup TVGROUP on the test LAN.

#include "platform/discovery/smbsource.h"
#include "support/discoverylan.h"

#include <gtest/gtest.h>

using namespace discovery;

namespace {

// Filter keeps, in order, only entries of the asked type, dropping nameless ones and names already
// kept under any case. It replaces invalid UTF-8 with U+FFFD, removes control characters and cuts
// names and comments to their caps.
TEST(SmbListing, KeepsOneEntryPerNameOfTheAskedType)
{
    // Each entry is a type, a name and a comment.
    const std::vector<CSmbSource::Entry> entries = {
        {CSmbSource::kWorkgroup, "TVGROUP", "SMBSRV1"},
        {CSmbSource::kServer, "PC1", "First"},
        {CSmbSource::kServer, "pc1", "again"},
        {CSmbSource::kFileShare, "share", ""},
        {CSmbSource::kServer, "", "nameless"},
        {CSmbSource::kServer, "BAD\xFF\x01NAME", "comment\twith\xC3"},
        {CSmbSource::kServer, std::string(400, 'N'), std::string(5000, 'c')},
    };
    const std::vector<CSmbSource::Entry> servers =
        CSmbSource::Filter(entries, CSmbSource::kServer, 100);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].name, "PC1");
    EXPECT_EQ(servers[0].comment, "First");
    // The 0xFF byte becomes U+FFFD and 0x01 is dropped. In the comment the tab is dropped, and the
    // lone trailing 0xC3, a lead byte with nothing after it, becomes U+FFFD.
    EXPECT_EQ(servers[1].name, "BAD\xEF\xBF\xBDNAME");
    EXPECT_EQ(servers[1].comment, "commentwith\xEF\xBF\xBD");
    EXPECT_EQ(servers[2].name.size(), kMaxNameLength);
    EXPECT_EQ(servers[2].comment.size(), kMaxTextLength);

    // The third argument caps how many entries are kept.
    EXPECT_EQ(CSmbSource::Filter(entries, CSmbSource::kServer, 1).size(), 1u);
    const auto workgroups = CSmbSource::Filter(entries, CSmbSource::kWorkgroup, 100);
    ASSERT_EQ(workgroups.size(), 1u);
    EXPECT_EQ(workgroups[0].name, "TVGROUP");
}

TEST(SmbSource, ListsTheWorkgroupAndItsServersFromTheMasterBrowser)
{
    const std::string workgroup = DiscoveryEnv("TALVANE_SMB_WORKGROUP");
    ASSERT_FALSE(workgroup.empty()) << "the discovery test service is not running";
    ASSERT_TRUE(WaitForSmbBrowseList()) << "nmbd did not become master browser of " << workgroup;

    CSmbSource source;
    const std::atomic<bool> stop{false};
    std::vector<ComputerInfo> computers;
    // A workgroup this source has not listed costs no look-up.
    EXPECT_EQ(source.ListComputers(workgroup, computers, stop), DR_OK);
    EXPECT_TRUE(computers.empty());

    std::vector<std::string> domains;
    ASSERT_EQ(source.ListDomains(domains, stop), DR_OK);
    EXPECT_EQ(domains, std::vector<std::string>{workgroup});
    // After ListDomains, the same call now looks the workgroup up. Every server carries the
    // comment the test service configured and no system, and the names come in order.
    ASSERT_EQ(source.ListComputers(workgroup, computers, stop), DR_OK);
    std::vector<std::string> names;
    for (const ComputerInfo& computer : computers) {
        names.push_back(computer.name);
        EXPECT_EQ(computer.description, DiscoveryEnv("TALVANE_SMB_COMMENT"));
        EXPECT_EQ(computer.windowsText, "Unknown");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"SMBSRV1", "SMBSRV2", "SMBSRV3"}));
    // This ties the expected names to the servers the test service set up.
    EXPECT_EQ(DiscoveryEnv("TALVANE_SMB_SERVERS"), "SMBSRV1,SMBSRV2,SMBSRV3");

    const std::atomic<bool> stopped{true};
    // A stop flag that is already set makes the listing return DR_STOPPED.
    EXPECT_EQ(source.ListComputers(workgroup, computers, stopped), DR_STOPPED);
}

} // namespace
