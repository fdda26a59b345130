/*
 * Reads and writes the session file, an XML document whose SESSION root holds RULE and HOST
 * records. ReadSessionText parses the whole text and, when that fails, the longest prefix that
 * ends at a record boundary; it fills SessionFileData with what was read and with counts of the
 * lines and records in the text, which DescribeSessionReadLoss turns into a message.
 * FormatSessionDocument builds the document through CDocumentWriter. WriteSessionFile writes a
 * temporary file beside the target and renames it over the target, or else rewrites the target in
 * place. Passwords are stored in the form ScramblePassword makes from the host and user names, and
 * UnscramblePassword reverses it.
 */
#include "persist/sessionfile.h"

#include "persist/xmldocument.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- reading ----------------------------------------------------------------------

bool IsTagSpace(char c)
{
    // The whitespace set of the tag scanner. A form feed or vertical tab is not in it, so either
    // one ends up inside a token.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsTagSpecial(char c)
{
    // Characters that end a tag name, so that in "<HOST/>" or "<HOST=" the name is "HOST".
    return c == '<' || c == '>' || c == '=' || c == '\\' || c == '/' || c == '?' || c == '!';
}

// Walks the element index of a parsed document. Names are read from the
// text the document was parsed from, with the tag scanner's token rule: the
// run of characters after '<' (and any whitespace) up to the next special
// character or whitespace.
class CRecordReader {
public:
    // Keeps references only, so the document and the text must outlive the reader. The text must
    // be the one the document was parsed from, because names are read at its offsets.
    CRecordReader(const CXmlDocument& doc, std::string_view text)
        : m_doc(doc), m_index(doc.GetIndex()), m_text(text)
    {
    }

    // Entry 0 of the index stands for the document itself, so its first child is the root element.
    // An empty index (nothing parsed) gives 0, and every walk from 0 stops at once.
    int Root() const { return m_index.empty() ? 0 : m_index[0].nFirstChild; }
    int FirstChild(int element) const { return Entry(element).nFirstChild; }
    int NextSibling(int element) const { return Entry(element).nNextSibling; }

    std::string_view Name(int element) const
    {
        if (element <= 0)
            return {};
        // Skips the '<'. For "< HOST>" the loop below passes the space, and the name is "HOST".
        std::size_t pos = static_cast<std::size_t>(Entry(element).nStartTagBegin) + 1;
        while (pos < m_text.size() && IsTagSpace(m_text[pos]))
            ++pos;
        const std::size_t begin = pos;
        while (pos < m_text.size() && !IsTagSpace(m_text[pos]) && !IsTagSpecial(m_text[pos]))
            ++pos;
        // A start-tag offset at or past the end of the text gives an empty name and not an
        // out-of-range substring.
        return begin < m_text.size() ? m_text.substr(begin, pos - begin) : std::string_view{};
    }

    // The first child of `record` with that name; 0 when there is none.
    int Child(int record, std::string_view name) const
    {
        // Linear in the number of children, and each Name call rescans the tag. Only the first
        // child with a matching name counts, so a repeated field is read once.
        for (int child = FirstChild(record); child != 0; child = NextSibling(child)) {
            if (Name(child) == name)
                return child;
        }
        return 0;
    }

    std::string Text(int record, std::string_view name) const
    {
        const int child = Child(record, name);
        // A missing field reads as empty text, the same as a field that is present but empty.
        return child == 0 ? std::string{} : m_doc.GetElementText(child);
    }

    std::string Attribute(int record, std::string_view name, std::string_view attribute) const
    {
        const int child = Child(record, name);
        return child == 0 ? std::string{} : m_doc.GetElementAttribute(child, attribute);
    }

    std::int32_t Number(int record, std::string_view name) const
    {
        const int child = Child(record, name);
        // A missing field reads as 0. The text goes through ParseSessionNumber, so "7x" gives 7
        // and "abc" gives 0.
        return child == 0 ? 0 : ParseSessionNumber(m_doc.GetElementText(child));
    }

private:
    const CXmlDocument::ElementEntry& Entry(int element) const
    {
        // A value-initialized entry whose links are zero. A bad element number therefore yields no
        // child and no sibling, and loops over it end instead of reading out of range.
        static const CXmlDocument::ElementEntry kNone{};
        if (element <= 0 || static_cast<std::size_t>(element) >= m_index.size())
            return kNone;
        return m_index[static_cast<std::size_t>(element)];
    }

    const CXmlDocument& m_doc;
    std::span<const CXmlDocument::ElementEntry> m_index;
    std::string_view m_text;
};

SessionFileRule ReadRule(const CRecordReader& reader, int record)
{
    SessionFileRule rule;
    rule.m_strId = reader.Text(record, "ID");
    rule.m_nType = reader.Number(record, "TYPE");
    rule.m_nCounter = reader.Number(record, "COUNTER");
    rule.m_nDirection = reader.Number(record, "DIRECTION");
    rule.m_nValue = reader.Number(record, "VALUE");
    rule.m_nValueType = reader.Number(record, "VALUETYPE");
    rule.m_nDuration = reader.Number(record, "DURATION");
    rule.m_nDurationType = reader.Number(record, "DURATIONTYPE");
    // The clear fields are read only when CLEARVALUE is present. Otherwise they keep
    // SessionFileRule's defaults, and m_bHasClear tells FormatSessionDocument to leave them out
    // again.
    rule.m_bHasClear = reader.Child(record, "CLEARVALUE") != 0;
    if (rule.m_bHasClear) {
        rule.m_nClearValue = reader.Number(record, "CLEARVALUE");
        rule.m_nClearDuration = reader.Number(record, "CLEARDURATION");
        rule.m_nClearDurationType = reader.Number(record, "CLEARDURATIONTYPE");
    }
    return rule;
}

SessionFileHost ReadHost(const CRecordReader& reader, int record)
{
    SessionFileHost host;
    host.m_strHostName = reader.Text(record, "HOSTNAME");
    host.m_strUserName = reader.Text(record, "USERNAME");
    host.m_strPassword = reader.Text(record, "PASSWORD");
    // A PASSWORD element written with a keyring attribute is empty, so m_strPassword is empty for
    // such a host.
    host.m_strKeyringRef = reader.Attribute(record, "PASSWORD", "keyring");
    host.m_bLoginActive = reader.Number(record, "LOGINACTIVE");
    host.m_bCheckAverage = reader.Number(record, "CHECKAVERAGE");
    host.m_nComboCpu = reader.Number(record, "COMBOCPU");
    host.m_nComboDisk = reader.Number(record, "COMBODISK");
    host.m_nComboNet = reader.Number(record, "COMBONET");
    host.m_nComboProcesses = reader.Number(record, "COMBOPROCESSES");
    host.m_bTriggersActive = reader.Number(record, "TRIGGERSACTIVE");
    // Every TRIGGER child is read, in document order. This walk has no cap, unlike the maintenance
    // windows below.
    for (int child = reader.FirstChild(record); child != 0; child = reader.NextSibling(child)) {
        if (reader.Name(child) != "TRIGGER")
            continue;
        SessionFileTrigger trigger;
        trigger.m_nType = reader.Number(child, "TYPE");
        trigger.m_nIndex = reader.Number(child, "INDEX");
        trigger.m_strRuleId = reader.Text(child, "RULEID");
        host.m_aTriggers.push_back(std::move(trigger));
    }
    const int notification = reader.Child(record, "NOTIFICATION");
    host.m_bHasNotification = notification != 0;
    // Without a NOTIFICATION element the four fields keep their defaults, and m_bHasNotification
    // records that the element was absent.
    if (notification != 0) {
        host.m_bAudio = reader.Number(notification, "AUDIO");
        host.m_bVisual = reader.Number(notification, "VISUAL");
        host.m_bEmail = reader.Number(notification, "EMAIL");
        host.m_strEmailAddr = reader.Text(notification, "EMAILADDR");
    }
    host.m_nSource = reader.Number(record, "SOURCE");
    host.m_nSourcePort = reader.Number(record, "PORT");
    // These flags become exactly 0 or 1 whatever number the file holds, while LOGINACTIVE and the
    // other flags above keep the number as read.
    host.m_bSourceTls = reader.Number(record, "TLS") != 0 ? 1 : 0;
    host.m_bWebhook = reader.Number(record, "WEBHOOK") != 0 ? 1 : 0;
    host.m_bProgram = reader.Number(record, "PROGRAM") != 0 ? 1 : 0;
    host.m_bHostDown = reader.Number(record, "HOSTDOWN") != 0 ? 1 : 0;
    host.m_strParent = reader.Text(record, "PARENT");
    for (int child = reader.FirstChild(record); child != 0; child = reader.NextSibling(child)) {
        // Windows beyond kMaxSessionMaintenance are skipped. This cap, unlike the record caps in
        // ReadSessionText, does not set m_bIncomplete.
        if (reader.Name(child) != "MAINTENANCE" ||
            host.m_aMaintenance.size() >= kMaxSessionMaintenance)
            continue;
        host.m_aMaintenance.push_back(
            {reader.Text(child, "WINDOW"), reader.Number(child, "MODE") != 0 ? 1 : 0});
    }
    return host;
}

// A document whose root element is SESSION.
bool ParseSession(CXmlDocument& doc, std::string_view text)
{
    // A text can parse as XML and still not be a session; both cases give false here.
    if (!doc.Parse(text))
        return false;
    const CRecordReader reader(doc, text);
    return reader.Name(reader.Root()) == "SESSION";
}

constexpr std::string_view kSessionEndTag = "</SESSION>";

// Positions in `text` after which the root can be closed so that what comes
// before still holds whole records: the end of the SESSION start tag and the
// end of every </RULE> and </HOST> tag, ascending.
std::vector<std::size_t> RecordBoundaries(std::string_view text)
{
    std::vector<std::size_t> boundaries;
    // Boundaries are found by plain text search, so a "</HOST>" inside a text value also counts.
    // It only adds a candidate that fails to parse.
    const std::size_t root = text.find("<SESSION");
    if (root == std::string_view::npos)
        return boundaries;
    const std::size_t rootEnd = text.find('>', root);
    if (rootEnd == std::string_view::npos)
        return boundaries;
    // The first boundary keeps no record at all. A file cut right after its root start tag can
    // therefore still open as an empty session.
    boundaries.push_back(rootEnd + 1);
    for (const std::string_view tag : {std::string_view("</RULE>"), std::string_view("</HOST>")}) {
        for (std::size_t pos = text.find(tag, rootEnd); pos != std::string_view::npos;
             pos = text.find(tag, pos + tag.size()))
            boundaries.push_back(pos + tag.size());
    }
    // The two searches are each ascending but interleave. With rules ending at 120 and 200 and a
    // host ending at 150, the list must become 120, 150, 200 for the binary search.
    std::sort(boundaries.begin(), boundaries.end());
    return boundaries;
}

// For a text that does not parse whole (a file cut short, or damaged in one
// record): parses the longest prefix that ends at a record boundary and,
// closed with </SESSION>, gives a SESSION document. Prefixes of a damaged
// file parse up to the first damaged record and not beyond, so a binary
// search over the boundaries finds it in a logarithmic number of parses.
// `repaired` receives the text that was parsed.
bool ParseSessionPrefix(CXmlDocument& doc, std::string_view text, std::string& repaired)
{
    const std::vector<std::size_t> boundaries = RecordBoundaries(text);
    std::size_t lo = 0;
    std::size_t hi = boundaries.size();
    std::size_t best = SIZE_MAX;
    while (lo < hi) {
        // Each candidate is the text up to a boundary, with the root end tag appended. Success
        // moves lo past mid to look for a longer prefix, and failure moves hi down to mid.
        const std::size_t mid = lo + (hi - lo) / 2;
        std::string candidate(text.substr(0, boundaries[mid]));
        candidate += kSessionEndTag;
        if (ParseSession(doc, candidate)) {
            best = mid;
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // No prefix parsed, not even the one that ends at the root start tag.
    if (best == SIZE_MAX)
        return false;
    repaired.assign(text.substr(0, boundaries[best]));
    repaired += kSessionEndTag;
    // Parsed again because `doc` holds whatever candidate the search tried last, which may have
    // failed and may not be `best`.
    return ParseSession(doc, repaired);
}

// Start tags `<name` (followed by '>', '/' or whitespace) in the text.
std::size_t CountStartTags(std::string_view text, std::string_view name)
{
    std::size_t count = 0;
    const std::string open = "<" + std::string(name);
    for (std::size_t pos = text.find(open); pos != std::string_view::npos;
         pos = text.find(open, pos + open.size())) {
        const std::size_t next = pos + open.size();
        // The check on the next character keeps "<HOSTNAME>" out of the count for HOST and
        // "<RULEID>" out of the count for RULE. A tag at the very end of a cut text still counts.
        if (next == text.size() || text[next] == '>' || text[next] == '/' || IsTagSpace(text[next]))
            ++count;
    }
    return count;
}

std::size_t CountLines(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // "a\nb" holds one break and gives 2 lines. "a\nb\n" holds two and also gives 2, because a
    // closing newline starts no new line.
    return text.back() == '\n' ? breaks : breaks + 1;
}

// --- writing ----------------------------------------------------------------------

class CDocumentWriter {
public:
    CDocumentWriter()
    {
        // m_bOk only falls. Every later edit is chained behind it with &&, so the first failure
        // skips all the rest and makes Result empty.
        m_bOk =
            m_doc.AppendElement("SESSION") && m_doc.AddAttribute("version", kSessionVersionText);
    }

    void Begin(std::string_view name)
    {
        // Enters the new child, so the Text and Number calls that follow append inside it until
        // End leaves it.
        m_bOk = m_bOk && m_doc.AppendChild(name) && m_doc.EnterChild();
    }
    void End() { m_bOk = m_bOk && m_doc.LeaveElement(); }
    void Text(std::string_view name, std::string_view text)
    {
        m_bOk = m_bOk && m_doc.AppendChild(name, text);
    }
    void Number(std::string_view name, std::int32_t value) { Text(name, std::to_string(value)); }
    // <NAME attribute="value"/>.
    void EmptyWithAttribute(std::string_view name, std::string_view attribute,
                            std::string_view value)
    {
        // Entered only long enough to set the attribute, so the element stays empty and the writer
        // is back at the parent.
        m_bOk = m_bOk && m_doc.AppendChild(name) && m_doc.EnterChild() &&
                m_doc.AddAttribute(attribute, value) && m_doc.LeaveElement();
    }

    // The document, or an empty text when an edit failed (a document beyond
    // the size that CXmlDocument can hold).
    std::string Result() const { return m_bOk ? m_doc.GetText() : std::string{}; }

private:
    CXmlDocument m_doc;
    bool m_bOk = true;
};

// --- files ------------------------------------------------------------------------

bool WriteAll(int fd, std::string_view bytes)
{
    // write may take only part of the bytes, so the loop carries on with the remainder.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A return of 0 with bytes left is taken as failure, which keeps the loop from spinning.
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Writes both parts to an open descriptor and closes it; 0, -3, -4 or -5.
int WriteAndClose(int fd, std::string_view declaration, std::string_view document, bool sync)
{
    // The first failure decides the result and the steps after it are skipped. The descriptor is
    // closed in every case.
    int result = 0;
    if (!WriteAll(fd, CXmlDocument::ToTextModeFile(declaration)))
        result = -3;
    else if (!WriteAll(fd, CXmlDocument::ToTextModeFile(document)))
        result = -4;
    else if (sync && ::fsync(fd) != 0)
        result = -5;
    // A close error is reported only when nothing failed before it, so a -3 or -4 is not hidden by
    // -5.
    if (::close(fd) != 0 && result == 0)
        result = -5;
    return result;
}

std::string DirectoryOf(const std::string& path)
{
    // "a/b.tvf" gives "a", "/b.tvf" gives "/", and "b.tvf" gives ".".
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a new file beside `target` for writing; -1 with errno set when
// none can be made.
int CreateTemporaryBeside(const std::string& target, std::string& tempPath, mode_t mode)
{
    // Shared by every call, so two saves in one process never try the same name.
    static std::atomic<unsigned> s_nCounter{0};
    // The temporary file is named ".<base>.<pid>.<n>.tmp" in the target's own directory. That
    // directory is the one rename later moves it within.
    const std::string stem =
        DirectoryOf(target) + "/." + BaseNameOf(target) + "." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 16; ++attempt) {
        tempPath = stem + std::to_string(s_nCounter.fetch_add(1)) + ".tmp";
        // O_EXCL makes the open fail rather than reuse a file that is already there. Only EEXIST
        // leads to another name; any other error goes back to the caller with errno set.
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

// Skips leading whitespace and one sign, reads digits until the first non-digit, and ignores the
// rest. An empty or digitless text gives 0.
std::int32_t ParseSessionNumber(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r')))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // The value is held at 2^31 as digits are added, which keeps the int64 from overflowing.
    // "-2147483648" stays exact, while "99999999999" stops at 2147483648 and is clamped to
    // 2147483647.
    constexpr std::int64_t kLimit = std::int64_t{INT32_MAX} + 1;
    std::int64_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        value = std::min(kLimit, value * 10 + (text[pos] - '0'));
    if (negative)
        value = -value;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

int ReadSessionText(std::string_view text, SessionFileData& data)
{
    // Reset first, so a rejected text leaves no fields from an earlier read.
    data = SessionFileData{};
    CXmlDocument doc;
    std::string repaired;
    std::string_view parsed = text;
    data.m_nLinesInText = CountLines(text);
    data.m_nLinesRead = data.m_nLinesInText;
    // The parse error of the whole text is kept, because the prefix parses that follow overwrite
    // the document's error.
    if (!ParseSession(doc, text)) {
        std::string error = doc.GetErrorText();
        if (!ParseSessionPrefix(doc, text, repaired))
            return kSessionReadNotSession;
        parsed = repaired;
        data.m_bIncomplete = true;
        // The prefix search also runs when the whole text parsed but its root is not SESSION. In
        // that case the document has no error text, so a fixed message is used.
        data.m_strError = error.empty() ? "Root element is not SESSION" : std::move(error);
        // The part read ends where the repaired text appended its root end tag.
        data.m_nLinesRead = CountLines(text.substr(0, repaired.size() - kSessionEndTag.size()));
    }
    // The counts come from the whole text and not from the part that was parsed, so the loss
    // message can say how many records there were.
    data.m_nRulesInText = CountStartTags(text, "RULE");
    data.m_nHostsInText = CountStartTags(text, "HOST");

    if (doc.FindElement("SESSION"))
        data.m_nVersion = ParseSessionNumber(doc.GetAttribute("version"));

    // The reader must use the text the document was parsed from, which is the repaired copy after
    // a partial read.
    const CRecordReader reader(doc, parsed);
    const int root = reader.Root();
    for (int child = reader.FirstChild(root); child != 0; child = reader.NextSibling(child)) {
        if (reader.Name(child) != "RULE")
            continue;
        // Reaching the cap sets m_bIncomplete but leaves m_strError empty, so
        // DescribeSessionReadLoss reports too many records rather than damage.
        if (data.m_aRules.size() >= kMaxSessionRules) {
            data.m_bIncomplete = true;
            break;
        }
        data.m_aRules.push_back(ReadRule(reader, child));
    }
    // Rules and hosts are read in two separate passes. Records of one kind keep their order even
    // when the file mixes the two kinds.
    for (int child = reader.FirstChild(root); child != 0; child = reader.NextSibling(child)) {
        if (reader.Name(child) != "HOST")
            continue;
        if (data.m_aHosts.size() >= kMaxSessionHosts) {
            data.m_bIncomplete = true;
            break;
        }
        data.m_aHosts.push_back(ReadHost(reader, child));
    }
    return kSessionReadOk;
}

std::string DescribeSessionReadLoss(const SessionFileData& data, std::string_view path)
{
    // A complete read gives an empty text. Callers rely on this to know there is nothing to show.
    if (!data.m_bIncomplete)
        return {};
    std::string text = "'" + std::string(path) + "' ";
    if (!data.m_strError.empty())
        text += "is damaged or cut short (" + data.m_strError + ")";
    else
        text += "holds more than " + std::to_string(kMaxSessionHosts) +
                " rules or hosts, more than can be read";
    // The counts of the text are at least what was read (a file cut inside a
    // start tag may hide one).
    const std::size_t rules = std::max(data.m_nRulesInText, data.m_aRules.size());
    const std::size_t hosts = std::max(data.m_nHostsInText, data.m_aHosts.size());
    text += ": " + std::to_string(data.m_aRules.size()) + " of " + std::to_string(rules) +
            " rules and " + std::to_string(data.m_aHosts.size()) + " of " + std::to_string(hosts) +
            " hosts were read";
    // The line range is added only when parsing stopped early. A read cut short by the record caps
    // alone covers every line.
    if (data.m_nLinesRead < data.m_nLinesInText)
        text += ", up to line " + std::to_string(data.m_nLinesRead) + " of " +
                std::to_string(data.m_nLinesInText);
    text += "; the rest of the file was not read.";
    return text;
}

std::string FormatSessionDocument(const SessionFileData& data)
{
    // Fields are written in the order ReadRule and ReadHost look for them. Optional fields appear
    // only when they differ from the 0 or empty value a missing field reads as.
    CDocumentWriter writer;
    for (const SessionFileRule& rule : data.m_aRules) {
        writer.Begin("RULE");
        writer.Text("ID", rule.m_strId);
        writer.Number("TYPE", rule.m_nType);
        writer.Number("COUNTER", rule.m_nCounter);
        writer.Number("DIRECTION", rule.m_nDirection);
        writer.Number("VALUE", rule.m_nValue);
        writer.Number("VALUETYPE", rule.m_nValueType);
        writer.Number("DURATION", rule.m_nDuration);
        writer.Number("DURATIONTYPE", rule.m_nDurationType);
        if (rule.m_bHasClear) {
            writer.Number("CLEARVALUE", rule.m_nClearValue);
            writer.Number("CLEARDURATION", rule.m_nClearDuration);
            writer.Number("CLEARDURATIONTYPE", rule.m_nClearDurationType);
        }
        writer.End();
    }
    for (const SessionFileHost& host : data.m_aHosts) {
        writer.Begin("HOST");
        writer.Text("HOSTNAME", host.m_strHostName);
        writer.Text("USERNAME", host.m_strUserName);
        // A host with a keyring reference gets an empty PASSWORD element with a keyring attribute.
        // Otherwise the element holds the hidden text.
        if (host.m_strKeyringRef.empty())
            writer.Text("PASSWORD", host.m_strPassword);
        else
            writer.EmptyWithAttribute("PASSWORD", "keyring", host.m_strKeyringRef);
        writer.Number("LOGINACTIVE", host.m_bLoginActive);
        writer.Number("CHECKAVERAGE", host.m_bCheckAverage);
        writer.Number("COMBOCPU", host.m_nComboCpu);
        writer.Number("COMBODISK", host.m_nComboDisk);
        writer.Number("COMBONET", host.m_nComboNet);
        writer.Number("COMBOPROCESSES", host.m_nComboProcesses);
        writer.Number("TRIGGERSACTIVE", host.m_bTriggersActive);
        for (const SessionFileTrigger& trigger : host.m_aTriggers) {
            writer.Begin("TRIGGER");
            writer.Number("TYPE", trigger.m_nType);
            writer.Number("INDEX", trigger.m_nIndex);
            writer.Text("RULEID", trigger.m_strRuleId);
            writer.End();
        }
        // NOTIFICATION is always written, so a file saved here always reads back with
        // m_bHasNotification set.
        writer.Begin("NOTIFICATION");
        writer.Number("AUDIO", host.m_bAudio);
        writer.Number("VISUAL", host.m_bVisual);
        writer.Number("EMAIL", host.m_bEmail);
        writer.Text("EMAILADDR", host.m_strEmailAddr);
        writer.End();
        if (host.m_nSource != 0)
            writer.Number("SOURCE", host.m_nSource);
        // PORT is written only for source 3. A port of 0 or 9100 is left out, so reading the file
        // back gives 0 for it.
        if (host.m_nSource == 3 && host.m_nSourcePort != 0 && host.m_nSourcePort != 9100)
            writer.Number("PORT", host.m_nSourcePort);
        if (host.m_nSource == 3 && host.m_bSourceTls != 0)
            writer.Number("TLS", 1);
        if (host.m_bWebhook != 0)
            writer.Number("WEBHOOK", 1);
        if (host.m_bProgram != 0)
            writer.Number("PROGRAM", 1);
        if (host.m_bHostDown != 0)
            writer.Number("HOSTDOWN", 1);
        if (!host.m_strParent.empty())
            writer.Text("PARENT", host.m_strParent);
        for (const SessionFileMaintenance& window : host.m_aMaintenance) {
            writer.Begin("MAINTENANCE");
            writer.Text("WINDOW", window.m_strWindow);
            if (window.m_nMode != 0)
                writer.Number("MODE", window.m_nMode);
            writer.End();
        }
        writer.End();
    }
    return writer.Result();
}

std::string FormatSessionFileBytes(const SessionFileData& data)
{
    // The declaration and the document are joined first and converted in one call.
    return CXmlDocument::ToTextModeFile(std::string(kSessionDeclaration) +
                                        FormatSessionDocument(data));
}

int ReadSessionFile(const std::string& path, std::string& text)
{
    text.clear();
    // Non-blocking so that a FIFO or device named by mistake cannot stall
    // the open; such files are refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -2;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -2;
    }
    int result = 0;
    // A file over the limit is refused before any byte is read.
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSessionFileBytes) {
        result = -3;
    } else {
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(st.st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                result = -3;
                break;
            }
            if (got == 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(got));
            // The size from fstat can be outdated, so the limit is checked again as bytes arrive.
            if (bytes.size() > kMaxSessionFileBytes) { // grew while being read
                result = -3;
                break;
            }
        }
        if (result == 0)
            text = CXmlDocument::FromTextModeFile(bytes);
    }
    if (::close(fd) != 0 && result == 0)
        result = -4;
    // Any failure leaves `text` empty, even when some bytes had already been read or converted.
    if (result != 0)
        text.clear();
    return result;
}

bool SessionDataHoldsPassword(const SessionFileData& data)
{
    return std::any_of(data.m_aHosts.begin(), data.m_aHosts.end(), [](const SessionFileHost& host) {
        // A hidden form that does not decode, or decodes to an empty password, does not count.
        return !UnscramblePassword(host.m_strPassword, host.m_strHostName, host.m_strUserName)
                    .empty();
    });
}

int WriteSessionFile(const std::string& path, std::string_view declaration,
                     std::string_view document, bool bPrivate)
{
    // Group and other bits a file with a password must not have.
    const mode_t hidden = bPrivate ? 077 : 0;
    if (path.empty())
        return -2;
    // Replace the file a symbolic link names, not the link.
    std::string target = path;
    struct stat linkStat {};
    // realpath resolves the whole chain of links. When it fails, the link path itself is used.
    if (::lstat(path.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    // Read-only here means no write access for this user, or no write bit at all; see
    // SessionFileIsReadOnly.
    if (exists && SessionFileIsReadOnly(target))
        return -2;

    // The temporary file and rename are used only for a new file or a regular one. Any other
    // existing file is opened and truncated below.
    if (!exists || S_ISREG(st.st_mode)) {
        std::string tempPath;
        const int fd = CreateTemporaryBeside(target, tempPath, 0666 & ~hidden);
        if (fd >= 0) {
            if (exists) {
                // Keep the file's mode and, where allowed, its owner.
                [[maybe_unused]] const int moded = ::fchmod(fd, st.st_mode & 07777 & ~hidden);
                // Changing the owner usually needs privilege. Its result, like that of fchmod, is
                // ignored, so the file keeps whatever owner it was created with.
                [[maybe_unused]] const int owned = ::fchown(fd, st.st_uid, st.st_gid);
            }
            int result = WriteAndClose(fd, declaration, document, true);
            // The rename happens only after the data has been written and synced, so the target
            // holds either its old content or the whole new one.
            if (result == 0 && ::rename(tempPath.c_str(), target.c_str()) != 0)
                result = -5;
            if (result != 0) {
                ::unlink(tempPath.c_str());
                return result;
            }
            // Make the rename itself durable; a failure here loses nothing.
            const int dir = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
            return 0;
        }
        // A folder this user may not create files in may still hold a file
        // that it may write: rewrite that one in place.
        if (errno != EACCES && errno != EPERM)
            return -2;
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666 & ~hidden);
    if (fd < 0)
        return -2;
    // A private write keeps the existing file's mode but with the group and other bits cleared.
    if (bPrivate && exists) {
        [[maybe_unused]] const int moded = ::fchmod(fd, st.st_mode & 07777 & ~hidden);
    }
    // No fsync on this path. Truncation comes before the write, so a failed write leaves the
    // target short.
    return WriteAndClose(fd, declaration, document, false);
}

bool SessionFileExists(const std::string& path)
{
    // Existence here means the file can be opened for reading by this user. O_NONBLOCK keeps a
    // FIFO from stalling the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool SessionFileIsReadOnly(const std::string& path)
{
    struct stat st {};
    // A path that cannot be stat'ed does not count as read-only.
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // access can succeed when no write bit is set (for root, say), so the bits are checked as
    // well.
    return ::access(path.c_str(), W_OK) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// --- the hidden password ------------------------------------------------------------

namespace {

unsigned char MaskOf(const std::string& hostName, const std::string& userName)
{
    // The mask is the byte sum of both names. Host "ab" with user "c" gives 97+98+99 = 294, and
    // 294 & 0xFF = 38.
    unsigned sum = 0;
    for (const char c : hostName)
        sum += static_cast<unsigned char>(c);
    for (const char c : userName)
        sum += static_cast<unsigned char>(c);
    return static_cast<unsigned char>(sum & 0xFF);
}

} // namespace

std::string ScramblePassword(const std::string& password, const std::string& hostName,
                             const std::string& userName)
{
    const unsigned char mask = MaskOf(hostName, userName);
    std::string bytes = password;
    for (char& c : bytes)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ mask);
    // A NUL byte is appended without the mask, so even an empty password gives a non-empty text.
    bytes += '\0';
    return platform::Base64Encode(bytes);
}

std::string UnscramblePassword(const std::string& hidden, const std::string& hostName,
                               const std::string& userName)
{
    std::string bytes;
    if (!platform::Base64Decode(hidden, bytes) || bytes.empty())
        return {};
    const unsigned char mask = MaskOf(hostName, userName);
    // The last byte is the unmasked NUL that ScramblePassword appended, so the loop stops before
    // it.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ mask);
    // The result ends at the first NUL, which drops the appended byte along with anything after
    // it.
    return bytes.substr(0, bytes.find('\0'));
}
