// CXmlDocument against pugixml on a session file of 1,000 hosts with five
// triggers each: parsing the text, reading every field the way a session is
// opened, and writing the document the way a session is saved.

#include "persist/xmldocument.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Shape of the generated session: 5 rules, then 1,000 hosts, each holding 10 host fields, 5
// triggers of 3 fields and one notification of 4 fields. Every benchmark parses or writes this
// same shape.
constexpr int kHosts = 1000;
constexpr int kTriggers = 5;
constexpr int kRules = 5;

// One leaf element: name becomes the tag and value becomes its text. name always points at a
// string literal, so copies of a Field never dangle.
struct Field {
    const char* name;
    std::string value;
};

// Appends r to a fixed 34-character prefix, zero-padded to at least two digits. For example, r = 3
// gives a 36-character id ending in "03", which fits buf with its terminator.
std::string RuleId(int r)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "0b7c3a52-5d0e-4a3b-9f7e-2c1d8e6f4a%02d", r);
    return buf;
}

// Eight fields per rule; only ID, TYPE and COUNTER vary with r, and TYPE cycles through 0 to 3.
std::vector<Field> RuleFields(int r)
{
    return {{"ID", RuleId(r)},
            {"TYPE", std::to_string(r % 4)},
            {"COUNTER", std::to_string(r)},
            {"DIRECTION", "1"},
            {"VALUE", "80"},
            {"VALUETYPE", "0"},
            {"DURATION", "5"},
            {"DURATIONTYPE", "1"}};
}

// Ten fields per host; HOSTNAME and LOGINACTIVE vary with h, so the host records are not
// byte-identical.
std::vector<Field> HostFields(int h)
{
    return {{"HOSTNAME", "host-" + std::to_string(h) + ".lan.example.org"},
            {"USERNAME", "monitor"},
            {"PASSWORD", "Pj8+PD0iOwA="},
            {"LOGINACTIVE", std::to_string(h % 2)},
            {"CHECKAVERAGE", "1"},
            {"COMBOCPU", "0"},
            {"COMBODISK", "1"},
            {"COMBONET", "0"},
            {"COMBOPROCESSES", "2"},
            {"TRIGGERSACTIVE", "1"}};
}

// Trigger t refers to RuleId(t). Since kTriggers equals kRules, every RULEID names one of the
// rules written before the hosts.
std::vector<Field> TriggerFields(int t)
{
    return {
        {"TYPE", std::to_string(t % 4)}, {"INDEX", std::to_string(t % 2)}, {"RULEID", RuleId(t)}};
}

// EMAILADDR varies with h, like HOSTNAME, so each notification record differs.
std::vector<Field> NotificationFields(int h)
{
    return {{"AUDIO", "0"},
            {"VISUAL", "1"},
            {"EMAIL", "1"},
            {"EMAILADDR", "ops+" + std::to_string(h) + "@example.org"}};
}

// Reports throughput as document size times iterations. It is called after the timing loop, when
// iterations() holds the final count.
void CountBytes(benchmark::State& state, std::size_t size)
{
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// The calls a session save makes.
std::string WriteSession()
{
    // The calls below drive the writer as a cursor: AppendChild adds under the current element and
    // EnterChild steps into the child just added. Each EnterChild is therefore paired with a
    // LeaveElement to return to the parent before the next sibling is appended.
    CXmlDocument doc;
    doc.AppendElement("SESSION");
    doc.AddAttribute("version", "001");
    for (int r = 0; r < kRules; ++r) {
        doc.AppendChild("RULE");
        doc.EnterChild();
        for (const Field& f : RuleFields(r))
            doc.AppendChild(f.name, f.value);
        doc.LeaveElement();
    }
    for (int h = 0; h < kHosts; ++h) {
        doc.AppendChild("HOST");
        doc.EnterChild();
        for (const Field& f : HostFields(h))
            doc.AppendChild(f.name, f.value);
        for (int t = 0; t < kTriggers; ++t) {
            doc.AppendChild("TRIGGER");
            doc.EnterChild();
            for (const Field& f : TriggerFields(t))
                doc.AppendChild(f.name, f.value);
            doc.LeaveElement();
        }
        doc.AppendChild("NOTIFICATION");
        doc.EnterChild();
        for (const Field& f : NotificationFields(h))
            doc.AppendChild(f.name, f.value);
        doc.LeaveElement();
        // The second LeaveElement closes HOST, returning to SESSION before the next host is
        // appended.
        doc.LeaveElement();
    }
    // The text from GetText is prefixed with a declaration ending in CR LF, and WritePugixml
    // prepends the same line.
    return "<?xml version=\"1.0\"?>\r\n" + doc.GetText();
}

// The text a session reader parses: the file's CR CR LF lines after the
// text-mode read, i.e. CR LF.
const std::string& SessionText()
{
    // A function-local static is built once, on first use. This keeps the write cost outside every
    // parse and read timing, and lets all four parse and read benchmarks share one text.
    static const std::string text = WriteSession();
    return text;
}

void ParseTalvane(benchmark::State& state)
{
    const std::string& text = SessionText();
    // Extra report column holding the document size in bytes.
    state.counters["doc_bytes"] = static_cast<double>(text.size());
    for (auto _ : state) {
        // A fresh document per iteration, so each pass parses into an empty tree and its
        // destruction is timed as well.
        CXmlDocument doc;
        bool ok = doc.Parse(text);
        // Keeps the parse from being optimised away; the result is not otherwise checked.
        benchmark::DoNotOptimize(ok);
    }
    CountBytes(state, text.size());
}

void ParsePugixml(benchmark::State& state)
{
    const std::string& text = SessionText();
    for (auto _ : state) {
        pugi::xml_document doc;
        pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size());
        benchmark::DoNotOptimize(r.status);
    }
    CountBytes(state, text.size());
}

// Parse plus every field read as a session open reads it.
void ReadTalvane(benchmark::State& state)
{
    const std::string& text = SessionText();
    std::size_t total = 0;
    for (auto _ : state) {
        CXmlDocument doc;
        doc.Parse(text);
        // Reads follow the written order: the version attribute, every RULE, then every HOST with
        // its fields, TRIGGER children and NOTIFICATION. These are the same fields the pugixml
        // version reads.
        doc.FindElement("SESSION");
        total += doc.GetAttribute("version").size();
        // Loops until FindChild reports no further RULE, so all five rules are visited before the
        // HOST search begins.
        while (doc.FindChild("RULE")) {
            doc.EnterChild();
            // Only the names from RuleFields(0) are used and its values are ignored, though
            // building that vector on each pass is part of the timing.
            for (const Field& f : RuleFields(0)) {
                doc.FindChild(f.name);
                total += doc.GetChildText().size();
            }
            doc.LeaveElement();
        }
        while (doc.FindChild("HOST")) {
            doc.EnterChild();
            for (const Field& f : HostFields(0)) {
                doc.FindChild(f.name);
                total += doc.GetChildText().size();
            }
            while (doc.FindChild("TRIGGER")) {
                doc.EnterChild();
                for (const Field& f : TriggerFields(0)) {
                    doc.FindChild(f.name);
                    total += doc.GetChildText().size();
                }
                doc.LeaveElement();
            }
            if (doc.FindChild("NOTIFICATION")) {
                doc.EnterChild();
                for (const Field& f : NotificationFields(0)) {
                    doc.FindChild(f.name);
                    total += doc.GetChildText().size();
                }
                doc.LeaveElement();
            }
            doc.LeaveElement();
        }
    }
    // Summing the text lengths into total and passing it here stops the field reads from being
    // discarded as unused.
    benchmark::DoNotOptimize(total);
    CountBytes(state, text.size());
}

// A missing child yields pugixml's empty node, whose text reads as an empty string, so an absent
// field adds 0 to total.
void ReadFields(const pugi::xml_node& node, const std::vector<Field>& fields, std::size_t& total)
{
    for (const Field& f : fields)
        total += std::string(node.child(f.name).text().get()).size();
}

void ReadPugixml(benchmark::State& state)
{
    const std::string& text = SessionText();
    std::size_t total = 0;
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_buffer(text.data(), text.size());
        const pugi::xml_node session = doc.child("SESSION");
        total += std::string(session.attribute("version").value()).size();
        // children() walks every RULE child of SESSION in document order.
        for (const pugi::xml_node rule : session.children("RULE"))
            ReadFields(rule, RuleFields(0), total);
        for (const pugi::xml_node host : session.children("HOST")) {
            ReadFields(host, HostFields(0), total);
            for (const pugi::xml_node trigger : host.children("TRIGGER"))
                ReadFields(trigger, TriggerFields(0), total);
            // A missing NOTIFICATION converts to false and its fields are skipped, matching the if
            // around FindChild in the CXmlDocument read.
            if (const pugi::xml_node n = host.child("NOTIFICATION"))
                ReadFields(n, NotificationFields(0), total);
        }
    }
    benchmark::DoNotOptimize(total);
    CountBytes(state, text.size());
}

void WriteTalvane(benchmark::State& state)
{
    std::size_t size = 0;
    for (auto _ : state) {
        // Each pass builds the whole document, declaration included. size is taken from the last
        // pass, since every pass produces the same text.
        const std::string text = WriteSession();
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    CountBytes(state, size);
}

// Adds one child per field. text().set copies the value into the document, so the temporary field
// vector may be freed after the call.
void AppendFields(pugi::xml_node node, const std::vector<Field>& fields)
{
    for (const Field& f : fields)
        node.append_child(f.name).text().set(f.value.c_str());
}

void WritePugixml(benchmark::State& state)
{
    std::size_t size = 0;
    for (auto _ : state) {
        pugi::xml_document doc;
        pugi::xml_node session = doc.append_child("SESSION");
        session.append_attribute("version").set_value("001");
        for (int r = 0; r < kRules; ++r)
            AppendFields(session.append_child("RULE"), RuleFields(r));
        for (int h = 0; h < kHosts; ++h) {
            pugi::xml_node host = session.append_child("HOST");
            AppendFields(host, HostFields(h));
            for (int t = 0; t < kTriggers; ++t)
                AppendFields(host.append_child("TRIGGER"), TriggerFields(t));
            AppendFields(host.append_child("NOTIFICATION"), NotificationFields(h));
        }
        std::ostringstream out;
        // format_raw writes no indentation or line breaks, and format_no_declaration drops
        // pugixml's own declaration, because the same declaration WriteSession uses is prepended
        // next.
        doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
        const std::string text = "<?xml version=\"1.0\"?>\r\n" + out.str();
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    CountBytes(state, size);
}

} // namespace

// Reported in microseconds; each Talvane and pugixml pair does the same work, so their rows
// compare directly.
BENCHMARK(ParseTalvane)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParsePugixml)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadTalvane)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadPugixml)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteTalvane)->Unit(benchmark::kMicrosecond);
BENCHMARK(WritePugixml)->Unit(benchmark::kMicrosecond);

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
