#pragma once

// Starting other programs without a shell: a command-line template is split
// into words by the usual quoting rules first, and values are put into the
// words afterwards, so a value can never add a word, a redirection or a
// second command. Programs are started with posix_spawnp (found on PATH),
// standard input from /dev/null, and are
// never waited for; their exit is collected by the next start. No password
// is ever passed this way: command lines are visible to every local user.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Splits `line` into words: blanks (space, TAB, line feed) separate words;
// '...' keeps everything up to the next ' as it is; "..." keeps everything
// but lets a backslash escape ", \, $ and `; outside quotes a backslash
// keeps the next character. Quotes join with the text around them (a"b c"
// is one word). False on an unterminated quote or a trailing backslash.
bool SplitCommandLine(const std::string& line, std::vector<std::string>& words);

// The words as one line that SplitCommandLine turns back into them (single
// quotes around words that need them), for messages.
std::string JoinCommandLine(const std::vector<std::string>& words);

// Starts words[0] (searched on PATH when it holds no '/') with the words as
// its arguments, the process's environment and standard input from
// /dev/null, in a session of its own.
// 0 when the program runs, else the error number (ENOENT: no such program,
// EACCES: not executable, EINVAL: no words).
int StartProgram(const std::vector<std::string>& words);

// The start itself: words[0] with `envp` (a null-ended list of
// "NAME=value"), standard input from /dev/null, in a session of its own (its
// process group can be ended as a whole). The child's pid, or minus the
// error number. The caller reaps the child.
pid_t SpawnInSession(const std::vector<std::string>& words, char* const* envp);

} // namespace platform
