#pragma once

// A small HTTP(S) server for read-only endpoints (the metrics page), on
// cpp-httplib. It owns one listener thread and a pool of two workers; Stop
// (or the destructor) closes the listening socket, lets the connections in
// hand end and joins every thread.
//
// A body of a text type is sent gzip-compressed when the client accepts
// gzip: compressed here at zlib's fastest level (the library's own default
// level costs several times as much for a page of a few megabytes, and
// Prometheus asks for gzip on every scrape).
//
// Malformed requests (request line or a header line over 8 KiB, broken
// syntax) are answered by the library with 400/414 and never reach the
// handler; a path without a handler gets 404 from the handler itself.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::httpserver {

struct Request {
    std::string method; // "GET", "HEAD"
    std::string path;   // without the query
    std::string accept; // the Accept header, empty when missing
    std::string authorization;
    std::string acceptEncoding; // the Accept-Encoding header, empty when missing
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    // Extra header lines (name, value), e.g. WWW-Authenticate.
    std::vector<std::pair<std::string, std::string>> headers;
    // Instead of `body`: a body shared with a cache, sent as it is (never
    // compressed by the server), with `contentEncoding` ("gzip") when it is
    // compressed already.
    std::shared_ptr<const std::string> pSharedBody;
    std::string contentEncoding;
};

// Runs on a worker thread of the server, for every GET and HEAD.
using Handler = std::function<void(const Request&, Response&)>;

struct ServerOptions {
    std::string listen = "127.0.0.1:9977"; // "host:port", "[v6]:port" or ":port" (every address)
    std::string certFile;                  // with keyFile: HTTPS
    std::string keyFile;
    int workers = 2;
};

// True when an Accept-Encoding header value accepts gzip (a "gzip" or "*"
// coding without q=0).
bool AcceptsGzip(const std::string& acceptEncoding);

// `data` as one gzip member at the given zlib level (1 fastest .. 9); empty
// when zlib fails.
std::string GzipCompress(const std::string& data, int level);

// "host:port" into its parts; the host without brackets, "0.0.0.0" for an
// empty host. False for a missing or bad port (1-65535; 0 = any free port).
bool ParseListen(const std::string& listen, std::string& host, int& port);

class CHttpServer {
public:
    CHttpServer();
    ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // Binds and starts serving. False with a sentence in *error when the
    // address is malformed, the certificate or key cannot be loaded or the
    // port cannot be bound. A running server is stopped first.
    bool Start(const ServerOptions& options, Handler handler, std::string* error);
    // Closes the listening socket without waiting: the threads end once the
    // requests and kept-alive connections in hand are done (each bounded by
    // the 2-second read and write time-outs and the 1-second keep-alive).
    void RequestStop();
    // Stops serving and joins the threads. Safe when not running.
    void Stop();
    bool IsRunning() const;
    // The port bound by the last successful Start (useful with port 0).
    int Port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

} // namespace platform::httpserver
