#pragma once

// The windowed program: `talvane`, `talvane SESSION.tvf`, `talvane /i`.
// Returns the exit code.
int RunGui(int argc, char** argv);
