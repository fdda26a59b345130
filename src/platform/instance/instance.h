#pragma once

// One running Talvane per user and settings store. The first instance
// listens on a local socket; a later one hands its first command-line
// argument (possibly empty) to it and ends. Starting instances are
// serialised by a lock file, so two that start together cannot both become
// the first.

#include <functional>
#include <memory>
#include <string>

namespace platform {

class CInstanceChecker {
public:
    // `name` tells stores apart (the settings folder, for instance); the
    // socket and the lock live in XDG_RUNTIME_DIR, else the temporary folder.
    explicit CInstanceChecker(const std::string& name);
    ~CInstanceChecker();
    CInstanceChecker(const CInstanceChecker&) = delete;
    CInstanceChecker& operator=(const CInstanceChecker&) = delete;

    // True when another instance answers on the socket.
    bool IsOtherInstanceRunning();
    // Sends `argument` to the running instance; false when it could not be
    // delivered.
    bool ActivateOther(const std::string& argument);
    // Makes this process the running instance. False when the socket cannot
    // be created (the program then runs without the hand-over).
    bool Publish();

    // Calls `handler` with each argument handed over since the last call.
    // Call it from the thread that published, regularly (the headless loop)
    // or from the Qt event loop, which the GUI drives.
    void Poll(const std::function<void(const std::string&)>& handler);

    std::string SocketPath() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The name of the settings store this process uses (the folder of the
// settings file), for CInstanceChecker.
std::string DefaultInstanceName();

} // namespace platform
