/*
 * Keeps one running instance per user and name, through a Unix stream socket in a folder only this
 * user may enter. The constructor derives socket and lock paths from a hash of the name and takes
 * an exclusive lock that serialises starting instances. A later start then either connects to the
 * running one, handing over a line (ActivateOther) or a command (SendCommand), or calls Publish to
 * listen and release the lock. The running instance calls Poll repeatedly: it accepts same-user
 * clients, reads them without blocking, answers plain lines with "ok" and commands with "=code
 * text", then runs the handlers.
 */
#include "platform/instance/instance.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// kConnectMs bounds each wait for a connection or for room to send; kAnswerMs bounds the wait for
// the running instance's answer.
constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 5000;
// A hand-over is one path: longer lines, slower clients and clients beyond
// the pending limit are dropped.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr auto kMaxHandOverTime = std::chrono::seconds(5);
// Used both as the listen backlog and as the most clients held between polls.
constexpr std::size_t kMaxPending = 16;

// The folder's problem, or empty when `fd` is a folder that only this user
// may enter (a group- or world-accessible one of ours is closed first).
std::string CheckPrivateFolder(int fd, const std::string& path)
{
    // fstat on the opened descriptor checks exactly the object that was opened, not whatever the
    // path names later.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return path + " is not a folder";
    if (st.st_uid != ::getuid())
        return path + " belongs to another user";
    // Group and other bits (077) are cleared while owner and special bits are kept: 0755 becomes
    // 0700, and 0700 is left alone.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0)
        return path + " is open to other users and cannot be closed";
    return {};
}

// Opens `path` as a folder without following a symbolic link and checks it.
std::string UsePrivateFolder(const std::string& path)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a planted
    // link is refused rather than followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return path + ": " + std::strerror(errno);
    std::string problem = CheckPrivateFolder(fd, path);
    ::close(fd);
    return problem;
}

// The folder for socket and lock, or empty with `problem` set.
std::string PrivateFolder(std::string& problem)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is absolute and passes the check. Any failure falls
    // back silently, and `problem` reports only the fallback's failure.
    if (runtime != nullptr && *runtime == '/' && UsePrivateFolder(runtime).empty())
        return runtime;

    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    // Trailing slashes are trimmed, so a TMPDIR of "/var/tmp//" gives "/var/tmp" before the
    // per-user folder name is appended.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    folder += "/talvane-" + std::to_string(::getuid());
    // EEXIST is accepted because an existing folder is checked next like a new one.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = folder + ": " + std::strerror(errno);
        return {};
    }
    problem = UsePrivateFolder(folder);
    return problem.empty() ? folder : std::string();
}

bool PeerOf(int fd, ucred& peer)
{
    socklen_t len = sizeof peer;
    // SO_PEERCRED gives the credentials the peer process had when the connection was made.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
}

bool SameUser(int fd)
{
    ucred peer{};
    return PeerOf(fd, peer) && peer.uid == ::getuid();
}

bool FillAddress(const std::string& path, sockaddr_un& addr)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    // An empty path means there is no private folder, so every connect and bind fails. The path
    // must fit sun_path with its terminator.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool WaitFor(int fd, short events, int timeoutMs)
{
    pollfd pfd{fd, events, 0};
    int rc = 0;
    // An interrupted poll restarts with the full timeout. True when any event is reported,
    // including error or hang-up.
    do
        rc = ::poll(&pfd, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// A connection to the running instance of this user, or -1.
int ConnectToRunning(const std::string& path)
{
    sockaddr_un addr{};
    if (!FillAddress(path, addr))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // A non-blocking connect that cannot finish at once fails with EAGAIN. The code then waits up
    // to kConnectMs for writability and takes SO_ERROR as the outcome.
    if (!connected && errno == EAGAIN && WaitFor(fd, POLLOUT, kConnectMs)) {
        int error = 0;
        socklen_t len = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    // A socket of another user is never talked to.
    if (!connected || !SameUser(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A full send buffer waits up to kConnectMs each time; a wait that runs out ends the send
        // with false.
        if (n < 0 && errno == EAGAIN && WaitFor(fd, POLLOUT, kConnectMs))
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// `since` is the accept time, against which kMaxHandOverTime is measured; `peer` is taken at
// accept and travels with any command.
struct PendingClient {
    int fd = -1;
    std::string data;
    Clock::time_point since;
    ucred peer{};
};

// A command read from a client, whose connection waits for the reply.
struct ReadCommand {
    int fd = -1;
    CInstanceCommand command;
};

std::vector<std::string> SplitWords(const std::string& line)
{
    std::vector<std::string> words;
    // Example: the command mark, "a", the word mark, "b" gives {"a","b"}. A line of only the
    // command mark gives {""}, and two adjacent word marks give an empty word between them.
    std::size_t start = 1; // after the mark
    for (;;) {
        const std::size_t end = line.find(kWordMark, start);
        words.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return words;
        start = end + 1;
    }
}

void Flatten(std::string& text)
{
    for (char& c : text) {
        // Flattening keeps a word from splitting into two and keeps reply text from ending the
        // line early.
        if (c == '\n' || c == '\r' || c == kWordMark || c == kCommandMark)
            c = ' ';
    }
}

} // namespace

struct CInstanceChecker::State {
    // Parts of the program that use Qt without windows need an application
    // object; a program without windows gets a plain one for the checker's
    // lifetime.
    std::unique_ptr<QCoreApplication> app;
    std::string folder; // empty: no private folder
    std::string problem;
    std::string socketPath;
    std::string lockPath;
    int lockFd = -1;
    int listenFd = -1;
    std::vector<PendingClient> pending;

    // Erasing shifts later clients down, so after Drop(i) index i names the next client and
    // callers must not advance.
    void Drop(std::size_t i)
    {
        ::close(pending[i].fd);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    void AcceptAll();
    // Reads what client i has sent; true when it is done with: a complete
    // line moved to `line` (a command to `command`, its connection kept for
    // the reply), or dropped.
    bool Read(std::size_t i, std::optional<std::string>& line, std::optional<ReadCommand>& command);
};

CInstanceChecker::CInstanceChecker(const std::string& name) : m_state(std::make_unique<State>())
{
    if (QCoreApplication::instance() == nullptr) {
        // QCoreApplication keeps references to argc and argv, so they are static to outlive it.
        static int argc = 1;
        static char program[] = "talvane";
        static char* argv[] = {program, nullptr};
        m_state->app = std::make_unique<QCoreApplication>(argc, argv);
    }
    // The name is hashed to 16 hex digits so the file names have a fixed length whatever the name,
    // keeping the socket path short for sun_path; equal names give the same socket.
    const std::string hash =
        QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Sha1)
            .toHex()
            .left(16)
            .toStdString();
    // Without a folder all paths stay empty, and the checker can then neither find nor become a
    // running instance.
    m_state->folder = PrivateFolder(m_state->problem);
    const std::string base =
        m_state->folder.empty() ? std::string() : m_state->folder + "/talvane-" + hash;
    m_state->socketPath = base.empty() ? std::string() : base + ".sock";
    m_state->lockPath = base.empty() ? std::string() : base + ".lock";
    if (base.empty())
        return;
    // Held until Publish, like a mutex between starting instances.
    m_state->lockFd =
        ::open(m_state->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_state->lockFd >= 0)
        ::flock(m_state->lockFd, LOCK_EX);
}

CInstanceChecker::~CInstanceChecker()
{
    while (!m_state->pending.empty())
        m_state->Drop(0);
    // The socket file is unlinked only when this object listened, so a process that merely
    // connected never removes the running instance's socket.
    if (m_state->listenFd >= 0) {
        ::close(m_state->listenFd);
        ::unlink(m_state->socketPath.c_str());
    }
    if (m_state->lockFd >= 0)
        ::close(m_state->lockFd);
}

std::string CInstanceChecker::SocketPath() const
{
    // With no socket path, the problem text is returned instead, for display.
    return m_state->socketPath.empty() ? m_state->problem : m_state->socketPath;
}

std::string CInstanceChecker::Problem() const
{
    return m_state->problem;
}

bool CInstanceChecker::IsOtherInstanceRunning()
{
    // The lock stays held here; the caller goes on to Publish, ActivateOther or SendCommand, each
    // of which releases it.
    const int fd = ConnectToRunning(m_state->socketPath);
    if (fd < 0)
        return false;
    // An empty hand-over would activate it; say nothing and leave.
    ::close(fd);
    return true;
}

bool CInstanceChecker::ActivateOther(const std::string& argument)
{
    bool delivered = false;
    const int fd = ConnectToRunning(m_state->socketPath);
    if (fd >= 0) {
        std::string data = argument;
        // Newlines are replaced so the argument stays one line; an embedded newline would end it
        // early.
        std::replace(data.begin(), data.end(), '\n', ' ');
        data += '\n';
        // The receiver answers once it has read the line.
        if (SendAll(fd, data) && WaitFor(fd, POLLIN, kAnswerMs)) {
            char answer[3] = {};
            // After the poll, the answer is read without blocking; fewer than 2 bytes, or any text
            // other than "ok", counts as not delivered.
            delivered = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT) >= 2 && answer[0] == 'o' &&
                        answer[1] == 'k';
        }
        ::close(fd);
    }
    // Closing the lock descriptor releases the flock so the next starter can proceed, since this
    // process will not publish.
    if (m_state->lockFd >= 0) {
        ::close(m_state->lockFd);
        m_state->lockFd = -1;
    }
    return delivered;
}

bool CInstanceChecker::Publish()
{
    sockaddr_un addr{};
    // A repeated Publish keeps the existing listener and only reports it.
    if (m_state->listenFd < 0 && FillAddress(m_state->socketPath, addr)) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const auto bindIt = [&] {
            return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        };
        bool bound = fd >= 0 && bindIt();
        // EADDRINUSE means a leftover socket file: it is unlinked and the bind retried once. A
        // second failure leaves no listener.
        if (!bound && fd >= 0 && errno == EADDRINUSE) {
            // Left behind by an instance that did not end cleanly: nobody
            // answered on it (IsOtherInstanceRunning came first).
            ::unlink(m_state->socketPath.c_str());
            bound = bindIt();
        }
        if (bound && ::listen(fd, static_cast<int>(kMaxPending)) == 0)
            m_state->listenFd = fd;
        else if (fd >= 0)
            ::close(fd);
    }
    // The lock is released only after listening has succeeded or failed, so a starter waiting on
    // it finds a live socket.
    if (m_state->lockFd >= 0) {
        ::flock(m_state->lockFd, LOCK_UN);
        ::close(m_state->lockFd);
        m_state->lockFd = -1;
    }
    return m_state->listenFd >= 0;
}

void CInstanceChecker::State::AcceptAll()
{
    for (;;) {
        // The listener is non-blocking, so this loop drains the accept queue until EAGAIN or any
        // other error.
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Connections from another user are closed unread.
        if (!SameUser(fd)) {
            ::close(fd);
            continue;
        }
        // Pending clients stay in accept order, so index 0 is the oldest and gives way once
        // kMaxPending are held.
        if (pending.size() >= kMaxPending)
            Drop(0); // the oldest
        ucred peer{};
        PeerOf(fd, peer);
        pending.push_back({fd, {}, Clock::now(), peer});
    }
}

bool CInstanceChecker::State::Read(std::size_t i, std::optional<std::string>& line,
                                   std::optional<ReadCommand>& command)
{
    PendingClient& client = pending[i];
    char buffer[4096];
    for (;;) {
        // Reads until EAGAIN, taking everything available in one poll.
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            client.data.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = client.data.find('\n');
            // For a command the descriptor is not closed: it moves into ReadCommand and the entry
            // is erased without Drop, so Poll can reply on it. Only the bytes before the first
            // newline are used.
            if (end != std::string::npos && !client.data.empty() &&
                client.data[0] == kCommandMark) {
                ReadCommand read;
                read.fd = client.fd;
                read.command.words = SplitWords(client.data.substr(0, end));
                read.command.uid = client.peer.uid;
                read.command.pid = client.peer.pid;
                command = std::move(read);
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
            if (end != std::string::npos) {
                // A plain line gets "ok" sent without waiting and the connection is then closed. A
                // bare newline hands an empty string to the handler.
                line = client.data.substr(0, end);
                ::send(client.fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
                Drop(i);
                return true;
            }
            // Over kMaxLine bytes with no newline yet, the client is dropped.
            if (client.data.size() > kMaxLine)
                break;
            continue;
        }
        // EAGAIN within 5 s of accept keeps the client for the next poll. A peer close (n == 0),
        // another error, or an expired deadline drops it.
        if (n < 0 && errno == EAGAIN && Clock::now() - client.since < kMaxHandOverTime)
            return false; // more later
        break;            // closed, failed or too slow
    }
    Drop(i);
    return true;
}

void CInstanceChecker::Poll(const std::function<void(const std::string&)>& handler)
{
    Poll(handler, nullptr);
}

void CInstanceChecker::Poll(const std::function<void(const std::string&)>& handler,
                            const std::function<CInstanceReply(const CInstanceCommand&)>& commands)
{
    if (m_state->listenFd < 0)
        return;
    m_state->AcceptAll();
    std::vector<std::string> lines;
    std::vector<ReadCommand> read;
    // i advances only when the client stays, because a true result from Read has already removed
    // client i.
    for (std::size_t i = 0; i < m_state->pending.size();) {
        std::optional<std::string> line;
        std::optional<ReadCommand> command;
        if (!m_state->Read(i, line, command)) {
            ++i;
            continue;
        }
        if (line)
            lines.push_back(std::move(*line));
        if (command)
            read.push_back(std::move(*command));
    }
    // Handlers run only after the read loop, once the pending list is settled.
    for (const std::string& line : lines)
        handler(line);
    for (ReadCommand& command : read) {
        // Without a command handler, every command gets code 2 and this text.
        CInstanceReply reply{2, "This instance takes no commands."};
        if (commands)
            reply = commands(command.command);
        Flatten(reply.text);
        // The reply is "=", the code, a space, the text and a newline: code 0 with text "done"
        // gives "=0 done\n". Each command's connection is closed after its reply.
        SendAll(command.fd, "=" + std::to_string(reply.code) + " " + reply.text + "\n");
        ::close(command.fd);
    }
}

CommandOutcome CInstanceChecker::SendCommand(const std::vector<std::string>& words,
                                             CInstanceReply& reply)
{
    CommandOutcome outcome = CommandOutcome::NoInstance;
    const int fd = ConnectToRunning(m_state->socketPath);
    // The lock is released whether or not a running instance was found.
    if (m_state->lockFd >= 0) {
        ::close(m_state->lockFd);
        m_state->lockFd = -1;
    }
    if (fd < 0)
        return outcome;
    outcome = CommandOutcome::NoAnswer;
    // Example: words {"open","a b"} become the command mark, "open", the word mark, "a b" and a
    // newline.
    std::string data(1, kCommandMark);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        Flatten(word);
        if (i > 0)
            data += kWordMark;
        data += word;
    }
    data += '\n';
    std::string answer;
    if (SendAll(fd, data)) {
        // One deadline covers the whole answer, not each recv.
        const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerMs);
        char buffer[1024];
        while (answer.find('\n') == std::string::npos && answer.size() < kMaxLine) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !WaitFor(fd, POLLIN, static_cast<int>(left.count())))
                break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const std::size_t end = answer.find('\n');
    // A complete line starting with "=" is required; an instance that answers every line with "ok"
    // gives NoAnswer.
    if (end == std::string::npos || answer.empty() || answer[0] != '=')
        return outcome; // no reply, or an instance that only takes files ("ok")
    const std::size_t space = answer.find(' ');
    if (space == std::string::npos || space > end)
        return outcome;
    int code = 0;
    // The code must be exactly the characters between "=" and the first space, so "=12x done"
    // fails.
    const auto [ptr, error] = std::from_chars(answer.data() + 1, answer.data() + space, code);
    if (error != std::errc() || ptr != answer.data() + space)
        return outcome;
    reply.code = code;
    // For "=0 done\n" the code is 0 and the text "done", without the newline.
    reply.text = answer.substr(space + 1, end - space - 1);
    return CommandOutcome::Answered;
}

std::string DefaultInstanceName()
{
    // The user's writable generic configuration folder, so after hashing, processes sharing that
    // location share one socket.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
}

} // namespace platform
