// The single-instance hand-over over its real local socket: clients that
// send slowly, and folders and clients of another user (made by a child
// process that switches to the unprivileged "nobody" user; the tests run as
// root).

#include "platform/instance/instance.h"

#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using platform::CInstanceChecker;

namespace {

constexpr uid_t kNobody = 65534;
const std::string kName = "/home/someone/.config";

// Socket and lock below a fresh temporary folder that every user may write
// to, as /tmp; no runtime folder.
class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "these tests switch users and need root";
        ::chmod(m_tmp.Path().c_str(), 01777);
        ::setenv("TMPDIR", m_tmp.Path().c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    fs::path Folder() const { return m_tmp.Path() / ("talvane-" + std::to_string(::getuid())); }

    CTempDir m_tmp{"talvane-instance"};
};

int ConnectTo(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Listen(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 8) != 0 || ::chmod(path.c_str(), 0777) != 0)
        return -1;
    return fd;
}

std::string Answer(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    char buf[16] = {};
    if (::poll(&pfd, 1, 0) <= 0)
        return {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Runs `body` in a child process as "nobody"; the child's exit code.
template <typename Body> int AsNobody(Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A client that sends its line a piece at a time holds nothing up: Poll
// returns at once, serves other clients meanwhile, and takes the slow line
// once it is complete.
TEST_F(InstanceTest, SlowClientNeitherBlocksNorLosesItsHandOver)
{
    CInstanceChecker first(kName);
    EXPECT_FALSE(first.IsOtherInstanceRunning());
    ASSERT_TRUE(first.Publish()) << first.Problem();
    struct stat st {};
    ASSERT_EQ(::lstat(Folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(first.SocketPath().rfind(Folder().string() + "/", 0), 0u) << first.SocketPath();

    std::vector<std::string> got;
    const auto handler = [&got](const std::string& line) { got.push_back(line); };
    const int slow = ConnectTo(first.SocketPath());
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::send(slow, "/srv/a", 6, 0), 6);
    first.Poll(handler);
    EXPECT_TRUE(got.empty());

    const int quick = ConnectTo(first.SocketPath());
    ASSERT_EQ(::send(quick, "/srv/b.tvf\n", 11, 0), 11);
    first.Poll(handler);
    EXPECT_EQ(got, std::vector<std::string>{"/srv/b.tvf"});
    EXPECT_EQ(Answer(quick), "ok\n");

    ASSERT_EQ(::send(slow, ".tvf\n", 5, 0), 5);
    first.Poll(handler);
    EXPECT_EQ(got, (std::vector<std::string>{"/srv/b.tvf", "/srv/a.tvf"}));
    EXPECT_EQ(Answer(slow), "ok\n");
    ::close(slow);
    ::close(quick);

    // A second instance hands its argument over while the first polls.
    CInstanceChecker second(kName);
    ASSERT_TRUE(second.IsOtherInstanceRunning());
    bool delivered = false;
    std::thread client([&] { delivered = second.ActivateOther("/srv/c d\n.tvf"); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 3 && std::chrono::steady_clock::now() < until) {
        first.Poll(handler);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.join();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(got.back(), "/srv/c d .tvf");
}

// What another user may plant in the shared temporary folder: the folder
// itself (open to all), or a symbolic link to a folder of its own, each with
// a listening socket where this user's would be; and a socket at the name
// used before the private folder. None of them is talked to or used.
TEST_F(InstanceTest, PlantedFolderOrLinkOfAnotherUserCapturesNothing)
{
    std::string socketName;
    {
        CInstanceChecker probe(kName);
        socketName = fs::path(probe.SocketPath()).filename();
    }
    const std::string oldHash =
        QCryptographicHash::hash(QByteArray::fromStdString(kName), QCryptographicHash::Sha1)
            .toHex()
            .left(16)
            .toStdString();
    const std::string oldPath = (m_tmp.Path() / ("talvane-0-" + oldHash + ".sock")).string();

    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "symbolic link" : "folder");
        fs::remove_all(Folder());
        ::unlink(oldPath.c_str());
        const std::string own = (m_tmp.Path() / "planted").string();
        fs::remove_all(own);
        const std::string folder = Folder().string();
        const std::string planted = (link ? own : folder) + "/" + socketName;

        int ready[2];
        int stop[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(stop), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The other user: plant, report, and count every connection.
            ::close(stop[1]);
            ::close(ready[0]);
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(100);
            const std::string dir = link ? own : folder;
            if (::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0 ||
                (link && ::symlink(own.c_str(), folder.c_str()) != 0))
                ::_exit(101);
            const int a = Listen(planted);
            const int b = Listen(oldPath);
            if (a < 0 || b < 0)
                ::_exit(102);
            ::write(ready[1], "r", 1);
            int captured = 0;
            pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop[0], POLLIN, 0}};
            while (::poll(fds, 3, 20000) > 0 && fds[2].revents == 0) {
                for (int i = 0; i < 2; ++i) {
                    if (fds[i].revents != 0 && ::accept(fds[i].fd, nullptr, nullptr) >= 0)
                        ++captured;
                }
            }
            ::_exit(captured);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user could not plant";

        {
            CInstanceChecker checker(kName);
            EXPECT_FALSE(checker.IsOtherInstanceRunning());
            EXPECT_FALSE(checker.ActivateOther("/home/someone/secret.tvf"));
            CInstanceChecker publisher(kName);
            EXPECT_FALSE(publisher.Publish());
            EXPECT_NE(publisher.Problem(), "");
            EXPECT_NE(publisher.SocketPath().find(folder), std::string::npos)
                << publisher.SocketPath();
        }
        ::close(stop[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(ready[0]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "connections the other user received";
    }
}

// A socket made reachable to others by mistake still takes hand-overs only
// from this user.
TEST_F(InstanceTest, ClientOfAnotherUserIsRefused)
{
    CInstanceChecker first(kName);
    ASSERT_TRUE(first.Publish()) << first.Problem();
    ASSERT_EQ(::chmod(Folder().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(first.SocketPath().c_str(), 0777), 0);
    const std::string path = first.SocketPath();

    std::vector<std::string> got;
    std::thread poller([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            first.Poll([&got](const std::string& line) { got.push_back(line); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // 0: connected, refused; 1: not even connected; 2: the hand-over was taken.
    const int result = AsNobody([&path] {
        const int fd = ConnectTo(path);
        if (fd < 0)
            return 1;
        ::send(fd, "/tmp/evil.tvf\n", 14, MSG_NOSIGNAL);
        pollfd pfd{fd, POLLIN, 0};
        char buf[4] = {};
        const bool answered = ::poll(&pfd, 1, 2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0;
        return answered ? 2 : 0;
    });
    poller.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(got.empty()) << got.front();
}

} // namespace
