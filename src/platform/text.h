#pragma once

// Small text helpers every layer uses: printf into a string, and base64.

#include <cstdarg>
#include <string>
#include <string_view>

#define TALVANE_PRINTF_FORMAT(formatIndex, firstArgument)                                          \
    __attribute__((format(printf, formatIndex, firstArgument)))

namespace platform {

// printf into a string of whatever length the text needs; empty when the
// format fails.
std::string Printf(const char* format, ...) TALVANE_PRINTF_FORMAT(1, 2);
std::string VPrintf(const char* format, va_list args) TALVANE_PRINTF_FORMAT(1, 0);

// The format with its first "%s" replaced by text; nothing else in either is
// read as a directive (for texts kept as formats, such as "Host '%s' ...",
// with one name to fill in).
std::string FillIn(std::string_view format, std::string_view text);

// Standard base64 (RFC 4648, '+' and '/', padded with '=').
std::string Base64Encode(std::string_view bytes);
// False, with `bytes` empty, for text that is not padded base64 of that
// alphabet (no blanks or line breaks, '=' only as the last one or two
// characters).
bool Base64Decode(std::string_view text, std::string& bytes);

} // namespace platform
