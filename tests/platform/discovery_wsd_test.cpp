// WS-Discovery: the messages devices send us parsed by local name whatever
// their prefixes, the metadata's computer entry, the guards against hostile
// devices (size caps, foreign transport addresses, endless or silent HTTP
// peers), and the source against wsdd announcing a computer on the test LAN.

#include "platform/discovery/httppost.h"
#include "platform/discovery/wsdiscovery.h"
#include "platform/discovery/wsdmessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace discovery;

namespace {

// Envelope builds a SOAP 1.2 envelope whose Envelope, Header and Body elements carry the given
// prefix, or none when it is empty, while the addressing elements keep the literal prefix "a:".
// Tests can therefore vary prefixes and show that parsing goes by local name. MessageID is always
// "urn:uuid:reply-1", and RelatesTo defaults to the probe ID the tests expect back. Example:
// prefix "soap" gives "<soap:Envelope xmlns:soap=...>", and prefix "" gives "<Envelope
// xmlns=...>".
std::string Envelope(const std::string& prefix, const std::string& action, const std::string& body,
                     const std::string& relatesTo = "urn:uuid:probe-1")
{
    // s is the prefix with its colon, so an empty prefix leaves bare element names rather than
    // ones starting with ":".
    const std::string s = prefix.empty() ? "" : prefix + ":";
    return "<?xml version=\"1.0\"?><" + s + "Envelope xmlns" +
           (prefix.empty() ? "" : ":" + prefix) + "=\"http://www.w3.org/2003/05/soap-envelope\"><" +
           s + "Header><a:Action>" + action +
           "</a:Action><a:MessageID>urn:uuid:reply-1</a:MessageID><a:RelatesTo>" + relatesTo +
           "</a:RelatesTo></" + s + "Header><" + s + "Body>" + body + "</" + s + "Body></" + s +
           "Envelope>";
}

// Actions are this namespace followed by "/ProbeMatches", "/ResolveMatches" or "/Hello". The last
// check of the next test shows that the same last word under another namespace does not count.
const std::string kDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";

// The four envelopes use the prefixes "soap", none and "s", with body elements under other
// prefixes again, and each still parses to its kind. The first one also shows three things:
// Address text is trimmed (" urn:uuid:two " becomes "urn:uuid:two"), a match without XAddrs gets
// an empty list, and XAddrs is split on runs of whitespace, keeping a bracketed IPv6 zone such as
// "%eth0" inside its URL.
TEST(WsdMessage, ProbeMatchesResolveMatchesAndHelloWhateverThePrefixes)
{
    const std::string two =
        "<d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:one</a:Address>"
        "</a:EndpointReference><d:Types>wsdp:Device pub:Computer</d:Types></d:ProbeMatch>"
        "<d:ProbeMatch><a:EndpointReference><a:Address> urn:uuid:two </a:Address>"
        "</a:EndpointReference><d:XAddrs>http://10.0.0.2:5357/x  http://[fe80::1%eth0]:5357/x"
        "</d:XAddrs></d:ProbeMatch></d:ProbeMatches>";
    // One Message is reused for every parse. The ResolveMatches parse reports 1 match after the 2
    // before it, which shows that each parse replaces the previous matches rather than appending
    // to them.
    wsd::Message message;
    ASSERT_TRUE(wsd::ParseMessage(Envelope("soap", kDiscovery + "/ProbeMatches", two), message));
    EXPECT_EQ(message.kind, wsd::MessageKind::PROBE_MATCHES);
    EXPECT_EQ(message.relatesTo, "urn:uuid:probe-1");
    ASSERT_EQ(message.matches.size(), 2u);
    EXPECT_EQ(message.matches[0].endpoint, "urn:uuid:one");
    EXPECT_EQ(message.matches[0].types, "wsdp:Device pub:Computer");
    EXPECT_TRUE(message.matches[0].xaddrs.empty());
    EXPECT_EQ(message.matches[1].endpoint, "urn:uuid:two");
    // The two spaces between the URLs give two entries, not an empty third one.
    EXPECT_EQ(message.matches[1].xaddrs,
              (std::vector<std::string>{"http://10.0.0.2:5357/x", "http://[fe80::1%eth0]:5357/x"}));

    const std::string resolve =
        "<ResolveMatches><ResolveMatch><EndpointReference><Address>urn:uuid:r"
        "</Address></EndpointReference><XAddrs>http://10.0.0.3/</XAddrs>"
        "</ResolveMatch></ResolveMatches>";
    ASSERT_TRUE(wsd::ParseMessage(Envelope("", kDiscovery + "/ResolveMatches", resolve), message));
    EXPECT_EQ(message.kind, wsd::MessageKind::RESOLVE_MATCHES);
    ASSERT_EQ(message.matches.size(), 1u);
    EXPECT_EQ(message.matches[0].xaddrs, std::vector<std::string>{"http://10.0.0.3/"});

    // A Hello carries one endpoint reference, and it is stored as a single entry in matches, just
    // as a probe match would be.
    const std::string hello = "<x:Hello><a:EndpointReference><a:Address>urn:uuid:h</a:Address>"
                              "</a:EndpointReference></x:Hello>";
    ASSERT_TRUE(wsd::ParseMessage(Envelope("s", kDiscovery + "/Hello", hello), message));
    EXPECT_EQ(message.kind, wsd::MessageKind::HELLO);
    ASSERT_EQ(message.matches.size(), 1u);

    // An action of another namespace is not ours, whatever its last word.
    ASSERT_TRUE(wsd::ParseMessage(Envelope("s", "http://example.org/ProbeMatches", two), message));
    // The parse itself succeeds here: an unknown action is reported as OTHER, not refused as
    // malformed.
    EXPECT_EQ(message.kind, wsd::MessageKind::OTHER);
}

// Each of these is refused: empty text, mismatched tags, text that is not XML, and an envelope
// with an empty Body but no Header or action.
TEST(WsdMessage, MalformedAndOversizedMessagesAreRefused)
{
    wsd::Message message;
    for (const std::string& bad :
         {std::string(""), std::string("<a><b></a>"), std::string("not xml"),
          std::string("<Envelope><Body/></Envelope>")})
        EXPECT_FALSE(wsd::ParseMessage(bad, message)) << bad;

    // A thousand matches with addresses "urn:uuid:0" to "urn:uuid:999" push the envelope past
    // kMaxDatagram. The whole message is then refused rather than cut down.
    std::string many = "<d:ProbeMatches>";
    for (int i = 0; i < 1000; ++i)
        many += "<d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:" + std::to_string(i) +
                "</a:Address></a:EndpointReference></d:ProbeMatch>";
    many += "</d:ProbeMatches>";
    const std::string big = Envelope("s", kDiscovery + "/ProbeMatches", many);
    // This guard keeps the check meaningful: if kMaxDatagram grew beyond this text, the refusal
    // below would prove nothing.
    ASSERT_GT(big.size(), wsd::kMaxDatagram);
    EXPECT_FALSE(wsd::ParseMessage(big, message));

    // Two hundred matches with short addresses "u0" to "u199" stay under the datagram cap but
    // exceed kMaxMatchesPerMessage. The parse still succeeds and keeps exactly
    // kMaxMatchesPerMessage entries, which requires that constant to be below 200.
    std::string fits = "<d:ProbeMatches>";
    for (int i = 0; i < 200; ++i)
        fits += "<d:ProbeMatch><a:EndpointReference><a:Address>u" + std::to_string(i) +
                "</a:Address></a:EndpointReference></d:ProbeMatch>";
    ASSERT_TRUE(wsd::ParseMessage(
        Envelope("s", kDiscovery + "/ProbeMatches", fits + "</d:ProbeMatches>"), message));
    EXPECT_EQ(message.matches.size(), wsd::kMaxMatchesPerMessage);
}

// MetadataWith wraps a GetResponse with three metadata sections. The first is a device whose
// friendly name ends in a byte that starts no valid UTF-8 sequence. The second is a model with
// manufacturer "M" and model "N". The third is a host of type pub:Computer whose computer element
// is the given text, which may be empty.
std::string MetadataWith(const std::string& computer)
{
    return Envelope("soap", "http://schemas.xmlsoap.org/ws/2004/09/transfer/GetResponse",
                    "<wsx:Metadata><wsx:MetadataSection><wsdp:ThisDevice><wsdp:FriendlyName>"
                    "Desk \xC3\xA9 \xFF</wsdp:FriendlyName></wsdp:ThisDevice></wsx:MetadataSection>"
                    "<wsx:MetadataSection><wsdp:ThisModel><wsdp:Manufacturer>M</wsdp:Manufacturer>"
                    "<wsdp:ModelName>N</wsdp:ModelName></wsdp:ThisModel></wsx:MetadataSection>"
                    "<wsx:MetadataSection><wsdp:Relationship><wsdp:Host><wsdp:Types>pub:Computer"
                    "</wsdp:Types>" +
                        computer +
                        "</wsdp:Host></wsdp:Relationship></wsx:MetadataSection></wsx:Metadata>");
}

// Only "name/Workgroup:X" and "name/Domain:X" with both name and X non-empty are accepted, and the
// Domain form also sets isDomainMember. A bare name, an empty name, an empty group or another kind
// such as "Printer" leaves isComputer false and the name and domain empty. ParseMetadata still
// returns true for every case, including no computer element at all.
TEST(WsdMessage, ComputerEntryOfTheMetadata)
{
    struct Case {
        std::string entry;
        bool isComputer;
        bool domainMember;
        std::string name, domain;
    };
    const Case cases[] = {
        {"<pub:Computer>PC1/Workgroup:WORKGROUP</pub:Computer>", true, false, "PC1", "WORKGROUP"},
        {"<pub:Computer>pc2/Domain:corp.example</pub:Computer>", true, true, "pc2", "corp.example"},
        {"<pub:Computer>PC3</pub:Computer>", false, false, "", ""},
        {"<pub:Computer>/Workgroup:W</pub:Computer>", false, false, "", ""},
        {"<pub:Computer>PC4/Workgroup:</pub:Computer>", false, false, "", ""},
        {"<pub:Computer>PC5/Printer:W</pub:Computer>", false, false, "", ""},
        {"", false, false, "", ""},
    };
    for (const Case& c : cases) {
        wsd::Metadata metadata;
        ASSERT_TRUE(wsd::ParseMetadata(MetadataWith(c.entry), metadata)) << c.entry;
        EXPECT_EQ(metadata.isComputer, c.isComputer) << c.entry;
        EXPECT_EQ(metadata.isDomainMember, c.domainMember) << c.entry;
        EXPECT_EQ(metadata.computerName, c.name) << c.entry;
        EXPECT_EQ(metadata.domain, c.domain) << c.entry;
        // Invalid UTF-8 from the device never reaches the window.
        EXPECT_EQ(metadata.friendlyName, "Desk \xC3\xA9 \xEF\xBF\xBD");
        EXPECT_EQ(metadata.manufacturer, "M");
    }
}

TEST(WsdMessage, TransportAddresses)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        unsigned port;
        const char* path;
    };
    const Case cases[] = {
        {"http://10.1.2.3:5357/abc", true, "10.1.2.3", 5357, "/abc"},
        {"http://10.1.2.3", true, "10.1.2.3", 80, "/"},
        {"http://[fe80::1%eth0]:5357/x", true, "fe80::1%eth0", 5357, "/x"},
        {"https://10.1.2.3/", false, "", 0, ""},
        {"http://printer.local:5357/", false, "", 0, ""},
        {"http://user@10.1.2.3/", false, "", 0, ""},
        {"http://10.1.2.3:0/", false, "", 0, ""},
        {"http://10.1.2.3:70000/", false, "", 0, ""},
        {"http://10.1.2.3:53a/", false, "", 0, ""},
        {"http://[::1/", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        wsd::HttpUrl url;
        // ASSERT stops at the first wrong verdict, so a wrongly accepted URL is never compared
        // with the empty fields of a refused case.
        ASSERT_EQ(wsd::ParseHttpUrl(c.url, url), c.ok) << c.url;
        if (!c.ok)
            continue;
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
    }
}

// SanitizePeerText drops control characters, including tab, newline and DEL. It replaces every
// byte of an invalid sequence with one replacement sequence: two bytes give two, three give three,
// four give four. It then cuts the result to at most max bytes without splitting a character.
// Example: "ab" followed by a two-byte character at max 3 gives "ab", because 2 + 2 bytes would
// exceed 3. A 5000-byte run cut at 255 keeps exactly 255.
TEST(WsdMessage, PeerTextIsValidUtf8WithoutControlsAndCutAtACharacter)
{
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"plain", 100, "plain"},
        {"a\tb\nc\x7f", 100, "abc"},
        {"\xC0\xAF", 100, "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong '/'
        {"\xED\xA0\x80", 100, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF4\x90\x80\x80", 100, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ab\xC3\xA9", 3, "ab"}, // a two-byte character is not split
        {std::string(5000, 'x'), 255, std::string(255, 'x')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SanitizePeerText(c.in, c.max), c.out);
}

// Header names and values are matched without regard to case ("transfer-encoding: Chunked"), and
// chunks are joined: "3\r\n<a/" plus "1\r\n>" gives "<a/>". The following are refused: a chunk
// size larger than the data after it, a size that is not hex, a status line not starting with
// HTTP, a two-digit status, and headers with no blank line ending them.
TEST(HttpReply, PlainAndChunkedBodies)
{
    HttpResponse response;
    ASSERT_TRUE(ParseHttpReply("HTTP/1.0 200 OK\r\nContent-Type: x\r\n\r\n<a/>", response));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "<a/>");
    ASSERT_TRUE(ParseHttpReply("HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3\r\n<a/\r\n"
                               "1\r\n>\r\n0\r\n\r\n",
                               response));
    EXPECT_EQ(response.body, "<a/>");
    for (const char* bad : {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\nab",
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                            "SSH-2.0\r\n\r\n", "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n"})
        EXPECT_FALSE(ParseHttpReply(bad, response)) << bad;
}

// A TCP peer on loopback that accepts one connection and runs `serve` on it.
class CTcpPeer {
public:
    // The listener is bound to loopback with port 0, so the system picks a free port, and
    // getsockname reads that port back for Port(). A single thread accepts exactly one connection
    // and hands it to serve along with the done flag. serve must return once done is set, or the
    // destructor's join never returns.
    template <class F> explicit CTcpPeer(F serve)
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listen, 1);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
        // serve is copied into the lambda, so a temporary callable passed to the constructor
        // outlives the constructor call.
        m_thread = std::thread([this, serve] {
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd >= 0) {
                serve(fd, m_bDone);
                close(fd);
            }
        });
    }
    // The order matters. done is raised first so a running serve loop ends. Shutting the listening
    // socket down wakes a thread still blocked in accept, so it returns without serving. The
    // socket is closed only after join, once the thread can no longer use it.
    ~CTcpPeer()
    {
        m_bDone = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    std::uint16_t Port() const { return m_nPort; }

private:
    int m_listen = -1;
    std::uint16_t m_nPort = 0;
    // Written by the destructor and read by serve on the other thread, hence atomic.
    std::atomic<bool> m_bDone{false};
    std::thread m_thread;
};

// HttpPost takes a reply cap (4096 here), a timeout and a flag, and reports the outcome as a
// number. It gives -4 when the reply passes the cap, -3 when the timeout passes in silence, and -6
// when the flag it is given is already true. The flag named running stays false for the first two
// requests, so only the cap or the clock can end them.
TEST(HttpPost, EndlessSilentAndStoppedPeersAreBounded)
{
    const std::atomic<bool> running{false};
    {
        // Sends without end: the reply is cut at the cap, memory stays bounded.
        CTcpPeer peer([](int fd, const std::atomic<bool>& done) {
            // Every send repeats the status line and 64 KiB of 'x', so the first send alone passes
            // the 4096-byte cap. The loop ends when done is set or when send fails after the
            // client closes; MSG_NOSIGNAL turns that close into an error instead of SIGPIPE.
            const std::string chunk = "HTTP/1.0 200 OK\r\n\r\n" + std::string(65536, 'x');
            while (!done.load() && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
        });
        HttpResponse response;
        // The 20-second timeout is far longer than reaching the cap takes, so -4 shows that the
        // size cap ended the request, not the clock.
        EXPECT_EQ(HttpPost("127.0.0.1", peer.Port(), "/", "text/plain", "q", 4096,
                           std::chrono::seconds(20), running, response),
                  -4);
    }
    {
        // Accepts and never answers: the deadline ends the request.
        CTcpPeer peer([](int, const std::atomic<bool>& done) {
            // The peer holds the connection open without reading or writing, polling done every 10
            // ms so the destructor can end it.
            while (!done.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        HttpResponse response;
        EXPECT_EQ(HttpPost("127.0.0.1", peer.Port(), "/", "text/plain", "q", 4096,
                           std::chrono::milliseconds(300), running, response),
                  -3);
        // With a flag that is already true, the call gives -6 even though the timeout is 20
        // seconds.
        const std::atomic<bool> stopped{true};
        EXPECT_EQ(HttpPost("127.0.0.1", peer.Port(), "/", "text/plain", "q", 4096,
                           std::chrono::seconds(20), stopped, response),
                  -6);
    }
}

// Version numbers pick the name: NT 4.0 is "Windows NT", 5.0 "Windows 2000", 5.1 "Windows XP" and
// 5.2 "Windows 2003". SV_TYPE_SERVER_NT adds "Server" and its absence adds "Workstation". When
// both controller flags are set, "[PDC]" wins over "[BDC]". A version the table does not know
// gives "Unknown" or "Unknown Server", with no role suffix even for a domain controller.
TEST(WindowsText, RolesVersionsAndNamedSystems)
{
    struct Case {
        std::uint32_t flags, major, minor;
        const char* systemName;
        const char* text;
    };
    // A UNIX server flag gives "UNIX Server" whatever the version, still with "[PDC]" for a
    // controller. SV_TYPE_WORKSTATION at 4.10 gives "Windows 95/98/Me". With no flags, a non-empty
    // system name is returned unchanged.
    const Case cases[] = {
        {SV_TYPE_NT | SV_TYPE_DOMAIN_CTRL, 0, 0, "", "Unknown"},
        {SV_TYPE_NT | SV_TYPE_SERVER_NT | SV_TYPE_DOMAIN_CTRL, 5, 0, "",
         "Windows 2000 Server [PDC]"},
        {SV_TYPE_NT | SV_TYPE_DOMAIN_BAKCTRL, 5, 2, "", "Windows 2003 Workstation [BDC]"},
        {SV_TYPE_NT | SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL, 4, 0, "",
         "Windows NT Workstation [PDC]"},
        {SV_TYPE_NT, 5, 1, "", "Windows XP Workstation"},
        {SV_TYPE_NT | SV_TYPE_SERVER_NT, 10, 0, "", "Unknown Server"},
        {SV_TYPE_SERVER_UNIX | SV_TYPE_NT, 4, 9, "", "UNIX Server"},
        {SV_TYPE_SERVER_UNIX | SV_TYPE_DOMAIN_CTRL, 0, 0, "", "UNIX Server [PDC]"},
        {SV_TYPE_WORKSTATION, 4, 10, "", "Windows 95/98/Me"},
        {0, 0, 0, "Linux", "Linux"},
    };
    for (const Case& c : cases) {
        ComputerInfo computer;
        computer.typeFlags = c.flags;
        computer.majorVersion = c.major;
        computer.minorVersion = c.minor;
        computer.systemName = c.systemName;
        EXPECT_EQ(WindowsText(computer), c.text) << c.flags << " " << c.major << "." << c.minor;
    }
}

// Env returns an empty string for an unset variable, so callers test for emptiness rather than
// null.
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// wsdd announces WSDPC1 in workgroup TVWSD on the test LAN (scripts/services/discovery.sh).
TEST(WsdSource, FindsTheComputerWsddAnnounces)
{
    // An empty computer name stops the test with the message below instead of a misleading failure
    // further on.
    const std::string computer = Env("TALVANE_WSD_COMPUTER");
    const std::string workgroup = Env("TALVANE_WSD_WORKGROUP");
    ASSERT_FALSE(computer.empty()) << "the discovery test service is not running";
    CWsDiscoverySource source;
    const std::atomic<bool> stop{false};
    std::vector<std::string> domains;
    ASSERT_EQ(source.ListDomains(domains, stop), DR_OK);
    // Exactly one workgroup is expected, so any other WS-Discovery computer answering on the test
    // LAN would fail this check.
    EXPECT_EQ(domains, std::vector<std::string>{workgroup});
    std::vector<ComputerInfo> computers;
    ASSERT_EQ(source.ListComputers(workgroup, computers, stop), DR_OK);
    ASSERT_EQ(computers.size(), 1u);
    EXPECT_EQ(computers[0].name, computer);
    // The description is "WSD Device " followed by the computer name, and the Windows text is
    // "Unknown".
    EXPECT_EQ(computers[0].description, "WSD Device " + computer);
    EXPECT_EQ(computers[0].windowsText, "Unknown");
    // An unknown workgroup still gives DR_OK, and the vector that held one computer comes back
    // empty, so the listing replaces rather than appends.
    ASSERT_EQ(source.ListComputers("OTHER", computers, stop), DR_OK);
    EXPECT_TRUE(computers.empty());

    // A stopped listing ends at once with DR_STOPPED.
    const std::atomic<bool> stopped{true};
    EXPECT_EQ(source.ListDomains(domains, stopped), DR_STOPPED);
}

// A device on this side of the LAN that answers every probe with a
// transport address on wsdd's host: a reply that would send us to a third
// machine. The source must not read metadata there, so wsdd's computer is
// listed once (by wsdd's own reply) and the impostor not at all.
class CImpostorDevice {
public:
    explicit CImpostorDevice(const std::string& url)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(3702);
        m_bReady = bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        ip_mreqn group{};
        inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        inet_pton(AF_INET, "10.213.7.1", &group.imr_address); // tvdisc0, looped back
        m_bReady =
            m_bReady && setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
        // The 100 ms receive timeout wakes Serve regularly to see done; without it, a quiet
        // network would leave recvfrom blocked and the destructor's join waiting.
        timeval wait{0, 100000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        m_thread = std::thread([this, url] { Serve(url); });
    }
    // done is set first. The thread notices it within one receive timeout, and the socket is
    // closed only after join, when nothing can still read from it.
    ~CImpostorDevice()
    {
        m_bDone = true;
        m_thread.join();
        close(m_fd);
    }
    bool Ready() const { return m_bReady; }
    int Answered() const { return m_nAnswered.load(); }

private:
    // Serve answers each Probe with a ProbeMatches whose only XAddrs entry is the given URL.
    // RelatesTo is set to the probe's MessageID so the reply is paired with that probe. Every
    // reply sent raises the count that Answered returns.
    void Serve(const std::string& url)
    {
        // 64 KiB holds any UDP datagram whole.
        std::string buffer(65536, '\0');
        while (!m_bDone.load()) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            wsd::Message probe;
            // "/Probe<" matches only an action ending in "/Probe" right before a closing tag. That
            // rules out "/ProbeMatches" and other actions, so the impostor never answers replies
            // or announcements.
            if (got <= 0 ||
                !wsd::ParseMessage({buffer.data(), static_cast<std::size_t>(got)}, probe) ||
                buffer.find("/Probe<") == std::string::npos)
                continue;
            const std::string reply = Envelope(
                "s", kDiscovery + "/ProbeMatches",
                "<d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:impostor"
                "</a:Address></a:EndpointReference><d:XAddrs>" +
                    url + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches>",
                probe.messageId);
            // The reply goes straight back to the sender's address and port, not to the multicast
            // group.
            sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            ++m_nAnswered;
        }
    }

    int m_fd = -1;
    bool m_bReady = false;
    std::atomic<bool> m_bDone{false};
    std::atomic<int> m_nAnswered{0};
    std::thread m_thread;
};

// The impostor answers from this side of the LAN but names port 5357 on the peer's host
// (TALVANE_DISCOVERY_PEER) as its transport address. Listing must still find one domain and
// exactly one computer, the announced one, which shows the source did not take the impostor's
// address as a device.
TEST(WsdSource, ATransportAddressOnAnotherHostIsNotContacted)
{
    const std::string computer = Env("TALVANE_WSD_COMPUTER");
    ASSERT_FALSE(computer.empty()) << "the discovery test service is not running";
    CImpostorDevice impostor("http://" + Env("TALVANE_DISCOVERY_PEER") +
                             ":5357/0c9d7a46-5b8e-4b4f-9d52-7a1c3e5f8a21");
    ASSERT_TRUE(impostor.Ready());
    CWsDiscoverySource source;
    const std::atomic<bool> stop{false};
    std::vector<std::string> domains;
    ASSERT_EQ(source.ListDomains(domains, stop), DR_OK);
    // Without this check the test could pass only because no probe ever reached the impostor.
    EXPECT_GT(impostor.Answered(), 0);
    ASSERT_EQ(domains.size(), 1u);
    std::vector<ComputerInfo> computers;
    ASSERT_EQ(source.ListComputers(domains[0], computers, stop), DR_OK);
    ASSERT_EQ(computers.size(), 1u);
    EXPECT_EQ(computers[0].name, computer);
}

} // namespace
