#pragma once

// The program's string table: every message, caption and tooltip text the
// windows show, keyed by its resource number. Message boxes show these texts
// captioned with IDS_APP_TITLE.

#include <string>

#include <QString>

namespace ui {

// Numbers used by name in the windows.
inline constexpr unsigned IDS_APP_TITLE = 57344;          // "Talvane"
inline constexpr unsigned IDS_CONNECTING_HOST = 57345;    // progress text of a verification
inline constexpr unsigned IDS_LOGIN_EMPTY = 57346;        // user name and password empty
inline constexpr unsigned IDS_HOST_EMPTY = 57347;         // host name empty
inline constexpr unsigned IDS_CONNECT_FAILED = 57348;     // "Failed to connect to host."
inline constexpr unsigned IDS_VERIFY_FAILED = 57349;      // add anyway?
inline constexpr unsigned IDS_VERIFY_FAILED_EDIT = 57460; // keep the changes anyway?
inline constexpr unsigned IDS_PASSWORD_NOTE = 57461;      // how a host password is stored
inline constexpr unsigned IDS_KEYRING_NOTE = 57462;       // ... when it is in the keyring
inline constexpr unsigned IDS_KEYRING_FAILED = 57463;     // storing failed; %s the reason
inline constexpr unsigned IDS_NO_KEYRING = 57464;         // tooltip; %s the reason
inline constexpr unsigned IDS_SAVE_FAILED = 57354;        // "Failed to save file."
inline constexpr unsigned IDS_OPEN_FAILED = 57355;        // "Failed to open file."
inline constexpr unsigned IDS_HOST_IN_LIST = 57358;       // duplicate host
inline constexpr unsigned IDS_EMPTY_HOST_LIST = 57379;    // host list's empty text
inline constexpr unsigned IDS_RETRIEVING = 57380;         // processes list's empty text
inline constexpr unsigned IDS_FINDING_COMPUTERS = 57381;  // Find Computers list's empty text
inline constexpr unsigned IDS_DOMAIN_SEARCHING = 57422;   // a "Searching..." row cannot be added
inline constexpr unsigned IDS_MONITORING = 57391;         // "Monitoring %d of %d hosts"
inline constexpr unsigned IDS_REMOVE_HOSTS = 104;         // remove question

// The text of a number; empty when the table has none.
const char* LoadString(unsigned id);
// The same as a QString (UTF-8).
QString Str(unsigned id);
// printf-style fill of a table text with one integer or text argument each;
// the format comes from the table, never from input.
QString StrArg(unsigned id, int value);
QString StrArg(unsigned id, int first, int second);
QString StrArg(unsigned id, const std::string& text);

} // namespace ui
