/*
 * Implements a session host entry. It copies and compares the user's choices, applies the editor's
 * changes, keeps the trigger list, and starts and stops the trigger evaluations.
 * StartTriggerThreads prunes triggers whose rule is gone and asks the old evaluations to quit. It
 * then attaches the blocks returned by LaunchTriggerPass, one per trigger. The notify log and
 * trigger link are shared objects created with the host and cut in its destructor, so evaluations
 * that outlive the host reach nothing. Free functions handle the session's list of host pointers
 * for the duplicate test, disposal and parent renaming.
 */
#include "alerts/host.h"

#include "alerts/triggerthread.h"

#include <algorithm>
#include <unordered_set>

CHost::CHost()
    : m_pNotifyLog(std::make_shared<CNotifyLog>(&m_log)),
      m_pTriggerLink(std::make_shared<CTriggerHostLink>(this))
{
    m_log.Debug("CHost::CHost()");
    // Also sets the collector's counter index from the first process column.
    SetSelComboProcesses(0);
}

CHost::~CHost()
{
    m_log.Debug("CHost::~CHost()");
    for (CTrigger& trigger : m_aTriggers)
        trigger.RequestStop();
    // After this no trigger thread is inside the host, and none will enter.
    m_pTriggerLink->Revoke();
    m_pNotifyLog->Detach();
}

CHost& CHost::operator=(const CHost& other)
{
    m_log.Debug("CHost::operator=()");
    if (this == &other)
        return *this;
    CPDH::operator=(other);
    // The atomic is copied by value through load; the other host's flag may change meanwhile.
    m_bTriggersActive = other.m_bTriggersActive.load();
    m_view = other.m_view;
    m_aTriggers = other.m_aTriggers;
    // Only the notification settings are copied, through CopySettings, not the whole object.
    m_notification.CopySettings(other.m_notification);
    m_bHostDownAlerts = other.m_bHostDownAlerts;
    m_strParent = other.m_strParent;
    return *this;
}

bool CHost::operator==(const CHost& other) const
{
    m_log.Debug("CHost::operator==()");
    return CPDH::operator==(other) && m_view == other.m_view &&
           m_bTriggersActive.load() == other.m_bTriggersActive.load() &&
           m_aTriggers == other.m_aTriggers && m_notification == other.m_notification &&
           m_maintenance == other.m_maintenance && m_bHostDownAlerts == other.m_bHostDownAlerts &&
           m_strParent == other.m_strParent;
}

void CHost::SetRuleList(CRuleList* rules)
{
    m_pRuleList = rules;
}

CRuleList* CHost::GetRuleList() const
{
    return m_pRuleList;
}

int CHost::ConnectionDiffers(const CHost& edited) const
{
    m_log.Debug("CHost::ConnectionDiffers()");
    const std::string name = GetHostName();
    const std::string editedName = edited.GetHostName();
    // An edited name equal to this host's address text still counts as the same address.
    const bool sameAddress = name == editedName || GetAddress() == editedName;
    if (!sameAddress || IsLoginActive() != edited.IsLoginActive())
        return 1;
    if (GetUserName() != edited.GetUserName() || GetPassword() != edited.GetPassword())
        return 1;
    // Another counter source is another connection.
    if (GetCounterSource() != edited.GetCounterSource())
        return 1;
    // The sources are equal by now, so the exporter port and TLS only matter for the exporter
    // source.
    if (GetCounterSource() == counters::Source::Exporter &&
        (GetExporterPort() != edited.GetExporterPort() ||
         GetExporterTls() != edited.GetExporterTls()))
        return 1;
    return 0;
}

void CHost::ApplyEdit(const CHost& edited)
{
    m_log.Debug("CHost::ApplyEdit()");
    if (this == &edited)
        return;
    // Stops and waits for every evaluation, so none still runs while the triggers are replaced.
    KillTriggerThreads(true);
    m_notification.CopySettings(edited.m_notification);
    m_bTriggersActive.store(edited.m_bTriggersActive.load());
    SetTriggers(edited.m_aTriggers);
    m_bHostDownAlerts = edited.m_bHostDownAlerts;
    m_strParent = edited.m_strParent;
    m_maintenance = edited.m_maintenance;
    // The evaluations restart only while the collector runs; otherwise Connect starts them later.
    if (IsRunning())
        StartTriggerThreads();
}

bool CHost::IsNamed(const std::string& name) const
{
    return GetHostName() == name || GetAddress() == name;
}

void CHost::SetSelComboProcesses(int position)
{
    m_log.Debug("CHost::SetSelComboProcesses(%d)", position);
    m_view.m_nComboProcesses = position;
    // Positions outside 0 to kProcessColumnCount - 1, negatives included, are stored without
    // touching the counter index.
    if (position >= 0 && position < kProcessColumnCount)
        SetCounterIndex(kProcessColumns[position].m_nCounterIndex);
}

int CHost::GetNumberOfTriggers() const
{
    m_log.Debug("CHost::GetNumberOfTriggers()");
    return static_cast<int>(m_aTriggers.size());
}

int CHost::AddTrigger(ResourceType resourceType, std::int32_t resourceIndex,
                      const std::string& ruleId)
{
    m_log.Debug("CHost::AddTrigger(%d, %d, %s)", static_cast<int>(resourceType), resourceIndex,
                ruleId.c_str());
    // A duplicate triple is ignored silently; the result is 0 either way.
    if (TriggerExists(resourceType, resourceIndex, ruleId) < 0)
        m_aTriggers.emplace_back(resourceType, resourceIndex, ruleId);
    return 0;
}

int CHost::TriggerExists(ResourceType resourceType, std::int32_t resourceIndex,
                         const std::string& ruleId) const
{
    m_log.Debug("CHost::TriggerExists(%d, %d, %s)", static_cast<int>(resourceType), resourceIndex,
                ruleId.c_str());
    // A temporary record lets the search use CTrigger's operator==.
    const CTrigger wanted(resourceType, resourceIndex, ruleId);
    const auto found = std::find(m_aTriggers.begin(), m_aTriggers.end(), wanted);
    return found == m_aTriggers.end() ? -1 : static_cast<int>(found - m_aTriggers.begin());
}

int CHost::RemoveTrigger(ResourceType resourceType, std::int32_t resourceIndex,
                         const std::string& ruleId)
{
    m_log.Debug("CHost::RemoveTrigger(%d, %d, %s)", static_cast<int>(resourceType), resourceIndex,
                ruleId.c_str());
    const int position = TriggerExists(resourceType, resourceIndex, ruleId);
    if (position >= 0)
        RemoveTrigger(position);
    return 0;
}

int CHost::RemoveTrigger(int position)
{
    m_log.Debug("CHost::RemoveTrigger(%d)", position);
    if (position < 0 || position >= static_cast<int>(m_aTriggers.size()))
        return -1;
    // Erasing moves the later records down with their threads; the removed
    // record's thread is asked to quit when the record is overwritten.
    m_aTriggers.erase(m_aTriggers.begin() + position);
    return 0;
}

void CHost::SetTriggers(const std::vector<CTrigger>& triggers)
{
    m_log.Debug("CHost::SetTriggers()");
    if (&triggers != &m_aTriggers)
        m_aTriggers = triggers;
}

void CHost::StartTriggerThreads()
{
    m_log.Debug("CHost::StartTriggerThreads()");
    // Zero means inactive; the editor's 1 and 2 both count as active.
    if (m_bTriggersActive == 0)
        return;
    if (m_pRuleList == nullptr) {
        m_log.Debug("CHost::StartTriggerThreads(): no rule list");
        return;
    }
    // One look at the rule list and one sweep over the triggers: linear in
    // both. Dropped records ask their threads to quit as they go.
    std::unordered_set<std::string> ruleIds;
    // Rule ids go into a hash set, so each trigger's lookup costs constant time.
    for (const CRule& rule : m_pRuleList->Snapshot())
        ruleIds.insert(rule.m_strId);
    std::erase_if(m_aTriggers, [&ruleIds](const CTrigger& trigger) {
        return !ruleIds.contains(trigger.m_strRuleId);
    });
    // The kept triggers' previous evaluations are asked to quit before the new pass starts.
    for (CTrigger& trigger : m_aTriggers)
        trigger.RequestStop();
    std::vector<std::shared_ptr<CTriggerThread>> blocks = LaunchTriggerPass(*this, m_aTriggers);
    for (std::size_t i = 0; i < m_aTriggers.size(); ++i) {
        m_aTriggers[i].m_pHost = this;
        // blocks[i] belongs to m_aTriggers[i]; the pairing relies on LaunchTriggerPass returning
        // one block per trigger, in order.
        m_aTriggers[i].m_pThread = std::move(blocks[i]);
    }
    m_notification.m_nCount = 0;
}

void CHost::KillTriggerThreads(bool wait)
{
    m_log.Debug("CHost::KillTriggerThreads()");
    for (CTrigger& trigger : m_aTriggers)
        trigger.RequestStop();
    // Without wait, this only asks the evaluations to quit and returns at once.
    if (!wait)
        return;
    for (CTrigger& trigger : m_aTriggers) {
        // Triggers that never got an evaluation are skipped.
        if (trigger.m_pThread)
            trigger.m_pThread->WaitUntilEnded();
    }
}

void CHost::Connect()
{
    m_log.Debug("CHost::Connect()");
    if (IsRunning())
        return;
    StartThread(CM_MONITOR);
    StartTriggerThreads();
}

void CHost::Disconnect()
{
    m_log.Debug("CHost::Disconnect()");
    // Nothing waits here, so the main thread does not block on evaluations still in a pass.
    KillTriggerThreads(false);
    RequestStop(false);
}

bool HostInList(std::span<CHost* const> hosts, const std::string& name)
{
    return std::any_of(hosts.begin(), hosts.end(), [&name](const CHost* host) {
        // Null entries in the list are skipped.
        return host != nullptr && host->IsNamed(name);
    });
}

void DisposeHost(CHost* host)
{
    if (host == nullptr)
        return;
    host->KillTriggerThreads(false);
    // RequestStop(true) returning false means the host was not running and can be deleted now;
    // otherwise its run releases it.
    if (!host->RequestStop(true))
        delete host;
}

void RenameParent(std::span<CHost* const> hosts, const std::string& oldName,
                  const std::string& newName)
{
    // Renaming to the same name changes nothing.
    if (oldName == newName)
        return;
    // Parent names must match exactly; null entries are skipped.
    for (CHost* host : hosts)
        if (host != nullptr && host->m_strParent == oldName)
            host->m_strParent = newName;
}
