/*
 * Serves GET requests over cpp-httplib. Each library request is translated into a Request and
 * passed to one Handler, and the Response is turned back into the library's reply. Start parses
 * the listen text with ParseListen, builds a plain or TLS server, binds it and runs
 * listen_after_bind on a listener thread; Impl holds that thread together with the server. Stop
 * ends and joins the thread before freeing the server. Text bodies of 1024 bytes or more go out
 * gzip-compressed at level 1 when AcceptsGzip agrees, and these bodies, like cache-shared ones,
 * are handed to the library through SendShared.
 */
#include "platform/httpserver/httpserver.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include <charconv>
#include <chrono>
#include <thread>

namespace platform::httpserver {

bool AcceptsGzip(const std::string& acceptEncoding)
{
    // The q-value of "gzip" when named, else of "*"; -1 when neither is.
    auto quality = [&acceptEncoding](std::string_view wanted) {
        // Walks the comma-separated items; for "deflate, GZIP;q=0.5" the second item becomes
        // "gzip;q=0.5" once spaces are removed and letters lowered, and 0.5 is returned. An empty
        // header passes once with an empty item and gives -1.
        std::size_t start = 0;
        while (start <= acceptEncoding.size()) {
            std::size_t end = acceptEncoding.find(',', start);
            if (end == std::string::npos)
                end = acceptEncoding.size();
            std::string item = acceptEncoding.substr(start, end - start);
            std::erase_if(item, [](unsigned char c) { return std::isspace(c) != 0; });
            std::transform(item.begin(), item.end(), item.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const std::size_t semicolon = item.find(';');
            if (item.substr(0, semicolon) == wanted) {
                const std::size_t q =
                    item.find("q=", semicolon == std::string::npos ? 0 : semicolon);
                if (semicolon == std::string::npos || q == std::string::npos)
                    return 1.0;
                // strtod reads the number after "q="; text that is not a number gives 0, which
                // counts as refusal.
                return std::strtod(item.c_str() + q + 2, nullptr);
            }
            start = end + 1;
        }
        return -1.0;
    };
    double q = quality("gzip");
    // Only a missing gzip falls back to "*": "gzip;q=0, *" gives 0 for gzip, which is not below 0,
    // so the answer is false.
    if (q < 0)
        q = quality("*");
    return q > 0;
}

std::string GzipCompress(const std::string& data, int level)
{
    z_stream stream{};
    // 15 window bits + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out;
    // deflateBound gives room for the whole output, so one deflate call with Z_FINISH can end the
    // stream; any result other than Z_STREAM_END yields an empty string.
    out.resize(deflateBound(&stream, data.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const std::size_t written = out.size() - stream.avail_out;
    // zlib's state is freed before the result is checked, so neither path keeps it.
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return {};
    out.resize(written);
    return out;
}

bool ParseListen(const std::string& listen, std::string& host, int& port)
{
    // The last colon splits off the port: "[::1]:8080" gives host "[::1]", stripped to "::1", and
    // port 8080, while an unbracketed "::1:8080" is refused below.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return false; // an IPv6 address needs its brackets
    if (host.empty())
        host = "0.0.0.0";
    const std::string portText = listen.substr(colon + 1);
    int value = -1;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // from_chars must consume the whole text, so "80x", an empty port and a leading "+" are
    // refused; 0 passes and means any free port.
    if (ec != std::errc() || end != portText.data() + portText.size() || value < 0 || value > 65535)
        return false;
    port = value;
    return true;
}

namespace {

// Smaller bodies go out as they are: compressing them saves nothing worth
// the time.
constexpr std::size_t kCompressFrom = 1024;

// zlib takes the input size as 32 bits.
bool DataSizeFits(const std::string& body)
{
    // Bodies of 2 GiB or more are therefore sent uncompressed.
    return body.size() < (std::size_t{1} << 31);
}

// A provider of known length: the library neither copies nor compresses it.
void SendShared(httplib::Response& out, std::shared_ptr<const std::string> body,
                const std::string& contentType)
{
    const std::size_t size = body->size();
    out.set_content_provider(
        size, contentType.c_str(),
        [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // The lambda holds its own reference to the body, so it stays valid for every chunk
            // after the Response, and any cache sharing it, have let it go.
            return sink.write(body->data() + offset, length);
        });
}

} // namespace

// Owns the library server and the thread running its accept loop; port keeps the bound port even
// after Stop.
struct CHttpServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = 0;
};

CHttpServer::CHttpServer() : m_pImpl(std::make_unique<Impl>()) {}

CHttpServer::~CHttpServer()
{
    Stop();
}

bool CHttpServer::Start(const ServerOptions& options, Handler handler, std::string* error)
{
    // Any previous server is stopped and its thread joined before the new one is set up.
    Stop();
    auto fail = [error](std::string text) {
        if (error != nullptr)
            *error = std::move(text);
        return false;
    };
    std::string host;
    int port = 0;
    if (!ParseListen(options.listen, host, port))
        return fail("The listen address '" + options.listen + "' is not host:port.");

    std::unique_ptr<httplib::Server> server;
    // Naming either file selects TLS; both names are handed to the library as they stand.
    if (!options.certFile.empty() || !options.keyFile.empty()) {
        auto secure =
            std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
        if (!secure->is_valid())
            return fail("The certificate '" + options.certFile + "' or key '" + options.keyFile +
                        "' cannot be loaded.");
        server = std::move(secure);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    const int workers = options.workers > 0 ? options.workers : 1;
    // The library calls this factory to build its worker pool; a worker count below one is raised
    // to one.
    server->new_task_queue = [workers] {
        return new httplib::ThreadPool(static_cast<std::size_t>(workers));
    };
    server->set_read_timeout(2, 0);
    server->set_write_timeout(2, 0);
    // A connection kept alive holds a worker and delays Stop by up to this.
    server->set_keep_alive_timeout(1);
    // The library refuses request bodies above 64 KiB; the Request given to the handler carries no
    // body anyway.
    server->set_payload_max_length(64 * 1024);

    auto serve = [handler](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.method = in.method;
        request.path = in.path;
        request.accept = in.get_header_value("Accept");
        request.authorization = in.get_header_value("Authorization");
        request.acceptEncoding = in.get_header_value("Accept-Encoding");
        Response response;
        handler(request, response);
        for (const auto& [name, value] : response.headers)
            out.set_header(name.c_str(), value);
        out.status = response.status;
        // A shared body is sent as stored, with no compression attempt; Content-Encoding is set
        // only from the Response's own contentEncoding.
        if (response.pSharedBody != nullptr) {
            if (!response.contentEncoding.empty()) {
                out.set_header("Content-Encoding", response.contentEncoding);
                out.set_header("Vary", "Accept-Encoding");
            }
            SendShared(out, response.pSharedBody, response.contentType);
            return;
        }
        // Compressed here, sent by a provider of known length: the library
        // compresses a plain body itself, at a slower level.
        if (response.body.size() >= kCompressFrom && response.contentType.rfind("text/", 0) == 0 &&
            AcceptsGzip(request.acceptEncoding) && DataSizeFits(response.body)) {
            auto packed = std::make_shared<const std::string>(GzipCompress(response.body, 1));
            // An empty result means zlib failed, and the plain body is then sent below instead.
            if (!packed->empty()) {
                out.set_header("Content-Encoding", "gzip");
                out.set_header("Vary", "Accept-Encoding");
                SendShared(out, std::move(packed), response.contentType);
                return;
            }
        }
        out.set_content(std::move(response.body), response.contentType.c_str());
    };
    // Every path goes to the handler, which answers 404 for unknown ones.
    server->Get(".*", serve);

    // Port 0 lets the library pick a free port, whose number is kept for Port().
    if (port == 0) {
        port = server->bind_to_any_port(host);
        if (port <= 0)
            return fail("Cannot listen on " + options.listen + ".");
    } else if (!server->bind_to_port(host, port)) {
        return fail("Cannot listen on " + options.listen + ".");
    }
    m_pImpl->port = port;
    // The thread keeps a plain pointer; Impl owns the server and frees it only after Stop has
    // joined that thread.
    httplib::Server* raw = server.get();
    m_pImpl->server = std::move(server);
    m_pImpl->listener = std::thread([raw] { raw->listen_after_bind(); });
    // A stop before the listener has marked itself running would be lost.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Success is reported once the port is bound, even when the listener has not marked itself
    // running within the roughly five seconds waited.
    return true;
}

void CHttpServer::RequestStop()
{
    // Only signals the library; the server and thread stay in Impl, so IsRunning stays true until
    // Stop.
    if (m_pImpl->server)
        m_pImpl->server->stop();
}

void CHttpServer::Stop()
{
    if (!m_pImpl->server)
        return;
    // The server is stopped before the join because the listener thread only returns once serving
    // has ended; it is freed last since that thread uses it until then.
    m_pImpl->server->stop();
    if (m_pImpl->listener.joinable())
        m_pImpl->listener.join();
    m_pImpl->server.reset();
}

bool CHttpServer::IsRunning() const
{
    // True from a successful Start until Stop, whether or not the listener is still accepting
    // after RequestStop.
    return m_pImpl->server != nullptr;
}

int CHttpServer::Port() const
{
    // Keeps the last bound port after Stop; 0 before any successful Start.
    return m_pImpl->port;
}

} // namespace platform::httpserver
