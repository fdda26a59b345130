/*
 * Copies the notification fields of the stored settings into the two structs the alerts layer
 * takes: the runner's options, including the SMTP client's, and the gate's values. Each function
 * reads only `data` and returns a fresh value, so both can be called again whenever the settings
 * change. Stored integer flags become bool by comparing with zero, and the SMTP port is kept to
 * the TCP range.
 */
#include "app/notifysettings.h"

#include "persist/appsettings.h"

CNotifySettings NotifySettingsFrom(const AppSettingsData& data)
{
    CNotifySettings settings;
    // Stored flags are integers, so any nonzero value reads as on; a stored 2 turns the dialog box
    // on just as 1 does.
    settings.bDialogBox = data.m_bDialogBox != 0;
    settings.bDisplayBalloon = data.m_bDisplayBalloon != 0;
    settings.bFlashTray = data.m_bFlashTray != 0;
    settings.nAudioType = data.m_nAudioType;
    settings.strWavFile = data.m_strWavFile;
    settings.nPCSpeakerDuration = data.m_nPCSpeakerDuration;
    settings.strTTSText = data.m_strTTSText;
    // The one copy from the stored values to the SMTP client's options.
    settings.smtp.strServer = data.m_strSMTPServer;
    // A stored port outside the TCP range cannot be reached; 0 makes the
    // connection fail like any unreachable server.
    settings.smtp.nPort = data.m_nSMTPPort <= 65535 ? static_cast<int>(data.m_nSMTPPort) : 0;
    settings.smtp.nSecurity = static_cast<int>(data.m_nSMTPSecurity);
    settings.smtp.strUser = data.m_strSMTPUser;
    settings.smtp.strPassword = data.m_strSMTPPassword;
    settings.smtp.strCAFile = data.m_strSMTPCAFile;
    settings.strEmailSubject = data.m_strEmailSubject;
    settings.strEmailBody = data.m_strEmailBody;
    settings.strRecoverySubject = data.m_strRecoverySubject;
    settings.strRecoveryBody = data.m_strRecoveryBody;
    settings.strRecoveryTTSText = data.m_strRecoveryTTSText;
    settings.strWebhookUrl = data.m_strWebhookUrl;
    settings.nWebhookTemplate = data.m_nWebhookTemplate;
    settings.strWebhookCustomTemplate = data.m_strWebhookCustomTemplate;
    settings.strWebhookCAFile = data.m_strWebhookCAFile;
    // The stored time-out and retry delay go over as stored, into fields that the target struct
    // names in milliseconds.
    settings.nWebhookTimeoutMs = data.m_nWebhookTimeout;
    settings.nWebhookRetryDelayMs = data.m_nWebhookRetryDelay;
    settings.strProgramCommand = data.m_strProgramCommand;
    settings.nProgramTimeout = data.m_nProgramTimeout;
    settings.nThreadPriority = data.m_nThreadPriority;
    return settings;
}

CNotificationGateSettings NotificationGateSettingsFrom(const AppSettingsData& data)
{
    CNotificationGateSettings settings;
    // The gate's two switches follow the same nonzero rule; the limit value and the time window
    // are copied unchanged.
    settings.m_bStopNotifications = data.m_bStopNotifications != 0;
    settings.m_nStopNotificationsValue = data.m_nStopNotificationsValue;
    settings.m_bDisableNotifications = data.m_bDisableNotifications != 0;
    settings.m_tDisableNotificationsFrom = data.m_tDisableNotificationsFrom;
    settings.m_tDisableNotificationsTo = data.m_tDisableNotificationsTo;
    return settings;
}
