#pragma once

// Ending and renicing processes of this computer, and the owner of one, for
// the main window's process list. Results are 0 or the error number (EPERM:
// not the owner's rights, ESRCH: no such process, EINVAL: a bad argument).

#include <string>

namespace platform {

// Sends SIGTERM to `pid` (greater than 0).
int EndProcess(int pid);

// The scheduling niceness of `pid` (-20 to 19) into `nice`.
int GetProcessNice(int pid, int& nice);
// Sets the niceness of `pid` to `nice` (-20 to 19).
int SetProcessNice(int pid, int nice);

// The user name of the process's owner (its real user), the number when the
// user has no name, empty when the process is gone.
std::string GetProcessUser(int pid);

// The message of a failed action on a process, e.g. "Operation not
// permitted: ending process 1 needs the rights of its owner or root".
// `action`: "ending" or "changing the priority of".
std::string ProcessControlMessage(int error, const std::string& action, int pid);

} // namespace platform
