// What the SNMP provider makes of agent replies, fed arbitrary bytes: the
// sysDescr and OS-name texts, table rows with any OIDs and value types, and
// rate readings in any order. Besides the sanitizers it checks the promises
// the provider relies on: facts and instance names hold printable text only,
// no instance is called "_Total", and rate points never go back.

#include "platform/counters/snmpmodel.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace counters::snmp;

namespace {

// Aborting marks the current input as a failure for the fuzzer.
void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// Only bytes below 0x20 and DEL fail. Bytes of 0x80 and above pass, because the comparison uses
// the unsigned value.
bool Printable(const std::string& s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

// A cursor over the fuzzer bytes. Every read past the end yields 0 instead of failing, so the
// order of calls in the harness fixes what each input byte means.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_pos >= m_size; }
    std::uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    // Big-endian: the bytes 01 02 03 04 give 0x01020304. With only AB CD left, the missing bytes
    // read as 0, giving 0xABCD0000.
    std::uint32_t Word()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | Byte();
        return v;
    }
    // A length byte (0 to 255) followed by that many bytes, or fewer if the input ends first.
    std::string Text()
    {
        std::string s;
        const std::size_t n = Byte();
        for (std::size_t i = 0; i < n && !Empty(); ++i)
            s += static_cast<char>(Byte());
        return s;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Column prefixes the provider reads, so rows often land where they count.
const std::vector<Oid> kColumns = {
    {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 2},        {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 3},
    {1, 3, 6, 1, 4, 1, 2021, 9, 1, 2},         {1, 3, 6, 1, 4, 1, 2021, 9, 1, 3},
    {1, 3, 6, 1, 4, 1, 2021, 13, 15, 1, 1, 2}, {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 1},
};

VarBind MakeVarBind(Input& in)
{
    VarBind vb;
    // The column comes from kColumns, then 0 to 3 extra arcs of 0 to 7 each are appended, so row
    // indexes are small and often collide.
    vb.oid = kColumns[in.Byte() % kColumns.size()];
    const std::uint8_t extra = in.Byte() % 4;
    for (std::uint8_t i = 0; i < extra; ++i)
        vb.oid.push_back(in.Word() % 8);
    // Four cases; the default case leaves the value as constructed.
    switch (in.Byte() % 4) {
    case 0:
        vb.value.type = Value::Type::Text;
        vb.value.text = in.Text();
        break;
    case 1:
        vb.value.type = Value::Type::ObjectId;
        vb.value.oid = {1, 3, 6, 1, 2, 1, 25, 2, 1, static_cast<std::uint32_t>(in.Byte() % 6)};
        break;
    case 2:
        vb.value.type = Value::Type::Integer;
        vb.value.integer = static_cast<std::int32_t>(in.Word());
        break;
    default:
        break; // Missing
    }
    return vb;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    // The two fact texts are taken first from the input.
    const std::string sysDescr = in.Text();
    const std::string osName = in.Text();
    const SystemFacts facts = ParseSystemFacts(sysDescr, osName);
    Check(Printable(facts.currentVersion) && Printable(facts.buildNumber) &&
          Printable(facts.productName));

    // Up to 31 rows are scattered over seven tables, which are passed by position to
    // StorageInstances; tables[1] is also reused as the rows for NamedInstances.
    std::vector<VarBind> tables[7];
    const std::size_t rows = in.Byte() % 32;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t t = in.Byte() % 7;
        tables[t].push_back(MakeVarBind(in));
    }
    for (const InstanceRow& row : StorageInstances(tables[0], tables[1], tables[2], tables[3],
                                                   tables[4], tables[5], tables[6])) {
        Check(!row.name.empty() && Printable(row.name) && row.name != "_Total" && row.index != 0);
        // Each returned row must be found again by its own name in a list holding only that row.
        Check(FindInstance({row}, row.name, 0) != nullptr);
    }
    for (const InstanceRow& row : NamedInstances(kColumns[5], tables[1]))
        Check(!row.name.empty() && Printable(row.name) && row.name != "_Total");

    RateHistory history;
    std::uint64_t now = 1;
    RatePoint last[4];
    while (!in.Empty()) {
        // The history key is key * 2, plus one for time-based readings, so the two kinds never
        // share an entry. last[] tracks only the time-based readings, which are the only ones
        // checked.
        const std::uint64_t key = in.Byte() % 4;
        const bool baseIsTime = (in.Byte() & 1) != 0;
        // now grows by 0 to 255 per reading and never goes back, so a time-based base never
        // decreases.
        now += in.Byte();
        const std::uint64_t value = in.Word();
        const std::uint64_t base = baseIsTime ? now : in.Word();
        const auto& e =
            history.Observe(key * 2 + (baseIsTime ? 1 : 0), value, base, baseIsTime, now, 50);
        if (!baseIsTime)
            continue;
        Check(e.last.value >= last[key].value && e.last.base >= last[key].base);
        Check(!e.hasPrevious ||
              (e.previous.value <= e.last.value && e.previous.base <= e.last.base));
        last[key] = e.last;
    }
    return 0;
}
