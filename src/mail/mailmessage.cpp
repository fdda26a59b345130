/*
 * Builds notification e-mails as bytes ready for an SMTP client: addresses, a tree of body parts,
 * header lines, body pieces, and the encoders they use. CMailMessage owns a root CMailPart. In
 * MIME mode the root holds a preamble and text/plain children; each part owns its children through
 * unique_ptr and points back to its parent, so its part header can name the parent's boundary.
 * GetHeader and GetBodyPieces read the finished tree, and GetBodyPieces walks it depth first.
 * ComposeNotificationMail picks the charset from the text, switches MIME on, then adds recipients,
 * sender, subject and body.
 */
#include "mail/mailmessage.h"

#include "platform/uuid.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

// Only these six ASCII bytes count as space, so bytes at or above 0x80 (UTF-8 or Latin-1 text) are
// never trimmed.
bool IsTrimmedSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsTrimmedSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsTrimmedSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Header values never carry their own line breaks: a CR, LF or NUL would end
// the line early and let the rest pose as a header line of its own.
std::string HeaderSafe(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        // Each offending byte becomes one blank, so the length of the value stays the same.
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    }
    return out;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes '=' and two uppercase hex digits: byte 0xE9 becomes "=E9".
void AppendHexEscape(std::string& out, unsigned char byte)
{
    out += '=';
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

bool StaysInQuotedPrintable(unsigned char byte)
{
    // Printable ASCII passes through except '=' (61), which must be escaped because it starts an
    // escape; CR, LF, tab and space pass as well.
    return (byte >= 33 && byte <= 60) || (byte >= 62 && byte <= 126) || byte == '\r' ||
           byte == '\n' || byte == '\t' || byte == ' ';
}

// These are the soft-break candidates. CR and LF never occur inside a line the cutter searches,
// because each of them ends a line first.
bool IsCutSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when invalid.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1Fu;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0Fu;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid rather than read past the end.
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        // Each continuation byte must have the form 10xxxxxx and adds its six low bits.
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are all rejected.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Largest code point of valid UTF-8 text, or nothing when the text is not
// UTF-8.
bool MaxCodePoint(std::string_view text, char32_t& maxCp)
{
    // maxCp is only raised, never reset, so chained calls yield the maximum over several texts. A
    // false return can leave it partly updated.
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = DecodeUtf8(text, i, cp);
        if (len == 0)
            return false;
        if (cp > maxCp)
            maxCp = cp;
        i += len;
    }
    return true;
}

// Valid UTF-8 whose code points are all below 256, as ISO-8859-1 bytes.
std::string Utf8ToLatin1(std::string_view text)
{
    // Precondition: the text has passed MaxCodePoint with every code point below 0x100. The loop
    // advances by the decoded length and keeps only the low byte of each code point, so "c3 a9"
    // becomes the single byte 0xE9.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        i += DecodeUtf8(text, i, cp);
        out += static_cast<char>(static_cast<unsigned char>(cp));
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// CMailAddress

CMailAddress CMailAddress::FromText(std::string_view text)
{
    // At least one character must lie between '<' and '>': "Ann <a@b>" gives name "Ann" and
    // address "a@b". Text such as "<>", or a '>' before the '<', falls through, and the whole
    // trimmed text becomes the address.
    text = Trim(text);
    const std::size_t lt = text.find('<');
    const std::size_t gt = text.find('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt >= lt + 2) {
        return CMailAddress(std::string(Trim(text.substr(0, lt))),
                            std::string(text.substr(lt + 1, gt - lt - 1)));
    }
    return CMailAddress(std::string(), std::string(text));
}

std::string CMailAddress::ForHeader(std::string_view charset) const
{
    // A bare address is written without brackets. A named one gets its name encoded in the given
    // charset and its address in angle brackets.
    if (m_strName.empty())
        return HeaderSafe(m_strAddress);
    return mail::EncodeHeaderWord(m_strName, charset) + " <" + HeaderSafe(m_strAddress) + ">";
}

// ---------------------------------------------------------------------------
// CMailPart

CMailPart::CMailPart() : m_strBoundary(platform::NewUuid()) {}

// Each child is deep-copied, and AdoptChildren then points the copies at this part. m_pParent is
// not copied, so the copy starts with no parent, and it shares the original's boundary text.
CMailPart::CMailPart(const CMailPart& other)
    : m_strContentType(other.m_strContentType), m_strCharset(other.m_strCharset),
      m_bQuotedPrintable(other.m_bQuotedPrintable), m_strText(other.m_strText),
      m_strBoundary(other.m_strBoundary)
{
    m_aChildren.reserve(other.m_aChildren.size());
    for (const auto& child : other.m_aChildren)
        m_aChildren.push_back(std::make_unique<CMailPart>(*child));
    AdoptChildren();
}

CMailPart& CMailPart::operator=(const CMailPart& other)
{
    if (this != &other) {
        // Copy then move: if the copy throws, *this is left untouched.
        CMailPart copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The moved children still point at other as their parent, so AdoptChildren redirects them.
// Without it, GetPartHeader would read the boundary of the moved-from part.
CMailPart::CMailPart(CMailPart&& other) noexcept
    : m_strContentType(std::move(other.m_strContentType)),
      m_strCharset(std::move(other.m_strCharset)), m_bQuotedPrintable(other.m_bQuotedPrintable),
      m_strText(std::move(other.m_strText)), m_strBoundary(std::move(other.m_strBoundary)),
      m_aChildren(std::move(other.m_aChildren))
{
    AdoptChildren();
}

CMailPart& CMailPart::operator=(CMailPart&& other) noexcept
{
    if (this != &other) {
        // m_pParent is left as it was, so a part keeps its own place in the tree when its content
        // is replaced; copy assignment relies on this too.
        m_strContentType = std::move(other.m_strContentType);
        m_strCharset = std::move(other.m_strCharset);
        m_bQuotedPrintable = other.m_bQuotedPrintable;
        m_strText = std::move(other.m_strText);
        m_strBoundary = std::move(other.m_strBoundary);
        m_aChildren = std::move(other.m_aChildren);
        AdoptChildren();
    }
    return *this;
}

void CMailPart::AdoptChildren()
{
    for (auto& child : m_aChildren)
        child->m_pParent = this;
}

void CMailPart::SetText(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A CR followed by LF is consumed as one break: "a\rb\r\nc\n" becomes "a\r\nb\r\nc\r\n".
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    m_strText = std::move(out);
    // Setting text always resets the type, so any other type must be assigned after SetText, as
    // SetMIME does.
    m_strContentType = "text/plain";
}

CMailPart& CMailPart::AddChild(const CMailPart& child)
{
    // The tree holds a copy of the argument, so later edits must go through the returned
    // reference.
    m_aChildren.push_back(std::make_unique<CMailPart>(child));
    m_aChildren.back()->m_pParent = this;
    return *m_aChildren.back();
}

std::string CMailPart::GetPartHeader() const
{
    // The delimiter starts with CR LF so that it begins on its own line after the previous body.
    std::string out = "\r\n--";
    if (m_pParent != nullptr)
        out += m_pParent->m_strBoundary;
    out += "\r\nContent-Type: " + m_strContentType + "; charset=" + m_strCharset + "\r\n";
    if (m_bQuotedPrintable)
        out += "Content-Transfer-Encoding: quoted-printable\r\n";
    out += "\r\n";
    return out;
}

std::string CMailPart::GetBody() const
{
    // Encoding comes first, so the doubled dots are added to the encoded lines actually sent.
    if (m_bQuotedPrintable)
        return mail::ApplyPeriodTransparency(mail::QuotedPrintableEncode(m_strText));
    return mail::ApplyPeriodTransparency(m_strText);
}

std::string CMailPart::GetClosingLine() const
{
    // The closing delimiter uses this part's own boundary, the one its children's headers name.
    return "\r\n--" + m_strBoundary + "--";
}

// ---------------------------------------------------------------------------
// CMailMessage

bool CMailMessage::AddRecipients(std::string_view text, RecipientKind kind)
{
    bool bAdded = false;
    std::size_t start = 0;
    // start runs up to text.size() inclusive so that the last piece is read. Empty pieces from
    // ",," or a trailing separator yield empty addresses and are skipped: "a@x; Bob <b@y>," adds
    // two recipients.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",;", start);
        if (end == std::string_view::npos)
            end = text.size();
        CMailAddress address = CMailAddress::FromText(text.substr(start, end - start));
        if (!address.m_strAddress.empty()) {
            AddRecipient(address, kind);
            bAdded = true;
        }
        start = end + 1;
    }
    return bAdded;
}

void CMailMessage::AddRecipient(const CMailAddress& address, RecipientKind kind)
{
    // kind indexes the three-element array directly, so it must be RK_TO, RK_CC or RK_BCC.
    m_aRecipients[kind].push_back(address);
}

const std::vector<CMailAddress>& CMailMessage::GetRecipients(RecipientKind kind) const
{
    return m_aRecipients[kind];
}

void CMailMessage::SetMIME(bool bOn)
{
    // Repeating the current mode does nothing and keeps the children and the text.
    if (bOn == m_bMIME)
        return;
    m_root.RemoveChildren();
    m_bMIME = bOn;
    if (bOn) {
        // The former text is copied before SetText overwrites it with the preamble. The multipart
        // type is set after SetText, because SetText resets it to text/plain.
        const std::string former = m_root.GetText();
        m_root.SetText(kMimePreamble);
        m_root.m_strContentType = "multipart/mixed";
        // An empty former text adds no part, so a fresh message gets its text part only from a
        // later AddTextBody.
        if (!former.empty())
            AddTextBody(former);
    }
}

void CMailMessage::AddTextBody(std::string_view text)
{
    if (!m_bMIME) {
        m_root.SetText(text);
        return;
    }
    // Only the first text/plain child is replaced, so repeated calls update one part rather than
    // adding more.
    for (std::size_t i = 0; i < m_root.GetChildCount(); ++i) {
        if (m_root.GetChild(i).m_strContentType == "text/plain") {
            m_root.GetChild(i).SetText(text);
            return;
        }
    }
    // The new part takes the root's charset when it is created; later changes to the root's
    // charset do not reach it.
    CMailPart part;
    part.m_strCharset = m_root.m_strCharset;
    part.SetText(text);
    m_root.AddChild(part);
    m_root.SetText(kMimePreamble);
    m_root.m_strContentType = "multipart/mixed";
}

std::string CMailMessage::GetHeader() const
{
    // Stamps the current time. The overload that takes now lets the Date line be fixed.
    return GetHeader(std::time(nullptr));
}

std::string CMailMessage::GetHeader(std::time_t now) const
{
    const std::string& charset = m_root.m_strCharset;
    // From, To and Cc addresses all go through ForHeader, so names are encoded in the root charset
    // and addresses have their line breaks blanked.
    std::string out = "From: " + m_sender.ForHeader(charset) + "\r\n";

    auto joined = [&charset](const std::vector<CMailAddress>& list) {
        std::string line;
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Addresses are joined with a bare comma and no folding, so a list of any length stays
            // one header line.
            if (i != 0)
                line += ',';
            line += list[i].ForHeader(charset);
        }
        return line;
    };
    // The To line is written even for an empty list; Bcc recipients never appear in the header.
    out += "To: " + joined(m_aRecipients[RK_TO]) + "\r\n";
    if (!m_aRecipients[RK_CC].empty())
        out += "Cc: " + joined(m_aRecipients[RK_CC]) + "\r\n";
    out += "Subject: " + mail::EncodeHeaderWord(m_strSubject, charset) + "\r\n";
    if (!m_strMailer.empty())
        out += "X-Mailer: " + HeaderSafe(m_strMailer) + "\r\n";

    if (m_bMIME) {
        // With children, the root's type carries the boundary that every child's part header and
        // the closing line use. No charset is given here, because each part names its own.
        if (m_root.GetChildCount() != 0) {
            out += "MIME-Version: 1.0\r\nContent-Type: " + m_root.m_strContentType +
                   "; boundary=\"" + m_root.GetBoundary() + "\"\r\n";
        } else {
            // A multipart type never carries a transfer encoding of its own.
            const bool bMultipart = m_root.m_strContentType.starts_with("multipart/");
            // Without children, the root's text is the whole body, so a quoted-printable root
            // needs the encoding line.
            if (m_root.m_bQuotedPrintable && !bMultipart)
                out += "Content-Transfer-Encoding: quoted-printable\r\n";
            out += "MIME-Version: 1.0\r\nContent-Type: " + m_root.m_strContentType + "\r\n";
        }
    } else {
        // Non-MIME mail still names its charset, on a continuation line indented by a tab.
        out += "Content-Type: " + m_root.m_strContentType + ";\r\n\tcharset=" + charset + "\r\n";
    }

    std::tm local{};
    // tm_gmtoff, filled by localtime_r, is the zone offset at that moment, so the offset matches
    // the local time even across a daylight-saving change.
    localtime_r(&now, &local);
    out += "Date: " + mail::FormatMailDate(local, local.tm_gmtoff) + "\r\n";
    return out;
}

std::vector<MailBodyPiece> CMailMessage::GetBodyPieces() const
{
    std::vector<MailBodyPiece> pieces;
    // Without MIME, the root text gets period transparency only; the quoted-printable flag is not
    // applied.
    if (!m_bMIME) {
        pieces.push_back({MailBodyPiece::BP_BODY, mail::ApplyPeriodTransparency(m_root.GetText())});
        return pieces;
    }
    // Depth first, so a nested multipart part is closed before its next
    // sibling starts.
    auto addChildren = [&pieces](const CMailPart& part, const auto& self) -> void {
        // For a root with two text children the pieces are: root body, header 1, body 1, header 2,
        // body 2, then the root's closing line.
        for (std::size_t i = 0; i < part.GetChildCount(); ++i) {
            const CMailPart& child = part.GetChild(i);
            pieces.push_back({MailBodyPiece::BP_HEADER, child.GetPartHeader()});
            pieces.push_back({MailBodyPiece::BP_BODY, child.GetBody()});
            self(child, self);
        }
        if (part.GetChildCount() != 0)
            pieces.push_back({MailBodyPiece::BP_FOOTER, part.GetClosingLine()});
    };
    // The root's body, which is the MIME preamble, is encoded like any part and precedes the first
    // delimiter.
    pieces.push_back({MailBodyPiece::BP_BODY, m_root.GetBody()});
    addChildren(m_root, addChildren);
    return pieces;
}

// ---------------------------------------------------------------------------
// Encoders

namespace mail {

std::string QuotedPrintableEncode(std::string_view text)
{
    // The first pass escapes bytes and the second breaks lines, so line lengths are measured on
    // the escaped text.
    std::string e;
    e.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (StaysInQuotedPrintable(byte))
            e += c;
        else
            AppendHexEscape(e, byte);
    }

    std::string out;
    out.reserve(e.size() + e.size() / 32);
    const std::size_t n = e.size();
    std::size_t s = 0;
    std::size_t p = 0;
    while (p < n) {
        // A CR, an LF or the last byte ends the current line, which is copied whole with its
        // break. In CR LF, the CR and the LF are each copied as a one-byte line.
        if (e[p] == '\n' || e[p] == '\r' || p == n - 1) {
            out.append(e, s, p - s + 1);
            s = p + 1;
            ++p;
        } else if (p - s > 76) {
            std::size_t c = p;
            while (c > s && !IsCutSpace(e[c]) && !(c >= 2 && e[c - 2] == '='))
                --c;
            // With no blank or escape to cut at, the line takes the 77 bytes from s through s+76.
            if (c == s) {
                c = s + 76;
                // Cutting after an escape's '=' would split "=XX" over the soft
                // break and corrupt the byte; end the line before it instead.
                if (e[c] == '=')
                    --c;
            }
            out.append(e, s, c - s + 1);
            out += "=\r\n";
            s = c + 1;
            // Scanning resumes right after the cut, so the rest of the line is measured afresh
            // from c + 1.
            p = c + 1;
        } else {
            ++p;
        }
    }
    return out;
}

std::string ApplyPeriodTransparency(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For example, ".\r\n.x" becomes "..\r\n..x". Only the first byte and bytes after LF count
        // as line starts.
        if (text[i] == '.' && (i == 0 || text[i - 1] == '\n'))
            out += '.';
        out += text[i];
    }
    return out;
}

std::string EncodeHeaderWord(std::string_view text, std::string_view charset)
{
    // Line breaks are blanked before splitting, so the 70-byte pieces count the cleaned bytes.
    const std::string safe = HeaderSafe(text);
    const std::string_view all(safe);
    std::string out;
    // Each 70-byte piece is judged on its own: a plain ASCII piece is copied unchanged even when
    // its neighbours are encoded.
    for (std::size_t start = 0; start < all.size(); start += 70) {
        const std::string_view piece = all.substr(start, 70);
        bool bHigh = false;
        for (const char c : piece) {
            if (static_cast<unsigned char>(c) >= 128) {
                bHigh = true;
                break;
            }
        }
        if (!bHigh) {
            out += piece;
            continue;
        }
        out += "=?";
        out += charset;
        out += "?q?";
        // A blank becomes '_', while high bytes, '=', '?' and '_' are escaped: "Grüße" in
        // ISO-8859-1 becomes "=?iso-8859-1?q?Gr=FC=DFe?=".
        for (const char c : piece) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == ' ')
                out += '_';
            else if (byte >= 128 || c == '=' || c == '?' || c == '_')
                AppendHexEscape(out, byte);
            else
                out += c;
        }
        out += "?=";
    }
    return out;
}

std::string FormatMailDate(const std::tm& local, long nGmtOffsetSeconds)
{
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* day = (local.tm_wday >= 0 && local.tm_wday < 7)
                          ? kDays[static_cast<std::size_t>(local.tm_wday)]
                          : "???";
    const char* month = (local.tm_mon >= 0 && local.tm_mon < 12)
                            ? kMonths[static_cast<std::size_t>(local.tm_mon)]
                            : "???";
    // The sign belongs to the whole offset, so a zone such as -00:30 keeps it.
    const long minutes = std::labs(nGmtOffsetSeconds) / 60;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s, %.2d %s %d %.2d:%.2d:%.2d %c%.2ld%.2ld", day, local.tm_mday,
                  month, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  nGmtOffsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return buf;
}

CMailAddress DefaultNotificationSender()
{
    return CMailAddress(std::string(kNotificationSenderName),
                        std::string(kNotificationSenderAddress));
}

CMailMessage ComposeNotificationMail(const CMailAddress& sender, std::string_view recipients,
                                     std::string_view subject, std::string_view body)
{
    // The texts are scanned in order, and && stops at the first one that is not UTF-8. maxCp then
    // covers only the texts before it, and it is used only when all four are UTF-8.
    char32_t maxCp = 0;
    const bool bUtf8 = MaxCodePoint(sender.m_strName, maxCp) && MaxCodePoint(recipients, maxCp) &&
                       MaxCodePoint(subject, maxCp) && MaxCodePoint(body, maxCp);
    // There are three outcomes. UTF-8 below U+0100 is converted to Latin-1 bytes under the default
    // iso-8859-1; "café" ends in 0xE9. UTF-8 with a higher code point is kept and labelled utf-8.
    // Text that is not UTF-8 is kept under the default charset.
    const bool bLatin1 = bUtf8 && maxCp < 0x100;
    auto text = [bLatin1](std::string_view in) {
        return bLatin1 ? Utf8ToLatin1(in) : std::string(in);
    };

    CMailMessage message;
    // The charset is set on the root before SetMIME and AddTextBody, because the text part copies
    // the root's charset when it is created.
    if (bUtf8 && !bLatin1)
        message.m_root.m_strCharset = "utf-8";
    message.SetMIME(true);
    message.AddRecipients(text(recipients), RK_TO);
    // Only the display name is converted; the address is used as given.
    message.m_sender = CMailAddress(text(sender.m_strName), sender.m_strAddress);
    message.m_strSubject = text(subject);
    message.AddTextBody(text(body));
    return message;
}

} // namespace mail
