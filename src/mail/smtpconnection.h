#pragma once

#include "mail/mailmessage.h"
#include "mail/smtpsecurity.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Error codes left in GetLastError() by the client. Protocol failures keep
// the numbers the program has always reported; socket failures leave the
// socket layer's own code (errno).
inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_BAD_COMMAND = 22;
inline constexpr int ERROR_NOT_SUPPORTED = 50;
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_CONNECTION_ABORTED = 1236;
inline constexpr int ERROR_BAD_SERVER_ADDRESS = 10022; // no such server name, or a bad port
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAETIMEDOUT = 10060;

// What the client needs to know besides the message. Filled from the
// Settings\Email values by the settings code.
struct SmtpOptions {
    std::string strServer; // SMTPServer: host name or address
    int nPort = 25;        // SMTPPort
    std::string strSender; // "Name <address>" or an address; empty: the fixed sender
    // Milliseconds that the connection, the TLS handshake, each reply and
    // each command's sending may take, each in total.
    std::uint32_t nTimeout = 60000;
    int nSecurity = SMTP_SECURITY_NONE;
    std::string strUser;     // SMTPUser: authenticate when not empty
    std::string strPassword; // SMTPPassword: never logged or shown
    std::string strCAFile;   // PEM file trusted besides the system store
};

class CTlsChannel;

// The program's own SMTP client. One instance per mail: Connect, SendMessage,
// Disconnect(true). Every operation returns false on failure, leaves a code in
// GetLastError(), a plain reason in GetLastReason() and passes a diagnostic
// text to OnError. No step waits longer than m_dwTimeout in total, however
// slowly the server trickles its bytes. An instance belongs to the thread
// that made it.
class CSMTPConnection {
public:
    CSMTPConnection();
    virtual ~CSMTPConnection();
    CSMTPConnection(const CSMTPConnection&) = delete;
    CSMTPConnection& operator=(const CSMTPConnection&) = delete;

    // Progress hook for subclasses; the operations here never call it.
    virtual bool OnSendProgress(int nSent, int nTotal);
    // Reads one reply and reports whether it carries nExpectedCode.
    virtual bool ReadCommandResponse(int nExpectedCode);
    // Reads until a complete reply has arrived (it ends with the terminator and
    // its last line is not a continuation line) or m_dwTimeout has passed since
    // the call, growing buffer by nGrowBy whenever a read fills it. The code of
    // the reply's last line decides; GetLastResponse() holds the whole reply.
    virtual bool ReadResponse(std::vector<char>& buffer, std::string_view terminator,
                              int nExpectedCode, std::size_t nGrowBy);
    // Diagnostic texts; does nothing here.
    virtual void OnError(const std::string& strText);

    // Security, user, password, CA file and time-out from the options (server
    // and port go to Connect).
    void SetOptions(const SmtpOptions& options);

    bool Connect(const std::string& strServer, int nPort);
    bool SendMessage(const CMailMessage& message);
    bool Disconnect(bool bSendQuit);

    bool IsConnected() const { return m_bConnected; }
    bool IsSecure() const;
    const std::string& GetLastResponse() const { return m_strLastResponse; }
    int GetLastResponseCode() const { return m_nLastResponseCode; }
    int GetLastError() const { return m_nLastError; }
    // Why the first failure since Connect happened, in plain words without
    // secrets or quoted server text ("certificate verify failed: self-signed
    // certificate"); empty while nothing failed. Later failures (QUIT after a
    // refusal) keep the first reason.
    const std::string& GetLastReason() const { return m_strReason; }

    // Name announced in HELO/EHLO; "auto" becomes this computer's name at
    // Connect.
    std::string m_strHeloName = "auto";
    std::uint32_t m_dwTimeout = 60000;

    // A reply larger than this is refused instead of growing the buffer
    // without bound.
    static constexpr std::size_t kMaxResponseSize = 1 << 20;

private:
    // HELO or EHLO with the HELO name and its 250; on failure the error
    // is reported and the connection closed.
    bool SayHello(const char* pszCommand);
    bool Greet();
    bool StartTls(const std::string& strServer);
    bool Authenticate();
    // bMore: more data follows at once (lets the kernel fill segments).
    bool SendText(std::string_view text, bool bMore = false);
    using Deadline = std::chrono::steady_clock::time_point;
    Deadline DeadlineFromNow() const;
    bool ConnectSocket(const std::string& strServer, int nPort);
    // -1 failure (error set), 0 the peer closed, else bytes read; waits for
    // data until the deadline.
    long Receive(char* pBuffer, std::size_t nSize, Deadline deadline);
    void CloseSocket();
    void SetError(int nError) { m_nLastError = nError; }
    void SetReason(std::string strReason)
    {
        if (m_strReason.empty())
            m_strReason = std::move(strReason);
    }
    // The reason for a reply that did not carry nExpectedCode.
    void SetRefusedReason(int nExpectedCode);

    int m_hSocket = -1;
    bool m_bConnected = false;
    std::string m_strLastResponse;
    int m_nLastResponseCode = 0;
    int m_nLastError = 0;
    std::string m_strReason;
    std::string m_strServer; // as given to Connect, for the reasons
    int m_nPort = 0;

    int m_nSecurity = SMTP_SECURITY_NONE;
    std::string m_strUser;
    std::string m_strPassword;
    std::string m_strCAFile;
    std::vector<std::string> m_aExtensions; // EHLO keywords, upper case
    std::unique_ptr<CTlsChannel> m_pTls;
};

namespace mail {

// Reply reading, apart from the socket so it can be checked on its own.
// A reply is complete when it ends with the terminator and its last line is
// not a continuation line ("250-...").
bool IsCompleteReply(std::string_view text, std::string_view terminator);

struct ReplyMatch {
    bool bMatched = false;
    int nCode = 0;           // code of the last line
    std::string strResponse; // the whole reply
};
// Drops the final terminator and compares the last line's three-digit code
// with nExpectedCode: "250-ok" followed by "550 no" is a refusal.
ReplyMatch MatchReply(std::string_view text, std::string_view terminator, int nExpectedCode);

// Keywords of an EHLO reply (upper case, one per line after the greeting
// line, with their parameters), e.g. "STARTTLS", "AUTH PLAIN LOGIN".
std::vector<std::string> ParseEhloExtensions(std::string_view reply);

// Message numbers of the notification's SMTP failures and their texts.
inline constexpr unsigned IDS_SMTP_CONNECT_FAILED = 57365;
inline constexpr unsigned IDS_SMTP_SEND_FAILED = 57366;
inline constexpr unsigned IDS_SMTP_DISCONNECT_FAILED = 57367;
// "Failed to connect to SMTP server (%s:%d)." and its two siblings, filled
// with server and port; empty for another number.
std::string SmtpFailureText(unsigned nMessageId, const std::string& strServer, int nPort);

// The sender named by the options, or the fixed notification sender.
CMailAddress SenderFor(const SmtpOptions& options);

// Outcome of one delivery: Connect, SendMessage, Disconnect(true).
struct SmtpDelivery {
    bool bConnected = false;
    bool bSent = false;
    bool bDisconnected = false;
    // The client's error code and last reply when it reported its first
    // failure (at the end when nothing failed).
    int nLastError = 0;
    int nLastResponseCode = 0;
    std::string strLastResponse;
    std::string strReason;                 // plain reason of the first failure
    std::vector<std::string> aDiagnostics; // the client's texts, in order

    // 0 when delivered, else the first failing step: -1 connect, -2 send,
    // -3 disconnect.
    int Result() const;
    // Messages to show, in order: only 57365 when the connection failed,
    // else 57366 and/or 57367.
    std::vector<unsigned> FailedMessageIds() const;
};

// Connects to options.strServer:options.nPort, sends the message and
// disconnects with QUIT whatever the send gave.
SmtpDelivery DeliverMail(const SmtpOptions& options, const CMailMessage& message);

} // namespace mail
