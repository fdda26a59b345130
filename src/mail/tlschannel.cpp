/*
 * Runs TLS for the SMTP client over a connected socket that it never closes, through a custom
 * OpenSSL BIO that sends and receives with non-blocking calls and polls only until a deadline.
 * Open builds a State holding the BIO's data, a context shared with other channels of the same
 * trust configuration, and the SSL object. It sets the expected host name or IP address and
 * performs the handshake. Read and Write then go through the same BIO, whose deadline SetDeadline
 * moves. Failures become errno values, kTimedOut or plain reason strings, and OpenSSL's per-thread
 * error queue is cleared before each call so that a reason comes from that call.
 */
#include "mail/tlschannel.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// The socket BIO that OpenSSL brings writes with write(2), which raises
// SIGPIPE on a connection the peer has closed, and waits without end. This
// one sends with MSG_NOSIGNAL, waits for the socket only until the deadline
// and remembers the errno of the last failure. A wait that runs out leaves
// the retry flag set, which the channel reports as a time-out.
struct SocketBioData {
    int fd = -1;
    int nErrno = 0;
    CTlsChannel::Deadline deadline = CTlsChannel::Deadline::max();
};

// Waits for `events` on the socket until the deadline: true when ready (or
// failed, which the next call reports), false when the time ran out.
bool WaitUntilDeadline(const SocketBioData& d, short events)
{
    // Each pass recomputes the time left from the clock, so a poll interrupted by a signal (EINTR)
    // resumes with the remainder instead of starting the full wait again.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            d.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{d.fd, events, 0};
        // duration_cast truncates, so 1.7 ms left becomes 1; adding one makes poll wait 2 ms and
        // end at or past the deadline instead of waking early for another pass. INT_MAX bounds the
        // int argument.
        const int rc =
            poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
        // Any other poll error also returns true, so the following send or recv fails again and
        // records the real errno.
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return true;
    }
}

// MSG_DONTWAIT keeps send from blocking even on a socket in blocking mode, so every wait goes
// through WaitUntilDeadline; MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
int BioWrite(BIO* bio, const char* data, int len)
{
    auto* d = static_cast<SocketBioData*>(BIO_get_data(bio));
    // Clearing first means a retry flag seen afterwards comes from this call alone.
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n =
            send(d->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        // EINTR retries at once; EAGAIN retries once the socket becomes writable, for as long as
        // the deadline allows.
        if (errno == EINTR || (errno == EAGAIN && WaitUntilDeadline(*d, POLLOUT)))
            continue;
        // Kept for Write and Open, which turn it into nError or a reason text.
        d->nErrno = errno;
        // A wait that ran out leaves errno at EAGAIN; the retry flag makes SSL_get_error answer
        // SSL_ERROR_WANT_WRITE, which the channel reports as kTimedOut.
        if (errno == EAGAIN)
            BIO_set_retry_write(bio);
        return -1;
    }
}

// Mirrors BioWrite for reading, waiting for POLLIN. A recv that returns 0 at the peer's close is
// passed on as 0, which OpenSSL takes as the end of the stream.
int BioRead(BIO* bio, char* data, int len)
{
    auto* d = static_cast<SocketBioData*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = recv(d->fd, data, static_cast<std::size_t>(len), MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR || (errno == EAGAIN && WaitUntilDeadline(*d, POLLIN)))
            continue;
        d->nErrno = errno;
        if (errno == EAGAIN)
            BIO_set_retry_read(bio);
        return -1;
    }
}

// Sends the whole C string through the same path as BioWrite.
int BioPuts(BIO* bio, const char* text)
{
    return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// Answers 1 only to a flush, since nothing is buffered here; every other control request gets 0.
long BioCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// Marks the BIO as ready. Open attaches its SocketBioData afterwards with BIO_set_data.
int BioCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

// The method table is built on the first call and kept for the life of the process; a failed
// allocation stays cached as nullptr, and Open reports it on every call.
const BIO_METHOD* SocketBioMethod()
{
    static BIO_METHOD* const method = [] {
        // BIO_get_new_index gives this BIO type its own number; BIO_TYPE_SOURCE_SINK marks it as
        // an end point rather than a filter.
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_puts(m, BioPuts);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
        }
        return m;
    }();
    return method;
}

// Takes the oldest entry of this thread's OpenSSL error queue, which is why callers clear the
// queue before the call whose failure they explain; empty when nothing was queued.
std::string OpenSslReason()
{
    const unsigned long e = ERR_get_error();
    if (e == 0)
        return {};
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool IsIpAddress(const std::string& text)
{
    // Sized for an IPv6 address, which also fits an IPv4 one; the parsed bytes are discarded.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Setting up a context parses the whole system trust bundle (tens of
// milliseconds), so contexts are made once per trust configuration and shared:
// the CA file as it is on disk now, and the variables that move the system
// store. A context is reference-counted and safe to use from many threads.
SSL_CTX* SharedContext(const std::string& strCAFile, std::string& strError)
{
    // The key starts with the CA file's path, followed by its inode, size and modification time,
    // then the two environment values, each after a newline. An empty path gives a key that starts
    // with a newline. A changed file or variable gives a new key.
    std::string key = strCAFile;
    if (!strCAFile.empty()) {
        struct stat st {};
        // A CA file that cannot be found fails here, before any context is made.
        if (stat(strCAFile.c_str(), &st) != 0) {
            strError = "cannot load the CA file " + strCAFile + ": " + std::strerror(errno);
            return nullptr;
        }
        key += '\n' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
               std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
    }
    for (const char* variable :
         {X509_get_default_cert_dir_env(), X509_get_default_cert_file_env()}) {
        const char* value = std::getenv(variable);
        key += '\n';
        key += value != nullptr ? value : "";
    }

    // Never destroyed: a mail thread may still run while the process exits.
    static std::mutex& mutex = *new std::mutex;
    static std::map<std::string, SSL_CTX*>& contexts = *new std::map<std::string, SSL_CTX*>;
    const std::lock_guard<std::mutex> lock(mutex);
    // Entries for this CA file sort together, starting from its path followed by a newline. The
    // scan keeps only the entry whose key matches and drops the others.
    auto it = contexts.lower_bound(strCAFile);
    while (it != contexts.end() && it->first.starts_with(strCAFile + '\n')) {
        if (it->first == key) {
            // The caller gets its own reference, which State's destructor releases, while the map
            // keeps the original one.
            SSL_CTX_up_ref(it->second);
            return it->second;
        }
        // The file changed: its old context goes once its connections end.
        SSL_CTX_free(it->second);
        it = contexts.erase(it);
    }

    // Clears leftovers so that OpenSslReason reports this setup's own error.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        strError = "cannot set up TLS: " + OpenSslReason();
        return nullptr;
    }
    // Refuses TLS 1.0 and 1.1; SSL_VERIFY_PEER makes the handshake fail when the certificate does
    // not verify.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Every context loads the system store; a CA file adds to it rather than replacing it.
    SSL_CTX_set_default_verify_paths(ctx);
    if (!strCAFile.empty() && SSL_CTX_load_verify_locations(ctx, strCAFile.c_str(), nullptr) != 1) {
        strError = "cannot load the CA file " + strCAFile + ": " + OpenSslReason();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The map keeps the reference from SSL_CTX_new, and the caller gets the one added here.
    contexts.emplace(key, ctx);
    SSL_CTX_up_ref(ctx);
    return ctx;
}

// SSL_read and SSL_write take an int length, so a larger request is cut to INT_MAX and the return
// value tells how much moved.
int ClampToInt(std::size_t n)
{
    return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

} // namespace

// Allocated on the heap, so the BIO's pointer to bio stays valid while the unique_ptr moves into
// the channel.
struct CTlsChannel::State {
    SocketBioData bio;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;

    ~State()
    {
        // SSL_free and SSL_CTX_free accept null, so a State left half built by a failed Open is
        // released the same way.
        SSL_free(ssl); // frees the BIO too
        SSL_CTX_free(ctx);
    }
};

CTlsChannel::CTlsChannel(std::unique_ptr<State> state) : m_pState(std::move(state)) {}

CTlsChannel::~CTlsChannel() = default;

std::unique_ptr<CTlsChannel> CTlsChannel::Open(int fd, const std::string& strServer,
                                               const std::string& strCAFile, Deadline deadline,
                                               Failure& failure)
{
    ERR_clear_error();
    auto state = std::make_unique<State>();
    state->bio.fd = fd;
    state->bio.deadline = deadline;
    const BIO_METHOD* method = SocketBioMethod();
    if (method == nullptr) {
        failure.strReason = "cannot set up TLS: " + OpenSslReason();
        return nullptr;
    }
    state->ctx = SharedContext(strCAFile, failure.strReason);
    if (state->ctx == nullptr)
        return nullptr;

    state->ssl = SSL_new(state->ctx);
    if (state->ssl == nullptr) {
        failure.strReason = "cannot set up TLS: " + OpenSslReason();
        return nullptr;
    }
    // A literal address is matched against the certificate's IP entries and sent without SNI; a
    // name is checked by SSL_set1_host and also sent as SNI.
    if (IsIpAddress(strServer)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), strServer.c_str());
    } else {
        SSL_set1_host(state->ssl, strServer.c_str());
        // SSL_set_tlsext_host_name without its C cast.
        SSL_ctrl(state->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(strServer.c_str()));
    }

    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        failure.strReason = "cannot set up TLS: " + OpenSslReason();
        return nullptr;
    }
    // The BIO reaches the socket and the deadline through this pointer into State.
    BIO_set_data(bio, &state->bio);
    // One BIO serves both directions, and the SSL object now owns it.
    SSL_set_bio(state->ssl, bio, bio);

    const int rc = SSL_connect(state->ssl);
    if (rc != 1) {
        const int err = SSL_get_error(state->ssl, rc);
        // Checked first, so a refused certificate is reported as such rather than as the general
        // handshake error it causes.
        const long verify = SSL_get_verify_result(state->ssl);
        if (verify != X509_V_OK) {
            failure.nVerifyResult = verify;
            failure.strReason = std::string("certificate verification failed: ") +
                                X509_verify_cert_error_string(verify);
        } else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // This is where the retry flag of a BIO wait that ran out shows up.
            failure.bTimedOut = true;
            failure.strReason = "timed out";
        } else {
            failure.strReason = OpenSslReason();
            // With no OpenSSL error queued, either the socket failed or the server closed the
            // connection during the handshake.
            if (failure.strReason.empty()) {
                failure.strReason = state->bio.nErrno != 0 ? std::strerror(state->bio.nErrno)
                                                           : "connection closed by the server";
            }
        }
        return nullptr;
    }
    return std::unique_ptr<CTlsChannel>(new CTlsChannel(std::move(state)));
}

void CTlsChannel::SetDeadline(Deadline deadline)
{
    m_pState->bio.deadline = deadline;
}

long CTlsChannel::Write(const char* pData, std::size_t nSize, int& nError)
{
    ERR_clear_error();
    // Reset so that a failure is not blamed on an errno left over from an earlier call.
    m_pState->bio.nErrno = 0;
    const int rc = SSL_write(m_pState->ssl, pData, ClampToInt(nSize));
    if (rc > 0)
        return rc;
    const int err = SSL_get_error(m_pState->ssl, rc);
    // WANT_READ counts too, because a write may need to read TLS records first.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        nError = kTimedOut;
    else
        nError = m_pState->bio.nErrno != 0 ? m_pState->bio.nErrno : EPROTO;
    return -1;
}

long CTlsChannel::Read(char* pBuffer, std::size_t nSize, int& nError)
{
    ERR_clear_error();
    m_pState->bio.nErrno = 0;
    const int rc = SSL_read(m_pState->ssl, pBuffer, ClampToInt(nSize));
    if (rc > 0)
        return rc;
    const int err = SSL_get_error(m_pState->ssl, rc);
    if (err == SSL_ERROR_ZERO_RETURN)
        return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        nError = kTimedOut;
        return -1;
    }
    // A SYSCALL error without a socket errno is an end of stream without close_notify, and it is
    // handled like a normal close.
    if (err == SSL_ERROR_SYSCALL && m_pState->bio.nErrno == 0)
        return 0; // the peer went away without close_notify
    nError = m_pState->bio.nErrno != 0 ? m_pState->bio.nErrno : EPROTO;
    return -1;
}

void CTlsChannel::Shutdown()
{
    ERR_clear_error();
    // The result is not checked; sending close_notify still ends at the current deadline.
    SSL_shutdown(m_pState->ssl);
}
