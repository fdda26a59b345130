/*
 * Gives a test process its own network namespace with loopback up, and opens or closes
 * unprivileged ICMP sockets in it. CTraceNetwork runs the network script with "up" when built and
 * with "down" when destroyed, both sharing one pid file. ReferenceTrace runs traceroute and
 * reduces its output to one address or "*" per hop. Every program run writes its output under
 * per-process temporary base names, and the destructor removes those files.
 */
#include "support/tracenet.h"

#include "support/childprocess.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace {

// The pid in the name keeps parallel test processes from sharing output files.
std::filesystem::path TempBase(const std::string& name)
{
    return std::filesystem::temp_directory_path() /
           ("talvane-tracenet-" + std::to_string(getpid()) + "-" + name);
}

} // namespace

bool EnterOwnNetwork()
{
    // The lambda runs once per process; later calls return its first result, even when that result
    // was false.
    static const bool entered = [] {
        if (unshare(CLONE_NEWNET) != 0)
            return false;
        const ProgramResult up =
            RunProgram("/usr/sbin/ip", {"link", "set", "lo", "up"}, {}, TempBase("lo").string());
        return up.exitCode == 0;
    }();
    return entered;
}

// Returns false when the file cannot be opened or written.
bool SetPingGroupRange(bool open)
{
    std::ofstream file("/proc/sys/net/ipv4/ping_group_range");
    file << (open ? "0 2147483647" : "1 0") << '\n';
    file.close();
    return static_cast<bool>(file);
}

CTraceNetwork::CTraceNetwork(const std::filesystem::path& script)
    : m_script(script), m_pidFile(TempBase("pids"))
{
    const ProgramResult result =
        RunProgram(m_script.string(), {"up", m_pidFile.string()}, {}, TempBase("up").string());
    // m_strError is filled even on success, but it is only meaningful when m_bUp is false.
    m_bUp = result.exitCode == 0;
    m_strError = "exit " + std::to_string(result.exitCode) + ": " + result.err;
}

CTraceNetwork::~CTraceNetwork()
{
    // Runs whether or not "up" succeeded.
    RunProgram(m_script.string(), {"down", m_pidFile.string()}, {}, TempBase("down").string());
    std::error_code ignored;
    // Also removes the files written by EnterOwnNetwork ("lo") and ReferenceTrace ("ref").
    for (const char* name : {"lo", "up", "down", "ref"}) {
        std::filesystem::remove(TempBase(name).string() + ".out", ignored);
        std::filesystem::remove(TempBase(name).string() + ".err", ignored);
    }
}

std::vector<std::string> ReferenceTrace(const std::string& target)
{
    const ProgramResult result = RunProgram("/usr/sbin/traceroute", {"-I", "-n", "-w", "1", target},
                                            {}, TempBase("ref").string());
    std::vector<std::string> hops;
    if (result.exitCode != 0)
        return hops;
    std::istringstream lines(result.out);
    std::string line;
    std::getline(lines, line); // "traceroute to ..."
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        int number = 0;
        std::string first;
        // Only lines that begin with a hop number count as hops.
        if (!(words >> number))
            continue;
        // Lines read " 2  * * *" or " 1  192.0.2.2  0.070 ms ..."; a hop with
        // some answers may begin with "*" too.
        std::string found = "*";
        while (words >> first) {
            if (first != "*") {
                found = first;
                break;
            }
        }
        hops.push_back(found);
    }
    return hops;
}
