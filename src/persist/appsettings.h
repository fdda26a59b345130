#pragma once

#include "alerts/notify.h"
#include "engine/types.h"
#include "mail/smtpsecurity.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

// This system has no per-user mail account to take the SMTP server from.
inline constexpr const char* kDefaultSmtpServer = "localhost";
inline constexpr std::uint32_t kDefaultSmtpPort = 25;

// One row per stored value, with its default. Numbers are kept as the full
// 32-bit value that was stored (flags included), so values no page edits or
// that no branch recognises survive a load and save unchanged.
struct AppSettingsData {
    // Settings\Application
    std::uint32_t m_bBalloonTips = 1;
    std::uint32_t m_bCheckUpdates = 1;
    std::uint32_t m_bMinimizeTray = 1;
    std::uint32_t m_nTooltipDelay = 500; // ms
    std::uint32_t m_bGridLines = 0;
    std::uint32_t m_bWindowAlpha = 0;
    std::uint32_t m_bXbtnQuit = 1;
    // Derived from the desktop, not stored under the program's key.
    bool m_bAssociateFiles = false;   // .tvf files open with this program
    bool m_bStartWithDesktop = false; // autostart entry running it with "/i"

    // Settings\Hosts
    std::uint32_t m_bConnectAdd = 1;
    std::uint32_t m_bConnectOpen = 0;
    std::uint32_t m_bDisableProcesses = 0;
    std::uint32_t m_bReconnectFail = 1;
    std::uint32_t m_bShowIP = 0;

    // Settings\Logging
    std::uint32_t m_nLoggingType = 0; // 0 disabled, 1 ODBC
    std::string m_strLoggingDsn;
    std::uint32_t m_nLoggingDisconnect = 60; // s

    // Settings\Report
    std::uint32_t m_nReportType = 0; // 0 disabled, 1 ODBC
    std::string m_strReportDsn;
    std::uint32_t m_nReportDisconnect = 60; // s
    std::uint32_t m_nReportInterval = 60;   // s

    // Settings\Notification
    std::uint32_t m_bStopNotifications = 1;
    std::uint32_t m_nStopNotificationsValue = 5;
    std::uint32_t m_bDisableNotifications = 0;
    // Time stamps (s since 1970, low 32 bits) of which only the local hour
    // and minute count: 16:00 and 08:00 UTC of 1 January 1970.
    std::uint32_t m_tDisableNotificationsFrom = 57600;
    std::uint32_t m_tDisableNotificationsTo = 28800;
    // Seconds without a round after which a watched host counts as
    // unreachable (alerts/hostdown.h); 0: only when its collector fails.
    std::uint32_t m_nNoDataSeconds = 60;

    // Settings\Audio
    std::uint32_t m_nAudioType = 1; // 0 WAV file, 1 PC speaker, 2 speech
    std::string m_strWavFile;
    std::uint32_t m_nPCSpeakerDuration = 15; // s
    std::string m_strTTSText =
        "Attention!\r\n\r\n#RESOURCETYPE# triggered on #HOSTNAME#, IP #HOSTIP#.\r\nCurrent value "
        "is #CURRENTVALUE#.\r\nAverage value is #AVERAGEVALUE#.\r\nRule is #RULE#.";
    // Spoken at a recovery (rules with a clear condition).
    std::string m_strRecoveryTTSText = CNotifySettings{}.strRecoveryTTSText;

    // Settings\Visual
    std::uint32_t m_bDialogBox = 1;
    std::uint32_t m_bDisplayBalloon = 1;
    std::uint32_t m_bFlashTray = 1;

    // Settings\Email
    std::string m_strSMTPServer = kDefaultSmtpServer;
    std::uint32_t m_nSMTPPort = kDefaultSmtpPort;
    std::string m_strEmailSubject = "Triggered event on #HOSTNAME# (#HOSTIP#)";
    std::string m_strEmailBody =
        "Triggered at #TRIGGERDATE# (#TRIGGERTIME#)\r\nConnected at #CONNECTDATE# "
        "(#CONNECTTIME#)\r\n\r\nResource: #RESOURCENAME# (#RESOURCETYPE# index "
        "#RESOURCEINDEX#)\r\nCurrent Value: #CURRENTVALUE#\r\nAverage Value: "
        "#AVERAGEVALUE#\r\n\r\nRule: #RULE#";
    std::uint32_t m_nSMTPSecurity = SMTP_SECURITY_NONE;
    std::string m_strSMTPUser;     // empty: no authentication
    std::string m_strSMTPPassword; // never logged or shown
    std::string m_strSMTPCAFile;   // empty: the system's trusted certificates
    // The subject and body of recovery mails.
    std::string m_strRecoverySubject = CNotifySettings{}.strRecoverySubject;
    std::string m_strRecoveryBody = CNotifySettings{}.strRecoveryBody;

    // Settings\Webhook (alerts/webhook.h)
    std::string m_strWebhookUrl;          // carries its token: a secret, shown masked
    std::uint32_t m_nWebhookTemplate = 0; // WebhookTemplate
    std::string m_strWebhookCustomTemplate;
    std::string m_strWebhookCAFile;            // empty: the system's trusted certificates
    std::uint32_t m_nWebhookTimeout = 10000;   // ms per attempt
    std::uint32_t m_nWebhookRetryDelay = 2000; // ms before the first retry; doubles

    // Settings\Program (alerts/notifyprogram.h)
    std::string m_strProgramCommand;      // empty: nothing to run
    std::uint32_t m_nProgramTimeout = 60; // s

    // Settings\Advanced
    std::uint32_t m_nLoggingLevel = LOG_INFO;
    std::int32_t m_nThreadPriority = 0; // -1 below normal, 0 normal, 1 above normal
    std::uint32_t m_nQueryInterval = 1; // s, 1 to 3600
    // In-memory history of every host: 1-second samples and 1-minute
    // min/avg/max kept (clamped to 1..86400 and 1..44640).
    std::uint32_t m_nHistorySeconds = 900;
    std::uint32_t m_nHistoryMinutes = 1440;
    std::uint32_t m_bScanNetworkHosts = 0;
    std::uint32_t m_bIgnoreMinorErrors = 1;
    std::uint32_t m_bCustomHostCmd = 0;
    std::string m_strCustomHostCmdName = "Custom Command...";
    std::string m_strCustomHostCmdRun = "<yourprogram> #HOSTIP# <switches>";
    // Command-line templates of the host commands: split into words first,
    // then #HOSTNAME#, #HOSTIP# and #USERNAME# are put into the words.
    std::string m_strRemoteDesktopCmd = "xfreerdp /v:#HOSTNAME#";
    std::string m_strEventViewerCmd = "xdg-open https://#HOSTIP#:9090/system/logs";
    std::string m_strComputerManagementCmd = "xdg-open https://#HOSTIP#:9090/system";
    std::string m_strServicesCmd = "xdg-open https://#HOSTIP#:9090/system/services";
    std::string m_strSharedFoldersCmd = "xdg-open smb://#HOSTIP#/";

    // Settings\SNMP: hosts without a login (SNMP v2c) and every session.
    std::string m_strSnmpCommunity = "public";
    std::uint32_t m_nSnmpPort = 161;
    std::uint32_t m_nSnmpTimeout = 1000; // ms per request
    std::uint32_t m_nSnmpRetries = 1;

    // Settings\Online: where the vendor's script is (update check, feedback,
    // online support); a site may point these at its own server.
    std::string m_strOnlineScheme = "https";              // "http" or "https"
    std::string m_strOnlineHost = "www.vondrake.example"; // name[:port]
    std::string m_strOnlineRoot;                          // path prefix of the site
    std::string m_strOnlineCAFile;          // empty: the system's trusted certificates
    std::uint32_t m_nOnlineTimeout = 10000; // ms to connect

    // Settings\Metrics: the HTTP endpoint serving the hosts' values to a
    // Prometheus server (app/metrics.h). Off unless enabled.
    std::uint32_t m_bMetricsEnabled = 0;
    std::string m_strMetricsListen = "127.0.0.1:9977"; // host:port, [v6]:port
    std::string m_strMetricsCertFile;                  // with the key: HTTPS
    std::string m_strMetricsKeyFile;
    std::string m_strMetricsUser;         // empty: no basic authentication
    std::string m_strMetricsPasswordHash; // the password's hash, never the password

    bool operator==(const AppSettingsData&) const = default;
};

// The settings object. Threads: Get() and Set() copy the whole data under a
// lock and may be called from any thread; the accessors below them read
// atomics kept in step by Set() and Load() and cost nothing on hot paths
// (collector rounds, trigger cycles, log filters). Load() and Save() touch
// the store and the desktop files; call them from one thread at a time.
class CAppSettings {
public:
    CAppSettings();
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

    // Lock-free reads of the values worker threads poll.
    std::uint32_t QueryInterval() const; // clamped to 1..3600
    std::int32_t ThreadPriority() const;
    bool IgnoreMinorErrors() const;
    bool ReconnectFail() const;
    std::uint32_t LoggingLevel() const; // a LogLevel; larger values log everything

private:
    mutable std::mutex m_lock;
    AppSettingsData m_data;
    std::string m_strProgramPath;

    std::atomic<std::uint32_t> m_nQueryIntervalShared{1};
    std::atomic<std::int32_t> m_nThreadPriorityShared{0};
    std::atomic<bool> m_bIgnoreMinorErrorsShared{true};
    std::atomic<bool> m_bReconnectFailShared{true};
    std::atomic<std::uint32_t> m_nLoggingLevelShared{LOG_INFO};

    void PublishShared(const AppSettingsData& data);
};

// The process's one settings object.
CAppSettings& AppSettings();

// What the program knows about a value, for tools that edit the store by
// name (talvane --config).
enum class SettingKind {
    Number,       // DWORD
    SignedNumber, // DWORD read as a signed 32-bit number (priorities, positions)
    Text,
    Secret, // text that is never printed or logged
};
struct SettingInfo {
    std::string key;  // canonical spelling, below the program's root key
    std::string name; // canonical spelling
    SettingKind kind = SettingKind::Text;
    std::optional<std::string> defaultText; // when the default is fixed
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
