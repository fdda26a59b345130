// Texts about a collector for the receivers of its status messages, and the
// hidden form of a host's password in session files.

#include "engine/pdh.h"

#include <cstdio>

namespace {

// The message with its one "%s" replaced by the host name.
std::string Printf(const char* message, const std::string& hostName)
{
    std::string text = message;
    const std::size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, hostName);
    return text;
}

} // namespace

std::string GetHostStatusText(HostStatus status, const std::string& hostName)
{
    switch (status) {
    case HS_INITIALIZING:
        return Printf("Host '%s' initializing", hostName);
    case HS_INITIALIZED:
        return Printf("Host '%s' initialized", hostName);
    case HS_CONNECTING:
        return Printf("Host '%s' connecting", hostName);
    case HS_QUERYING:
        return Printf("Host '%s' querying", hostName);
    case HS_DATA_AVAILABLE:
        return Printf("Data available for host '%s'", hostName);
    case HS_DISCONNECTING:
        return Printf("Host '%s' disconnecting", hostName);
    case HS_DISCONNECTED:
        return Printf("Host '%s' disconnected", hostName);
    case HS_REFRESH:
    case HS_PROCESSES_AVAILABLE:
    case HS_FAILED:
        break;
    }
    return {};
}

std::string GetFailureText(int result, const std::string& hostName)
{
    if (result == -1)
        return Printf("Failed to resolve address for host '%s'.", hostName);
    if (result <= -2 && result >= -7)
        return Printf("Failed to connect to host '%s'.", hostName);
    if (result <= -8 && result >= -14)
        return Printf("Connection to host '%s' failed.", hostName);
    return {};
}

std::string GetFailureTitle(int result)
{
    if (result == -1)
        return "Address Resolve Failed";
    if (result <= -2 && result >= -7)
        return "Failed To Connect";
    if (result <= -8 && result >= -14)
        return "Connection Failed";
    return {};
}

std::string GetRetryText(int delaySeconds)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Retrying in %d seconds.", delaySeconds);
    return buffer;
}

// --- hidden password -----------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned char MaskOf(const std::string& hostName, const std::string& userName)
{
    unsigned sum = 0;
    for (const char c : hostName)
        sum += static_cast<unsigned char>(c);
    for (const char c : userName)
        sum += static_cast<unsigned char>(c);
    return static_cast<unsigned char>(sum & 0xFF);
}

std::string Base64Encode(const std::string& bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                              << 16;
        if (left > 1)
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (left > 2)
            group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out += left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
    return out;
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// False for text that is not canonical padded base64.
bool Base64Decode(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text.size() % 4 != 0)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return false;
            values[k] = Base64Value(c);
            if (values[k] < 0)
                return false;
        }
        const auto group = static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 |
                                                      values[2] << 6 | values[3]);
        bytes += static_cast<char>((group >> 16) & 0xFF);
        if (padding < 2)
            bytes += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1)
            bytes += static_cast<char>(group & 0xFF);
    }
    return true;
}

} // namespace

std::string ScramblePassword(const std::string& password, const std::string& hostName,
                             const std::string& userName)
{
    const unsigned char mask = MaskOf(hostName, userName);
    std::string bytes = password;
    for (char& c : bytes)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ mask);
    bytes += '\0';
    return Base64Encode(bytes);
}

std::string UnscramblePassword(const std::string& hidden, const std::string& hostName,
                               const std::string& userName)
{
    std::string bytes;
    if (!Base64Decode(hidden, bytes) || bytes.empty())
        return {};
    const unsigned char mask = MaskOf(hostName, userName);
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ mask);
    return bytes.substr(0, bytes.find('\0'));
}
