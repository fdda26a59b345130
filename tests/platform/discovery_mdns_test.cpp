// DNS-SD / mDNS: host labels, HINFO data, system names and descriptions from
// announced services, the caps against a flood of services; and the source
// against avahi-daemon on the test LAN (scripts/services/discovery.sh):
// mdnspc1 with its HINFO record and SSH service, mdnspc2 with an SMB service.

#include "platform/discovery/mdnsrecords.h"
#include "platform/discovery/mdnssource.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace discovery;

namespace {

// HostLabel drops a trailing "local" label whatever its case and with or without the final dot.
// Other names keep everything but that dot, and ".local" is left as it is rather than becoming an
// empty label.
TEST(MdnsRecords, HostLabelsHinfoAndSystemNames)
{
    EXPECT_EQ(mdns::HostLabel("mdnspc1.local"), "mdnspc1");
    EXPECT_EQ(mdns::HostLabel("Studio.LOCAL."), "Studio");
    EXPECT_EQ(mdns::HostLabel("host.example.org."), "host.example.org");
    EXPECT_EQ(mdns::HostLabel(".local"), ".local");
    // A 300-character label is cut to kMaxNameLength.
    EXPECT_EQ(mdns::HostLabel(std::string(300, 'a') + ".local").size(), kMaxNameLength);

    struct Case {
        std::string data;
        bool ok;
        std::string os;
    };
    // HINFO data is two length-prefixed strings, CPU then OS, which must use up every byte: the
    // first case is 1 + 6 + 1 + 5 = 13 bytes. In the last case the OS bytes 0xFF, 0x01 and 'z'
    // come out as U+FFFD followed by 'z', because the control byte is dropped.
    const Case hinfo[] = {
        {std::string("\x06X86_64\x05LINUX", 13), true, "LINUX"},
        {std::string("\x00\x00", 2), true, ""},
        {std::string("\x06X86_64\x06LINUX", 13), false, ""},  // OS runs past the end
        {std::string("\x06X86_64\x05LINUXX", 14), false, ""}, // bytes left over
        {std::string("\x09X86", 4), false, ""},
        {std::string("\x01", 1), false, ""},
        {std::string("\x01x\x03\xff\x01z", 6), true, "\xEF\xBF\xBDz"},
    };
    for (const Case& c : hinfo) {
        std::string cpu, os;
        // ParseHinfo takes raw bytes. The case's data is printed on a mismatch, and the OS is
        // compared only when the data is accepted.
        EXPECT_EQ(mdns::ParseHinfo(reinterpret_cast<const unsigned char*>(c.data.data()),
                                   c.data.size(), cpu, os),
                  c.ok)
            << c.data;
        if (c.ok) {
            EXPECT_EQ(os, c.os);
        }
    }

    // A name written wholly in capitals keeps its first letter and lowers the rest, so "FREEBSD
    // 14" gives "Freebsd 14"; a name with any lower-case letter comes back unchanged.
    EXPECT_EQ(mdns::SystemNameOf("LINUX"), "Linux");
    EXPECT_EQ(mdns::SystemNameOf("FREEBSD 14"), "Freebsd 14");
    EXPECT_EQ(mdns::SystemNameOf("macOS"), "macOS");
    EXPECT_EQ(mdns::SystemNameOf("Linux"), "Linux");
}

TEST(MdnsRecords, OneComputerPerHostWithDescriptionAndSystem)
{
    // Each service is its type, instance name, host and os TXT value. The orphan has no host and
    // yields no computer. "PC1.local." is the same host as "pc1.local", and its later SSH name
    // does not replace "Build server". Workstation names, and a device-info name equal to the host
    // label, do not become descriptions.
    const std::vector<mdns::Service> services = {
        {"_workstation._tcp", "pc1 [aa:bb:cc:dd:ee:ff]", "pc1.local", ""},
        {"_ssh._tcp", "Build server", "pc1.local", ""},
        {"_device-info._tcp", "pc2", "pc2.local", ""},
        {"_workstation._tcp", "pc2 [00:11:22:33:44:55]", "pc2.local", ""},
        {"_smb._tcp", "Shared music", "Mac.local", "macOS"},
        {"_ssh._tcp", "Mac ssh", "Mac.local", ""},
        {"_ssh._tcp", "orphan", "", ""},
        {"_ssh._tcp", "same label", "PC1.local.", ""},
    };
    // The second argument maps hosts to HINFO OS strings; an empty one, as for Mac.local, lets the
    // TXT value through.
    const std::vector<ComputerInfo> computers =
        mdns::BuildComputers(services, {{"pc1.local", "LINUX"}, {"Mac.local", ""}});
    // Computers come back sorted by name, not in the order their services arrived.
    ASSERT_EQ(computers.size(), 3u);
    EXPECT_EQ(computers[0].name, "Mac");
    EXPECT_EQ(computers[0].description, "Shared music"); // SMB's name before SSH's
    EXPECT_EQ(computers[0].windowsText, "macOS");        // from the os TXT key
    EXPECT_EQ(computers[1].name, "pc1");
    EXPECT_EQ(computers[1].description, "Build server");
    EXPECT_EQ(computers[1].windowsText, "Linux"); // HINFO before TXT
    EXPECT_EQ(computers[2].name, "pc2");
    EXPECT_EQ(computers[2].description, ""); // only its own name announced
    EXPECT_EQ(computers[2].windowsText, "Unknown");
}

TEST(MdnsRecords, AFloodOfHostsIsCapped)
{
    std::vector<mdns::Service> services;
    for (int i = 0; i < 5000; ++i)
        services.push_back(
            {"_ssh._tcp", std::string(2000, 'd'), "h" + std::to_string(i) + ".local", ""});
    // Both caps hold: 5000 hosts are cut to kMaxComputers, and each 2000-character SSH name is cut
    // to kMaxTextLength.
    const std::vector<ComputerInfo> computers = mdns::BuildComputers(services, {});
    EXPECT_EQ(computers.size(), kMaxComputers);
    EXPECT_EQ(computers.front().description.size(), kMaxTextLength);
}

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable reads as empty, which the tests treat as the test service not running.
    return value != nullptr ? value : "";
}

TEST(MdnsSource, ListsTheAnnouncedHostsUnderLocal)
{
    ASSERT_FALSE(Env("DBUS_SYSTEM_BUS_ADDRESS").empty())
        << "the discovery test service is not running";
    CMdnsSource source;
    const std::atomic<bool> stop{false};
    std::vector<std::string> domains;
    ASSERT_EQ(source.ListDomains(domains, stop), DR_OK);
    EXPECT_EQ(domains, std::vector<std::string>{"local"});
    std::vector<ComputerInfo> computers;
    ASSERT_EQ(source.ListComputers("local", computers, stop), DR_OK);
    // mdnspc1 takes its system from HINFO and its description from SSH. mdnspc2 has no HINFO, so
    // it shows Unknown, and its description comes from its SMB service.
    ASSERT_EQ(computers.size(), 2u);
    EXPECT_EQ(computers[0].name, "mdnspc1");
    EXPECT_EQ(computers[0].windowsText, "Linux");
    EXPECT_EQ(computers[0].description, "Build server");
    EXPECT_EQ(computers[1].name, "mdnspc2");
    EXPECT_EQ(computers[1].windowsText, "Unknown");
    EXPECT_EQ(computers[1].description, "Scanner station");
    // Another domain still succeeds and leaves the vector empty, replacing the two entries it
    // held.
    ASSERT_EQ(source.ListComputers("WORKGROUP", computers, stop), DR_OK);
    EXPECT_TRUE(computers.empty());
}

// libdbus reads the bus address once per process: the case runs in a fresh
// child (death-test style "threadsafe" re-executes this test there).
TEST(MdnsSource, NoDaemonFails)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child points libdbus at a socket path that does not exist. It exits with 0 only when
    // ListDomains reports DR_FAILED and leaves the domains empty.
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvane-bus", 1);
            CMdnsSource source;
            const std::atomic<bool> stop{false};
            std::vector<std::string> domains;
            const int result = source.ListDomains(domains, stop);
            std::exit(result == DR_FAILED && domains.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
