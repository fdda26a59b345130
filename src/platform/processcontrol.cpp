/*
 * Thin wrappers over POSIX process calls that return 0 or an errno value, plus a reader of a
 * process's owner from /proc and a formatter that turns those error numbers into messages for the
 * user. Each call rejects a pid of 0 or less before touching the system, so kill never signals a
 * process group and 0 never stands for the calling process.
 */
#include "platform/processcontrol.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace platform {

int EndProcess(int pid)
{
    if (pid <= 0)
        return EINVAL;
    return ::kill(pid, SIGTERM) == 0 ? 0 : errno;
}

int GetProcessNice(int pid, int& nice)
{
    if (pid <= 0)
        return EINVAL;
    // getpriority can return -1 as a real niceness, so errno is cleared first and only a -1 with
    // errno set counts as a failure.
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (value == -1 && errno != 0)
        return errno;
    nice = value;
    return 0;
}

int SetProcessNice(int pid, int nice)
{
    if (pid <= 0 || nice < -20 || nice > 19)
        return EINVAL;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) == 0 ? 0 : errno;
}

std::string GetProcessUser(int pid)
{
    if (pid <= 0)
        return {};
    // A missing /proc entry leaves the stream failed, so the loop never runs and the result is
    // empty; the first number after Uid: is the real user id.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        long uid = -1;
        if (!(fields >> uid) || uid < 0)
            return {};
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(4096);
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) ==
                0 &&
            found != nullptr)
            return entry.pw_name;
        // With no passwd entry, or a lookup error such as a too small buffer, the numeric id is
        // returned instead, e.g. "1005".
        return std::to_string(uid);
    }
    return {};
}

std::string ProcessControlMessage(int error, const std::string& action, int pid)
{
    const std::string subject = action + " process " + std::to_string(pid);
    switch (error) {
    case EPERM:
    case EACCES:
        return "Operation not permitted: " + subject + " needs the rights of its owner or root";
    case ESRCH:
        return "No such process: " + subject + " failed, the process has ended";
    default:
        return std::string(std::strerror(error)) + ": " + subject + " failed";
    }
}

} // namespace platform
