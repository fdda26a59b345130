#pragma once

// A one-connection SMTP peer that follows a script, for the cases a real
// server will not produce on purpose: replies cut into segments, oversized
// replies, silence, refusals at chosen steps. It records every byte the
// client sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

class CScriptedSmtpServer {
public:
    struct Step {
        enum Kind { SEND, TRICKLE, READ_LINE, READ_DATA, CLOSE };
        Kind kind;
        std::vector<std::string> segments; // SEND: written one by one with a pause between
        std::chrono::milliseconds pause{100};
    };
    static Step Send(std::string text) { return {Step::SEND, {std::move(text)}}; }
    static Step SendSegments(std::vector<std::string> segments)
    {
        return {Step::SEND, std::move(segments)};
    }
    // Writes the text one byte at a time, `pause` apart: a server that is
    // slow on purpose. Stops when the client has gone.
    static Step Trickle(const std::string& text, std::chrono::milliseconds pause)
    {
        Step step{Step::TRICKLE, {}, pause};
        for (const char c : text)
            step.segments.emplace_back(1, c);
        return step;
    }
    // Reads up to and including the next CR LF.
    static Step ReadLine() { return {Step::READ_LINE, {}}; }
    // Reads up to and including "\r\n.\r\n".
    static Step ReadData() { return {Step::READ_DATA, {}}; }
    static Step Close() { return {Step::CLOSE, {}}; }

    explicit CScriptedSmtpServer(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        const int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind(m_listen, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        listen(m_listen, 1);
        socklen_t len = sizeof addr;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }

    ~CScriptedSmtpServer()
    {
        if (m_thread.joinable()) {
            shutdown(m_listen, SHUT_RDWR);
            m_thread.join();
        }
        close(m_listen);
    }

    CScriptedSmtpServer(const CScriptedSmtpServer&) = delete;
    CScriptedSmtpServer& operator=(const CScriptedSmtpServer&) = delete;

    int Port() const { return m_nPort; }

    // Waits until the script is done and the client has closed (or a 10 s
    // safety limit passed); returns all the client sent.
    std::string Finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_strReceived;
    }

private:
    bool ReadUntil(int fd, std::string_view end)
    {
        const std::size_t start = m_strReceived.size();
        char c = 0;
        while (recv(fd, &c, 1, 0) == 1) {
            m_strReceived += c;
            if (m_strReceived.size() - start >= end.size() &&
                std::string_view(m_strReceived).ends_with(end))
                return true;
        }
        return false;
    }

    void Run()
    {
        const int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool bOk = true;
        for (const Step& step : m_steps) {
            if (!bOk)
                break;
            switch (step.kind) {
            case Step::SEND:
            case Step::TRICKLE:
                for (std::size_t i = 0; bOk && i < step.segments.size(); ++i) {
                    // Pacing only: lets the client read each segment on its own.
                    if (i != 0)
                        std::this_thread::sleep_for(step.pause);
                    const std::string& s = step.segments[i];
                    bOk = send(fd, s.data(), s.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(s.size());
                }
                break;
            case Step::READ_LINE:
                bOk = ReadUntil(fd, "\r\n");
                break;
            case Step::READ_DATA:
                bOk = ReadUntil(fd, "\r\n.\r\n");
                break;
            case Step::CLOSE:
                close(fd);
                return;
            }
        }
        // Whatever else the client sends until it closes.
        char buf[512];
        ssize_t n = 0;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            m_strReceived.append(buf, static_cast<std::size_t>(n));
        close(fd);
    }

    std::vector<Step> m_steps;
    int m_listen = -1;
    int m_nPort = 0;
    std::string m_strReceived;
    std::thread m_thread;
};
