/*
 * Runs the user's command for one firing. ProgramWords splits the configured line and expands tags
 * word by word, and ProgramEnvironment builds the TALVANE_* variables. Spawn starts the words in a
 * new session with the inherited environment, minus any TALVANE_* entries, plus these variables.
 * Reap polls for the child's end until the time limit and kills its process group after that.
 * RunProgram drives these steps in order and turns the outcome into log entries.
 */
#include "alerts/notifyprogram.h"

#include "alerts/notifyrun.h"
#include "alerts/webhook.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::vector<std::string> ProgramWords(const std::string& commandLine,
                                      const CNotificationEvent& event)
{
    std::vector<std::string> words;
    if (!platform::SplitCommandLine(commandLine, words))
        return {};
    const std::vector<CTagValue> tags = WebhookTags(event);
    for (std::string& word : words)
        word = ExpandTagsOnce(word, tags);
    // A first word that is empty after expansion leaves no program to start, so it is treated like
    // an unusable line and RunProgram reports EINVAL.
    if (!words.empty() && words.front().empty())
        return {};
    return words;
}

std::vector<std::string> ProgramEnvironment(const CNotificationEvent& event)
{
    const std::pair<const char*, std::string> values[] = {
        {"TALVANE_HOST", event.strHostName},
        {"TALVANE_ADDRESS", event.strHostAddress},
        {"TALVANE_STATE", std::string(EventStateWord(event))},
        {"TALVANE_RESOURCE", event.strResourceName},
        {"TALVANE_RESOURCE_TYPE", event.strResourceType},
        {"TALVANE_RESOURCE_INDEX", std::to_string(event.nResourceIndex)},
        {"TALVANE_VALUE", event.strCurrentValue},
        {"TALVANE_AVERAGE", event.strAverageValue},
        {"TALVANE_RULE", event.rule.m_strText},
        {"TALVANE_DURATION", event.bRecovery ? event.strDuration : std::string()},
        {"TALVANE_DATE", event.strTriggerDate},
        {"TALVANE_TIME", event.strTriggerTime},
        {"TALVANE_TITLE", EventTitle(event)},
        {"TALVANE_SUMMARY", EventSummary(event)},
    };
    std::vector<std::string> environment;
    for (const auto& [name, value] : values) {
        // A NUL would end the variable early; nothing else needs care here.
        std::string clean = value;
        std::erase(clean, '\0');
        environment.push_back(std::string(name) + "=" + clean);
    }
    return environment;
}

namespace {

// Starts the words with the environment; the pid, or -errno.
pid_t Spawn(const std::vector<std::string>& words, const std::vector<std::string>& variables)
{
    // The pointers borrow from environ and from variables, so both must stay unchanged until
    // SpawnInSession returns. The temporary from ProgramEnvironment in RunProgram lives through
    // that whole call.
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // Inherited TALVANE_* entries are dropped so that the values of this event are the only
        // ones the program sees.
        if (std::strncmp(*entry, "TALVANE_", 8) != 0)
            envp.push_back(*entry);
    }
    for (const std::string& variable : variables)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    return platform::SpawnInSession(words, envp.data());
}

// Waits for the child at most `limit`; kills its group then.
void Reap(pid_t pid, std::chrono::seconds limit, ProgramOutcome& outcome)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The poll delay doubles from 2 ms up to a cap of 100 ms (2, 4, 8, 16, 32, 64, 100, 100, ...),
    // so short programs are noticed quickly and long ones cost little.
    auto step = std::chrono::milliseconds(2);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            break;
        // On a wait error other than EINTR the outcome is left untouched: bExited false, nSignal 0
        // and bTimedOut false. RunProgram then logs nothing beyond its Info entry.
        if (ended < 0 && errno != EINTR)
            return;
        if (std::chrono::steady_clock::now() >= end) {
            outcome.bTimedOut = true;
            // The child was started in a session of its own, so -pid names its process group and
            // also reaches the processes it started. The second kill targets the child alone.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds(100));
    }
    if (WIFEXITED(status)) {
        outcome.bExited = true;
        outcome.nExitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.nSignal = WTERMSIG(status);
    }
}

} // namespace

ProgramOutcome RunProgram(const CNotifyFiring& firing)
{
    ProgramOutcome outcome;
    const CNotificationEvent& event = firing.event;
    const char* host = event.strHostName.c_str();
    if (firing.pLog)
        firing.pLog->Info("Program notification executed for host '%s'", host);
    const std::vector<std::string> words = ProgramWords(firing.settings.strProgramCommand, event);
    if (words.empty()) {
        outcome.nStartError = EINVAL;
        if (firing.pLog)
            firing.pLog->Error("Program notification for host '%s' not started: the command line "
                               "is empty or its quotes do not close",
                               host);
        return outcome;
    }
    const pid_t pid = Spawn(words, ProgramEnvironment(event));
    if (pid < 0) {
        outcome.nStartError = -pid;
        if (firing.pLog)
            firing.pLog->Error("Program notification for host '%s' could not start %s: %s", host,
                               words.front().c_str(), std::strerror(outcome.nStartError));
        return outcome;
    }
    const auto limit =
        std::chrono::seconds(std::clamp<std::uint32_t>(firing.settings.nProgramTimeout, 1, 86400));
    Reap(pid, limit, outcome);
    if (!firing.pLog)
        return outcome;
    // The timeout check comes first because a child killed at the limit also reports SIGKILL;
    // otherwise it would be logged as ended by a signal. Exit status 0 logs nothing.
    if (outcome.bTimedOut)
        firing.pLog->Error("Program notification for host '%s': %s was still running after %u "
                           "seconds and was stopped",
                           host, words.front().c_str(), firing.settings.nProgramTimeout);
    else if (outcome.bExited && outcome.nExitStatus != 0)
        firing.pLog->Error("Program notification for host '%s': %s ended with exit status %d", host,
                           words.front().c_str(), outcome.nExitStatus);
    else if (outcome.nSignal != 0)
        firing.pLog->Error("Program notification for host '%s': %s ended by signal %d", host,
                           words.front().c_str(), outcome.nSignal);
    return outcome;
}
