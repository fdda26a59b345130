#pragma once

// Acknowledge and snooze from the command line: `talvane --ack HOST
// [RESOURCE]` and `talvane --snooze HOST DURATION` ask the running instance
// of this user over its local socket (platform/instance) and print its
// reply; the running instance answers them with AnswerInstanceCommand.
//
// Exit codes: 0 when some firing trigger was acknowledged or snoozed, 1 when
// none matched (no such host, no firing trigger), 2 for a wrong command line,
// 3 when no instance runs or it did not answer.

#include "alerts/acknowledge.h"
#include "platform/instance/instance.h"

#include <cstdio>
#include <optional>
#include <span>

class CHost;
class CSession;

int RunAckCommand(std::span<char* const> args, std::FILE* out, std::FILE* err);
int RunSnoozeCommand(std::span<char* const> args, std::FILE* out, std::FILE* err);

// The running instance's answer to a command another process sent: "ack
// HOST [RESOURCE]" or "snooze HOST DURATION", applied to the hosts of
// `session` named HOST (name or address; letter case aside when no host has
// it exactly). The sender, as the socket reports it, is who acts. Main thread.
platform::CInstanceReply AnswerInstanceCommand(CSession& session,
                                               const platform::CInstanceCommand& command);

// The windows' Acknowledge and Snooze, by the user of this process: of one
// firing (the hosts of the session with its host name, the one trigger it
// names), or of every firing trigger of a host. Without `snooze`, an
// acknowledgement. Returns how many triggers it acted on. Main thread.
int AcknowledgeFiring(CSession& session, const CFiringRef& firing,
                      const std::optional<CSnoozeSpan>& snooze);
int AcknowledgeHost(CHost& host, const std::optional<CSnoozeSpan>& snooze);
// True while the trigger a firing names is firing or recovering on a host
// of the session.
bool FiringIsActive(const CSession& session, const CFiringRef& firing);
