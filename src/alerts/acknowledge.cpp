/*
 * Keeps the acknowledgement and snooze state of each trigger's incident behind its own mutex. It
 * parses snooze lengths and turns them into end times, and names the user who acts. It also
 * applies a request to a host's firing triggers. AcknowledgeTriggers filters the host's triggers
 * either by exact identity or by resource name or type text. It then calls Acknowledge or Snooze
 * on each trigger block's CAcknowledgement, which checks the firing state again under its lock,
 * and logs every trigger it acted on. A process-wide reference to the last firing is kept under a
 * separate mutex, and AckRequestFor builds an exact request from it.
 */
#include "alerts/acknowledge.h"

#include "alerts/host.h"
#include "alerts/notify.h"
#include "alerts/triggerstate.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <vector>

namespace {

// A recovering trigger still counts, so its open incident can be acted on until EndIncident.
bool IsFiring(std::int32_t state)
{
    return state == TS_FIRING || state == TS_RECOVERING;
}

// Compares letter case aside, byte by byte, through tolower on unsigned char. "cpu" equals "CPU";
// strings of different lengths never match.
bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// 604800 seconds, the longest snooze accepted.
constexpr std::int64_t kMaxSnoozeSeconds = 7 * 86400;

std::mutex g_lastLock;
std::optional<CFiringRef> g_last; // guarded by g_lastLock

} // namespace

bool CAcknowledgement::MutesRepeat(std::int64_t now) const
{
    std::lock_guard guard(m_lock);
    // An acknowledgement mutes at any time. A snooze mutes only while now is before its end, and a
    // tSnoozedUntil of 0 mutes nothing for any positive now.
    return m_info.bAcknowledged || now < m_info.tSnoozedUntil;
}

void CAcknowledgement::EndIncident()
{
    std::lock_guard guard(m_lock);
    m_info = Info{};
}

bool CAcknowledgement::Acknowledge(const std::atomic<std::int32_t>& state, const std::string& who,
                                   std::int64_t now)
{
    std::lock_guard guard(m_lock);
    // The state is read while m_lock is held, so it cannot interleave with EndIncident. A request
    // refused here changes nothing.
    if (!IsFiring(state.load()))
        return false;
    m_info.bAcknowledged = true;
    m_info.strWho = who;
    m_info.tWhen = now;
    return true;
}

bool CAcknowledgement::Snooze(const std::atomic<std::int32_t>& state, std::int64_t until,
                              const std::string& who, std::int64_t now)
{
    std::lock_guard guard(m_lock);
    if (!IsFiring(state.load()))
        return false;
    // bAcknowledged is left as it is, so a snooze on an acknowledged incident still mutes after
    // the snooze ends.
    m_info.tSnoozedUntil = until;
    m_info.strWho = who;
    m_info.tWhen = now;
    return true;
}

CAcknowledgement::Info CAcknowledgement::Get() const
{
    std::lock_guard guard(m_lock);
    return m_info;
}

bool ParseSnoozeSpan(std::string_view text, CSnoozeSpan& span)
{
    if (SameText(text, "tomorrow")) {
        span = kSnoozeTomorrow;
        return true;
    }
    // At least one digit and the unit letter are needed.
    if (text.size() < 2)
        return false;
    const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(text.back())));
    const std::string_view digits = text.substr(0, text.size() - 1);
    std::int64_t count = 0;
    // from_chars accepts no sign or spaces, and every character before the unit must be a digit.
    // The count is capped at 10080 before multiplying, so count * 3600 cannot overflow. For
    // example, "200h" passes this cap but is refused at the seconds check (720000 > 604800), while
    // "168h" gives exactly 604800.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size() || count <= 0 ||
        count > kMaxSnoozeSeconds / 60)
        return false;
    std::int64_t seconds = 0;
    if (unit == 'm')
        seconds = count * 60;
    else if (unit == 'h')
        seconds = count * 3600;
    else
        return false;
    if (seconds > kMaxSnoozeSeconds)
        return false;
    span = CSnoozeSpan{seconds, false};
    return true;
}

std::int64_t SnoozeEnd(const CSnoozeSpan& span, std::int64_t now)
{
    if (!span.bTomorrow)
        return now + std::max<std::int64_t>(span.nSeconds, 1);
    const std::time_t instant = now;
    std::tm local{};
    if (::localtime_r(&instant, &local) == nullptr)
        return now + 86400;
    // mktime normalises the day after and finds whether daylight-saving
    // time is in force at 08:00 of it.
    local.tm_mday += 1;
    local.tm_hour = 8;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    const std::time_t end = std::mktime(&local);
    // If mktime fails or gives a time not after now, the end falls back to 24 hours.
    if (end == -1 || end <= instant)
        return now + 86400;
    return end;
}

std::string UserNameOf(uid_t uid)
{
    // When the entry needs more than this buffer, getpwuid_r fails and the uid text is used
    // instead.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && *found->pw_name != '\0')
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string LocalActor()
{
    return "user '" + UserNameOf(::getuid()) + "'";
}

std::string SocketActor(uid_t uid, pid_t pid)
{
    return "user '" + UserNameOf(uid) + "' (process " + std::to_string(pid) + ", local socket)";
}

int AcknowledgeTriggers(CHost& host, const CAckRequest& request, std::int64_t now)
{
    const std::string hostName = host.GetHostName();
    const std::string when = LocalTimeText(now, true);
    const std::string until = LocalTimeText(request.tUntil, true);
    int count = 0;
    for (const CTrigger& trigger : host.m_aTriggers) {
        // The shared_ptr copy keeps the block alive for this iteration, even if the record is
        // replaced.
        const std::shared_ptr<CTriggerThread> block = trigger.m_pThread;
        // This is a quick skip only; Acknowledge and Snooze check the state again under their
        // lock.
        if (!block || !block->m_bRunning || !IsFiring(block->m_nState.load()))
            continue;
        const std::string resource =
            ResourceNameOf(trigger.m_nResourceType, trigger.m_nResourceIndex,
                           host.GetResourceInstances(trigger.m_nResourceType));
        if (request.bExact) {
            if (trigger.m_nResourceType != request.nResourceType ||
                trigger.m_nResourceIndex != request.nResourceIndex ||
                trigger.m_strRuleId != request.strRuleId)
                continue;
        } else if (!request.strResource.empty() && !SameText(resource, request.strResource) &&
                   !SameText(ResourceTypeText(trigger.m_nResourceType), request.strResource)) {
            continue;
        }
        const bool done =
            request.bSnooze
                ? block->m_ack.Snooze(block->m_nState, request.tUntil, request.strWho, now)
                : block->m_ack.Acknowledge(block->m_nState, request.strWho, now);
        if (!done)
            continue;
        ++count;
        // The rule text is copied under the block's lock and logged after the lock is released.
        std::string rule;
        {
            std::lock_guard guard(block->m_lock);
            rule = block->m_rule.m_strText;
        }
        if (request.bSnooze)
            host.m_log.Info("Resource '%s' (index %d) on host '%s' snoozed until %s by %s at %s "
                            "(rule: %s)",
                            resource.c_str(), trigger.m_nResourceIndex, hostName.c_str(),
                            until.c_str(), request.strWho.c_str(), when.c_str(), rule.c_str());
        else
            host.m_log.Info("Resource '%s' (index %d) on host '%s' acknowledged by %s at %s "
                            "(rule: %s)",
                            resource.c_str(), trigger.m_nResourceIndex, hostName.c_str(),
                            request.strWho.c_str(), when.c_str(), rule.c_str());
    }
    // Only triggers whose acknowledgement or snooze was accepted are counted.
    return count;
}

int FiringTriggerCount(const CHost& host)
{
    int count = 0;
    for (const CTrigger& trigger : host.m_aTriggers) {
        const std::int32_t state = TriggerStateOf(trigger);
        if (IsFiring(state))
            ++count;
    }
    return count;
}

void NoteLastFiring(const CFiringRef& firing)
{
    std::lock_guard guard(g_lastLock);
    // Replaces any earlier firing; only the latest is kept.
    g_last = firing;
}

std::optional<CFiringRef> LastFiring()
{
    std::lock_guard guard(g_lastLock);
    return g_last;
}

CAckRequest AckRequestFor(const CFiringRef& firing)
{
    CAckRequest request;
    // The exact request leaves bSnooze false and strWho empty; the caller fills in who acts and
    // any snooze end.
    request.bExact = true;
    request.nResourceType = firing.nResourceType;
    request.nResourceIndex = firing.nResourceIndex;
    request.strRuleId = firing.strRuleId;
    return request;
}
