#pragma once

// The talvane program run as a child, with its output in files, for tests
// that exercise the command line end to end.

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// Environment changes that give a child its own settings store and runtime
// folder under `dir` (both made here) and no display: a headless program that
// touches nothing of the user's.
std::map<std::string, std::string> PrivateUserEnvironment(const std::string& dir);

// What `command` (run by /bin/sh) writes to its standard output.
std::string CommandOutput(const std::string& command);

// One field of `ps -o <field>= -p <pid>`, trimmed: the independent reading the
// process tests compare with. Empty when ps knows no such process.
std::string PsField(const char* field, pid_t pid);

class CChildProcess {
public:
    // Starts `program` with `args` and the test's environment, changed by
    // `env` (an empty value removes the variable). Output goes to
    // <outputBase>.out and <outputBase>.err.
    CChildProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& outputBase);
    // Kills a child still running.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int signal) const;
    // The exit code, 128 + signal for a killed child, or -1 when it did not
    // end within `limit` (it is then killed).
    int Wait(std::chrono::milliseconds limit);
    std::string Out() const;
    std::string Err() const;
    // Waits until the standard output holds `text`; false after `limit`.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const;

private:
    pid_t m_pid = -1;
    std::string m_strOut;
    std::string m_strErr;
};

// A program run to its end: exit code (as CChildProcess::Wait) and output.
struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& outputBase,
                         std::chrono::milliseconds limit = std::chrono::minutes(2));
