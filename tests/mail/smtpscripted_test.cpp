// The client against a scripted peer: the replies a real server will not
// produce on purpose.

#include "mail/scriptedsmtpserver.h"
#include "mail/smtpconnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Server = CScriptedSmtpServer;

// Records every text handed to OnError, in order, instead of reporting it, so a test can compare
// the whole list exactly or look for one message with Saw.
class CRecordingConnection : public CSMTPConnection {
public:
    void OnError(const std::string& strText) override { m_aTexts.push_back(strText); }
    // Searches all recorded texts for a substring, so a test can name the stable part of a message
    // and ignore the rest; with nothing recorded it returns false.
    bool Saw(std::string_view text) const
    {
        for (const std::string& t : m_aTexts) {
            if (t.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    std::vector<std::string> m_aTexts;
};

std::string LocalHostName()
{
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
    // stays a terminator even if a long name is cut off without one.
    char name[261] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Sender s@x, subject S and body b keep the expected wire text short; the recipients go through
// AddRecipients, so "a@x, b@x, c@x" yields three RCPT commands.
CMailMessage SmallMessage(std::string_view recipients)
{
    CMailMessage message;
    message.m_sender = CMailAddress("", "s@x");
    message.AddRecipients(recipients, RK_TO);
    message.m_strSubject = "S";
    message.AddTextBody("b");
    return message;
}

std::vector<Server::Step> Greeting()
{
    // These are the three steps Connect needs to succeed: the 220 greeting, one line read (the
    // HELO) and a 250 answer. Tests append the rest of the dialogue after them.
    return {Server::Send("220 scripted\r\n"), Server::ReadLine(), Server::Send("250 hello\r\n")};
}

// Takes the left script by value so it can append to its own copy and return it, which lets a
// script be written as Greeting() + steps.
std::vector<Server::Step> operator+(std::vector<Server::Step> a, const std::vector<Server::Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SmtpScripted, HeloNameAutoIsTheComputerNameOthersAreSentUnchanged)
{
    // Each pass uses a new server and connection; "auto" is replaced by the local host name, and
    // any other value goes out as given.
    for (const std::string name : {"auto", "mailer.example"}) {
        Server server(Greeting() + std::vector{Server::ReadLine(), Server::Send("221 bye\r\n")});
        {
            // The inner scope ends the connection before Finish returns what the server read,
            // which is HELO and QUIT, each ending in CRLF.
            CRecordingConnection c;
            c.m_strHeloName = name;
            ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
            EXPECT_TRUE(c.Disconnect(true));
            // The clean path records no error text at all.
            EXPECT_TRUE(c.m_aTexts.empty());
        }
        const std::string expected = name == "auto" ? LocalHostName() : name;
        EXPECT_EQ(server.Finish(), "HELO " + expected + "\r\nQUIT\r\n");
    }
}

// The first 250 line satisfies HELO, and the rest of the reply, arriving
// later, must not be mistaken for the reply to MAIL.
TEST(SmtpScripted, MultiLineReplyInSegmentsKeepsTheDialogueInStep)
{
    // The 250 reply reaches the client in three writes, and the last write carries the end of "250
    // third". A client that took "250-first" as the whole reply would read the leftover lines as
    // the MAIL answer instead of the 550.
    Server server({Server::Send("220 scripted\r\n"), Server::ReadLine(),
                   Server::SendSegments({"250-first\r\n", "250-second\r\n250 ", "third\r\n"}),
                   Server::ReadLine(), Server::Send("550 5.7.1 sender refused\r\n"),
                   Server::ReadLine(), Server::Send("221 bye\r\n")});
    CRecordingConnection c;
    ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
    // The lines of a multi-line reply are kept joined by CRLF, without the trailing CRLF of the
    // last line.
    EXPECT_EQ(c.GetLastResponse(), "250-first\r\n250-second\r\n250 third");
    EXPECT_EQ(c.GetLastResponseCode(), 250);

    // MAIL FROM is the step that meets the 550, so SendMessage stops there with ERROR_BAD_COMMAND
    // and keeps the refusal's code.
    EXPECT_FALSE(c.SendMessage(SmallMessage("r@x")));
    EXPECT_EQ(c.GetLastResponseCode(), 550);
    EXPECT_EQ(c.GetLastError(), ERROR_BAD_COMMAND);
    EXPECT_TRUE(c.Saw("CSMTPConnection::SendMessage, An unexpected MAIL response was received"));
    EXPECT_TRUE(c.Disconnect(true));
}

// The last line of a reply carries its code: "250-" lines before a "550"
// line do not make it a success.
TEST(SmtpScripted, FinalLineOfAMultiLineReplyDecides)
{
    {
        // Only the final line, 554, counts, so Connect refuses even though the first line starts
        // with 220. The server still reads one line and answers 221 to what the client sends on
        // the way out.
        Server server({Server::Send("220-welcome\r\n554 but not you\r\n"), Server::ReadLine(),
                       Server::Send("221 bye\r\n")});
        CRecordingConnection c;
        EXPECT_FALSE(c.Connect("127.0.0.1", server.Port()));
        // The reason names both the code received and the code expected.
        EXPECT_EQ(c.GetLastReason(),
                  "the SMTP server answered 554 where it should have answered 220");
        EXPECT_TRUE(c.Saw("An unexpected SMTP login response was received"));
    }
    // Here the refusal comes in reply to MAIL, after a successful "HELO h".
    Server server(Greeting() + std::vector{Server::ReadLine(),
                                           Server::Send("250-sender noted\r\n550 5.7.1 relaying "
                                                        "denied\r\n"),
                                           Server::ReadLine(), Server::Send("221 bye\r\n")});
    {
        CRecordingConnection c;
        c.m_strHeloName = "h";
        ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
        EXPECT_FALSE(c.SendMessage(SmallMessage("r@x")));
        EXPECT_EQ(c.GetLastResponseCode(), 550);
        EXPECT_EQ(c.GetLastResponse(), "250-sender noted\r\n550 5.7.1 relaying denied");
        EXPECT_EQ(c.GetLastReason(),
                  "the SMTP server answered 550 where it should have answered 250");
        EXPECT_TRUE(c.Disconnect(true));
    }
    // The wire shows that no RCPT followed the refused MAIL, only QUIT.
    EXPECT_EQ(server.Finish(), "HELO h\r\nMAIL FROM:<s@x>\r\nQUIT\r\n");
}

// A server that sends a byte now and then never lets a per-read time-out run
// out: the reply, and the TLS handshake, must end within the time-out as a
// whole. Each script would be complete long after the time-out.
TEST(SmtpScripted, TricklingServerTimesOutInTotal)
{
    struct Case {
        const char* name;
        int security;
        std::string text;
    };
    // The greeting is 4 + 30 + 2 = 36 bytes and the TLS text is 5 + 48 = 53 bytes; the 1000 ms
    // limit spans only ten 100 ms trickle intervals.
    const Case cases[] = {
        {"greeting", SMTP_SECURITY_NONE, "220 " + std::string(30, 'x') + "\r\n"},
        // A TLS record header announcing 48 bytes, then the bytes.
        {"TLS handshake", SMTP_SECURITY_TLS,
         std::string("\x16\x03\x03\x00\x30", 5) + std::string(48, '\x01')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Server server({Server::Trickle(k.text, std::chrono::milliseconds(100))});
        CRecordingConnection c;
        // The time-out comes in through SmtpOptions and SetOptions here, while other tests set
        // m_dwTimeout directly; the reason quotes it as "within 1000 ms".
        SmtpOptions options;
        options.nSecurity = k.security;
        options.nTimeout = 1000;
        c.SetOptions(options);
        EXPECT_FALSE(c.Connect("127.0.0.1", server.Port()));
        EXPECT_FALSE(c.IsConnected());
        EXPECT_NE(c.GetLastReason().find("within 1000 ms"), std::string::npos) << c.GetLastReason();
        // Without TLS the client still sends QUIT after giving up, and that is the only complete
        // line the server read; with TLS the failure surfaces as WSAETIMEDOUT.
        if (k.security == SMTP_SECURITY_NONE) {
            EXPECT_TRUE(c.Saw("Timed Out waiting for response from SMTP server"));
            EXPECT_EQ(server.Finish(), "QUIT\r\n") << "the greeting was never complete";
        } else {
            EXPECT_EQ(c.GetLastError(), WSAETIMEDOUT);
        }
    }
}

// A listener whose accept queue is full drops every SYN; the kernel would
// retry the connection for about two minutes.
TEST(SmtpScripted, ConnectToAFullListenQueueTimesOut)
{
    // The listener binds loopback with port 0, so the kernel picks a free port, which getsockname
    // reads back. A backlog of 0 keeps the queue short, and nothing ever accepts.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    // Fill the queue: connect until one connection stays pending.
    std::vector<int> fillers;
    bool full = false;
    // Each filler connects without blocking and waits up to 300 ms to become writable. A poll
    // result of 0 means that connect is still pending, so the queue is full; sixteen attempts is
    // the cap.
    while (!full && fillers.size() < 16) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        pollfd pfd{fd, POLLOUT, 0};
        full = poll(&pfd, 1, 300) == 0;
    }
    ASSERT_TRUE(full) << "the listen queue never filled";

    CRecordingConnection c;
    // With 500 ms the client gives up long before the kernel's own retries would end, and the
    // reason quotes the host, the port and the 500 ms.
    c.m_dwTimeout = 500;
    const int port = ntohs(addr.sin_port);
    EXPECT_FALSE(c.Connect("127.0.0.1", port));
    EXPECT_EQ(c.GetLastError(), WSAETIMEDOUT);
    EXPECT_EQ(c.GetLastReason(),
              "no answer from 127.0.0.1:" + std::to_string(port) + " within 500 ms");
    // Exactly one error text is recorded, carrying the host and the port.
    EXPECT_EQ(c.m_aTexts, std::vector<std::string>{
                              "CSMTPConnection::Connect, Could not connect to the SMTP server "
                              "127.0.0.1 on port " +
                              std::to_string(port) + ", GetLastError returns: 10060"});
    // The fillers stay open until here, so the queue stays full the whole time the client tries.
    for (const int fd : fillers)
        close(fd);
    close(listener);
}

TEST(SmtpScripted, ReplySplitInsideALineIsReadWhole)
{
    // The segments split the greeting inside its code ("22", then "0 scri") and split the HELO
    // reply between CR and LF. The client must keep reading until a whole line has ended before it
    // judges a code.
    Server server({Server::SendSegments({"22", "0 scri", "pted", "\r\n"}), Server::ReadLine(),
                   Server::SendSegments({"250 ok", "\r", "\n"}), Server::ReadLine(),
                   Server::Send("221 bye\r\n")});
    CRecordingConnection c;
    // On failure the recorded error texts are printed.
    ASSERT_TRUE(c.Connect("127.0.0.1", server.Port())) << ::testing::PrintToString(c.m_aTexts);
    EXPECT_EQ(c.GetLastResponse(), "250 ok");
    EXPECT_TRUE(c.Disconnect(true));
}

TEST(SmtpScripted, LongRepliesGrowTheBuffer)
{
    // 300 bytes needs the first growth, 9,000 bytes several.
    for (const std::size_t length : {300u, 9000u}) {
        // For 300 the greeting is 304 bytes before its CRLF and each reply line is 154; for 9000
        // they are 9004 and 4504.
        const std::string first = "250-" + std::string(length / 2, 'a');
        const std::string last = "250 " + std::string(length / 2, 'b');
        Server server({Server::Send("220 " + std::string(length, 'g') + "\r\n"), Server::ReadLine(),
                       Server::Send(first + "\r\n" + last + "\r\n"), Server::ReadLine(),
                       Server::Send("221 bye\r\n")});
        CRecordingConnection c;
        ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
        // Both lines come back whole and in order, joined by CRLF.
        EXPECT_EQ(c.GetLastResponse(), first + "\r\n" + last);
        EXPECT_TRUE(c.Disconnect(true));
    }
}

TEST(SmtpScripted, EndlessReplyIsCutOff)
{
    const std::string chunk(64 * 1024, 'x');
    // "220-" opens a continuation line that never ends. The loop adds 64 KiB chunks while the sent
    // total is at most kMaxResponseSize, so together the chunks exceed that limit, and the client
    // must stop at the limit instead of waiting for a final line.
    std::vector<Server::Step> steps{Server::Send("220-")};
    for (std::size_t sent = 0; sent <= CSMTPConnection::kMaxResponseSize; sent += chunk.size())
        steps.push_back(Server::Send(chunk));
    Server server(steps);
    CRecordingConnection c;
    c.m_dwTimeout = 300;
    // Passing the limit fails Connect and leaves the client disconnected.
    EXPECT_FALSE(c.Connect("127.0.0.1", server.Port()));
    EXPECT_TRUE(c.Saw("CSMTPConnection::ReadResponse, Response from SMTP server exceeds"));
    EXPECT_FALSE(c.IsConnected());
}

TEST(SmtpScripted, RefusedSecondRecipientEndsTheSendBeforeData)
{
    // MAIL and the first RCPT get 250, and the second RCPT gets 550; c@x is never offered and DATA
    // is never sent.
    Server server(Greeting() + std::vector{Server::ReadLine(), Server::Send("250 sender ok\r\n"),
                                           Server::ReadLine(), Server::Send("250 ok\r\n"),
                                           Server::ReadLine(), Server::Send("550 no such user\r\n"),
                                           Server::ReadLine(), Server::Send("221 bye\r\n")});
    {
        CRecordingConnection c;
        c.m_strHeloName = "h";
        ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
        EXPECT_FALSE(c.SendMessage(SmallMessage("a@x, b@x, c@x")));
        EXPECT_EQ(c.GetLastError(), ERROR_BAD_COMMAND);
        EXPECT_EQ(c.GetLastResponse(), "550 no such user");
        EXPECT_TRUE(c.Saw(
            "CSMTPConnection::SendRCPTForRecipient, An unexpected RCPT response was received"));
        EXPECT_TRUE(c.Disconnect(true));
    }
    // The server's record ends with QUIT right after the refused recipient.
    EXPECT_EQ(server.Finish(),
              "HELO h\r\nMAIL FROM:<s@x>\r\nRCPT TO:<a@x>\r\nRCPT TO:<b@x>\r\nQUIT\r\n");
}

// What goes on the wire between DATA and the end of data, recipients by kind.
TEST(SmtpScripted, DataIsSentStuffedAndRefusalIsReported)
{
    // After HELO come four 250 answers for MAIL and the three RCPTs, then 354 for DATA. ReadData
    // then takes everything up to the end-of-data line before the 554 refusal.
    Server server(Greeting() + std::vector{Server::ReadLine(), Server::Send("250 ok\r\n"),
                                           Server::ReadLine(), Server::Send("250 ok\r\n"),
                                           Server::ReadLine(), Server::Send("250 ok\r\n"),
                                           Server::ReadLine(), Server::Send("250 ok\r\n"),
                                           Server::ReadLine(), Server::Send("354 go ahead\r\n"),
                                           Server::ReadData(),
                                           Server::Send("554 5.6.0 rejected\r\n"),
                                           Server::ReadLine(), Server::Send("221 bye\r\n")});
    CMailMessage message;
    message.m_sender = CMailAddress("", "s@x");
    // The recipients are added as BCC, CC, TO, yet the expected wire start below has RCPT for to,
    // cc, then bcc, so they do not go out in the order they were added.
    message.AddRecipients("bcc@x", RK_BCC);
    message.AddRecipients("cc@x", RK_CC);
    message.AddRecipients("to@x", RK_TO);
    message.SetMIME(true);
    // The body has a line starting with a dot, a lone dot and a QUIT line. On the wire each
    // leading dot is doubled, so the ".\r\n" inside the body cannot end the data, and the QUIT
    // line stays message text.
    message.AddTextBody(".first\r\n.\r\nQUIT\r\n");
    std::string header;
    {
        CRecordingConnection c;
        c.m_strHeloName = "h";
        ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
        EXPECT_FALSE(c.SendMessage(message));
        EXPECT_EQ(c.GetLastError(), ERROR_BAD_COMMAND);
        EXPECT_TRUE(c.Saw(
            "CSMTPConnection::SendMessage, An unexpected end of message response was received"));
        EXPECT_TRUE(c.Disconnect(true));
    }
    const std::string wire = server.Finish();
    const std::string start = "HELO h\r\nMAIL FROM:<s@x>\r\nRCPT TO:<to@x>\r\nRCPT TO:<cc@x>\r\n"
                              "RCPT TO:<bcc@x>\r\nDATA\r\n";
    ASSERT_TRUE(wire.starts_with(start)) << wire;
    // The boundary is read from the message after sending, because it appears in the expected
    // text.
    const std::string b = message.m_root.GetBoundary();
    // The headers are skipped by finding the blank line before the MIME preamble; only the body
    // and what follows it are compared.
    const std::size_t bodyAt = wire.find("\r\n\r\nThis is a multi-part");
    ASSERT_NE(bodyAt, std::string::npos) << wire;
    // After the closing boundary comes the end-of-data line ".", then the QUIT from Disconnect.
    EXPECT_EQ(wire.substr(bodyAt + 4), "This is a multi-part message in MIME format\r\n--" + b +
                                           "\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                                           "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                                           "..first\r\n..\r\nQUIT\r\n\r\n--" +
                                           b + "--\r\n.\r\nQUIT\r\n");
}

TEST(SmtpScripted, AddressesCannotInjectCommands)
{
    // The script answers only HELO and MAIL, so the bad recipient must be refused before any RCPT
    // reaches the server.
    Server server(Greeting() + std::vector{Server::ReadLine(), Server::Send("250 ok\r\n"),
                                           Server::ReadLine(), Server::Send("221 bye\r\n")});
    {
        CRecordingConnection c;
        c.m_strHeloName = "h";
        ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
        // The recipient holds CR LF and a second RCPT command; the control-character check fails
        // the send with ERROR_INVALID_PARAMETER.
        EXPECT_FALSE(c.SendMessage(SmallMessage("a@x>\r\nRCPT TO:<evil@x")));
        EXPECT_EQ(c.GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(c.Saw("The recipient address contains control characters"));
        EXPECT_TRUE(c.Disconnect(true));
    }
    EXPECT_EQ(server.Finish(), "HELO h\r\nMAIL FROM:<s@x>\r\nQUIT\r\n");
}

TEST(SmtpScripted, ConnectFailuresDisconnectAndSayWhy)
{
    struct Case {
        const char* name;
        std::vector<Server::Step> steps;
        int error;
        std::vector<std::string> texts;
    };
    const std::string timedOut =
        "CSMTPConnection::ReadResponse, Timed Out waiting for response from SMTP server";
    const std::string badLogin =
        "CSMTPConnection::Connect, An unexpected SMTP login response was received";
    const std::string badHelo = "CSMTPConnection::Connect, An unexpected HELO/EHLO response was "
                                "received";
    const std::string quitRefused =
        "CSMTPConnection::Disconnect, An unexpected QUIT response was received";
    // Each case lists its error texts in the order they arrive. A refused greeting or HELO gives
    // WSAEPROTONOSUPPORT, and a missing reply gives ERROR_BAD_COMMAND. When the server closes
    // after the greeting, the failed QUIT is reported before the HELO failure.
    const Case cases[] = {
        // Never answers: the read gives up after the (shortened) time-out, and
        // so does the read of QUIT's reply.
        {"silent", {}, ERROR_BAD_COMMAND, {timedOut, badLogin, timedOut, quitRefused}},
        {"refusing greeting",
         {Server::Send("554 go away\r\n"), Server::ReadLine(), Server::Send("221 bye\r\n")},
         WSAEPROTONOSUPPORT,
         {badLogin}},
        {"refusing HELO",
         {Server::Send("220 hi\r\n"), Server::ReadLine(), Server::Send("501 bad name\r\n"),
          Server::ReadLine(), Server::Send("221 bye\r\n")},
         WSAEPROTONOSUPPORT,
         {badHelo}},
        {"closing after greeting",
         {Server::Send("220 hi\r\n"), Server::ReadLine(), Server::Close()},
         ERROR_BAD_COMMAND,
         {quitRefused, badHelo}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Server server(k.steps);
        CRecordingConnection c;
        // A 300 ms time-out keeps the silent case short, since that case waits twice.
        c.m_dwTimeout = 300;
        EXPECT_FALSE(c.Connect("127.0.0.1", server.Port()));
        EXPECT_FALSE(c.IsConnected());
        // The whole list is compared, so an extra or a missing message fails the case.
        EXPECT_EQ(c.m_aTexts, k.texts);
        EXPECT_EQ(c.GetLastError(), k.error);
    }
}

TEST(SmtpScripted, SilentServerTimesOut)
{
    // Only the greeting is scripted; after HELO the server says nothing more.
    Server server(Greeting());
    CRecordingConnection c;
    c.m_dwTimeout = 300;
    ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
    // Waiting for a 250 that never comes sets WSAETIMEDOUT and records one time-out text.
    EXPECT_FALSE(c.ReadCommandResponse(250));
    EXPECT_EQ(c.GetLastError(), WSAETIMEDOUT);
    EXPECT_EQ(c.m_aTexts, std::vector<std::string>{"CSMTPConnection::ReadResponse, Timed Out "
                                                   "waiting for response from SMTP server"});
    // A step that meets the silence reports it as an unexpected reply.
    EXPECT_FALSE(c.SendMessage(SmallMessage("r@x")));
    // Inside SendMessage the same silence is reported as ERROR_BAD_COMMAND, the error used for an
    // unexpected reply.
    EXPECT_EQ(c.GetLastError(), ERROR_BAD_COMMAND);
    EXPECT_TRUE(c.Saw("CSMTPConnection::SendMessage, An unexpected MAIL response was received"));
}

// After a clean Disconnect, later calls must report that the client is already disconnected and
// must close no descriptor a second time.
TEST(SmtpScripted, DisconnectTwiceClosesNothingTwice)
{
    Server server(Greeting() + std::vector{Server::ReadLine(), Server::Send("221 bye\r\n")});
    CRecordingConnection c;
    ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
    EXPECT_TRUE(c.Disconnect(true));
    EXPECT_TRUE(c.m_aTexts.empty());

    // A descriptor opened now most likely reuses the closed socket's number.
    int fds[2];
    // The pipe's two descriptors are opened right after the socket was closed; if Disconnect
    // closed its old number again, fcntl on one of them would fail.
    ASSERT_EQ(pipe(fds), 0);
    // Both later calls return false, and each records the same text once.
    EXPECT_FALSE(c.Disconnect(true));
    EXPECT_FALSE(c.Disconnect(false));
    EXPECT_EQ(c.m_aTexts,
              std::vector<std::string>(
                  2, "CSMTPConnection::Disconnect, Already disconnected from SMTP server, doing "
                     "nothing"));
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST(SmtpScripted, DisconnectWithoutQuitReportsFalse)
{
    Server server(Greeting());
    CRecordingConnection c;
    ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
    // Without QUIT, Disconnect returns false but records no error text and still leaves the client
    // disconnected.
    EXPECT_FALSE(c.Disconnect(false));
    EXPECT_FALSE(c.IsConnected());
    EXPECT_TRUE(c.m_aTexts.empty());
    EXPECT_TRUE(server.Finish().starts_with("HELO "));
}

TEST(SmtpScripted, UnreachableServerReportsTheSocketError)
{
    // A port that was free a moment ago: nothing listens there.
    int port = 0;
    {
        // A scripted server with no steps supplies a free port and is gone at the end of the
        // scope, leaving nothing listening there.
        Server probe({});
        port = probe.Port();
    }
    CRecordingConnection c;
    EXPECT_FALSE(c.Connect("127.0.0.1", port));
    // The refusal comes through as the system's ECONNREFUSED, both as the last error and in the
    // recorded text.
    EXPECT_EQ(c.GetLastError(), ECONNREFUSED);
    EXPECT_EQ(c.GetLastReason(), "connection refused");
    ASSERT_EQ(c.m_aTexts.size(), 1u);
    EXPECT_EQ(c.m_aTexts[0], "CSMTPConnection::Connect, Could not connect to the SMTP server "
                             "127.0.0.1 on port " +
                                 std::to_string(port) +
                                 ", GetLastError returns: " + std::to_string(ECONNREFUSED));

    CRecordingConnection bad;
    // 70000 is above 65535, the largest TCP port, so it is refused as a bad address before any
    // connect is tried.
    EXPECT_FALSE(bad.Connect("127.0.0.1", 70000));
    EXPECT_EQ(bad.GetLastError(), ERROR_BAD_SERVER_ADDRESS);
    EXPECT_EQ(bad.GetLastReason(), "invalid port 70000");

    // ".invalid" never resolves; in a private network there is not even a
    // name server to say so.
    CRecordingConnection unknown;
    EXPECT_FALSE(unknown.Connect("no-such-host.invalid", 25));
    EXPECT_EQ(unknown.GetLastError(), ERROR_BAD_SERVER_ADDRESS);
    const std::string reason = unknown.GetLastReason();
    // Either reason is accepted, depending on whether a resolver can be reached.
    EXPECT_TRUE(reason == "name not found" ||
                reason == "name server not reachable (temporary failure in name resolution)")
        << reason;
}

} // namespace
