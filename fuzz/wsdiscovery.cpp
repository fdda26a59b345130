// What discovery makes of WS-Discovery replies, device metadata, HTTP
// replies and mDNS HINFO records from devices on the network, fed arbitrary
// bytes. Besides the
// sanitizers it checks the promises the scanner and the window rely on:
// every text taken from a device is valid UTF-8 without control characters
// and within its length cap, and the match and address lists stay capped.

#include "platform/discovery/discovery.h"
#include "platform/discovery/httppost.h"
#include "platform/discovery/mdnsrecords.h"
#include "platform/discovery/wsdmessage.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace discovery;

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void CheckText(const std::string& text, std::size_t maxBytes)
{
    Check(text.size() <= maxBytes);
    Check(SanitizePeerText(text, maxBytes) == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    wsd::Message message;
    if (wsd::ParseMessage(input, message)) {
        Check(message.matches.size() <= wsd::kMaxMatchesPerMessage);
        CheckText(message.messageId, kMaxTextLength);
        CheckText(message.relatesTo, kMaxTextLength);
        for (const wsd::Match& match : message.matches) {
            CheckText(match.endpoint, kMaxTextLength);
            Check(match.xaddrs.size() <= wsd::kMaxAddressesPerMatch);
            for (const std::string& address : match.xaddrs) {
                CheckText(address, kMaxTextLength);
                wsd::HttpUrl url;
                if (wsd::ParseHttpUrl(address, url))
                    Check(!url.host.empty() && url.port != 0 && url.path.front() == '/');
            }
        }
    }

    wsd::Metadata metadata;
    if (wsd::ParseMetadata(input, metadata)) {
        CheckText(metadata.computerName, kMaxNameLength);
        CheckText(metadata.domain, kMaxNameLength);
        CheckText(metadata.friendlyName, kMaxTextLength);
        Check(!metadata.isComputer || (!metadata.computerName.empty() && !metadata.domain.empty()));
    }

    std::string cpu, os;
    if (mdns::ParseHinfo(data, size, cpu, os)) {
        CheckText(cpu, kMaxNameLength);
        CheckText(os, kMaxNameLength);
        CheckText(mdns::SystemNameOf(os), kMaxNameLength);
    }

    HttpResponse response;
    if (ParseHttpReply(input, response))
        Check(response.status >= 100 && response.status <= 999 && response.body.size() <= size);
    return 0;
}
