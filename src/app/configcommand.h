#pragma once

#include <cstdio>
#include <string>

// talvane --config: reads or writes one value of the settings store by its
// path below the program's root key.
//   'Settings\Email\SMTPPort=2525'  writes the value (a number when the value
//                                   is a known number setting or all digits)
//   'Settings\Email\SMTPPort'       prints it
//   'Settings\Email\SMTPPassword'   a secret: reads it from standard input
//                                   (typed without echo at a terminal, else
//                                   the first line) and writes it
// Known settings match without regard to case and are written in their own
// spelling. Secret values are written but never printed. Exit code: 0 done,
// 1 value not set, not written or (a secret) nothing read, 2 malformed
// argument.
int RunConfigCommand(const std::string& argument, std::FILE* out, std::FILE* err);
