// Texts about a collector for the receivers of its status messages.

#include "engine/pdh.h"

#include <cstdio>

namespace {

// The message with its one "%s" replaced by the host name.
std::string Printf(const char* message, const std::string& hostName)
{
    std::string text = message;
    const std::size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, hostName);
    return text;
}

} // namespace

std::string GetHostStatusText(HostStatus status, const std::string& hostName)
{
    switch (status) {
    case HS_INITIALIZING:
        return Printf("Host '%s' initializing", hostName);
    case HS_INITIALIZED:
        return Printf("Host '%s' initialized", hostName);
    case HS_CONNECTING:
        return Printf("Host '%s' connecting", hostName);
    case HS_QUERYING:
        return Printf("Host '%s' querying", hostName);
    case HS_DATA_AVAILABLE:
        return Printf("Data available for host '%s'", hostName);
    case HS_DISCONNECTING:
        return Printf("Host '%s' disconnecting", hostName);
    case HS_DISCONNECTED:
        return Printf("Host '%s' disconnected", hostName);
    case HS_REFRESH:
    case HS_PROCESSES_AVAILABLE:
    case HS_FAILED:
        break;
    }
    return {};
}

namespace {

// The three groups of failures the texts tell apart.
enum class FailureGroup { None, Resolve, Connect, Connection };

FailureGroup GroupOf(RunFailure result)
{
    switch (result) {
    case RunFailure::Address:
        return FailureGroup::Resolve;
    case RunFailure::Login:
    case RunFailure::SystemFacts:
    case RunFailure::Resources:
    case RunFailure::OpenQuery:
    case RunFailure::OpenProcessQuery:
    case RunFailure::AddCounters:
        return FailureGroup::Connect;
    case RunFailure::ProcessList:
    case RunFailure::CollectFirst:
    case RunFailure::CollectProcessesFirst:
    case RunFailure::CollectSecond:
    case RunFailure::CollectProcessesSecond:
    case RunFailure::Values:
    case RunFailure::ProcessValues:
        return FailureGroup::Connection;
    case RunFailure::None:
        break;
    }
    return FailureGroup::None;
}

} // namespace

std::string GetFailureText(RunFailure result, const std::string& hostName)
{
    switch (GroupOf(result)) {
    case FailureGroup::Resolve:
        return Printf("Failed to resolve address for host '%s'.", hostName);
    case FailureGroup::Connect:
        return Printf("Failed to connect to host '%s'.", hostName);
    case FailureGroup::Connection:
        return Printf("Connection to host '%s' failed.", hostName);
    case FailureGroup::None:
        break;
    }
    return {};
}

std::string GetFailureTitle(RunFailure result)
{
    switch (GroupOf(result)) {
    case FailureGroup::Resolve:
        return "Address Resolve Failed";
    case FailureGroup::Connect:
        return "Failed To Connect";
    case FailureGroup::Connection:
        return "Connection Failed";
    case FailureGroup::None:
        break;
    }
    return {};
}

std::string GetRetryText(int delaySeconds)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Retrying in %d seconds.", delaySeconds);
    return buffer;
}
