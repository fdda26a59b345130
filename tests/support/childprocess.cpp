/*
 * Starts a program as a child for end-to-end tests: its environment is the current one with
 * per-test overrides, stdin is /dev/null, and stdout and stderr go to two files the test reads
 * back. Wait polls every 20 ms and kills a child past its limit; the destructor kills and reaps
 * any child still held. RunProgram wraps one start-wait-read cycle, and the free helpers prepare
 * private folders and query processes through ps.
 */
#include "childprocess.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// A missing or unreadable file yields an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

CChildProcess::CChildProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::string& outputBase)
    : m_strOut(outputBase + ".out"), m_strErr(outputBase + ".err")
{
    std::vector<std::string> environment;
    // Inherited variables named in env are dropped here; only non-empty values are added back
    // below, so an empty value removes the variable. An entry without '=' uses its whole text as
    // name.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (env.count(name) == 0)
            environment.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (!value.empty())
            environment.push_back(name + "=" + value);
    // These pointers point into `environment` and `words`, which must stay alive until posix_spawn
    // returns.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_strOut.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_strErr.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // The program is taken as a path, without PATH search; on failure m_pid stays -1, so Started()
    // is false and Wait returns -1.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
}

CChildProcess::~CChildProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        // Reaping after SIGKILL keeps the child from lingering as a zombie.
        waitpid(m_pid, nullptr, 0);
    }
}

void CChildProcess::Signal(int signal) const
{
    if (m_pid > 0)
        kill(m_pid, signal);
}

int CChildProcess::Wait(std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // With WNOHANG a still-running child gives 0, so the loop keeps polling.
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            // A signal death reports 128 + the signal number: SIGKILL gives 137.
            return 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            // Resetting m_pid keeps the destructor from killing and waiting a second time.
            m_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string CChildProcess::Out() const
{
    return ReadAll(m_strOut);
}

std::string CChildProcess::Err() const
{
    return ReadAll(m_strErr);
}

bool CChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The whole output file is reread on each poll, every 50 ms.
    while (Out().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& outputBase, std::chrono::milliseconds limit)
{
    CChildProcess child(program, args, env, outputBase);
    ProgramResult result;
    result.exitCode = child.Wait(limit);
    result.out = child.Out();
    result.err = child.Err();
    return result;
}

std::map<std::string, std::string> PrivateUserEnvironment(const std::string& dir)
{
    namespace fs = std::filesystem;
    const fs::path root(dir);
    fs::create_directories(root / "config");
    fs::create_directories(root / "run");
    // The runtime folder is restricted to its owner, as XDG runtime folders require.
    fs::permissions(root / "run", fs::perms::owner_all);
    return {{"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
}

std::string CommandOutput(const std::string& command)
{
    std::string out;
    // If popen fails the result is empty; fgets appends the output in pieces of up to 255
    // characters.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        pclose(pipe);
    }
    return out;
}

std::string PsField(const char* field, pid_t pid)
{
    // The '=' after the field suppresses the header line, and stderr is discarded, so an unknown
    // pid gives empty output.
    const std::string out = CommandOutput(std::string("ps -o ") + field + "= -p " +
                                          std::to_string(pid) + " 2>/dev/null");
    const auto first = out.find_first_not_of(" \t\n");
    const auto last = out.find_last_not_of(" \t\n");
    return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}
