#pragma once

// The session file (.tvf): its records, its text and its bytes on disk.
//
// The file is the declaration line <?xml version="1.0"?> and the document
// that CXmlDocument writes: root SESSION with the one attribute
// version="001", one RULE per rule, then one HOST per host, every value the
// character data of a child element. On disk every line ends in CR CR LF
// (the document's CR LF written in text mode); reading takes CR CR LF, CR LF
// and LF alike.
//
// This layer knows nothing of CSession or CHost: it turns plain records into
// text and back, so the session, `talvane --list` and the tests share one
// reader and one writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The version the writer stores and the newest one the reader accepts.
inline constexpr std::string_view kSessionVersionText = "001";
inline constexpr int kSessionVersion = 1;

// The declaration line that precedes the document (document form, CR LF).
inline constexpr std::string_view kSessionDeclaration = "<?xml version=\"1.0\"?>\r\n";

// Bounds on what a file can load: a larger file is refused as unreadable,
// records beyond the counts are not read (the file then counts as read in
// part). Real sessions stay far below them; they keep a hostile file from
// exhausting memory.
inline constexpr std::size_t kMaxSessionFileBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t kMaxSessionRules = 10000;
inline constexpr std::size_t kMaxSessionHosts = 10000;

// One RULE element; the numbers as stored (ResourceType, CounterType,
// RuleDirection, ValueType and DurationType codes, taken as they are).
struct SessionFileRule {
    std::string m_strId;
    std::int32_t m_nType = 0;
    std::int32_t m_nCounter = 0;
    std::int32_t m_nDirection = 0;
    std::int32_t m_nValue = 0;
    std::int32_t m_nValueType = 0;
    std::int32_t m_nDuration = 0;
    std::int32_t m_nDurationType = 0;
    // The optional clear condition: CLEARVALUE, CLEARDURATION and
    // CLEARDURATIONTYPE after the elements above, written only for a rule
    // that has one (a CLEARVALUE element marks it; without it the other two
    // are ignored), so files of rules without one stay as they were.
    bool m_bHasClear = false;
    std::int32_t m_nClearValue = 0;
    std::int32_t m_nClearDuration = 0;
    std::int32_t m_nClearDurationType = 0;

    bool operator==(const SessionFileRule&) const = default;
};

// One TRIGGER element of a host.
struct SessionFileTrigger {
    std::int32_t m_nType = 0;
    std::int32_t m_nIndex = 0;
    std::string m_strRuleId;

    bool operator==(const SessionFileTrigger&) const = default;
};

// One maintenance window of a host: the window's text form (see
// engine/maintenance.h) and its mode (0 mute, 1 pause).
struct SessionFileMaintenance {
    std::string m_strWindow;
    std::int32_t m_nMode = 0;

    bool operator==(const SessionFileMaintenance&) const = default;
};
// Maintenance windows read per host at most.
inline constexpr std::size_t kMaxSessionMaintenance = 100;

// One HOST element.
struct SessionFileHost {
    std::string m_strHostName;
    std::string m_strUserName;
    // The stored (hidden) form; see ScramblePassword below.
    std::string m_strPassword;
    // For a password kept in the system keyring: its reference, stored as
    // the attribute keyring="..." of an empty PASSWORD element (readers that
    // do not know the attribute see an empty password; a file without
    // keyring passwords is byte for byte what every version writes).
    std::string m_strKeyringRef;
    std::int32_t m_bLoginActive = 0;
    std::int32_t m_bCheckAverage = 0;
    std::int32_t m_nComboCpu = 0;
    std::int32_t m_nComboDisk = 0;
    std::int32_t m_nComboNet = 0;
    std::int32_t m_nComboProcesses = 0;
    std::int32_t m_bTriggersActive = 0;
    std::vector<SessionFileTrigger> m_aTriggers;
    // Whether the host had a NOTIFICATION element (the writer always writes
    // one); without it the four values below are the record defaults.
    bool m_bHasNotification = true;
    std::int32_t m_bAudio = 0;
    std::int32_t m_bVisual = 1;
    std::int32_t m_bEmail = 0;
    std::string m_strEmailAddr;
    // Counter source (the number of counters::Source). Stored as the element
    // SOURCE after NOTIFICATION, and only when not 0, so that a session
    // without forced sources is byte for byte what every version writes;
    // readers that do not know the element never look for it.
    std::int32_t m_nSource = 0;
    // With SOURCE 3 (an exporter): its port, stored as the element PORT after
    // SOURCE, and only when it is not the default 9100 (0 here: the default).
    std::int32_t m_nSourcePort = 0;
    // With SOURCE 3: 1 when the exporter is read over HTTPS, stored as the
    // element TLS after PORT, and only then.
    std::int32_t m_bSourceTls = 0;
    // The webhook and "run a program" notification switches: the elements
    // WEBHOOK and PROGRAM after the ones above, each written only when on.
    std::int32_t m_bWebhook = 0;
    std::int32_t m_bProgram = 0;
    // Maintenance windows, stored as MAINTENANCE elements after all of the
    // above (WINDOW, and MODE only when not 0), and only when there are any.
    std::vector<SessionFileMaintenance> m_aMaintenance;
    // Host down (alerts/hostdown.h): 1 when the host notifies that it is
    // unreachable, stored as the element HOSTDOWN after TLS, only then; the
    // parent host's name, stored as PARENT after it, only when not empty.
    std::int32_t m_bHostDown = 0;
    std::string m_strParent;

    bool operator==(const SessionFileHost&) const = default;
};

struct SessionFileData {
    // The decimal value of the root's version attribute (0 when absent).
    std::int32_t m_nVersion = 0;
    std::vector<SessionFileRule> m_aRules;
    std::vector<SessionFileHost> m_aHosts;
    // Set by the reader when the text did not parse whole and the records
    // were taken from its longest readable part (a truncated file), or when
    // records beyond the bounds above were dropped.
    bool m_bIncomplete = false;
    // The parser's message for a text that did not parse whole.
    std::string m_strError;
    // RULE and HOST start tags in the whole text, whole records or not: what
    // the file meant to hold, for telling how much of it was read.
    std::size_t m_nRulesInText = 0;
    std::size_t m_nHostsInText = 0;
    // Lines of the text, and the line on which the part that was read ends
    // (equal when the text parsed whole).
    std::size_t m_nLinesInText = 0;
    std::size_t m_nLinesRead = 0;
};

// Results of ReadSessionText.
inline constexpr int kSessionReadOk = 0;
inline constexpr int kSessionReadNotSession = -1; // no SESSION root element

// Reads the records of a session document (document form: after
// FromTextModeFile; the declaration may be present). Every RULE child of the
// root is read, in order, then every HOST child; each value is the first
// child element of that name in its record, wherever it stands, and a
// missing value is the empty text or 0. A text that does not parse whole is
// read up to its last complete record (m_bIncomplete). kSessionReadNotSession
// when no SESSION root element can be found; `data` is then empty.
int ReadSessionText(std::string_view text, SessionFileData& data);

// For data read in part (m_bIncomplete): one sentence naming the file and
// saying how much of it was read, e.g. "'a.tvf' is damaged or cut short
// (<parser message>): 2 of 2 rules and 1 of 3 hosts were read, up to line
// 40 of 97; the rest of the file was not read." Empty for a whole read.
std::string DescribeSessionReadLoss(const SessionFileData& data, std::string_view path);

// The document text (document form: lines end in CR LF) without the
// declaration line, as the session writes it: SESSION version="001", the
// rules, then the hosts.
std::string FormatSessionDocument(const SessionFileData& data);

// The whole file as it lies on disk: declaration and document, every line
// ending in CR CR LF.
std::string FormatSessionFileBytes(const SessionFileData& data);

// A number as the session file reads it: optional leading whitespace and
// sign, then the leading decimal digits; anything else gives 0. Values
// beyond 32 bits are held at INT32_MIN or INT32_MAX.
std::int32_t ParseSessionNumber(std::string_view text);

// Reads a session file whole and returns its text in document form (each
// CR LF turned into LF, as a text-mode read does). 0; -2 the file cannot be
// opened for reading or is no regular file; -3 read error, or larger than
// kMaxSessionFileBytes; -4 closing failed.
int ReadSessionFile(const std::string& path, std::string& text);

// Writes the declaration and the document (document form) to `path` in the
// on-disk form. The new text goes to a temporary file beside the target that
// then replaces it, so a failed write leaves an existing file as it was; a
// symbolic link keeps pointing at its file and the file keeps its mode.
// Where no temporary file can be made in the folder, the target is
// rewritten in place. 0; -2 the file cannot be created or is read-only;
// -3 short write of the declaration; -4 short write of the document; -5
// closing or replacing failed.
//
// A file that holds a password (bPrivate) is readable by its owner only: a
// new one is made with mode 0600 and an existing one loses its group and
// other bits.
int WriteSessionFile(const std::string& path, std::string_view declaration,
                     std::string_view document, bool bPrivate = false);

// Some host of the data keeps a password (a non-empty one) in the file.
bool SessionDataHoldsPassword(const SessionFileData& data);

// --- the hidden password ------------------------------------------------------------

// Base64 of the password bytes XORed with a mask, then one zero byte (not
// masked); the mask is the low byte of the sum of the bytes of host name and
// user name as stored.
std::string ScramblePassword(const std::string& password, const std::string& hostName,
                             const std::string& userName);
// The inverse; text that is not valid base64 gives the empty password.
std::string UnscramblePassword(const std::string& hidden, const std::string& hostName,
                               const std::string& userName);

// The file can be opened for reading.
bool SessionFileExists(const std::string& path);
// The file exists and may not be written: no write permission for this
// user, or no write bit set at all (the read-only attribute, which holds
// even for the superuser).
bool SessionFileIsReadOnly(const std::string& path);
