/*
 * printf-style formatting into std::string, a single "%s" substitution that reads no other
 * directives, and base64 encoding and decoding with the standard alphabet and '=' padding. Printf
 * forwards its variable arguments to VPrintf, and decoding maps characters back through
 * Base64Value.
 */
#include "platform/text.h"

#include <cstdint>
#include <cstdio>

namespace platform {

std::string Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = VPrintf(format, args);
    va_end(args);
    return text;
}

std::string VPrintf(const char* format, va_list args)
{
    // Most texts fit the buffer: one formatting pass.
    char buffer[256];
    va_list again;
    // vsnprintf consumes args, so the copy is what the second pass formats with; it is released on
    // every path.
    va_copy(again, args);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    std::string text;
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof buffer) {
        text.assign(buffer, static_cast<std::size_t>(length));
    } else if (length > 0) {
        text.resize(static_cast<std::size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

std::string FillIn(std::string_view format, std::string_view text)
{
    std::string out(format);
    // Only the first "%s" is replaced; with none, the format comes back unchanged.
    const std::size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, text);
    return out;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

} // namespace

std::string Base64Encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    // Each 3-byte group becomes four characters, and a last group of one or two bytes ends in "=="
    // or "=". For example, "M" (0x4D) gives group 0x4D0000, indices 19 and 16, and so "TQ==".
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

bool Base64Decode(std::string_view text, std::string& bytes)
{
    bytes.clear();
    if (text.size() % 4 != 0)
        return false;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // '=' is accepted only in the third and fourth place of the last group. Once padding
            // starts, every later character must also be '=', so "AB=C" fails.
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            values[k] = padding > 0 ? -1 : Base64Value(c);
            if (values[k] < 0) {
                bytes.clear();
                return false;
            }
        }
        const auto group = static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 |
                                                      values[2] << 6 | values[3]);
        bytes += static_cast<char>((group >> 16) & 0xFF);
        // Two padding characters leave one byte, one leaves two.
        if (padding < 2)
            bytes += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1)
            bytes += static_cast<char>(group & 0xFF);
    }
    return true;
}

} // namespace platform
