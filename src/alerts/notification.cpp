/*
 * Implements CNotification's copying, comparison and locked text accessors. Copying transfers only
 * the five switches and the recipient text, leaving the target's count, event and mutex untouched.
 * The recipient text and the event are read and written only under m_lock, while the switches are
 * atomics loaded one at a time.
 */
#include "alerts/notification.h"

#include <utility>

CNotification::CNotification(const CNotification& other)
{
    CopySettings(other);
}

CNotification& CNotification::operator=(const CNotification& other)
{
    if (this != &other)
        CopySettings(other);
    return *this;
}

void CNotification::CopySettings(const CNotification& other)
{
    if (this == &other)
        return;
    m_bAudio.store(other.m_bAudio.load());
    m_bVisual.store(other.m_bVisual.load());
    m_bEmail.store(other.m_bEmail.load());
    m_bWebhook.store(other.m_bWebhook.load());
    m_bProgram.store(other.m_bProgram.load());
    // Goes through the locked getter and setter, so the two blocks' locks are taken one after the
    // other, never both together.
    SetEmailRecipients(other.GetEmailRecipients());
}

bool CNotification::operator==(const CNotification& other) const
{
    return m_bAudio.load() == other.m_bAudio.load() && m_bVisual.load() == other.m_bVisual.load() &&
           m_bEmail.load() == other.m_bEmail.load() &&
           m_bWebhook.load() == other.m_bWebhook.load() &&
           m_bProgram.load() == other.m_bProgram.load() &&
           (this == &other || GetEmailRecipients() == other.GetEmailRecipients());
}

std::string CNotification::GetEmailRecipients() const
{
    std::lock_guard guard(m_lock);
    return m_strEmailRecipients;
}

void CNotification::SetEmailRecipients(std::string recipients)
{
    std::lock_guard guard(m_lock);
    m_strEmailRecipients = std::move(recipients);
}

CNotificationEvent CNotification::GetEvent() const
{
    std::lock_guard guard(m_lock);
    // Returns a copy made under the lock, so a later SetEvent cannot change the event a run is
    // using.
    return m_event;
}

void CNotification::SetEvent(CNotificationEvent event)
{
    std::lock_guard guard(m_lock);
    m_event = std::move(event);
}
