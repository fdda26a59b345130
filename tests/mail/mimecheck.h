#pragma once

// Independent readers for what the composer writes, so tests and the fuzzer
// can check round trips instead of restating the encoder.

#include <optional>
#include <string>
#include <string_view>

namespace mimecheck {

inline int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Strict quoted-printable reader: "=XX" with upper-case digits and the soft
// break "=\r\n"; any other '=' is an error.
inline std::optional<std::string> DecodeQuotedPrintable(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
            continue;
        }
        if (text.substr(i, 3) == "=\r\n") {
            i += 2;
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = HexValue(text[i + 1]);
        const int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Longest line (bytes before CR LF, soft-break '=' included).
inline std::size_t LongestLine(std::string_view text)
{
    std::size_t longest = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end - start > longest)
            longest = end - start;
        start = end + 2;
    }
    return longest;
}

// Undoes period transparency the way an SMTP server does.
inline std::string RemovePeriodTransparency(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.' && (i == 0 || text[i - 1] == '\n') && i + 1 < text.size() &&
            text[i + 1] == '.')
            continue;
        out += text[i];
    }
    return out;
}

// True when no line of the text is a lone "." (which would end the data).
inline bool HasNoEndOfDataLine(std::string_view text)
{
    return text != "." && !text.starts_with(".\r\n") && text.find("\n.\r\n") == std::string::npos &&
           !text.ends_with("\n.");
}

} // namespace mimecheck
