#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

// TLS over an already connected, non-blocking socket, for the SMTP client.
// Every wait for the socket ends at the channel's deadline, however the
// bytes trickle in; a wait that runs out is reported as a time-out. Writes
// never raise SIGPIPE.
class CTlsChannel {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    ~CTlsChannel();
    CTlsChannel(const CTlsChannel&) = delete;
    CTlsChannel& operator=(const CTlsChannel&) = delete;

    struct Failure {
        std::string strReason; // why the handshake failed (no secrets)
        bool bTimedOut = false;
        long nVerifyResult = 0; // X509_V_OK, or why the certificate was refused
    };

    // Handshake with the server on fd. The certificate must chain to the
    // system store or to the PEM file strCAFile (when not empty) and name
    // strServer (a host name, or an IP address matched as such). The
    // handshake ends by `deadline`.
    static std::unique_ptr<CTlsChannel> Open(int fd, const std::string& strServer,
                                             const std::string& strCAFile, Deadline deadline,
                                             Failure& failure);

    // The end of the waits of the following reads and writes.
    void SetDeadline(Deadline deadline);

    // Results: > 0 bytes moved; 0 the peer closed (read only); -1 failure with
    // nError set (errno, or -2 when the wait ran out).
    static constexpr int kTimedOut = -2;
    long Write(const char* pData, std::size_t nSize, int& nError);
    long Read(char* pBuffer, std::size_t nSize, int& nError);
    // Sends close_notify without waiting for the peer's.
    void Shutdown();

private:
    struct State;
    explicit CTlsChannel(std::unique_ptr<State> state);
    std::unique_ptr<State> m_pState;
};
