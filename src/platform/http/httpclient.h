#pragma once

// HTTP requests through libcurl, for the update check, the version history
// page and the feedback form. HTTPS certificates are always verified (against
// the system's trusted certificates, or only against `caFile` when one is
// named); a proxy comes from the environment (http_proxy, https_proxy,
// no_proxy) as libcurl reads it.
//
// Every call is synchronous, bounded by the request's time-outs, opens its
// own connection and may be made from any thread. A request can be cut
// short from another thread through `pAbort`.

#include <atomic>
#include <string>

namespace platform::http {

inline constexpr int kHttpOk = 0;          // a reply arrived (any status)
inline constexpr int kHttpFailed = -1;     // no reply: resolve, connect, TLS, transfer
inline constexpr int kHttpAborted = -2;    // *pAbort was set
inline constexpr int kHttpBadRequest = -3; // the URL or the library refused the request
inline constexpr int kHttpTooLarge = -4;   // the reply passed maxReplyBytes (bStopOverLimit)

struct HttpRequest {
    std::string url;  // scheme://host[:port]/path[?query]
    std::string body; // POST body; empty with bPost false: GET
    bool bPost = true;
    std::string contentType = "application/x-www-form-urlencoded";
    std::string userAgent = "Talvane";
    std::string caFile; // empty: the system's trusted certificates
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
    std::size_t maxReplyBytes = 1 << 20; // longer replies are cut here
    // Stop reading at once when the reply passes maxReplyBytes (kHttpTooLarge)
    // instead of reading and dropping the rest.
    bool bStopOverLimit = false;
    const std::atomic<bool>* pAbort = nullptr;
};

struct HttpReply {
    long status = 0;   // the HTTP status code; 0 when none arrived
    std::string body;  // at most maxReplyBytes
    std::string error; // a sentence for kHttpFailed / kHttpBadRequest
};

// Sends the request and reads the reply. Returns one of the codes above;
// kHttpOk says nothing about the status code.
int Send(const HttpRequest& request, HttpReply& reply);

// Whether `url`'s host (or the proxy that would carry the request) resolves
// and accepts a connection within `timeoutMs`. Nothing is sent.
bool CanConnect(const std::string& url, long timeoutMs, std::string* error = nullptr);

// The libcurl version text, e.g. "libcurl/7.88.1 OpenSSL/3.0.11 ...".
std::string LibraryVersion();

} // namespace platform::http
