#include "persist/xmldocument.h"

#include <array>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Offsets are 32-bit signed integers.
constexpr std::size_t kMaxText = INT_MAX;

// A run of OTHER and QUOTE bytes is a token; SPACE and SPECIAL end it.
enum CharClass : unsigned char {
    CC_OTHER = 0,
    CC_QUOTE = 1,   // " starts a string token, but not inside a run
    CC_SPACE = 2,   // space, TAB, LF, CR
    CC_SPECIAL = 3, // < > = \ / ? ! : each is a token of its own
};

constexpr std::array<unsigned char, 256> MakeClasses()
{
    std::array<unsigned char, 256> a{};
    for (const char c : {' ', '\t', '\n', '\r'})
        a[static_cast<unsigned char>(c)] = CC_SPACE;
    for (const char c : {'<', '>', '=', '\\', '/', '?', '!'})
        a[static_cast<unsigned char>(c)] = CC_SPECIAL;
    a[static_cast<unsigned char>('"')] = CC_QUOTE;
    return a;
}

constexpr std::array<unsigned char, 256> kClass = MakeClasses();

inline unsigned char ClassOf(char c)
{
    return kClass[static_cast<unsigned char>(c)];
}

inline bool IsRunByte(char c)
{
    return ClassOf(c) < CC_SPACE;
}

// Offset of the first c at or after nFrom, or -1. Markup is dense: most
// searches end within a few dozen bytes, where a library call costs more
// than the scan itself.
inline int FindChar(std::string_view s, char c, int nFrom)
{
    const char* const p = s.data();
    const std::size_t size = s.size();
    std::size_t i = static_cast<std::size_t>(nFrom);
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(c);
    for (; i + 16 <= size; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(block, needle));
        if (mask != 0)
            return static_cast<int>(i) + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; i < size; ++i) {
        if (p[i] == c)
            return static_cast<int>(i);
    }
    return -1;
}

inline int FindText(std::string_view s, std::string_view what, int nFrom)
{
    const std::size_t at = s.find(what, static_cast<std::size_t>(nFrom));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

inline int SkipSpace(std::string_view s, int nPos)
{
    const int nLen = static_cast<int>(s.size());
    while (nPos < nLen && ClassOf(s[static_cast<std::size_t>(nPos)]) == CC_SPACE)
        ++nPos;
    return nPos;
}

// True when a character other than whitespace remains at or after nPos.
inline bool MoreFollows(std::string_view s, int nPos)
{
    return SkipSpace(s, nPos) < static_cast<int>(s.size());
}

bool IsValidName(std::string_view name)
{
    if (name.empty())
        return false;
    for (const char c : name) {
        if (ClassOf(c) != CC_OTHER)
            return false;
    }
    return true;
}

std::string EscapeText(std::string_view text, bool bAttribute)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            if (bAttribute)
                out += "&apos;";
            else
                out += c;
            break;
        case '"':
            if (bAttribute)
                out += "&quot;";
            else
                out += c;
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// The five predefined entities; any other '&' stays as it is.
std::string Decode(std::string_view s)
{
    struct Entity {
        std::string_view name;
        char c;
    };
    static constexpr Entity kEntities[] = {
        {"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'},
    };
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        const std::string_view rest = s.substr(amp);
        i = amp + 1;
        char c = '&';
        for (const Entity& e : kEntities) {
            if (rest.starts_with(e.name)) {
                c = e.c;
                i = amp + e.name.size();
                break;
            }
        }
        out += c;
    }
    return out;
}

std::string ElementMarkup(std::string_view name, const std::string& escaped)
{
    std::string out;
    if (escaped.empty()) {
        out.reserve(name.size() + 5);
        out.append("<").append(name).append("/>\r\n");
    } else {
        out.reserve(2 * name.size() + escaped.size() + 7);
        out.append("<").append(name).append(">").append(escaped);
        out.append("</").append(name).append(">\r\n");
    }
    return out;
}

} // namespace

// A token of the tag scanner: a string (between double quotes, without
// them; an unclosed one runs to the end of the text), one special character,
// or a run of other characters.
struct CXmlDocument::Token {
    int nBegin = 0;
    int nEnd = 0;   // one past the token's text
    int nAfter = 0; // where scanning continues (past a closing quote)
    bool bString = false;

    bool IsSpecial(std::string_view s, char c) const
    {
        return !bString && nEnd == nBegin + 1 && s[static_cast<std::size_t>(nBegin)] == c &&
               ClassOf(c) == CC_SPECIAL;
    }
    bool IsName(std::string_view s) const
    {
        return !bString && ClassOf(s[static_cast<std::size_t>(nBegin)]) == CC_OTHER;
    }
    std::string_view Text(std::string_view s) const
    {
        return s.substr(static_cast<std::size_t>(nBegin), static_cast<std::size_t>(nEnd - nBegin));
    }

    // Reads the token at or after nPos; false when only whitespace remains.
    bool Read(std::string_view s, int nPos)
    {
        const int nLen = static_cast<int>(s.size());
        nPos = SkipSpace(s, nPos);
        if (nPos >= nLen)
            return false;
        const unsigned char cls = ClassOf(s[static_cast<std::size_t>(nPos)]);
        if (cls == CC_QUOTE) {
            bString = true;
            nBegin = nPos + 1;
            const int nQuote = FindChar(s, '"', nBegin);
            nEnd = nQuote < 0 ? nLen : nQuote;
            nAfter = nQuote < 0 ? nLen : nQuote + 1;
            return true;
        }
        bString = false;
        nBegin = nPos;
        if (cls == CC_SPECIAL) {
            nEnd = nAfter = nPos + 1;
            return true;
        }
        // A run ends at whitespace or a special character; a quote inside it
        // does not end it.
        int n = nPos + 1;
        while (n < nLen && IsRunByte(s[static_cast<std::size_t>(n)]))
            ++n;
        nEnd = nAfter = n;
        return true;
    }
};

CXmlDocument::CXmlDocument()
{
    Parse(std::string_view());
}

bool CXmlDocument::Parse(const char* pszText)
{
    return Parse(pszText ? std::string_view(pszText) : std::string_view());
}

bool CXmlDocument::Parse(std::string_view text)
{
    m_nCurrent = 0;
    m_nChild = 0;
    m_nLevel = 0;
    m_strError.clear();
    m_aIndex.clear();
    if (text.size() > kMaxText) {
        // Offsets could not address it. Keep no copy of it either: the text
        // is unusable, and holding a second gigabyte-sized copy helps nobody.
        m_strText.clear();
        m_aIndex.emplace_back();
        m_strError = "Document too large";
        return false;
    }
    m_strText.assign(text);
    m_aIndex.reserve(text.size() / 64 + 8);
    m_aIndex.emplace_back(); // pseudo-root
    const int nRoot = ParseIndex();
    if (nRoot <= 0) {
        m_aIndex.resize(1);
        m_aIndex[0] = ElementEntry{};
        return false;
    }
    m_aIndex[0] = ElementEntry{};
    m_aIndex[0].nFirstChild = nRoot;
    return true;
}

int CXmlDocument::NewEntry()
{
    // Grow by half, as the index is sized for the text up front.
    if (m_aIndex.size() == m_aIndex.capacity())
        m_aIndex.reserve(m_aIndex.capacity() + m_aIndex.capacity() / 2 + 1);
    m_aIndex.emplace_back();
    return static_cast<int>(m_aIndex.size() - 1);
}

int CXmlDocument::Fail(const char* pszFormat, std::string_view name)
{
    // The name is data, never a format.
    const std::string_view format(pszFormat);
    const std::size_t at = format.find("%s");
    m_strError.assign(format.substr(0, at));
    if (at != std::string_view::npos) {
        m_strError.append(name);
        m_strError.append(format.substr(at + 2));
    }
    return -1;
}

// Builds the index of the first element of the text. The element grammar is
// recursive; it is walked with an explicit stack of open elements so that no
// nesting depth can exhaust the call stack. Returns the root's index, 0 when
// an end tag comes first, -1 on a syntax error.
int CXmlDocument::ParseIndex()
{
    const std::string_view s = m_strText;
    const int nLen = TextLength();
    struct Open {
        int nIndex;
        int nNameBegin;
        int nNameEnd;
        int nLastChild;
    };
    std::vector<Open> stack;
    stack.push_back({0, 0, 0, 0});
    const char* const p = s.data();
    int nPos = 0;
    for (;;) {
        const int nOpen = stack.back().nIndex;
        const int nLt = nPos < nLen && p[nPos] == '<' ? nPos : FindChar(s, '<', nPos);
        if (nLt < 0)
            return Fail("Element tag not found");
        m_aIndex[static_cast<std::size_t>(nOpen)].nEndTagBegin = nLt;

        // The first token. The two forms nearly every tag has, a name or a
        // '/' followed by more right after the '<', are read in place.
        Token t;
        bool bEndTag = false;
        const char c1 = nLt + 1 < nLen ? p[nLt + 1] : ' ';
        if (ClassOf(c1) == CC_OTHER) {
            int n = nLt + 2;
            while (n < nLen && IsRunByte(p[n]))
                ++n;
            t.nBegin = nLt + 1;
            t.nEnd = t.nAfter = n;
            if (!MoreFollows(s, n))
                return Fail("Abrupt end within tag");
        } else if (c1 == '/' && nLt + 2 < nLen && ClassOf(p[nLt + 2]) != CC_SPACE) {
            bEndTag = true;
        } else {
            if (!t.Read(s, nLt + 1) || !MoreFollows(s, t.nAfter))
                return Fail("Abrupt end within tag");
            if (t.bString)
                return Fail("Tag starts with quote");
            if (t.IsSpecial(s, '?') || t.IsSpecial(s, '!')) {
                std::string_view marker = "?>";
                if (t.IsSpecial(s, '!')) {
                    const char next = s[static_cast<std::size_t>(t.nEnd)];
                    marker = next == '[' ? "]]>" : next == '-' ? "-->" : ">";
                }
                const int nMarker = FindText(s, marker, t.nEnd);
                if (nMarker < 0)
                    return Fail("End of tag not found");
                nPos = nMarker + static_cast<int>(marker.size());
                continue;
            }
            bEndTag = t.IsSpecial(s, '/');
        }

        if (bEndTag) {
            if (nOpen == 0)
                return 0; // an end tag before any element
            const Open& open = stack.back();
            const std::string_view name =
                s.substr(static_cast<std::size_t>(open.nNameBegin),
                         static_cast<std::size_t>(open.nNameEnd - open.nNameBegin));
            // "</NAME>" needs no token scan: a name followed directly by '>' is
            // exactly the token the general reader would take.
            const std::size_t gt = static_cast<std::size_t>(nLt) + 2 + name.size();
            bool bPlain = gt < s.size() && p[nLt + 1] == '/' && p[gt] == '>';
            for (std::size_t i = 0; bPlain && i < name.size(); ++i)
                bPlain = p[static_cast<std::size_t>(nLt) + 2 + i] == name[i];
            const int nEndEnd = bPlain ? static_cast<int>(gt) : ReadEndTag(nLt, name);
            if (nEndEnd < 0)
                return -1;
            ElementEntry& e = m_aIndex[static_cast<std::size_t>(nOpen)];
            e.nEndTagEnd = nEndEnd;
            const int nNext = FindChar(s, '<', nEndEnd);
            e.nNext = nNext < 0 ? nLen : nNext;
            stack.pop_back();
            if (stack.size() == 1)
                return nOpen;
            m_aIndex[static_cast<std::size_t>(stack.back().nIndex)].nEndTagBegin = nEndEnd + 1;
            // The parent's scan for its next '<' would find the same one.
            nPos = e.nNext;
            continue;
        }

        // A start tag; its name is the token, whatever it is.
        const int nGt =
            s[static_cast<std::size_t>(t.nEnd)] == '>' ? t.nEnd : FindChar(s, '>', t.nEnd);
        if (nGt < 0)
            return Fail("End of tag not found");
        const int nNew = NewEntry();
        ElementEntry& e = m_aIndex[static_cast<std::size_t>(nNew)];
        e.nParent = nOpen;
        e.nStartTagBegin = nLt;
        e.nStartTagEnd = nGt;
        Open& open = stack.back();
        if (open.nLastChild == 0)
            m_aIndex[static_cast<std::size_t>(nOpen)].nFirstChild = nNew;
        else
            m_aIndex[static_cast<std::size_t>(open.nLastChild)].nNextSibling = nNew;
        open.nLastChild = nNew;

        if (s[static_cast<std::size_t>(nGt - 1)] == '/') {
            e.nEndTagBegin = nGt - 1;
            e.nEndTagEnd = nGt;
            const int nNext = FindChar(s, '<', nGt);
            e.nNext = nNext < 0 ? nLen : nNext;
            if (nOpen == 0)
                return nNew;
            m_aIndex[static_cast<std::size_t>(nOpen)].nEndTagBegin = nGt + 1;
            nPos = e.nNext;
            continue;
        }
        e.nEndTagBegin = nGt + 1;
        stack.push_back({nNew, t.nBegin, t.nEnd, 0});
        nPos = nGt + 1;
    }
}

// Reads the end tag whose '<' is at nLt for the element called name; returns
// the offset of its closing '>' or -1.
int CXmlDocument::ReadEndTag(int nLt, std::string_view name)
{
    const std::string_view s = m_strText;
    // Both checks hold for every caller (it found "</" at nLt); they keep the
    // reader sound on its own.
    if (nLt < 0 || nLt >= TextLength() || s[static_cast<std::size_t>(nLt)] != '<')
        return Fail("End tag of %s element not found", name);
    Token t;
    if (!t.Read(s, nLt + 1))
        return Fail("End tag not completed for element %s", name);
    if (!t.IsSpecial(s, '/'))
        return Fail("Expecting end tag of element %s", name);
    if (!t.Read(s, t.nAfter))
        return Fail("End tag not completed for element %s", name);
    if (t.bString || t.Text(s) != name)
        return Fail("End tag does not correspond to %s", name);
    // Whatever else stands before the '>' is passed over. A text that ends
    // first is a truncated end tag, not a complete element.
    for (;;) {
        if (!t.Read(s, t.nAfter))
            return Fail("End tag not completed for element %s", name);
        if (t.IsSpecial(s, '>'))
            return t.nBegin;
    }
}

std::string_view CXmlDocument::ElementName(int nElement) const
{
    if (nElement <= 0)
        return {};
    const std::string_view s = m_strText;
    Token t;
    if (!t.Read(s, m_aIndex[static_cast<std::size_t>(nElement)].nStartTagBegin + 1))
        return {};
    return t.Text(s);
}

bool CXmlDocument::IsEmptyElement(int nElement) const
{
    const ElementEntry& e = m_aIndex[static_cast<std::size_t>(nElement)];
    return e.nStartTagEnd == e.nEndTagBegin + 1;
}

bool CXmlDocument::FindElement(std::string_view name)
{
    int e = m_nCurrent > 0 ? m_aIndex[static_cast<std::size_t>(m_nCurrent)].nNextSibling
                           : m_aIndex[0].nFirstChild;
    for (; e > 0; e = m_aIndex[static_cast<std::size_t>(e)].nNextSibling) {
        if (name.empty() || ElementName(e) == name) {
            m_nCurrent = e;
            m_nChild = 0;
            return true;
        }
    }
    return false;
}

bool CXmlDocument::FindChild(std::string_view name)
{
    if (m_nCurrent <= 0 && !FindElement())
        return false;
    int c = m_nChild > 0 ? m_aIndex[static_cast<std::size_t>(m_nChild)].nNextSibling
                         : m_aIndex[static_cast<std::size_t>(m_nCurrent)].nFirstChild;
    for (; c > 0; c = m_aIndex[static_cast<std::size_t>(c)].nNextSibling) {
        if (name.empty() || ElementName(c) == name) {
            m_nChild = c;
            return true;
        }
    }
    return false;
}

bool CXmlDocument::EnterChild()
{
    if (m_nChild <= 0 && !FindChild())
        return false;
    m_nCurrent = m_nChild;
    m_nChild = 0;
    ++m_nLevel;
    return true;
}

bool CXmlDocument::LeaveElement()
{
    if (m_nCurrent <= 0 || m_nLevel == 0)
        return false;
    m_nChild = m_nCurrent;
    m_nCurrent = m_aIndex[static_cast<std::size_t>(m_nCurrent)].nParent;
    --m_nLevel;
    return true;
}

std::string CXmlDocument::GetChildText() const
{
    return GetElementText(m_nChild);
}

std::string CXmlDocument::GetElementText(int nElement) const
{
    if (nElement <= 0 || static_cast<std::size_t>(nElement) >= m_aIndex.size())
        return {};
    const ElementEntry& e = m_aIndex[static_cast<std::size_t>(nElement)];
    if (e.nFirstChild != 0 || IsEmptyElement(nElement))
        return {};
    const std::string_view s = m_strText;
    const int nBegin = e.nStartTagEnd + 1;
    const int nEnd = e.nEndTagBegin;
    if (nEnd <= nBegin)
        return {};
    const std::string_view content =
        s.substr(static_cast<std::size_t>(nBegin), static_cast<std::size_t>(nEnd - nBegin));

    constexpr std::string_view kCdata = "<![CDATA[";
    const int nFirst = SkipSpace(content, 0);
    const std::string_view lead = content.substr(static_cast<std::size_t>(nFirst));
    // "<![CDATA[]]>" is 12 characters.
    if (lead.size() >= 12 && lead.starts_with(kCdata)) {
        const std::size_t close = lead.find("]]>", kCdata.size());
        if (close != std::string_view::npos)
            return std::string(lead.substr(kCdata.size(), close - kCdata.size()));
    }
    return Decode(content);
}

std::string CXmlDocument::GetAttribute(std::string_view name) const
{
    return GetElementAttribute(m_nCurrent, name);
}

std::string CXmlDocument::GetElementAttribute(int nElement, std::string_view name) const
{
    if (nElement <= 0 || static_cast<std::size_t>(nElement) >= m_aIndex.size())
        return {};
    const std::string_view s = m_strText;
    Token t;
    if (!t.Read(s, m_aIndex[static_cast<std::size_t>(nElement)].nStartTagBegin + 1))
        return {};
    int nPos = t.nAfter; // past the element name
    while (t.Read(s, nPos)) {
        if (t.IsSpecial(s, '>') || t.IsSpecial(s, '/'))
            return {};
        if (t.IsName(s) && t.Text(s) == name) {
            // Only name="value" counts; the first occurrence decides.
            Token eq;
            Token value;
            if (eq.Read(s, t.nAfter) && eq.IsSpecial(s, '=') && value.Read(s, eq.nAfter) &&
                value.bString)
                return Decode(value.Text(s));
            return {};
        }
        nPos = t.nAfter;
    }
    return {};
}

bool CXmlDocument::Insert(int nPos, std::string_view text)
{
    if (text.size() > kMaxText - m_strText.size())
        return false;
    m_strText.insert(static_cast<std::size_t>(nPos), text);
    return true;
}

void CXmlDocument::ShiftFields(int nElement, int nFrom, int nDelta)
{
    ElementEntry& e = m_aIndex[static_cast<std::size_t>(nElement)];
    for (std::int32_t* p :
         {&e.nStartTagBegin, &e.nStartTagEnd, &e.nEndTagBegin, &e.nEndTagEnd, &e.nNext}) {
        if (*p >= nFrom)
            *p += nDelta;
    }
}

// Shifts nTop and all its descendants (iteratively: the tree may be deep).
void CXmlDocument::ShiftSubtree(int nTop, int nFrom, int nDelta)
{
    int e = nTop;
    for (;;) {
        ShiftFields(e, nFrom, nDelta);
        const ElementEntry& entry = m_aIndex[static_cast<std::size_t>(e)];
        if (entry.nFirstChild != 0) {
            e = entry.nFirstChild;
            continue;
        }
        while (e != nTop && m_aIndex[static_cast<std::size_t>(e)].nNextSibling == 0)
            e = m_aIndex[static_cast<std::size_t>(e)].nParent;
        if (e == nTop)
            return;
        e = m_aIndex[static_cast<std::size_t>(e)].nNextSibling;
    }
}

// After text was inserted at nFrom within or right after nElement, shifts
// everything that lies behind it: nElement's later siblings with their
// subtrees, and for each ancestor its own offsets and its later siblings.
// Only these elements can hold offsets at or after nFrom, so an edit near the
// end of the text costs little however large the document is.
void CXmlDocument::ShiftFollowing(int nElement, int nFrom, int nDelta)
{
    for (int e = nElement; e > 0; e = m_aIndex[static_cast<std::size_t>(e)].nParent) {
        if (e != nElement)
            ShiftFields(e, nFrom, nDelta);
        for (int s = m_aIndex[static_cast<std::size_t>(e)].nNextSibling; s > 0;
             s = m_aIndex[static_cast<std::size_t>(s)].nNextSibling)
            ShiftSubtree(s, nFrom, nDelta);
    }
}

// Inserts a new element's markup at nPos and links it under nParent, after
// the sibling nAfter or (0) as the first child. Returns its index, 0 on
// failure.
int CXmlDocument::AddElementAt(int nPos, int nParent, int nAfter, std::string_view name,
                               std::string_view text)
{
    const std::string escaped = EscapeText(text, false);
    const std::string markup = ElementMarkup(name, escaped);
    if (!Insert(nPos, markup))
        return 0;
    const int nNew = NewEntry();
    ElementEntry& e = m_aIndex[static_cast<std::size_t>(nNew)];
    const int nName = static_cast<int>(name.size());
    e.nStartTagBegin = nPos;
    if (escaped.empty()) {
        e.nEndTagBegin = nPos + 1 + nName;
        e.nStartTagEnd = e.nEndTagBegin + 1;
        e.nEndTagEnd = e.nStartTagEnd;
    } else {
        e.nStartTagEnd = nPos + 1 + nName;
        e.nEndTagBegin = e.nStartTagEnd + 1 + static_cast<int>(escaped.size());
        e.nEndTagEnd = e.nEndTagBegin + 2 + nName;
    }
    e.nNext = e.nEndTagEnd + 3;
    e.nParent = nParent;
    if (nAfter > 0) {
        ElementEntry& after = m_aIndex[static_cast<std::size_t>(nAfter)];
        e.nNextSibling = after.nNextSibling;
        after.nNextSibling = nNew;
    } else {
        e.nNextSibling = m_aIndex[static_cast<std::size_t>(nParent)].nFirstChild;
        m_aIndex[static_cast<std::size_t>(nParent)].nFirstChild = nNew;
    }
    ShiftFollowing(nNew, nPos, static_cast<int>(markup.size()));
    return nNew;
}

bool CXmlDocument::AppendElement(std::string_view name, std::string_view text)
{
    if (!IsValidName(name))
        return false;
    if (m_nLevel == 0) {
        if (m_aIndex[0].nFirstChild != 0)
            return false;
        m_strText.clear();
        m_aIndex.resize(1);
        m_aIndex[0] = ElementEntry{};
        const int nNew = AddElementAt(0, 0, 0, name, text);
        if (nNew == 0)
            return false;
        m_nCurrent = nNew;
        m_nChild = 0;
        return true;
    }
    if (m_nCurrent <= 0)
        return false;
    const ElementEntry& current = m_aIndex[static_cast<std::size_t>(m_nCurrent)];
    const int nNew = AddElementAt(current.nNext, current.nParent, m_nCurrent, name, text);
    if (nNew == 0)
        return false;
    m_nCurrent = nNew;
    m_nChild = 0;
    return true;
}

bool CXmlDocument::AppendChild(std::string_view name, std::string_view text)
{
    if (m_nCurrent <= 0 || !IsValidName(name))
        return false;
    const int nParent = m_nCurrent;
    int nAfter = m_nChild;
    if (nAfter <= 0) {
        for (int c = m_aIndex[static_cast<std::size_t>(nParent)].nFirstChild; c > 0;
             c = m_aIndex[static_cast<std::size_t>(c)].nNextSibling)
            nAfter = c;
    }

    int nNew = 0;
    if (nAfter > 0) {
        nNew = AddElementAt(m_aIndex[static_cast<std::size_t>(nAfter)].nNext, nParent, nAfter, name,
                            text);
    } else if (!IsEmptyElement(nParent)) {
        // Character data (possibly none) but no children: before the end tag.
        nNew = AddElementAt(m_aIndex[static_cast<std::size_t>(nParent)].nEndTagBegin, nParent, 0,
                            name, text);
    } else {
        // <P .../> becomes <P ...> CR LF, the child's line, </P>: the '/' is
        // replaced and the old '>' closes the new end tag.
        const int nSlash = m_aIndex[static_cast<std::size_t>(nParent)].nEndTagBegin;
        const std::string markup = ElementMarkup(name, EscapeText(text, false));
        // A start tag ending in "//>" would still read as empty with the last
        // '/' turned into '>': keep the two apart with a space.
        const bool bSpace = nSlash > 0 && m_strText[static_cast<std::size_t>(nSlash) - 1] == '/';
        std::string replacement = bSpace ? " >\r\n" : ">\r\n";
        replacement += markup;
        replacement += "</";
        replacement += ElementName(nParent);
        if (replacement.size() - 1 > kMaxText - m_strText.size())
            return false;
        m_strText.replace(static_cast<std::size_t>(nSlash), 1, replacement);
        // Lay the child out after the new '>' CR LF, then correct the parent,
        // whose '>' moved and whose end tag now begins after the child.
        const int nDelta = static_cast<int>(replacement.size()) - 1;
        const int nGt = bSpace ? nSlash + 1 : nSlash;
        const int nChildAt = nGt + 3;
        nNew = NewEntry();
        ElementEntry& e = m_aIndex[static_cast<std::size_t>(nNew)];
        const int nName = static_cast<int>(name.size());
        e.nStartTagBegin = nChildAt;
        if (markup[static_cast<std::size_t>(nName) + 1] == '/') {
            e.nEndTagBegin = nChildAt + 1 + nName;
            e.nStartTagEnd = e.nEndTagBegin + 1;
            e.nEndTagEnd = e.nStartTagEnd;
        } else {
            e.nStartTagEnd = nChildAt + 1 + nName;
            e.nEndTagBegin = nChildAt + static_cast<int>(markup.size()) - 5 - nName;
            e.nEndTagEnd = nChildAt + static_cast<int>(markup.size()) - 3;
        }
        e.nNext = nChildAt + static_cast<int>(markup.size());
        e.nParent = nParent;
        m_aIndex[static_cast<std::size_t>(nParent)].nFirstChild = nNew;
        ShiftFollowing(nNew, nSlash + 1, nDelta);
        ElementEntry& parent = m_aIndex[static_cast<std::size_t>(nParent)];
        parent.nStartTagEnd = nGt;
        parent.nEndTagBegin = e.nNext;
    }
    if (nNew == 0)
        return false;
    m_nChild = nNew;
    return true;
}

bool CXmlDocument::AddAttribute(std::string_view name, std::string_view value)
{
    if (m_nCurrent <= 0 || !IsValidName(name))
        return false;
    std::string markup = " ";
    markup += name;
    markup += "=\"";
    markup += EscapeText(value, true);
    markup += '"';
    const ElementEntry& e = m_aIndex[static_cast<std::size_t>(m_nCurrent)];
    const int nPos = IsEmptyElement(m_nCurrent) ? e.nEndTagBegin : e.nStartTagEnd;
    const int nChildren = e.nFirstChild;
    if (!Insert(nPos, markup))
        return false;
    const int nDelta = static_cast<int>(markup.size());
    ShiftFields(m_nCurrent, nPos, nDelta);
    for (int c = nChildren; c > 0; c = m_aIndex[static_cast<std::size_t>(c)].nNextSibling)
        ShiftSubtree(c, nPos, nDelta);
    ShiftFollowing(m_nCurrent, nPos, nDelta);
    return true;
}

std::string CXmlDocument::ToTextModeFile(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string CXmlDocument::FromTextModeFile(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        out += bytes[i];
    }
    return out;
}
