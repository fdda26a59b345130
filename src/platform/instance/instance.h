#pragma once

// One running Talvane per user and settings store. The first instance
// listens on a local socket; a later one hands its first command-line
// argument (possibly empty) to it and ends. Starting instances are
// serialised by a lock file, so two that start together cannot both become
// the first.
//
// Socket and lock live in a folder only this user may enter:
// XDG_RUNTIME_DIR when it is such a folder, else <TMPDIR or /tmp>/talvane-<uid>,
// made with mode 0700 and used only when it is a real folder (no symbolic
// link) that this user owns. A folder another user planted there is never
// used: the program then runs without the hand-over. Both ends also check
// the peer's user id (SO_PEERCRED), so no other user can hand a file over or
// receive one, even through a socket made reachable by mistake.
//
// A later instance may also send a command (talvane --ack HOST, ...) and wait
// for its reply: a line that starts with kCommandMark, its words separated by
// kWordMark; the running instance answers "=CODE TEXT" on one line. A hand-
// over of a file stays as it was ("ok" as soon as its line is read).

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr char kCommandMark = '\x1e';
inline constexpr char kWordMark = '\x1f';

// A command another instance of this user sent, with its peer's credentials
// as the socket reports them (SO_PEERCRED).
struct CInstanceCommand {
    std::vector<std::string> words;
    uid_t uid = 0;
    pid_t pid = 0;
};

// The answer to a command: the exit code the sender ends with and the text
// it prints (one line).
struct CInstanceReply {
    int code = 0;
    std::string text;
};

enum class CommandOutcome {
    Answered,   // the reply is filled in
    NoInstance, // no instance of this user answers on the socket
    NoAnswer,   // the instance did not answer a command in time, or knows none
};

class CInstanceChecker {
public:
    // `name` tells stores apart (the settings folder, for instance).
    explicit CInstanceChecker(const std::string& name);
    ~CInstanceChecker();
    CInstanceChecker(const CInstanceChecker&) = delete;
    CInstanceChecker& operator=(const CInstanceChecker&) = delete;

    // True when another instance of this user answers on the socket.
    bool IsOtherInstanceRunning();
    // Sends `argument` to the running instance; false when it could not be
    // delivered.
    bool ActivateOther(const std::string& argument);
    // Sends a command (its words; line ends and marks inside them become
    // spaces) to the running instance and waits a few seconds for the reply.
    CommandOutcome SendCommand(const std::vector<std::string>& words, CInstanceReply& reply);
    // Makes this process the running instance. False when the socket cannot
    // be created (the program then runs without the hand-over); Problem()
    // says why.
    bool Publish();

    // Calls `handler` with each argument handed over completely since the
    // last call. Never waits: a client that sends slowly is read a piece per
    // call, and dropped when it has not finished within a few seconds. Call
    // it from the thread that published, regularly (the headless loop) or
    // from a timer of the Qt event loop, which the GUI drives.
    void Poll(const std::function<void(const std::string&)>& handler);
    // The same, with commands answered by `commands` (called on this thread;
    // it must answer at once). Without it, commands are answered with code 2.
    void Poll(const std::function<void(const std::string&)>& handler,
              const std::function<CInstanceReply(const CInstanceCommand&)>& commands);

    // The socket's path, or the problem when there is no private folder.
    std::string SocketPath() const;
    // Why there is no private folder for the socket; empty when there is.
    std::string Problem() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The name of the settings store this process uses (the folder of the
// settings file), for CInstanceChecker.
std::string DefaultInstanceName();

} // namespace platform
