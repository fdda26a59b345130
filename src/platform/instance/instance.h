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

#include <functional>
#include <memory>
#include <string>

namespace platform {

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
