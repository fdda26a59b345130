/*
 * Turns counter statuses, getaddrinfo results and X.509 verification results into short
 * plain-language reasons, and attaches them to and recovers them from log entry text. Tail appends
 * a reason after the separator, ReasonOf takes back whatever follows the last separator, and
 * LastReason searches a host's activity log for the reason of an error entry. The SNMP texts read
 * the port and time-out from the SNMP settings each time they are built, so a settings change
 * shows in the next reason.
 */
#include "engine/reasons.h"

#include "engine/activitylog.h"

#include <netdb.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

namespace reasons {

namespace {

// "address:port", an IPv6 address in brackets.
std::string AgentOf(const std::string& address)
{
    // Any colon marks the address as IPv6, which gets brackets before the port; a host name or
    // IPv4 address stays bare.
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" +
           std::to_string(counters::GetSnmpSettings().port);
}

} // namespace

std::string ForStatus(counters::Status status, const std::string& address)
{
    switch (status) {
    case counters::CS_TIMEOUT:
        return "no SNMP response from " + AgentOf(address) + " within " +
               std::to_string(counters::GetSnmpSettings().timeoutMs) + " ms";
    case counters::CS_ACCESS_DENIED:
        return "the SNMP agent at " + AgentOf(address) + " refused the user name or password";
    // Unlike the SNMP cases, the connect and no-machine texts name the bare address, with no
    // brackets and no port.
    case counters::CS_CONNECT_FAILED:
        return "no connection to " + address +
               " could be opened (no route, or the request could not be sent)";
    case counters::CS_NO_MACHINE:
        return "not connected to " + address;
    case counters::CS_NO_OBJECT:
        return "the host does not provide this object";
    case counters::CS_NO_COUNTER:
        return "the host does not provide this counter";
    case counters::CS_NO_INSTANCE:
        return "no such instance on the host";
    case counters::CS_NO_DATA:
        return "no value yet";
    case counters::CS_INVALID_DATA:
        return "the value is not valid (the process may have ended)";
    case counters::CS_MEMORY:
        return "out of memory";
    case counters::CS_BAD_PATH:
        return "malformed counter path";
    case counters::CS_NO_INDEX:
        return "unknown counter index";
    // Success and any status without a case give an empty reason, which Tail turns into no tail at
    // all.
    default:
        return {};
    }
}

std::string ForLookup(int gaiError)
{
    switch (gaiError) {
    case 0:
        return {};
    case EAI_NONAME:
    case EAI_NODATA:
        return "name not found";
    case EAI_AGAIN:
        return "name server not reachable (temporary failure in name resolution)";
    case EAI_FAIL:
        return "the name server failed";
    case EAI_ADDRFAMILY:
        return "the name has no IPv4 address";
    case EAI_MEMORY:
        return "out of memory";
    // The strerror text is copied into the returned string at once, because the buffer it points
    // to may be reused by a later call.
    case EAI_SYSTEM:
        return std::strerror(errno);
    default:
        // Every other code takes the C library's own wording from gai_strerror.
        return gai_strerror(gaiError);
    }
}

std::string ForTlsVerify(long verifyResult)
{
    if (verifyResult == X509_V_OK)
        return {};
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verifyResult);
}

std::string Tail(const std::string& reason)
{
    return reason.empty() ? std::string() : std::string(kReasonSeparator) + reason;
}

std::string ReasonOf(std::string_view entryText)
{
    // rfind finds the last separator, so a reason that itself contains the separator is cut at its
    // last occurrence.
    const std::size_t at = entryText.rfind(kReasonSeparator);
    if (at == std::string_view::npos)
        return {};
    return std::string(entryText.substr(at + kReasonSeparator.size()));
}

std::string LastReason(const CActivityLog& log)
{
    std::string reason;
    // Once reason is non-empty, later entries are skipped. The result is therefore the first error
    // entry, in WalkEntries' visiting order, whose text carries a reason; error entries without
    // one leave reason empty and the walk goes on.
    log.WalkEntries([&reason](const CLogEntry& entry) {
        if (reason.empty() && entry.m_nLevel == LOG_ERROR)
            reason = ReasonOf(entry.m_strText);
    });
    return reason;
}

} // namespace reasons
