#include "platform/counters/snmpmodel.h"

#include <algorithm>
#include <cctype>

namespace counters::snmp {

namespace {

const Oid kHrStorageFixedDisk = {1, 3, 6, 1, 2, 1, 25, 2, 1, 4};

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
        if (words.size() >= 3 && StartsWithDigit(words[2]))
            SplitRelease(words[2], &facts);
    }
    const std::string published = Clean(osName);
    if (!published.empty())
        facts.productName = published;
    return facts;
}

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

std::vector<InstanceRow> StorageInstances(const std::vector<VarBind>& types,
                                          const std::vector<VarBind>& descriptions,
                                          const std::vector<VarBind>& dskPaths,
                                          const std::vector<VarBind>& dskDevices,
                                          const std::vector<VarBind>& ioDevices)
{
    const Oid typeColumn = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 2};
    const Oid descrColumn = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 3};
    const Oid dskPathColumn = {1, 3, 6, 1, 4, 1, 2021, 9, 1, 2};
    const Oid dskDeviceColumn = {1, 3, 6, 1, 4, 1, 2021, 9, 1, 3};
    const Oid ioDeviceColumn = {1, 3, 6, 1, 4, 1, 2021, 13, 15, 1, 1, 2};

    std::unordered_map<std::uint32_t, bool> fixed;
    for (const VarBind& vb : types) {
        const std::uint32_t index = RowIndex(typeColumn, vb.oid);
        if (index != 0 && vb.value.type == Value::Type::ObjectId)
            fixed[index] = vb.value.oid == kHrStorageFixedDisk;
    }
    // mount path -> device base name ("/dev/vda1" -> "vda1")
    std::unordered_map<std::uint32_t, std::string> pathByRow;
    for (const VarBind& vb : dskPaths) {
        const std::uint32_t index = RowIndex(dskPathColumn, vb.oid);
        if (index != 0 && vb.value.type == Value::Type::Text)
            pathByRow[index] = vb.value.text;
    }
    std::unordered_map<std::string, std::string> deviceByPath;
    for (const VarBind& vb : dskDevices) {
        const std::uint32_t index = RowIndex(dskDeviceColumn, vb.oid);
        auto path = pathByRow.find(index);
        if (index == 0 || path == pathByRow.end() || vb.value.type != Value::Type::Text)
            continue;
        const std::string& device = vb.value.text;
        const std::size_t slash = device.rfind('/');
        deviceByPath[path->second] = slash == std::string::npos ? device : device.substr(slash + 1);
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
        InstanceRow row{name, index, 0};
        auto device = deviceByPath.find(vb.value.text);
        if (device != deviceByPath.end()) {
            auto io = ioByDevice.find(device->second);
            if (io != ioByDevice.end())
                row.ioIndex = io->second;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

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

std::uint64_t Wrap32::Widen(std::uint32_t raw)
{
    if (seen && raw < last)
        high += std::uint64_t{1} << 32;
    seen = true;
    last = raw;
    return high + raw;
}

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
        e.valueOffset = e.last.value - value;
        if (!baseIsTime)
            e.baseOffset = e.last.base - base;
    }
    const RatePoint point{value + e.valueOffset, baseIsTime ? base : base + e.baseOffset};
    const bool changed = baseIsTime ? value != e.lastValueRaw : base != e.lastBaseRaw;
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

void RateHistory::Purge(std::uint64_t cutoff)
{
    std::erase_if(m_entries, [cutoff](const auto& kv) { return kv.second.seenAt < cutoff; });
}

} // namespace counters::snmp
