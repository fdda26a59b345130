/*
 * Watches every host of a session for a failing collector or a long silence, and turns each change
 * into log entries and host-down notifications. CheckHostsDown first advances every host's
 * CHostDownTiming through StepHostDown. Then, when any host names a parent, it builds a CHostNames
 * lookup and walks each chain with AncestorDown. It publishes the nearest unreachable ancestor
 * under the status lock, where trigger threads read it through SuppressedByParent. Firings go
 * through RunNotificationGate and recoveries through RunRecoveryGate. The no-data period is a
 * process-wide atomic, widened by NoDataLimit at every check.
 */
#include "alerts/hostdown.h"

#include "alerts/host.h"
#include "alerts/notify.h"
#include "alerts/notifygate.h"
#include "alerts/triggerstate.h"
#include "engine/collectorsettings.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Atomic, so SetNoDataSeconds and the periodic check can use it from different threads without a
// lock.
std::atomic<std::uint32_t> g_nNoDataSeconds{kDefaultNoDataSeconds};

// The hosts of a check by the names a parent may be given: host names
// first, then address texts (IsNamed's two tests).
class CHostNames {
public:
    // Two passes with try_emplace, which keeps the first entry for a key. A host name therefore
    // always wins over another host's equal address text, and among duplicate keys the earlier
    // host in the list wins.
    explicit CHostNames(std::span<CHost* const> hosts)
    {
        for (CHost* host : hosts)
            if (host != nullptr)
                m_byName.try_emplace(host->GetHostName(), host);
        for (CHost* host : hosts)
            if (host != nullptr)
                m_byName.try_emplace(host->GetAddress(), host);
    }

    // The host's parent, or null (none named, not in the list, itself).
    CHost* ParentOf(const CHost& host) const
    {
        if (host.m_strParent.empty())
            return nullptr;
        const auto found = m_byName.find(host.m_strParent);
        // A host naming itself, directly or through its own address text, resolves to its own
        // record and so counts as having no parent.
        if (found == m_byName.end() || found->second == &host)
            return nullptr;
        return found->second;
    }

private:
    std::unordered_map<std::string, CHost*> m_byName;
};

// The seen set starts with the host itself, so a chain that comes back to it counts as a loop.
// Example: A names B and B names A. B is inserted, then A fails to insert, so cycle is set and the
// result is null.
CHost* AncestorDown(const CHostNames& names, const CHost& host, bool& cycle)
{
    cycle = false;
    // The whole chain first: a loop anywhere makes it void.
    std::vector<CHost*> chain;
    std::unordered_set<const CHost*> seen{&host};
    for (CHost* parent = names.ParentOf(host); parent != nullptr;
         parent = names.ParentOf(*parent)) {
        if (!seen.insert(parent).second) {
            cycle = true;
            return nullptr;
        }
        chain.push_back(parent);
    }
    // The chain is ordered nearest first, so the closest unreachable ancestor is the one returned.
    for (CHost* parent : chain) {
        if (parent->m_hostDown.timing.bDown)
            return parent;
    }
    return nullptr;
}

// The event of a host-down firing or recovery at `now`.
CNotificationEvent HostEvent(const CHost& host, std::time_t now, bool recovery,
                             const std::string& reason, std::int64_t seconds)
{
    CNotificationEvent event;
    event.strHostName = host.GetHostName();
    event.strHostAddress = host.GetAddress();
    event.strTriggerDate = EventDateText(now);
    event.strTriggerTime = EventTimeText(now);
    const std::time_t connect = host.GetConnectTime();
    event.strConnectDate = EventDateText(connect);
    event.strConnectTime = EventTimeText(connect);
    event.strResourceType = "Host";
    event.strResourceName = event.strHostName;
    event.strCurrentValue = recovery ? "Reachable" : "Unreachable";
    event.strAverageValue = "N/A";
    // Gives rule lines such as "Host unreachable (connection failed)"; the reason is the text
    // ReasonText produced for the incident.
    event.rule.m_strText = std::string(kHostUnreachableText) + " (" + reason + ")";
    event.bRecovery = recovery;
    event.strState = recovery ? "OK" : "Unreachable";
    event.strDuration = DurationText(seconds);
    return event;
}

// The reason of the current incident, as the rule line and the log say it.
std::string ReasonText(bool failed, std::int64_t limit)
{
    if (failed)
        return "connection failed";
    // The text shows the effective limit after NoDataLimit, not the raw setting.
    return "no data for " + DurationText(limit);
}

} // namespace

void SetNoDataSeconds(std::uint32_t seconds)
{
    g_nNoDataSeconds.store(seconds);
}

std::uint32_t GetNoDataSeconds()
{
    return g_nNoDataSeconds.load();
}

std::int64_t NoDataLimit(std::uint32_t noDataSeconds, std::int32_t queryIntervalSeconds)
{
    // A zero setting turns silence detection off entirely, whatever the query interval.
    if (noDataSeconds == 0)
        return 0;
    // Widened to 64 bits before doubling, so a large interval cannot overflow. Example: a setting
    // of 60 with an interval of 600 gives max(60, 1200) = 1200; with an interval of 10 it gives
    // 60.
    return std::max<std::int64_t>(noDataSeconds, 2 * std::int64_t{queryIntervalSeconds});
}

CHostDownStep StepHostDown(CHostDownTiming& timing, bool watched, bool failed, std::uint64_t rounds,
                           std::int64_t now, std::int64_t limitSeconds)
{
    CHostDownStep step;
    if (!watched) {
        // Clearing bDown here produces no bUp, so an unwatched host never sends a recovery.
        timing = {};
        return step;
    }
    // The first watched check only sets the round baseline and starts the silence clock. It still
    // falls through, so a host that has already failed goes down on that same check.
    if (!timing.bWatching) {
        timing.bWatching = true;
        timing.nRounds = rounds;
        timing.tLastData = now;
    } else if (rounds != timing.nRounds) {
        // Data again: reachable, even if the run fails right after (the
        // next check sees that).
        timing.nRounds = rounds;
        if (timing.bDown) {
            step.bUp = true;
            step.nDownSeconds = now - timing.tLastData;
            timing.bDown = false;
        }
        timing.tLastData = now;
        return step;
    }
    // Once down, a host stays down without a new step until a round arrives; this gives one firing
    // per incident.
    if (timing.bDown)
        return step;
    // The comparison is strict. With tLastData 100 and a limit of 60, a check at 160 is not
    // silent, but one at 161 is.
    const bool silent = limitSeconds > 0 && now - timing.tLastData > limitSeconds;
    if (failed || silent) {
        timing.bDown = true;
        step.bDown = true;
        step.bFailed = failed;
    }
    return step;
}

std::string CHostDownStatus::SuppressingParent() const
{
    std::lock_guard guard(m_lock);
    return m_strSuppressingParent;
}

void CHostDownStatus::SetSuppressingParent(const std::string& parent)
{
    std::lock_guard guard(m_lock);
    // Writes only on a change, under the same lock the reader takes.
    if (m_strSuppressingParent != parent)
        m_strSuppressingParent = parent;
}

CHost* FindParentHost(std::span<CHost* const> hosts, const CHost& host)
{
    // Checked because ParentOf alone would still resolve a host that is absent from the list.
    if (std::find(hosts.begin(), hosts.end(), &host) == hosts.end())
        return nullptr;
    return CHostNames(hosts).ParentOf(host);
}

CHost* UnreachableAncestor(std::span<CHost* const> hosts, const CHost& host, bool& cycle)
{
    return AncestorDown(CHostNames(hosts), host, cycle);
}

bool SuppressedByParent(CHost& host, const CNotificationEvent& event)
{
    // This is the name published by the last CheckHostsDown, so suppression lags a state change by
    // up to one check.
    const std::string parent = host.m_hostDown.SuppressingParent();
    if (parent.empty())
        return false;
    host.m_log.Info("Notification of resource '%s' (index %d) on host '%s' suppressed: parent "
                    "host '%s' is unreachable",
                    event.strResourceName.c_str(), event.nResourceIndex, event.strHostName.c_str(),
                    parent.c_str());
    return true;
}

void CheckHostsDown(std::span<CHost* const> hosts, std::int64_t now)
{
    // The interval is clamped to 3600 before the cast to int32, so the cast cannot overflow. The
    // limit is computed once for every host of the check.
    const std::int64_t limit = NoDataLimit(
        GetNoDataSeconds(),
        static_cast<std::int32_t>(std::min<std::uint32_t>(CollectorQueryInterval(), 3600)));
    // Every host's state first, so that a parent and its children failing
    // together are seen together.
    std::vector<CHostDownStep> steps;
    steps.reserve(hosts.size());
    for (CHost* host : hosts) {
        CHostDownStatus& status = host->m_hostDown;
        const bool failed = host->HasFailed();
        const bool watched = host->IsRunning() || failed;
        steps.push_back(
            StepHostDown(status.timing, watched, failed, host->GetRoundCount(), now, limit));
        // An unwatched host drops its notified flag and any held-back recovery, matching the
        // silent reset in StepHostDown.
        if (!watched) {
            status.bNotified = false;
            status.pendingRecovery.reset();
        }
    }

    // The names are looked up only in a session that uses parents.
    const bool parents = std::any_of(hosts.begin(), hosts.end(),
                                     [](const CHost* host) { return !host->m_strParent.empty(); });
    // Without any parent names, ancestor stays null for every host and no map is built.
    const std::optional<CHostNames> names =
        parents ? std::optional<CHostNames>(std::in_place, hosts) : std::nullopt;
    const std::time_t when = now;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        CHost& host = *hosts[i];
        CHostDownStatus& status = host.m_hostDown;
        const CHostDownStep& step = steps[i];

        bool cycle = false;
        const CHost* ancestor = names ? AncestorDown(*names, host, cycle) : nullptr;
        if (cycle && !status.bCycleWarned)
            host.m_log.Warning(
                "Parent host '%s' of host '%s' ignored: the parent hosts form a loop",
                host.m_strParent.c_str(), host.GetHostName().c_str());
        // The flag follows cycle at each check, so the warning is written again if a loop goes
        // away and later comes back.
        status.bCycleWarned = cycle;
        const std::string parent = ancestor != nullptr ? ancestor->GetHostName() : std::string();
        // Published before the switch test, so trigger notifications are still suppressed for
        // hosts whose host-down alerts are off.
        status.SetSuppressingParent(parent);

        if (host.m_bHostDownAlerts == 0) {
            status.bNotified = false;
            status.pendingRecovery.reset();
            continue;
        }
        const std::shared_ptr<CNotifyLog> log = host.GetNotifyLog();
        const std::string name = host.GetHostName();
        if (step.bDown) {
            const std::string reason = ReasonText(step.bFailed, limit);
            host.m_log.Error("Host '%s' unreachable: %s", name.c_str(), reason.c_str());
            status.strReason = reason;
            // A new incident drops any recovery still held back from the previous one.
            status.bNotified = false;
            status.pendingRecovery.reset();
            // A suppressed firing leaves bNotified false, so its recovery is never sent either.
            if (!parent.empty()) {
                host.m_log.Info("Unreachable notification of host '%s' suppressed: parent host "
                                "'%s' is unreachable",
                                name.c_str(), parent.c_str());
            } else {
                const CNotificationEvent event =
                    HostEvent(host, when, false, reason, now - status.timing.tLastData);
                status.bNotified = RunNotificationGate(host.m_notification, event, log, when);
            }
        }
        if (step.bUp) {
            const std::string duration = DurationText(step.nDownSeconds);
            host.m_log.Info("Host '%s' reachable again after %s", name.c_str(), duration.c_str());
            // A recovery is queued only when its firing passed the gate.
            if (status.bNotified)
                status.pendingRecovery =
                    HostEvent(host, when, true, status.strReason, step.nDownSeconds);
            status.bNotified = false;
        }
        // A held-back recovery is retried at every check until the recovery gate accepts it.
        if (status.pendingRecovery &&
            RunRecoveryGate(host.m_notification, *status.pendingRecovery, log, when))
            status.pendingRecovery.reset();
    }
}
