/*
 * Reads facts of the local system by value name, returning empty text whenever a fact cannot be
 * read. ReadLocalSystemValue dispatches on the name. It splits uname's release at its second dot
 * for version and build, and takes the product name from os-release (PRETTY_NAME, then NAME, then
 * uname's sysname). The install date is the birth time of "/" or "/etc" in seconds, and the BIOS
 * date is reformatted from DMI. The text parsers are separate from the file reads, so they work on
 * any string given.
 */
#include "platform/counters/localfacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace counters::local {

namespace {

// A missing or unreadable file yields an empty string, which callers treat as absent.
std::string ReadSmallFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Empty text counts as not all digits, so an empty date field fails the check.
bool AllDigits(std::string_view text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return !text.empty();
}

std::string InstallDate()
{
    // A path is used only if the kernel reports a birth time in the mask and its seconds are
    // positive. The result is decimal Unix seconds.
    for (const char* path : {"/", "/etc"}) {
        struct statx sx {};
        if (statx(AT_FDCWD, path, 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0 &&
            sx.stx_btime.tv_sec > 0)
            return std::to_string(sx.stx_btime.tv_sec);
    }
    return {};
}

} // namespace

std::string OsReleaseValue(std::string_view text, std::string_view key)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The key must match the start of the line and be followed directly by '='. Because of
        // this, the key NAME does not match a PRETTY_NAME line. The size test keeps
        // line[key.size()] in range, and the first matching line wins.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != '=')
            continue;
        line.remove_prefix(key.size() + 1);
        std::string value;
        // A quoted value ends at the matching quote or the end of the line. Inside double quotes a
        // backslash takes the next character literally, so "a \"b\"" gives a "b"; single quotes
        // have no escapes. An unquoted value is taken verbatim.
        if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
            const char quote = line.front();
            for (std::size_t i = 1; i < line.size() && line[i] != quote; ++i) {
                if (line[i] == '\\' && quote == '"' && i + 1 < line.size())
                    ++i;
                value += line[i];
            }
        } else {
            value = line;
        }
        return value;
    }
    return {};
}

KernelRelease SplitKernelRelease(std::string_view release)
{
    KernelRelease out;
    const std::size_t first = release.find('.');
    // Without any dot the whole release becomes the version. With one dot, as in "6.1", second is
    // npos, so the version is "6.1" and the build stays empty.
    if (first == std::string_view::npos) {
        out.version = release;
        return out;
    }
    const std::size_t second = release.find('.', first + 1);
    out.version = release.substr(0, second);
    if (second != std::string_view::npos)
        out.build = release.substr(second + 1);
    return out;
}

std::string ShortBiosDate(std::string_view dmiDate)
{
    while (!dmiDate.empty() && (dmiDate.back() == '\n' || dmiDate.back() == ' '))
        dmiDate.remove_suffix(1);
    // For example, "03/15/2021" passes the checks and becomes "03/15/" plus "21", giving
    // "03/15/21".
    if (dmiDate.size() != 10 || dmiDate[2] != '/' || dmiDate[5] != '/' ||
        !AllDigits(dmiDate.substr(0, 2)) || !AllDigits(dmiDate.substr(3, 2)) ||
        !AllDigits(dmiDate.substr(6, 4)))
        return {};
    std::string out(dmiDate.substr(0, 6));
    out += dmiDate.substr(8, 2);
    return out;
}

std::string ReadLocalSystemValue(const std::string& name)
{
    if (name == "CurrentVersion" || name == "CurrentBuildNumber") {
        utsname u{};
        // A failing uname makes both CurrentVersion and CurrentBuildNumber read empty.
        if (uname(&u) != 0)
            return {};
        const KernelRelease k = SplitKernelRelease(u.release);
        return name == "CurrentVersion" ? k.version : k.build;
    }
    if (name == "ProductName") {
        std::string text = ReadSmallFile("/etc/os-release");
        if (text.empty())
            text = ReadSmallFile("/usr/lib/os-release");
        std::string product = OsReleaseValue(text, "PRETTY_NAME");
        if (product.empty())
            product = OsReleaseValue(text, "NAME");
        if (product.empty()) {
            utsname u{};
            if (uname(&u) == 0)
                product = u.sysname;
        }
        return product;
    }
    if (name == "InstallDate")
        return InstallDate();
    if (name == "SystemBiosDate")
        return ShortBiosDate(Trimmed(ReadSmallFile("/sys/class/dmi/id/bios_date")));
    return {}; // CSDVersion and anything else: this computer has no such value
}

} // namespace counters::local
