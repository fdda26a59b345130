/*
 * Builds a fixed sample firing and sends it once through the webhook or SMTP settings being
 * edited, then turns the outcome into a sentence for the user. The mail test expands the subject
 * and body templates with the sample event and, on failure, joins the texts of all failed steps.
 */
#include "alerts/notifytest.h"

#include "alerts/notifyrun.h"
#include "alerts/webhook.h"
#include "engine/reasons.h"
#include "mail/mailmessage.h"
#include "mail/smtpconnection.h"

CNotificationEvent SampleNotificationEvent(std::time_t now)
{
    CNotifyHost host;
    host.strHostName = "test-host";
    host.strAddress = "192.0.2.1";
    host.tConnectTime = now;
    host.aInstances = {"_Total"};
    CRule rule;
    // Above 90% for 5 seconds, a condition the sample's 95 % reading exceeds.
    rule.Set(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 5, DT_SECONDS);
    CNotification block;
    return RecordEvent(block, host, rule, 0, "95 %", "91 %", now);
}

NotifyTestResult SendTestWebhook(const CNotifySettings& settings)
{
    WebhookTarget target = WebhookTargetOf(settings);
    // Zero retries, so the test makes a single attempt and blocks for that attempt's time-outs at
    // most.
    target.nRetries = 0;
    const std::string body = WebhookBody(WebhookTemplateOf(settings), SampleNotificationEvent());
    const WebhookOutcome outcome = PostWebhook(target, body, [](long) { return false; });
    return {outcome.bDelivered, WebhookOutcomeText(outcome)};
}

NotifyTestResult SendTestEmail(const CNotifySettings& settings, const std::string& recipients)
{
    // Checked first, so an empty address never reaches the server.
    if (recipients.empty())
        return {false, "Enter the address the test mail goes to."};
    const CNotificationEvent event = SampleNotificationEvent();
    std::string subject = settings.strEmailSubject;
    std::string body = settings.strEmailBody;
    ExpandTags(subject, event);
    ExpandTags(body, event);

    const SmtpOptions& options = settings.smtp;
    const CMailMessage message =
        mail::ComposeNotificationMail(mail::SenderFor(options), recipients, subject, body);
    const mail::SmtpDelivery delivery = mail::DeliverMail(options, message);
    if (delivery.Result() == 0)
        return {true, "The test mail to " + recipients + " was accepted by " + options.strServer +
                          ":" + std::to_string(options.nPort) + "."};
    std::string text;
    // The texts of the failed steps, separated by spaces, followed by whatever reasons::Tail makes
    // of the delivery's reason.
    for (const unsigned id : delivery.FailedMessageIds()) {
        if (!text.empty())
            text += " ";
        text += mail::SmtpFailureText(id, options.strServer, options.nPort);
    }
    text += reasons::Tail(delivery.strReason);
    return {false, text};
}
