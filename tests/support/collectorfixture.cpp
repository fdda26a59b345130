/*
 * Test fixtures for the collector: a one-time move into a private network namespace, a status
 * recorder and a log recorder that install themselves as process-wide sinks for their lifetime,
 * and a polling wait. Each recorder appends under its own mutex, so collector threads may post
 * while the test reads; the status recorder also wakes waiters on every post.
 */
#include "support/collectorfixture.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

bool EnsurePrivateNetwork()
{
    // The static lambda runs once; later calls return its first result, a failure included,
    // without trying again.
    static const bool done = [] {
        const char* inNetns = std::getenv("TALVANE_IN_NETNS");
        // Only the exact value "1" counts as already inside the test namespace.
        if (inNetns != nullptr && std::strcmp(inNetns, "1") == 0)
            return true;
        if (unshare(CLONE_NEWNET) != 0)
            return false;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // A new namespace starts with loopback down: its flags are read, IFF_UP added, and written
        // back.
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        if (up) {
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
            up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        }
        close(fd);
        return up;
    }();
    return done;
}

// --- CStatusRecorder -----------------------------------------------------------

CStatusRecorder::CStatusRecorder()
{
    platform::SetMessageSink(this);
}

CStatusRecorder::~CStatusRecorder()
{
    platform::SetMessageSink(nullptr);
}

void CStatusRecorder::Post(const platform::AppMessage& message)
{
    // Other messages are ignored, so Statuses and the counts see host status posts only.
    if (message.id != WM_HOSTSTATUS)
        return;
    std::lock_guard guard(m_lock);
    // wParam carries the status and lParam the host id.
    m_posts.push_back({static_cast<HostStatus>(message.wParam), message.lParam,
                       std::chrono::steady_clock::now()});
    m_signal.notify_all();
}

std::vector<int> CStatusRecorder::Statuses(std::uint64_t hostId) const
{
    std::lock_guard guard(m_lock);
    std::vector<int> statuses;
    for (const StatusPost& post : m_posts) {
        if (post.hostId == hostId)
            statuses.push_back(post.status);
    }
    return statuses;
}

bool CStatusRecorder::WaitFor(std::uint64_t hostId, HostStatus status, int count)
{
    std::unique_lock guard(m_lock);
    // With a predicate, wait_for returns the predicate's value on timeout, so posts already
    // recorded satisfy it at once.
    return m_signal.wait_for(guard, kCollectorPatience, [&] {
        return std::count_if(m_posts.begin(), m_posts.end(), [&](const StatusPost& post) {
                   return post.hostId == hostId && post.status == status;
               }) >= count;
    });
}

std::chrono::steady_clock::time_point CStatusRecorder::When(std::uint64_t hostId, HostStatus status,
                                                            int count) const
{
    std::lock_guard guard(m_lock);
    int seen = 0;
    for (const StatusPost& post : m_posts) {
        // seen grows only on matching posts; a count of 0 or less never matches and returns the
        // epoch.
        if (post.hostId == hostId && post.status == status && ++seen == count)
            return post.when;
    }
    return {};
}

int CStatusRecorder::Count(std::uint64_t hostId, HostStatus status) const
{
    std::lock_guard guard(m_lock);
    return static_cast<int>(
        std::count_if(m_posts.begin(), m_posts.end(), [&](const StatusPost& post) {
            return post.hostId == hostId && post.status == status;
        }));
}

// --- CLogRecorder -----------------------------------------------------------------

CLogRecorder::CLogRecorder()
{
    SetAppLogSink(this);
}

CLogRecorder::~CLogRecorder()
{
    SetAppLogSink(nullptr);
}

// Host name and address are dropped; only level and text are kept.
void CLogRecorder::AddEntry(const std::string&, const std::string&, LogLevel level,
                            const std::string& message)
{
    std::lock_guard guard(m_lock);
    m_entries.emplace_back(level, message);
}

std::vector<std::pair<LogLevel, std::string>> CLogRecorder::Entries() const
{
    std::lock_guard guard(m_lock);
    return m_entries;
}

bool CLogRecorder::Contains(const std::string& text) const
{
    std::lock_guard guard(m_lock);
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const auto& entry) { return entry.second == text; });
}

std::vector<std::string> CLogRecorder::Errors() const
{
    std::lock_guard guard(m_lock);
    std::vector<std::string> errors;
    for (const auto& [level, text] : m_entries) {
        if (level == LOG_ERROR)
            errors.push_back(text);
    }
    return errors;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is checked before the deadline, so one already true succeeds even with a
        // zero limit; otherwise it is polled every 5 ms.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
