/*
 * Sends the e-mail notification of one firing. It picks the firing or recovery subject and body,
 * expands the event's tags into both, and composes the mail from the configured sender to the
 * firing's recipients. It then delivers it through the SMTP options and reports each failed
 * message both in the host's log and in an OK prompt.
 */
#include "alerts/notifyrun.h"

#include "engine/reasons.h"
#include "mail/mailmessage.h"
#include "mail/smtpconnection.h"
#include "platform/prompt.h"

int RunEmail(const CNotifyFiring& firing)
{
    const CNotifySettings& settings = firing.settings;
    if (firing.pLog)
        firing.pLog->Info("Email notification executed for host '%s'",
                          firing.event.strHostName.c_str());

    const bool recovery = firing.event.bRecovery;
    std::string subject = recovery ? settings.strRecoverySubject : settings.strEmailSubject;
    std::string body = recovery ? settings.strRecoveryBody : settings.strEmailBody;
    ExpandTags(subject, firing.event);
    ExpandTags(body, firing.event);

    const SmtpOptions& options = settings.smtp;

    const CMailMessage message = mail::ComposeNotificationMail(mail::SenderFor(options),
                                                               firing.strRecipients, subject, body);
    const mail::SmtpDelivery delivery = mail::DeliverMail(options, message);

    // Each failed message id gets one log entry and one prompt. The value returned afterwards is
    // the delivery's overall result, not a count of these failures.
    for (const unsigned id : delivery.FailedMessageIds()) {
        const std::string text = mail::SmtpFailureText(id, options.strServer, options.nPort);
        // The log gets the client's code of the first failure; the reply
        // text and the client's own diagnostics stay out (they may quote
        // what the server was sent).
        if (firing.pLog)
            firing.pLog->Error("%s error: 0x%08X%s", text.c_str(),
                               static_cast<unsigned>(delivery.nLastError),
                               reasons::Tail(delivery.strReason).c_str());
        platform::Prompt().Ask(text, platform::MB_OK);
    }
    return delivery.Result();
}
