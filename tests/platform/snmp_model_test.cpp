// How agent replies become facts, instances and rate points, without a
// network: the cases an agent's caching, wrapping and resets produce.

#include "platform/counters/snmpmodel.h"

#include <gtest/gtest.h>

using namespace counters::snmp;

namespace {

// Builds a text var-bind for `oid`; the value starts default-constructed, then only its type and
// text are set.
VarBind Text(Oid oid, const std::string& text)
{
    VarBind vb{std::move(oid), {}};
    vb.value.type = Value::Type::Text;
    vb.value.text = text;
    return vb;
}

// Builds a var-bind whose value is itself an OID, such as a storage type like fixedDisk below.
VarBind ObjectId(Oid oid, Oid value)
{
    VarBind vb{std::move(oid), {}};
    vb.value.type = Value::Type::ObjectId;
    vb.value.oid = std::move(value);
    return vb;
}

// The column is taken by value, so the caller's OID is untouched. For example, Row(descr, 31)
// yields descr followed by .31, the OID of row 31 in that column.
Oid Row(Oid column, std::uint32_t index)
{
    column.push_back(index);
    return column;
}

} // namespace

// The version is the first two dotted numbers of the release word, and the build is what follows.
// "6.1.0-18-amd64" gives "6.1" and "0-18-amd64"; FreeBSD's "13.2-RELEASE" splits at the dash
// instead. A non-empty osName, trimmed of tabs and CR/LF, becomes the product; otherwise the
// product comes from sysDescr.
TEST(SnmpModel, SystemFactsFromSysDescr)
{
    struct Case {
        const char* sysDescr;
        const char* osName;
        const char* version;
        const char* build;
        const char* product;
    } cases[] = {
        {"Linux vm 6.18.44-fc-v1607 #1 SMP PREEMPT_DYNAMIC @0 x86_64",
         "Debian GNU/Linux 12 (bookworm)", "6.18", "44-fc-v1607", "Debian GNU/Linux 12 (bookworm)"},
        {"Linux host 6.1.0-18-amd64 #1 SMP Debian 6.1.76-1 x86_64", "", "6.1", "0-18-amd64",
         "Linux"},
        {"Linux old 4.19 #1 SMP x86_64", "", "4.19", "", "Linux"},
        {"FreeBSD fw 13.2-RELEASE FreeBSD 13.2-RELEASE amd64", "\tFreeBSD 13.2\r\n", "13.2",
         "RELEASE", "FreeBSD 13.2"},
        {"Hardware: Intel64 Family 6 Model 85 - Software: Windows Version 6.3 (Build 17763 "
         "Multiprocessor Free)",
         "", "6.3", "17763", "Windows"},
        {"", "", "", "", ""},
        {"Cisco IOS Software, C2960 Software", "", "", "", "Cisco"},
        {"x y notanumber", "", "", "", "x"},
    };
    // The CSD version is expected to be empty in every case, whatever the sysDescr.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sysDescr);
        const SystemFacts facts = ParseSystemFacts(c.sysDescr, c.osName);
        EXPECT_EQ(facts.currentVersion, c.version);
        EXPECT_EQ(facts.buildNumber, c.build);
        EXPECT_EQ(facts.productName, c.product);
        EXPECT_EQ(facts.csdVersion, "");
    }
}

// Only type rows of fixedDisk with a description are kept. RAM (row 1), "_Total" (row 33) and row
// 34, which has no type row, are all left out.
TEST(SnmpModel, StorageInstancesAreFixedDisksJoinedToTheirDevice)
{
    const Oid type = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 2};
    const Oid descr = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 3};
    const Oid fixedDisk = {1, 3, 6, 1, 2, 1, 25, 2, 1, 4};
    const Oid ram = {1, 3, 6, 1, 2, 1, 25, 2, 1, 2};
    const Oid dskPath = {1, 3, 6, 1, 4, 1, 2021, 9, 1, 2};
    const Oid dskDevice = {1, 3, 6, 1, 4, 1, 2021, 9, 1, 3};
    const Oid ioDevice = {1, 3, 6, 1, 4, 1, 2021, 13, 15, 1, 1, 2};

    const std::vector<VarBind> types = {
        ObjectId(Row(type, 1), ram), ObjectId(Row(type, 31), fixedDisk),
        ObjectId(Row(type, 32), fixedDisk), ObjectId(Row(type, 33), fixedDisk)};
    const std::vector<VarBind> descrs = {
        Text(Row(descr, 1), "Physical memory"), Text(Row(descr, 31), "/"),
        Text(Row(descr, 32), "/boot (efi)"), Text(Row(descr, 33), "_Total"),
        Text(Row(descr, 34), "/no-type-row")};
    const std::vector<VarBind> paths = {Text(Row(dskPath, 1), "/"),
                                        Text(Row(dskPath, 2), "/boot (efi)")};
    const std::vector<VarBind> devices = {Text(Row(dskDevice, 1), "/dev/vda1"),
                                          Text(Row(dskDevice, 2), "/dev/mapper/nope")};
    const std::vector<VarBind> io = {Text(Row(ioDevice, 7), "vda"), Text(Row(ioDevice, 8), "vda1")};

    // Each disk is joined by its description to dskPath, then by dskDevice to a diskIOTable name.
    // "/" maps to /dev/vda1, so it matches "vda1" (I/O index 8) and not the "vda" prefix.
    const auto rows = StorageInstances(types, descrs, {}, {}, paths, devices, io);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "/");
    EXPECT_EQ(rows[0].index, 31u);
    EXPECT_EQ(rows[0].ioIndex, 8u); // vda1, not vda
    EXPECT_EQ(rows[1].name, "/boot (efi)");
    EXPECT_EQ(rows[1].ioIndex, 0u); // its device is not in diskIOTable

    // Without dskTable the disks are still listed, just without I/O rows.
    const auto bare = StorageInstances(types, descrs, {}, {}, {}, {}, io);
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare[0].ioIndex, 0u);
}

// The row at ...2.9.9 is two levels below the column, so it is no row of it. The empty name and
// "_Total" are dropped too, which leaves 5 of 8 entries.
TEST(SnmpModel, NamedInstancesAndOccurrences)
{
    const Oid name = {1, 3, 6, 1, 2, 1, 25, 4, 2, 1, 2};
    const std::vector<VarBind> names = {
        Text(Row(name, 1), "systemd"),
        Text(Row(name, 200), "bash"),
        Text(Row(name, 300), "bash"),
        Text(Row(name, 301), "(sd-pam)"),
        Text(Row(name, 302), ""),
        Text(Row(name, 303), "_Total"),
        Text({1, 3, 6, 1, 2, 1, 25, 4, 2, 1, 2, 9, 9}, "deeper"), // not a row of the column
        Text(Row(name, 400), "bad\nname\x01")};
    const auto rows = NamedInstances(name, names);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3].name, "(sd-pam)");
    // Control characters are cleaned out of names, so "bad\nname\x01" becomes "bad name".
    EXPECT_EQ(rows[4].name, "bad name");
    // An occurrence counts same-named rows in agent order: bash#0 is row 200 and bash#1 is row
    // 300. Out-of-range or negative occurrences give null, and matching is case-sensitive.
    EXPECT_EQ(FindInstance(rows, "bash", 0)->index, 200u);
    EXPECT_EQ(FindInstance(rows, "bash", 1)->index, 300u);
    EXPECT_EQ(FindInstance(rows, "bash", 2), nullptr);
    EXPECT_EQ(FindInstance(rows, "bash", -1), nullptr);
    EXPECT_EQ(FindInstance(rows, "Bash", 0), nullptr);
}

// Each reading below the previous one counts as one more wrap of 2^32. A repeated 5 adds nothing,
// and 0 after 5 wraps again, giving 0x200000000.
TEST(SnmpModel, Counter32WidensAcrossWraps)
{
    Wrap32 w;
    EXPECT_EQ(w.Widen(0xFFFFFF00u), 0xFFFFFF00u);
    EXPECT_EQ(w.Widen(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(w.Widen(5), 0x100000005u);
    EXPECT_EQ(w.Widen(5), 0x100000005u);
    EXPECT_EQ(w.Widen(0), 0x200000000u);
}

// Readings a second apart from an agent that refreshes every 3 s: the point
// handed out stays at the last change, so the rate between two samples is
// either "no news" (equal points) or the rate over a whole refresh interval.
TEST(SnmpModel, RateHistoryFollowsChangesNotReadings)
{
    // Times are in microseconds, so s is one second. Each step passes its reading time as both the
    // third and fifth arguments, with a 4 s window.
    constexpr std::uint64_t s = 1000000;
    RateHistory h;
    struct Step {
        std::uint64_t now;
        std::uint64_t value;
        std::uint64_t lastValue;
        std::uint64_t lastBase;
        bool hasPrevious;
    } steps[] = {
        {1 * s, 1000, 1000, 1 * s, false}, // first reading
        {2 * s, 1000, 1000, 1 * s, false}, // cached: no new point
        {3 * s, 1000, 1000, 1 * s, false},  {4 * s, 4000, 4000, 4 * s, true}, // refreshed
        {5 * s, 4000, 4000, 4 * s, true},   {7 * s, 7000, 7000, 7 * s, true},
        {12 * s, 7000, 7000, 12 * s, true}, // unchanged past the window: idle
        {13 * s, 100, 7000, 13 * s, true},  // counter reset: continues from 7000
        {14 * s, 600, 7500, 14 * s, true},
    };
    // At 12 s the value has not moved since 7 s, which is past the 4 s window, so a new point with
    // the same value is stamped at 12 s. At 13 s, 100 < 7000 marks a reset. At 14 s the value is
    // 7000 + (600 - 100) = 7500.
    for (const Step& st : steps) {
        SCOPED_TRACE(st.now / s);
        const auto& e = h.Observe(42, st.value, st.now, true, st.now, 4 * s);
        EXPECT_EQ(e.last.value, st.lastValue);
        EXPECT_EQ(e.last.base, st.lastBase);
        EXPECT_EQ(e.hasPrevious, st.hasPrevious);
    }
    const auto& e = h.Observe(42, 600, 15 * s, true, 15 * s, 4 * s);
    EXPECT_EQ(e.previous.value, 7000u); // the rate point pair spans the reset
    EXPECT_EQ(e.last.value, 7500u);
}

// The base here is a tick total. A repeated total of 1000 yields no previous point; 150/1100 then
// gives deltas of 50/100, a 50 % share.
TEST(SnmpModel, RateHistoryShareOfTimeMovesWithItsBase)
{
    RateHistory h;
    // busy/total ticks: equal totals are the agent's cache, never a standstill.
    h.Observe(7, 100, 1000, false, 1, 10);
    auto e = h.Observe(7, 100, 1000, false, 1000000, 10);
    EXPECT_FALSE(e.hasPrevious);
    e = h.Observe(7, 150, 1100, false, 2000000, 10);
    ASSERT_TRUE(e.hasPrevious);
    EXPECT_EQ(e.last.value - e.previous.value, 50u);
    EXPECT_EQ(e.last.base - e.previous.base, 100u);
    // Both series restart (agent restart): they continue monotonic.
    e = h.Observe(7, 10, 20, false, 3000000, 10);
    EXPECT_EQ(e.last.value, 150u);
    EXPECT_EQ(e.last.base, 1100u);
    e = h.Observe(7, 30, 120, false, 4000000, 10);
    EXPECT_EQ(e.last.value, 170u);
    EXPECT_EQ(e.last.base, 1200u);
}

// Purge(20) drops key 1, last observed at 10, and keeps key 2, observed at 50.
TEST(SnmpModel, RateHistoryForgetsCountersNoLongerRead)
{
    RateHistory h;
    h.Observe(1, 5, 10, true, 10, 100);
    h.Observe(2, 5, 50, true, 50, 100);
    h.Purge(20);
    EXPECT_EQ(h.Size(), 1u);
}
