#include "platform/httpserver/httpserver.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <thread>

namespace platform::httpserver {

bool ParseListen(const std::string& listen, std::string& host, int& port)
{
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
    if (ec != std::errc() || end != portText.data() + portText.size() || value < 0 || value > 65535)
        return false;
    port = value;
    return true;
}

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
    server->new_task_queue = [workers] {
        return new httplib::ThreadPool(static_cast<std::size_t>(workers));
    };
    server->set_read_timeout(2, 0);
    server->set_write_timeout(2, 0);
    // A connection kept alive holds a worker and delays Stop by up to this.
    server->set_keep_alive_timeout(1);
    server->set_payload_max_length(64 * 1024);

    auto serve = [handler](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.method = in.method;
        request.path = in.path;
        request.accept = in.get_header_value("Accept");
        request.authorization = in.get_header_value("Authorization");
        Response response;
        handler(request, response);
        for (const auto& [name, value] : response.headers)
            out.set_header(name.c_str(), value);
        out.status = response.status;
        out.set_content(std::move(response.body), response.contentType.c_str());
    };
    // Every path goes to the handler, which answers 404 for unknown ones.
    server->Get(".*", serve);

    if (port == 0) {
        port = server->bind_to_any_port(host);
        if (port <= 0)
            return fail("Cannot listen on " + options.listen + ".");
    } else if (!server->bind_to_port(host, port)) {
        return fail("Cannot listen on " + options.listen + ".");
    }
    m_pImpl->port = port;
    httplib::Server* raw = server.get();
    m_pImpl->server = std::move(server);
    m_pImpl->listener = std::thread([raw] { raw->listen_after_bind(); });
    // A stop before the listener has marked itself running would be lost.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void CHttpServer::RequestStop()
{
    if (m_pImpl->server)
        m_pImpl->server->stop();
}

void CHttpServer::Stop()
{
    if (!m_pImpl->server)
        return;
    m_pImpl->server->stop();
    if (m_pImpl->listener.joinable())
        m_pImpl->listener.join();
    m_pImpl->server.reset();
}

bool CHttpServer::IsRunning() const
{
    return m_pImpl->server != nullptr;
}

int CHttpServer::Port() const
{
    return m_pImpl->port;
}

} // namespace platform::httpserver
