/*
 * Sends one HTTP/1.1 POST to a numeric IPv4 or IPv6 address and reads the whole reply. HttpPost
 * fills the address, connects a non-blocking socket, sends the headers and body together, reads
 * until the peer closes and then parses the status and body. Every step shares one deadline taken
 * at the start and the caller's stop flag, and WaitFor checks both between polls of at most 100
 * ms. The helpers return the negative codes that HttpPost passes on unchanged.
 */
#include "platform/discovery/httppost.h"

#include "platform/filedescriptor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace discovery {

namespace {

using Clock = std::chrono::steady_clock;

// Room for the status line and headers on top of the caller's body cap; ReceiveAll's byte limit is
// maxBody plus this.
constexpr std::size_t kMaxHeaders = 16 * 1024;

bool FillAddress(const std::string& host, std::uint16_t port, sockaddr_storage& address,
                 socklen_t& length)
{
    std::memset(&address, 0, sizeof address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    // Only numeric text is accepted, so no name lookup can block; the IPv4 form is tried first.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // An optional zone follows a percent sign: "fe80::1%eth0" parses "fe80::1" and takes the scope
    // from if_nametoindex("eth0"), which gives 0 for an unknown name.
    const std::size_t percent = host.find('%');
    if (inet_pton(AF_INET6, host.substr(0, percent).c_str(), &v6->sin6_addr) != 1)
        return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (percent != std::string::npos)
        v6->sin6_scope_id = if_nametoindex(host.substr(percent + 1).c_str());
    length = sizeof(sockaddr_in6);
    return true;
}

// Waits for `events` on fd in slices of at most 100 ms so `stop` is seen.
// 1 ready, -3 deadline, -6 stopped, -2 poll failed.
int WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stop)
{
    for (;;) {
        if (stop.load())
            return -6;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return -3;
        pollfd p{fd, events, 0};
        // Error or hang-up flags also make poll return above zero, so they count as ready, and the
        // following send, recv or getsockopt reports the failure.
        const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return -2;
    }
}

int Connect(int fd, const sockaddr_storage& address, socklen_t length, Clock::time_point deadline,
            const std::atomic<bool>& stop)
{
    // On a non-blocking socket connect usually answers EINPROGRESS; writability marks the end of
    // the attempt and SO_ERROR tells whether it succeeded.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;
    const int ready = WaitFor(fd, POLLOUT, deadline, stop);
    if (ready != 1)
        return ready;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return -1;
    return 0;
}

int SendAll(int fd, std::string_view data, Clock::time_point deadline,
            const std::atomic<bool>& stop)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, which returns -2, instead of a
        // signal to the process.
        const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        // A full send buffer or zero bytes sent waits for writability, then the rest is retried.
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return -2;
        const int ready = WaitFor(fd, POLLOUT, deadline, stop);
        if (ready != 1)
            return ready;
    }
    return 0;
}

// Reads until the peer closes; -4 once more than `limit` bytes arrived.
int ReceiveAll(int fd, std::string& raw, std::size_t limit, Clock::time_point deadline,
               const std::atomic<bool>& stop)
{
    char buffer[8192];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return 0;
        if (got > 0) {
            if (raw.size() + static_cast<std::size_t>(got) > limit)
                return -4;
            raw.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (errno != EAGAIN && errno != EINTR)
            return -2;
        const int ready = WaitFor(fd, POLLIN, deadline, stop);
        if (ready != 1)
            return ready;
    }
}

bool HeaderIs(std::string_view headers, std::string_view name, std::string_view value)
{
    std::size_t at = 0;
    // The search starts at the first line break, so the status line is never taken for a header;
    // each later line runs to the next break or to the end.
    while ((at = headers.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        const std::string_view line = headers.substr(at, headers.find("\r\n", at) - at);
        const std::size_t colon = line.find(':');
        // The name must fill everything before the colon, compared without case, so
        // "Transfer-Encoding-X" does not match.
        if (colon != name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0)
            continue;
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        // The first line with the name decides; its value, after leading blanks, only has to begin
        // with value, compared without case.
        return v.size() >= value.size() && strncasecmp(v.data(), value.data(), value.size()) == 0;
    }
    return false;
}

bool Dechunk(std::string_view data, std::string& body)
{
    body.clear();
    for (;;) {
        // Each round reads a hex size line, then that many bytes and a CRLF:
        // "5\r\nhello\r\n0\r\n\r\n" gives "hello".
        const std::size_t lineEnd = data.find("\r\n");
        if (lineEnd == std::string_view::npos)
            return false;
        std::size_t size = 0;
        const auto [end, error] = std::from_chars(data.data(), data.data() + lineEnd, size, 16);
        // Text after the hex digits, such as a chunk extension, is let through, but at least one
        // digit is required.
        if (error != std::errc{} || end == data.data())
            return false;
        data.remove_prefix(lineEnd + 2);
        if (size == 0)
            return true;
        // The size is checked against the remaining data before substr uses it, and the chunk must
        // be closed by a CRLF.
        if (size > data.size() || data.size() - size < 2 || data.substr(size, 2) != "\r\n")
            return false;
        body.append(data.substr(0, size));
        data.remove_prefix(size + 2);
    }
}

} // namespace

bool ParseHttpReply(std::string_view raw, HttpResponse& response)
{
    response = {};
    if (raw.substr(0, 5) != "HTTP/")
        return false;
    const std::size_t headerEnd = raw.find("\r\n\r\n");
    const std::size_t space = raw.find(' ');
    if (headerEnd == std::string_view::npos || space == std::string_view::npos || space > headerEnd)
        return false;
    const auto [end, error] =
        std::from_chars(raw.data() + space + 1, raw.data() + headerEnd, response.status);
    // Exactly three digits must follow the first space: in "HTTP/1.1 200 OK" the space is at 8,
    // the digits take 9 to 11, and end lands at 12, which is space plus 4.
    if (error != std::errc{} || end != raw.data() + space + 4 || response.status < 100)
        return false;
    const std::string_view headers = raw.substr(0, headerEnd);
    const std::string_view data = raw.substr(headerEnd + 4);
    if (HeaderIs(headers, "Transfer-Encoding", "chunked"))
        return Dechunk(data, response.body);
    response.body.assign(data);
    return true;
}

int HttpPost(const std::string& host, std::uint16_t port, const std::string& path,
             std::string_view contentType, std::string_view body, std::size_t maxBody,
             std::chrono::milliseconds timeout, const std::atomic<bool>& stop,
             HttpResponse& response)
{
    response = {};
    // One deadline covers connect, send and receive together rather than each step.
    const Clock::time_point deadline = Clock::now() + timeout;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!FillAddress(host, port, address, length))
        return -1;
    const platform::CFileDescriptor socket(
        ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0)
        return -1;
    int result = Connect(socket.Get(), address, length, deadline, stop);
    if (result != 0)
        return result;
    // IPv6 literals are bracketed in the Host header so their colons are not read as the port
    // separator.
    const std::string hostHeader = address.ss_family == AF_INET6 ? "[" + host + "]" : host;
    // Connection: close makes the server end the reply by closing, which is what ends ReceiveAll.
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + hostHeader + ":" +
                          std::to_string(port) + "\r\nContent-Type: " + std::string(contentType) +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n";
    request.append(body);
    if ((result = SendAll(socket.Get(), request, deadline, stop)) != 0)
        return result;
    std::string raw;
    if ((result = ReceiveAll(socket.Get(), raw, maxBody + kMaxHeaders, deadline, stop)) != 0)
        return result;
    return ParseHttpReply(raw, response) ? 0 : -5;
}

} // namespace discovery
