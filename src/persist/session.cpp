/*
 * Holds a session: the hosts it owns, the rule list m_rules that every host points at, and the
 * file name. ToFileData and Load move this state to and from SessionFileData. Open reads and
 * checks the file, lets New clear the current session (offering to save it), then loads it. Save
 * and SaveAs pick a name when needed, and WriteFile writes the file. After each clear, load or
 * write, m_pSavedCopy is overwritten with a copy, and IsModified compares against it. m_lock
 * guards the host list and the file-state strings. Reads of another session happen before this
 * one's lock is taken.
 */
#include "persist/session.h"

#include "alerts/triggerthread.h"
#include "engine/maintenance.h"
#include "engine/pdh.h"
#include "persist/appsettings.h"
#include "platform/messages.h"
#include "platform/prompt.h"

#include <chrono>
#include <set>
#include <sys/stat.h>
#include <tuple>

namespace {

// Trigger threads end within a tenth of a second of their quit request;
// this only bounds a destructor that would otherwise wait for ever.
constexpr std::chrono::seconds kTriggerThreadWait{10};

// This is the delay handed to every host: kReconnectDelaySeconds when the Hosts option is on, 0
// when it is off.
int ReconnectDelayOf(bool reconnectFail)
{
    return reconnectFail ? kReconnectDelaySeconds : 0;
}

// A WM_HOSTSTATUS message with no payload asks the application to refresh after the host list
// changed as a whole.
void PostRefresh()
{
    platform::PostAppMessage({WM_HOSTSTATUS, 0, 0, {}});
}

// The path with ".tvf" added when its file name has no extension.
std::string WithSessionExtension(const std::string& path)
{
    // Only '/' divides names. "dir/a.b/file" gets the extension because its dot lies before the
    // name, while "dir/file.x" is kept. "dir/.hidden" becomes "dir/.hidden.tvf", since a dot
    // exactly at the name's start does not count. A path ending in '/' is returned unchanged.
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    if (name >= path.size() || (dot != std::string::npos && dot > name))
        return path;
    return path + "." + std::string(kSessionExtension);
}

// The triggers of a record as CHost::AddTrigger would collect them: the
// first of every (type, index, rule id) triple, in file order.
std::vector<CTrigger> UniqueTriggers(const std::vector<SessionFileTrigger>& records)
{
    std::vector<CTrigger> triggers;
    // The string_view keys point into the records, which outlive the set. The same type and index
    // with another rule id counts as a separate trigger.
    std::set<std::tuple<std::int32_t, std::int32_t, std::string_view>> seen;
    for (const SessionFileTrigger& record : records) {
        if (seen.emplace(record.m_nType, record.m_nIndex, record.m_strRuleId).second)
            triggers.emplace_back(static_cast<ResourceType>(record.m_nType), record.m_nIndex,
                                  record.m_strRuleId);
    }
    return triggers;
}

// Two names of one file: the same text, or the same device and inode.
bool IsSameFile(const std::string& a, const std::string& b)
{
    // Empty names never match, so a session with no read-in-part file is never taken for the same
    // file.
    if (a.empty() || b.empty())
        return false;
    if (a == b)
        return true;
    // Different spellings of one file still match when both paths exist and share device and
    // inode. If either stat fails, the files count as different.
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The windows of a host record; a window whose text does not read is left
// out.
std::vector<CMaintenanceWindow> MaintenanceOf(const std::vector<SessionFileMaintenance>& records)
{
    std::vector<CMaintenanceWindow> windows;
    for (const SessionFileMaintenance& record : records) {
        CMaintenanceWindow window;
        // Any nonzero stored mode means pause.
        window.nMode = record.m_nMode != 0 ? MM_PAUSE : MM_MUTE;
        if (ParseMaintenanceWindow(record.m_strWindow, window))
            windows.push_back(window);
    }
    return windows;
}

} // namespace

// Only the first "%s" is replaced. A format without one is returned as it is, and the path goes in
// verbatim.
std::string FormatPathText(std::string_view format, const std::string& path)
{
    std::string text(format);
    const std::size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, path);
    return text;
}

// savedCopy may be null, in which case the session never reports changes. The destructor does not
// delete it.
CSession::CSession(CSession* savedCopy) : m_pSavedCopy(savedCopy) {}

CSession::~CSession()
{
    {
        // Only the disposal runs under the lock; the wait below runs after the lock is released.
        std::lock_guard guard(m_lock);
        DisposeAllHosts();
    }
    // Hosts that stop on their own keep their trigger threads for a moment;
    // those threads look rules up in m_rules.
    if (GetTriggerThreadCount() > 0)
        WaitTriggerThreads(kTriggerThreadWait);
}

int CSession::GetHostCount() const
{
    std::lock_guard guard(m_lock);
    return static_cast<int>(m_aHosts.size());
}

CHost* CSession::GetHost(int index) const
{
    std::lock_guard guard(m_lock);
    // Out-of-range indices give null. The returned pointer is the list's own entry, not a copy.
    if (index < 0 || index >= static_cast<int>(m_aHosts.size()))
        return nullptr;
    return m_aHosts[static_cast<std::size_t>(index)];
}

std::vector<CHost*> CSession::GetHosts() const
{
    std::lock_guard guard(m_lock);
    // Callers get a copy of the pointers and can walk it without the lock, as ConnectAll does.
    return m_aHosts;
}

CHost* CSession::AppendHostCopy(const CHost& host)
{
    // The caller must hold m_lock. The unique_ptr frees the copy only if push_back throws; after
    // that, the raw pointer in m_aHosts carries it.
    auto copy = std::make_unique<CHost>();
    *copy = host;
    // The copy points at this session's rules, not at the source session's.
    copy->SetRuleList(&m_rules);
    m_aHosts.push_back(copy.get());
    return copy.release();
}

int CSession::AddHost(const CHost& host)
{
    std::lock_guard guard(m_lock);
    CHost* added = AppendHostCopy(host);
    // The delay comes from the current settings, not from the copied host.
    added->SetReconnectDelay(
        ReconnectDelayOf(AppSettings().Value(&AppSettingsData::m_bReconnectFail) != 0));
    if (IsLive())
        added->m_log.Info("Added host '%s', user '%s'", added->GetHostName().c_str(),
                          added->GetUserName().c_str());
    return 0;
}

int CSession::RemoveHost(int index)
{
    std::lock_guard guard(m_lock);
    if (index < 0 || index >= static_cast<int>(m_aHosts.size()))
        return -1;
    CHost* host = m_aHosts[static_cast<std::size_t>(index)];
    if (IsLive())
        host->m_log.Info("Removed host '%s', user '%s'", host->GetHostName().c_str(),
                         host->GetUserName().c_str());
    // Hosts after the removed one shift down by one index.
    m_aHosts.erase(m_aHosts.begin() + index);
    DisposeHost(host);
    return 0;
}

void CSession::DisposeAllHosts()
{
    std::vector<CHost*> hosts;
    // m_aHosts is already empty while the hosts are disposed. The caller holds m_lock.
    hosts.swap(m_aHosts);
    for (CHost* host : hosts)
        DisposeHost(host);
}

int CSession::AddRule(ResourceType resourceType, CounterType counter, std::int32_t direction,
                      std::int32_t value, ValueType valueType, std::int32_t duration,
                      DurationType durationType, std::string_view id)
{
    return m_rules.Add(resourceType, counter, direction, value, valueType, duration, durationType,
                       id);
}

void CSession::CopyFrom(const CSession& other)
{
    // A self-copy would dispose the very hosts it is about to copy.
    if (&other == this)
        return;
    // Never two sessions' locks at once: take the other's state first.
    const std::vector<CHost*> hosts = other.GetHosts();
    std::vector<CRule> rules = other.m_rules.Snapshot();
    const std::string fileName = other.GetFileName();

    std::lock_guard guard(m_lock);
    // Old hosts go first. The new copies point at m_rules, which is replaced right after.
    DisposeAllHosts();
    m_aHosts.reserve(hosts.size());
    for (const CHost* host : hosts)
        AppendHostCopy(*host);
    m_rules.Assign(std::move(rules));
    m_strFileName = fileName;
}

bool CSession::IsEqual(const CSession& other) const
{
    if (&other == this)
        return true;
    // Rules are compared without this session's lock. Hosts are compared pairwise in list order,
    // so the same hosts in another order count as different.
    if (!m_rules.IsEqual(other.m_rules))
        return false;
    const std::vector<CHost*> theirs = other.GetHosts();
    std::lock_guard guard(m_lock);
    if (theirs.size() != m_aHosts.size())
        return false;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        if (!(*m_aHosts[i] == *theirs[i]))
            return false;
    }
    return true;
}

bool CSession::IsModified() const
{
    // A session read only in part always counts as modified until it is written in full.
    return m_pSavedCopy != nullptr && (IsReadInPart() || !IsEqual(*m_pSavedCopy));
}

bool CSession::IsReadInPart() const
{
    std::lock_guard guard(m_lock);
    return !m_strReadInPart.empty();
}

std::string CSession::ReadInPartFile() const
{
    std::lock_guard guard(m_lock);
    return m_strReadInPart;
}

std::string CSession::GetReadLoss() const
{
    std::lock_guard guard(m_lock);
    return m_strReadLoss;
}

std::string CSession::GetFileName() const
{
    std::lock_guard guard(m_lock);
    return m_strFileName;
}

void CSession::SetFileName(const std::string& path)
{
    std::lock_guard guard(m_lock);
    m_strFileName = path;
}

void CSession::SetReconnectFail(bool on)
{
    std::lock_guard guard(m_lock);
    for (CHost* host : m_aHosts)
        host->SetReconnectDelay(ReconnectDelayOf(on));
}

void CSession::ConnectAll()
{
    for (CHost* host : GetHosts())
        host->Connect();
}

// Returns -1 on Cancel and -2 when the chosen save fails; in both cases nothing is cleared.
// Answering No drops the changes.
int CSession::New()
{
    if (IsModified()) {
        const int answer = platform::Prompt().Ask(
            std::string(kTextSaveSession), platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION);
        if (answer == platform::IDCANCEL)
            return -1;
        if (answer == platform::IDYES && Save() != 0) {
            platform::Prompt().Ask(std::string(kTextSaveFailed),
                                   platform::MB_OK | platform::MB_ICONERROR);
            return -2;
        }
    }
    {
        std::lock_guard guard(m_lock);
        // Hosts leave one at a time through RemoveHost, which logs each one for a live session.
        while (!m_aHosts.empty())
            RemoveHost(0);
        m_strFileName.clear();
        m_strReadInPart.clear();
        m_strReadLoss.clear();
        m_aHosts.shrink_to_fit();
        // The rules are emptied only after every host pointing at them is gone.
        m_rules.Assign({});
    }
    // The saved copy becomes the empty session, so a fresh session counts as unmodified.
    if (m_pSavedCopy != nullptr)
        m_pSavedCopy->CopyFrom(*this);
    PostRefresh();
    return 0;
}

// Returns 0 with the name set, -3 when the dialog is cancelled, -1 for a read-only file, and -2
// when replacing is declined. The file name changes only on 0.
int CSession::ChooseSaveName()
{
    platform::FileDialog dialog;
    dialog.save = true;
    dialog.title = "Save Session";
    dialog.filter = kSessionFilter;
    dialog.defaultExt = kSessionExtension;
    dialog.initialPath = GetFileName();
    const std::optional<std::string> chosen = platform::Prompt().ChooseFile(dialog);
    if (!chosen || chosen->empty())
        return -3;
    // The existence checks use the extended name: a chosen "hosts" is tested and saved as
    // "hosts.tvf".
    const std::string path = WithSessionExtension(*chosen);
    if (SessionFileExists(path)) {
        if (SessionFileIsReadOnly(path)) {
            platform::Prompt().Ask(FormatPathText(kTextFileReadOnly, path),
                                   platform::MB_OK | platform::MB_ICONERROR);
            return -1;
        }
        // Choosing the file that was read only in part gets a warning icon and its own text.
        const bool readInPart = IsSameFile(path, ReadInPartFile());
        const unsigned flags = platform::MB_YESNO |
                               (readInPart ? platform::MB_ICONWARNING : platform::MB_ICONQUESTION);
        if (platform::Prompt().Ask(
                FormatPathText(readInPart ? kTextReplaceReadInPart : kTextFileReplace, path),
                flags) != platform::IDYES)
            return -2;
    }
    SetFileName(path);
    return 0;
}

int CSession::Save()
{
    const std::string fileName = GetFileName();
    // A session read only in part never silently overwrites its source. Save asks for a name as
    // Save As does.
    const bool chooseName = fileName.empty() || IsSameFile(fileName, ReadInPartFile());
    if (chooseName && ChooseSaveName() != 0)
        return -1;
    return WriteFile();
}

int CSession::WriteFile()
{
    std::string path;
    std::string document;
    bool holdsPassword = false;
    {
        // The document is built under the lock; the file is written outside it.
        std::lock_guard guard(m_lock);
        path = m_strFileName;
        const SessionFileData data = ToFileData();
        document = FormatSessionDocument(data);
        holdsPassword = SessionDataHoldsPassword(data);
    }
    // An empty formatted document gives -4 and nothing is written.
    if (document.empty())
        return -4;
    const int result = WriteSessionFile(path, kSessionDeclaration, document, holdsPassword);
    // A failed write returns the writer's code. The read-in-part mark and the saved copy stay as
    // they were, so the session still counts as modified.
    if (result != 0)
        return result;
    {
        std::lock_guard guard(m_lock);
        // After a complete write, nothing of the file remains unread, so the mark and the loss
        // text are cleared.
        m_strReadInPart.clear();
        m_strReadLoss.clear();
    }
    if (m_pSavedCopy != nullptr)
        m_pSavedCopy->CopyFrom(*this);
    return 0;
}

int CSession::SaveAs()
{
    if (ChooseSaveName() != 0)
        return -1;
    return WriteFile();
}

int CSession::Open()
{
    platform::FileDialog dialog;
    dialog.title = "Open Session";
    // Two filter entries are joined by ";;", with sessions listed first.
    dialog.filter = std::string(kSessionFilter) + ";;" + std::string(kSessionFilterAll);
    dialog.defaultExt = kSessionExtension;
    dialog.initialPath = GetFileName();
    const std::optional<std::string> chosen = platform::Prompt().ChooseFile(dialog);
    if (!chosen || chosen->empty())
        return -1;
    return Open(*chosen);
}

int CSession::Open(const std::string& path)
{
    std::string text;
    const int result = ReadSessionFile(path, text);
    if (result != 0)
        return result;
    return OpenFromText(text, path);
}

int CSession::OpenFromText(std::string_view text, const std::string& path)
{
    SessionFileData data;
    // A file without a SESSION root holds nothing to open; taking it as an
    // empty session would make it the file that the next Save overwrites.
    if (ReadSessionText(text, data) != kSessionReadOk)
        return -3;
    // A newer format version is refused before the current session is touched.
    if (data.m_nVersion > kSessionVersion) {
        platform::Prompt().Ask(std::string(kTextNewerVersion),
                               platform::MB_OK | platform::MB_ICONERROR);
        return -1;
    }
    // The file is already read and checked at this point. New may prompt, and a cancel or a failed
    // save gives -1, leaving the current session in place.
    if (New() != 0)
        return -1;
    {
        std::lock_guard guard(m_lock);
        m_strFileName = path;
        Load(data);
        if (data.m_bIncomplete) {
            // This mark makes IsModified true and makes the next Save ask for a name.
            m_strReadInPart = path;
            m_strReadLoss = DescribeSessionReadLoss(data, path);
        }
    }
    // The saved copy is taken before the warning and before connecting, so neither counts as a
    // change.
    if (m_pSavedCopy != nullptr)
        m_pSavedCopy->CopyFrom(*this);
    PostRefresh();
    if (data.m_bIncomplete)
        platform::Prompt().Ask(GetReadLoss() + "\n" + std::string(kTextReadInPartSave),
                               platform::MB_OK | platform::MB_ICONWARNING);
    // With m_bConnectOpen on, every loaded host connects right away.
    if (AppSettings().Get().m_bConnectOpen != 0)
        ConnectAll();
    return 0;
}

void CSession::Load(const SessionFileData& data)
{
    for (const SessionFileRule& record : data.m_aRules) {
        CRule rule;
        rule.Set(static_cast<ResourceType>(record.m_nType),
                 static_cast<CounterType>(record.m_nCounter), record.m_nDirection, record.m_nValue,
                 static_cast<ValueType>(record.m_nValueType), record.m_nDuration,
                 static_cast<DurationType>(record.m_nDurationType), record.m_strId);
        // The clear condition is applied only when the record carries one.
        if (record.m_bHasClear)
            rule.SetClear(record.m_nClearValue, record.m_nClearDuration,
                          static_cast<DurationType>(record.m_nClearDurationType));
        m_rules.Add(rule);
    }
    m_aHosts.reserve(data.m_aHosts.size());
    for (const SessionFileHost& record : data.m_aHosts) {
        CHost host;
        // A host with a keyring reference starts with an empty password, because the file holds
        // none. Otherwise the stored form is unscrambled using the host and user names.
        host.Setup(record.m_strHostName, record.m_strUserName,
                   record.m_strKeyringRef.empty()
                       ? UnscramblePassword(record.m_strPassword, record.m_strHostName,
                                            record.m_strUserName)
                       : std::string(),
                   record.m_bLoginActive != 0);
        host.SetKeyringReference(record.m_strKeyringRef);
        host.SetCounterSource(counters::SourceFromNumber(record.m_nSource));
        host.SetExporterPort(record.m_nSourcePort);
        host.SetExporterTls(record.m_bSourceTls != 0);
        host.m_view.m_bCheckAverage = record.m_bCheckAverage;
        host.m_view.m_nComboCpu = record.m_nComboCpu;
        host.m_view.m_nComboDisk = record.m_nComboDisk;
        host.m_view.m_nComboNet = record.m_nComboNet;
        host.SetSelComboProcesses(record.m_nComboProcesses);
        host.m_bTriggersActive = record.m_bTriggersActive;
        host.SetTriggers(UniqueTriggers(record.m_aTriggers));
        // Without a notification record, audio, visual, e-mail and recipients keep the host's
        // defaults. The webhook and program flags always come from the record.
        if (record.m_bHasNotification) {
            host.m_notification.m_bAudio = record.m_bAudio != 0;
            host.m_notification.m_bVisual = record.m_bVisual != 0;
            host.m_notification.m_bEmail = record.m_bEmail != 0;
            host.m_notification.SetEmailRecipients(record.m_strEmailAddr);
        }
        host.m_notification.m_bWebhook = record.m_bWebhook != 0;
        host.m_notification.m_bProgram = record.m_bProgram != 0;
        host.m_maintenance.Set(MaintenanceOf(record.m_aMaintenance));
        host.m_bHostDownAlerts = record.m_bHostDown;
        host.m_strParent = record.m_strParent;
        // AddHost copies the host again and sets its reconnect delay from the settings.
        AddHost(host);
    }
}

void CSession::OpenLastSession()
{
    const std::string path = ReadLastSession();
    // If no last session is recorded, nothing happens. The result of Open is not passed on.
    if (!path.empty())
        Open(path);
}

void CSession::RememberLastSession() const
{
    WriteLastSession(GetFileName());
}

SessionFileData CSession::ToFileData() const
{
    SessionFileData data;
    data.m_nVersion = kSessionVersion;
    // Rules come from a snapshot taken before m_lock; hosts are read under it.
    for (const CRule& rule : m_rules.Snapshot()) {
        SessionFileRule record;
        record.m_strId = rule.m_strId;
        record.m_nType = rule.m_nResourceType;
        record.m_nCounter = rule.m_nCounter;
        record.m_nDirection = rule.m_nDirection;
        record.m_nValue = rule.m_nValue;
        record.m_nValueType = rule.m_nValueType;
        record.m_nDuration = rule.m_nDuration;
        record.m_nDurationType = rule.m_nDurationType;
        record.m_bHasClear = rule.m_bClear;
        record.m_nClearValue = rule.m_nClearValue;
        record.m_nClearDuration = rule.m_nClearDuration;
        record.m_nClearDurationType = rule.m_nClearDurationType;
        data.m_aRules.push_back(std::move(record));
    }
    std::lock_guard guard(m_lock);
    for (const CHost* host : m_aHosts) {
        SessionFileHost record;
        record.m_strHostName = host->GetHostName();
        record.m_strUserName = host->GetUserName();
        record.m_strKeyringRef = host->GetKeyringReference();
        // A keyring password stays out of the file, even in its hidden form.
        if (record.m_strKeyringRef.empty())
            record.m_strPassword =
                ScramblePassword(host->GetPassword(), record.m_strHostName, record.m_strUserName);
        record.m_bLoginActive = host->IsLoginActive() ? 1 : 0;
        record.m_bCheckAverage = host->m_view.m_bCheckAverage;
        record.m_nComboCpu = host->m_view.m_nComboCpu;
        record.m_nComboDisk = host->m_view.m_nComboDisk;
        record.m_nComboNet = host->m_view.m_nComboNet;
        record.m_nComboProcesses = host->m_view.m_nComboProcesses;
        record.m_bTriggersActive = host->m_bTriggersActive.load();
        for (const CTrigger& trigger : host->m_aTriggers)
            record.m_aTriggers.push_back(
                {trigger.m_nResourceType, trigger.m_nResourceIndex, trigger.m_strRuleId});
        record.m_bAudio = host->m_notification.m_bAudio.load() ? 1 : 0;
        record.m_bVisual = host->m_notification.m_bVisual.load() ? 1 : 0;
        record.m_bEmail = host->m_notification.m_bEmail.load() ? 1 : 0;
        record.m_strEmailAddr = host->m_notification.GetEmailRecipients();
        record.m_bWebhook = host->m_notification.m_bWebhook.load() ? 1 : 0;
        record.m_bProgram = host->m_notification.m_bProgram.load() ? 1 : 0;
        const counters::Source source = host->GetCounterSource();
        record.m_nSource = static_cast<std::int32_t>(source);
        // The port is stored only for an exporter source, and only when it differs from the
        // ConnectOptions default.
        if (source == counters::Source::Exporter &&
            host->GetExporterPort() != counters::ConnectOptions{}.exporterPort)
            record.m_nSourcePort = host->GetExporterPort();
        record.m_bSourceTls =
            source == counters::Source::Exporter && host->GetExporterTls() ? 1 : 0;
        // Each window is stored as its text plus 1 for pause or 0 for mute, the reverse of
        // MaintenanceOf.
        for (const CMaintenanceWindow& window : host->m_maintenance.Get())
            record.m_aMaintenance.push_back(
                {MaintenanceWindowText(window), window.nMode == MM_PAUSE ? 1 : 0});
        record.m_bHostDown = host->m_bHostDownAlerts != 0 ? 1 : 0;
        record.m_strParent = host->m_strParent;
        data.m_aHosts.push_back(std::move(record));
    }
    return data;
}
