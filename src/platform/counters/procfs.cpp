/*
 * Reads /proc and /sys text files and parses them into plain structs for the counter readers.
 * CProcFile opens its path on first Read and keeps the descriptor for later reads, as long as a
 * process-wide count of kept descriptors stays under a limit derived from RLIMIT_NOFILE; past the
 * limit the file is closed after each read. Each Read refills a CTextBuffer from offset 0, and the
 * parsers take string_views of it; names and other views they return point into that buffer and
 * last only until it is read again.
 */
#include "platform/counters/procfs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace counters::procfs {

namespace {

// Descriptors kept open by all CProcFile objects together.
std::atomic<int> g_kept{0};

int KeepLimit()
{
    // Computed once: a quarter of the soft limit, capped at 4096, or 256 when the limit is unknown
    // or unlimited; e.g. 1024 gives 256.
    static const int limit = [] {
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
            return 256;
        const rlim_t quarter = r.rlim_cur / 4;
        return quarter > 4096 ? 4096 : static_cast<int>(quarter);
    }();
    return limit;
}

bool AcquireKept()
{
    int now = g_kept.load(std::memory_order_relaxed);
    const int limit = KeepLimit();
    while (now < limit) {
        // On failure compare_exchange_weak reloads now, so the loop ends once another thread takes
        // the last place.
        if (g_kept.compare_exchange_weak(now, now + 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Calls fn(line) for every line of text, without the line feed.
template <typename Fn> void ForEachLine(std::string_view text, Fn fn)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        fn(line);
        // A last line without a line feed is still delivered; a trailing line feed adds no empty
        // line, as the loop stops on empty text.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The next blank-separated word at pos; pos moves past it.
std::string_view NextWord(std::string_view text, std::size_t& pos)
{
    // Line feeds count as separators too; an empty view means no word is left.
    while (pos < text.size() && (IsBlank(text[pos]) || text[pos] == '\n'))
        ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != '\n')
        ++pos;
    return text.substr(start, pos - start);
}

// A decimal word, optionally negative; wraps instead of failing on overflow.
std::uint64_t WordValue(std::string_view word)
{
    bool negative = false;
    std::size_t i = 0;
    if (!word.empty() && word[0] == '-') {
        negative = true;
        i = 1;
    }
    std::uint64_t value = 0;
    for (; i < word.size() && IsDigit(word[i]); ++i)
        value = value * 10 + static_cast<std::uint64_t>(word[i] - '0');
    // Negation is two's complement, e.g. "-1" gives 2^64 - 1; parsing stops at the first
    // non-digit.
    return negative ? ~value + 1 : value;
}

// The value of "Key:   1234 kB" lines (or "key 1234") whose key is given.
bool KeyValue(std::string_view line, std::string_view key, std::uint64_t& value)
{
    if (!StartsWith(line, key))
        return false;
    std::size_t pos = key.size();
    // Returns true even when no number follows the key, with value 0.
    value = NextNumber(line, pos);
    return true;
}

// Decodes the octal escapes (\040 for a blank, ...) the kernel writes into
// paths.
std::string Unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The first digit must be 0 to 3, so the value fits in one byte; e.g. \040 becomes 32, a
        // blank.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// --- CProcFile -------------------------------------------------------------

CProcFile::CProcFile(std::string path, bool singleRecord)
    : m_path(std::move(path)), m_singleRecord(singleRecord)
{
}

CProcFile::~CProcFile()
{
    Close();
}

CProcFile::CProcFile(CProcFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(other.m_fd), m_kept(other.m_kept),
      m_singleRecord(other.m_singleRecord)
{
    // The source is left closed and uncounted, so its destructor releases nothing.
    other.m_fd = -1;
    other.m_kept = false;
}

CProcFile& CProcFile::operator=(CProcFile&& other) noexcept
{
    if (this != &other) {
        // Releases this object's descriptor and its place in g_kept before taking over the
        // other's.
        Close();
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        m_kept = other.m_kept;
        m_singleRecord = other.m_singleRecord;
        other.m_fd = -1;
        other.m_kept = false;
    }
    return *this;
}

void CProcFile::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // Only files that took a place in g_kept give it back.
    if (m_kept)
        g_kept.fetch_sub(1, std::memory_order_relaxed);
    m_kept = false;
}

bool CProcFile::Read(CTextBuffer& buffer)
{
    // Emptied first, so a failed read leaves an empty buffer.
    buffer.m_size = 0;
    m_error = 0;
    if (m_fd < 0) {
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            m_error = errno;
            return false;
        }
        // When the limit is reached the file is still read, then closed at the end.
        m_kept = AcquireKept();
    }
    if (buffer.m_bytes.size() < 4096)
        buffer.m_bytes.resize(4096);
    for (;;) {
        // Keeps at least 512 bytes free by doubling; e.g. 3600 bytes read into 4096 grows the
        // buffer to 8192.
        if (buffer.m_bytes.size() - buffer.m_size < 512)
            buffer.m_bytes.resize(buffer.m_bytes.size() * 2);
        const std::size_t room = buffer.m_bytes.size() - buffer.m_size;
        // Reading at an explicit offset restarts from byte 0 on every call without a seek, so a
        // kept descriptor sees fresh contents.
        const ssize_t n = ::pread(m_fd, buffer.m_bytes.data() + buffer.m_size, room,
                                  static_cast<off_t>(buffer.m_size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = errno;
            buffer.m_size = 0;
            // Closing on error makes the next Read reopen the path.
            Close();
            return false;
        }
        if (n == 0)
            break;
        buffer.m_size += static_cast<std::size_t>(n);
        // For single-record files a short read is taken as the whole contents, saving the call
        // that would return 0.
        if (m_singleRecord && static_cast<std::size_t>(n) < room)
            break;
    }
    if (!m_kept)
        Close();
    return true;
}

// --- parsers ---------------------------------------------------------------

std::uint64_t NextNumber(std::string_view text, std::size_t& pos)
{
    std::size_t i = pos;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    // With no digit after the blanks, pos stays put and 0 is returned.
    if (i >= text.size() || !IsDigit(text[i]))
        return 0;
    std::uint64_t value = 0;
    while (i < text.size() && IsDigit(text[i])) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        ++i;
    }
    pos = i;
    return value;
}

void ParseCpuTimes(std::string_view text, CpuTimes& all, std::vector<CpuTimes>& perCpu)
{
    // CPU numbers from 65536 up are ignored to bound the resize.
    constexpr std::uint64_t kMaxCpus = 1u << 16;
    all = CpuTimes{};
    // Reset so a CPU missing from this text keeps present false.
    for (CpuTimes& c : perCpu)
        c = CpuTimes{};
    ForEachLine(text, [&](std::string_view line) {
        if (!StartsWith(line, "cpu"))
            return;
        std::size_t pos = 3;
        CpuTimes* target = &all;
        if (pos < line.size() && IsDigit(line[pos])) {
            const std::uint64_t n = NextNumber(line, pos);
            if (n >= kMaxCpus)
                return;
            if (perCpu.size() <= n)
                perCpu.resize(n + 1);
            target = &perCpu[n];
        } else if (pos >= line.size() || !IsBlank(line[pos])) {
            return;
        }
        std::uint64_t field[8] = {};
        for (std::uint64_t& f : field)
            f = NextNumber(line, pos);
        // user nice system idle iowait irq softirq steal
        target->busy = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
        target->total = target->busy + field[3] + field[4];
        target->present = true;
    });
}

MemInfo ParseMemInfo(std::string_view text)
{
    MemInfo info;
    ForEachLine(text, [&](std::string_view line) {
        std::uint64_t kb = 0;
        if (KeyValue(line, "MemTotal:", kb)) {
            // Values are in kB and are stored as bytes.
            info.total = kb * 1024;
        } else if (KeyValue(line, "MemAvailable:", kb)) {
            info.available = kb * 1024;
            info.hasAvailable = true;
        } else if (KeyValue(line, "MemFree:", kb)) {
            info.free = kb * 1024;
        } else if (KeyValue(line, "Buffers:", kb)) {
            info.buffers = kb * 1024;
        } else if (KeyValue(line, "Cached:", kb)) {
            info.cached = kb * 1024;
        } else if (KeyValue(line, "SReclaimable:", kb)) {
            info.reclaimable = kb * 1024;
        } else if (KeyValue(line, "SwapTotal:", kb)) {
            info.swapTotal = kb * 1024;
        } else if (KeyValue(line, "SwapFree:", kb)) {
            info.swapFree = kb * 1024;
        }
    });
    return info;
}

bool MemoryInUse(const MemInfo& info, std::uint64_t& bytes)
{
    if (info.total == 0)
        return false;
    // Without MemAvailable, free, buffers, cache and reclaimable slab are summed as the estimate.
    const std::uint64_t available = info.hasAvailable
                                        ? info.available
                                        : info.free + info.buffers + info.cached + info.reclaimable;
    // Clamping keeps the result from wrapping; e.g. total 8 GiB with 10 GiB available gives 0.
    bytes = info.total - std::min(available, info.total);
    return true;
}

VmStat ParseVmStat(std::string_view text)
{
    VmStat stat;
    ForEachLine(text, [&](std::string_view line) {
        // Only lines starting with 'p' can match; each key ends with a blank, so it matches only a
        // whole word.
        if (line.empty() || (line[0] != 'p'))
            return;
        std::uint64_t v = 0;
        if (KeyValue(line, "pgmajfault ", v))
            stat.majorFaults = v;
        else if (KeyValue(line, "pswpin ", v))
            stat.swapIn = v;
        else if (KeyValue(line, "pswpout ", v))
            stat.swapOut = v;
    });
    return stat;
}

void ParseDiskStats(std::string_view text, std::vector<DiskStat>& out)
{
    out.clear();
    ForEachLine(text, [&](std::string_view line) {
        std::size_t pos = 0;
        DiskStat d;
        const std::string_view major = NextWord(line, pos);
        const std::string_view minor = NextWord(line, pos);
        d.name = NextWord(line, pos);
        // Lines whose first two words are not numbers are skipped; d.name points into text.
        if (major.empty() || minor.empty() || d.name.empty() || !IsDigit(major[0]) ||
            !IsDigit(minor[0]))
            return;
        d.major = static_cast<unsigned>(WordValue(major));
        d.minor = static_cast<unsigned>(WordValue(minor));
        std::uint64_t field[8] = {};
        for (std::uint64_t& f : field)
            f = WordValue(NextWord(line, pos));
        // reads, merged, sectors read, ms reading, writes, merged, sectors written, ms writing
        d.sectorsRead = field[2];
        d.msReading = field[3];
        d.sectorsWritten = field[6];
        d.msWriting = field[7];
        out.push_back(d);
    });
}

void ParseNetDev(std::string_view text, std::vector<NetDevStat>& out)
{
    out.clear();
    ForEachLine(text, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        // Header lines have no colon and are skipped.
        if (colon == std::string_view::npos)
            return;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && IsBlank(name.front()))
            name.remove_prefix(1);
        while (!name.empty() && IsBlank(name.back()))
            name.remove_suffix(1);
        if (name.empty())
            return;
        NetDevStat s;
        s.name = name;
        std::size_t pos = colon + 1;
        std::uint64_t field[9] = {};
        for (std::uint64_t& f : field)
            f = WordValue(NextWord(line, pos));
        s.rxBytes = field[0];
        s.txBytes = field[8];
        out.push_back(s);
    });
}

std::uint64_t ParseLoadAvgThreads(std::string_view text)
{
    // The thread count follows the slash, e.g. "0.00 0.01 0.05 2/345 6789" gives 345.
    std::size_t pos = text.find('/');
    if (pos == std::string_view::npos)
        return 0;
    ++pos;
    return NextNumber(text, pos);
}

bool ParsePidStat(std::string_view text, PidStat& out)
{
    const std::size_t open = text.find('(');
    // The last ')' is used because the process name may itself contain one.
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    // Fields 3 (state) onwards, as the kernel documents them; one pass, as
    // this runs for every process every second.
    std::uint64_t field[42] = {};
    const char* p = text.data() + close + 1;
    const char* const end = text.data() + text.size();
    while (p < end && *p == ' ')
        ++p;
    if (p == end)
        return false;
    const char state = *p;
    ++p;
    // field[n] holds the kernel's field n; field 3, the state, is the character read above.
    int n = 4;
    for (; n <= 41; ++n) {
        while (p < end && *p == ' ')
            ++p;
        if (p == end || *p == '\n')
            break;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        std::uint64_t value = 0;
        // Every character up to a blank or line feed is taken as a digit.
        for (; p < end && *p != ' ' && *p != '\n'; ++p)
            value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        field[n] = negative ? ~value + 1 : value;
    }
    // Fields up to the resident set size (24) are required; missing later fields such as policy
    // stay 0.
    if (n <= 24)
        return false; // older kernels may end before rt_priority and policy
    out.name = text.substr(open + 1, close - open - 1);
    out.state = state;
    out.minorFaults = field[10];
    out.majorFaults = field[12];
    out.userTicks = field[14];
    out.systemTicks = field[15];
    // Stored as two's complement by the loop, so the cast gives back a negative nice.
    out.nice = static_cast<std::int64_t>(field[19]);
    out.threads = field[20];
    out.startTicks = field[22];
    out.rssPages = field[24];
    out.rtPriority = field[40];
    out.policy = field[41];
    return true;
}

bool ParsePidIo(std::string_view text, PidIo& out)
{
    out = PidIo{};
    bool read = false;
    bool written = false;
    ForEachLine(text, [&](std::string_view line) {
        if (KeyValue(line, "rchar:", out.readBytes))
            read = true;
        else if (KeyValue(line, "wchar:", out.writeBytes))
            written = true;
    });
    // Succeeds only when both rchar and wchar were found.
    return read && written;
}

bool ParseStatmData(std::string_view text, std::uint64_t& pages)
{
    std::size_t pos = 0;
    // The sixth word is the data pages; each of the first six words must start with a digit.
    for (int n = 1; n <= 6; ++n) {
        const std::string_view word = NextWord(text, pos);
        if (word.empty() || !IsDigit(word[0]))
            return false;
        if (n == 6)
            pages = WordValue(word);
    }
    return true;
}

bool ParseStatusPeakRss(std::string_view text, std::uint64_t& kilobytes)
{
    bool found = false;
    ForEachLine(text, [&](std::string_view line) {
        // Only the first VmHWM line is taken.
        if (!found && KeyValue(line, "VmHWM:", kilobytes))
            found = true;
    });
    return found;
}

void ParseMountInfo(std::string_view text, std::vector<MountEntry>& out)
{
    out.clear();
    ForEachLine(text, [&](std::string_view line) {
        std::size_t pos = 0;
        NextWord(line, pos); // mount id
        NextWord(line, pos); // parent id
        const std::string_view device = NextWord(line, pos);
        NextWord(line, pos); // root within the filesystem
        const std::string_view mountPoint = NextWord(line, pos);
        NextWord(line, pos); // options
        // Optional fields end at the "-" separator; a line without it is skipped.
        std::string_view word = NextWord(line, pos);
        while (!word.empty() && word != "-")
            word = NextWord(line, pos); // optional fields
        if (word.empty())
            return;
        const std::string_view fsType = NextWord(line, pos);
        const std::string_view source = NextWord(line, pos);
        const std::string_view superOptions = NextWord(line, pos);
        // The device word is "major:minor".
        const std::size_t colon = device.find(':');
        if (colon == std::string_view::npos || mountPoint.empty() || fsType.empty())
            return;
        MountEntry m;
        m.major = static_cast<unsigned>(WordValue(device.substr(0, colon)));
        m.minor = static_cast<unsigned>(WordValue(device.substr(colon + 1)));
        m.mountPoint = Unescape(mountPoint);
        m.fsType = Unescape(fsType);
        m.source = Unescape(source);
        m.superOptions = Unescape(superOptions);
        out.push_back(std::move(m));
    });
}

bool MountOption(std::string_view options, std::string_view key, std::string& value)
{
    while (!options.empty()) {
        const std::size_t comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        // The key must match exactly and be followed by '='; e.g. "rw,size=100k" with key "size"
        // gives "100k", while "sizex=1" does not match.
        if (option.size() > key.size() && StartsWith(option, key) && option[key.size()] == '=') {
            value = std::string(option.substr(key.size() + 1));
            return true;
        }
        if (comma == std::string_view::npos)
            break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

bool ParseLinkSpeed(std::string_view text, std::uint64_t& megabits)
{
    std::size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
    if (pos >= text.size() || !IsDigit(text[pos]))
        return false; // "-1", empty, or an error text
    const std::uint64_t value = NextNumber(text, pos);
    // A speed of 0 is rejected as unknown as well.
    if (value == 0)
        return false;
    megabits = value;
    return true;
}

void ParseSwaps(std::string_view text, std::vector<SwapEntry>& out)
{
    out.clear();
    ForEachLine(text, [&](std::string_view line) {
        // The header line is skipped.
        if (StartsWith(line, "Filename"))
            return;
        std::size_t pos = 0;
        const std::string_view name = NextWord(line, pos);
        NextWord(line, pos); // type
        const std::string_view size = NextWord(line, pos);
        const std::string_view used = NextWord(line, pos);
        if (name.empty() || size.empty() || used.empty())
            return;
        SwapEntry s;
        s.name = Unescape(name);
        s.sizeKb = WordValue(size);
        s.usedKb = WordValue(used);
        out.push_back(std::move(s));
    });
}

std::uint64_t PriorityBase(std::int64_t nice, std::uint64_t policy, std::uint64_t rtPriority)
{
    constexpr std::uint64_t kFifo = 1;
    constexpr std::uint64_t kRoundRobin = 2;
    constexpr std::uint64_t kIdle = 5;
    // Real-time priorities 1 to 99 map onto 16 to 31; e.g. 99 gives 31 and 50 gives 16 + 49 * 15 /
    // 98 = 23.
    if (policy == kFifo || policy == kRoundRobin) {
        const std::uint64_t rt = rtPriority < 1 ? 1 : (rtPriority > 99 ? 99 : rtPriority);
        return 16 + (rt - 1) * 15 / 98;
    }
    if (policy == kIdle)
        return 1;
    // Negative nice maps onto 9 to 15; e.g. -20 gives 8 + 159 / 20 = 15 and -1 gives 9.
    if (nice < 0) {
        const std::int64_t n = nice < -20 ? 20 : -nice;
        return static_cast<std::uint64_t>(8 + (n * 7 + 19) / 20);
    }
    // Non-negative nice maps onto 8 down to 1; e.g. 0 gives 8 and 19 gives 8 - 151 / 19 = 1.
    const std::int64_t n = nice > 19 ? 19 : nice;
    return static_cast<std::uint64_t>(8 - (n * 7 + 18) / 19);
}

} // namespace counters::procfs
