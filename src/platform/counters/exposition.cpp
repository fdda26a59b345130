/*
 * Parses exporter exposition text into series with work bounded by the limits. Parse splits the
 * text into lines, drops a trailing CR and leading blanks, skips blank and '#' lines, and hands
 * each remaining line to ParseSampleLine. That function walks the line with a Cursor: name,
 * optional braced labels, a blank, a value checked by ParseValue, then an optional integer
 * timestamp checked by ParseTimestamp. Series names and label names are views into the input text,
 * and one Series is reused as scratch for every line.
 */
#include "platform/counters/exposition.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace counters::expo {

namespace {

// The colon is allowed here for metric names; Cursor::Name(false) rejects it separately for label
// names.
bool IsNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool IsNameChar(char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9');
}
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}
    bool AtEnd() const { return m_pos >= m_text.size(); }
    // Returning '\0' at the end makes every later check against '{', '=', '"', ',' or '}' fail
    // cleanly, so callers call Skip only after a match and the position never passes the end.
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    void Skip() { ++m_pos; }
    void SkipBlanks()
    {
        while (!AtEnd() && IsBlank(m_text[m_pos]))
            ++m_pos;
    }
    // A metric name (colons allowed) or a label name (colons not).
    std::string_view Name(bool colons)
    {
        const std::size_t start = m_pos;
        // An empty view, with the position unchanged, signals that no name starts here; callers
        // treat it as a malformed line.
        if (AtEnd() || !IsNameStart(m_text[m_pos]) || (!colons && m_text[m_pos] == ':'))
            return {};
        ++m_pos;
        while (!AtEnd() && IsNameChar(m_text[m_pos]) && (colons || m_text[m_pos] != ':'))
            ++m_pos;
        return m_text.substr(start, m_pos - start);
    }
    // The text up to the next blank or the end.
    std::string_view Token()
    {
        const std::size_t start = m_pos;
        while (!AtEnd() && !IsBlank(m_text[m_pos]))
            ++m_pos;
        return m_text.substr(start, m_pos - start);
    }
    // A quoted label value after its opening quote, unescaped into out.
    bool QuotedRest(std::string& out)
    {
        // Only the escapes \\, \" and \n are accepted. Any other escape, or text ending before the
        // closing quote, fails the line. For example, the input a\"b" unescapes to a"b.
        out.clear();
        while (!AtEnd()) {
            const char c = m_text[m_pos++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (AtEnd())
                return false;
            const char e = m_text[m_pos++];
            if (e == '\\' || e == '"')
                out.push_back(e);
            else if (e == 'n')
                out.push_back('\n');
            else
                return false;
        }
        return false;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// std::from_chars in general format takes the sign, exponents, and inf or nan spellings itself.
// The explicit check only allows a leading '+' before an infinity spelling, so "+Inf" parses and
// "+1" does not.
bool ParseValue(std::string_view token, double& value)
{
    if (token.empty())
        return false;
    std::string_view digits = token;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        // "+Inf" is the usual spelling; a plus before a number is not sent.
        if (digits.empty() || (digits.front() != 'I' && digits.front() != 'i'))
            return false;
    }
    // The pointer check rejects trailing characters, so "1.5x" fails even though its "1.5" prefix
    // converts.
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                        std::chars_format::general);
    // Out of a double's range counts as malformed too.
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
}

// The timestamp is only validated as a whole int64 integer and then discarded; an out-of-range
// value fails the line.
bool ParseTimestamp(std::string_view token)
{
    std::int64_t ts = 0;
    const auto result = std::from_chars(token.data(), token.data() + token.size(), ts);
    return result.ec == std::errc() && result.ptr == token.data() + token.size();
}

} // namespace

const std::string* Series::Find(std::string_view label) const
{
    for (const Label& l : labels)
        if (l.name == label)
            return &l.value;
    return nullptr;
}

bool ParseSampleLine(std::string_view line, std::size_t maxLabels, Series& out)
{
    Cursor cur(line);
    // The scratch Series is reused across lines, so labels from the previous sample must go.
    out.labels.clear();
    out.name = cur.Name(true);
    if (out.name.empty())
        return false;
    if (cur.Peek() == '{') {
        cur.Skip();
        for (;;) {
            cur.SkipBlanks();
            if (cur.Peek() == '}') {
                cur.Skip();
                break;
            }
            // The limit is checked before each label is read, so exactly maxLabels labels pass and
            // one more fails the line.
            if (out.labels.size() >= maxLabels)
                return false;
            Label label;
            label.name = cur.Name(false);
            if (label.name.empty())
                return false;
            for (const Label& seen : out.labels)
                if (seen.name == label.name)
                    return false; // the same label twice
            cur.SkipBlanks();
            if (cur.Peek() != '=')
                return false;
            cur.Skip();
            cur.SkipBlanks();
            if (cur.Peek() != '"')
                return false;
            cur.Skip();
            if (!cur.QuotedRest(label.value))
                return false;
            out.labels.push_back(std::move(label));
            cur.SkipBlanks();
            if (cur.Peek() == ',') {
                cur.Skip();
                continue;
            }
            // After a label only ',' or '}' may follow. A trailing comma before '}' is accepted
            // because the loop tests for '}' first.
            if (cur.Peek() != '}')
                return false;
        }
    }
    // At least one blank must separate the name or labels from the value. A bare name fails here
    // because Peek gives '\0'.
    if (!IsBlank(cur.Peek()))
        return false;
    cur.SkipBlanks();
    if (!ParseValue(cur.Token(), out.value))
        return false;
    cur.SkipBlanks();
    // Anything after the value must be a timestamp followed only by blanks.
    if (!cur.AtEnd()) {
        if (!ParseTimestamp(cur.Token()))
            return false;
        cur.SkipBlanks();
    }
    return cur.AtEnd();
}

ParseStatus Parse(std::string_view text, const Limits& limits, const NameFilter& keep,
                  Exposition& out)
{
    // Resetting first means a refused body leaves out empty, with zero counts.
    out = Exposition{};
    if (text.size() > limits.maxBytes)
        return ParseStatus::TooLarge;
    Series scratch;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Without a final newline, pos becomes size + 1, which ends the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t first = 0;
        while (first < line.size() && IsBlank(line[first]))
            ++first;
        line.remove_prefix(first);
        if (line.empty() || line.front() == '#')
            continue; // blank, help, type, comment, end marker
        if (!ParseSampleLine(line, limits.maxLabels, scratch)) {
            ++out.skippedLines;
            continue;
        }
        // Every well-formed sample counts, kept or filtered. With maxSeries 2, the third good
        // sample clears everything kept and releases its memory.
        if (++out.seriesSeen > limits.maxSeries) {
            out.series.clear();
            out.series.shrink_to_fit();
            return ParseStatus::TooManySeries;
        }
        if (!keep || keep(scratch.name))
            out.series.push_back(std::move(scratch));
    }
    return ParseStatus::Ok;
}

} // namespace counters::expo
