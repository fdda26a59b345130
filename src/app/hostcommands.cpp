/*
 * Turns a host command id into a started program. RunHostCommand picks the id's template from the
 * settings, ExpandHostCommand splits it into words, FillTags puts the host's values into each
 * word, and platform::StartProgram starts those words. The outcome carries the error number, the
 * failure message's number with its argument, and the words tried. Remote Desktop always leaves
 * #USERNAME# empty. Only while its template is still the default one does it retry with the
 * fallback template when the first program is not found.
 */
#include "app/hostcommands.h"

#include "platform/process.h"

#include <cerrno>

namespace {

// Tried only after the default Remote Desktop template failed with ENOENT. It uses only
// #HOSTNAME#.
constexpr const char* kRemoteDesktopFallback = "remmina -c rdp://#HOSTNAME#";

std::string FillTags(const std::string& word, const HostCommandTarget& host, bool withUserName)
{
    // The user name is used only when the caller asks for it and the host's login is active;
    // otherwise #USERNAME# is replaced by nothing.
    const std::string userName = withUserName && host.m_bLoginActive ? host.m_strUserName : "";
    const std::pair<std::string, const std::string*> tags[] = {
        {"#HOSTNAME#", &host.m_strHostName},
        {"#HOSTIP#", &host.m_strAddress},
        {"#USERNAME#", &userName},
    };
    std::string filled;
    for (std::size_t i = 0; i < word.size();) {
        bool replaced = false;
        for (const auto& [tag, value] : tags) {
            // compare stops at the word's end, so a tag cut short by the end of the word compares
            // unequal and is copied as plain text.
            if (word.compare(i, tag.size(), tag) == 0) {
                filled += *value;
                i += tag.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            filled += word[i++];
    }
    return filled;
}

// Any id without its own case, HC_CUSTOM included, gets the default number, which equals
// HC_CUSTOM's value.
unsigned FailureMessage(int command)
{
    switch (command) {
    case HC_REMOTE_DESKTOP:
        return 57368;
    case HC_EVENT_VIEWER:
        return 57369;
    case HC_COMPUTER_MANAGEMENT:
        return 57375;
    case HC_SERVICES:
        return 57376;
    case HC_SHARED_FOLDERS:
        return 57377;
    default:
        return 57397;
    }
}

// Expands and starts one template; the outcome's words are set either way.
int StartTemplate(const std::string& commandTemplate, const HostCommandTarget& host,
                  bool withUserName, std::vector<std::string>& words)
{
    // When the quotes do not close, nothing is started: the raw template is reported as the one
    // word tried, with EINVAL.
    if (!ExpandHostCommand(commandTemplate, host, withUserName, words)) {
        words = {commandTemplate};
        return EINVAL;
    }
    return platform::StartProgram(words);
}

} // namespace

std::string HostCommandTemplate(int command, const AppSettingsData& settings)
{
    switch (command) {
    case HC_REMOTE_DESKTOP:
        return settings.m_strRemoteDesktopCmd;
    case HC_EVENT_VIEWER:
        return settings.m_strEventViewerCmd;
    case HC_COMPUTER_MANAGEMENT:
        return settings.m_strComputerManagementCmd;
    case HC_SERVICES:
        return settings.m_strServicesCmd;
    case HC_SHARED_FOLDERS:
        return settings.m_strSharedFoldersCmd;
    case HC_CUSTOM:
        return settings.m_strCustomHostCmdRun;
    default:
        return {};
    }
}

bool ExpandHostCommand(const std::string& commandTemplate, const HostCommandTarget& host,
                       bool withUserName, std::vector<std::string>& words)
{
    if (!platform::SplitCommandLine(commandTemplate, words))
        return false;
    for (std::string& word : words)
        word = FillTags(word, host, withUserName);
    return true;
}

HostCommandOutcome RunHostCommand(int command, const HostCommandTarget& host,
                                  const AppSettingsData& settings)
{
    HostCommandOutcome outcome;
    const std::string commandTemplate = HostCommandTemplate(command, settings);
    const bool remoteDesktop = command == HC_REMOTE_DESKTOP;
    // Remote Desktop is expanded without the user name; every other command with it.
    outcome.m_nResult = StartTemplate(commandTemplate, host, !remoteDesktop, outcome.m_aWords);
    // Keeps the first attempt's words, so a failure names the configured command even when the
    // fallback ran after it.
    const std::vector<std::string> tried = outcome.m_aWords;
    // Falls back only on ENOENT and only when the template equals a default-constructed settings'
    // template, so a user's own template is never replaced.
    if (remoteDesktop && outcome.m_nResult == ENOENT &&
        commandTemplate == AppSettingsData{}.m_strRemoteDesktopCmd)
        outcome.m_nResult = StartTemplate(kRemoteDesktopFallback, host, false, outcome.m_aWords);
    if (outcome.m_nResult == 0)
        return outcome;
    outcome.m_nMessage = FailureMessage(command);
    // Remote Desktop and the custom command report the command line tried; the other tools report
    // the host's address.
    if (remoteDesktop || command == HC_CUSTOM)
        outcome.m_strArgument = platform::JoinCommandLine(tried);
    else
        outcome.m_strArgument = host.m_strAddress;
    return outcome;
}
