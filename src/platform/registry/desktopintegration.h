#pragma once

#include <optional>
#include <string>

// The two options that live where the desktop looks for them rather than in
// the program's settings: starting with the desktop session and the `.tvf`
// file association. Both follow the freedesktop.org conventions below the
// current user's XDG directories (XDG_CONFIG_HOME, XDG_DATA_HOME; their
// defaults under HOME when unset). Failures are not reported beyond the
// boolean results.
namespace platform {

// Absolute path of the running executable; empty when it cannot be found.
std::string ProgramPath();

// $XDG_CONFIG_HOME/autostart/talvane.desktop
std::string AutostartEntryPath();
// $XDG_DATA_HOME/mime/packages/talvane.xml: maps *.tvf to kTvfMimeType.
std::string FileTypePath();
// $XDG_DATA_HOME/applications/talvane.desktop: opens kTvfMimeType files.
std::string FileHandlerPath();

inline constexpr const char* kTvfMimeType = "application/x-talvane";

// Start with the desktop: set when the autostart entry exists, is enabled
// and starts `programPath`. Setting writes an entry that runs the program
// with "/i" (open the last session in the notification area); clearing
// removes the entry.
bool IsStartWithDesktopSet(const std::string& programPath);
bool SetStartWithDesktop(const std::string& programPath);
bool ClearStartWithDesktop();

// `.tvf` association: set when *.tvf is mapped to the program's file type
// and that type's handler entry opens files with `programPath`. Setting
// writes both and refreshes the user's MIME database; clearing removes only
// the *.tvf mapping (the handler entry stays), then refreshes.
bool IsFileAssociationSet(const std::string& programPath);
bool SetFileAssociation(const std::string& programPath);
bool ClearFileAssociation();

// Exec-key form of one argument: quoted and escaped for a desktop entry.
// Nothing for an argument holding control characters, which no entry can
// carry safely.
std::optional<std::string> DesktopExecArgument(const std::string& argument);
// First argument of a desktop entry's Exec value, as it was before quoting
// and escaping.
std::string DesktopExecProgram(const std::string& execValue);

} // namespace platform
