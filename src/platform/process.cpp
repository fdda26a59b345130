/*
 * Splits command-line templates into words with shell-like quoting, joins words back into a quoted
 * line, and starts programs through posix_spawnp in a new session with standard input from
 * /dev/null. StartProgram records each started pid in a mutex-guarded list and, before every
 * start, collects the children that have ended with a non-blocking waitpid. SpawnInSession returns
 * the pid or the negated error number, and StartProgram turns that back into a positive error.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads a quoted part starting after its opening quote; false when the
// closing quote is missing.
bool ReadQuoted(const std::string& line, std::size_t& i, char quote, std::string& word)
{
    // The loop stops with i on the closing quote, so the caller's own ++i steps past it.
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (c == quote)
            return true;
        // Inside double quotes only these four characters are escaped; any other backslash stays,
        // so "a\b" gives a\b.
        if (quote == '"' && c == '\\' && i + 1 < line.size()) {
            const char next = line[i + 1];
            if (next == '"' || next == '\\' || next == '$' || next == '`') {
                word += next;
                ++i;
                continue;
            }
        }
        word += c;
    }
    return false;
}

// Children started and not yet collected.
std::mutex g_childLock;
std::vector<pid_t> g_children;

void CollectEndedChildren()
{
    const std::lock_guard<std::mutex> guard(g_childLock);
    // waitpid gives 0 for a child still running; a collected pid or -1 (nothing to wait for) both
    // drop the entry.
    std::erase_if(g_children, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

} // namespace

bool SplitCommandLine(const std::string& line, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // inWord rather than word.empty() decides, so '' yields one empty word.
        if (IsBlank(c)) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'' || c == '"') {
            ++i;
            if (!ReadQuoted(line, i, c, word))
                return false;
        } else if (c == '\\') {
            if (++i >= line.size())
                return false;
            word += line[i];
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(word);
    return true;
}

std::string JoinCommandLine(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty())
            line += ' ';
        // A word that is empty or holds blanks, quotes or backslashes is single-quoted; a ' inside
        // becomes '\'', e.g. it's gives 'it'\''s'.
        const bool plain = !word.empty() && std::none_of(word.begin(), word.end(), [](char c) {
            return IsBlank(c) || c == '\'' || c == '"' || c == '\\';
        });
        if (plain) {
            line += word;
            continue;
        }
        line += '\'';
        for (const char c : word)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

pid_t SpawnInSession(const std::vector<std::string>& words, char* const* envp)
{
    if (words.empty() || words.front().empty())
        return -EINVAL;
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, argv.front(), &actions, &attributes, argv.data(), envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno; negating it keeps it apart
    // from a pid.
    return result == 0 ? pid : -result;
}

int StartProgram(const std::vector<std::string>& words)
{
    CollectEndedChildren();
    // The child starts in its own session: closing this program's terminal
    // or window does not end the tool.
    const pid_t pid = SpawnInSession(words, environ);
    if (pid < 0)
        return -pid;
    const std::lock_guard<std::mutex> guard(g_childLock);
    g_children.push_back(pid);
    return 0;
}

} // namespace platform
