#pragma once

#include "engine/types.h"
#include "mail/smtpsecurity.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

// The program's settings: one in-memory copy (`CAppSettings`), loaded at
// start-up and saved when the settings dialog is confirmed, stored below the
// program's root key "Software\Vondrake\Talvane" of the current user's
// settings store (platform/registry/registrykey.h).

// Keys below the program's root key.
inline constexpr const char* kKeyApplication = "Settings\\Application";
inline constexpr const char* kKeyHosts = "Settings\\Hosts";
inline constexpr const char* kKeyLogging = "Settings\\Logging";
inline constexpr const char* kKeyReport = "Settings\\Report";
inline constexpr const char* kKeyNotification = "Settings\\Notification";
inline constexpr const char* kKeyAudio = "Settings\\Audio";
inline constexpr const char* kKeyVisual = "Settings\\Visual";
inline constexpr const char* kKeyEmail = "Settings\\Email";
inline constexpr const char* kKeyWebhook = "Settings\\Webhook";
inline constexpr const char* kKeyProgram = "Settings\\Program";
inline constexpr const char* kKeyAdvanced = "Settings\\Advanced";
inline constexpr const char* kKeySnmp = "Settings\\SNMP";
inline constexpr const char* kKeyOnline = "Settings\\Online";
inline constexpr const char* kKeyMetrics = "Settings\\Metrics";
inline constexpr const char* kKeyInfo = "Info";

// Full key path of `subKey` below the program's root key ("" for the root).
std::string ProgramKeyPath(const std::string& subKey);

// One member per stored value. Numbers are kept as the full 32-bit value
// that was stored (flags included), so values no page edits or that no
// branch recognises survive a load and save unchanged. The defaults, ranges
// and stored names are those of SettingDescriptions() below.
struct AppSettingsData {
    // Every stored value at its default (from the settings table; the
    // members start at zero only so that none is ever read unset).
    AppSettingsData();

    // Settings\Application
    std::uint32_t m_bBalloonTips{};
    std::uint32_t m_bCheckUpdates{};
    std::uint32_t m_bMinimizeTray{};
    std::uint32_t m_nTooltipDelay{}; // ms
    std::uint32_t m_bGridLines{};
    std::uint32_t m_bWindowAlpha{};
    std::uint32_t m_bXbtnQuit{};
    // Derived from the desktop, not stored under the program's key.
    bool m_bAssociateFiles = false;   // .tvf files open with this program
    bool m_bStartWithDesktop = false; // autostart entry running it with "/i"

    // Settings\Hosts
    std::uint32_t m_bConnectAdd{};
    std::uint32_t m_bConnectOpen{};
    std::uint32_t m_bDisableProcesses{};
    std::uint32_t m_bReconnectFail{};
    std::uint32_t m_bShowIP{};

    // Settings\Logging
    std::uint32_t m_nLoggingType{}; // 0 disabled, 1 ODBC
    std::string m_strLoggingDsn;
    std::uint32_t m_nLoggingDisconnect{}; // s

    // Settings\Report
    std::uint32_t m_nReportType{}; // 0 disabled, 1 ODBC
    std::string m_strReportDsn;
    std::uint32_t m_nReportDisconnect{}; // s
    std::uint32_t m_nReportInterval{};   // s

    // Settings\Notification
    std::uint32_t m_bStopNotifications{};
    std::uint32_t m_nStopNotificationsValue{};
    std::uint32_t m_bDisableNotifications{};
    // Time stamps (s since 1970, low 32 bits) of which only the local hour
    // and minute count: 16:00 and 08:00 UTC of 1 January 1970.
    std::uint32_t m_tDisableNotificationsFrom{};
    std::uint32_t m_tDisableNotificationsTo{};
    // Seconds without a round after which a watched host counts as
    // unreachable (alerts/hostdown.h); 0: only when its collector fails.
    std::uint32_t m_nNoDataSeconds{};

    // Settings\Audio
    std::uint32_t m_nAudioType{}; // 0 WAV file, 1 PC speaker, 2 speech
    std::string m_strWavFile;
    std::uint32_t m_nPCSpeakerDuration{}; // s
    std::string m_strTTSText;
    // Spoken at a recovery (rules with a clear condition).
    std::string m_strRecoveryTTSText;

    // Settings\Visual
    std::uint32_t m_bDialogBox{};
    std::uint32_t m_bDisplayBalloon{};
    std::uint32_t m_bFlashTray{};

    // Settings\Email
    std::string m_strSMTPServer;
    std::uint32_t m_nSMTPPort{};
    std::string m_strEmailSubject;
    std::string m_strEmailBody;
    std::uint32_t m_nSMTPSecurity{};
    std::string m_strSMTPUser;     // empty: no authentication
    std::string m_strSMTPPassword; // never logged or shown
    std::string m_strSMTPCAFile;   // empty: the system's trusted certificates
    // The subject and body of recovery mails.
    std::string m_strRecoverySubject;
    std::string m_strRecoveryBody;

    // Settings\Webhook (alerts/webhook.h)
    std::string m_strWebhookUrl;        // carries its token: a secret, shown masked
    std::uint32_t m_nWebhookTemplate{}; // WebhookTemplate
    std::string m_strWebhookCustomTemplate;
    std::string m_strWebhookCAFile;       // empty: the system's trusted certificates
    std::uint32_t m_nWebhookTimeout{};    // ms per attempt
    std::uint32_t m_nWebhookRetryDelay{}; // ms before the first retry; doubles

    // Settings\Program (alerts/notifyprogram.h)
    std::string m_strProgramCommand;   // empty: nothing to run
    std::uint32_t m_nProgramTimeout{}; // s

    // Settings\Advanced
    std::uint32_t m_nLoggingLevel{};
    std::int32_t m_nThreadPriority{}; // -1 below normal, 0 normal, 1 above normal
    std::uint32_t m_nQueryInterval{}; // s; handed down clamped to its range
    // In-memory history of every host: 1-second samples and 1-minute
    // min/avg/max kept (the engine clamps them to their ranges).
    std::uint32_t m_nHistorySeconds{};
    std::uint32_t m_nHistoryMinutes{};
    std::uint32_t m_bScanNetworkHosts{};
    std::uint32_t m_bIgnoreMinorErrors{};
    std::uint32_t m_bCustomHostCmd{};
    std::string m_strCustomHostCmdName;
    std::string m_strCustomHostCmdRun;
    // Command-line templates of the host commands: split into words first,
    // then #HOSTNAME#, #HOSTIP# and #USERNAME# are put into the words.
    std::string m_strRemoteDesktopCmd;
    std::string m_strEventViewerCmd;
    std::string m_strComputerManagementCmd;
    std::string m_strServicesCmd;
    std::string m_strSharedFoldersCmd;

    // Settings\SNMP: hosts without a login (SNMP v2c) and every session.
    std::string m_strSnmpCommunity;
    std::uint32_t m_nSnmpPort{};
    std::uint32_t m_nSnmpTimeout{}; // ms per request
    std::uint32_t m_nSnmpRetries{};

    // Settings\Online: where the vendor's script is (update check, feedback,
    // online support); a site may point these at its own server.
    std::string m_strOnlineScheme;    // "http" or "https"
    std::string m_strOnlineHost;      // name[:port]
    std::string m_strOnlineRoot;      // path prefix of the site
    std::string m_strOnlineCAFile;    // empty: the system's trusted certificates
    std::uint32_t m_nOnlineTimeout{}; // ms to connect

    // Settings\Metrics: the HTTP endpoint serving the hosts' values to a
    // Prometheus server (app/metrics.h). Off unless enabled.
    std::uint32_t m_bMetricsEnabled{};
    std::string m_strMetricsListen;   // host:port, [v6]:port
    std::string m_strMetricsCertFile; // with the key: HTTPS
    std::string m_strMetricsKeyFile;
    std::string m_strMetricsUser;         // empty: no basic authentication
    std::string m_strMetricsPasswordHash; // the password's hash, never the password

    bool operator==(const AppSettingsData&) const = default;
};

// The settings object. Threads: Get(), Set() and Value() copy under a lock
// and may be called from any thread. Values that worker threads poll are not
// read here: the application hands them down to the layers that use them
// (engine/collectorsettings.h, the counter layer, the notification runner)
// whenever the settings change. Load() and Save() touch the store and the
// desktop files; call them from one thread at a time.
class CAppSettings {
public:
    CAppSettings() = default;
    CAppSettings(const CAppSettings&) = delete;
    CAppSettings& operator=(const CAppSettings&) = delete;

    // The program path written into the autostart and association entries
    // and looked for when they are tested; ProgramPath() unless set.
    void SetProgramPath(const std::string& path);
    std::string GetProgramPath() const;

    // Reads every value (missing or unreadable ones give the defaults) and
    // tests the two desktop options. Writes nothing.
    void Load();
    // Writes every value; between the Application and Hosts keys it sets or
    // clears the file association when the wanted state differs from the
    // desktop's, and always sets or clears the autostart entry. 0 on
    // success; -1 the Application values, -2 the file association, -3 the
    // autostart entry, -4 the other values could not be written (every step
    // is tried; the first failure is returned).
    int Save();

    AppSettingsData Get() const;
    void Set(const AppSettingsData& data);

    // One value, e.g. Value(&AppSettingsData::m_bReconnectFail), without
    // copying the rest.
    template <class T> T Value(T AppSettingsData::*field) const
    {
        std::lock_guard lock(m_lock);
        return m_data.*field;
    }

private:
    mutable std::mutex m_lock;
    AppSettingsData m_data;
    std::string m_strProgramPath;
};

// The process's one settings object.
CAppSettings& AppSettings();

// --- the description of every stored value ----------------------------------
//
// One row per member of AppSettingsData: where it is stored, its type,
// default and range, and a line for the manual. Loading and saving, the
// defaults of AppSettingsData, `talvane --config`, the ranges of the settings
// dialog's number fields and the manual's table of settings
// (docs/manual/settings-reference.md) are all made from it.

enum class SettingKind {
    Flag,         // DWORD, 0 off and anything else on
    Number,       // DWORD
    SignedNumber, // DWORD read as a signed 32-bit number (priorities, positions)
    Text,
    Secret, // text that is never printed or logged
};

inline bool IsNumberKind(SettingKind kind)
{
    return kind == SettingKind::Flag || kind == SettingKind::Number ||
           kind == SettingKind::SignedNumber;
}

// The values a number accepts, both ends included.
struct SettingRange {
    std::int64_t low = 0;
    std::int64_t high = 0;

    bool Contains(std::int64_t value) const { return value >= low && value <= high; }
    std::uint32_t Clamp(std::uint32_t value) const
    {
        return static_cast<std::uint32_t>(std::clamp(static_cast<std::int64_t>(value), low, high));
    }
    bool operator==(const SettingRange&) const = default;
};

using NumberSetting = std::uint32_t AppSettingsData::*;
using SignedSetting = std::int32_t AppSettingsData::*;
using TextSetting = std::string AppSettingsData::*;

struct SettingDescription {
    const char* key;  // below the program's root key
    const char* name; // value name
    std::variant<NumberSetting, SignedSetting, TextSetting> field;
    SettingKind kind = SettingKind::Text;
    std::int64_t numberDefault = 0;    // numbers
    const char* textDefault = "";      // texts
    std::optional<SettingRange> range; // numbers; none: any 32-bit value
    const char* description = "";      // one line for the manual
};

// Every stored value in store order: keys in page order, values in the
// order of their page's table.
std::span<const SettingDescription> SettingDescriptions();

// The range of a number setting; none when it takes any value.
std::optional<SettingRange> SettingRangeOf(NumberSetting field);
// The value moved into the setting's range (unchanged without one), for
// values handed on to code that needs them in range.
std::uint32_t ClampToRange(NumberSetting field, std::uint32_t value);

// What the program knows about a value, for tools that edit the store by
// name (talvane --config).
struct SettingInfo {
    std::string key;  // canonical spelling, below the program's root key
    std::string name; // canonical spelling
    SettingKind kind = SettingKind::Text;
    std::optional<std::string> defaultText; // when the default is fixed
    std::optional<SettingRange> range;      // numbers that take only these
};
// Matches key and value name without regard to case. Window placement
// values are known below any key.
std::optional<SettingInfo> FindKnownSetting(const std::string& key, const std::string& name);

// Values under Info.
std::string ReadLastSession();
bool WriteLastSession(const std::string& path);
// Program version that last ran its first-run steps; "0" when none did.
std::string ReadLastVersion();
bool WriteLastVersion(const std::string& version);
// Seconds since 1970 of the last update check; 0 when there was none.
std::uint32_t ReadLastUpdateCheck();
bool WriteLastUpdateCheck(std::uint32_t time);
