#pragma once

#include <cstddef>
#include <memory>
#include <string>

// TLS over an already connected, blocking socket, for the SMTP client. The
// socket's SO_RCVTIMEO/SO_SNDTIMEO bound every wait; a wait that runs out is
// reported as a time-out. Writes never raise SIGPIPE.
class CTlsChannel {
public:
    ~CTlsChannel();
    CTlsChannel(const CTlsChannel&) = delete;
    CTlsChannel& operator=(const CTlsChannel&) = delete;

    struct Failure {
        std::string strReason; // why the handshake failed (no secrets)
        bool bTimedOut = false;
    };

    // Handshake with the server on fd. The certificate must chain to the
    // system store or to the PEM file strCAFile (when not empty) and name
    // strServer (a host name, or an IP address matched as such).
    static std::unique_ptr<CTlsChannel> Open(int fd, const std::string& strServer,
                                             const std::string& strCAFile, Failure& failure);

    // Results: > 0 bytes moved; 0 the peer closed (read only); -1 failure with
    // nError set (errno, or -2 when the wait ran out).
    static constexpr int kTimedOut = -2;
    long Write(const char* pData, std::size_t nSize, int& nError);
    long Read(char* pBuffer, std::size_t nSize, int& nError);
    // Decrypted or buffered bytes that a Read returns without waiting.
    bool HasPending() const;
    // Sends close_notify without waiting for the peer's.
    void Shutdown();

private:
    struct State;
    explicit CTlsChannel(std::unique_ptr<State> state);
    std::unique_ptr<State> m_pState;
};
