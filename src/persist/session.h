#pragma once

// CSession: what the user works on, the rule list and the host list, with
// the name of the session file they were opened from or saved to.
//
// The program keeps two sessions: the live one, and its saved copy, which
// holds the state of the last Open, Save or New and tells whether the live
// session changed since (IsModified). The live session is the one that has
// a saved copy attached; only it writes the "Added host" and "Removed host"
// entries to the hosts' logs.
//
// Threads: the lists and the file name change on the main thread only, each
// change under the session's recursive lock. The rule list shares that lock,
// so the trigger threads' rule look-ups (CRuleList::RuleById) are guarded by
// it too. Other threads that want the host list take a copy (GetHosts); the
// hosts themselves are shared as CHost describes.
//
// Questions and file dialogs go through platform::Prompt().

#include "alerts/host.h"
#include "alerts/rule.h"
#include "persist/sessionfile.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Message texts (string-table numbers in comments). Those with %s take the
// path of the file.
inline constexpr std::string_view kTextFileReadOnly = "%s is read only."; // 57352
inline constexpr std::string_view kTextFileReplace =
    "%s already exists.\nDo you want to replace it?";                       // 57353
inline constexpr std::string_view kTextSaveFailed = "Failed to save file."; // 57354
inline constexpr std::string_view kTextNewerVersion =
    "This session file was created with a newer version of Talvane.\nDownload the new "
    "version to open it."; // 57356
inline constexpr std::string_view kTextSaveSession =
    "Do you want to save the current session?"; // 57378
// After DescribeSessionReadLoss, when a file was opened in part.
inline constexpr std::string_view kTextReadInPartSave =
    "Save will ask for a file name, so that this file is not replaced by the part that was "
    "read.";
inline constexpr std::string_view kTextReplaceReadInPart =
    "%s was read only in part.\nReplacing it keeps only what was read; the rest of the file is "
    "lost.\nDo you want to replace it?";

// The session file dialogs.
inline constexpr std::string_view kSessionFilter = "Talvane Files (*.tvf)";
inline constexpr std::string_view kSessionFilterAll = "All Files (*.*)";
inline constexpr std::string_view kSessionExtension = "tvf";

class CSession {
public:
    // With `savedCopy` this is the live session and `savedCopy` (which must
    // outlive it and have none of its own) its saved state; without, a plain
    // holder of a state, such as the saved copy itself.
    explicit CSession(CSession* savedCopy = nullptr);
    // Removes every host as RemoveHost does (without the log entry), then
    // waits, bounded, for trigger threads still reading the rule list.
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    bool IsLive() const { return m_pSavedCopy != nullptr; }

    // --- the lists -------------------------------------------------------------

    // The rule list (shares the session's lock).
    CRuleList& GetRules() { return m_rules; }
    const CRuleList& GetRules() const { return m_rules; }

    int GetHostCount() const;
    // The host at a position, or null. The pointer is valid until the host
    // is removed (main thread).
    CHost* GetHost(int index) const;
    // A copy of the host list, in display order.
    std::vector<CHost*> GetHosts() const;

    // Appends a copy of `host` (CHost::operator=) bound to this session's
    // rule list, with the reconnect delay of the ReconnectFail setting
    // (kReconnectDelaySeconds or 0); the live session writes "Added host
    // '%s', user '%s'" (Info) to the new host's log. Returns 0.
    int AddHost(const CHost& host);
    // Removes the host at a position: the live session writes "Removed host
    // '%s', user '%s'" (Info) to its log; a running host has its trigger
    // threads told to quit without waiting and is stopped with
    // delete-when-done, an idle one is destroyed at once. 0, or -1 for a bad
    // position.
    int RemoveHost(int index);
    // Appends a rule built by CRule::Set (an empty id gets a new one). 0.
    int AddRule(ResourceType resourceType, CounterType counter, std::int32_t direction,
                std::int32_t value, ValueType valueType, std::int32_t duration,
                DurationType durationType, std::string_view id);

    // Replaces hosts, rules and file name by copies of `other`'s (no log
    // entries).
    void CopyFrom(const CSession& other);
    // Same rules (CRule ==, in order) and same hosts (CHost ==, in order);
    // the file name does not count.
    bool IsEqual(const CSession& other) const;
    // Differs from the saved copy, or was read only in part (IsReadInPart);
    // false without a saved copy.
    bool IsModified() const;
    // The session came from a file that was read only in part (damaged, cut
    // short, or holding more records than can be read; see OpenFromText) and
    // has not been saved since.
    bool IsReadInPart() const;
    // DescribeSessionReadLoss of that file; empty when IsReadInPart is false.
    std::string GetReadLoss() const;

    std::string GetFileName() const;
    void SetFileName(const std::string& path);

    // Every host gets the reconnect delay of the ReconnectFail setting:
    // kReconnectDelaySeconds when on, 0 when off.
    void SetReconnectFail(bool on);
    // Connects every host (CHost::Connect: the collector and, with its
    // triggers active, the trigger threads).
    void ConnectAll();

    // --- the File menu ------------------------------------------------------------

    // Closes the session. When it is modified, asks 57378 (Yes/No/Cancel):
    // Cancel returns -1; Yes saves, and a failed save (its dialog cancelled
    // included) shows 57354 and returns -2. Then removes every host (with
    // its "Removed host" entry), empties the rule list and the file name,
    // makes the empty session the saved state and posts WM_HOSTSTATUS (0, 0)
    // to the main window. 0.
    int New();
    // Writes the session file under the file name, asking for one first
    // when there is none or when the file name is that of a file the session
    // was read from only in part: such a file is never replaced by the part
    // without the user choosing it in the Save dialog (and answering the
    // replace question). 0; -1 no name was chosen; -2 the file cannot be
    // created or is read-only; -3 / -4 short write of the declaration /
    // the document; -5 closing or replacing the file failed. Only a
    // successful write makes the session the saved state, so after a failure
    // it still counts as modified and closing still asks to save. The
    // caller shows 57354 for a result below -1.
    int Save();
    // ChooseSaveName, then Save. 0, -1 (no name chosen), or Save's result.
    int SaveAs();
    // The Save Session dialog. -3 cancelled; for an existing file: -1 it is
    // read-only (57352 shown), -2 the user declined to replace it (57353, or
    // kTextReplaceReadInPart for the file the session was read from in part).
    // Otherwise sets the file name (adding ".tvf" to a name without an
    // extension) and returns 0.
    int ChooseSaveName();
    // Open with the Open Session dialog: -1 when it is cancelled, else as
    // Open(path).
    int Open();
    // Opens a session file: 0; -1 the user cancelled closing the current
    // session, or the file is of a newer version (57356 shown); -2 the file
    // cannot be opened; -3 it cannot be read or is no session file; -4
    // closing it failed. On every failure the current session and its file
    // name stay as they were. The caller shows 57355 for a result below -1.
    // With the ConnectOpen setting on, every host is connected afterwards.
    int Open(const std::string& path);
    // Open of a file's text (document form, see ReadSessionFile), with
    // `path` as the new file name: from the version check on, as Open(path).
    // A text read only in part (SessionFileData::m_bIncomplete) still opens
    // with 0 and what could be read, but never silently: the warning
    // DescribeSessionReadLoss + kTextReadInPartSave is shown (MB_OK |
    // MB_ICONWARNING), the session counts as modified, and Save goes through
    // the Save dialog (see Save) until the session is saved.
    int OpenFromText(std::string_view text, const std::string& path);
    // Opens the file named by the LastSession value, when there is one; the
    // result is not shown.
    void OpenLastSession();
    // Stores the file name (possibly empty) as the LastSession value.
    void RememberLastSession() const;

    // The session as file records (passwords in their hidden form).
    SessionFileData ToFileData() const;

private:
    // Appends a copy without the log entry; the lock is held.
    CHost* AppendHostCopy(const CHost& host);
    // Removes and disposes every host; the lock is held.
    void DisposeAllHosts();
    // Loads the records into the (empty) session; the lock is held.
    void Load(const SessionFileData& data);
    // Writes the file under the file name; Save's results from -2 on.
    int WriteFile();
    std::string ReadInPartFile() const;

    mutable std::recursive_mutex m_lock;
    std::string m_strFileName;
    // The file the session was read from in part, and what was lost; empty
    // when the session came whole from its file or was saved since.
    std::string m_strReadInPart;
    std::string m_strReadLoss;
    // Owned, except that a running host removed from the list owns itself.
    std::vector<CHost*> m_aHosts;
    CRuleList m_rules{m_lock};
    CSession* const m_pSavedCopy;
};

// A message text with its %s replaced by `path`.
std::string FormatPathText(std::string_view format, const std::string& path);
