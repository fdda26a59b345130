#pragma once

#include "alerts/rule.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CHost;

// The data of one firing: written by the trigger that fired, read by the
// notification runs that the firing started.
struct CNotificationEvent {
    // The host's name as entered and its address text at the firing, so
    // that the runs never need the host itself.
    std::string strHostName;
    std::string strHostAddress;
    std::string strTriggerDate;
    std::string strTriggerTime;
    std::string strConnectDate; // when the host's connection of that event was made
    std::string strConnectTime;
    std::string strResourceName;
    std::string strResourceType; // "CPU", "Disk Drive", "Memory" or "Network Interface"
    std::string strCurrentValue;
    std::string strAverageValue;
    std::int32_t nResourceIndex = 0;
    CHost* pHost = nullptr; // the host that fired; not owned
    CRule rule;             // copy of the rule that fired
    // A recovery (the trigger went back to OK) rather than a firing; its
    // trigger date and time are those of the recovery.
    bool bRecovery = false;
    std::string strState;    // #STATE#: "Firing" or "OK"
    std::string strDuration; // #DURATION#: how long the incident has been firing
};

// A host's notification block: the host's notification switches (what the
// session file stores, what copying and comparing hosts copy and compare), the
// count of runs that passed the gate and the last event.
//
// The switches are written by the user-interface thread and read by trigger
// threads; the count is written by any trigger of the host; the event is
// written by the firing trigger and read by the runs it starts. Hence atomics
// for the numbers and a lock for the texts; a run takes its own copy of the
// event (GetEvent) so a second firing cannot change the texts it is using.
class CNotification {
public:
    // Visual on, audio and e-mail off, no recipients, a count of 0.
    CNotification() = default;
    // Copying a block copies the switches and recipients only (CopySettings).
    CNotification(const CNotification& other);
    CNotification& operator=(const CNotification& other);

    // Copies audio, visual, e-mail, webhook, program and the recipients;
    // nothing else.
    void CopySettings(const CNotification& other);
    // Equal when the switches are equal (the recipients as exact text);
    // the count and the last event do not count.
    bool operator==(const CNotification& other) const;

    // Recipient text as entered: addresses separated by ',' (or ';').
    std::string GetEmailRecipients() const;
    void SetEmailRecipients(std::string recipients);

    CNotificationEvent GetEvent() const;
    void SetEvent(CNotificationEvent event);

    std::atomic<bool> m_bAudio{false};
    std::atomic<bool> m_bVisual{true};
    std::atomic<bool> m_bEmail{false};
    // The webhook and "run a program" switches (off unless a host turns them
    // on; the session stores them only then).
    std::atomic<bool> m_bWebhook{false};
    std::atomic<bool> m_bProgram{false};
    // Runs that passed the gate since the host's trigger threads last started.
    std::atomic<std::uint32_t> m_nCount{0};

private:
    mutable std::mutex m_lock; // guards the two members below
    std::string m_strEmailRecipients;
    CNotificationEvent m_event;
};
