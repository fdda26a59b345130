/*
 * Keeps every stored program setting in one table of rows (key, value name, member pointer into
 * AppSettingsData, kind, default, range, description) and drives defaults, reading, writing, range
 * checks and name lookup from it. CAppSettings holds one AppSettingsData behind a mutex: Load
 * reads each key into a fresh copy and swaps it in, and Save writes a snapshot and reports the
 * first failing step. File association and starting with the desktop come from desktop
 * integration, not from stored values. Separate helpers read and write the Info key's last
 * session, version and update-check time. A second table makes window values known to lookups.
 */
#include "persist/appsettings.h"

#include "alerts/notify.h"
#include "alerts/webhook.h"
#include "engine/history.h"
#include "platform/registry/desktopintegration.h"
#include "platform/registry/registrykey.h"
#include "platform/version.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <variant>

namespace {

using D = AppSettingsData;

// Rows of the table below, one maker per kind.
constexpr SettingDescription Flag(const char* key, const char* name, NumberSetting field,
                                  std::uint32_t value, const char* description)
{
    // A flag gets a 0..1 range and no text default; its field is a number member like any other.
    return {key, name, field, SettingKind::Flag, value, "", SettingRange{0, 1}, description};
}

constexpr SettingDescription Number(const char* key, const char* name, NumberSetting field,
                                    std::uint32_t value, const char* description)
{
    // Without a range, SettingRangeOf gives nullopt for this row and ClampToRange leaves any value
    // as it is.
    return {key, name, field, SettingKind::Number, value, "", std::nullopt, description};
}

constexpr SettingDescription Number(const char* key, const char* name, NumberSetting field,
                                    std::uint32_t value, std::int64_t low, std::int64_t high,
                                    const char* description)
{
    // The low and high bounds become the row's SettingRange, which SettingRangeOf and ClampToRange
    // hand out.
    return {key, name, field, SettingKind::Number, value, "", SettingRange{low, high}, description};
}

constexpr SettingDescription Signed(const char* key, const char* name, SignedSetting field,
                                    std::int32_t value, std::int64_t low, std::int64_t high,
                                    const char* description)
{
    // A signed field is stored as the bit pattern of a DWORD, as ReadKey and WriteKey show; the
    // range bounds its meaning, as -1..1 does for ThreadPriority.
    return {key,        name, field, SettingKind::SignedNumber, value, "", SettingRange{low, high},
            description};
}

constexpr SettingDescription Text(const char* key, const char* name, TextSetting field,
                                  const char* value, const char* description)
{
    // A text row keeps its default in textDefault; FindKnownSetting reports that text as the
    // default.
    return {key, name, field, SettingKind::Text, 0, value, std::nullopt, description};
}

constexpr SettingDescription Secret(const char* key, const char* name, TextSetting field,
                                    const char* description)
{
    // A secret is read and written like text through its TextSetting field, but its default is
    // empty and FindKnownSetting gives no default text for it.
    return {key, name, field, SettingKind::Secret, 0, "", std::nullopt, description};
}

// Lines are separated with CRLF; the #...# tags are part of the stored default text.
constexpr const char* kDefaultTTSText =
    "Attention!\r\n\r\n#RESOURCETYPE# triggered on #HOSTNAME#, IP #HOSTIP#.\r\nCurrent value "
    "is #CURRENTVALUE#.\r\nAverage value is #AVERAGEVALUE#.\r\nRule is #RULE#.";
constexpr const char* kDefaultEmailBody =
    "Triggered at #TRIGGERDATE# (#TRIGGERTIME#)\r\nConnected at #CONNECTDATE# "
    "(#CONNECTTIME#)\r\n\r\nResource: #RESOURCENAME# (#RESOURCETYPE# index "
    "#RESOURCEINDEX#)\r\nCurrent Value: #CURRENTVALUE#\r\nAverage Value: "
    "#AVERAGEVALUE#\r\n\r\nRule: #RULE#";

// Seconds in a day, used as the upper bound of several second counts below.
constexpr std::uint32_t kDay = 86400;

// Every stored value in store order: keys in page order, values in the
// order of their page's table. Flags take 0 or 1 through `talvane --config`,
// though any stored number is kept. This system has no per-user mail
// account to take the SMTP server from: it defaults to this computer.
constexpr SettingDescription kRows[] = {
    Flag(kKeyApplication, "BalloonTips", &D::m_bBalloonTips, 1,
         "Balloon tips on connection errors."),
    Flag(kKeyApplication, "CheckUpdates", &D::m_bCheckUpdates, 1, "Check for updates once a week."),
    Flag(kKeyApplication, "MinimizeTray", &D::m_bMinimizeTray, 1,
         "Minimizing hides the main window in the notification area."),
    Number(kKeyApplication, "TooltipDelay", &D::m_nTooltipDelay, 500, 0, 60000,
           "Milliseconds before a tooltip shows."),
    Flag(kKeyApplication, "GridLines", &D::m_bGridLines, 0, "Grid lines in the lists."),
    Flag(kKeyApplication, "WindowAlpha", &D::m_bWindowAlpha, 0,
         "Windows are transparent while they are moved."),
    Flag(kKeyApplication, "XbtnQuit", &D::m_bXbtnQuit, 1,
         "The main window's close button quits the program."),

    Flag(kKeyHosts, "ConnectAdd", &D::m_bConnectAdd, 1, "Connect to a host when it is added."),
    Flag(kKeyHosts, "ConnectOpen", &D::m_bConnectOpen, 0,
         "Connect to every host when a session is opened."),
    Flag(kKeyHosts, "DisableProcesses", &D::m_bDisableProcesses, 0,
         "Hide the processes list (no process table is read)."),
    Flag(kKeyHosts, "ReconnectFail", &D::m_bReconnectFail, 1,
         "Reconnect to a host whose connection failed."),
    Flag(kKeyHosts, "ShowIP", &D::m_bShowIP, 0, "Show IP addresses instead of host names."),

    Number(kKeyLogging, "LoggingType", &D::m_nLoggingType, 0, 0, 1,
           "Event log: 0 off, 1 to an ODBC data source."),
    Text(kKeyLogging, "LoggingDsn", &D::m_strLoggingDsn, "", "ODBC data source of the event log."),
    Number(kKeyLogging, "LoggingDisconnect", &D::m_nLoggingDisconnect, 60, 0, kDay,
           "Seconds the event log's data source may be away before you are told."),

    Number(kKeyReport, "ReportType", &D::m_nReportType, 0, 0, 1,
           "Host reports: 0 off, 1 to an ODBC data source."),
    Text(kKeyReport, "ReportDsn", &D::m_strReportDsn, "", "ODBC data source of the host reports."),
    Number(kKeyReport, "ReportDisconnect", &D::m_nReportDisconnect, 60, 0, kDay,
           "Seconds the report's data source may be away before you are told."),
    Number(kKeyReport, "ReportInterval", &D::m_nReportInterval, 60, 0, kDay,
           "Seconds between two host reports."),

    Flag(kKeyNotification, "StopNotifications", &D::m_bStopNotifications, 1,
         "Stop notifying after StopNotificationsValue notifications."),
    Number(kKeyNotification, "StopNotificationsValue", &D::m_nStopNotificationsValue, 5, 1, 999,
           "Notifications sent before they stop."),
    Flag(kKeyNotification, "DisableNotifications", &D::m_bDisableNotifications, 0,
         "No notifications daily between the two times below."),
    Number(kKeyNotification, "DisableNotificationsFrom", &D::m_tDisableNotificationsFrom, 57600,
           "Start of the quiet time: seconds since 1970 of which the local hour and minute count."),
    Number(kKeyNotification, "DisableNotificationsTo", &D::m_tDisableNotificationsTo, 28800,
           "End of the quiet time, as above."),
    Number(kKeyNotification, "NoDataSeconds", &D::m_nNoDataSeconds, 60, 0, kDay,
           "Seconds without data after which a host counts as unreachable; 0: only when its "
           "connection fails."),

    Number(kKeyAudio, "AudioType", &D::m_nAudioType, AT_PCSPEAKER, AT_WAVFILE, AT_SPEECH,
           "Sound of a notification: 0 WAV file, 1 PC speaker, 2 spoken text."),
    Text(kKeyAudio, "WavFile", &D::m_strWavFile, "", "WAV file played."),
    Number(kKeyAudio, "PCSpeakerDuration", &D::m_nPCSpeakerDuration, 15, 0, 3600,
           "Seconds the PC speaker sounds."),
    Text(kKeyAudio, "TTSText", &D::m_strTTSText, kDefaultTTSText, "Text spoken, with tags."),
    Text(kKeyAudio, "RecoveryTTSText", &D::m_strRecoveryTTSText, kDefaultRecoveryTTSText,
         "Text spoken at a recovery, with tags."),

    Flag(kKeyVisual, "DialogBox", &D::m_bDialogBox, 1, "Show a dialog box."),
    Flag(kKeyVisual, "DisplayBalloon", &D::m_bDisplayBalloon, 1, "Show a balloon tip."),
    Flag(kKeyVisual, "FlashTray", &D::m_bFlashTray, 1, "Flash the notification-area icon."),

    Text(kKeyEmail, "SMTPServer", &D::m_strSMTPServer, "localhost",
         "SMTP server: host name or address."),
    Number(kKeyEmail, "SMTPPort", &D::m_nSMTPPort, 25, 1, 65535, "SMTP server port."),
    Text(kKeyEmail, "EmailSubject", &D::m_strEmailSubject,
         "Triggered event on #HOSTNAME# (#HOSTIP#)", "Subject of a notification mail, with tags."),
    Text(kKeyEmail, "EmailBody", &D::m_strEmailBody, kDefaultEmailBody,
         "Text of a notification mail, with tags."),
    Number(kKeyEmail, "SMTPSecurity", &D::m_nSMTPSecurity, SMTP_SECURITY_NONE, SMTP_SECURITY_NONE,
           SMTP_SECURITY_TLS, "Connection security: 0 none, 1 STARTTLS, 2 TLS."),
    Text(kKeyEmail, "SMTPUser", &D::m_strSMTPUser, "", "SMTP user name; empty: no authentication."),
    Secret(kKeyEmail, "SMTPPassword", &D::m_strSMTPPassword, "SMTP password; never printed."),
    Text(kKeyEmail, "SMTPCAFile", &D::m_strSMTPCAFile, "",
         "CA certificate file trusted besides the system's."),
    Text(kKeyEmail, "RecoverySubject", &D::m_strRecoverySubject, kDefaultRecoverySubject,
         "Subject of a recovery mail, with tags."),
    Text(kKeyEmail, "RecoveryBody", &D::m_strRecoveryBody, kDefaultRecoveryBody,
         "Text of a recovery mail, with tags."),

    Secret(kKeyWebhook, "Url", &D::m_strWebhookUrl,
           "Webhook URL; it carries the receiver's token, so it is never printed."),
    Number(kKeyWebhook, "Template", &D::m_nWebhookTemplate, WT_GENERIC, WT_GENERIC, WT_COUNT - 1,
           "Body: 0 generic JSON, 1 Slack, 2 Teams, 3 ntfy, 4 Gotify, 5 CustomTemplate."),
    Text(kKeyWebhook, "CustomTemplate", &D::m_strWebhookCustomTemplate, "",
         "Body template of choice 5, with tags."),
    Text(kKeyWebhook, "CAFile", &D::m_strWebhookCAFile, "",
         "CA certificate file trusted instead of the system's."),
    Number(kKeyWebhook, "Timeout", &D::m_nWebhookTimeout, 10000, 100, 300000,
           "Milliseconds one attempt may take."),
    Number(kKeyWebhook, "RetryDelay", &D::m_nWebhookRetryDelay, 2000, 1, 600000,
           "Milliseconds before the first retry; doubles with each retry."),

    Text(kKeyProgram, "Command", &D::m_strProgramCommand, "",
         "Program run at a notification, with tags; empty: none."),
    Number(kKeyProgram, "Timeout", &D::m_nProgramTimeout, 60, 1, kDay,
           "Seconds after which the program is stopped."),

    Number(kKeyAdvanced, "LoggingLevel", &D::m_nLoggingLevel, LOG_INFO,
           "Level of the host logs: 0 error, 1 warning, 2 info, 3 and above debug."),
    Signed(kKeyAdvanced, "ThreadPriority", &D::m_nThreadPriority, 0, -1, 1,
           "Priority of the worker threads: -1 low, 0 normal, 1 high."),
    Number(kKeyAdvanced, "QueryInterval", &D::m_nQueryInterval, 1, 1, 3600,
           "Seconds between two samples of a host."),
    Number(kKeyAdvanced, "HistorySeconds", &D::m_nHistorySeconds, 900, 1,
           history::kMaxHistorySeconds, "1-second samples each host keeps in memory."),
    Number(kKeyAdvanced, "HistoryMinutes", &D::m_nHistoryMinutes, 1440, 1,
           history::kMaxHistoryMinutes,
           "1-minute minimum, average and maximum each host keeps in memory."),
    Flag(kKeyAdvanced, "ScanNetworkHosts", &D::m_bScanNetworkHosts, 0,
         "Scan the network in the background for new hosts."),
    Flag(kKeyAdvanced, "IgnoreMinorErrors", &D::m_bIgnoreMinorErrors, 1,
         "Minor counter errors count as success."),
    Flag(kKeyAdvanced, "CustomHostCmd", &D::m_bCustomHostCmd, 0,
         "Add the custom command to the host menu."),
    Text(kKeyAdvanced, "CustomHostCmdName", &D::m_strCustomHostCmdName, "Custom Command...",
         "Menu text of the custom command."),
    Text(kKeyAdvanced, "CustomHostCmdRun", &D::m_strCustomHostCmdRun,
         "<yourprogram> #HOSTIP# <switches>",
         "Command line of the custom command, with #HOSTNAME#, #HOSTIP#, #USERNAME#."),
    Text(kKeyAdvanced, "RemoteDesktopCmd", &D::m_strRemoteDesktopCmd, "xfreerdp /v:#HOSTNAME#",
         "Command line of Remote Desktop."),
    Text(kKeyAdvanced, "EventViewerCmd", &D::m_strEventViewerCmd,
         "xdg-open https://#HOSTIP#:9090/system/logs", "Command line of Event Viewer."),
    Text(kKeyAdvanced, "ComputerManagementCmd", &D::m_strComputerManagementCmd,
         "xdg-open https://#HOSTIP#:9090/system", "Command line of Computer Management."),
    Text(kKeyAdvanced, "ServicesCmd", &D::m_strServicesCmd,
         "xdg-open https://#HOSTIP#:9090/system/services", "Command line of Services."),
    Text(kKeyAdvanced, "SharedFoldersCmd", &D::m_strSharedFoldersCmd, "xdg-open smb://#HOSTIP#/",
         "Command line of Shared Folders."),

    Text(kKeySnmp, "Community", &D::m_strSnmpCommunity, "public",
         "SNMP v2c community of hosts without a login."),
    Number(kKeySnmp, "Port", &D::m_nSnmpPort, 161, 1, 65535, "SNMP agent port."),
    Number(kKeySnmp, "Timeout", &D::m_nSnmpTimeout, 1000, 1, 600000,
           "Milliseconds one SNMP request may take."),
    Number(kKeySnmp, "Retries", &D::m_nSnmpRetries, 1, 0, 100, "Retries of an SNMP request."),

    Text(kKeyOnline, "Scheme", &D::m_strOnlineScheme, "https",
         "http or https; HTTPS certificates are always verified."),
    Text(kKeyOnline, "Host", &D::m_strOnlineHost, "www.vondrake.example",
         "name[:port] of the update, feedback and support server."),
    Text(kKeyOnline, "Root", &D::m_strOnlineRoot, "", "Path prefix of the site on that server."),
    Text(kKeyOnline, "CAFile", &D::m_strOnlineCAFile, "",
         "CA certificate file trusted instead of the system's."),
    Number(kKeyOnline, "Timeout", &D::m_nOnlineTimeout, 10000, 100, 120000,
           "Milliseconds to wait for a connection."),

    Flag(kKeyMetrics, "Enabled", &D::m_bMetricsEnabled, 0,
         "Serve the hosts' values to a Prometheus server."),
    Text(kKeyMetrics, "Listen", &D::m_strMetricsListen, "127.0.0.1:9977",
         "Address and port of the metrics endpoint: host:port or [v6]:port."),
    Text(kKeyMetrics, "CertFile", &D::m_strMetricsCertFile, "",
         "Certificate file; with KeyFile the endpoint speaks HTTPS."),
    Text(kKeyMetrics, "KeyFile", &D::m_strMetricsKeyFile, "",
         "Private key file of the certificate."),
    Text(kKeyMetrics, "User", &D::m_strMetricsUser, "",
         "User of basic authentication; empty: none."),
    Text(kKeyMetrics, "PasswordHash", &D::m_strMetricsPasswordHash, "",
         "Hash of the basic-authentication password, never the password."),
};

// Keys other than Application, in the order they are read and written.
const char* const kOtherKeys[] = {
    kKeyHosts,   kKeyLogging, kKeyReport,   kKeyNotification, kKeyAudio,  kKeyVisual, kKeyEmail,
    kKeyWebhook, kKeyProgram, kKeyAdvanced, kKeySnmp,         kKeyOnline, kKeyMetrics};

// Applies the rows of one key to data. Each read gets the field's current value as its fallback;
// in a fresh AppSettingsData that value is the table default.
void ReadKey(const char* keyName, AppSettingsData& data)
{
    platform::CRegistryKey key;
    // Open-only: reading never creates anything.
    key.Open(ProgramKeyPath(keyName));
    for (const SettingDescription& row : kRows) {
        // Every row is scanned for each key, and rows of other keys are skipped by comparing the
        // key strings.
        if (std::string_view(row.key) != keyName)
            continue;
        // row.field is a variant of member pointers, and number points at the row's pointer, so
        // data.**number means data.*(*number), the member itself.
        if (const auto* number = std::get_if<NumberSetting>(&row.field)) {
            data.** number = key.ReadDword(row.name, data.**number);
        } else if (const auto* signedNumber = std::get_if<SignedSetting>(&row.field)) {
            // The signed value travels as its unsigned bit pattern: -1 is passed as 4294967295,
            // and a stored 4294967295 comes back as -1.
            data.** signedNumber = static_cast<std::int32_t>(
                key.ReadDword(row.name, static_cast<std::uint32_t>(data.**signedNumber)));
        } else if (const auto* text = std::get_if<TextSetting>(&row.field)) {
            data.** text = key.ReadString(row.name, data.**text);
        }
    }
}

// Create opens the key or makes it. Close decides the outcome; the results of the single writes
// are not looked at.
bool WriteKey(const char* keyName, const AppSettingsData& data)
{
    platform::CRegistryKey key;
    if (key.Create(ProgramKeyPath(keyName)) != platform::RS_SUCCESS)
        return false;
    for (const SettingDescription& row : kRows) {
        if (std::string_view(row.key) != keyName)
            continue;
        if (const auto* number = std::get_if<NumberSetting>(&row.field))
            key.WriteDword(row.name, data.**number);
        else if (const auto* signedNumber = std::get_if<SignedSetting>(&row.field))
            key.WriteDword(row.name, static_cast<std::uint32_t>(data.**signedNumber));
        else if (const auto* text = std::get_if<TextSetting>(&row.field))
            key.WriteString(row.name, data.**text);
    }
    return key.Close() == platform::RS_SUCCESS;
}

// Compares byte by byte after tolower. The sizes are checked first, and the cast to unsigned char
// keeps bytes above 127 from reaching tolower as negative values.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Describes values kept outside kRows (window placement, Add Host and Info values) that lookups
// still have to recognise.
struct WindowValue {
    const char* key; // nullptr: below any key
    const char* name;
    SettingKind kind;
    const char* defaultText; // nullptr: computed when read
};

// None of these rows has a member in AppSettingsData, so Load and Save never touch them; in this
// file only FindKnownSetting reads this table.
const WindowValue kWindowValues[] = {
    {nullptr, "HorizPos", SettingKind::SignedNumber, "0"},
    {nullptr, "VertPos", SettingKind::SignedNumber, "0"},
    {nullptr, "HorizSize", SettingKind::SignedNumber, "0"},
    {nullptr, "VertSize", SettingKind::SignedNumber, "0"},
    {nullptr, "DateTimeFrom", SettingKind::Number, nullptr},
    {nullptr, "ColumnWidth", SettingKind::Text, ""},
    {"Settings\\Add Host", "VerifyConnection", SettingKind::Number, "0"},
    {"Settings\\Add Host", "Login", SettingKind::Number, "0"},
    {"Settings\\Add Host", "UserName", SettingKind::Text, ""},
    {kKeyInfo, "LastSession", SettingKind::Text, ""},
    {kKeyInfo, "Version", SettingKind::Text, "0"},
    {kKeyInfo, "LastUpdateCheck", SettingKind::Number, "0"},
};

// Opens the key without creating it, as ReadKey does, with defaultValue as the fallback.
std::string ReadInfoString(const char* name, const std::string& defaultValue)
{
    platform::CRegistryKey key;
    key.Open(ProgramKeyPath(kKeyInfo));
    return key.ReadString(name, defaultValue);
}

// text chooses the value type: a string when it is given, else number as a DWORD.
bool WriteInfo(const char* name, const std::string* text, std::uint32_t number)
{
    platform::CRegistryKey key;
    if (key.Create(ProgramKeyPath(kKeyInfo)) != platform::RS_SUCCESS)
        return false;
    if (text)
        key.WriteString(name, *text);
    else
        key.WriteDword(name, number);
    return key.Close() == platform::RS_SUCCESS;
}

} // namespace

// Builds Software\<company>\<product> and appends subKey after a backslash; an empty subKey names
// the program's root key itself.
std::string ProgramKeyPath(const std::string& subKey)
{
    std::string path = std::string("Software\\") + kCompanyName + "\\" + kProductName;
    if (!subKey.empty())
        path += "\\" + subKey;
    return path;
}

// Starts every field at its table default, so a fresh object holds the full default configuration
// that ReadKey's fallbacks come from.
AppSettingsData::AppSettingsData()
{
    for (const SettingDescription& row : kRows) {
        if (const auto* number = std::get_if<NumberSetting>(&row.field))
            this->** number = static_cast<std::uint32_t>(row.numberDefault);
        else if (const auto* signedNumber = std::get_if<SignedSetting>(&row.field))
            this->** signedNumber = static_cast<std::int32_t>(row.numberDefault);
        else if (const auto* text = std::get_if<TextSetting>(&row.field))
            this->** text = row.textDefault;
    }
}

// An empty path is stored as well, and it makes GetProgramPath fall back to the platform's path.
void CAppSettings::SetProgramPath(const std::string& path)
{
    std::lock_guard lock(m_lock);
    m_strProgramPath = path;
}

// The lock covers only the member; platform::ProgramPath runs after the lock is released.
std::string CAppSettings::GetProgramPath() const
{
    {
        std::lock_guard lock(m_lock);
        if (!m_strProgramPath.empty())
            return m_strProgramPath;
    }
    return platform::ProgramPath();
}

// Everything is read into a local copy and stored with one Set, so Get never returns a half-loaded
// state.
void CAppSettings::Load()
{
    AppSettingsData data;
    const std::string program = GetProgramPath();
    // The Application key is read first; the two desktop flags then replace whatever it held with
    // the system's current state.
    ReadKey(kKeyApplication, data);
    data.m_bAssociateFiles = platform::IsFileAssociationSet(program);
    data.m_bStartWithDesktop = platform::IsStartWithDesktopSet(program);
    for (const char* key : kOtherKeys) {
        // The SMTP defaults would come from the user's system mail account
        // here; this system keeps none, so the built-in defaults stand.
        ReadKey(key, data);
    }
    Set(data);
}

// Returns 0, or the code of the first failing step: -1 Application key, -2 file association, -3
// start with desktop, -4 any other key. A failure does not stop the later steps; when both the
// association and the Email key fail, the result is -2.
int CAppSettings::Save()
{
    // A snapshot, so the writes run without holding the lock.
    const AppSettingsData data = Get();
    const std::string program = GetProgramPath();
    int result = 0;
    const auto fail = [&result](int code) {
        if (result == 0)
            result = code;
    };

    if (!WriteKey(kKeyApplication, data))
        fail(-1);
    // The association is changed only when it differs from the system's state, while start with
    // desktop is set or cleared on every save.
    if (data.m_bAssociateFiles != platform::IsFileAssociationSet(program)) {
        const bool done = data.m_bAssociateFiles ? platform::SetFileAssociation(program)
                                                 : platform::ClearFileAssociation();
        if (!done)
            fail(-2);
    }
    const bool started = data.m_bStartWithDesktop ? platform::SetStartWithDesktop(program)
                                                  : platform::ClearStartWithDesktop();
    if (!started)
        fail(-3);
    for (const char* key : kOtherKeys) {
        if (!WriteKey(key, data))
            fail(-4);
    }
    return result;
}

// Returns a copy made under the lock.
AppSettingsData CAppSettings::Get() const
{
    std::lock_guard lock(m_lock);
    return m_data;
}

void CAppSettings::Set(const AppSettingsData& data)
{
    std::lock_guard lock(m_lock);
    m_data = data;
}

// A function-local static: it is built once, on first use, even when several threads call at the
// same time.
CAppSettings& AppSettings()
{
    static CAppSettings settings;
    return settings;
}

// Returns the whole table in store order.
std::span<const SettingDescription> SettingDescriptions()
{
    return kRows;
}

// Finds the row by its member pointer. A row without a range and a field that is not in the table
// both give nullopt.
std::optional<SettingRange> SettingRangeOf(NumberSetting field)
{
    for (const SettingDescription& row : kRows) {
        if (const auto* number = std::get_if<NumberSetting>(&row.field); number && *number == field)
            return row.range;
    }
    return std::nullopt;
}

// Unranged and unknown fields pass through unchanged; otherwise the row's SettingRange::Clamp
// decides the value.
std::uint32_t ClampToRange(NumberSetting field, std::uint32_t value)
{
    const std::optional<SettingRange> range = SettingRangeOf(field);
    return range ? range->Clamp(value) : value;
}

// Matches key and name regardless of case and returns the table's own spelling. The default text
// is the number in decimal for number kinds, the text itself for Text, and nothing for Secret.
std::optional<SettingInfo> FindKnownSetting(const std::string& key, const std::string& name)
{
    for (const SettingDescription& row : kRows) {
        if (!EqualNoCase(row.key, key) || !EqualNoCase(row.name, name))
            continue;
        SettingInfo info{row.key, row.name, row.kind, std::nullopt, row.range};
        if (IsNumberKind(row.kind))
            info.defaultText = std::to_string(row.numberDefault);
        else if (row.kind == SettingKind::Text)
            info.defaultText = row.textDefault;
        return info;
    }
    // Reached only when no row of kRows matched.
    for (const WindowValue& value : kWindowValues) {
        // A window value with a null key matches under whatever key is asked for.
        if ((value.key && !EqualNoCase(value.key, key)) || !EqualNoCase(value.name, name))
            continue;
        // For such a value the caller's key is returned; window values carry no range.
        SettingInfo info{value.key ? value.key : key, value.name, value.kind, std::nullopt,
                         std::nullopt};
        // DateTimeFrom gets no default text.
        if (value.defaultText)
            info.defaultText = value.defaultText;
        return info;
    }
    return std::nullopt;
}

std::string ReadLastSession()
{
    // Gives an empty string as the fallback when no session is stored.
    return ReadInfoString("LastSession", "");
}

bool WriteLastSession(const std::string& path)
{
    return WriteInfo("LastSession", &path, 0);
}

std::string ReadLastVersion()
{
    return ReadInfoString("Version", "0");
}

bool WriteLastVersion(const std::string& version)
{
    return WriteInfo("Version", &version, 0);
}

// Reads a DWORD directly, with 0 as the fallback.
std::uint32_t ReadLastUpdateCheck()
{
    platform::CRegistryKey key;
    key.Open(ProgramKeyPath(kKeyInfo));
    return key.ReadDword("LastUpdateCheck", 0);
}

bool WriteLastUpdateCheck(std::uint32_t time)
{
    // Passing nullptr as text makes WriteInfo store time as a DWORD.
    return WriteInfo("LastUpdateCheck", nullptr, time);
}
