// Delivery to the real test SMTP server (scripts/services/smtp.sh): the plain
// listener, STARTTLS with AUTH PLAIN, implicit TLS with AUTH LOGIN.

#include "mail/smtpconnection.h"
#include "platform/uuid.h"

#include "support/testdatabases.h"
#include "support/testfiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Drives DeliverMail against a live test SMTP service whose host, ports, credentials, CA file and
// store folder come from ServiceEnv, then checks what that service recorded. Each test puts a
// fresh UUID token into the subject, and FindStored scans the store folder for the .eml file
// containing that token and pairs it with the .json envelope of the same stem. SecureOptions
// builds the options for the authenticated listeners, and tests override single fields afterwards
// to provoke specific failures. Assertions cover the exact received bytes, the recorded envelope,
// result codes, failure message ids, diagnostics and the short reason text.
int EnvPort(const char* name)
{
    const std::string value = ServiceEnv(name);
    // An unset or empty variable gives port 0; atoi also gives 0 for text that does not start with
    // digits, so both cases look the same to the caller.
    return value.empty() ? 0 : std::atoi(value.c_str());
}

// One delivered message as the service stored it, read back from the two files it writes for each
// message.
struct Stored {
    std::string data;     // the message as the server received it (unstuffed)
    std::string envelope; // JSON: listener, mail_from, rcpt_tos, tls, auth_user
};

// The stored message whose data contains token; the server writes it before
// it acknowledges the end of data.
std::optional<Stored> FindStored(const std::string& token)
{
    // Without a store folder nothing can be found, so every test that asserts has_value fails
    // instead of reading a bogus path.
    const std::string store = ServiceEnv("TALVANE_SMTP_STORE");
    if (store.empty())
        return std::nullopt;
    // Only .json entries are visited and the .eml path is derived from them, so a message counts
    // only once its envelope file exists. Iteration order is unspecified, and the first match
    // wins; unique UUID tokens keep that unambiguous.
    for (const auto& entry : fs::directory_iterator(store)) {
        if (entry.path().extension() != ".json")
            continue;
        fs::path eml = entry.path();
        eml.replace_extension(".eml");
        std::string data = ReadFile(eml);
        // The token sits in the Subject header, so a search of the whole message finds it.
        if (data.find(token) != std::string::npos)
            return Stored{std::move(data), ReadFile(entry.path())};
    }
    return std::nullopt;
}

// A fixed recipient and body with the token in the subject, enough for FindStored to locate the
// delivery.
CMailMessage TokenMessage(const std::string& token)
{
    return mail::ComposeNotificationMail(mail::DefaultNotificationSender(), "ops@example.com",
                                         "Secure " + token, "body");
}

// Every field except security and the timeout comes from the environment, so each case differs
// only in the port variable and whatever the caller overrides afterwards.
SmtpOptions SecureOptions(int nSecurity, const char* portVariable)
{
    SmtpOptions options;
    options.strServer = ServiceEnv("TALVANE_SMTP_HOST");
    options.nPort = EnvPort(portVariable);
    options.nSecurity = nSecurity;
    options.strUser = ServiceEnv("TALVANE_SMTP_USER");
    options.strPassword = ServiceEnv("TALVANE_SMTP_PASSWORD");
    options.strCAFile = ServiceEnv("TALVANE_SMTP_CA");
    options.nTimeout = 20000;
    return options;
}

// Newline-joined text used as a gtest failure message, so the diagnostics appear when an assertion
// fails.
std::string Joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& t : texts)
        out += t + "\n";
    return out;
}

// The notification mail as it arrives: exactly the header lines in order, the
// boundary, the quoted-printable text part and the closing line.
TEST(SmtpDelivery, NotificationMailArrivesWithItsLayout)
{
    // A new token per run keeps messages left in the store by earlier runs from matching.
    const std::string token = platform::NewUuid();
    // Covers the hard cases together: a line starting with a period, a lone "." line, an '=' that
    // must be escaped, UTF-8 'é' bytes, and a 100-byte line that needs a soft break.
    const std::string body = "Triggered at Friday\r\n"
                             ".leading period\r\n"
                             ".\r\n"
                             "value = 5 \xC3\xA9t\xC3\xA9\r\n" +
                             std::string(100, 'x');
    const CMailMessage message = mail::ComposeNotificationMail(
        mail::DefaultNotificationSender(), "ops@example.com, Bob <bob@example.com>",
        "Triggered event on host1 (10.0.0.1) " + token, body);

    // No security and no user, which is why the envelope below expects tls false and auth_user
    // null.
    SmtpOptions options;
    options.strServer = ServiceEnv("TALVANE_SMTP_HOST");
    options.nPort = EnvPort("TALVANE_SMTP_PORT");
    const mail::SmtpDelivery delivery = mail::DeliverMail(options, message);
    ASSERT_EQ(delivery.Result(), 0) << Joined(delivery.aDiagnostics);
    EXPECT_TRUE(delivery.FailedMessageIds().empty());
    EXPECT_TRUE(delivery.aDiagnostics.empty()) << Joined(delivery.aDiagnostics);

    const auto stored = FindStored(token);
    ASSERT_TRUE(stored.has_value());
    const std::string& b = message.m_root.GetBoundary();

    // Date is produced at send time, so it is matched by pattern and the captured line is spliced
    // into the otherwise fixed expected text.
    const std::regex dateLine("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                              "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                              "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n");
    std::smatch date;
    ASSERT_TRUE(std::regex_search(stored->data, date, dateLine)) << stored->data;
    // The server has undone period stuffing, so the period lines arrive as written. UTF-8 é (C3
    // A9) arrives as =E9 under charset iso-8859-1. The 100 x's split as 77 plus "=" for a 78-byte
    // line, then the remaining 23. The space after the comma in the To list is dropped.
    EXPECT_EQ(stored->data, "From: Talvane <no-reply@talvane.invalid>\r\n"
                            "To: ops@example.com,Bob <bob@example.com>\r\n"
                            "Subject: Triggered event on host1 (10.0.0.1) " +
                                token +
                                "\r\n"
                                "X-Mailer: CSMTPConnection v2.35\r\n"
                                "MIME-Version: 1.0\r\n"
                                "Content-Type: multipart/mixed; boundary=\"" +
                                b + "\"\r\n" + date.str() +
                                "\r\n"
                                "This is a multi-part message in MIME format\r\n"
                                "--" +
                                b +
                                "\r\n"
                                "Content-Type: text/plain; charset=iso-8859-1\r\n"
                                "Content-Transfer-Encoding: quoted-printable\r\n"
                                "\r\n"
                                "Triggered at Friday\r\n"
                                ".leading period\r\n"
                                ".\r\n"
                                "value =3D 5 =E9t=E9\r\n" +
                                std::string(77, 'x') + "=\r\n" + std::string(23, 'x') +
                                "\r\n"
                                "--" +
                                b + "--\r\n");
    // rcpt_tos holds the bare addresses from the To list, with the display name removed.
    EXPECT_EQ(stored->envelope,
              R"({"listener": "plain", "mail_from": "no-reply@talvane.invalid", )"
              R"("rcpt_tos": ["ops@example.com", "bob@example.com"], "tls": false, )"
              R"("auth_user": null})");
}

TEST(SmtpDelivery, SecureListenersDeliverAfterAuthentication)
{
    // One listener and authentication mode per case; both run through the same delivery and
    // envelope checks.
    struct Case {
        const char* name;
        int security;
        const char* portVariable;
        const char* server; // empty: TALVANE_SMTP_HOST
        const char* listener;
    };
    const Case cases[] = {
        {"STARTTLS, AUTH PLAIN, verified by address", SMTP_SECURITY_STARTTLS,
         "TALVANE_SMTP_STARTTLS_PORT", "", "starttls"},
        // localhost may resolve to ::1 first, where nothing listens.
        {"implicit TLS, AUTH LOGIN, verified by name", SMTP_SECURITY_TLS, "TALVANE_SMTP_TLS_PORT",
         "localhost", "tls"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = platform::NewUuid();
        SmtpOptions options = SecureOptions(c.security, c.portVariable);
        // An empty server string keeps the host taken from the environment.
        if (*c.server != '\0')
            options.strServer = c.server;
        const mail::SmtpDelivery delivery = mail::DeliverMail(options, TokenMessage(token));
        ASSERT_EQ(delivery.Result(), 0) << Joined(delivery.aDiagnostics);
        const auto stored = FindStored(token);
        ASSERT_TRUE(stored.has_value());
        // The envelope must name the expected listener, show TLS in use and the configured user,
        // proving authentication happened over the encrypted channel.
        EXPECT_NE(stored->envelope.find(std::string(R"("listener": ")") + c.listener + "\""),
                  std::string::npos);
        EXPECT_NE(stored->envelope.find(R"("tls": true)"), std::string::npos);
        EXPECT_NE(stored->envelope.find(R"("auth_user": "talvane")"), std::string::npos)
            << stored->envelope;
    }
}

// Without a CA file the system store decides; here it is pointed at a
// hashed certificate folder that holds the test certificate.
TEST(SmtpDelivery, SystemStoreVerifiesTheServer)
{
    const std::string certDir = ServiceEnv("TALVANE_SMTP_CERT_DIR");
    // The old value is saved because setenv changes the process environment, which later tests in
    // the same binary would otherwise inherit.
    const char* old = std::getenv("SSL_CERT_DIR");
    const std::string saved = old != nullptr ? old : "";
    setenv("SSL_CERT_DIR", certDir.c_str(), 1);
    SmtpOptions options = SecureOptions(SMTP_SECURITY_STARTTLS, "TALVANE_SMTP_STARTTLS_PORT");
    // With no CA file the delivery must rely on the store that SSL_CERT_DIR now points at.
    options.strCAFile.clear();
    const std::string token = platform::NewUuid();
    const mail::SmtpDelivery delivery = mail::DeliverMail(options, TokenMessage(token));
    // Restored before any assertion, so a failed expectation cannot leave the changed variable
    // behind.
    if (old != nullptr)
        setenv("SSL_CERT_DIR", saved.c_str(), 1);
    else
        unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(delivery.Result(), 0) << Joined(delivery.aDiagnostics);
    EXPECT_TRUE(FindStored(token).has_value());
}

// Notification threads deliver at the same time and share the TLS set-up.
TEST(SmtpDelivery, ConcurrentSecureDeliveries)
{
    // 4 threads times 3 mails gives 12 deliveries and 12 tokens.
    constexpr int kThreads = 4;
    constexpr int kMails = 3;
    const SmtpOptions options = SecureOptions(SMTP_SECURITY_STARTTLS, "TALVANE_SMTP_STARTTLS_PORT");
    std::vector<std::string> tokens;
    for (int i = 0; i < kThreads * kMails; ++i)
        tokens.push_back(platform::NewUuid());
    // Preset to 1, so a slot that a thread never wrote reads as a failure rather than as success.
    std::vector<int> results(tokens.size(), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int m = 0; m < kMails; ++m) {
                // Each thread writes only its own slots, e.g. t=2, m=1 gives index 7, so results
                // needs no lock; the join below comes before any read.
                const std::size_t i = static_cast<std::size_t>(t * kMails + m);
                results[i] = mail::DeliverMail(options, TokenMessage(tokens[i])).Result();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(results[i], 0) << i;
        EXPECT_TRUE(FindStored(tokens[i]).has_value()) << i;
    }
}

TEST(SmtpDelivery, WrongPasswordIsReportedAndNeverShown)
{
    // Both encrypted modes must report a refused login the same way.
    for (const auto& [security, port] :
         {std::pair{SMTP_SECURITY_STARTTLS, "TALVANE_SMTP_STARTTLS_PORT"},
          std::pair{SMTP_SECURITY_TLS, "TALVANE_SMTP_TLS_PORT"}}) {
        SCOPED_TRACE(port);
        SmtpOptions options = SecureOptions(security, port);
        // The "wrong-" prefix is a marker the leak checks below search for.
        options.strPassword = "wrong-" + options.strPassword;
        const mail::SmtpDelivery delivery =
            mail::DeliverMail(options, TokenMessage(platform::NewUuid()));
        // A refused login counts as a connect failure, not a send failure.
        EXPECT_EQ(delivery.Result(), -1);
        EXPECT_EQ(delivery.FailedMessageIds(),
                  std::vector<unsigned>{mail::IDS_SMTP_CONNECT_FAILED});
        EXPECT_EQ(delivery.nLastResponseCode, 535);
        EXPECT_EQ(delivery.nLastError, ERROR_BAD_COMMAND);
        EXPECT_EQ(delivery.strReason,
                  "the SMTP server answered 535 where it should have answered 235");
        const std::string all = Joined(delivery.aDiagnostics);
        EXPECT_NE(all.find("CSMTPConnection::Authenticate, Authentication of user talvane was "
                           "refused, server response: 535 5.7.8 Authentication credentials "
                           "invalid"),
                  std::string::npos)
            << all;
        // Neither the diagnostics nor the last server response may contain the password or any
        // part of it.
        EXPECT_EQ(all.find(options.strPassword), std::string::npos);
        EXPECT_EQ((all + delivery.strLastResponse).find("wrong-"), std::string::npos);
    }
}

TEST(SmtpDelivery, SecurityFailuresStopBeforeTheMail)
{
    struct Case {
        const char* name;
        SmtpOptions options;
        std::string diagnostic;
        int error;
        std::string reason;
    };
    // No CA file and no SSL_CERT_DIR override, so the self-signed test certificate cannot be
    // verified.
    SmtpOptions untrusted = SecureOptions(SMTP_SECURITY_STARTTLS, "TALVANE_SMTP_STARTTLS_PORT");
    untrusted.strCAFile.clear();
    // STARTTLS asked of the plain listener, which does not offer it.
    SmtpOptions noStartTls = SecureOptions(SMTP_SECURITY_STARTTLS, "TALVANE_SMTP_PORT");
    // Credentials with no security, which must be refused before the password is ever sent.
    SmtpOptions clearPassword = SecureOptions(SMTP_SECURITY_NONE, "TALVANE_SMTP_PORT");
    SmtpOptions missingCa = SecureOptions(SMTP_SECURITY_TLS, "TALVANE_SMTP_TLS_PORT");
    missingCa.strCAFile = "/nonexistent/ca.pem";
    // 7 is not one of the SMTP_SECURITY_ constants used here, so it exercises the unknown-setting
    // branch.
    SmtpOptions unknown = SecureOptions(7, "TALVANE_SMTP_STARTTLS_PORT");
    const Case cases[] = {
        {"self-signed certificate without its CA file", untrusted,
         "TLS negotiation with the SMTP server " + untrusted.strServer +
             " failed: certificate verification failed: self-signed certificate",
         ERROR_CONNECTION_ABORTED, "certificate verify failed: self-signed certificate"},
        {"server without STARTTLS", noStartTls,
         "CSMTPConnection::Connect, The SMTP server does not offer STARTTLS", ERROR_NOT_SUPPORTED,
         "the SMTP server does not offer STARTTLS"},
        {"password over a plain connection", clearPassword,
         "CSMTPConnection::Connect, Authentication needs a secure connection", ERROR_ACCESS_DENIED,
         "a password is only sent over an encrypted connection"},
        {"CA file that cannot be read", missingCa, "cannot load the CA file /nonexistent/ca.pem",
         ERROR_CONNECTION_ABORTED,
         "TLS negotiation failed: cannot load the CA file /nonexistent/ca.pem: No such file or "
         "directory"},
        {"unknown security setting", unknown,
         "CSMTPConnection::Connect, Unknown security setting 7", ERROR_INVALID_PARAMETER,
         "unknown security setting 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mail::SmtpDelivery delivery =
            mail::DeliverMail(c.options, TokenMessage(platform::NewUuid()));
        EXPECT_EQ(delivery.Result(), -1);
        // The diagnostic is matched as a substring, while the error code and reason must match
        // exactly.
        EXPECT_NE(Joined(delivery.aDiagnostics).find(c.diagnostic), std::string::npos)
            << Joined(delivery.aDiagnostics);
        EXPECT_EQ(delivery.nLastError, c.error);
        EXPECT_EQ(delivery.strReason, c.reason);
    }
}

// The server wants AUTH before MAIL: the connection stands, the send fails,
// QUIT still works, so only 57366 is shown.
TEST(SmtpDelivery, RefusedSendIsReportedAlone)
{
    SmtpOptions options = SecureOptions(SMTP_SECURITY_STARTTLS, "TALVANE_SMTP_STARTTLS_PORT");
    // With no credentials the connection succeeds, but the server demands AUTH before MAIL and
    // answers 530, giving result -2.
    options.strUser.clear();
    options.strPassword.clear();
    const mail::SmtpDelivery delivery =
        mail::DeliverMail(options, TokenMessage(platform::NewUuid()));
    EXPECT_EQ(delivery.Result(), -2);
    EXPECT_EQ(delivery.FailedMessageIds(), std::vector<unsigned>{mail::IDS_SMTP_SEND_FAILED});
    EXPECT_EQ(delivery.nLastResponseCode, 530);
    EXPECT_EQ(
        mail::SmtpFailureText(delivery.FailedMessageIds()[0], options.strServer, options.nPort),
        "Failed to send email message through SMTP server (" + options.strServer + ":" +
            std::to_string(options.nPort) + ").");
}

TEST(SmtpDelivery, FailureTextsAndSender)
{
    SmtpOptions options;
    // An empty sender falls back to the default; a bare address gets the default display name, and
    // "Name <address>" is parsed after trimming surrounding spaces.
    EXPECT_EQ(mail::SenderFor(options), mail::DefaultNotificationSender());
    options.strSender = "alerts@example.com";
    EXPECT_EQ(mail::SenderFor(options), CMailAddress("Talvane", "alerts@example.com"));
    options.strSender = " Ops <ops@example.com> ";
    EXPECT_EQ(mail::SenderFor(options), CMailAddress("Ops", "ops@example.com"));

    EXPECT_EQ(mail::SmtpFailureText(mail::IDS_SMTP_CONNECT_FAILED, "mail.example", 25),
              "Failed to connect to SMTP server (mail.example:25).");
    EXPECT_EQ(mail::SmtpFailureText(mail::IDS_SMTP_DISCONNECT_FAILED, "10.0.0.1", 2525),
              "Failed to disconnect from SMTP server (10.0.0.1:2525).");
    // A message id with no known text gives an empty string.
    EXPECT_EQ(mail::SmtpFailureText(1, "x", 1), "");
}

} // namespace
