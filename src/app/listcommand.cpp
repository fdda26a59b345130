/*
 * Prints a session file in readable form for --list. RunListCommand reads the file, parses it into
 * SessionFileData, refuses a newer version, then prints the rules and each host. Rule and clear
 * texts come from the alert texts. A host's triggers are joined to the rules by id, using a linear
 * search of the rule list. Strings from the file pass through Printable before they are printed. A
 * file read only in part is still listed; afterwards standard error describes the loss and the
 * exit code is 3.
 */
#include "app/listcommand.h"
#include "app/commandtext.h"

#include "alerts/notify.h"
#include "alerts/rule.h"
#include "engine/maintenance.h"
#include "engine/pdh.h"
#include "persist/session.h"
#include "persist/sessionfile.h"
#include "persist/xmldocument.h"

#include <cstdint>
#include <string_view>

namespace {

// The stored integers are cast straight into the enums; this function checks no ranges.
std::string RuleTextOf(const SessionFileRule& rule)
{
    return RuleText(static_cast<CounterType>(rule.m_nCounter), rule.m_nDirection, rule.m_nValue,
                    static_cast<ValueType>(rule.m_nValueType), rule.m_nDuration,
                    static_cast<DurationType>(rule.m_nDurationType));
}

// "Clear when at or below 75% for 2 minutes"; empty for a rule without a clear
// condition.
std::string ClearTextOf(const SessionFileRule& record)
{
    // ClearText works on a CRule, so one is built from the record's fields, and the clear values
    // are set after Set.
    if (!record.m_bHasClear)
        return {};
    CRule rule;
    rule.Set(static_cast<ResourceType>(record.m_nType), static_cast<CounterType>(record.m_nCounter),
             record.m_nDirection, record.m_nValue, static_cast<ValueType>(record.m_nValueType),
             record.m_nDuration, static_cast<DurationType>(record.m_nDurationType), "-");
    rule.SetClear(record.m_nClearValue, record.m_nClearDuration,
                  static_cast<DurationType>(record.m_nClearDurationType));
    std::string text = ClearText(rule);
    // Only the first byte is replaced, with 'C'; an empty text stays empty and is then skipped by
    // PrintRules.
    if (!text.empty())
        text[0] = 'C';
    return text;
}

// Builds the trigger's type text, then " #index", and adds " (All)" at index 0. Example: memory at
// index 0 prints only its type text, while another type at index 0 prints "<type> #0 (All)". A
// type without a text prints as "resource type N".
std::string ResourceOf(const SessionFileTrigger& trigger)
{
    const auto type = static_cast<ResourceType>(trigger.m_nType);
    std::string text(ResourceTypeText(type));
    if (text.empty())
        text = "resource type " + std::to_string(trigger.m_nType);
    // Only memory at index 0 is printed without any index.
    if (type == RT_MEMORY && trigger.m_nIndex == 0)
        return text;
    text += " #" + std::to_string(trigger.m_nIndex);
    if (trigger.m_nIndex == 0)
        text += " (All)";
    return text;
}

// The switch has no default, so a code outside the enum falls through to "automatic (unknown
// code)".
std::string SourceText(const SessionFileHost& host)
{
    switch (static_cast<counters::Source>(host.m_nSource)) {
    case counters::Source::Automatic:
        return "automatic";
    case counters::Source::Local:
        return "this computer";
    case counters::Source::Snmp:
        return "SNMP";
    case counters::Source::Exporter: {
        // A port of 0 or below means the ConnectOptions default port is used.
        const int port =
            host.m_nSourcePort > 0 ? host.m_nSourcePort : counters::ConnectOptions{}.exporterPort;
        return std::string("metric exporter, ") + (host.m_bSourceTls != 0 ? "HTTPS" : "HTTP") +
               " port " + std::to_string(port);
    }
    }
    return "automatic (unknown code)";
}

const char* OnOff(std::int32_t value)
{
    return value != 0 ? "on" : "off";
}

std::string RuleTypeOf(const SessionFileRule& rule)
{
    const std::string_view type = ResourceTypeText(static_cast<ResourceType>(rule.m_nType));
    return type.empty() ? "resource type " + std::to_string(rule.m_nType) : std::string(type);
}

// Rules are numbered from 1 in file order. Each gets its text, its clear text when it has one,
// then its type and its id ("(none)" when empty).
void PrintRules(const SessionFileData& data, std::FILE* out)
{
    std::fprintf(out, "Rules: %zu\n", data.m_aRules.size());
    std::size_t number = 0;
    for (const SessionFileRule& rule : data.m_aRules) {
        std::fprintf(out, "  %zu. %s\n", ++number, RuleTextOf(rule).c_str());
        const std::string clear = ClearTextOf(rule);
        if (!clear.empty())
            std::fprintf(out, "     %s\n", clear.c_str());
        std::fprintf(out, "     %s rule, id %s\n", RuleTypeOf(rule).c_str(),
                     rule.m_strId.empty() ? "(none)" : Printable(rule.m_strId).c_str());
    }
}

// A host's maintenance windows, when it has any.
void PrintMaintenance(const SessionFileHost& host, std::FILE* out)
{
    // Hosts without windows print no maintenance line at all.
    if (host.m_aMaintenance.empty())
        return;
    std::fprintf(out, "     Maintenance windows: %zu\n", host.m_aMaintenance.size());
    for (const SessionFileMaintenance& record : host.m_aMaintenance) {
        CMaintenanceWindow window;
        // A window string that does not parse is printed and skipped; it does not fail the
        // listing.
        if (!ParseMaintenanceWindow(record.m_strWindow, window)) {
            std::fprintf(out, "       %s: not a window, ignored\n",
                         Printable(record.m_strWindow).c_str());
            continue;
        }
        std::fprintf(out, "       %s, %s\n", MaintenanceWindowText(window).c_str(),
                     record.m_nMode != 0 ? "pause collection" : "mute notifications");
    }
}

void PrintHost(const SessionFileData& data, const SessionFileHost& host, std::size_t number,
               std::FILE* out)
{
    std::fprintf(out, "  %zu. %s\n", number, Printable(host.m_strHostName).c_str());
    // The password is unscrambled only to test whether one is stored; its text is never printed.
    const bool hasPassword =
        !UnscramblePassword(host.m_strPassword, host.m_strHostName, host.m_strUserName).empty();
    if (host.m_bLoginActive != 0)
        std::fprintf(out, "     Login: user '%s'%s\n", Printable(host.m_strUserName).c_str(),
                     hasPassword ? " with password" : ", no password");
    else
        std::fprintf(out, "     Login: none\n");
    std::fprintf(out, "     Counter source: %s\n", SourceText(host).c_str());
    std::fprintf(out, "     Triggers: %s, %zu\n",
                 host.m_bTriggersActive != 0 ? "active" : "inactive", host.m_aTriggers.size());
    // Each trigger looks up its rule by id, and the first matching id wins. A missing rule is
    // printed with the id the trigger names.
    for (const SessionFileTrigger& trigger : host.m_aTriggers) {
        const SessionFileRule* rule = nullptr;
        for (const SessionFileRule& candidate : data.m_aRules) {
            if (candidate.m_strId == trigger.m_strRuleId) {
                rule = &candidate;
                break;
            }
        }
        std::fprintf(out, "       %s: %s\n", ResourceOf(trigger).c_str(),
                     rule != nullptr
                         ? RuleTextOf(*rule).c_str()
                         : ("no such rule (id " + Printable(trigger.m_strRuleId) + ")").c_str());
    }
    // The switches share one line: the e-mail address, webhook and program are appended to it
    // before the newline ends it.
    std::fprintf(out, "     Notifications: visual %s, audio %s, e-mail %s", OnOff(host.m_bVisual),
                 OnOff(host.m_bAudio), OnOff(host.m_bEmail));
    if (!host.m_strEmailAddr.empty())
        std::fprintf(out, " (to %s)", Printable(host.m_strEmailAddr).c_str());
    if (host.m_bWebhook != 0)
        std::fprintf(out, ", webhook on");
    if (host.m_bProgram != 0)
        std::fprintf(out, ", program on");
    std::fprintf(out, "\n");
    // Only a nonzero value prints this line.
    if (host.m_bHostDown != 0)
        std::fprintf(out, "     Host down: notified\n");
    if (!host.m_strParent.empty())
        std::fprintf(out, "     Parent host: %s\n", Printable(host.m_strParent).c_str());
    PrintMaintenance(host, out);
}

} // namespace

int RunListCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err)
{
    // Exactly one non-empty argument is accepted; anything else is a usage error, exit 2.
    if (arguments.size() != 1 || arguments[0].empty()) {
        std::fprintf(err, "Usage: talvane --list SESSION.tvf\n");
        return 2;
    }
    const std::string& path = arguments[0];
    std::string text;
    // 0 means read; -2 means the file cannot be opened; any other value is a read error or a file
    // over kMaxSessionFileBytes.
    switch (ReadSessionFile(path, text)) {
    case 0:
        break;
    case -2:
        std::fprintf(err, "talvane: cannot open '%s'\n", Printable(path).c_str());
        return 1;
    default:
        std::fprintf(err, "talvane: cannot read '%s' (read error, or larger than %zu bytes)\n",
                     Printable(path).c_str(), kMaxSessionFileBytes);
        return 1;
    }

    SessionFileData data;
    // On failure the text is parsed again with CXmlDocument only to get the parser's error text.
    // When that is empty, the message says "(no SESSION element)" instead.
    if (ReadSessionText(text, data) != kSessionReadOk) {
        CXmlDocument doc;
        doc.Parse(text);
        const std::string& reason = doc.GetErrorText();
        std::fprintf(err, "talvane: '%s' is not a session file%s%s\n", Printable(path).c_str(),
                     reason.empty() ? " (no SESSION element)" : ": ", Printable(reason).c_str());
        return 1;
    }
    // The newer-version text may span lines; its newlines become blanks so the error stays on one
    // line of standard error.
    if (data.m_nVersion > kSessionVersion) {
        std::string message(kTextNewerVersion);
        for (char& c : message) {
            if (c == '\n')
                c = ' ';
        }
        std::fprintf(err, "talvane: '%s': %s\n", Printable(path).c_str(), message.c_str());
        return 1;
    }

    std::fprintf(out, "Session: %s\n", Printable(path).c_str());
    PrintRules(data, out);
    std::fprintf(out, "Hosts: %zu\n", data.m_aHosts.size());
    std::size_t number = 0;
    for (const SessionFileHost& host : data.m_aHosts)
        PrintHost(data, host, ++number, out);

    // The listing is already printed in full; a partial read only adds the loss description on
    // standard error and turns the exit code into 3.
    if (data.m_bIncomplete) {
        std::fprintf(err, "talvane: %s Only what was read is listed.\n",
                     Printable(DescribeSessionReadLoss(data, path)).c_str());
        return 3;
    }
    return 0;
}
