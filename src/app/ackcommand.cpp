/*
 * Carries acknowledge and snooze requests from the command line to the running instance, applies
 * them there, and serves the windows' own acknowledgements. RunAckCommand and RunSnoozeCommand
 * check the arguments and hand words to Send, which turns the instance's reply, or its absence,
 * into an exit code. Inside the instance, AnswerInstanceCommand parses those words, fills a
 * CAckRequest and applies it through AcknowledgeTriggers to every host HostsNamed finds; the
 * window functions use the same host lookup.
 */
#include "app/ackcommand.h"

#include "alerts/acknowledge.h"
#include "alerts/host.h"
#include "alerts/triggerstate.h"
#include "persist/session.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Needs equal length and equal bytes after std::tolower, so "WEB1" matches "web1"; the comparison
// goes one byte at a time.
bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Exact matches (IsNamed) win. Hosts whose name or address differs only in letter case are
// returned only when no host matches exactly, so "Web1" reaches "web1" only if no host is called
// "Web1". Several hosts can come back, and each is acted on.
std::vector<CHost*> HostsNamed(const CSession& session, const std::string& name)
{
    std::vector<CHost*> exact;
    std::vector<CHost*> loose;
    for (CHost* host : session.GetHosts()) {
        if (host->IsNamed(name))
            exact.push_back(host);
        else if (SameText(host->GetHostName(), name) || SameText(host->GetAddress(), name))
            loose.push_back(host);
    }
    return exact.empty() ? loose : exact;
}

// Fills in who acts and the snooze's end.
void Complete(CAckRequest& request, const std::optional<CSnoozeSpan>& snooze, std::int64_t now)
{
    // The actor is always the local user, replacing any actor set earlier; without a span, bSnooze
    // is false and the request is an acknowledgement.
    request.strWho = LocalActor();
    request.bSnooze = snooze.has_value();
    if (snooze)
        request.tUntil = SnoozeEnd(*snooze, now);
}

std::string Triggers(int count)
{
    // A count of 1 gives "1 firing trigger"; 3 gives "3 firing triggers".
    return std::to_string(count) + (count == 1 ? " firing trigger" : " firing triggers");
}

int Send(const std::vector<std::string>& words, std::FILE* out, std::FILE* err)
{
    platform::CInstanceChecker instance(platform::DefaultInstanceName());
    platform::CInstanceReply reply;
    // The instance's own code becomes the exit code, and its text goes to out only for 0. No
    // instance, no answer or any other outcome gives 3.
    switch (instance.SendCommand(words, reply)) {
    case platform::CommandOutcome::Answered:
        std::fprintf(reply.code == 0 ? out : err, "%s\n", reply.text.c_str());
        return reply.code;
    case platform::CommandOutcome::NoInstance:
        std::fprintf(err, "No running Talvane instance of this user to ask.\n");
        return 3;
    case platform::CommandOutcome::NoAnswer:
        break;
    }
    std::fprintf(err, "The running Talvane instance did not answer.\n");
    return 3;
}

} // namespace

int RunAckCommand(std::span<char* const> args, std::FILE* out, std::FILE* err)
{
    // Requires a non-empty HOST and at most a RESOURCE after it; anything else is a usage error
    // with exit 2, and the instance is never contacted.
    if (args.empty() || args.size() > 2 || *args[0] == '\0') {
        std::fprintf(err, "Usage: talvane --ack HOST [RESOURCE]\n");
        return 2;
    }
    std::vector<std::string> words = {"ack", args[0]};
    if (args.size() == 2)
        words.emplace_back(args[1]);
    return Send(words, out, err);
}

int RunSnoozeCommand(std::span<char* const> args, std::FILE* out, std::FILE* err)
{
    CSnoozeSpan span;
    // The duration is parsed here only to reject a bad one with exit 2 before any contact. The
    // span is then dropped and the raw text is sent, so the instance parses it again and computes
    // the end by its own clock.
    if (args.size() != 2 || *args[0] == '\0' || !ParseSnoozeSpan(args[1], span)) {
        std::fprintf(err, "Usage: talvane --snooze HOST DURATION (15m, 1h, 4h, tomorrow, or a "
                          "number of minutes or hours such as 30m)\n");
        return 2;
    }
    return Send({"snooze", args[0], args[1]}, out, err);
}

platform::CInstanceReply AnswerInstanceCommand(CSession& session,
                                               const platform::CInstanceCommand& command)
{
    const std::vector<std::string>& words = command.words;
    // Accepts only "ack" with a host and an optional resource, or "snooze" with a host and a
    // duration, so a snooze never carries a resource.
    const bool ack =
        !words.empty() && words[0] == "ack" && (words.size() == 2 || words.size() == 3);
    const bool snooze = !words.empty() && words[0] == "snooze" && words.size() == 3;
    if (!ack && !snooze)
        return {2, "Unknown command."};
    const std::int64_t now = std::time(nullptr);
    CAckRequest request;
    request.strWho = SocketActor(command.uid, command.pid);
    if (snooze) {
        CSnoozeSpan span;
        if (!ParseSnoozeSpan(words[2], span))
            return {2, "Unknown duration '" + words[2] + "' (15m, 1h, 4h or tomorrow)."};
        request.bSnooze = true;
        request.tUntil = SnoozeEnd(span, now);
    } else if (words.size() == 3) {
        request.strResource = words[2];
    }
    const std::string& name = words[1];
    const std::vector<CHost*> hosts = HostsNamed(session, name);
    if (hosts.empty())
        return {1, "No host '" + name + "' in the running session."};
    int count = 0;
    for (CHost* host : hosts)
        count += AcknowledgeTriggers(*host, request, now);
    // Uses the name as sent, not the host's stored name: resource "sda" and name "web1" give " of
    // resource 'sda' on host 'web1'".
    const std::string where =
        (request.strResource.empty() ? std::string()
                                     : " of resource '" + request.strResource + "'") +
        " on host '" + name + "'";
    if (count == 0)
        return {1, "No firing trigger" + where + "."};
    if (snooze)
        return {0, "Snoozed " + Triggers(count) + where + " until " +
                       LocalTimeText(request.tUntil, true) + "."};
    return {0, "Acknowledged " + Triggers(count) + where + "."};
}

int AcknowledgeFiring(CSession& session, const CFiringRef& firing,
                      const std::optional<CSnoozeSpan>& snooze)
{
    const std::int64_t now = std::time(nullptr);
    // The request names the firing's trigger as AckRequestFor builds it; the count sums over every
    // host sharing the firing's host name.
    CAckRequest request = AckRequestFor(firing);
    Complete(request, snooze, now);
    int count = 0;
    for (CHost* host : HostsNamed(session, firing.strHostName))
        count += AcknowledgeTriggers(*host, request, now);
    return count;
}

int AcknowledgeHost(CHost& host, const std::optional<CSnoozeSpan>& snooze)
{
    const std::int64_t now = std::time(nullptr);
    CAckRequest request;
    Complete(request, snooze, now);
    return AcknowledgeTriggers(host, request, now);
}

bool FiringIsActive(const CSession& session, const CFiringRef& firing)
{
    for (const CHost* host : HostsNamed(session, firing.strHostName)) {
        for (const CTrigger& trigger : host->m_aTriggers) {
            const std::int32_t state = TriggerStateOf(trigger);
            // A firing is active when some host found under its host name has a trigger with the
            // same resource type, index and rule id that is firing or recovering.
            if (trigger.m_nResourceType == firing.nResourceType &&
                trigger.m_nResourceIndex == firing.nResourceIndex &&
                trigger.m_strRuleId == firing.strRuleId &&
                (state == TS_FIRING || state == TS_RECOVERING))
                return true;
        }
    }
    return false;
}
