/*
 * Keeps the notification settings under a mutex so any thread can replace them, and turns each
 * firing that passed the gate into runs that carry their own copy of those settings.
 */
#include "alerts/notifyrunner.h"

#include <utility>

CNotifyRunner::CNotifyRunner(CNotifySettings settings) : m_settings(std::move(settings)) {}

void CNotifyRunner::SetSettings(CNotifySettings settings)
{
    std::lock_guard guard(m_lock);
    m_settings = std::move(settings);
}

CNotifySettings CNotifyRunner::GetSettings() const
{
    std::lock_guard guard(m_lock);
    return m_settings;
}

void CNotifyRunner::RunNotifications(const CNotificationRequest& request)
{
    CNotifyFiring firing;
    firing.event = request.event;
    firing.strRecipients = request.strRecipients;
    // GetSettings copies under the lock, so a later SetSettings never changes what this firing's
    // runs use.
    firing.settings = GetSettings();
    firing.pLog = request.pLog;
    StartNotificationRuns(
        {request.bAudio, request.bVisual, request.bEmail, request.bWebhook, request.bProgram},
        firing);
}
