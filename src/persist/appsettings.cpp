#include "persist/appsettings.h"

#include "platform/registry/desktopintegration.h"
#include "platform/registry/registrykey.h"
#include "platform/version.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <variant>

namespace {

using NumberField = std::uint32_t AppSettingsData::*;
using SignedField = std::int32_t AppSettingsData::*;
using TextField = std::string AppSettingsData::*;

struct Row {
    const char* key;
    const char* name;
    std::variant<NumberField, SignedField, TextField> field;
    bool secret = false;
};

// Every stored value in store order: keys in page order, values in the
// order of their page's table.
const Row kRows[] = {
    {kKeyApplication, "BalloonTips", &AppSettingsData::m_bBalloonTips},
    {kKeyApplication, "CheckUpdates", &AppSettingsData::m_bCheckUpdates},
    {kKeyApplication, "MinimizeTray", &AppSettingsData::m_bMinimizeTray},
    {kKeyApplication, "TooltipDelay", &AppSettingsData::m_nTooltipDelay},
    {kKeyApplication, "GridLines", &AppSettingsData::m_bGridLines},
    {kKeyApplication, "WindowAlpha", &AppSettingsData::m_bWindowAlpha},
    {kKeyApplication, "XbtnQuit", &AppSettingsData::m_bXbtnQuit},

    {kKeyHosts, "ConnectAdd", &AppSettingsData::m_bConnectAdd},
    {kKeyHosts, "ConnectOpen", &AppSettingsData::m_bConnectOpen},
    {kKeyHosts, "DisableProcesses", &AppSettingsData::m_bDisableProcesses},
    {kKeyHosts, "ReconnectFail", &AppSettingsData::m_bReconnectFail},
    {kKeyHosts, "ShowIP", &AppSettingsData::m_bShowIP},

    {kKeyLogging, "LoggingType", &AppSettingsData::m_nLoggingType},
    {kKeyLogging, "LoggingDsn", &AppSettingsData::m_strLoggingDsn},
    {kKeyLogging, "LoggingDisconnect", &AppSettingsData::m_nLoggingDisconnect},

    {kKeyReport, "ReportType", &AppSettingsData::m_nReportType},
    {kKeyReport, "ReportDsn", &AppSettingsData::m_strReportDsn},
    {kKeyReport, "ReportDisconnect", &AppSettingsData::m_nReportDisconnect},
    {kKeyReport, "ReportInterval", &AppSettingsData::m_nReportInterval},

    {kKeyNotification, "StopNotifications", &AppSettingsData::m_bStopNotifications},
    {kKeyNotification, "StopNotificationsValue", &AppSettingsData::m_nStopNotificationsValue},
    {kKeyNotification, "DisableNotifications", &AppSettingsData::m_bDisableNotifications},
    {kKeyNotification, "DisableNotificationsFrom", &AppSettingsData::m_tDisableNotificationsFrom},
    {kKeyNotification, "DisableNotificationsTo", &AppSettingsData::m_tDisableNotificationsTo},
    {kKeyNotification, "NoDataSeconds", &AppSettingsData::m_nNoDataSeconds},

    {kKeyAudio, "AudioType", &AppSettingsData::m_nAudioType},
    {kKeyAudio, "WavFile", &AppSettingsData::m_strWavFile},
    {kKeyAudio, "PCSpeakerDuration", &AppSettingsData::m_nPCSpeakerDuration},
    {kKeyAudio, "TTSText", &AppSettingsData::m_strTTSText},
    {kKeyAudio, "RecoveryTTSText", &AppSettingsData::m_strRecoveryTTSText},

    {kKeyVisual, "DialogBox", &AppSettingsData::m_bDialogBox},
    {kKeyVisual, "DisplayBalloon", &AppSettingsData::m_bDisplayBalloon},
    {kKeyVisual, "FlashTray", &AppSettingsData::m_bFlashTray},

    {kKeyEmail, "SMTPServer", &AppSettingsData::m_strSMTPServer},
    {kKeyEmail, "SMTPPort", &AppSettingsData::m_nSMTPPort},
    {kKeyEmail, "EmailSubject", &AppSettingsData::m_strEmailSubject},
    {kKeyEmail, "EmailBody", &AppSettingsData::m_strEmailBody},
    {kKeyEmail, "SMTPSecurity", &AppSettingsData::m_nSMTPSecurity},
    {kKeyEmail, "SMTPUser", &AppSettingsData::m_strSMTPUser},
    {kKeyEmail, "SMTPPassword", &AppSettingsData::m_strSMTPPassword, true},
    {kKeyEmail, "SMTPCAFile", &AppSettingsData::m_strSMTPCAFile},
    {kKeyEmail, "RecoverySubject", &AppSettingsData::m_strRecoverySubject},
    {kKeyEmail, "RecoveryBody", &AppSettingsData::m_strRecoveryBody},

    {kKeyWebhook, "Url", &AppSettingsData::m_strWebhookUrl, true},
    {kKeyWebhook, "Template", &AppSettingsData::m_nWebhookTemplate},
    {kKeyWebhook, "CustomTemplate", &AppSettingsData::m_strWebhookCustomTemplate},
    {kKeyWebhook, "CAFile", &AppSettingsData::m_strWebhookCAFile},
    {kKeyWebhook, "Timeout", &AppSettingsData::m_nWebhookTimeout},
    {kKeyWebhook, "RetryDelay", &AppSettingsData::m_nWebhookRetryDelay},

    {kKeyProgram, "Command", &AppSettingsData::m_strProgramCommand},
    {kKeyProgram, "Timeout", &AppSettingsData::m_nProgramTimeout},

    {kKeyAdvanced, "LoggingLevel", &AppSettingsData::m_nLoggingLevel},
    {kKeyAdvanced, "ThreadPriority", &AppSettingsData::m_nThreadPriority},
    {kKeyAdvanced, "QueryInterval", &AppSettingsData::m_nQueryInterval},
    {kKeyAdvanced, "HistorySeconds", &AppSettingsData::m_nHistorySeconds},
    {kKeyAdvanced, "HistoryMinutes", &AppSettingsData::m_nHistoryMinutes},
    {kKeyAdvanced, "ScanNetworkHosts", &AppSettingsData::m_bScanNetworkHosts},
    {kKeyAdvanced, "IgnoreMinorErrors", &AppSettingsData::m_bIgnoreMinorErrors},
    {kKeyAdvanced, "CustomHostCmd", &AppSettingsData::m_bCustomHostCmd},
    {kKeyAdvanced, "CustomHostCmdName", &AppSettingsData::m_strCustomHostCmdName},
    {kKeyAdvanced, "CustomHostCmdRun", &AppSettingsData::m_strCustomHostCmdRun},
    {kKeyAdvanced, "RemoteDesktopCmd", &AppSettingsData::m_strRemoteDesktopCmd},
    {kKeyAdvanced, "EventViewerCmd", &AppSettingsData::m_strEventViewerCmd},
    {kKeyAdvanced, "ComputerManagementCmd", &AppSettingsData::m_strComputerManagementCmd},
    {kKeyAdvanced, "ServicesCmd", &AppSettingsData::m_strServicesCmd},
    {kKeyAdvanced, "SharedFoldersCmd", &AppSettingsData::m_strSharedFoldersCmd},

    {kKeySnmp, "Community", &AppSettingsData::m_strSnmpCommunity},
    {kKeySnmp, "Port", &AppSettingsData::m_nSnmpPort},
    {kKeySnmp, "Timeout", &AppSettingsData::m_nSnmpTimeout},
    {kKeySnmp, "Retries", &AppSettingsData::m_nSnmpRetries},

    {kKeyOnline, "Scheme", &AppSettingsData::m_strOnlineScheme},
    {kKeyOnline, "Host", &AppSettingsData::m_strOnlineHost},
    {kKeyOnline, "Root", &AppSettingsData::m_strOnlineRoot},
    {kKeyOnline, "CAFile", &AppSettingsData::m_strOnlineCAFile},
    {kKeyOnline, "Timeout", &AppSettingsData::m_nOnlineTimeout},

    {kKeyMetrics, "Enabled", &AppSettingsData::m_bMetricsEnabled},
    {kKeyMetrics, "Listen", &AppSettingsData::m_strMetricsListen},
    {kKeyMetrics, "CertFile", &AppSettingsData::m_strMetricsCertFile},
    {kKeyMetrics, "KeyFile", &AppSettingsData::m_strMetricsKeyFile},
    {kKeyMetrics, "User", &AppSettingsData::m_strMetricsUser},
    {kKeyMetrics, "PasswordHash", &AppSettingsData::m_strMetricsPasswordHash},
};

// Keys other than Application, in the order they are read and written.
const char* const kOtherKeys[] = {
    kKeyHosts,   kKeyLogging, kKeyReport,   kKeyNotification, kKeyAudio,  kKeyVisual, kKeyEmail,
    kKeyWebhook, kKeyProgram, kKeyAdvanced, kKeySnmp,         kKeyOnline, kKeyMetrics};

void ReadKey(const char* keyName, AppSettingsData& data)
{
    platform::CRegistryKey key;
    // Open-only: reading never creates anything.
    key.Open(ProgramKeyPath(keyName));
    for (const Row& row : kRows) {
        if (std::string_view(row.key) != keyName)
            continue;
        if (const auto* number = std::get_if<NumberField>(&row.field)) {
            data.** number = key.ReadDword(row.name, data.**number);
        } else if (const auto* signedNumber = std::get_if<SignedField>(&row.field)) {
            data.** signedNumber = static_cast<std::int32_t>(
                key.ReadDword(row.name, static_cast<std::uint32_t>(data.**signedNumber)));
        } else if (const auto* text = std::get_if<TextField>(&row.field)) {
            data.** text = key.ReadString(row.name, data.**text);
        }
    }
}

bool WriteKey(const char* keyName, const AppSettingsData& data)
{
    platform::CRegistryKey key;
    if (key.Create(ProgramKeyPath(keyName)) != platform::RS_SUCCESS)
        return false;
    for (const Row& row : kRows) {
        if (std::string_view(row.key) != keyName)
            continue;
        if (const auto* number = std::get_if<NumberField>(&row.field))
            key.WriteDword(row.name, data.**number);
        else if (const auto* signedNumber = std::get_if<SignedField>(&row.field))
            key.WriteDword(row.name, static_cast<std::uint32_t>(data.**signedNumber));
        else if (const auto* text = std::get_if<TextField>(&row.field))
            key.WriteString(row.name, data.**text);
    }
    return key.Close() == platform::RS_SUCCESS;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

struct WindowValue {
    const char* key; // nullptr: below any key
    const char* name;
    SettingKind kind;
    const char* defaultText; // nullptr: computed when read
};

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

std::string ReadInfoString(const char* name, const std::string& defaultValue)
{
    platform::CRegistryKey key;
    key.Open(ProgramKeyPath(kKeyInfo));
    return key.ReadString(name, defaultValue);
}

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

std::string ProgramKeyPath(const std::string& subKey)
{
    std::string path = std::string("Software\\") + kCompanyName + "\\" + kProductName;
    if (!subKey.empty())
        path += "\\" + subKey;
    return path;
}

CAppSettings::CAppSettings()
{
    PublishShared(m_data);
}

void CAppSettings::SetProgramPath(const std::string& path)
{
    std::lock_guard lock(m_lock);
    m_strProgramPath = path;
}

std::string CAppSettings::GetProgramPath() const
{
    {
        std::lock_guard lock(m_lock);
        if (!m_strProgramPath.empty())
            return m_strProgramPath;
    }
    return platform::ProgramPath();
}

void CAppSettings::Load()
{
    AppSettingsData data;
    const std::string program = GetProgramPath();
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

int CAppSettings::Save()
{
    const AppSettingsData data = Get();
    const std::string program = GetProgramPath();
    int result = 0;
    const auto fail = [&result](int code) {
        if (result == 0)
            result = code;
    };

    if (!WriteKey(kKeyApplication, data))
        fail(-1);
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

AppSettingsData CAppSettings::Get() const
{
    std::lock_guard lock(m_lock);
    return m_data;
}

void CAppSettings::Set(const AppSettingsData& data)
{
    std::lock_guard lock(m_lock);
    m_data = data;
    PublishShared(m_data);
}

void CAppSettings::PublishShared(const AppSettingsData& data)
{
    // Relaxed: a worker that sees the old value for one more round is fine.
    m_nQueryIntervalShared.store(std::clamp<std::uint32_t>(data.m_nQueryInterval, 1, 3600),
                                 std::memory_order_relaxed);
    m_nThreadPriorityShared.store(data.m_nThreadPriority, std::memory_order_relaxed);
    m_bIgnoreMinorErrorsShared.store(data.m_bIgnoreMinorErrors != 0, std::memory_order_relaxed);
    m_bReconnectFailShared.store(data.m_bReconnectFail != 0, std::memory_order_relaxed);
    m_nLoggingLevelShared.store(data.m_nLoggingLevel, std::memory_order_relaxed);
}

std::uint32_t CAppSettings::QueryInterval() const
{
    return m_nQueryIntervalShared.load(std::memory_order_relaxed);
}

std::int32_t CAppSettings::ThreadPriority() const
{
    return m_nThreadPriorityShared.load(std::memory_order_relaxed);
}

bool CAppSettings::IgnoreMinorErrors() const
{
    return m_bIgnoreMinorErrorsShared.load(std::memory_order_relaxed);
}

bool CAppSettings::ReconnectFail() const
{
    return m_bReconnectFailShared.load(std::memory_order_relaxed);
}

std::uint32_t CAppSettings::LoggingLevel() const
{
    return m_nLoggingLevelShared.load(std::memory_order_relaxed);
}

CAppSettings& AppSettings()
{
    static CAppSettings settings;
    return settings;
}

std::optional<SettingInfo> FindKnownSetting(const std::string& key, const std::string& name)
{
    static const AppSettingsData defaults;
    for (const Row& row : kRows) {
        if (!EqualNoCase(row.key, key) || !EqualNoCase(row.name, name))
            continue;
        SettingInfo info{row.key, row.name, SettingKind::Text, std::nullopt};
        if (const auto* number = std::get_if<NumberField>(&row.field)) {
            info.kind = SettingKind::Number;
            info.defaultText = std::to_string(defaults.**number);
        } else if (const auto* signedNumber = std::get_if<SignedField>(&row.field)) {
            info.kind = SettingKind::SignedNumber;
            info.defaultText = std::to_string(defaults.**signedNumber);
        } else if (const auto* text = std::get_if<TextField>(&row.field)) {
            info.kind = row.secret ? SettingKind::Secret : SettingKind::Text;
            if (!row.secret)
                info.defaultText = defaults.**text;
        }
        return info;
    }
    for (const WindowValue& value : kWindowValues) {
        if ((value.key && !EqualNoCase(value.key, key)) || !EqualNoCase(value.name, name))
            continue;
        SettingInfo info{value.key ? value.key : key, value.name, value.kind, std::nullopt};
        if (value.defaultText)
            info.defaultText = value.defaultText;
        return info;
    }
    return std::nullopt;
}

std::string ReadLastSession()
{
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

std::uint32_t ReadLastUpdateCheck()
{
    platform::CRegistryKey key;
    key.Open(ProgramKeyPath(kKeyInfo));
    return key.ReadDword("LastUpdateCheck", 0);
}

bool WriteLastUpdateCheck(std::uint32_t time)
{
    return WriteInfo("LastUpdateCheck", nullptr, time);
}
