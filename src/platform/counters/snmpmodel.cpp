/*
 * Turns raw SNMP replies into the figures the counters use: product and version from a system
 * description, instance lists for named tables and disks, memory and disk usage, CPU ticks, and
 * rates. Table readings arrive as walked columns of VarBinds; RowIndex reduces each OID to its row
 * number, and several columns are joined on that number or, for disks, on mount path and device
 * name. Number readings go through Value::Unsigned, so a missing or non-numeric value counts as 0
 * unless a function first checks IsNumber. Wrap32 and RateHistory keep state between polls, so
 * each series needs its own object or key, fed in poll order.
 */
#include "platform/counters/snmpmodel.h"

#include <algorithm>
#include <cctype>

namespace counters::snmp {

namespace {

const Oid kHrStorageFixedDisk = {1, 3, 6, 1, 2, 1, 25, 2, 1, 4};

// Splits on any run of whitespace, so leading, trailing or repeated blanks yield no empty words;
// "a  b " gives {"a", "b"}.
std::vector<std::string> SplitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0)
            ++i;
        std::size_t j = i;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])) == 0)
            ++j;
        if (j > i)
            words.push_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

// Printable text only: agent strings end up in windows, logs and databases.
std::string Clean(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // CR, LF and tab become spaces and other control bytes are dropped; bytes of 0x80 and
        // above are kept, so UTF-8 survives. Inner runs of spaces are not collapsed, only the ends
        // are trimmed below.
        if (u == '\r' || u == '\n' || u == '\t')
            out += ' ';
        else if (u >= 0x20 && u != 0x7F)
            out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    std::size_t start = 0;
    while (start < out.size() && out[start] == ' ')
        ++start;
    return out.substr(start);
}

// "6.18.44-fc" -> version "6.18", build "44-fc"; "13.2-RELEASE" -> "13.2",
// "RELEASE"; "6" -> "6", "".
void SplitRelease(const std::string& release, SystemFacts* facts)
{
    auto digitsFrom = [&release](std::size_t i) {
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i])) != 0)
            ++i;
        return i;
    };
    std::size_t end = digitsFrom(0);
    // Only a second numeric component joins the version; a third, as in "6.18.44", starts the
    // build instead.
    if (end < release.size() && release[end] == '.' && end + 1 < release.size() &&
        std::isdigit(static_cast<unsigned char>(release[end + 1])) != 0)
        end = digitsFrom(end + 1);
    facts->currentVersion = release.substr(0, end);
    std::size_t rest = end;
    if (rest < release.size() && (release[rest] == '.' || release[rest] == '-'))
        ++rest;
    facts->buildNumber = release.substr(rest);
}

bool StartsWithDigit(const std::string& s)
{
    return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])) != 0;
}

} // namespace

SystemFacts ParseSystemFacts(const std::string& sysDescrRaw, const std::string& osName)
{
    SystemFacts facts;
    const std::string sysDescr = Clean(sysDescrRaw);
    const std::string windowsTag = "Windows Version ";
    const std::size_t win = sysDescr.find(windowsTag);
    // On the Windows branch the version is the first word after the tag, and the build is the word
    // after "(Build" with trailing ')' or ',' removed: "Build 9600 Multiprocessor" gives "9600".
    if (win != std::string::npos) {
        // "... Software: Windows Version 6.3 (Build 9600 Multiprocessor Free)"
        const std::vector<std::string> rest = SplitWords(sysDescr.substr(win + windowsTag.size()));
        if (!rest.empty() && StartsWithDigit(rest[0]))
            facts.currentVersion = rest[0];
        for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
            if (rest[i] == "(Build" || rest[i] == "Build") {
                std::string build = rest[i + 1];
                while (!build.empty() && (build.back() == ')' || build.back() == ','))
                    build.pop_back();
                facts.buildNumber = build;
                break;
            }
        }
        facts.productName = "Windows";
    } else {
        const std::vector<std::string> words = SplitWords(sysDescr);
        if (!words.empty())
            facts.productName = words[0];
        // The third word is read as the release, as in the layout "name host release ...", and
        // only when it starts with a digit.
        if (words.size() >= 3 && StartsWithDigit(words[2]))
            SplitRelease(words[2], &facts);
    }
    // A non-empty published OS name replaces either branch's product name; version and build stay
    // as parsed.
    const std::string published = Clean(osName);
    if (!published.empty())
        facts.productName = published;
    return facts;
}

// Accepts only an OID that is the column plus exactly one arc and returns that arc; multi-arc
// indexes and OIDs outside the column give 0, which every caller reads as "no row".
std::uint32_t RowIndex(const Oid& column, const Oid& row)
{
    if (row.size() != column.size() + 1 || !OidInSubtree(column, row))
        return 0;
    return row.back();
}

std::vector<InstanceRow> NamedInstances(const Oid& column, const std::vector<VarBind>& names)
{
    std::vector<InstanceRow> rows;
    rows.reserve(names.size());
    for (const VarBind& vb : names) {
        // Rows with index 0 or a value that is not text are skipped, so a table with an agent
        // error in one row still yields the others.
        const std::uint32_t index = RowIndex(column, vb.oid);
        if (index == 0 || vb.value.type != Value::Type::Text)
            continue;
        std::string name = Clean(vb.value.text);
        if (name.empty() || name == "_Total")
            continue; // "_Total" is the aggregate's name, never a row's
        rows.push_back(InstanceRow{std::move(name), index, 0});
    }
    return rows;
}

namespace {

// Devices and mount points of filesystems that hold no disk space of their
// own: RAM, kernel interfaces, container layers and the squashfs images of
// snaps.
bool PseudoDevice(const std::string& device)
{
    static const char* const kPseudo[] = {
        "tmpfs",   "devtmpfs", "ramfs",  "cgroup",    "cgroup2", "proc",   "sysfs",
        "overlay", "squashfs", "none",   "udev",      "shm",     "devpts", "securityfs",
        "debugfs", "tracefs",  "mqueue", "hugetlbfs", "pstore",  "bpf"};
    for (const char* p : kPseudo)
        if (device == p)
            return true;
    return false;
}

// A prefix must end at a path separator: "/sys" matches "/sys" and "/sys/fs" but not "/system".
bool UnderPath(const std::string& path, const std::string& root)
{
    return path == root || path.rfind(root + "/", 0) == 0;
}

bool PseudoMount(const std::string& path)
{
    for (const char* root : {"/proc", "/sys", "/dev", "/run", "/snap", "/var/lib/snapd/snap"})
        if (UnderPath(path, root))
            return true;
    return false;
}

// Readings in kilobytes as a plain number; a missing value reads 0.
std::uint64_t Kb(const Value& v)
{
    return v.Unsigned();
}

} // namespace

// Builds one row per fixed-disk entry that describes a real filesystem, linked by mount path to
// its dskTable row and by device base name to its disk-I/O row. Every side table is optional: an
// absent link leaves that index 0.
std::vector<InstanceRow>
StorageInstances(const std::vector<VarBind>& types, const std::vector<VarBind>& descriptions,
                 const std::vector<VarBind>& units, const std::vector<VarBind>& sizes,
                 const std::vector<VarBind>& dskPaths, const std::vector<VarBind>& dskDevices,
                 const std::vector<VarBind>& ioDevices)
{
    const Oid typeColumn = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 2};
    const Oid descrColumn = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 3};
    const Oid unitsColumn = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 4};
    const Oid sizeColumn = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 5};
    const Oid dskPathColumn = {1, 3, 6, 1, 4, 1, 2021, 9, 1, 2};
    const Oid dskDeviceColumn = {1, 3, 6, 1, 4, 1, 2021, 9, 1, 3};
    const Oid ioDeviceColumn = {1, 3, 6, 1, 4, 1, 2021, 13, 15, 1, 1, 2};

    // Only rows whose type is an ObjectId appear here, so a description row with no type row is
    // skipped below.
    std::unordered_map<std::uint32_t, bool> fixed;
    for (const VarBind& vb : types) {
        const std::uint32_t index = RowIndex(typeColumn, vb.oid);
        if (index != 0 && vb.value.type == Value::Type::ObjectId)
            fixed[index] = vb.value.oid == kHrStorageFixedDisk;
    }
    std::unordered_map<std::uint32_t, std::uint64_t> unitByRow;
    for (const VarBind& vb : units)
        if (const std::uint32_t index = RowIndex(unitsColumn, vb.oid); index != 0)
            unitByRow[index] = vb.value.Unsigned();
    // Size in bytes is kept only for rows that also reported a unit; for the rest the size check
    // below is skipped.
    std::unordered_map<std::uint32_t, std::uint64_t> bytesByRow;
    for (const VarBind& vb : sizes) {
        const std::uint32_t index = RowIndex(sizeColumn, vb.oid);
        auto unit = unitByRow.find(index);
        if (index != 0 && unit != unitByRow.end())
            bytesByRow[index] = vb.value.Unsigned() * unit->second;
    }
    // mount path -> dskTable row and device base name ("/dev/vda1" -> "vda1")
    std::unordered_map<std::uint32_t, std::string> pathByRow;
    std::unordered_map<std::string, std::uint32_t> dskRowByPath;
    for (const VarBind& vb : dskPaths) {
        const std::uint32_t index = RowIndex(dskPathColumn, vb.oid);
        if (index != 0 && vb.value.type == Value::Type::Text) {
            pathByRow[index] = vb.value.text;
            dskRowByPath[vb.value.text] = index;
        }
    }
    std::unordered_map<std::string, std::string> deviceByPath;
    // dskDevice is joined to the mount path through the shared dskTable row number.
    for (const VarBind& vb : dskDevices) {
        const std::uint32_t index = RowIndex(dskDeviceColumn, vb.oid);
        auto path = pathByRow.find(index);
        if (index == 0 || path == pathByRow.end() || vb.value.type != Value::Type::Text)
            continue;
        deviceByPath[path->second] = vb.value.text;
    }
    std::unordered_map<std::string, std::uint32_t> ioByDevice;
    for (const VarBind& vb : ioDevices) {
        const std::uint32_t index = RowIndex(ioDeviceColumn, vb.oid);
        if (index != 0 && vb.value.type == Value::Type::Text)
            ioByDevice.emplace(vb.value.text, index);
    }

    std::vector<InstanceRow> rows;
    for (const VarBind& vb : descriptions) {
        const std::uint32_t index = RowIndex(descrColumn, vb.oid);
        auto type = fixed.find(index);
        if (index == 0 || type == fixed.end() || !type->second ||
            vb.value.type != Value::Type::Text)
            continue;
        std::string name = Clean(vb.value.text);
        if (name.empty() || name == "_Total" || name == "_Total/_Total")
            continue;
        const std::string& path = vb.value.text;
        auto device = deviceByPath.find(path);
        // With a known device, a pseudo-filesystem device is dropped, and so is a loop device
        // mounted under a pseudo path (snap images); other loop mounts stay. With no device the
        // mount path alone decides.
        if (device != deviceByPath.end()
                ? PseudoDevice(device->second) ||
                      (device->second.rfind("/dev/loop", 0) == 0 && PseudoMount(path))
                : PseudoMount(path))
            continue;
        auto bytes = bytesByRow.find(index);
        if (bytes != bytesByRow.end() && bytes->second < 1024 * 1024)
            continue; // a placeholder mount, not a disk
        InstanceRow row{name, index, 0, 0};
        if (auto dsk = dskRowByPath.find(path); dsk != dskRowByPath.end())
            row.dskIndex = dsk->second;
        if (device != deviceByPath.end()) {
            const std::string& full = device->second;
            const std::size_t slash = full.rfind('/');
            // The I/O table names devices without "/dev/", so "/dev/vda1" is looked up as "vda1".
            auto io = ioByDevice.find(slash == std::string::npos ? full : full.substr(slash + 1));
            if (io != ioByDevice.end())
                row.ioIndex = io->second;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

MemoryRows FindMemoryRows(const std::vector<VarBind>& types,
                          const std::vector<VarBind>& descriptions)
{
    const Oid typeColumn = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 2};
    const Oid descrColumn = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 3};
    const Oid ram = {1, 3, 6, 1, 2, 1, 25, 2, 1, 2};
    MemoryRows rows;
    // The first RAM-typed row wins; buffers and cached are matched by exact description text, the
    // last match winning.
    for (const VarBind& vb : types) {
        const std::uint32_t index = RowIndex(typeColumn, vb.oid);
        if (index != 0 && rows.ram == 0 && vb.value.type == Value::Type::ObjectId &&
            vb.value.oid == ram)
            rows.ram = index;
    }
    for (const VarBind& vb : descriptions) {
        const std::uint32_t index = RowIndex(descrColumn, vb.oid);
        if (index == 0 || vb.value.type != Value::Type::Text)
            continue;
        if (vb.value.text == "Memory buffers")
            rows.buffers = index;
        else if (vb.value.text == "Cached memory")
            rows.cached = index;
    }
    return rows;
}

std::uint64_t MemoryUsedBytes(const MemoryReadings& r)
{
    auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    // Three sources in order of preference. With totalReal 8,000,000 kB and sysAvail 3,000,000 kB
    // the result is 5,000,000 × 1024 = 5,120,000,000 bytes; subtraction stops at 0 rather than
    // wrapping.
    if (r.totalReal.IsNumber() && r.sysAvail.IsNumber())
        return sub(Kb(r.totalReal), Kb(r.sysAvail)) * 1024;
    if (r.totalReal.IsNumber() && r.availReal.IsNumber() && r.buffer.IsNumber() &&
        r.cached.IsNumber())
        return sub(Kb(r.totalReal), Kb(r.availReal) + Kb(r.buffer) + Kb(r.cached)) * 1024;
    // The storage-table fallback needs only RAM units and usage; a missing buffers or cached
    // reading contributes 0 and is not subtracted.
    if (r.ramUnits.IsNumber() && r.ramUsed.IsNumber()) {
        const std::uint64_t used = r.ramUsed.Unsigned() * r.ramUnits.Unsigned();
        const std::uint64_t buffers = r.bufferUsed.Unsigned() * r.bufferUnits.Unsigned();
        const std::uint64_t cached = r.cachedUsed.Unsigned() * r.cachedUnits.Unsigned();
        return sub(used, buffers + cached);
    }
    return kUnknownValue;
}

DiskSpace DiskFree(const DiskReadings& r)
{
    // Prefers the 64-bit pair: high 1 and low 5 give (2^32 + 5) kB, times 1024 for bytes. Without
    // both halves the 32-bit reading is used; with neither, out stays empty.
    auto wide = [](const Value& low, const Value& high, const Value& narrow,
                   std::optional<std::uint64_t>* out) {
        if (low.IsNumber() && high.IsNumber())
            *out = (high.Unsigned() << 32 | (low.Unsigned() & 0xFFFFFFFFu)) * 1024;
        else if (narrow.IsNumber())
            *out = narrow.Unsigned() * 1024;
    };
    std::optional<std::uint64_t> free;
    std::optional<std::uint64_t> used;
    wide(r.dskAvailLow, r.dskAvailHigh, r.dskAvail, &free);
    wide(r.dskUsedLow, r.dskUsedHigh, r.dskUsed, &used);
    // Free and used must come from the same source, so if either is missing from the dsk readings
    // both are taken from the storage table.
    if (!free || !used) {
        free.reset();
        used.reset();
        if (r.hrUnits.IsNumber() && r.hrSize.IsNumber() && r.hrUsed.IsNumber()) {
            const std::uint64_t units = r.hrUnits.Unsigned();
            const std::uint64_t size = r.hrSize.Unsigned();
            // Used is clamped to size so that free cannot wrap below zero.
            const std::uint64_t inUse = std::min(r.hrUsed.Unsigned(), size);
            free = (size - inUse) * units;
            used = inUse * units;
        }
    }
    DiskSpace space{kUnknownValue, kUnknownValue};
    // A zero total yields unknown rather than a division by zero.
    if (!free || !used || *free + *used == 0)
        return space;
    space.freeBytes = *free;
    // The percentage is truncated: 25 GB free of 100 GB gives 25, and 2.9 % gives 2.
    space.freePercent = static_cast<std::uint64_t>(static_cast<long double>(*free) * 100 /
                                                   static_cast<long double>(*free + *used));
    return space;
}

CpuTicks CpuFromRaw(const CpuRaw& raw)
{
    // raw is indexed in this order; entries the agent did not serve are empty and count as 0,
    // except that user and idle are required.
    enum { User, Nice, System, Idle, Wait, Kernel, Interrupt, SoftIrq, Steal };
    CpuTicks t;
    if (!raw[User] || !raw[Idle])
        return t;
    auto get = [&raw](int k) { return raw[static_cast<std::size_t>(k)].value_or(0); };
    // Takes whichever is larger, the system reading or its kernel, interrupt and soft-IRQ parts:
    // 10 against 6 + 3 + 2 gives 11.
    const std::uint64_t system = std::max(get(System), get(Kernel) + get(Interrupt) + get(SoftIrq));
    t.busy = get(User) + get(Nice) + system + get(Steal);
    t.total = t.busy + get(Idle) + get(Wait);
    t.present = true;
    return t;
}

// Returns the occurrence-th row (0-based) with this name, so instances sharing a name stay apart
// by their order in rows; null when there are fewer matches or occurrence is negative.
const InstanceRow* FindInstance(const std::vector<InstanceRow>& rows, const std::string& name,
                                int occurrence)
{
    if (occurrence < 0)
        return nullptr;
    int seen = 0;
    for (const InstanceRow& row : rows) {
        if (row.name != name)
            continue;
        if (seen == occurrence)
            return &row;
        ++seen;
    }
    return nullptr;
}

// Each drop below the previous reading counts as exactly one wrap: after 4,294,967,000 a reading
// of 100 returns 2^32 + 100. The first call returns raw unchanged.
std::uint64_t Wrap32::Widen(std::uint32_t raw)
{
    if (seen && raw < last)
        high += std::uint64_t{1} << 32;
    seen = true;
    last = raw;
    return high + raw;
}

// A new key only records its first point and has no previous one, so no rate can be formed until a
// later call. The returned reference stays valid until Purge removes that key.
const RateHistory::Entry& RateHistory::Observe(std::uint64_t key, std::uint64_t value,
                                               std::uint64_t base, bool baseIsTime,
                                               std::uint64_t now, std::uint64_t window)
{
    auto [it, fresh] = m_entries.try_emplace(key);
    Entry& e = it->second;
    e.seenAt = now;
    if (fresh) {
        e.lastValueRaw = value;
        e.lastBaseRaw = base;
        e.last = RatePoint{value, base};
        return e;
    }
    // Keep both series monotonic across resets.
    if (value < e.lastValueRaw || (!baseIsTime && base < e.lastBaseRaw)) {
        // After a reset the offset is chosen so the adjusted series resumes at the last kept
        // point: last 1000, new raw 10 gives offset 990 and adjusted value 1000.
        e.valueOffset = e.last.value - value;
        if (!baseIsTime)
            e.baseOffset = e.last.base - base;
    }
    const RatePoint point{value + e.valueOffset, baseIsTime ? base : base + e.baseOffset};
    // With a time base a new point is taken when the value moves; with a counter base, when the
    // base moves, so repeated identical samples do not shrink the interval.
    const bool changed = baseIsTime ? value != e.lastValueRaw : base != e.lastBaseRaw;
    // A value that has not moved for longer than window still yields a new point, so the rate can
    // fall to zero instead of keeping its last figure.
    const bool standstill = baseIsTime && now - e.last.base > window;
    e.lastValueRaw = value;
    e.lastBaseRaw = base;
    if (changed || standstill) {
        e.previous = e.last;
        e.hasPrevious = true;
        e.last = point;
    }
    return e;
}

// Drops every key not observed since cutoff; keys seen at exactly cutoff stay.
void RateHistory::Purge(std::uint64_t cutoff)
{
    std::erase_if(m_entries, [cutoff](const auto& kv) { return kv.second.seenAt < cutoff; });
}

} // namespace counters::snmp
