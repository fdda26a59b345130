// Parses arbitrary bytes as a document, then runs a byte-driven sequence of
// navigation and edit operations on it. Besides the sanitizers it checks that
// an edited document's index is exactly the one a fresh parse of its text
// builds, and that every index entry points at the markup it names.

#include "persist/xmldocument.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Entry = CXmlDocument::ElementEntry;

// Aborts the fuzz run on a failed check, so the fuzzer reports the input that caused it.
void Check(bool bOk)
{
    if (!bOk)
        std::abort();
}

// Lists the entries reachable from entry 0's first child, in document order, using an explicit
// stack. The next sibling is pushed before the first child, so the child is popped and visited
// first. The result is empty when entry 0 has no child.
std::vector<int> Preorder(const CXmlDocument& doc)
{
    const auto index = doc.GetIndex();
    std::vector<int> order;
    std::vector<int> pending;
    if (index[0].nFirstChild != 0)
        pending.push_back(index[0].nFirstChild);
    while (!pending.empty()) {
        const int e = pending.back();
        pending.pop_back();
        Check(e > 0 && static_cast<std::size_t>(e) < index.size());
        // An acyclic tree reaches each entry at most once, so the order can never hold as many
        // entries as the index. A sibling or child link that loops back would otherwise push
        // entries forever.
        Check(order.size() < index.size()); // no cycles
        order.push_back(e);
        const Entry& entry = index[static_cast<std::size_t>(e)];
        if (entry.nNextSibling != 0)
            pending.push_back(entry.nNextSibling);
        if (entry.nFirstChild != 0)
            pending.push_back(entry.nFirstChild);
    }
    return order;
}

// Checks that each reached entry's offsets land on the right characters of the document text, and
// that every child lies inside its parent's content.
void CheckEntries(const CXmlDocument& doc, const std::vector<int>& order)
{
    const std::string text = doc.GetText();
    const auto at = [&](int n) {
        Check(n >= 0 && static_cast<std::size_t>(n) < text.size());
        return text[static_cast<std::size_t>(n)];
    };
    for (const int e : order) {
        const Entry& x = doc.GetIndex()[static_cast<std::size_t>(e)];
        Check(at(x.nStartTagBegin) == '<');
        Check(at(x.nStartTagEnd) == '>');
        Check(at(x.nEndTagEnd) == '>');
        // An empty-element tag shares one tag for start and end. For "<A/>" at offset 0, the
        // offsets that pass are nStartTagBegin 0, nEndTagBegin 2 (the '/') and nStartTagEnd =
        // nEndTagEnd = 3.
        const bool bEmpty = x.nStartTagEnd == x.nEndTagBegin + 1;
        Check(at(x.nEndTagBegin) == (bEmpty ? '/' : '<'));
        Check(x.nStartTagBegin < x.nStartTagEnd && x.nEndTagBegin <= x.nEndTagEnd);
        // nNext may equal the text size, which is the case for an element that ends the text.
        Check(x.nNext > x.nEndTagEnd && static_cast<std::size_t>(x.nNext) <= text.size());
        if (x.nParent > 0) {
            const Entry& p = doc.GetIndex()[static_cast<std::size_t>(x.nParent)];
            Check(p.nStartTagEnd < x.nStartTagBegin && x.nNext <= p.nEndTagBegin);
        }
    }
}

// Entry numbers of an edited index need not match a fresh parse's numbering, so entries are paired
// by their rank in document order instead.
void CheckAgainstReparse(const CXmlDocument& doc)
{
    const std::vector<int> a = Preorder(doc);
    CheckEntries(doc, a);
    // With no elements there is nothing to pair, and the reparse is skipped.
    if (a.empty())
        return;
    CXmlDocument fresh;
    Check(fresh.Parse(doc.GetText()));
    const std::vector<int> b = Preorder(fresh);
    Check(a.size() == b.size());
    // Maps an entry number to its preorder rank. Entry 0 and any entry not reached stay -1 in both
    // maps, so a link of 0 compares equal on both sides.
    std::vector<int> posA(doc.GetIndex().size(), -1);
    std::vector<int> posB(fresh.GetIndex().size(), -1);
    for (std::size_t i = 0; i < a.size(); ++i) {
        posA[static_cast<std::size_t>(a[i])] = static_cast<int>(i);
        posB[static_cast<std::size_t>(b[i])] = static_cast<int>(i);
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Entry& x = doc.GetIndex()[static_cast<std::size_t>(a[i])];
        const Entry& y = fresh.GetIndex()[static_cast<std::size_t>(b[i])];
        Check(x.nStartTagBegin == y.nStartTagBegin && x.nStartTagEnd == y.nStartTagEnd &&
              x.nEndTagBegin == y.nEndTagBegin && x.nEndTagEnd == y.nEndTagEnd &&
              x.nNext == y.nNext);
        // Links are compared by rank: the parent, first child and next sibling must sit at the
        // same place in both trees.
        Check(posA[static_cast<std::size_t>(x.nParent)] ==
              posB[static_cast<std::size_t>(y.nParent)]);
        Check(posA[static_cast<std::size_t>(x.nFirstChild)] ==
              posB[static_cast<std::size_t>(y.nFirstChild)]);
        Check(posA[static_cast<std::size_t>(x.nNextSibling)] ==
              posB[static_cast<std::size_t>(y.nNextSibling)]);
    }
}

// One byte picks the name. Values below 128 select a fixed name by n % 8, so 13 gives "TRIGGER".
// Higher values read a string of up to 8 bytes. The empty name is among the fixed ones.
std::string PickName(FuzzedDataProvider& fdp)
{
    static const char* const kNames[] = {"", "SESSION", "HOST", "RULE", "ID", "TRIGGER", "A", "B"};
    const std::uint8_t n = fdp.ConsumeIntegral<std::uint8_t>();
    if (n < 16 * std::size(kNames))
        return kNames[n % std::size(kNames)];
    return fdp.ConsumeRandomLengthString(8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CXmlDocument doc;
    // The parse result is ignored on purpose: the checks must also hold for whatever index a
    // failed parse leaves.
    doc.Parse(input);
    CheckAgainstReparse(doc);

    // Operations are drawn from the same bytes, read from the end.
    FuzzedDataProvider fdp(data, size);
    // At most 48 operations run, and the loop stops early once the bytes are used up.
    for (int step = 0; step < 48 && fdp.remaining_bytes() > 0; ++step) {
        switch (fdp.ConsumeIntegralInRange(0, 11)) {
        case 0:
            doc.FindElement(PickName(fdp));
            break;
        case 1:
            doc.FindChild(PickName(fdp));
            break;
        case 2:
            doc.EnterChild();
            break;
        case 3:
            doc.LeaveElement();
            break;
        case 4:
            (void)doc.GetChildText();
            break;
        case 5:
            (void)doc.GetAttribute(PickName(fdp));
            break;
        case 6:
            (void)doc.GetElementText(fdp.ConsumeIntegralInRange(-1, 64));
            break;
        case 7: {
            const std::string name = PickName(fdp);
            doc.AppendElement(name, fdp.ConsumeRandomLengthString(16));
            break;
        }
        case 8: {
            const std::string name = PickName(fdp);
            doc.AppendChild(name, fdp.ConsumeRandomLengthString(16));
            break;
        }
        case 9: {
            const std::string name = PickName(fdp);
            doc.AddAttribute(name, fdp.ConsumeRandomLengthString(16));
            break;
        }
        case 10:
            CheckAgainstReparse(doc);
            break;
        case 11:
            // Reparsing the document's own text must leave an index that still passes the later
            // checks.
            doc.Parse(doc.GetText());
            break;
        }
    }
    CheckAgainstReparse(doc);
    const std::string file = CXmlDocument::ToTextModeFile(doc.GetText());
    // Writing the text as a text-mode file and reading it back must give the same bytes.
    Check(CXmlDocument::FromTextModeFile(file) == doc.GetText());
    return 0;
}
