/*
 * Escapes control bytes for terminal output and checks bounded decimal arguments.
 */
#include "app/commandtext.h"

#include <algorithm>
#include <cstdlib>

std::string Printable(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Each escaped byte becomes four characters, its hex digits taken from the high and low
        // nibble. For example, 0x1B becomes \x1B.
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

bool ParseNumber(const std::string& text, int low, int high, int& value)
{
    // At most nine digits keeps atoi below 999,999,999, well inside int. Leading zeros are
    // accepted.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::atoi(text.c_str());
    return value >= low && value <= high;
}
