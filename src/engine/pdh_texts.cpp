// Texts about a collector for the receivers of its status messages.

#include "engine/pdh.h"
#include "platform/text.h"

using platform::FillIn;

// Returns a message for the states that have one. HS_REFRESH, HS_PROCESSES_AVAILABLE, HS_FAILED
// and any unlisted value give an empty string.
std::string GetHostStatusText(HostStatus status, const std::string& hostName)
{
    switch (status) {
    case HS_INITIALIZING:
        return FillIn("Host '%s' initializing", hostName);
    case HS_INITIALIZED:
        return FillIn("Host '%s' initialized", hostName);
    case HS_CONNECTING:
        return FillIn("Host '%s' connecting", hostName);
    case HS_QUERYING:
        return FillIn("Host '%s' querying", hostName);
    case HS_DATA_AVAILABLE:
        return FillIn("Data available for host '%s'", hostName);
    case HS_DISCONNECTING:
        return FillIn("Host '%s' disconnecting", hostName);
    case HS_DISCONNECTED:
        return FillIn("Host '%s' disconnected", hostName);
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

// Address resolution forms Resolve. Login through adding counters forms Connect. Process listing,
// collection and value reading form Connection. None and unlisted values give None.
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

// For host "h" and RunFailure::Login the text is "Failed to connect to host 'h'.".
// RunFailure::None gives an empty string.
std::string GetFailureText(RunFailure result, const std::string& hostName)
{
    switch (GroupOf(result)) {
    case FailureGroup::Resolve:
        return FillIn("Failed to resolve address for host '%s'.", hostName);
    case FailureGroup::Connect:
        return FillIn("Failed to connect to host '%s'.", hostName);
    case FailureGroup::Connection:
        return FillIn("Connection to host '%s' failed.", hostName);
    case FailureGroup::None:
        break;
    }
    return {};
}

// Uses the same grouping as GetFailureText, so a failure's title and text always describe the same
// group.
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

// A delay of 30 gives "Retrying in 30 seconds.".
std::string GetRetryText(int delaySeconds)
{
    return platform::Printf("Retrying in %d seconds.", delaySeconds);
}
