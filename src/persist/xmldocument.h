#pragma once

// The small XML reader and writer behind session files.
//
// A document is one text plus an index of its elements, given as byte
// offsets into that text. Parse reads a whole text once into the index;
// navigation moves two cursors over the index (the current element and the
// current child of it); the Append and Add operations splice new markup into
// the text and shift the stored offsets, so the text is never parsed again
// after an edit.
//
// Known markup: elements, attributes in double quotes, character data, the
// five predefined entities and CDATA sections. Declarations, processing
// instructions, comments and other <!...> markup are skipped. There is no
// namespace, DTD, numeric character reference or encoding handling: text is
// bytes, and as every byte the scanner looks for is ASCII, a UTF-8 or
// double-byte character is never split.
//
// Output form: one element per line, no indentation, end tags of elements
// with children on lines of their own, every line ended by CR LF. The caller
// writes any <?xml ...?> line itself.
//
// Offsets are 32-bit: a text longer than INT32_MAX bytes is refused by Parse
// and an edit that would grow the text beyond that fails.
//
// Not thread-safe: one document is used by one thread at a time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CXmlDocument {
public:
    // One element of the index. Offsets are byte positions in the text.
    struct ElementEntry {
        std::int32_t nStartTagBegin = 0; // the '<' of the start tag
        std::int32_t nStartTagEnd = 0;   // the '>' closing the start tag
        // The '<' of the end tag; for an empty element (<X/>) the '/', so that
        // nStartTagEnd == nEndTagBegin + 1 marks an empty element.
        std::int32_t nEndTagBegin = 0;
        std::int32_t nEndTagEnd = 0; // the '>' of the end tag (empty: == nStartTagEnd)
        // Where text following the element begins: the next '<' after a parsed
        // element (or the end of the text), just past the CR LF of an added one.
        std::int32_t nNext = 0;
        std::int32_t nParent = 0;
        std::int32_t nFirstChild = 0;  // 0 = none
        std::int32_t nNextSibling = 0; // 0 = none
    };

    // An empty document (the result of parsing an empty text).
    CXmlDocument();

    // Replaces the text and rebuilds the index; both cursors and the level are
    // cleared. True when a root element was parsed: only the first element of
    // the text is the root, text before it is skipped and text after its end
    // tag ignored. On false the index is empty but the text is kept, and
    // GetErrorText() names the fault when it was a syntax error.
    // The pointer form reads up to the terminating zero; null is an empty text.
    bool Parse(const char* pszText);
    bool Parse(std::string_view text);

    std::string GetText() const { return m_strText; }

    // Message of the last parse error, e.g. "End tag does not correspond to
    // HOST"; empty after a successful parse.
    const std::string& GetErrorText() const { return m_strError; }

    // Names are compared byte for byte; an empty name matches any element.
    //
    // Searches the siblings after the current element (with none: from the
    // root element on) for the first one with that name; it becomes the
    // current element and the child cursor is cleared. On failure nothing
    // changes.
    bool FindElement(std::string_view name = {});
    // With no current element, first does FindElement(). Searches the
    // children after the child cursor (with none: from the first child); on
    // success the child cursor designates the found child, on failure it is
    // left as it was.
    bool FindChild(std::string_view name = {});
    // Makes the child cursor (after FindChild() when there is none) the
    // current element, one level down; the child cursor is cleared.
    bool EnterChild();
    // Goes one level up: the current element becomes the child cursor and its
    // parent the current element. Fails at the top level.
    bool LeaveElement();

    // Character data of the child cursor's element (see GetElementText).
    std::string GetChildText() const;
    // Character data of an element of the index: empty for an element with
    // children or an empty one; the raw content of a leading CDATA section;
    // else the content between the tags with the five entities decoded and
    // whitespace kept. Empty for an index out of range.
    std::string GetElementText(int nElement) const;
    // Decoded value of the named attribute of the current element; empty when
    // absent, unquoted, or when there is no current element.
    std::string GetAttribute(std::string_view name) const;
    // The same for an element of the index; empty for an index out of range.
    std::string GetElementAttribute(int nElement, std::string_view name) const;

    // The three edits below refuse an empty name or one holding whitespace or
    // any of < > = \ / ? ! " (it would not read back as the same name).
    //
    // Adds <NAME>TEXT</NAME> CR LF (empty text: <NAME/> CR LF) after the
    // current element at the current level and makes it the current element.
    // At the top level this is only allowed while there is no root element,
    // and it discards the previous text (a declaration included).
    bool AppendElement(std::string_view name, std::string_view text = {});
    // Adds a child to the current element after the child cursor or, with
    // none, after the last child; the new child becomes the child cursor.
    // Fails with no current element.
    bool AppendChild(std::string_view name, std::string_view text = {});
    // Adds name="value" to the current element's start tag (value escaped).
    // Never looks for an existing attribute of that name. Fails with no
    // current element.
    bool AddAttribute(std::string_view name, std::string_view value);

    // Cursor state and the index, for inspection.
    int GetLevel() const { return m_nLevel; }
    int GetCurrentElement() const { return m_nCurrent; }
    // Entry 0 is a pseudo-root whose first child is the root element.
    std::span<const ElementEntry> GetIndex() const { return m_aIndex; }

    // Session files are text-mode files: on disk each LF of the document
    // (which ends its lines in CR LF) is written as CR LF, so a line ends in
    // CR CR LF; reading turns each CR LF back into LF. These two apply that
    // translation to a whole text.
    static std::string ToTextModeFile(std::string_view text);
    static std::string FromTextModeFile(std::string_view bytes);

private:
    struct Token;

    int TextLength() const { return static_cast<int>(m_strText.size()); }
    int NewEntry();
    int ParseIndex();
    int ReadEndTag(int nLt, std::string_view name);
    int Fail(const char* pszFormat, std::string_view name = {});
    std::string_view ElementName(int nElement) const;
    bool IsEmptyElement(int nElement) const;
    bool Insert(int nPos, std::string_view text);
    void ShiftFields(int nElement, int nFrom, int nDelta);
    void ShiftSubtree(int nTop, int nFrom, int nDelta);
    void ShiftFollowing(int nElement, int nFrom, int nDelta);
    int AddElementAt(int nPos, int nParent, int nAfter, std::string_view name,
                     std::string_view text);

    std::string m_strText;
    int m_nLevel = 0;
    std::string m_strError;
    std::vector<ElementEntry> m_aIndex; // size() = entries in use
    int m_nCurrent = 0;
    int m_nChild = 0;
};
