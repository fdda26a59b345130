#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Composition of the notification mail: a multipart/mixed MIME message whose
// text part carries the body in quoted-printable form. Everything here works
// on bytes; the charset named in the message says how to read them.

// One mailbox: an optional display name and the address proper.
class CMailAddress {
public:
    CMailAddress() = default;
    CMailAddress(std::string strName, std::string strAddress)
        : m_strName(std::move(strName)), m_strAddress(std::move(strAddress))
    {
    }

    // "Name <address>" or a bare address; white space around either is
    // dropped. Text without a usable "<...>" pair is taken whole as the
    // address.
    static CMailAddress FromText(std::string_view text);

    // The address as it appears in a header line: the bare address, or
    // "<encoded name> <address>" when a display name is set.
    std::string ForHeader(std::string_view charset) const;

    bool operator==(const CMailAddress&) const = default;

    std::string m_strName;
    std::string m_strAddress;
};

// One body part. A part owns its children; copying a part copies the whole
// subtree (the copy is nobody's child until it is added somewhere).
class CMailPart {
public:
    // A new part gets a fresh boundary (a new UUID in text form).
    CMailPart();
    CMailPart(const CMailPart& other);
    CMailPart& operator=(const CMailPart& other);
    CMailPart(CMailPart&& other) noexcept;
    CMailPart& operator=(CMailPart&& other) noexcept;
    ~CMailPart() = default;

    // Line ends become CR LF (CR LF, lone CR and lone LF alike) and the content
    // type becomes "text/plain".
    void SetText(std::string_view text);
    const std::string& GetText() const { return m_strText; }

    // Appends a copy of child and returns the owned copy.
    CMailPart& AddChild(const CMailPart& child);
    void RemoveChildren() { m_aChildren.clear(); }
    std::size_t GetChildCount() const { return m_aChildren.size(); }
    const CMailPart& GetChild(std::size_t i) const { return *m_aChildren[i]; }
    CMailPart& GetChild(std::size_t i) { return *m_aChildren[i]; }
    const CMailPart* GetParent() const { return m_pParent; }
    const std::string& GetBoundary() const { return m_strBoundary; }

    // "\r\n--<parent boundary>\r\nContent-Type: <type>; charset=<charset>\r\n",
    // the transfer-encoding line when quoted-printable, then the blank line.
    std::string GetPartHeader() const;
    // The text as sent: quoted-printable when the flag is on, then period
    // transparency.
    std::string GetBody() const;
    // "\r\n--<boundary>--", the end of this part's children.
    std::string GetClosingLine() const;

    std::string m_strContentType = "text/plain";
    std::string m_strCharset = "iso-8859-1";
    bool m_bQuotedPrintable = true;

private:
    void AdoptChildren();

    std::string m_strText;
    std::string m_strBoundary;
    std::vector<std::unique_ptr<CMailPart>> m_aChildren;
    CMailPart* m_pParent = nullptr;
};

enum RecipientKind : int {
    RK_TO = 0,
    RK_CC = 1,
    RK_BCC = 2,
};

// One piece of the body as the client sends it: each is one send, and a
// failure is reported by the kind of piece.
struct MailBodyPiece {
    enum Kind { BP_HEADER, BP_BODY, BP_FOOTER };
    Kind kind;
    std::string text;
};

class CMailMessage {
public:
    static constexpr std::string_view kDefaultMailer = "CSMTPConnection v2.35";
    static constexpr std::string_view kMimePreamble = "This is a multi-part message in MIME format";

    // Splits text at every ',' and ';' (no quoting), reads each trimmed piece
    // as an address and appends those with a non-empty address to the list of
    // the kind. True when at least one was added.
    bool AddRecipients(std::string_view text, RecipientKind kind);
    void AddRecipient(const CMailAddress& address, RecipientKind kind);
    const std::vector<CMailAddress>& GetRecipients(RecipientKind kind) const;

    // Switching changes the root: on, it becomes "multipart/mixed" with the
    // MIME preamble and any former root text moves into a text part; either
    // way the root's children are dropped.
    void SetMIME(bool bOn);

    // MIME: sets the text of the root's "text/plain" child, adding one in the
    // root's charset when there is none. Otherwise sets the root's text.
    void AddTextBody(std::string_view text);

    // Header lines, each ending in CR LF, without the blank line that ends the
    // header. The Date line carries the given moment in local time.
    std::string GetHeader() const;
    std::string GetHeader(std::time_t now) const;

    // The body as the client sends it after the blank line.
    std::vector<MailBodyPiece> GetBodyPieces() const;

    CMailAddress m_sender;
    std::string m_strSubject;
    std::string m_strMailer{kDefaultMailer};
    CMailPart m_root;

private:
    bool m_bMIME = false;
    std::vector<CMailAddress> m_aRecipients[3];
};

namespace mail {

// Quoted-printable: bytes outside 33..60, 62..126 (except CR, LF, TAB and
// blank) become "=XX"; lines longer than 77 bytes are cut with the soft break
// "=\r\n" after white space or after a complete escape where possible. Hard
// line breaks stay where they are.
std::string QuotedPrintableEncode(std::string_view text);

// Doubles every '.' that begins a line (the first byte or one after LF).
std::string ApplyPeriodTransparency(std::string_view text);

// Header-word encoding in pieces of 70 bytes: a piece with a byte >= 128
// becomes "=?<charset>?q?...?=", others stay; pieces are joined without
// separators. Line breaks and NULs in the text become blanks first, so a
// value can never start a header line of its own.
std::string EncodeHeaderWord(std::string_view text, std::string_view charset);

// "Fri, 11 Dec 2026 14:03:09 +0100": English names whatever the process
// locale; the zone from the offset east of UTC in seconds.
std::string FormatMailDate(const std::tm& local, long nGmtOffsetSeconds);

// The sender of notification mails when the settings name none.
inline constexpr std::string_view kNotificationSenderName = "Talvane";
inline constexpr std::string_view kNotificationSenderAddress = "no-reply@talvane.invalid";
CMailAddress DefaultNotificationSender();

// The notification mail: MIME on, To recipients from the recipient text, the
// sender, the subject and the body as its text part. Text that is UTF-8 is
// sent as ISO-8859-1 when every character fits, else labelled "utf-8";
// anything else is sent unchanged as ISO-8859-1.
CMailMessage ComposeNotificationMail(const CMailAddress& sender, std::string_view recipients,
                                     std::string_view subject, std::string_view body);

} // namespace mail
