#pragma once

// SMTPSecurity: how the connection to the SMTP server is protected, as the
// Settings\Email value stores it and the client takes it. Off by default,
// which keeps the classic HELO dialogue without authentication.
enum SmtpSecurity : int {
    SMTP_SECURITY_NONE = 0,
    SMTP_SECURITY_STARTTLS = 1, // plain connect, EHLO, STARTTLS, EHLO again
    SMTP_SECURITY_TLS = 2,      // TLS from the first byte (SMTPS)
};
