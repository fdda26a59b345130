#pragma once

// Plain-language reasons for the failures that diagnostic entries record by
// the call and its status code. An entry keeps its text and gets the reason
// appended after kReasonSeparator ("PdhConnectMachine(h), error: 0x... — no
// SNMP response from h:161 within 1000 ms"); the failure balloon shows the
// same reason. Every function here is pure apart from reading the SNMP
// settings, and may be called from any thread.

#include "platform/counters/counters.h"

class CActivityLog;

#include <string>
#include <string_view>

namespace reasons {

inline constexpr std::string_view kReasonSeparator = " \xE2\x80\x94 "; // " — "

// What a counter status means for the host at `address`; SNMP failures name
// the agent's port and the time-out from the SNMP settings. Empty for
// success and for statuses that say nothing more than their code.
std::string ForStatus(counters::Status status, const std::string& address);

// What a getaddrinfo result means ("name not found"); empty for 0.
// EAI_SYSTEM reads errno, so call it right after the lookup.
std::string ForLookup(int gaiError);

// What an X.509 verification result means, as OpenSSL words it:
// "certificate verify failed: self-signed certificate". Empty for X509_V_OK.
std::string ForTlsVerify(long verifyResult);

// kReasonSeparator + reason, or nothing for an empty reason: the tail to
// append to an entry.
std::string Tail(const std::string& reason);

// The reason appended to an entry's text, or empty when it has none.
std::string ReasonOf(std::string_view entryText);

// The reason of the newest error entry of a host's log that has one: what
// a failure notice adds to its text. Empty when no error entry has a reason.
std::string LastReason(const CActivityLog& log);

} // namespace reasons
