#pragma once

#include "persist/appsettings.h"

#include <cstdio>
#include <string>
#include <vector>

// talvane --probe HOST [--source auto|local|snmp] [--count N] [--column N]:
// runs one host's collector for N sampling rounds (default 1) and prints, as
// they happen, its status lines, its system facts, and per round the twelve
// values (current and average, every instance), up time, boot time and the
// process list with the chosen process column (position 0 to 11 of the
// process selector, default 0). arguments are the ones after --probe.
// Exit code: 0 done, 1 the host failed (its failure message is printed),
// 2 malformed arguments.
int RunProbeCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

// Hands the settings that act on the engine to it: the collector settings
// (QueryInterval, ThreadPriority, IgnoreMinorErrors, LoggingLevel) and the
// SNMP settings of the counter layer. Call at start-up after loading the
// settings and whenever they change.
void ApplyEngineSettings(const AppSettingsData& settings);
