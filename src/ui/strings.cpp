#include "ui/strings.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace ui {

namespace {

const std::unordered_map<unsigned, const char*>& Table()
{
    static const std::unordered_map<unsigned, const char*> table = {
        {103, "Failed to open '%s'. Please check your installation."},
        {104, "Are you sure you want to remove the selected hosts?"},
        {57344, "Talvane"},
        {57345, "Connecting to host..."},
        {57346, "The user name and password cannot be empty."},
        {57347, "The host name cannot be empty."},
        {57348, "Failed to connect to host."},
        {57349, "Failed to verify connection. Do you still want to add this host?"},
        {57350, "Are you sure you want to delete the selected rule?"},
        {57351, "This rule has already been defined. It cannot be added twice."},
        {57352, "%s is read only."},
        {57353, "%s already exists.\nDo you want to replace it?"},
        {57354, "Failed to save file."},
        {57355, "Failed to open file."},
        {57356, "This session file was created with a newer version of Talvane.\nDownload the new "
                "version to open it."},
        {57357, "Do you want files of type .TVF to be assigned to Talvane (recommended)?"},
        {57358, "This host is already in the host list."},
        {57359, "This rule is also being used by the following hosts:"},
        {57363, "Connection to host '%s' failed."},
        {57364, "Connection Failed"},
        {57365, "Failed to connect to SMTP server (%s:%d)."},
        {57366, "Failed to send email message through SMTP server (%s:%d)."},
        {57367, "Failed to disconnect from SMTP server (%s:%d)."},
        {57370, "You must enter a valid email address for email notification to work."},
        {57371, "Address Resolve Failed"},
        {57372, "Failed to resolve address for host '%s'."},
        {57373, "Failed To Connect"},
        {57374, "Failed to connect to host '%s'."},
        {57378, "Do you want to save the current session?"},
        {57379, "Click 'Add' below to add hosts."},
        {57380, "Retrieving information..."},
        {57381, "Finding computers on the network..."},
        {57385, "Retrieving log information from database..."},
        {57390, "There are no log entries between the specified dates."},
        {57391, "Monitoring %d of %d hosts"},
        {57399, "Resolving IP address for host..."},
        {57400, "Failed to resolve IP address for host '%s'."},
        {57408, "Retrying in %d seconds."},
        {57423, "You must activate at least one notification for your active triggers."},
        // Tooltips of the main window's controls.
        {1001, "The hosts of this session. Double-click a host to edit it; right-click for the "
               "host commands."},
        {1003, "Add a host to the session."},
        {1008, "Change the selected host's connection, triggers and notifications."},
        {1010, "Remove the selected hosts from the session."},
        {1035, "Start the averages of the selected host again from now."},
        {1041, "The processor whose values are shown."},
        {1043, "The processes of the selected host. Click a column header to sort."},
        {1046, "The network adapter whose values are shown."},
        {1048, "The disk drive whose values are shown."},
        {1049, "Show the average values since the averages were last reset instead of the "
               "current values."},
        {1054, "The process value shown in the processes list."},
        {1056, "The value shown for every host in the host list."},
        // Tooltips of the host editor.
        {1017, "Connect with the administrator login below instead of the community of the "
               "SNMP settings."},
        {1102, "Name or IP address of the host."},
        {1148, "Try to connect to the host before it is added."},
        {1150, "The host whose triggers and notifications are copied."},
        {1151, "Where the host's values come from: this computer's own counters, or the "
               "host's SNMP agent."},
    };
    return table;
}

// Fills %s / %d directives in order with the given texts; "%%" gives '%'.
QString Fill(const char* format, const std::vector<std::string>& args)
{
    std::string out;
    std::size_t next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char directive = p[1];
        if (directive == '%') {
            out += '%';
            ++p;
        } else if ((directive == 's' || directive == 'd') && next < args.size()) {
            out += args[next++];
            ++p;
        } else {
            out += '%';
        }
    }
    return QString::fromStdString(out);
}

} // namespace

const char* LoadString(unsigned id)
{
    const auto& table = Table();
    const auto it = table.find(id);
    return it == table.end() ? "" : it->second;
}

QString Str(unsigned id)
{
    return QString::fromUtf8(LoadString(id));
}

QString StrArg(unsigned id, int value)
{
    return Fill(LoadString(id), {std::to_string(value)});
}

QString StrArg(unsigned id, int first, int second)
{
    return Fill(LoadString(id), {std::to_string(first), std::to_string(second)});
}

QString StrArg(unsigned id, const std::string& text)
{
    return Fill(LoadString(id), {text});
}

} // namespace ui
