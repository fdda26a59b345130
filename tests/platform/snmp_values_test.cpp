// What the SNMP provider makes of an agent's values, held on recorded walks
// (data/snmp/*.walk, `snmpwalk -On -Oe -Ot` of the test snmpd, net-snmp 5.9.3).
// linux-ucd.walk was recorded together with the machine's own view:
//   /proc/meminfo  MemTotal 24683568 kB, MemFree 18376548, MemAvailable 22321152,
//                  Buffers 15880, Cached 4090228, SwapTotal 0
//   free -k        used 2367184 (total - available)
//   df -k /        size 264212084, used 21182624, avail 79154564 (Use% 22)
//   mounts         /dev/shm, /sys/fs/cgroup (tmpfs), a 4 KiB tmpfs, / (ext4)
// linux-no-ucd.walk is the same walk without the UCD-SNMP subtree, as an
// agent without it (Windows, switches) answers.

#include "platform/counters/snmpmodel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace counters;
using namespace counters::snmp;

namespace {

Oid ParseOid(const std::string& text)
{
    Oid oid;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '.'))
        if (!part.empty())
            oid.push_back(static_cast<std::uint32_t>(std::stoul(part)));
    return oid;
}

// One recorded walk: OID -> value, in agent order.
class Walk {
public:
    explicit Walk(const std::string& name)
    {
        std::ifstream in(std::string(TALVANE_TEST_DATA) + "/snmp/" + name);
        EXPECT_TRUE(in.good()) << name;
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t eq = line.find(" = ");
            if (eq == std::string::npos)
                continue;
            const Oid oid = ParseOid(line.substr(0, eq));
            std::string rest = line.substr(eq + 3);
            Value v;
            const std::size_t colon = rest.find(": ");
            const std::string type = colon == std::string::npos ? "" : rest.substr(0, colon);
            const std::string text = colon == std::string::npos ? rest : rest.substr(colon + 2);
            if (type == "INTEGER") {
                v.type = Value::Type::Integer;
                v.integer = std::stoll(text);
                v.number = v.integer > 0 ? static_cast<std::uint64_t>(v.integer) : 0;
            } else if (type == "Counter32" || type == "Gauge32" || type == "Counter64" ||
                       (type.empty() && !text.empty() && text[0] != '"')) {
                v.type = type == "Counter32"   ? Value::Type::Counter32
                         : type == "Counter64" ? Value::Type::Counter64
                                               : Value::Type::Unsigned;
                v.number = std::stoull(text);
                v.integer = static_cast<std::int64_t>(v.number);
            } else if (type == "OID") {
                v.type = Value::Type::ObjectId;
                v.oid = ParseOid(text);
            } else if (type == "STRING" || type.empty()) {
                v.type = Value::Type::Text;
                v.text = text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
            } else {
                v.type = Value::Type::Other;
            }
            m_values[oid] = v;
            m_order.push_back(oid);
        }
    }
    // The value at oid, Missing when the agent did not serve it.
    Value Get(const Oid& oid) const
    {
        auto it = m_values.find(oid);
        return it == m_values.end() ? Value{} : it->second;
    }
    // The rows of a column, as a walk of it returns them.
    std::vector<VarBind> Column(const Oid& column) const
    {
        std::vector<VarBind> rows;
        for (const Oid& oid : m_order)
            if (OidInSubtree(column, oid))
                rows.push_back(VarBind{oid, m_values.at(oid)});
        return rows;
    }

private:
    std::map<Oid, Value> m_values;
    std::vector<Oid> m_order;
};

Oid Join(Oid prefix, std::initializer_list<std::uint32_t> tail)
{
    prefix.insert(prefix.end(), tail.begin(), tail.end());
    return prefix;
}

const Oid kHrStorage = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1};
const Oid kUcdMemory = {1, 3, 6, 1, 4, 1, 2021, 4};
const Oid kUcdDsk = {1, 3, 6, 1, 4, 1, 2021, 9, 1};
const Oid kDiskIo = {1, 3, 6, 1, 4, 1, 2021, 13, 15, 1, 1};

// The readings the provider asks for, taken from a walk.
MemoryReadings Memory(const Walk& w)
{
    const MemoryRows rows =
        FindMemoryRows(w.Column(Join(kHrStorage, {2})), w.Column(Join(kHrStorage, {3})));
    MemoryReadings r;
    r.totalReal = w.Get(Join(kUcdMemory, {5, 0}));
    r.sysAvail = w.Get(Join(kUcdMemory, {27, 0}));
    r.availReal = w.Get(Join(kUcdMemory, {6, 0}));
    r.buffer = w.Get(Join(kUcdMemory, {14, 0}));
    r.cached = w.Get(Join(kUcdMemory, {15, 0}));
    r.ramUnits = w.Get(Join(kHrStorage, {4, rows.ram}));
    r.ramUsed = w.Get(Join(kHrStorage, {6, rows.ram}));
    r.bufferUnits = w.Get(Join(kHrStorage, {4, rows.buffers}));
    r.bufferUsed = w.Get(Join(kHrStorage, {6, rows.buffers}));
    r.cachedUnits = w.Get(Join(kHrStorage, {4, rows.cached}));
    r.cachedUsed = w.Get(Join(kHrStorage, {6, rows.cached}));
    return r;
}

std::vector<InstanceRow> Disks(const Walk& w)
{
    return StorageInstances(w.Column(Join(kHrStorage, {2})), w.Column(Join(kHrStorage, {3})),
                            w.Column(Join(kHrStorage, {4})), w.Column(Join(kHrStorage, {5})),
                            w.Column(Join(kUcdDsk, {2})), w.Column(Join(kUcdDsk, {3})),
                            w.Column(Join(kDiskIo, {2})));
}

DiskReadings Disk(const Walk& w, const InstanceRow& row)
{
    DiskReadings r;
    r.hrUnits = w.Get(Join(kHrStorage, {4, row.index}));
    r.hrSize = w.Get(Join(kHrStorage, {5, row.index}));
    r.hrUsed = w.Get(Join(kHrStorage, {6, row.index}));
    r.dskAvail = w.Get(Join(kUcdDsk, {7, row.dskIndex}));
    r.dskUsed = w.Get(Join(kUcdDsk, {8, row.dskIndex}));
    r.dskAvailLow = w.Get(Join(kUcdDsk, {13, row.dskIndex}));
    r.dskAvailHigh = w.Get(Join(kUcdDsk, {14, row.dskIndex}));
    r.dskUsedLow = w.Get(Join(kUcdDsk, {15, row.dskIndex}));
    r.dskUsedHigh = w.Get(Join(kUcdDsk, {16, row.dskIndex}));
    return r;
}

} // namespace

// Each recorded agent against what its machine said at the time.
TEST(SnmpValues, RecordedWalks)
{
    struct Case {
        const char* walk;
        std::uint64_t memoryUsedKb; // expected, from the walk's own numbers
        std::uint64_t rootFreeKb;
        std::uint64_t rootFreePercent;
    } cases[] = {
        // memTotalReal - memSysAvail (MemAvailable); memAvailReal is MemFree
        // in net-snmp 5.9 and would count the page cache as used.
        // dskAvail / (dskAvail + dskUsed): reserved blocks are not free.
        {"linux-ucd.walk", 24683568 - 22392852, 79083836,
         79083836ull * 100 / (79083836 + 21253352)},
        // hrStorageRam used - buffers - cache; hrStorage size - used.
        {"linux-no-ucd.walk", 6293560 - 15872 - 4341532, (66053021ull - 5313338) * 4,
         (66053021ull - 5313338) * 100 / 66053021},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.walk);
        const Walk w(c.walk);
        EXPECT_EQ(MemoryUsedBytes(Memory(w)), c.memoryUsedKb * 1024);

        // tmpfs mounts (by device, or by mount point without dskTable) and
        // the 4 KiB placeholder are not disks: "/" is the only one.
        const std::vector<InstanceRow> disks = Disks(w);
        ASSERT_EQ(disks.size(), 1u);
        EXPECT_EQ(disks[0].name, "/");
        const DiskSpace space = DiskFree(Disk(w, disks[0]));
        EXPECT_EQ(space.freeBytes, c.rootFreeKb * 1024);
        EXPECT_EQ(space.freePercent, c.rootFreePercent);
    }

    // Agreement with the machine: used memory within what the agent's 5 s
    // cache explains (free -k said 2367184 KB), free space with df.
    const Walk ucd("linux-ucd.walk");
    EXPECT_NEAR(static_cast<double>(MemoryUsedBytes(Memory(ucd))) / 1024, 2367184, 2367184 * 0.05);
    const DiskSpace root = DiskFree(Disk(ucd, Disks(ucd)[0]));
    EXPECT_NEAR(static_cast<double>(root.freeBytes) / 1024, 79154564, 79154564 * 0.01);
    EXPECT_EQ(root.freePercent, 78u); // df: Use% 22
}

// A value the reply does not carry is unknown, never 0.
TEST(SnmpValues, ShortRepliesAreUnknown)
{
    Value n;
    n.type = Value::Type::Integer;
    n.integer = 100;
    n.number = 100;
    MemoryReadings onlyTotal;
    onlyTotal.totalReal = n;
    EXPECT_EQ(MemoryUsedBytes(onlyTotal), kUnknownValue);
    EXPECT_EQ(MemoryUsedBytes(MemoryReadings{}), kUnknownValue);

    DiskReadings onlyUnits;
    onlyUnits.hrUnits = n;
    EXPECT_EQ(DiskFree(onlyUnits).freeBytes, kUnknownValue);
    EXPECT_EQ(DiskFree(onlyUnits).freePercent, kUnknownValue);
    // An empty filesystem has no share of free space.
    Value zero;
    zero.type = Value::Type::Integer;
    DiskReadings empty;
    empty.hrUnits = n;
    empty.hrSize = zero;
    empty.hrUsed = zero;
    EXPECT_EQ(DiskFree(empty).freePercent, kUnknownValue);
    // dskTable present but a half of its 64-bit pair missing: the 32-bit
    // columns serve.
    DiskReadings narrow;
    narrow.dskAvail = n;
    narrow.dskUsed = n;
    narrow.dskAvailLow = n;
    EXPECT_EQ(DiskFree(narrow).freeBytes, 100u * 1024);
    EXPECT_EQ(DiskFree(narrow).freePercent, 50u);
}

// Busy and total ticks of the UCD raw CPU counters: a Linux agent folds
// kernel, interrupt and softirq time into ssCpuRawSystem, others report them
// apart; steal is busy, wait is not.
TEST(SnmpValues, CpuTicksFromRawCounters)
{
    struct Case {
        const char* name;
        CpuRaw raw; // user, nice, system, idle, wait, kernel, interrupt, softirq, steal
        bool present;
        std::uint64_t busy;
        std::uint64_t total;
    } cases[] = {
        {"linux", {100, 10, 60, 800, 20, 40, 15, 5, 3}, true, 173, 993},
        {"apart", {100, 10, 40, 800, 20, 40, 15, 5, std::nullopt}, true, 170, 990},
        {"no steal or wait",
         {100, 0, 50, 850, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         true,
         150,
         1000},
        {"no user", {std::nullopt, 0, 50, 850, 0, 0, 0, 0, 0}, false, 0, 0},
        {"no UCD", {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CpuTicks t = CpuFromRaw(c.raw);
        EXPECT_EQ(t.present, c.present);
        EXPECT_EQ(t.busy, c.busy);
        EXPECT_EQ(t.total, c.total);
    }
}
