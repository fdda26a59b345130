#pragma once

#include <cstdint>
#include <string>

// Messages from worker threads to the main window (WM_HOSTSTATUS,
// WM_SHOWERROR, ...). The GUI turns them into Qt events, the headless runner
// into a queue on its main loop. Hosts are named by a stable id (never a
// pointer), so a message about a host that is gone can be recognised and
// dropped by the receiver.
namespace platform {

struct AppMessage {
    unsigned id = 0;          // WM_... number (engine/types.h)
    std::uint64_t wParam = 0; // e.g. the HostStatus
    std::uint64_t lParam = 0; // e.g. the host id; 0 when none
    std::string text;         // payload of text messages (WM_SHOWERROR)
};

class IMessageSink {
public:
    virtual ~IMessageSink() = default;
    // Queue the message and return at once (any thread).
    virtual void Post(const AppMessage& message) = 0;
    // Deliver the message and return once the receiver has handled it.
    // Called from worker threads only, never from the receiving thread.
    virtual void Send(const AppMessage& message) = 0;
};

// The receiving window installs itself; nullptr uninstalls. Without a sink
// (no main window) messages are dropped and Post returns false.
void SetMessageSink(IMessageSink* sink);
bool PostAppMessage(const AppMessage& message);

} // namespace platform
