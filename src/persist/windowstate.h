#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Small per-window state kept beside the settings: placement, date filter,
// column widths, input histories and the Add Host dialog's last choices.
// `key` is a key below the program's root key: "Init" for the main window,
// "Settings\<window name>" for the others (see the constants below). Read
// when the window opens, written when it closes; store failures leave the
// defaults and are reported only through the boolean results.

inline constexpr const char* kKeyMainWindow = "Init";
inline constexpr const char* kKeyActivityLog = "Settings\\Activity Log";
inline constexpr const char* kKeyFindComputers = "Settings\\Find Computers";
inline constexpr const char* kKeyTraceRoute = "Settings\\Trace Route";
inline constexpr const char* kKeyCheckForUpdates = "Settings\\Check For Updates";
inline constexpr const char* kKeyApplicationLog = "Settings\\Application Log";
inline constexpr const char* kKeyReportLog = "Settings\\Report Log";
inline constexpr const char* kKeyAddHost = "Settings\\Add Host";
inline constexpr const char* kKeyAddHostTriggers = "Settings\\Add Host\\Triggers";
inline constexpr const char* kKeyAudioPage = "Settings\\Audio";

// History list names (values "IP Address0", "IP Address1", ...).
inline constexpr const char* kHistoryIpAddress = "IP Address"; // the two log windows
inline constexpr const char* kHistoryHost = "Host";            // Add Host, sorted
inline constexpr const char* kHistoryEmail = "Email";          // Add Host\Triggers, sorted
inline constexpr const char* kHistoryWavFile = "WAVFile";      // Audio page, sorted

// A window rectangle in screen coordinates.
struct WindowRect {
    std::int32_t nLeft = 0;
    std::int32_t nTop = 0;
    std::int32_t nWidth = 0;
    std::int32_t nHeight = 0;
    bool operator==(const WindowRect&) const = default;
};

// `current` moved to the stored position when both stored position values
// are non-zero, and resized when both stored sizes are non-zero.
WindowRect ReadWindowPlacement(const std::string& key, const WindowRect& current);
bool WriteWindowPlacement(const std::string& key, const WindowRect& rect);

inline constexpr std::size_t kMaxHistoryEntries = 500;

// Entries in index order, up to the first empty or missing value and at most
// kMaxHistoryEntries.
std::vector<std::string> ReadHistory(const std::string& key, const std::string& listName);
// Adds the box's current text when it is not empty and not yet an exact
// entry: at the end, or at its alphabetical place (case ignored) in a sorted
// list. A full list drops its first entry other than the new one (the oldest
// of an unsorted list), so new input is always remembered.
void AddHistoryEntry(std::vector<std::string>& entries, const std::string& text, bool sorted);
// Writes the first kMaxHistoryEntries entries in order and an empty value at
// the next index, which ends the list for the next reader; values of an
// earlier, longer list after it are removed.
bool WriteHistory(const std::string& key, const std::string& listName,
                  const std::vector<std::string>& entries);

// "From" date of a log window's filter, seconds since 1970 UTC; the current
// time when none is stored.
std::int64_t ReadDateTimeFrom(const std::string& key);
bool WriteDateTimeFrom(const std::string& key, std::int64_t time);

// Column widths in pixels as "80 120 95".
std::string FormatColumnWidths(const std::vector<int>& widths);
// Replaces widths[i] by the i-th number of `text`, for as many numbers as
// there are columns; stops at the first token that is not a width. An empty
// text changes nothing.
void ParseColumnWidths(const std::string& text, std::vector<int>& widths);
void ReadColumnWidths(const std::string& key, std::vector<int>& widths);
bool WriteColumnWidths(const std::string& key, const std::vector<int>& widths);

// The optional columns a list shows, by their names ("cpu status"), in the
// value `valueName` of `key`; empty when none is stored. Names are single
// words.
std::vector<std::string> ReadShownColumns(const std::string& key,
                                          const std::string& valueName = "ShownColumns");
bool WriteShownColumns(const std::string& key, const std::vector<std::string>& names,
                       const std::string& valueName = "ShownColumns");

// Last choices of the Add Host dialog for a new host.
struct AddHostChoices {
    std::uint32_t bVerifyConnection = 0;
    std::uint32_t bLogin = 0;
    std::string strUserName;
    bool operator==(const AddHostChoices&) const = default;
};
AddHostChoices ReadAddHostChoices();
bool WriteAddHostChoices(const AddHostChoices& choices);
