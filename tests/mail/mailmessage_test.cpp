/*
 * Tests the mail encoders and the message model. Quoted-printable output is checked against exact
 * cases and against the MIME checker's decoder, and period doubling, encoded header words,
 * recipient lists and the Date header with its zone offset each get a case table. The tree of
 * parts is checked through copy, move and the MIME switch. The last tests build whole notification
 * mails and compare header and body byte for byte, with the Date line replaced by a regex because
 * it follows the clock. Tests that need a fixed zone set TZ, call tzset, and restore the old value
 * afterwards.
 */
#include "mail/mailmessage.h"
#include "mail/mimecheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>

namespace {

// Pairs an input with the exact text expected back; the encoder tables below share it.
struct TextCase {
    std::string in;
    std::string out;
};

// ---------------------------------------------------------------------------
// Quoted-printable

TEST(QuotedPrintable, EscapesAndCutsLongLines)
{
    // Runs of 75 and 76 letters put the first escape at byte 76 or 77, where a three-byte escape
    // just fits, or no longer fits, before the soft break.
    const std::string x76(76, 'x');
    const std::string x75(75, 'x');
    // Tab, a blank before CR LF, a lone CR and a lone LF all pass unchanged, while NUL, DEL, high
    // bytes and every '=' become escapes.
    const TextCase cases[] = {
        {"", ""},
        {"a=b", "a=3Db"},
        {"caf\xE9", "caf=E9"},
        {"tab\there", "tab\there"},
        {"trailing \r\n", "trailing \r\n"},
        {std::string("nul\0del\x7F", 8), "nul=00del=7F"},
        {"ends with =", "ends with =3D"},
        {"lone\rcr\nlf", "lone\rcr\nlf"},
        // 100 letters: no cut point, so the cut falls after 77 bytes.
        {std::string(100, 'a'), std::string(77, 'a') + "=\r\n" + std::string(23, 'a')},
        // A complete escape ends the line (78 bytes before the soft break).
        {x75 + "\xE9\xE9", x75 + "=E9=\r\n=E9"},
        // No cut point and an escape starting at byte 77: the escape moves
        // whole to the next line.
        {x76 + "\xE9xyz", x76 + "=\r\n=E9xyz"},
        // Cut after the last blank within reach.
        {std::string(60, 'a') + " " + std::string(30, 'b'),
         std::string(60, 'a') + " =\r\n" + std::string(30, 'b')},
        // Hard line breaks reset the count.
        {std::string(77, 'a') + "\r\n" + std::string(77, 'b'),
         std::string(77, 'a') + "\r\n" + std::string(77, 'b')},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(mail::QuotedPrintableEncode(c.in), c.out) << "input: " << c.in;
}

TEST(QuotedPrintable, RoundTripsArbitraryBytesWithBoundedLines)
{
    // A fixed seed makes each run draw the same 3000 texts, so a failure can be reproduced.
    std::mt19937 rng(20261211);
    // Byte pools that stress escapes, blanks and line breaks.
    const std::string pools[] = {
        std::string("abc \t=\r\n\xE9\xFF.", 12),
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxx=",
        std::string("\x80\x81=?_ ", 7),
    };
    // Rounds cycle through the three pools in turn, and lengths run from 0 to 399 bytes.
    for (int round = 0; round < 3000; ++round) {
        const std::string& pool = pools[static_cast<std::size_t>(round) % 3];
        std::string text;
        const std::size_t len = rng() % 400;
        for (std::size_t i = 0; i < len; ++i)
            text += pool[rng() % pool.size()];
        SCOPED_TRACE(::testing::PrintToString(text));
        const std::string encoded = mail::QuotedPrintableEncode(text);
        // The decoder comes from the MIME checker module, not the encoder, so the round trip tests
        // the output against a separate reader; an empty optional means the decoder refused the
        // text.
        const auto decoded = mimecheck::DecodeQuotedPrintable(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        ASSERT_EQ(*decoded, text);
        // Lines without a hard break of their own hold at most 78 bytes of
        // text plus the '=' of the soft break.
        std::size_t start = 0;
        // A line ends at the next CR or LF, so the lone breaks the pools produce count too; a CR
        // LF pair leaves an empty line between its two bytes, which always passes.
        while (start < encoded.size()) {
            std::size_t end = encoded.find_first_of("\r\n", start);
            if (end == std::string::npos)
                end = encoded.size();
            // 79 is 78 text bytes plus the soft-break '='.
            ASSERT_LE(end - start, 79u) << encoded.substr(start, end - start);
            start = end + 1;
        }
    }
}

// ---------------------------------------------------------------------------
// Period transparency

TEST(PeriodTransparency, DoublesEveryPeriodThatStartsALine)
{
    // Only CR LF and a lone LF start a new line here; a period after a lone CR stays single, and
    // periods mid-line or at a line's end are never touched.
    const TextCase cases[] = {
        {"", ""},
        {".", ".."},
        {".first", "..first"},
        {"a\r\n.b", "a\r\n..b"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb"},
        {"..two", "...two"},
        {"mid.dle\r\nx.", "mid.dle\r\nx."},
        {"lone lf\n.x", "lone lf\n..x"},
        {"cr only\r.x", "cr only\r.x"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(mail::ApplyPeriodTransparency(c.in), c.out) << "input: " << c.in;
}

// ---------------------------------------------------------------------------
// Header-word encoding

TEST(HeaderWord, EncodesOnlyPiecesWithHighBytes)
{
    // 70 a's, then the high byte with 69 b's, then 10 c's split 150 bytes into pieces of 70, 70
    // and 10; only the middle piece holds a high byte, so only it is encoded, with no blank added
    // where the pieces join.
    const std::string a70(70, 'a');
    const std::string b69(69, 'b');
    // Inside an encoded word a blank becomes '_', and '=', '?' and '_' become escapes; CR and LF
    // each turn into a blank ("\r\n" gives two), and NUL into one.
    const TextCase cases[] = {
        {"", ""},
        {"Triggered event on host1 (10.0.0.1)", "Triggered event on host1 (10.0.0.1)"},
        {"\xDC"
         "berlast",
         "=?iso-8859-1?q?=DCberlast?="},
        {"a b=c?d_e\xE9", "=?iso-8859-1?q?a_b=3Dc=3Fd=5Fe=E9?="},
        // 150 bytes, one high byte in the second piece: plain, encoded, plain.
        {a70 + "\xE9" + b69 + std::string(10, 'c'),
         a70 + "=?iso-8859-1?q?=E9" + b69 + "?=" + std::string(10, 'c')},
        // Line breaks cannot start a header line of their own.
        {"Hi\r\nBcc: victim@example.com", "Hi  Bcc: victim@example.com"},
        {std::string("nul\0x", 5), "nul x"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(mail::EncodeHeaderWord(c.in, "iso-8859-1"), c.out) << "input: " << c.in;
    // The charset name is written into the word as given, and the bytes are only escaped, never
    // converted.
    EXPECT_EQ(mail::EncodeHeaderWord("\xE2\x82\xAC", "utf-8"), "=?utf-8?q?=E2=82=AC?=");
}

// ---------------------------------------------------------------------------
// Addresses and recipient lists

TEST(Recipients, SplitTrimAndSkipEmptyPieces)
{
    struct Case {
        std::string text;
        bool added;
        std::vector<CMailAddress> list;
    };
    // Entries split on both ',' and ';' and are trimmed, and empty pieces are skipped; the display
    // name is the trimmed text before '<' with inner blanks kept, and the address is what lies
    // between '<' and '>'.
    const Case cases[] = {
        {"A, Bob <B>;;", true, {{"", "A"}, {"Bob", "B"}}},
        {"", false, {}},
        {" ;, \t;", false, {}},
        {"ops@example.com", true, {{"", "ops@example.com"}}},
        {"  Bob   Smith <bob@x>  ", true, {{"Bob   Smith", "bob@x"}}},
        {"<a@x>", true, {{"", "a@x"}}},
        {"Name <a>", true, {{"Name", "a"}}},
        // '<' and '>' too close together: the whole text is the address.
        {"Name<>", true, {{"", "Name<>"}}},
        {"x > y <z", true, {{"", "x > y <z"}}},
        // No quoting: a comma inside a display name splits the entry.
        {"\"Doe, John\" <j@x>", true, {{"", "\"Doe"}, {"John\"", "j@x"}}},
    };
    for (const Case& c : cases) {
        // A fresh message for each case keeps lists from piling up; entries added as CC must leave
        // the TO list empty.
        CMailMessage message;
        EXPECT_EQ(message.AddRecipients(c.text, RK_CC), c.added) << c.text;
        EXPECT_EQ(message.GetRecipients(RK_CC), c.list) << c.text;
        EXPECT_TRUE(message.GetRecipients(RK_TO).empty());
    }
}

TEST(Recipients, HeaderListsToAndCcButNeverBcc)
{
    CMailMessage message;
    message.m_sender = CMailAddress("Talvane", "no-reply@x");
    message.AddRecipients("A, Bob <B>;;", RK_TO);
    message.AddRecipients("hidden@x", RK_BCC);
    // The argument is the Unix time used for the Date line, which these checks do not look at.
    std::string header = message.GetHeader(0);
    // In the To line the entries are joined by a bare comma, with any display name before the
    // bracketed address.
    EXPECT_NE(header.find("\r\nTo: A,Bob <B>\r\n"), std::string::npos) << header;
    // No Cc line is written while the CC list is empty, and BCC addresses never reach the header.
    EXPECT_EQ(header.find("Cc:"), std::string::npos);
    EXPECT_EQ(header.find("hidden"), std::string::npos);

    message.AddRecipients("\xC9milie <e@x>", RK_CC);
    header = message.GetHeader(0);
    // A display name with a high byte becomes an encoded word while the address stays plain; the
    // Cc line comes right before Subject.
    EXPECT_NE(header.find("\r\nCc: =?iso-8859-1?q?=C9milie?= <e@x>\r\nSubject: "),
              std::string::npos)
        << header;
}

// ---------------------------------------------------------------------------
// Date

TEST(MailDate, EnglishNamesAndZoneFromOffset)
{
    // The fields describe Friday, 11 December 2026 (tm_mon 11 is December, tm_wday 5 is Friday).
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 11;
    t.tm_wday = 5;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 9;
    // The offset is in seconds east of UTC and is printed as a sign, hours and minutes: 19800 s is
    // 5 h 30 min, giving +0530, and -1800 keeps its minus sign though the hour is zero, giving
    // -0030.
    const struct {
        long offset;
        const char* zone;
    } zones[] = {
        {3600, "+0100"},  {7200, "+0200"},  {-18000, "-0500"}, {0, "+0000"},
        {19800, "+0530"}, {20700, "+0545"}, {-12600, "-0330"}, {-1800, "-0030"},
    };
    for (const auto& z : zones)
        EXPECT_EQ(mail::FormatMailDate(t, z.offset),
                  std::string("Fri, 11 Dec 2026 14:03:09 ") + z.zone);

    // Day 5 and hour 7 check the two-digit padding; tm_mon 2 is March.
    t.tm_mday = 5;
    t.tm_mon = 2;
    t.tm_wday = 4;
    t.tm_hour = 7;
    EXPECT_EQ(mail::FormatMailDate(t, 0), "Thu, 05 Mar 2026 07:03:09 +0000");
}

TEST(MailDate, HeaderUsesTheProcessZone)
{
    // India: 330 minutes east of UTC, no daylight saving.
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    // In this POSIX TZ string "<+0530>" is the zone's name and "-5:30" puts it 5 h 30 min east of
    // UTC.
    setenv("TZ", "<+0530>-5:30", 1);
    tzset();
    CMailMessage message;
    // 12:03:09 UTC plus 5:30 gives the 17:33:09 expected below.
    const std::string header = message.GetHeader(1796990589); // 2026-12-11 12:03:09 UTC
    // TZ is restored before the assertion, so later tests run in the zone they started with.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_NE(header.find("\r\nDate: Fri, 11 Dec 2026 17:33:09 +0530\r\n"), std::string::npos)
        << header;
}

// ---------------------------------------------------------------------------
// Parts and MIME structure

TEST(MailPart, SetTextNormalisesLineEnds)
{
    // Each CR, LF or CR LF becomes one CR LF: "\r\r\n" is a lone CR and then a pair, so two
    // breaks, and "\n\r" is two lone breaks, not a reversed pair.
    const TextCase cases[] = {
        {"a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd"},
        {"\n\n", "\r\n\r\n"},
        {"\r\r\n", "\r\n\r\n"},
        {"\n\r", "\r\n\r\n"},
        {"no breaks", "no breaks"},
    };
    for (const TextCase& c : cases) {
        CMailPart part;
        part.m_strContentType = "text/html";
        part.SetText(c.in);
        EXPECT_EQ(part.GetText(), c.out);
        // SetText also resets the content type, which was text/html before.
        EXPECT_EQ(part.m_strContentType, "text/plain");
    }
}

TEST(MailPart, CopiesAreDeepAndOwnTheirChildren)
{
    // The copy lives on the heap so it can outlast the original and then be destroyed after the
    // move below.
    auto copy = std::make_unique<CMailMessage>();
    {
        CMailMessage original;
        original.SetMIME(true);
        original.AddTextBody("body");
        *copy = original;
        // A change to the original after the copy must leave the copy's text as "body".
        original.AddTextBody("changed");
    }
    // The original is gone: the copy's child must point at the copy's root.
    ASSERT_EQ(copy->m_root.GetChildCount(), 1u);
    EXPECT_EQ(copy->m_root.GetChild(0).GetParent(), &copy->m_root);
    EXPECT_EQ(copy->m_root.GetChild(0).GetText(), "body");
    const auto pieces = copy->GetBodyPieces();
    ASSERT_EQ(pieces.size(), 4u);
    // The second piece must carry the copy's own boundary, so the copied root writes its children
    // with the boundary it holds.
    EXPECT_NE(pieces[1].text.find("--" + copy->m_root.GetBoundary() + "\r\n"), std::string::npos);

    // After the move the source is destroyed, so the child's parent must already point at the new
    // root.
    CMailMessage moved = std::move(*copy);
    copy.reset();
    EXPECT_EQ(moved.m_root.GetChild(0).GetParent(), &moved.m_root);
}

TEST(MailMessage, MimeSwitchMovesTheTextIntoAPart)
{
    CMailMessage message;
    message.AddTextBody("before\n");
    // AddTextBody turns LF into CR LF, as SetText does.
    EXPECT_EQ(message.m_root.GetText(), "before\r\n");
    // Turning MIME on makes the root multipart/mixed with the preamble as its text and moves the
    // earlier text into its only child.
    message.SetMIME(true);
    EXPECT_EQ(message.m_root.m_strContentType, "multipart/mixed");
    EXPECT_EQ(message.m_root.GetText(), "This is a multi-part message in MIME format");
    ASSERT_EQ(message.m_root.GetChildCount(), 1u);
    EXPECT_EQ(message.m_root.GetChild(0).GetText(), "before\r\n");

    // A second body replaces the text part's text instead of adding one.
    message.AddTextBody("after");
    ASSERT_EQ(message.m_root.GetChildCount(), 1u);
    EXPECT_EQ(message.m_root.GetChild(0).GetText(), "after");

    message.SetMIME(false);
    // Turning MIME off drops the children.
    EXPECT_EQ(message.m_root.GetChildCount(), 0u);
}

TEST(MailMessage, HeaderOfAMimeRootWithoutPartsHasNoTransferEncoding)
{
    CMailMessage message;
    message.SetMIME(true);
    const std::string header = message.GetHeader(0);
    // Without parts the Content-Type has no boundary parameter, and MIME-Version, Content-Type and
    // Date appear in this order.
    EXPECT_NE(header.find("MIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\nDate: "),
              std::string::npos)
        << header;
    EXPECT_EQ(header.find("Content-Transfer-Encoding"), std::string::npos);
}

TEST(MailMessage, PlainMessageCarriesCharsetAndStuffedText)
{
    CMailMessage message;
    message.m_sender = CMailAddress("", "s@x");
    message.AddRecipients("r@x", RK_TO);
    message.m_strSubject = "S";
    // The body starts with a period and holds '=' and a high byte, the three things the plain path
    // must handle.
    message.AddTextBody(".dot\n=raw\xE9");
    // With the Date line fixed the header can be compared whole; the plain message has no
    // MIME-Version, and its charset parameter is folded onto a tab-indented line.
    EXPECT_EQ(std::regex_replace(message.GetHeader(0), std::regex("Date: .*\r\n"), "Date: D\r\n"),
              "From: s@x\r\nTo: r@x\r\nSubject: S\r\nX-Mailer: CSMTPConnection v2.35\r\n"
              "Content-Type: text/plain;\r\n\tcharset=iso-8859-1\r\nDate: D\r\n");
    const auto pieces = message.GetBodyPieces();
    ASSERT_EQ(pieces.size(), 1u);
    // The plain body is not quoted-printable: only the leading period is doubled and LF becomes CR
    // LF, while '=' and the high byte stay raw.
    EXPECT_EQ(pieces[0].text, "..dot\r\n=raw\xE9");
}

// The whole notification mail as the client sends it after DATA.
TEST(MailMessage, NotificationMailLayout)
{
    // The recipient text is split by ';' into two entries, as AddRecipients does.
    const CMailMessage message = mail::ComposeNotificationMail(
        mail::DefaultNotificationSender(), "ops@example.com; Bob <bob@example.com>",
        "Triggered event on host1 (10.0.0.1)", "Load 91%\r\n.hidden\r\n= end");
    const std::string& b = message.m_root.GetBoundary();
    ASSERT_EQ(b.size(), 36u);

    std::string header = message.GetHeader(0);
    header = std::regex_replace(header, std::regex("Date: .*\r\n"), "Date: D\r\n");
    // The sender is the one DefaultNotificationSender gives, and the boundary is quoted in the
    // Content-Type.
    EXPECT_EQ(header, "From: Talvane <no-reply@talvane.invalid>\r\n"
                      "To: ops@example.com,Bob <bob@example.com>\r\n"
                      "Subject: Triggered event on host1 (10.0.0.1)\r\n"
                      "X-Mailer: CSMTPConnection v2.35\r\n"
                      "MIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"" +
                          b +
                          "\"\r\n"
                          "Date: D\r\n");

    std::string body;
    for (const MailBodyPiece& piece : message.GetBodyPieces())
        body += piece.text;
    // The joined pieces are the preamble, the part's headers, its text first quoted-printable
    // encoded and then period-stuffed ("..hidden", "=3D"), and the closing boundary with "--" and
    // no final CR LF.
    EXPECT_EQ(body, "This is a multi-part message in MIME format\r\n--" + b +
                        "\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                        "Load 91%\r\n..hidden\r\n=3D end\r\n--" +
                        b + "--");
}

TEST(MailMessage, NotificationCharsetFollowsTheText)
{
    struct Case {
        std::string subject;
        std::string body;
        std::string charset;
        std::string encodedSubject;
        std::string encodedBody;
    };
    const Case cases[] = {
        // UTF-8 that fits Latin-1 is sent as Latin-1.
        {"\xC3\x9C"
         "berlast",
         "caf\xC3\xA9", "iso-8859-1", "=?iso-8859-1?q?=DCberlast?=", "caf=E9"},
        // Beyond Latin-1: the bytes stay UTF-8 and say so.
        {"5 \xE2\x82\xAC", "\xE2\x82\xAC", "utf-8", "=?utf-8?q?5_=E2=82=AC?=", "=E2=82=AC"},
        // Not UTF-8 at all: legacy 8-bit text, sent unchanged.
        {"\xDC"
         "berlast",
         "caf\xE9", "iso-8859-1", "=?iso-8859-1?q?=DCberlast?=", "caf=E9"},
    };
    for (const Case& c : cases) {
        const CMailMessage message = mail::ComposeNotificationMail(
            mail::DefaultNotificationSender(), "a@x", c.subject, c.body);
        ASSERT_EQ(message.m_root.GetChildCount(), 1u);
        // The part's charset is chosen from the subject and body text, not fixed.
        EXPECT_EQ(message.m_root.GetChild(0).m_strCharset, c.charset);
        EXPECT_NE(message.GetHeader(0).find("Subject: " + c.encodedSubject + "\r\n"),
                  std::string::npos);
        // GetBody returns the part's encoded text: UTF-8 that fits Latin-1 is converted first, so
        // C3 A9 comes out as =E9.
        EXPECT_EQ(message.m_root.GetChild(0).GetBody(), c.encodedBody);
    }
}

} // namespace
