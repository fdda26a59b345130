#pragma once

// The host commands of the host list's context menu: Remote Desktop, Event
// Viewer, Computer Management, Services, Shared Folders and the custom
// command. Each is a command-line template of the settings, split into words
// by the shell's quoting rules before the host's values are put in (so a
// host name with blanks or quotes stays one word), and started without a
// shell (platform/process.h). The program never waits for the tool.
//
// Tags inside the words: #HOSTNAME# (the host name), #HOSTIP# (the resolved
// address, empty until the collector resolved it) and #USERNAME# (the host's
// login user when its login is active, else empty; never for Remote
// Desktop, which always runs with the desktop user's own identity). A
// password is never put on a command line.

#include "persist/appsettings.h"

#include <string>
#include <vector>

enum HostCommandId {
    HC_REMOTE_DESKTOP = 32781,
    HC_EVENT_VIEWER = 32782,
    HC_COMPUTER_MANAGEMENT = 32783,
    HC_SHARED_FOLDERS = 32784,
    HC_SERVICES = 32785,
    HC_CUSTOM = 57397,
};

// What a command needs of the selected host.
struct HostCommandTarget {
    std::string m_strHostName;
    std::string m_strAddress;
    std::string m_strUserName;
    bool m_bLoginActive = false;
};

struct HostCommandOutcome {
    int m_nResult = 0;                 // 0 started, else the error number (ENOENT: no program)
    unsigned m_nMessage = 0;           // the failure message's number; 0 on success
    std::string m_strArgument;         // the message's %s: command line or address
    std::vector<std::string> m_aWords; // the words started (or last tried)
};

// The template of a command in the settings; empty for an unknown id.
std::string HostCommandTemplate(int command, const AppSettingsData& settings);

// Splits `commandTemplate` into words, then replaces the tags in each word in
// one pass (a value put in is never searched for tags again). False when the
// template's quotes do not close.
bool ExpandHostCommand(const std::string& commandTemplate, const HostCommandTarget& host,
                       bool withUserName, std::vector<std::string>& words);

// Expands and starts the command for the host. Remote Desktop with the
// default template falls back to Remmina when FreeRDP is not installed.
HostCommandOutcome RunHostCommand(int command, const HostCommandTarget& host,
                                  const AppSettingsData& settings);
