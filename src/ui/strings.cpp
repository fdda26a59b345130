/*
 * Maps resource numbers to fixed English texts and builds display strings from them. Table holds
 * every text in one function-local static map, built on first use. LoadString looks a number up
 * there, and Str turns the result into a UTF-8 QString. The StrArg overloads turn their integers
 * or text into strings and hand them, with the looked-up format, to Fill. Fill substitutes only %s
 * and %d, in order, and copies any directive without a matching argument as it stands. An unknown
 * number yields an empty text at every level.
 */
#include "ui/strings.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace ui {

namespace {

// Returns the one map that all lookups share. Entries may appear in any order because lookup is by
// key; if a key were listed twice, the initializer-list insertion would keep the first text and
// ignore the rest. The values point at string literals, so every pointer handed out stays valid
// for the whole run.
const std::unordered_map<unsigned, const char*>& Table()
{
    // A function-local static is initialised once, on the first call, and C++ makes that
    // initialisation thread-safe, so the first lookup may come from any thread.
    static const std::unordered_map<unsigned, const char*> table = {
        {103, "Failed to open '%s'. Please check your installation."},
        {104, "Are you sure you want to remove the selected hosts?"},
        {57344, "Talvane"},
        {57345, "Connecting to host..."},
        {57346, "The user name and password cannot be empty."},
        {57347, "The host name cannot be empty."},
        {57348, "Failed to connect to host."},
        {57349, "Failed to verify connection. Do you still want to add this host?"},
        {57460, "Failed to verify connection. Do you still want to keep these changes?"},
        {57461, "The session file keeps this password only obfuscated, not encrypted: anyone "
                "who can read the file can recover it."},
        {57462, "The password is kept in the system keyring; the session file holds only a "
                "reference to it."},
        {57463, "The password could not be stored in the system keyring: %s."},
        {57464, "The system keyring cannot be used: %s."},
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
        {57368, "Failed to execute '%s' for remote desktop connection."},
        {57369, "Failed to view remote event log for host '%s'."},
        {57375, "Failed to open remote computer management for host '%s'."},
        {57376, "Failed to open remote service management for host '%s'."},
        {57377, "Failed to open remote shared folder management for host '%s'."},
        {57397, "Failed to execute custom command '%s'."},
        {57399, "Resolving IP address for host..."},
        {57400, "Failed to resolve IP address for host '%s'."},
        {57408, "Retrying in %d seconds."},
        {57422, "This domain is currently being searched and cannot be added."},
        {57423, "You must activate at least one notification for your active triggers."},
        {57396,
         "You have chosen debug level as your default logging level.\nThis means that a lot of "
         "data will be written to your application log.\nThis level should only be used when "
         "trying to solve a specific problem.\n\nAre you sure you want to continue?"},
        {57401, "The interval time for disabling notifications is invalid. The from and to times "
                "cannot be equal."},
        {57402, "You must supply a WAV file for audio notification."},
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
        {1251, "Keep the password in the system keyring of your desktop session (the Secret "
               "Service) instead of the session file, which then holds only a reference to it. "
               "The password is read from the keyring when the host connects."},
        {1150, "The host whose triggers and notifications are copied."},
        {1151, "Where the host's values come from: this computer's own counters, or the "
               "host's SNMP agent."},
        // Tooltips of the Settings pages.
        {1039, "Set the delay in ms before tooltips are displayed. Tooltips contain instant help "
               "when mouse cursor is over a dialog control. This text is an example of a tooltip."},
        {1117, "Open session files (.tvf) with this program when they are opened from the "
               "desktop."},
        {1104, "Start this program hidden in the notification area when you log on."},
        {1113, "Look for a newer version of this program once a week."},
        {1126, "Show a balloon tip at the notification-area icon when an error occurs."},
        {1116, "Draw grid lines between the rows and columns of the lists."},
        {1111, "Make windows half transparent while they are moved."},
        {1114, "Quit the program with the window's close button instead of hiding it in the "
               "notification area."},
        {1105, "Connect to every host of a session file when it is opened."},
        {1118, "Connect to a host as soon as it is added to the host list."},
        {1119, "Connect again to a host whose connection failed."},
        {1115, "Show the IP addresses of the hosts in the host list."},
        {1106, "Hide the processes list and stop collecting the processes of the selected host."},
        {1241, "Community of the SNMP agents of hosts without an administrator login."},
        {1242, "UDP port of the SNMP agents."},
        {1243, "Time to wait for an SNMP agent's answer, in milliseconds."},
        {1244, "How often an unanswered SNMP request is sent again."},
        {1193, "Do not log events to a data source."},
        {1194, "Log events to the ODBC data source chosen below."},
        {1195, "The ODBC data source that receives the events."},
        {1196, "Open the administrator of the ODBC data sources."},
        {1197, "How long the data source may stay unreachable before you are told."},
        {1178, "Do not write reports to a data source."},
        {1179, "Write reports to the ODBC data source chosen below."},
        {1198, "The ODBC data source that receives the reports."},
        {1005, "Open the administrator of the ODBC data sources."},
        {1122, "Seconds between two report entries of a host."},
        {1187, "How long the data source may stay unreachable before you are told."},
        {1018, "Stop a host's notifications after they were sent a number of times."},
        {1042, "Number of times notifications are sent before they stop (1 to 999)."},
        {1029, "Send no notifications during a time of the day."},
        {1169, "Start of the time without notifications."},
        {1171, "End of the time without notifications."},
        {1161, "Play a WAV file when a trigger fires."},
        {1163, "Sound the PC speaker when a trigger fires."},
        {1162, "Speak a text when a trigger fires."},
        {1120, "The WAV file to play."},
        {1002, "Choose the WAV file to play."},
        {1164, "Seconds the PC speaker sounds."},
        {1040, "The text to speak; tags such as #HOSTNAME# are replaced by their values."},
        {1157, "Show a balloon tip at the notification-area icon when a trigger fires."},
        {1159, "Flash the notification-area icon when a trigger fires."},
        {1158, "Show a window with the message when a trigger fires."},
        {1107, "Name or address of the mail server that sends the email notifications."},
        {1108, "Port of the mail server."},
        {1245, "How the connection to the mail server is secured."},
        {1246, "User name for the mail server; leave empty when it needs no login."},
        {1247, "Password for the mail server."},
        {1248, "Certificate file the mail server's certificate is checked against; empty: the "
               "system's certificates."},
        {1109, "Subject of the email notifications; tags such as #HOSTNAME# are replaced by their "
               "values."},
        {1110, "Text of the email notifications; tags such as #HOSTNAME# are replaced by their "
               "values."},
        {1028, "Events of this level and more important ones are written to the host logs."},
        {1030, "Priority of the threads that query the hosts."},
        {1199, "Seconds between two queries of a host (1 to 3600)."},
        {1201, "Look for new hosts on the network in the background."},
        {1202, "Do not report errors of single values while a host is connected."},
        {1203, "Add your own command to the host list's context menu."},
        {1200, "Text of the custom command in the context menu."},
        {1204, "Command line of the custom command; #HOSTIP# is replaced by the host's address."},
        // Tooltips of the activity log.
        {1170, "Events of this level and more important ones are shown."},
        {1167, "The host's recent events. Click a column header to sort."},
        {1230, "Save the shown events as a text file."},
    };
    return table;
}

// Fills %s / %d directives in order with the given texts; "%%" gives '%'.
QString Fill(const char* format, const std::vector<std::string>& args)
{
    // Built as UTF-8 bytes: format and arguments are copied byte for byte, and the whole is
    // decoded only at the end.
    std::string out;
    // Index of the next unused argument; each %s or %d takes one, in the order they appear.
    // Example: "Monitoring %d of %d hosts" with {"3", "5"} gives "Monitoring 3 of 5 hosts".
    std::size_t next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // p[1] stays in bounds even for a '%' that ends the format, because it is then the
        // terminating '\0'. That '%' takes the last branch, and the loop ends on its next step.
        const char directive = p[1];
        if (directive == '%') {
            out += '%';
            // Skips the second '%' so that it is not read as the start of another directive.
            ++p;
        } else if ((directive == 's' || directive == 'd') && next < args.size()) {
            // Both %s and %d take the argument text unchanged, because the int overloads have
            // already turned numbers into decimal text. No width, precision or flags are read, so
            // "%5d" is copied as it stands.
            out += args[next++];
            ++p;
        } else {
            // Any other directive, or a %s or %d once the arguments are used up, keeps its '%'.
            // The loop copies the following character on its next step, so "%s" with no argument
            // stays "%s". Surplus arguments are ignored.
            out += '%';
        }
    }
    // fromStdString decodes the bytes as UTF-8.
    return QString::fromStdString(out);
}

} // namespace

// Returns "" for a number not in the table and never a null pointer, so callers pass the result
// straight to Fill or QString without a check.
const char* LoadString(unsigned id)
{
    const auto& table = Table();
    // find never adds an entry, unlike operator[], which keeps the shared map const.
    const auto it = table.find(id);
    return it == table.end() ? "" : it->second;
}

QString Str(unsigned id)
{
    // An unknown number gives an empty QString, because its text is "".
    return QString::fromUtf8(LoadString(id));
}

QString StrArg(unsigned id, int value)
{
    // std::to_string writes the value in decimal, with a leading '-' when it is negative. Example:
    // 57408 with 5 gives "Retrying in 5 seconds.".
    return Fill(LoadString(id), {std::to_string(value)});
}

QString StrArg(unsigned id, int first, int second)
{
    // The first integer fills the first directive and the second fills the next; with a format of
    // only one directive, the second is dropped.
    return Fill(LoadString(id), {std::to_string(first), std::to_string(second)});
}

QString StrArg(unsigned id, const std::string& text)
{
    // The text is inserted verbatim, so a '%' inside it is never read as a directive, because Fill
    // scans only the format. Example: 57352 with "a.tvf" gives "a.tvf is read only.".
    return Fill(LoadString(id), {text});
}

} // namespace ui
