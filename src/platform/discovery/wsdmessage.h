#pragma once

// WS-Discovery messages: the Probe, Resolve and metadata Get we send, and the
// parsing of what devices answer (ProbeMatches, ResolveMatches, Hello over
// UDP; the GetResponse metadata over HTTP). Elements are matched by their
// local name, so any namespace prefix a device uses is accepted. Parsing never
// throws; malformed or oversized input gives false. Texts taken from a reply
// are sanitised (discovery.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace discovery::wsd {

inline constexpr std::size_t kMaxDatagram = 32767;      // longest message we accept over UDP
inline constexpr std::size_t kMaxMetadata = 256 * 1024; // longest metadata reply
inline constexpr std::size_t kMaxMatchesPerMessage = 64;
inline constexpr std::size_t kMaxAddressesPerMatch = 16;

enum class MessageKind { PROBE_MATCHES, RESOLVE_MATCHES, HELLO, OTHER };

struct Match {
    std::string endpoint;            // wsa:EndpointReference/wsa:Address, e.g. urn:uuid:...
    std::string types;               // wsd:Types as sent
    std::vector<std::string> xaddrs; // transport addresses (URLs)
};

struct Message {
    MessageKind kind = MessageKind::OTHER;
    std::string messageId;
    std::string relatesTo;
    std::vector<Match> matches;
};

// A device's metadata as far as discovery needs it. The computer entry
// "NAME/Workgroup:GROUP" or "NAME/Domain:DOMAIN" of the host relationship
// gives computerName and domain; isComputer tells that it was there.
struct Metadata {
    bool isComputer = false;
    bool isDomainMember = false; // "Domain:" rather than "Workgroup:"
    std::string computerName;
    std::string domain;
    std::string friendlyName;
    std::string manufacturer;
    std::string modelName;
};

bool ParseMessage(std::string_view xml, Message& message);
bool ParseMetadata(std::string_view xml, Metadata& metadata);

std::string BuildProbe(const std::string& messageId);
std::string BuildResolve(const std::string& messageId, const std::string& endpoint);
std::string BuildGet(const std::string& messageId, const std::string& endpoint);

// "urn:uuid:" plus a fresh random UUID.
std::string NewMessageId();

// http://HOST[:PORT]/PATH with HOST a dotted IPv4 address or a bracketed IPv6
// address; false for anything else (other schemes, names, user info).
struct HttpUrl {
    std::string host;
    std::uint16_t port = 80;
    std::string path;
};
bool ParseHttpUrl(std::string_view url, HttpUrl& parsed);

} // namespace discovery::wsd
