#pragma once

// The "Send test notification" buttons of the settings: a sample event sent
// once through the e-mail or webhook settings being edited, with the outcome
// as a sentence for the user. Both block for at most the delivery's
// time-outs and log nothing.

#include "alerts/notification.h"
#include "alerts/notify.h"

#include <ctime>
#include <string>

// A firing of host "test-host" (192.0.2.1), CPU "_Total" at 95 % (average
// 91 %) at `now`.
CNotificationEvent SampleNotificationEvent(std::time_t now = std::time(nullptr));

// The outcome of a test.
struct NotifyTestResult {
    bool bDelivered = false;
    std::string strText; // what to show
};

// One attempt, without retries, of the webhook of `settings` with the
// sample event; the text never shows the URL's secrets.
NotifyTestResult SendTestWebhook(const CNotifySettings& settings);

// The notification mail of the sample event through the SMTP settings to
// `recipients`.
NotifyTestResult SendTestEmail(const CNotifySettings& settings, const std::string& recipients);
