// Composition of a notification mail from arbitrary recipient, subject and
// body text, and the reading of arbitrary server replies.
//
// Input: recipients '\0' subject '\0' body '\0' reply; missing fields are
// empty. Beyond "no crash", checks the properties the mail relies on: the
// header cannot be split by the values, the data cannot end early, the text
// part decodes back to the body.

#include "mail/mailmessage.h"
#include "../tests/mail/mimecheck.h"
#include "mail/smtpconnection.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool IsKnownHeaderLine(std::string_view line)
{
    for (const std::string_view name :
         {"From: ", "To: ", "Cc: ", "Subject: ", "X-Mailer: ", "MIME-Version: ", "Content-Type: ",
          "Content-Transfer-Encoding: ", "Date: "}) {
        if (line.starts_with(name))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view fields[4];
    std::size_t start = 0;
    for (int i = 0; i < 4 && start <= input.size(); ++i) {
        const std::size_t end = i == 3 ? input.size() : input.find('\0', start);
        const std::size_t stop = end == std::string_view::npos ? input.size() : end;
        fields[i] = input.substr(start, stop - start);
        start = stop + 1;
    }
    const std::string_view recipients = fields[0], subject = fields[1], body = fields[2],
                           reply = fields[3];

    // Composition.
    const CMailMessage message =
        mail::ComposeNotificationMail(mail::DefaultNotificationSender(), recipients, subject, body);
    for (const CMailAddress& address : message.GetRecipients(RK_TO))
        Check(!address.m_strAddress.empty());

    const std::string header = message.GetHeader(0);
    Check(header.ends_with("\r\n"));
    for (std::size_t pos = 0; pos < header.size();) {
        const std::size_t end = header.find("\r\n", pos);
        Check(end != std::string::npos);
        const std::string_view line(header.data() + pos, end - pos);
        Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        Check(IsKnownHeaderLine(line) || line.starts_with("\tcharset="));
        pos = end + 2;
    }

    std::string wire = header + "\r\n";
    for (const MailBodyPiece& piece : message.GetBodyPieces())
        wire += piece.text;
    Check(mimecheck::HasNoEndOfDataLine(wire));

    const CMailPart& part = message.m_root.GetChild(0);
    const auto decoded =
        mimecheck::DecodeQuotedPrintable(mimecheck::RemovePeriodTransparency(part.GetBody()));
    Check(decoded.has_value() && *decoded == part.GetText());

    // Replies.
    const int expected = reply.empty() ? 250 : 200 + static_cast<unsigned char>(reply[0]) % 400;
    (void)mail::IsCompleteReply(reply, "\r\n");
    const mail::ReplyMatch match = mail::MatchReply(reply, "\r\n", expected);
    Check(!match.bMatched || match.nCode == expected);
    Check(match.strResponse.size() <= reply.size());
    for (const std::string& extension : mail::ParseEhloExtensions(reply))
        Check(!extension.empty());
    return 0;
}
