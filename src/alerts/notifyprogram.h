#pragma once

// The "run a program" notification: a command line from the settings, split
// into words before the event's tags are put into them (a value can never add
// a word or a second command), started without a shell, with the event in
// TALVANE_* environment variables. The run that starts it waits for its end
// (at most ProgramTimeout, then the program's process group is killed) on the
// program runs' own threads, never on the evaluation's, and logs a failure.

#include "alerts/notification.h"

#include <string>
#include <vector>

struct CNotifyFiring;

// The argument vector of the command line for the event: empty when the
// line is empty or its quotes do not close.
std::vector<std::string> ProgramWords(const std::string& commandLine,
                                      const CNotificationEvent& event);

// The variables the program gets on top of the program's own environment
// (any TALVANE_* of which it replaces), as "NAME=value": TALVANE_HOST,
// TALVANE_ADDRESS, TALVANE_STATE ("Firing" or "Recovered"), TALVANE_RESOURCE,
// TALVANE_RESOURCE_TYPE, TALVANE_RESOURCE_INDEX, TALVANE_VALUE,
// TALVANE_AVERAGE, TALVANE_RULE, TALVANE_DURATION, TALVANE_DATE,
// TALVANE_TIME, TALVANE_TITLE, TALVANE_SUMMARY.
std::vector<std::string> ProgramEnvironment(const CNotificationEvent& event);

// How one program run went.
struct ProgramOutcome {
    int nStartError = 0;    // errno of the start (ENOENT, EACCES, EINVAL), 0 when it ran
    bool bExited = false;   // it ended by itself
    int nExitStatus = 0;    // with bExited
    int nSignal = 0;        // the signal that ended it, or 0
    bool bTimedOut = false; // killed after the time limit
};

// Starts the program of the firing's settings for its event, waits for its
// end at most the firing's ProgramTimeout seconds and logs to the firing's
// log: Info "Program notification executed for host '%s'", an Error entry when
// it cannot start, ends with a status other than 0, by a signal or by the
// time limit.
ProgramOutcome RunProgram(const CNotifyFiring& firing);
