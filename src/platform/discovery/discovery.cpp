/*
 * Turns browse-list fields into the text of the Windows column, cleans peer text into bounded
 * valid UTF-8, and merges several discovery sources into one. CreateSources builds the named
 * sources in the order given and wraps them in a CCombinedSource. Its two listing methods call
 * each source in turn, give up as soon as the stop flag shows, and merge the results under the
 * domain and computer caps. The helpers in the unnamed namespace serve WindowsText,
 * SanitizePeerText and the computer merge.
 */
#include "platform/discovery/discovery.h"

#include "platform/discovery/mdnssource.h"
#include "platform/discovery/smbsource.h"
#include "platform/discovery/wsdiscovery.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

namespace discovery {

namespace {

std::string Role(std::uint32_t flags)
{
    // The domain controller bit is tested first, so an entry carrying both controller bits is
    // shown as "[PDC]".
    if ((flags & SV_TYPE_DOMAIN_CTRL) != 0)
        return "[PDC]";
    if ((flags & SV_TYPE_DOMAIN_BAKCTRL) != 0)
        return "[BDC]";
    return {};
}

std::string NtSystemName(std::uint32_t major, std::uint32_t minor)
{
    if (major == 4)
        return "Windows NT";
    if (major == 5 && minor == 0)
        return "Windows 2000";
    if (major == 5 && minor == 1)
        return "Windows XP";
    if (major == 5 && minor == 2)
        return "Windows 2003";
    return "Unknown";
}

std::string WithRole(std::string text, const std::string& role)
{
    if (!role.empty())
        text += " " + role;
    return text;
}

// Length of the UTF-8 sequence starting at text[i], 0 when it is invalid
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = byte(0);
    std::size_t length = 0;
    // low and high bound the second byte only. E0 needs A0..BF (no overlong), ED needs 80..9F (no
    // surrogates), F0 needs 90..BF (no overlong) and F4 needs 80..8F (nothing above U+10FFFF). C0,
    // C1, F5..FF and stray continuation bytes fall to the final else.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        length = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    // A sequence cut off by the end of the text counts as invalid, which keeps byte(k) inside the
    // view.
    if (i + length > text.size())
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(k) < 0x80 || byte(k) > 0xBF)
            return 0;
    return length;
}

bool ContainsName(const std::vector<ComputerInfo>& computers, const std::string& name)
{
    return std::any_of(computers.begin(), computers.end(), [&](const ComputerInfo& c) {
        return strcasecmp(c.name.c_str(), name.c_str()) == 0;
    });
}

} // namespace

std::string WindowsText(const ComputerInfo& computer)
{
    const std::string role = Role(computer.typeFlags);
    // The UNIX bit wins over systemName and the version numbers.
    if ((computer.typeFlags & SV_TYPE_SERVER_UNIX) != 0)
        return WithRole("UNIX Server", role);
    if (!computer.systemName.empty())
        return computer.systemName;
    // A version of 0.0 means the source knew none, unless systemName was set above.
    if (computer.majorVersion == 0 && computer.minorVersion == 0)
        return "Unknown";
    if ((computer.typeFlags & SV_TYPE_NT) != 0) {
        const char* kind = (computer.typeFlags & SV_TYPE_SERVER_NT) != 0 ? "Server" : "Workstation";
        // For example, flags NT | SERVER_NT | DOMAIN_CTRL with version 5.2 give "Windows 2003
        // Server [PDC]".
        return WithRole(NtSystemName(computer.majorVersion, computer.minorVersion) + " " + kind,
                        role);
    }
    return "Windows 95/98/Me";
}

std::string SanitizePeerText(std::string_view text, std::size_t maxBytes)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = Utf8SequenceLength(text, i);
        // Each invalid byte is consumed on its own and gives its own three-byte U+FFFD.
        std::string_view piece = length == 0 ? kReplacement : text.substr(i, length);
        i += length == 0 ? 1 : length;
        // Only single-byte pieces are tested, so ASCII controls such as tab, newline and DEL are
        // dropped.
        if (piece.size() == 1 && std::iscntrl(static_cast<unsigned char>(piece[0])) != 0)
            continue;
        // Pieces are appended whole, so the cut falls on a character boundary. With maxBytes 4,
        // "a\xFFb" gives "a" plus U+FFFD (4 bytes), and then stops before "b".
        if (out.size() + piece.size() > maxBytes)
            break;
        out += piece;
    }
    return out;
}

CCombinedSource::CCombinedSource(std::vector<std::unique_ptr<CDiscoverySource>> sources)
    : m_sources(std::move(sources))
{
}

int CCombinedSource::ListDomains(std::vector<std::string>& domains, const std::atomic<bool>& stop)
{
    domains.clear();
    // With no sources the result is DR_OK and an empty list.
    bool anyListed = m_sources.empty();
    for (const auto& source : m_sources) {
        std::vector<std::string> found;
        const int result = source->ListDomains(found, stop);
        // On stop, the domains merged so far stay in `domains`. A failing source is skipped and
        // does not count toward success.
        if (result == DR_STOPPED || stop.load())
            return DR_STOPPED;
        if (result != DR_OK)
            continue;
        anyListed = true;
        for (std::string& name : found)
            if (domains.size() < kMaxDomains &&
                std::find(domains.begin(), domains.end(), name) == domains.end())
                domains.push_back(std::move(name));
    }
    return anyListed ? DR_OK : DR_FAILED;
}

int CCombinedSource::ListComputers(const std::string& domain, std::vector<ComputerInfo>& computers,
                                   const std::atomic<bool>& stop)
{
    computers.clear();
    bool anyListed = m_sources.empty();
    for (const auto& source : m_sources) {
        std::vector<ComputerInfo> found;
        const int result = source->ListComputers(domain, found, stop);
        if (result == DR_STOPPED || stop.load())
            return DR_STOPPED;
        if (result != DR_OK)
            continue;
        anyListed = true;
        for (ComputerInfo& computer : found)
            if (computers.size() < kMaxComputers && !ContainsName(computers, computer.name))
                computers.push_back(std::move(computer));
    }
    return anyListed ? DR_OK : DR_FAILED;
}

std::vector<std::string> AvailableSourceNames()
{
    return {"smb", "mdns", "wsd"};
}

std::unique_ptr<CDiscoverySource> CreateSources(const std::vector<std::string>& names,
                                                std::vector<std::string>* unknown)
{
    // Duplicate names build duplicate sources. If every name is unknown, the combined source has
    // none and lists empty with DR_OK.
    const std::vector<std::string> wanted = names.empty() ? AvailableSourceNames() : names;
    std::vector<std::unique_ptr<CDiscoverySource>> sources;
    for (const std::string& name : wanted) {
        if (name == "wsd")
            sources.push_back(std::make_unique<CWsDiscoverySource>());
        else if (name == "smb")
            sources.push_back(std::make_unique<CSmbSource>());
        else if (name == "mdns")
            sources.push_back(std::make_unique<CMdnsSource>());
        else if (unknown != nullptr)
            unknown->push_back(name);
    }
    return std::make_unique<CCombinedSource>(std::move(sources));
}

} // namespace discovery
