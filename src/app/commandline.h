#pragma once

// Entry point of the talvane executable: dispatches the command-line modes
// (--version, --headless, --probe, --list, --config, ...). Returns the exit code.
int RunCommandLine(int argc, char** argv);
