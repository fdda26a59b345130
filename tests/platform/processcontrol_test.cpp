// Ending and renicing processes: real signals and priorities on children of
// the test, the owner's name against ps, and the permission failure of an
// unprivileged caller (a child that gave up root) against a root process.

#include "platform/processcontrol.h"
#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t StartSleeper()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Runs `action` in a child that has given up root for "nobody" (65534) and
// returns what it returned (0 to 255), or -1 when the child could not drop.
template <class Action> int AsNobody(Action action)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(255);
        ::_exit(action());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST(ProcessControlTest, EndsRenicesAndNamesTheOwnerOfAChild)
{
    const pid_t child = StartSleeper();
    ASSERT_GT(child, 0);
    int nice = 99;
    ASSERT_EQ(platform::GetProcessNice(child, nice), 0);
    EXPECT_EQ(std::to_string(nice), PsField("ni", child));
    EXPECT_EQ(platform::SetProcessNice(child, 5), 0);
    EXPECT_EQ(PsField("ni", child), "5");
    EXPECT_EQ(platform::GetProcessUser(child), PsField("user", child));

    EXPECT_EQ(platform::EndProcess(child), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // Gone now: no such process, and no owner.
    EXPECT_EQ(platform::EndProcess(child), ESRCH);
    EXPECT_EQ(platform::SetProcessNice(child, 3), ESRCH);
    EXPECT_EQ(platform::GetProcessUser(child), "");
    EXPECT_EQ(platform::EndProcess(0), EINVAL);
    EXPECT_EQ(platform::SetProcessNice(1, 20), EINVAL);
}

TEST(ProcessControlTest, AnotherUsersProcessIsRefusedWithAClearMessage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give it up";
    const pid_t child = StartSleeper(); // root's
    ASSERT_GT(child, 0);
    const int end = AsNobody([&] { return platform::EndProcess(child); });
    const int renice = AsNobody([&] { return platform::SetProcessNice(child, 10); });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_NE(end, -1) << "could not become nobody";
    EXPECT_EQ(end, EPERM);
    EXPECT_TRUE(renice == EPERM || renice == EACCES) << renice;
    EXPECT_EQ(platform::ProcessControlMessage(end, "ending", 1),
              "Operation not permitted: ending process 1 needs the rights of its owner or root");
    EXPECT_EQ(platform::ProcessControlMessage(EACCES, "changing the priority of", 42),
              "Operation not permitted: changing the priority of process 42 needs the rights of "
              "its owner or root");
    EXPECT_EQ(platform::ProcessControlMessage(ESRCH, "ending", 7),
              "No such process: ending process 7 failed, the process has ended");
}
