/*
 * Tests that drive CXmlDocument through parsing, reading, cursor moves and edits, checking exact
 * error texts, exact output bytes and that after every edit the element index equals the one a
 * fresh parse of the same text builds. Preorder and ExpectIndexMatchesReparse do that comparison
 * by each element's place in document order rather than by its index number. The cursor tests walk
 * the current element, the child position and the level through FindElement, FindChild, EnterChild
 * and LeaveElement. The session tests write a session document and read it back after the line-end
 * translation a text-mode file gets.
 */
#include "persist/xmldocument.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Entry = CXmlDocument::ElementEntry;

// Element indices of a document in document order.
std::vector<int> Preorder(const CXmlDocument& doc)
{
    // Entry 0 is a sentinel whose nFirstChild is the root, and 0 in any link means none. An
    // explicit stack lets 300000 nested levels pass without deep calls. The next sibling is pushed
    // before the first child, so the child pops first: for <S><A/><B/></S> the order is S, A, B.
    const auto index = doc.GetIndex();
    std::vector<int> order;
    std::vector<int> pending;
    if (index[0].nFirstChild != 0)
        pending.push_back(index[0].nFirstChild);
    while (!pending.empty()) {
        const int e = pending.back();
        pending.pop_back();
        order.push_back(e);
        const Entry& entry = index[static_cast<std::size_t>(e)];
        if (entry.nNextSibling != 0)
            pending.push_back(entry.nNextSibling);
        if (entry.nFirstChild != 0)
            pending.push_back(entry.nFirstChild);
    }
    return order;
}

// An edited document must hold exactly the index that parsing its text anew
// builds: same offsets, same tree.
void ExpectIndexMatchesReparse(const CXmlDocument& doc)
{
    CXmlDocument fresh;
    ASSERT_TRUE(fresh.Parse(doc.GetText())) << fresh.GetErrorText() << "\n" << doc.GetText();
    const std::vector<int> a = Preorder(doc);
    const std::vector<int> b = Preorder(fresh);
    ASSERT_EQ(a.size(), b.size()) << doc.GetText();
    // Maps an element's index number to its place in document order; entries never reached stay
    // -1.
    std::vector<int> posA(doc.GetIndex().size(), -1);
    std::vector<int> posB(fresh.GetIndex().size(), -1);
    for (std::size_t i = 0; i < a.size(); ++i) {
        posA[static_cast<std::size_t>(a[i])] = static_cast<int>(i);
        posB[static_cast<std::size_t>(b[i])] = static_cast<int>(i);
    }
    // Entry 0 is the parent of the root in both documents, so mapping it to -2 makes the two
    // roots' parents compare equal and keeps them apart from the -1 used for no link.
    posA[0] = posB[0] = -2;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Entry& x = doc.GetIndex()[static_cast<std::size_t>(a[i])];
        const Entry& y = fresh.GetIndex()[static_cast<std::size_t>(b[i])];
        SCOPED_TRACE("element " + std::to_string(i) + " of\n" + doc.GetText());
        // The two texts are the same bytes, so offsets must match exactly; nNext is also compared
        // as it stands.
        EXPECT_EQ(x.nStartTagBegin, y.nStartTagBegin);
        EXPECT_EQ(x.nStartTagEnd, y.nStartTagEnd);
        EXPECT_EQ(x.nEndTagBegin, y.nEndTagBegin);
        EXPECT_EQ(x.nEndTagEnd, y.nEndTagEnd);
        EXPECT_EQ(x.nNext, y.nNext);
        // Index numbers may differ between an edited document and a fresh parse, so links are
        // compared by the linked element's place in document order, with 0 read as -1.
        const auto pos = [](const std::vector<int>& p, int e) {
            return e == 0 ? -1 : p[static_cast<std::size_t>(e)];
        };
        EXPECT_EQ(posA[static_cast<std::size_t>(x.nParent)],
                  posB[static_cast<std::size_t>(y.nParent)]);
        EXPECT_EQ(pos(posA, x.nFirstChild), pos(posB, y.nFirstChild));
        EXPECT_EQ(pos(posA, x.nNextSibling), pos(posB, y.nNextSibling));
    }
}

// Puts a CR before every LF, even one already after a CR: "a\r\n" becomes "a\r\r\n", so applying
// it twice gives the on-disk form of LF text.
std::string Crlf(const std::string& lf)
{
    std::string out;
    for (const char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

// Each case gives a text, the Parse result and the exact error text; a failed parse still keeps
// its text, leaves only the sentinel entry and no current element.
TEST(XmlDocumentParse, ResultsAndErrorTexts)
{
    struct Case {
        const char* text;
        bool ok;
        const char* error;
    };
    // An unclosed root gives the same error as text with no tag; end-tag names are compared whole,
    // so <AB></A> fails; "</A><B/>" fails with an empty error text; and text after a complete root
    // is never checked.
    const Case cases[] = {
        {"", false, "Element tag not found"},
        {" \t\r\n ", false, "Element tag not found"},
        {"no markup", false, "Element tag not found"},
        {"<A>", false, "Element tag not found"},
        {"<A><B></B>", false, "Element tag not found"},
        {"<", false, "Abrupt end within tag"},
        {"<A", false, "Abrupt end within tag"},
        {"<A  \r\n", false, "Abrupt end within tag"},
        {"<A></", false, "Abrupt end within tag"},
        {"<\"A\">", false, "Tag starts with quote"},
        {"<A x=\"1\"", false, "End of tag not found"},
        {"<?xml version=\"1.0\"", false, "End of tag not found"},
        {"<!-- open comment <A/>", false, "End of tag not found"},
        {"<![CDATA[ <A/>", false, "End of tag not found"},
        {"<!DOCTYPE x", false, "End of tag not found"},
        {"<A></B>", false, "End tag does not correspond to A"},
        {"<A></\"A\">", false, "End tag does not correspond to A"},
        {"<S><H><ID>1</ID></HX></S>", false, "End tag does not correspond to H"},
        {"<a%s%n></b>", false, "End tag does not correspond to a%s%n"},
        {"<AB></A>", false, "End tag does not correspond to AB"},
        {"<A></AB>", false, "End tag does not correspond to A"},
        {"<A></A", false, "End tag not completed for element A"},
        {"<A></A ", false, "End tag not completed for element A"},
        {"<A><B/></A \"x>", false, "End tag not completed for element A"},
        {"</A><B/>", false, ""},
        {"<A/>", true, ""},
        {"<A></A>", true, ""},
        {"<A></A junk=\">\" >", true, ""},
        {"< A >< / A >", true, ""},
        {"<A\t\r\n></A\r\n><B>", true, ""},
        {"<A></A/>", true, ""},
        {"<a\"b\"></a\"b\">", true, ""},
        {"<?xml version=\"1.0\"?>\r\n<!DOCTYPE s><!-- c --><![CDATA[x]]><A/>", true, ""},
        {"text before <A/> text after </B> <", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CXmlDocument doc;
        EXPECT_EQ(doc.Parse(c.text), c.ok);
        EXPECT_EQ(doc.GetErrorText(), c.error);
        EXPECT_EQ(doc.GetText(), c.text) << "the text is kept either way";
        if (!c.ok) {
            // Size 1 means only the sentinel entry is left.
            EXPECT_EQ(doc.GetIndex().size(), 1u);
            EXPECT_FALSE(doc.FindElement());
            EXPECT_EQ(doc.GetAttribute("x"), "");
        }
    }
}

TEST(XmlDocumentParse, ErrorOfAnEarlierParseIsClearedAndNullIsEmpty)
{
    CXmlDocument doc;
    EXPECT_FALSE(doc.Parse("<A></B>"));
    EXPECT_TRUE(doc.Parse("<A/>"));
    EXPECT_EQ(doc.GetErrorText(), "");
    // A null pointer fails and also empties the kept text.
    EXPECT_FALSE(doc.Parse(static_cast<const char*>(nullptr)));
    EXPECT_EQ(doc.GetText(), "");
    // The view form reads past zero bytes; the pointer form stops at one.
    const std::string withZero("<A>x\0y</A>", 10);
    ASSERT_TRUE(doc.Parse(withZero));
    ASSERT_TRUE(doc.FindElement("A"));
    EXPECT_EQ(doc.GetElementText(doc.GetCurrentElement()), std::string("x\0y", 3));
    // c_str() stops at the zero byte, leaving "<A>x" with no end tag, so this parse fails.
    EXPECT_FALSE(doc.Parse(withZero.c_str()));
}

// Two top-level elements: only the first is indexed as the root.
TEST(XmlDocumentParse, OnlyTheFirstElementIsTheRoot)
{
    CXmlDocument doc;
    ASSERT_TRUE(doc.Parse("<A/><B/>"));
    // With no current element the search starts at the root, so B cannot be reached at all.
    EXPECT_FALSE(doc.FindElement("B"));
    EXPECT_TRUE(doc.FindElement("A"));
    EXPECT_FALSE(doc.FindElement()) << "the root has no siblings";
}

// Nesting far deeper than any call stack would take, and a truncated copy.
TEST(XmlDocumentParse, DeepNestingNeedsNoRecursion)
{
    // Opening tags alone fail because no element is ever completed.
    constexpr int kDepth = 300000;
    std::string text;
    for (int i = 0; i < kDepth; ++i)
        text += "<a>";
    CXmlDocument doc;
    EXPECT_FALSE(doc.Parse(text));
    EXPECT_EQ(doc.GetErrorText(), "Element tag not found");

    text += "deep";
    for (int i = 0; i < kDepth; ++i)
        text += "</a>";
    ASSERT_TRUE(doc.Parse(text));
    ASSERT_TRUE(doc.FindElement("a"));
    int levels = 0;
    // FindElement stood on the root, so the enters reach the deepest a after kDepth - 1 steps.
    while (doc.EnterChild())
        ++levels;
    EXPECT_EQ(levels, kDepth - 1);
    EXPECT_EQ(doc.GetElementText(doc.GetCurrentElement()), "deep");
    // An edit at the bottom shifts every ancestor's end tag.
    ASSERT_TRUE(doc.AppendChild("b", "x"));
    // LeaveElement moves to the parent of the deepest a, so the attribute lands one level up from
    // the new child.
    ASSERT_TRUE(doc.LeaveElement());
    ASSERT_TRUE(doc.AddAttribute("k", "v"));
    const std::string out = doc.GetText();
    EXPECT_NE(out.find("<a k=\"v\"><a>deep<b>x</b>\r\n</a></a>"), std::string::npos);
    CXmlDocument again;
    // Reparsing succeeds only if every ancestor's end-tag offset shifted by the bytes inserted
    // below it.
    ASSERT_TRUE(again.Parse(out));
}

// Only the five named entities are decoded, in a single pass, so "&amp;lt;" gives "&lt;"; numeric
// and unknown references stay as written and whitespace is not trimmed.
TEST(XmlDocumentRead, ElementText)
{
    struct Case {
        const char* content; // of <R>...</R>
        const char* text;
    };
    // A CDATA section is taken raw only when nothing but whitespace comes before it, and then the
    // text after it is dropped; after other text, CDATA and comments are returned as written.
    const Case cases[] = {
        {"1 &lt; 2 &amp;&#65;", "1 < 2 &&#65;"},
        {"&apos;&quot;&gt;&bogus;&amp", "'\">&bogus;&amp"},
        {"&amp;lt;", "&lt;"},
        {" kept \r\n", " kept \r\n"},
        {"<![CDATA[a<b &amp;]]>", "a<b &amp;"},
        {" \r\n<![CDATA[x]]> tail", "x"},
        {"<![CDATA[]]>", ""},
        {"pre<![CDATA[x]]>", "pre<![CDATA[x]]>"},
        {"a<!-- c -->b", "a<!-- c -->b"},
        {"<X/>", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        CXmlDocument doc;
        ASSERT_TRUE(doc.Parse(std::string("<S><R>") + c.content + "</R></S>"));
        ASSERT_TRUE(doc.FindChild("R"));
        EXPECT_EQ(doc.GetChildText(), c.text);
    }
    CXmlDocument doc;
    ASSERT_TRUE(doc.Parse("<S><E/></S>"));
    // In "<S><E/></S>" index 1 is S and 2 is E; 0, -1 and 3 are the sentinel and numbers outside
    // the index, each giving "".
    EXPECT_EQ(doc.GetElementText(1), "") << "element with children";
    EXPECT_EQ(doc.GetElementText(2), "") << "empty element";
    EXPECT_EQ(doc.GetElementText(0), "");
    EXPECT_EQ(doc.GetElementText(-1), "");
    EXPECT_EQ(doc.GetElementText(3), "");
    EXPECT_EQ(doc.GetChildText(), "") << "no child position";
}

// Only double-quoted values count, the first of two equal names wins, entities decode as in text,
// a quoted '>' does not end the tag, and nothing after a '/' or inside a comment or child is read.
TEST(XmlDocumentRead, Attributes)
{
    struct Case {
        const char* tag;
        const char* value; // of x
    };
    const Case cases[] = {
        {"<A x=\"1\"/>", "1"},
        {"<A x='1'/>", ""},
        {"<A x=1/>", ""},
        {"<A x/>", ""},
        {"<A y=\"x\" x=\"2\">", "2"},
        {"<A x = \"3\"\r\n>", "3"},
        {"<A x=\"1\" x=\"2\"/>", "1"},
        {"<A x=\"&lt;&quot;&amp;&apos;&gt;&#1;\"/>", "<\"&'>&#1;"},
        {"<A x=\"a>b\">", "a>b"},
        {"<A y=\"1\"><B x=\"1\"/></A>", ""},
        {"<A/ x=\"1\">", ""},
        {"<A><!-- x=\"1\" --></A>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        CXmlDocument doc;
        // Adds the end tag unless the tag closes itself; the Parse result is not needed here.
        doc.Parse(std::string(c.tag) + (std::string(c.tag).ends_with("/>") ? "" : "</A>"));
        EXPECT_EQ(doc.GetAttribute("x"), "") << "no current element yet";
        ASSERT_TRUE(doc.FindElement("A"));
        EXPECT_EQ(doc.GetAttribute("x"), c.value);
    }
}

TEST(XmlDocumentNavigate, CursorsFollowTheirContract)
{
    CXmlDocument doc;
    ASSERT_TRUE(doc.Parse("<?xml version=\"1.0\"?>\n<S v=\"001\">\n"
                          "<R><ID>r1</ID><T>0</T></R>\n"
                          "<H><N>h1</N><TR><I>1</I></TR><TR><I>2</I></TR><E/></H>\n"
                          "</S>\n"));
    // Before any search there is no current element and the level is 0.
    EXPECT_EQ(doc.GetLevel(), 0);
    EXPECT_FALSE(doc.LeaveElement()) << "no current element";
    // FindElement searches only among top-level elements, never inside them.
    EXPECT_FALSE(doc.FindElement("R")) << "R is not at the top level";
    EXPECT_EQ(doc.GetCurrentElement(), 0);

    // FindChild without a current element first finds the root.
    ASSERT_TRUE(doc.FindChild("H"));
    EXPECT_EQ(doc.GetAttribute("v"), "001");
    // FindChild searches forward from the child position only, and R comes before H.
    EXPECT_FALSE(doc.FindChild("R")) << "R lies before the child position";
    EXPECT_FALSE(doc.LeaveElement()) << "top level";
    // Enters the element at the child position, so H becomes current at level 1.
    ASSERT_TRUE(doc.EnterChild());
    EXPECT_EQ(doc.GetLevel(), 1);

    ASSERT_TRUE(doc.FindChild("N"));
    EXPECT_EQ(doc.GetChildText(), "h1");
    // A failed search keeps the previous child.
    EXPECT_FALSE(doc.FindChild("MISSING"));
    EXPECT_EQ(doc.GetChildText(), "h1");

    std::vector<std::string> seen;
    // LeaveElement restores the child position to the element just left, so the next
    // FindChild("TR") continues after it: this loop sees each TR once.
    while (doc.FindChild("TR")) {
        ASSERT_TRUE(doc.EnterChild());
        ASSERT_TRUE(doc.FindChild("I"));
        seen.push_back(doc.GetChildText());
        ASSERT_TRUE(doc.LeaveElement());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

    ASSERT_TRUE(doc.FindChild("E"));
    ASSERT_TRUE(doc.EnterChild());
    EXPECT_FALSE(doc.FindChild()) << "empty element";
    EXPECT_FALSE(doc.EnterChild());
    EXPECT_EQ(doc.GetLevel(), 2);
    ASSERT_TRUE(doc.LeaveElement());
    // Two leaves go from E back to S, which is at level 0 again.
    ASSERT_TRUE(doc.LeaveElement());
    EXPECT_EQ(doc.GetLevel(), 0);
    EXPECT_EQ(doc.GetAttribute("v"), "001");

    // EnterChild with no child position enters the first child; FindElement
    // moves among siblings after the current element.
    CXmlDocument doc2;
    ASSERT_TRUE(doc2.Parse(doc.GetText()));
    // With nothing current, EnterChild first takes the root and then enters its first child R.
    ASSERT_TRUE(doc2.EnterChild());
    EXPECT_EQ(doc2.GetLevel(), 1);
    ASSERT_TRUE(doc2.FindChild("ID"));
    EXPECT_EQ(doc2.GetChildText(), "r1");
    EXPECT_TRUE(doc2.FindElement("H"));
    EXPECT_FALSE(doc2.FindElement("R")) << "R lies before H";
    // With the child position cleared, FindChild() takes H's first child, N.
    EXPECT_TRUE(doc2.FindChild()) << "child position was cleared by FindElement";
    EXPECT_EQ(doc2.GetChildText(), "h1");
}

// Written elements end in CRLF; an element with children gets CRLF after its start tag, and a
// childless, textless one is written self-closing.
TEST(XmlDocumentWrite, ExactBytes)
{
    CXmlDocument doc;
    ASSERT_TRUE(doc.AppendElement("S"));
    ASSERT_TRUE(doc.AddAttribute("v", "001"));
    // AppendChild sets the child position to the new R, which EnterChild then enters.
    ASSERT_TRUE(doc.AppendChild("R"));
    ASSERT_TRUE(doc.EnterChild());
    ASSERT_TRUE(doc.AppendChild("ID", "1"));
    ASSERT_TRUE(doc.LeaveElement());
    EXPECT_EQ(doc.GetText(), "<S v=\"001\">\r\n<R>\r\n<ID>1</ID>\r\n</R>\r\n</S>\r\n");
    ExpectIndexMatchesReparse(doc);

    CXmlDocument empty;
    ASSERT_TRUE(empty.AppendElement("SESSION"));
    ASSERT_TRUE(empty.AddAttribute("version", "001"));
    EXPECT_EQ(empty.GetText(), "<SESSION version=\"001\"/>\r\n");
}

TEST(XmlDocumentWrite, EscapingAndEmptyText)
{
    CXmlDocument doc;
    // The root's text goes straight after its start tag, so no CRLF separates it from the first
    // child below.
    ASSERT_TRUE(doc.AppendElement("A", "<&>'\""));
    ASSERT_TRUE(doc.AddAttribute("q", "<&>'\""));
    ASSERT_TRUE(doc.AddAttribute("q", "again"));
    ASSERT_TRUE(doc.AppendChild("E", ""));
    ASSERT_TRUE(doc.AppendChild("F", "say \"hi\" ]]> <b>"));
    // Attribute values escape all five characters while text escapes only <, & and >; a repeated
    // attribute name is added again, not replaced, and empty text gives <E/>.
    EXPECT_EQ(doc.GetText(), "<A q=\"&lt;&amp;&gt;&apos;&quot;\" q=\"again\">&lt;&amp;&gt;'\""
                             "<E/>\r\n"
                             "<F>say \"hi\" ]]&gt; &lt;b&gt;</F>\r\n"
                             "</A>\r\n");
    ExpectIndexMatchesReparse(doc);
    // GetAttribute returns the first q; the child position is on F, the last child added.
    EXPECT_EQ(doc.GetAttribute("q"), "<&>'\"");
    EXPECT_EQ(doc.GetChildText(), "say \"hi\" ]]> <b>");
}

TEST(XmlDocumentWrite, RefusedEdits)
{
    CXmlDocument doc;
    EXPECT_FALSE(doc.AppendChild("A")) << "no current element";
    EXPECT_FALSE(doc.AddAttribute("a", "1")) << "no current element";
    // Empty names, names with whitespace, markup characters, '=', '/', '\\', '?', a leading '!' or
    // a quote are refused, and the text stays untouched.
    for (const char* bad :
         {"", "a b", "a\tb", "a<b", "a>", "a=b", "a/", "a\\b", "a?", "!a", "a\"b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(doc.AppendElement(bad));
    }
    EXPECT_EQ(doc.GetText(), "");
    ASSERT_TRUE(doc.AppendElement("S"));
    EXPECT_FALSE(doc.AppendElement("T")) << "a root exists";
    EXPECT_FALSE(doc.AppendChild("a b"));
    EXPECT_FALSE(doc.AddAttribute("x=\"1\"", "1"));
    EXPECT_EQ(doc.GetText(), "<S/>\r\n");

    ASSERT_TRUE(doc.Parse("<?xml version=\"1.0\"?><S/>"));
    // A root that came from parsing blocks a second root just as an appended one does.
    EXPECT_FALSE(doc.AppendElement("T")) << "a parsed root exists too";
    // A document without a root starts over, dropping its old text.
    ASSERT_FALSE(doc.Parse("<?xml version=\"1.0\"?>\r\n"));
    ASSERT_TRUE(doc.AppendElement("T"));
    // The prolog of the failed parse is gone: the new text holds only T.
    EXPECT_EQ(doc.GetText(), "<T/>\r\n");
}

// Edits of parsed text: every placement rule, with LF line ends, markup that
// is skipped, character data and attributes around the insertion points.
TEST(XmlDocumentWrite, EditsOfParsedTextKeepTheIndexExact)
{
    // LF line ends, a comment holding tag-like text, an unquoted attribute, a tag ending in //>
    // and trailing text after the root surround the insertion points.
    const std::string source = "<?xml version=\"1.0\"?>\n"
                               "<S a=\"1\">\n"
                               "  <P x=\"2\" />\n"
                               "  <Q>text &amp; more</Q>\n"
                               "  <!-- note <not/> an element -->\n"
                               "  <R><A/><B>b</B><C>c</C></R>\n"
                               "  <Z></Z>\n"
                               "  <Y a=1 //>\n"
                               "</S>\n"
                               "trailing";
    // Each step edits a fresh parse and names a piece of text the result must contain.
    struct Step {
        const char* what;
        bool (*run)(CXmlDocument&);
        const char* expect; // a piece of the text afterwards
    };
    const Step steps[] = {
        {"child of an empty element with attributes",
         [](CXmlDocument& d) {
             // P closes itself, so adding a child opens it: the slash becomes a space, keeping the
             // offsets of the bytes before it, and an end tag is written.
             return d.FindChild("P") && d.EnterChild() && d.AppendChild("N", "1");
         },
         "<P x=\"2\" >\r\n<N>1</N>\r\n</P>\n"},
        {"child of an element with character data",
         [](CXmlDocument& d) { return d.FindChild("Q") && d.EnterChild() && d.AppendChild("N"); },
         "<Q>text &amp; more<N/>\r\n</Q>"},
        {"child between two children",
         [](CXmlDocument& d) {
             return d.FindChild("R") && d.EnterChild() && d.FindChild("B") && d.AppendChild("N");
         },
         "<B>b</B><N/>\r\n<C>c</C>"},
        {"child after the last child",
         [](CXmlDocument& d) { return d.FindChild("R") && d.EnterChild() && d.AppendChild("N"); },
         "<C>c</C><N/>\r\n</R>"},
        {"sibling in the middle",
         [](CXmlDocument& d) {
             // AppendElement adds a sibling after the current element and makes it current, so M
             // follows N rather than A.
             return d.FindChild("R") && d.EnterChild() && d.FindChild("A") && d.EnterChild() &&
                    d.AppendElement("N", "n") && d.AppendElement("M");
         },
         "<A/><N>n</N>\r\n<M/>\r\n<B>"},
        {"sibling after the comment's predecessor",
         [](CXmlDocument& d) { return d.FindChild("Q") && d.EnterChild() && d.AppendElement("N"); },
         "</Q>\n  <N/>\r\n<!-- note"},
        {"child of an element with nothing in it",
         [](CXmlDocument& d) { return d.FindChild("Z") && d.EnterChild() && d.AppendChild("N"); },
         "<Z><N/>\r\n</Z>"},
        {"attribute of an element with children",
         [](CXmlDocument& d) {
             return d.FindChild("R") && d.EnterChild() && d.AddAttribute("k", "v");
         },
         "<R k=\"v\"><A/>"},
        {"attribute of an empty element",
         [](CXmlDocument& d) {
             return d.FindChild("P") && d.EnterChild() && d.AddAttribute("k", "v");
         },
         "<P x=\"2\"  k=\"v\"/>"},
        {"attribute of the root",
         [](CXmlDocument& d) { return d.FindElement("S") && d.AddAttribute("k", "v"); },
         "<S a=\"1\" k=\"v\">"},
        {"child of an empty element whose tag ends in //>",
         [](CXmlDocument& d) { return d.FindChild("Y") && d.EnterChild() && d.AppendChild("N"); },
         "<Y a=1 / >\r\n<N/>\r\n</Y>"},
        {"child of the root after the last child",
         [](CXmlDocument& d) { return d.FindElement() && d.AppendChild("N", "x"); },
         "<Y a=1 //>\n<N>x</N>\r\n</S>\ntrailing"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        CXmlDocument doc;
        ASSERT_TRUE(doc.Parse(source));
        ASSERT_TRUE(step.run(doc));
        EXPECT_NE(doc.GetText().find(step.expect), std::string::npos) << doc.GetText();
        ExpectIndexMatchesReparse(doc);
    }

    // All of them on one document, in turn.
    CXmlDocument doc;
    ASSERT_TRUE(doc.Parse(source));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Reparsing the document's own text resets the cursors while the edits of earlier steps
        // accumulate.
        ASSERT_TRUE(doc.Parse(doc.GetText())); // cursors back to the start
        ASSERT_TRUE(step.run(doc));
        ExpectIndexMatchesReparse(doc);
    }
}

// Random edit sequences on a parsed document, checked against a fresh parse
// after every step.
TEST(XmlDocumentWrite, RandomEditsKeepTheIndexExact)
{
    // A fixed seed makes every run draw the same edit sequence.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 40; ++round) {
        CXmlDocument doc;
        ASSERT_TRUE(doc.Parse("<S v=\"001\">\n<A><B>1</B><C/></A>\n<D>t</D>\n<E/>\n</S>\n"));
        for (int step = 0; step < 60; ++step) {
            // Return values are ignored: refused moves and edits are part of what is tested, since
            // the index must stay exact either way.
            switch (rng() % 8) {
            case 0:
                doc.FindChild();
                break;
            case 1:
                doc.EnterChild();
                break;
            case 2:
                doc.LeaveElement();
                break;
            case 3:
                doc.FindElement();
                break;
            case 4:
                doc.AppendChild("N", rng() % 2 ? "x<y" : "");
                break;
            case 5:
                doc.AppendElement("M", rng() % 2 ? "&" : "");
                break;
            case 6:
                doc.AddAttribute("k", "\"v\"");
                break;
            case 7:
                // A quarter of these draws reparse, resetting the cursors mid-sequence.
                if (rng() % 4 == 0)
                    doc.Parse(doc.GetText());
                break;
            }
            ExpectIndexMatchesReparse(doc);
            // Stops at the first failing step so the report shows one document.
            if (HasFatalFailure() || HasNonfatalFailure())
                return;
        }
    }
}

// The session file's way of writing and reading, with the line ends a file
// has on disk (CR CR LF) and those a hand-written file may have.
TEST(XmlDocumentSession, TextModeFileRoundTrip)
{
    CXmlDocument doc;
    ASSERT_TRUE(doc.AppendElement("SESSION"));
    ASSERT_TRUE(doc.AddAttribute("version", "001"));
    ASSERT_TRUE(doc.AppendChild("RULE"));
    ASSERT_TRUE(doc.EnterChild());
    ASSERT_TRUE(doc.AppendChild("ID", "0b7c3a52-5d0e-4a3b-9f7e-2c1d8e6f4a90"));
    ASSERT_TRUE(doc.AppendChild("VALUE", "80"));
    ASSERT_TRUE(doc.LeaveElement());
    for (int h = 0; h < 2; ++h) {
        ASSERT_TRUE(doc.AppendChild("HOST"));
        ASSERT_TRUE(doc.EnterChild());
        ASSERT_TRUE(doc.AppendChild("HOSTNAME", "host<" + std::to_string(h) + ">"));
        ASSERT_TRUE(doc.AppendChild("USERNAME", ""));
        ASSERT_TRUE(doc.AppendChild("TRIGGER"));
        ASSERT_TRUE(doc.EnterChild());
        ASSERT_TRUE(doc.AppendChild("TYPE", "0"));
        ASSERT_TRUE(doc.LeaveElement());
        ASSERT_TRUE(doc.AppendChild("NOTIFICATION"));
        ASSERT_TRUE(doc.EnterChild());
        ASSERT_TRUE(doc.AppendChild("EMAILADDR", "a&b@example.org"));
        ASSERT_TRUE(doc.LeaveElement());
        ASSERT_TRUE(doc.LeaveElement());
    }
    // GetText holds no prolog; it is added by hand with a CRLF line end.
    const std::string inMemory = "<?xml version=\"1.0\"?>\r\n" + doc.GetText();
    const std::string expected = "<?xml version=\"1.0\"?>\n"
                                 "<SESSION version=\"001\">\n"
                                 "<RULE>\n"
                                 "<ID>0b7c3a52-5d0e-4a3b-9f7e-2c1d8e6f4a90</ID>\n"
                                 "<VALUE>80</VALUE>\n"
                                 "</RULE>\n"
                                 "<HOST>\n<HOSTNAME>host&lt;0&gt;</HOSTNAME>\n<USERNAME/>\n"
                                 "<TRIGGER>\n<TYPE>0</TYPE>\n</TRIGGER>\n"
                                 "<NOTIFICATION>\n<EMAILADDR>a&amp;b@example.org</EMAILADDR>\n"
                                 "</NOTIFICATION>\n</HOST>\n"
                                 "<HOST>\n<HOSTNAME>host&lt;1&gt;</HOSTNAME>\n<USERNAME/>\n"
                                 "<TRIGGER>\n<TYPE>0</TYPE>\n</TRIGGER>\n"
                                 "<NOTIFICATION>\n<EMAILADDR>a&amp;b@example.org</EMAILADDR>\n"
                                 "</NOTIFICATION>\n</HOST>\n"
                                 "</SESSION>\n";
    // In memory every line ends in CRLF, the written parts included.
    ASSERT_EQ(inMemory, Crlf(expected));
    // Putting a CR before each LF turns each CRLF into CR CR LF.
    const std::string onDisk = CXmlDocument::ToTextModeFile(inMemory);
    EXPECT_EQ(onDisk, Crlf(Crlf(expected)));

    // What reading in text mode gives for a file with each kind of line end.
    for (const std::string& file : {onDisk, Crlf(expected), expected}) {
        // The prolog is 21 characters long, so offset 21 is its line end and tells the three forms
        // apart.
        SCOPED_TRACE(file.substr(21, 3) == "\r\r\n" ? "CR CR LF"
                     : file.substr(21, 2) == "\r\n" ? "CR LF"
                                                    : "LF");
        CXmlDocument in;
        // After FromTextModeFile, each of the three forms parses to the same elements and texts.
        ASSERT_TRUE(in.Parse(CXmlDocument::FromTextModeFile(file)));
        ASSERT_TRUE(in.FindElement("SESSION"));
        EXPECT_EQ(in.GetAttribute("version"), "001");
        ASSERT_TRUE(in.FindChild("RULE"));
        ASSERT_TRUE(in.EnterChild());
        ASSERT_TRUE(in.FindChild("ID"));
        EXPECT_EQ(in.GetChildText(), "0b7c3a52-5d0e-4a3b-9f7e-2c1d8e6f4a90");
        ASSERT_TRUE(in.FindChild("VALUE"));
        EXPECT_EQ(in.GetChildText(), "80");
        ASSERT_TRUE(in.LeaveElement());
        for (int h = 0; h < 2; ++h) {
            ASSERT_TRUE(in.FindChild("HOST"));
            ASSERT_TRUE(in.EnterChild());
            ASSERT_TRUE(in.FindChild("HOSTNAME"));
            EXPECT_EQ(in.GetChildText(), "host<" + std::to_string(h) + ">");
            ASSERT_TRUE(in.FindChild("USERNAME"));
            EXPECT_EQ(in.GetChildText(), "");
            ASSERT_TRUE(in.FindChild("TRIGGER"));
            ASSERT_TRUE(in.EnterChild());
            ASSERT_TRUE(in.FindChild("TYPE"));
            EXPECT_EQ(in.GetChildText(), "0");
            ASSERT_TRUE(in.LeaveElement());
            // After leaving TRIGGER the child position stays on it, and no second TRIGGER follows.
            EXPECT_FALSE(in.FindChild("TRIGGER"));
            ASSERT_TRUE(in.FindChild("NOTIFICATION"));
            ASSERT_TRUE(in.EnterChild());
            ASSERT_TRUE(in.FindChild("EMAILADDR"));
            EXPECT_EQ(in.GetChildText(), "a&b@example.org");
            ASSERT_TRUE(in.LeaveElement());
            ASSERT_TRUE(in.LeaveElement());
        }
        // Both HOST elements were read, so no third one is found.
        EXPECT_FALSE(in.FindChild("HOST"));
    }
}

// ToTextModeFile puts a CR before every LF; FromTextModeFile takes one CR away from before each
// LF, and each case must round-trip.
TEST(XmlDocumentSession, TextModeTranslation)
{
    struct Case {
        std::string memory;
        std::string disk;
    };
    const Case cases[] = {
        {"", ""},
        {"a\r\nb\r\n", "a\r\r\nb\r\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"lone\rcr", "lone\rcr"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CXmlDocument::ToTextModeFile(c.memory), c.disk);
        EXPECT_EQ(CXmlDocument::FromTextModeFile(c.disk), c.memory);
    }
    // Only one CR is removed before the LF, and a CR not followed by LF is kept.
    EXPECT_EQ(CXmlDocument::FromTextModeFile("a\r\r\r\nb\r"), "a\r\r\nb\r");
}
