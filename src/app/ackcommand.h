#pragma once

// Acknowledge and snooze from the command line: `talvane --ack HOST
// [RESOURCE]` and `talvane --snooze HOST DURATION` ask the running instance
// of this user over its local socket (platform/instance) and print its
// reply; the running instance answers them with AnswerInstanceCommand.
//
// Exit codes: 0 when some firing trigger was acknowledged or snoozed, 1 when
// none matched (no such host, no firing trigger), 2 for a wrong command line,
// 3 when no instance runs or it did not answer.

#include "platform/instance/instance.h"

#include <cstdio>
#include <span>

class CSession;

int RunAckCommand(std::span<char* const> args, std::FILE* out, std::FILE* err);
int RunSnoozeCommand(std::span<char* const> args, std::FILE* out, std::FILE* err);

// The running instance's answer to a command another process sent: "ack
// HOST [RESOURCE]" or "snooze HOST DURATION", applied to the hosts of
// `session` named HOST (name or address; letter case aside when no host has
// it exactly). The sender, as the socket reports it, is who acts. Main thread.
platform::CInstanceReply AnswerInstanceCommand(CSession& session,
                                               const platform::CInstanceCommand& command);
