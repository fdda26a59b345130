/*
 * Drives one SMTP client dialogue over a TCP socket, optionally wrapped in a TLS channel. Connect
 * resolves and connects within one time-out, reads the 220 greeting, says HELO or EHLO, upgrades
 * through STARTTLS when configured and authenticates with AUTH PLAIN or LOGIN when a user is set;
 * SendMessage then walks MAIL FROM, RCPT TO per recipient, DATA and the message text, and
 * Disconnect sends QUIT and closes. Every command goes out through SendText and every reply comes
 * back through ReadCommandResponse, which records the reply code, the reply text, an error and a
 * reason for callers to read afterwards. Failures are reported to the overridable OnError hook;
 * DeliverMail runs the whole sequence with a connection that keeps its state from the first
 * report. SetOptions must come before Connect, because Connect checks the security setting and
 * user name that it stores.
 */
#include "mail/smtpconnection.h"

#include "mail/tlschannel.h"

#include "engine/reasons.h"
#include "platform/text.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

using platform::Printf;

namespace {

// Ends every command and is the reply terminator passed to ReadResponse, IsCompleteReply and
// MatchReply; ParseEhloExtensions splits on it and skips exactly two bytes past each match.
constexpr std::string_view kCrLf = "\r\n";

// An address that would break the command line it is put into.
bool HasControlCharacter(std::string_view text)
{
    // Bytes 0–31 and 127 count. The cast to unsigned char keeps bytes above 127 from turning
    // negative under a signed char, so non-ASCII address bytes are not rejected.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 32 || b == 127;
    });
}

// Uses OPENSSL_cleanse rather than a plain overwrite, because the compiler may not optimise it
// away; the characters are zeroed before clear so they do not stay in the string's buffer.
void Wipe(std::string& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// ASCII-only and independent of locale: only a–z change, so "auth=login" becomes "AUTH=LOGIN" and
// other bytes are copied unchanged.
std::string ToUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Milliseconds left until the deadline, for poll: at least 0, rounded up
// so that a wait never ends just before its deadline.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    // duration_cast truncates, so 2.7 ms left gives 2 and the +1 makes it 3. A passed deadline
    // gives 0, which makes poll return at once. The clamp fits poll's int argument.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0)
        return 0;
    return static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
}

// Waits until fd is ready for `events` or the deadline passes: 1 ready, 0
// timed out, -1 failed with errno set.
int WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    // Re-polls after a signal (EINTR) and after an early time-out caused by rounding, so a 0
    // result always means the deadline has really passed.
    for (;;) {
        const int wait = MillisecondsLeft(deadline);
        pollfd pfd{fd, events, 0};
        // poll, unlike select, has no limit on the descriptor's number.
        const int rc = poll(&pfd, 1, wait);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0 && std::chrono::steady_clock::now() < deadline)
            continue;
        // Any positive poll result maps to 1 even when revents holds POLLERR or POLLHUP; the
        // caller's next getsockopt, send or recv then reports the actual error.
        return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
    }
}

// The strerror text with its first letter lowered so it reads inside a sentence, e.g. "Connection
// refused" becomes "...failed: connection refused".
std::string ErrnoText(int nError)
{
    std::string text = std::strerror(nError);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// A connection that keeps the client's diagnostic texts and its state at the
// first of them: later steps (QUIT after a refusal) overwrite the last reply
// and error code that explain the failure.
class CCollectingConnection : public CSMTPConnection {
public:
    // Only the first call captures state. Example: RCPT is refused with 550, then DeliverMail's
    // QUIT gets 221; GetLastResponseCode then says 221, but m_nFirstResponseCode keeps 550.
    void OnError(const std::string& strText) override
    {
        if (m_aTexts.empty()) {
            m_nFirstError = GetLastError();
            m_nFirstResponseCode = GetLastResponseCode();
            m_strFirstResponse = GetLastResponse();
            m_strFirstReason = GetLastReason();
        }
        m_aTexts.push_back(strText);
    }
    std::vector<std::string> m_aTexts;
    int m_nFirstError = 0;
    int m_nFirstResponseCode = 0;
    std::string m_strFirstResponse;
    std::string m_strFirstReason;
};

} // namespace

CSMTPConnection::CSMTPConnection() = default;

// QUIT is sent only while still connected; CloseSocket runs anyway so that a socket left by a
// failed Connect is released, and the stored password is wiped.
CSMTPConnection::~CSMTPConnection()
{
    if (m_bConnected)
        Disconnect(true);
    CloseSocket();
    Wipe(m_strPassword);
}

bool CSMTPConnection::OnSendProgress(int /*nSent*/, int /*nTotal*/)
{
    return true;
}

// Default hooks do nothing; subclasses override OnError to collect diagnostic texts, as
// CCollectingConnection does.
void CSMTPConnection::OnError(const std::string& /*strText*/) {}

void CSMTPConnection::SetOptions(const SmtpOptions& options)
{
    m_nSecurity = options.nSecurity;
    m_strUser = options.strUser;
    // Wiped before reassignment so that, when the new password is shorter, no tail of the old one
    // remains in the reused buffer.
    Wipe(m_strPassword);
    m_strPassword = options.strPassword;
    m_strCAFile = options.strCAFile;
    // In milliseconds; DeadlineFromNow applies it afresh to each connect, TLS handshake, send and
    // reply.
    m_dwTimeout = options.nTimeout;
}

bool CSMTPConnection::IsSecure() const
{
    // True once a TLS channel exists, from implicit TLS or after STARTTLS; Authenticate refuses to
    // send credentials otherwise.
    return m_pTls != nullptr;
}

void CSMTPConnection::CloseSocket()
{
    // The TLS channel is shut down before its descriptor is closed, since the shutdown writes over
    // that socket. Both members are reset, so a second call does nothing.
    if (m_pTls) {
        m_pTls->Shutdown();
        m_pTls.reset();
    }
    if (m_hSocket >= 0) {
        close(m_hSocket);
        m_hSocket = -1;
    }
}

// ---------------------------------------------------------------------------
// Connect

bool CSMTPConnection::Connect(const std::string& strServer, int nPort)
{
    // A second Connect starts afresh instead of leaking the first socket.
    if (m_hSocket >= 0 || m_bConnected) {
        CloseSocket();
        m_bConnected = false;
    }
    // Cleared so that extensions and a reason from an earlier connection cannot satisfy this one's
    // checks or explain its failure.
    m_aExtensions.clear();
    m_strReason.clear();
    m_strServer = strServer;
    m_nPort = nPort;

    // Rejected before any network traffic.
    if (m_nSecurity != SMTP_SECURITY_NONE && m_nSecurity != SMTP_SECURITY_STARTTLS &&
        m_nSecurity != SMTP_SECURITY_TLS) {
        SetError(ERROR_INVALID_PARAMETER);
        SetReason("unknown security setting " + std::to_string(m_nSecurity));
        OnError(Printf("CSMTPConnection::Connect, Unknown security setting %d", m_nSecurity));
        return false;
    }
    if (!m_strUser.empty() && m_nSecurity == SMTP_SECURITY_NONE) {
        // The password would cross the network in clear: never send it.
        SetError(ERROR_ACCESS_DENIED);
        SetReason("a password is only sent over an encrypted connection");
        OnError("CSMTPConnection::Connect, Authentication needs a secure connection, the password "
                "is not sent over an unencrypted one");
        return false;
    }

    // ConnectSocket stores the socket in m_hSocket on success and sets error, reason and OnError
    // itself on failure.
    if (!ConnectSocket(strServer, nPort))
        return false;
    // Every command waits for its reply: holding small writes back for an
    // acknowledgement (Nagle) only adds the peer's delayed-ACK time.
    const int one = 1;
    // The result is ignored: without the option, only latency suffers.
    setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before the first exchange so that the Disconnect calls below take their connected path
    // instead of reporting "already disconnected".
    m_bConnected = true;

    // Implicit TLS: the handshake comes before the greeting, so the 220 is read through the
    // channel. Disconnect(false) because no QUIT can cross a failed handshake.
    if (m_nSecurity == SMTP_SECURITY_TLS && !StartTls(strServer)) {
        Disconnect(false);
        return false;
    }

    // ReadCommandResponse has already set the error, the reply code and the refused reason.
    if (!ReadCommandResponse(220)) {
        OnError("CSMTPConnection::Connect, An unexpected SMTP login response was received");
        Disconnect(true);
        return false;
    }

    if (m_strHeloName == "auto") {
        char name[261] = {};
        // Passes one byte less than the zeroed buffer, so the name stays terminated even if
        // gethostname truncates without a NUL; on failure the name stays "auto".
        if (gethostname(name, sizeof name - 1) == 0)
            m_strHeloName = name;
    }
    // The name may come from gethostname or from the caller; a CR or LF in it would add commands
    // to the HELO line.
    if (HasControlCharacter(m_strHeloName)) {
        SetError(ERROR_INVALID_PARAMETER);
        OnError("CSMTPConnection::Connect, The HELO name contains control characters");
        Disconnect(true);
        return false;
    }

    // Plain HELO only when neither encryption nor authentication is needed. SayHello disconnects
    // on every failure, so Connect and the Greet call below just pass its result on.
    if (m_nSecurity == SMTP_SECURITY_NONE && m_strUser.empty())
        return SayHello("HELO");

    // Extended dialogue: EHLO, STARTTLS when asked for, EHLO again, AUTH.
    if (!Greet())
        return false;
    if (m_nSecurity == SMTP_SECURITY_STARTTLS) {
        // Greet stores extension names upper-cased and cut at the first space, so a server's
        // "starttls" matches here.
        if (std::find(m_aExtensions.begin(), m_aExtensions.end(), "STARTTLS") ==
            m_aExtensions.end()) {
            SetError(ERROR_NOT_SUPPORTED);
            SetReason("the SMTP server does not offer STARTTLS");
            OnError("CSMTPConnection::Connect, The SMTP server does not offer STARTTLS");
            Disconnect(true);
            return false;
        }
        if (!SendText("STARTTLS\r\n")) {
            OnError(Printf("CSMTPConnection::Connect, Failed in call to send STARTTLS command, "
                           "GetLastError returns: %d",
                           m_nLastError));
            // A send that failed leaves nothing to carry QUIT, so the socket is just closed.
            Disconnect(false);
            return false;
        }
        if (!ReadCommandResponse(220)) {
            // Replaces the protocol error set by ReadCommandResponse; the refused reason stays.
            SetError(ERROR_BAD_COMMAND);
            OnError("CSMTPConnection::Connect, An unexpected STARTTLS response was received");
            Disconnect(true);
            return false;
        }
        if (!StartTls(strServer)) {
            Disconnect(false);
            return false;
        }
        // What the server offered before encryption no longer counts.
        if (!Greet())
            return false;
    }
    // Authenticate reads mechanisms from m_strLastResponse, which must still hold the last EHLO
    // reply (the post-STARTTLS one when upgraded), so nothing may be sent between Greet and here.
    if (!m_strUser.empty() && !Authenticate()) {
        Disconnect(true);
        return false;
    }
    return true;
}

CSMTPConnection::Deadline CSMTPConnection::DeadlineFromNow() const
{
    // Steady clock, so changes to the wall clock do not shorten or stretch a wait. Example: a
    // time-out of 30000 puts the deadline 30 s from now.
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_dwTimeout);
}

// Resolves the server and connects to its addresses in turn, all within one
// time-out: a server whose listen queue is full never answers the SYN, and
// the kernel would retry for minutes.
bool CSMTPConnection::ConnectSocket(const std::string& strServer, int nPort)
{
    addrinfo* pResult = nullptr;
    // Preset so that an invalid port takes the failure branch without calling getaddrinfo; the
    // reason then names the port, e.g. "invalid port 70000".
    int nResolveError = EAI_SERVICE;
    if (nPort > 0 && nPort <= 65535) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        const std::string port = std::to_string(nPort);
        nResolveError = getaddrinfo(strServer.c_str(), port.c_str(), &hints, &pResult);
    }
    if (nResolveError != 0 || pResult == nullptr) {
        SetReason(nPort > 0 && nPort <= 65535 ? reasons::ForLookup(nResolveError)
                                              : "invalid port " + std::to_string(nPort));
        SetError(ERROR_BAD_SERVER_ADDRESS);
        OnError(Printf("CSMTPConnection::Connect, Could not connect to the SMTP server %s on port "
                       "%d, GetLastError returns: %d",
                       strServer.c_str(), nPort, m_nLastError));
        return false;
    }

    const Deadline deadline = DeadlineFromNow();
    bool bCreated = false;
    int nSocketError = 0;
    // Stops at the first address that connects (break), or after an attempt times out, since every
    // later address would share the passed deadline and get a zero wait.
    for (const addrinfo* ai = pResult; ai != nullptr && nSocketError != WSAETIMEDOUT;
         ai = ai->ai_next) {
        const int fd =
            socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            nSocketError = errno;
            continue;
        }
        // Tells "no socket could be created" apart from "no address answered" in the final report.
        bCreated = true;
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        // An interrupted connect keeps going in the background, so EINTR is waited on like
        // EINPROGRESS.
        if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
            rc = WaitFor(fd, POLLOUT, deadline);
            if (rc > 0) {
                int soError = 0;
                socklen_t len = sizeof soError;
                // Writability only says the attempt finished; SO_ERROR gives its outcome, e.g.
                // ECONNREFUSED, and it goes into errno so the common code below records it.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                errno = soError;
                rc = soError == 0 ? 0 : -1;
            } else {
                // A time-out becomes WSAETIMEDOUT, which ends the loop; a failed poll keeps its
                // own errno.
                errno = rc == 0 ? WSAETIMEDOUT : errno;
                rc = -1;
            }
        }
        if (rc == 0) {
            m_hSocket = fd;
            break;
        }
        nSocketError = errno;
        close(fd);
    }
    // Reached on every path after getaddrinfo succeeded, since the loop has no early return.
    freeaddrinfo(pResult);
    if (m_hSocket >= 0)
        return true;

    // The last attempt's error wins. Example: the first address refuses and the second times out,
    // so the reason reads "no answer from host:25 within 30000 ms".
    SetError(nSocketError);
    SetReason(nSocketError == WSAETIMEDOUT
                  ? "no answer from " + strServer + ":" + std::to_string(nPort) + " within " +
                        std::to_string(m_dwTimeout) + " ms"
                  : ErrnoText(nSocketError));
    if (!bCreated) {
        OnError(Printf("CSMTPConnection::Connect, Failed to create client socket, "
                       "GetLastError returns: %d\n",
                       m_nLastError));
    } else {
        OnError(Printf("CSMTPConnection::Connect, Could not connect to the SMTP server %s on "
                       "port %d, GetLastError returns: %d",
                       strServer.c_str(), nPort, m_nLastError));
    }
    return false;
}

void CSMTPConnection::SetRefusedReason(int nExpectedCode)
{
    // Example: expecting 250 and getting 550 gives "the SMTP server answered 550 where it should
    // have answered 250"; a reply with no leading digits shows as 0.
    SetReason("the SMTP server answered " + std::to_string(m_nLastResponseCode) +
              " where it should have answered " + std::to_string(nExpectedCode));
}

// Sends "HELO name" or "EHLO name" and expects 250. On any failure it disconnects with QUIT, so
// callers only need to return false. The reply stays in m_strLastResponse for Greet and
// Authenticate.
bool CSMTPConnection::SayHello(const char* pszCommand)
{
    bool bOk = false;
    if (!SendText(std::string(pszCommand) + " " + m_strHeloName + "\r\n"))
        OnError(std::string("CSMTPConnection::ConnectSMTP, An unexpected error occurred while "
                            "sending the ") +
                pszCommand + " command");
    else
        bOk = ReadCommandResponse(250);
    if (!bOk) {
        Disconnect(true);
        OnError("CSMTPConnection::Connect, An unexpected HELO/EHLO response was received");
    }
    return bOk;
}

bool CSMTPConnection::Greet()
{
    if (!SayHello("EHLO"))
        return false;
    // Example: "250-host\r\n250-SIZE 1000\r\n250 AUTH PLAIN\r\n" yields SIZE and AUTH once the
    // parameters are cut off.
    m_aExtensions = mail::ParseEhloExtensions(m_strLastResponse);
    for (std::string& extension : m_aExtensions)
        extension = extension.substr(0, extension.find(' '));
    return true;
}

bool CSMTPConnection::StartTls(const std::string& strServer)
{
    CTlsChannel::Failure failure;
    // On success m_pTls owns the channel over m_hSocket and carries all later traffic. On failure
    // the socket stays open for the caller's Disconnect.
    m_pTls = CTlsChannel::Open(m_hSocket, strServer, m_strCAFile, DeadlineFromNow(), failure);
    if (m_pTls)
        return true;
    SetError(failure.bTimedOut ? WSAETIMEDOUT : ERROR_CONNECTION_ABORTED);
    // The reason prefers a certificate verification result, then a time-out, then the channel's
    // own failure text.
    if (failure.nVerifyResult != 0)
        SetReason(reasons::ForTlsVerify(failure.nVerifyResult));
    else if (failure.bTimedOut)
        SetReason("no TLS handshake with " + strServer + " within " + std::to_string(m_dwTimeout) +
                  " ms");
    else
        SetReason("TLS negotiation failed: " + failure.strReason);
    OnError("CSMTPConnection::Connect, TLS negotiation with the SMTP server " + strServer +
            " failed: " + failure.strReason);
    return false;
}

bool CSMTPConnection::Authenticate()
{
    if (!IsSecure()) {
        SetError(ERROR_ACCESS_DENIED);
        SetReason("a password is only sent over an encrypted connection");
        OnError("CSMTPConnection::Authenticate, Authentication needs a secure connection, the "
                "password is not sent over an unencrypted one");
        return false;
    }
    std::vector<std::string> mechanisms;
    // Parsed again from the raw reply, because m_aExtensions has lost the parameters that name the
    // mechanisms.
    const std::vector<std::string> lines = mail::ParseEhloExtensions(m_strLastResponse);
    for (const std::string& line : lines) {
        // "AUTH PLAIN LOGIN" or the older "AUTH=PLAIN LOGIN".
        if (line.size() > 5 && line.starts_with("AUTH") && (line[4] == ' ' || line[4] == '=')) {
            std::size_t pos = 5;
            while (pos < line.size()) {
                // find returns npos for the last word; min clamps it to the line's end, and pos
                // then passes size, ending the loop. Doubled spaces give empty pieces, which are
                // skipped.
                const std::size_t end = std::min(line.find(' ', pos), line.size());
                if (end > pos)
                    mechanisms.push_back(line.substr(pos, end - pos));
                pos = end + 1;
            }
        }
    }
    auto offered = [&mechanisms](std::string_view name) {
        return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
    };

    // Keeps the refused-code reason set by ReadCommandResponse and replaces only the error code.
    auto refused = [this] {
        SetError(ERROR_BAD_COMMAND);
        OnError(Printf("CSMTPConnection::Authenticate, Authentication of user %s was refused, "
                       "server response: %s",
                       m_strUser.c_str(), m_strLastResponse.c_str()));
        return false;
    };
    auto sendFailed = [this] {
        OnError(Printf("CSMTPConnection::Authenticate, Failed in call to send AUTH command, "
                       "GetLastError returns: %d",
                       m_nLastError));
        return false;
    };

    // PLAIN is preferred when both are offered. The credentials are an empty authorisation
    // identity, NUL, user, NUL, password, all Base64-encoded in one command.
    if (offered("PLAIN")) {
        std::string credentials = std::string(1, '\0') + m_strUser + '\0' + m_strPassword;
        std::string command = "AUTH PLAIN " + platform::Base64Encode(credentials) + "\r\n";
        // The plain credentials and the encoded command are each wiped as soon as they are no
        // longer needed.
        Wipe(credentials);
        const bool bSent = SendText(command);
        Wipe(command);
        if (!bSent)
            return sendFailed();
        // Returns true on 235; otherwise refused() reports and yields false.
        return ReadCommandResponse(235) || refused();
    }
    // LOGIN takes two 334 challenges, answered with the Base64 user name and then the Base64
    // password, each on its own line, and ends with 235.
    if (offered("LOGIN")) {
        if (!SendText("AUTH LOGIN\r\n"))
            return sendFailed();
        if (!ReadCommandResponse(334))
            return refused();
        if (!SendText(platform::Base64Encode(m_strUser) + "\r\n"))
            return sendFailed();
        if (!ReadCommandResponse(334))
            return refused();
        std::string command = platform::Base64Encode(m_strPassword) + "\r\n";
        const bool bSent = SendText(command);
        Wipe(command);
        if (!bSent)
            return sendFailed();
        return ReadCommandResponse(235) || refused();
    }
    // Reached when neither mechanism is in the EHLO reply, including when it offers no AUTH line
    // at all.
    SetError(ERROR_NOT_SUPPORTED);
    SetReason("the SMTP server offers neither AUTH PLAIN nor AUTH LOGIN");
    OnError("CSMTPConnection::Authenticate, The SMTP server offers neither AUTH PLAIN nor AUTH "
            "LOGIN");
    return false;
}

// ---------------------------------------------------------------------------
// Sending

bool CSMTPConnection::SendText(std::string_view text, bool bMore)
{
    // One deadline for the whole text, renewed per call; the TLS channel gets the same deadline
    // for its own waits.
    const Deadline deadline = DeadlineFromNow();
    if (m_pTls)
        m_pTls->SetDeadline(deadline);
    std::size_t sent = 0;
    while (sent < text.size()) {
        long n = 0;
        int nError = 0;
        if (m_pTls) {
            n = m_pTls->Write(text.data() + sent, text.size() - sent, nError);
            if (n < 0)
                SetError(nError == CTlsChannel::kTimedOut ? WSAETIMEDOUT : nError);
        } else {
            // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT sends
            // every wait through poll and the deadline; MSG_MORE, when asked for, lets the kernel
            // hold partial segments.
            n = send(m_hSocket, text.data() + sent, text.size() - sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT | (bMore ? MSG_MORE : 0));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // The send buffer is full: wait until it is writable, then retry the rest.
                if (errno == EAGAIN) {
                    const int rc = WaitFor(m_hSocket, POLLOUT, deadline);
                    if (rc > 0)
                        continue;
                    SetError(rc == 0 ? WSAETIMEDOUT : errno);
                } else {
                    SetError(errno);
                }
            }
        }
        if (n <= 0) {
            SetReason(m_nLastError == WSAETIMEDOUT
                          ? "the SMTP server took no data for " + std::to_string(m_dwTimeout) +
                                " ms"
                          : "sending to the SMTP server failed: " + ErrnoText(m_nLastError));
            return false;
        }
        // Partial writes loop: only the unsent tail goes out next, so 10 bytes sent of 25 leaves
        // 15.
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool CSMTPConnection::SendMessage(const CMailMessage& message)
{
    const std::string& sender = message.m_sender.m_strAddress;
    if (HasControlCharacter(sender)) {
        SetError(ERROR_INVALID_PARAMETER);
        OnError("CSMTPConnection::SendMessage, The sender address contains control characters");
        return false;
    }
    if (!SendText("MAIL FROM:<" + sender + ">\r\n")) {
        OnError(Printf("CSMTPConnection::SendMessage, Failed in call to send MAIL command, "
                       "GetLastError returns: %d",
                       m_nLastError));
        return false;
    }
    if (!ReadCommandResponse(250)) {
        SetError(ERROR_BAD_COMMAND);
        OnError("CSMTPConnection::SendMessage, An unexpected MAIL response was received");
        return false;
    }

    // Recipients go out as To, then Cc, then Bcc; the first refused recipient aborts before DATA,
    // so the server is handed no message.
    for (const RecipientKind kind : {RK_TO, RK_CC, RK_BCC}) {
        for (const CMailAddress& recipient : message.GetRecipients(kind)) {
            if (HasControlCharacter(recipient.m_strAddress)) {
                SetError(ERROR_INVALID_PARAMETER);
                OnError("CSMTPConnection::SendRCPTForRecipient, The recipient address contains "
                        "control characters");
                return false;
            }
            if (!SendText("RCPT TO:<" + recipient.m_strAddress + ">\r\n")) {
                OnError(Printf("CSMTPConnection::SendRCPTForRecipient, Failed in call to send "
                               "RCPT command, GetLastError returns: %d",
                               m_nLastError));
                return false;
            }
            if (!ReadCommandResponse(250)) {
                SetError(ERROR_BAD_COMMAND);
                OnError("CSMTPConnection::SendRCPTForRecipient, An unexpected RCPT response was "
                        "received");
                return false;
            }
        }
    }

    if (!SendText("DATA\r\n"))
        return false;
    // 354 invites the message text.
    if (!ReadCommandResponse(354)) {
        SetError(ERROR_BAD_COMMAND);
        OnError("CSMTPConnection::SendMessage, An unexpected DATA response was received");
        return false;
    }

    // Header and body pieces go out with MSG_MORE so they leave in full
    // segments; the end-of-data line flushes them.
    if (!SendText(message.GetHeader(), true)) {
        OnError(Printf("CSMTPConnection::SendMessage, Failed in call to send the header, "
                       "GetLastError returns: %d",
                       m_nLastError));
        return false;
    }
    if (!SendText(kCrLf, true)) {
        OnError(Printf("CSMTPConnection::SendMessage, Failed in call to send the header / body "
                       "separator, GetLastError returns: %d",
                       m_nLastError));
        return false;
    }
    // Pieces go out in order; the kind only names the failed piece in the report.
    for (const MailBodyPiece& piece : message.GetBodyPieces()) {
        if (SendText(piece.text, true))
            continue;
        const char* what = piece.kind == MailBodyPiece::BP_HEADER   ? "header"
                           : piece.kind == MailBodyPiece::BP_FOOTER ? "footer"
                                                                    : "body";
        OnError(Printf("CSMTPConnection::SendBodyPart, Failed in call to send body parts %s, "
                       "GetLastError returns: %d",
                       what, m_nLastError));
        return false;
    }
    // CRLF "." CRLF ends the data, its first CRLF ending the last body line. It is sent without
    // MSG_MORE, so it flushes the pieces still held back.
    if (!SendText("\r\n.\r\n")) {
        OnError(Printf("CSMTPConnection::SendMessage, Failed in call to send end of message "
                       "indicator, GetLastError returns: %d",
                       m_nLastError));
        return false;
    }
    // 250 here is the server's acceptance of the message.
    if (!ReadCommandResponse(250)) {
        SetError(ERROR_BAD_COMMAND);
        OnError("CSMTPConnection::SendMessage, An unexpected end of message response was received");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Disconnect

bool CSMTPConnection::Disconnect(bool bSendQuit)
{
    // Returns true only when QUIT is answered with 221, so Disconnect(false) reports false even
    // though it closes the connection.
    bool bResult = false;
    if (!m_bConnected) {
        OnError(
            "CSMTPConnection::Disconnect, Already disconnected from SMTP server, doing nothing");
    } else if (bSendQuit) {
        if (!SendText("QUIT\r\n")) {
            OnError(Printf("CSMTPConnection::Disconnect, Failed in call to send QUIT command, "
                           "GetLastError returns: %d",
                           m_nLastError));
        }
        bResult = ReadCommandResponse(221);
        if (!bResult) {
            SetError(ERROR_BAD_COMMAND);
            OnError("CSMTPConnection::Disconnect, An unexpected QUIT response was received");
        }
        m_bConnected = false;
    } else {
        m_bConnected = false;
    }
    // Runs on every path, also when already disconnected, so the socket and TLS channel are
    // released.
    CloseSocket();
    return bResult;
}

// ---------------------------------------------------------------------------
// Replies

bool CSMTPConnection::ReadCommandResponse(int nExpectedCode)
{
    std::vector<char> buffer(256);
    // Starts at 256 bytes and grows by 4096 whenever a read fills it, up to kMaxResponseSize.
    return ReadResponse(buffer, kCrLf, nExpectedCode, 4096);
}

// Returns the number of bytes read, 0 when the peer closed, or -1 with m_nLastError set. The TLS
// channel waits by itself within the deadline; a plain socket reads non-blocking and waits with
// poll on EAGAIN.
long CSMTPConnection::Receive(char* pBuffer, std::size_t nSize, Deadline deadline)
{
    for (;;) {
        if (m_pTls) {
            int nError = 0;
            m_pTls->SetDeadline(deadline);
            const long n = m_pTls->Read(pBuffer, nSize, nError);
            if (n < 0)
                SetError(nError == CTlsChannel::kTimedOut ? WSAETIMEDOUT : nError);
            return n;
        }
        const ssize_t n = recv(m_hSocket, pBuffer, nSize, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            SetError(errno);
            return -1;
        }
        const int rc = WaitFor(m_hSocket, POLLIN, deadline);
        if (rc <= 0) {
            SetError(rc == 0 ? WSAETIMEDOUT : errno);
            return -1;
        }
    }
}

bool CSMTPConnection::ReadResponse(std::vector<char>& buffer, std::string_view terminator,
                                   int nExpectedCode, std::size_t nGrowBy)
{
    // The whole reply within one time-out: a server that trickles a byte now
    // and then must not hold the notification run for ever.
    const Deadline deadline = DeadlineFromNow();
    // Room for at least one byte plus the NUL written after every read.
    if (buffer.size() < 2)
        buffer.resize(2);
    // At least 1, so a full buffer always grows and the next read has room.
    nGrowBy = std::max<std::size_t>(nGrowBy, 1);
    std::size_t received = 0;
    // Keeps a partial reply in m_strLastResponse for diagnostics when reading fails.
    auto keepText = [&] { m_strLastResponse.assign(buffer.data(), received); };

    if (m_hSocket < 0) {
        SetError(EBADF);
        keepText();
        return false;
    }
    for (;;) {
        // One byte stays free for the NUL written after each read.
        const std::size_t nFree = buffer.size() - received - 1;
        const long n = Receive(buffer.data() + received, nFree, deadline);
        if (n <= 0) {
            keepText();
            if (n < 0 && m_nLastError == WSAETIMEDOUT) {
                SetReason("no complete reply from the SMTP server within " +
                          std::to_string(m_dwTimeout) + " ms");
                OnError("CSMTPConnection::ReadResponse, Timed Out waiting for response from "
                        "SMTP server");
            } else {
                SetReason(n == 0
                              ? "the SMTP server closed the connection"
                              : "reading from the SMTP server failed: " + ErrnoText(m_nLastError));
            }
            return false;
        }
        received += static_cast<std::size_t>(n);
        buffer[received] = '\0';

        // The read filled every free byte, so more may be waiting. Example: 256 bytes leave 255
        // free; a 255-byte read grows the buffer to 4352, unless it has already reached
        // kMaxResponseSize.
        if (static_cast<std::size_t>(n) == nFree) {
            if (buffer.size() >= kMaxResponseSize) {
                SetError(ERROR_BAD_COMMAND);
                keepText();
                SetReason("the SMTP server's reply exceeds " + std::to_string(kMaxResponseSize) +
                          " bytes");
                OnError(Printf("CSMTPConnection::ReadResponse, Response from SMTP server exceeds "
                               "%zu bytes",
                               kMaxResponseSize));
                return false;
            }
            buffer.resize(buffer.size() + nGrowBy);
        }
        // Checked after every read, so a reply split across reads keeps looping until its final
        // line has arrived.
        if (mail::IsCompleteReply(std::string_view(buffer.data(), received), terminator))
            break;
    }

    mail::ReplyMatch match =
        mail::MatchReply(std::string_view(buffer.data(), received), terminator, nExpectedCode);
    // Set even on a mismatch, so the caller sees the server's actual code and text, the final CRLF
    // stripped.
    m_nLastResponseCode = match.nCode;
    m_strLastResponse = std::move(match.strResponse);
    if (!match.bMatched) {
        SetError(WSAEPROTONOSUPPORT);
        SetRefusedReason(nExpectedCode);
    }
    return match.bMatched;
}

// ---------------------------------------------------------------------------
// Free helpers

namespace mail {

bool IsCompleteReply(std::string_view text, std::string_view terminator)
{
    // Complete when the text ends with the terminator and its last line is not a continuation
    // "ddd-". Example: "250-a\r\n250 b\r\n" is complete, "250-a\r\n" is not; a last line shorter
    // than four characters counts as complete.
    if (terminator.empty() || !text.ends_with(terminator))
        return false;
    const std::string_view body = text.substr(0, text.size() - terminator.size());
    const std::size_t prev = body.rfind(terminator);
    const std::string_view last =
        prev == std::string_view::npos ? body : body.substr(prev + terminator.size());
    const bool bContinuation = last.size() >= 4 && last[0] >= '0' && last[0] <= '9' &&
                               last[1] >= '0' && last[1] <= '9' && last[2] >= '0' &&
                               last[2] <= '9' && last[3] == '-';
    return !bContinuation;
}

// The code comes from up to three leading digits of the last line: "250 OK" gives 250, "25" gives
// 25, and a line with no leading digit gives 0.
ReplyMatch MatchReply(std::string_view text, std::string_view terminator, int nExpectedCode)
{
    ReplyMatch match;
    if (!terminator.empty() && text.ends_with(terminator))
        text.remove_suffix(terminator.size());
    match.strResponse.assign(text);
    const std::size_t last = terminator.empty() ? std::string_view::npos : text.rfind(terminator);
    const std::string_view line =
        last == std::string_view::npos ? text : text.substr(last + terminator.size());
    int code = 0;
    for (std::size_t i = 0; i < 3 && i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9')
            break;
        code = code * 10 + (line[i] - '0');
    }
    match.nCode = code;
    match.bMatched = code == nExpectedCode;
    return match;
}

// Splits on CRLF, skips the first line, drops each line's first four characters ("250-" or "250 ")
// and trailing spaces, and upper-cases the rest. Example: "250-host\r\n250-8bitmime\r\n250 AUTH
// PLAIN\r\n" gives 8BITMIME and AUTH PLAIN.
std::vector<std::string> ParseEhloExtensions(std::string_view reply)
{
    std::vector<std::string> out;
    bool bFirst = true;
    while (!reply.empty()) {
        const std::size_t end = reply.find(kCrLf);
        std::string_view line = reply.substr(0, end);
        // A last line without CRLF is still processed; the empty remainder then ends the loop.
        reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 2);
        if (bFirst) { // the greeting line names the server, not an extension
            bFirst = false;
            continue;
        }
        // Lines too short to carry a code and separator are skipped.
        if (line.size() < 4)
            continue;
        line.remove_prefix(4);
        while (!line.empty() && line.back() == ' ')
            line.remove_suffix(1);
        if (!line.empty())
            out.push_back(ToUpper(line));
    }
    return out;
}

std::string SmtpFailureText(unsigned nMessageId, const std::string& strServer, int nPort)
{
    // An unknown id gives an empty string.
    switch (nMessageId) {
    case IDS_SMTP_CONNECT_FAILED:
        return Printf("Failed to connect to SMTP server (%s:%d).", strServer.c_str(), nPort);
    case IDS_SMTP_SEND_FAILED:
        return Printf("Failed to send email message through SMTP server (%s:%d).",
                      strServer.c_str(), nPort);
    case IDS_SMTP_DISCONNECT_FAILED:
        return Printf("Failed to disconnect from SMTP server (%s:%d).", strServer.c_str(), nPort);
    default:
        return {};
    }
}

CMailAddress SenderFor(const SmtpOptions& options)
{
    // Without an address the default notification sender is used; a missing display name becomes
    // kNotificationSenderName.
    CMailAddress sender = CMailAddress::FromText(options.strSender);
    if (sender.m_strAddress.empty())
        return DefaultNotificationSender();
    if (sender.m_strName.empty())
        sender.m_strName = kNotificationSenderName;
    return sender;
}

int SmtpDelivery::Result() const
{
    // Reports the first stage that failed: -1 connect, -2 send, -3 disconnect, 0 when all three
    // succeeded.
    if (!bConnected)
        return -1;
    if (!bSent)
        return -2;
    if (!bDisconnected)
        return -3;
    return 0;
}

std::vector<unsigned> SmtpDelivery::FailedMessageIds() const
{
    // A failed connect is the only id, since the other steps never ran; otherwise the send and
    // disconnect failures may both be listed.
    if (!bConnected)
        return {IDS_SMTP_CONNECT_FAILED};
    std::vector<unsigned> ids;
    if (!bSent)
        ids.push_back(IDS_SMTP_SEND_FAILED);
    if (!bDisconnected)
        ids.push_back(IDS_SMTP_DISCONNECT_FAILED);
    return ids;
}

SmtpDelivery DeliverMail(const SmtpOptions& options, const CMailMessage& message)
{
    SmtpDelivery delivery;
    CCollectingConnection connection;
    connection.SetOptions(options);
    // Connect disconnects by itself on failure, so Disconnect runs only after a successful
    // connect; it still sends QUIT when SendMessage failed.
    delivery.bConnected = connection.Connect(options.strServer, options.nPort);
    if (delivery.bConnected) {
        delivery.bSent = connection.SendMessage(message);
        delivery.bDisconnected = connection.Disconnect(true);
    }
    delivery.aDiagnostics = connection.m_aTexts;
    // With any diagnostic, the state from the first report explains the failure; with none, the
    // final state is reported.
    if (connection.m_aTexts.empty()) {
        delivery.nLastError = connection.GetLastError();
        delivery.nLastResponseCode = connection.GetLastResponseCode();
        delivery.strLastResponse = connection.GetLastResponse();
        delivery.strReason = connection.GetLastReason();
    } else {
        delivery.strReason = connection.m_strFirstReason;
        delivery.nLastError = connection.m_nFirstError;
        delivery.nLastResponseCode = connection.m_nFirstResponseCode;
        delivery.strLastResponse = connection.m_strFirstResponse;
    }
    return delivery;
}

} // namespace mail
