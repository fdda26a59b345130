#pragma once

// A minimal HTTP/1.1 POST for device metadata on the local network: one
// request per connection, numeric addresses only, a total deadline, and a cap
// on what is read, so a device that answers slowly or without end cannot hold
// a discovery thread or grow its memory.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace discovery {

struct HttpResponse {
    int status = 0;
    std::string body;
};

// 0 on success (any HTTP status), -1 connect failed, -2 send or receive
// failed, -3 deadline passed, -4 reply longer than maxBody (plus headers),
// -5 malformed reply, -6 stopped.
int HttpPost(const std::string& host, std::uint16_t port, const std::string& path,
             std::string_view contentType, std::string_view body, std::size_t maxBody,
             std::chrono::milliseconds timeout, const std::atomic<bool>& stop,
             HttpResponse& response);

// Splits a raw reply into status and body (chunked or not). false when it is
// not an HTTP reply or the chunk framing is broken.
bool ParseHttpReply(std::string_view raw, HttpResponse& response);

} // namespace discovery
