/*
 * Builds version 4 UUID text from 16 random bytes. The bytes come from getrandom, or from
 * std::random_device when that call fails for a reason other than an interrupt.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace platform {

namespace {

void FillRandom(std::array<std::uint8_t, 16>& bytes)
{
    std::size_t got = 0;
    while (got < bytes.size()) {
        // Loops on short reads and on EINTR. The fallback overwrites all 16 bytes, including any
        // already read.
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel entropy call: fall back to the library's device.
            std::random_device rd;
            for (auto& b : bytes)
                b = static_cast<std::uint8_t>(rd());
            return;
        }
    }
}

} // namespace

std::string NewUuid()
{
    std::array<std::uint8_t, 16> b{};
    FillRandom(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

} // namespace platform
