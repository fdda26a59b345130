// What the echo probe makes of received ICMP bytes, fed arbitrary packets in
// each of the three forms and both address families. Besides the
// sanitizers it checks the promises the probe relies on: only an echo reply
// counts as the target's answer, an answer is never claimed for another
// sequence, and a success status comes only with an echo reply.

#include "platform/icmp/icmpreply.h"

#include <cstdint>
#include <cstdlib>
#include <span>

#include <sys/socket.h>

using namespace platform;

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    // First bytes: family, form, sequence; the rest is the packet.
    const int family = (data[0] & 1) != 0 ? AF_INET6 : AF_INET;
    const auto form = static_cast<IcmpPacketForm>(data[1] % 3);
    const auto sequence = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
    const bool matchId = (data[4] & 1) != 0;
    const std::span<const std::uint8_t> packet(data + 5, size - 5);
    const IcmpAnswer answer = ParseIcmpAnswer(family, form, packet, 0x4242, sequence, matchId, 32);
    Check(answer.kind == IAK_NONE || answer.kind == IAK_ECHO_REPLY || answer.kind == IAK_ERROR);
    Check((answer.kind == IAK_ECHO_REPLY) ==
          (answer.kind != IAK_NONE && answer.status == IP_SUCCESS));
    if (answer.kind != IAK_NONE)
        Check(packet.size() >= 8);
    // The same bytes with the next sequence never match as well.
    const IcmpAnswer other = ParseIcmpAnswer(family, form, packet, 0x4242,
                                             static_cast<std::uint16_t>(sequence + 1), matchId, 32);
    Check(answer.kind == IAK_NONE || other.kind == IAK_NONE);
    return 0;
}
