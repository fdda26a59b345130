/*
 * Parses and builds WS-Discovery SOAP messages with pugixml. ParseMessage reads the Action,
 * MessageID and RelatesTo headers and the matches in the body. ParseMetadata reads the friendly
 * name, the model and the first valid computer entry of a metadata response. ParseHttpUrl checks a
 * transport address. Elements are matched by local name alone, ignoring the namespace, and every
 * text read is trimmed, sanitised and bounded in length. The builders wrap Probe, Resolve and Get
 * bodies in one envelope that uses fixed namespace prefixes.
 */
#include "platform/discovery/wsdmessage.h"

#include "platform/discovery/discovery.h"
#include "platform/uuid.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <pugixml.hpp>

namespace discovery::wsd {

namespace {

constexpr std::string_view kDiscoveryNs = "http://schemas.xmlsoap.org/ws/2005/04/discovery";

// For example, "wsd:ProbeMatch" becomes "ProbeMatch" and "Body" stays as it is. The namespace
// bound to the prefix is never checked.
std::string_view LocalName(const pugi::xml_node& node)
{
    const std::string_view name = node.name();
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view localName)
{
    // Only direct element children are searched. A missing child yields pugixml's null node, which
    // has no children and empty text, so chained look-ups end in empty strings without a check at
    // each step.
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && LocalName(child) == localName)
            return child;
    return {};
}

// The first element of that local name anywhere below `root`, depth first.
pugi::xml_node Find(const pugi::xml_node& root, std::string_view localName)
{
    return root.find_node([&](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && LocalName(node) == localName;
    });
}

std::string Text(const pugi::xml_node& node, std::size_t maxBytes = kMaxTextLength)
{
    // Only the node's first text child is read. For example, "  PC1\n" becomes "PC1", and
    // all-blank text becomes an empty string.
    std::string_view text = node.child_value();
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    return SanitizePeerText(text, maxBytes);
}

bool Load(pugi::xml_document& document, std::string_view xml, std::size_t limit)
{
    // The size is checked before parsing, so an oversized document never reaches pugixml.
    if (xml.size() > limit)
        return false;
    // No DOCTYPE processing: pugixml knows only the predefined entities.
    const pugi::xml_parse_result result =
        document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    return static_cast<bool>(result);
}

std::vector<std::string> SplitWords(std::string_view text, std::size_t maxWords)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size() && words.size() < maxWords) {
        i = text.find_first_not_of(" \t\r\n", i);
        if (i == std::string_view::npos)
            break;
        // A last word with no trailing blank gets npos from find_first_of, which is clamped to the
        // text's end.
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", i), text.size());
        words.push_back(SanitizePeerText(text.substr(i, end - i), kMaxTextLength));
        i = end;
    }
    return words;
}

Match ParseMatch(const pugi::xml_node& node)
{
    Match match;
    // Missing elements give empty strings, and the receiver skips matches with an empty endpoint.
    match.endpoint = Text(Child(Child(node, "EndpointReference"), "Address"));
    match.types = Text(Child(node, "Types"));
    match.xaddrs = SplitWords(Child(node, "XAddrs").child_value(), kMaxAddressesPerMatch);
    return match;
}

MessageKind KindOfAction(std::string_view action)
{
    const std::size_t slash = action.rfind('/');
    // The action must be the discovery namespace, one slash and a verb. For example,
    // ".../2005/04/discovery/Hello" gives HELLO. Another namespace or an unknown verb gives OTHER.
    if (slash == std::string_view::npos || action.substr(0, slash) != kDiscoveryNs)
        return MessageKind::OTHER;
    const std::string_view verb = action.substr(slash + 1);
    if (verb == "ProbeMatches")
        return MessageKind::PROBE_MATCHES;
    if (verb == "ResolveMatches")
        return MessageKind::RESOLVE_MATCHES;
    if (verb == "Hello")
        return MessageKind::HELLO;
    return MessageKind::OTHER;
}

void ReadMatches(const pugi::xml_node& body, Message& message)
{
    const char* container = message.kind == MessageKind::PROBE_MATCHES     ? "ProbeMatches"
                            : message.kind == MessageKind::RESOLVE_MATCHES ? "ResolveMatches"
                                                                           : nullptr;
    // For HELLO, and for any other kind, a Hello element directly in the body yields one match.
    if (container == nullptr) {
        if (const pugi::xml_node hello = Child(body, "Hello"))
            message.matches.push_back(ParseMatch(hello));
        return;
    }
    const std::string_view item =
        message.kind == MessageKind::PROBE_MATCHES ? "ProbeMatch" : "ResolveMatch";
    const pugi::xml_node matches = Child(body, container);
    for (pugi::xml_node child = matches.first_child(); child; child = child.next_sibling()) {
        // At most kMaxMatchesPerMessage matches are kept. Later ones are not parsed.
        if (message.matches.size() >= kMaxMatchesPerMessage)
            break;
        if (child.type() == pugi::node_element && LocalName(child) == item)
            message.matches.push_back(ParseMatch(child));
    }
}

// "NAME/Workgroup:GROUP" or "NAME/Domain:DOMAIN".
bool ParseComputerEntry(std::string_view entry, Metadata& metadata)
{
    const std::size_t slash = entry.find('/');
    // The colon is searched from the slash, so a colon inside the name does not count. For
    // example, "PC1/Workgroup:LAB" gives slash 3 and colon 13, so the kind is "Workgroup", the
    // group is "LAB" and isDomainMember is false.
    const std::size_t colon = entry.find(':', slash == std::string_view::npos ? 0 : slash);
    if (slash == std::string_view::npos || slash == 0 || colon == std::string_view::npos)
        return false;
    const std::string_view kind = entry.substr(slash + 1, colon - slash - 1);
    if (kind != "Workgroup" && kind != "Domain")
        return false;
    const std::string_view group = entry.substr(colon + 1);
    if (group.empty())
        return false;
    // These fields are set before the emptiness check. When this returns false, ParseMetadata
    // clears them again.
    metadata.isComputer = true;
    metadata.isDomainMember = kind == "Domain";
    metadata.computerName = SanitizePeerText(entry.substr(0, slash), kMaxNameLength);
    metadata.domain = SanitizePeerText(group, kMaxNameLength);
    return !metadata.computerName.empty() && !metadata.domain.empty();
}

// to, action, messageId and body are inserted verbatim. Callers escape endpoint text before
// passing it.
std::string Envelope(const std::string& to, const std::string& action, const std::string& messageId,
                     const std::string& body, bool replyToAnonymous)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
                      "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                      "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
                      "xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\">"
                      "<soap:Header><wsa:To>" +
                      to + "</wsa:To><wsa:Action>" + action + "</wsa:Action><wsa:MessageID>" +
                      messageId + "</wsa:MessageID>";
    // Only BuildGet passes true.
    if (replyToAnonymous)
        xml += "<wsa:ReplyTo><wsa:Address>"
               "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"
               "</wsa:Address></wsa:ReplyTo>";
    return xml + "</soap:Header><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

// Only &, <, > and " are replaced. Every other character is copied unchanged.
std::string EscapeXml(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

bool ParseMessage(std::string_view xml, Message& message)
{
    // The output is reset first, so a false return leaves an empty message.
    message = {};
    pugi::xml_document document;
    if (!Load(document, xml, kMaxDatagram))
        return false;
    const pugi::xml_node envelope = Child(document, "Envelope");
    const pugi::xml_node header = Child(envelope, "Header");
    const pugi::xml_node body = Child(envelope, "Body");
    // A document without an Envelope yields null header and body nodes, so it fails here.
    if (!header || !body)
        return false;
    message.kind = KindOfAction(Text(Child(header, "Action")));
    message.messageId = Text(Child(header, "MessageID"));
    message.relatesTo = Text(Child(header, "RelatesTo"));
    // Matches are read whatever the kind; the receiver decides whether to accept them.
    ReadMatches(body, message);
    return true;
}

bool ParseMetadata(std::string_view xml, Metadata& metadata)
{
    metadata = {};
    pugi::xml_document document;
    if (!Load(document, xml, kMaxMetadata))
        return false;
    const pugi::xml_node body = Child(Child(document, "Envelope"), "Body");
    if (!body)
        return false;
    // Find searches depth first, so this takes the first FriendlyName below the first ThisDevice.
    metadata.friendlyName = Text(Find(Find(body, "ThisDevice"), "FriendlyName"));
    const pugi::xml_node model = Find(body, "ThisModel");
    metadata.manufacturer = Text(Child(model, "Manufacturer"));
    metadata.modelName = Text(Child(model, "ModelName"));
    // The computer entry sits in a host of the relationship section; a device
    // may list several hosts, the first computer entry counts.
    const pugi::xml_node relationship = Find(body, "Relationship");
    // Hosts are scanned in order. A host without a valid computer entry clears any fields a failed
    // parse left set, and the break keeps the first valid entry.
    for (pugi::xml_node host = relationship.first_child(); host; host = host.next_sibling()) {
        if (host.type() != pugi::node_element || LocalName(host) != "Host")
            continue;
        if (const pugi::xml_node computer = Child(host, "Computer"))
            if (ParseComputerEntry(Text(computer), metadata))
                break;
        metadata.isComputer = false;
        metadata.computerName.clear();
        metadata.domain.clear();
    }
    // The result is true once a Body exists, even when no computer entry was found.
    return true;
}

std::string BuildProbe(const std::string& messageId)
{
    return Envelope("urn:schemas-xmlsoap-org:ws:2005:04:discovery",
                    std::string(kDiscoveryNs) + "/Probe", messageId,
                    "<wsd:Probe><wsd:Types>wsdp:Device</wsd:Types></wsd:Probe>", false);
}

std::string BuildResolve(const std::string& messageId, const std::string& endpoint)
{
    return Envelope("urn:schemas-xmlsoap-org:ws:2005:04:discovery",
                    std::string(kDiscoveryNs) + "/Resolve", messageId,
                    "<wsd:Resolve><wsa:EndpointReference><wsa:Address>" + EscapeXml(endpoint) +
                        "</wsa:Address></wsa:EndpointReference></wsd:Resolve>",
                    false);
}

std::string BuildGet(const std::string& messageId, const std::string& endpoint)
{
    // The escaped endpoint is the Get's To address. The Get has no body and asks for an anonymous
    // ReplyTo.
    return Envelope(EscapeXml(endpoint), "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get",
                    messageId, "", true);
}

std::string NewMessageId()
{
    return "urn:uuid:" + platform::NewUuid();
}

bool ParseHttpUrl(std::string_view url, HttpUrl& parsed)
{
    parsed = {};
    constexpr std::string_view kScheme = "http://";
    if (url.substr(0, kScheme.size()) != kScheme)
        return false;
    url.remove_prefix(kScheme.size());
    const std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    parsed.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        // The host is stored without its brackets but with any zone id.
        parsed.host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
        // After ']' only a ':' or the end of the authority may follow.
        if (!authority.empty() && authority.front() != ':')
            return false;
        port = authority.empty() ? "" : authority.substr(1);
        in6_addr address{};
        // Zone ids (%eth0) are kept for connecting but not checked here.
        const std::string bare = parsed.host.substr(0, parsed.host.find('%'));
        if (inet_pton(AF_INET6, bare.c_str(), &address) != 1)
            return false;
    } else {
        const std::size_t colon = authority.find(':');
        parsed.host = std::string(authority.substr(0, colon));
        port = colon == std::string_view::npos ? "" : authority.substr(colon + 1);
        in_addr address{};
        // Only numeric IPv4 is accepted, so a host name fails inet_pton.
        if (inet_pton(AF_INET, parsed.host.c_str(), &address) != 1)
            return false;
    }
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            return false;
        parsed.port = static_cast<std::uint16_t>(value);
    }
    return true;
}

} // namespace discovery::wsd
