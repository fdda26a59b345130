#include "platform/messages.h"

#include <mutex>
#include <shared_mutex>

namespace platform {

namespace {
// Readers (posting threads) hold the lock while delivering, so a sink is
// never uninstalled in the middle of a delivery.
std::shared_mutex g_lock;
IMessageSink* g_sink = nullptr;
} // namespace

void SetMessageSink(IMessageSink* sink)
{
    std::unique_lock lock(g_lock);
    g_sink = sink;
}

bool PostAppMessage(const AppMessage& message)
{
    std::shared_lock lock(g_lock);
    if (!g_sink)
        return false;
    g_sink->Post(message);
    return true;
}

} // namespace platform
