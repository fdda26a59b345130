#pragma once

// System facts of this computer under the value names the collector asks
// for: CurrentVersion and CurrentBuildNumber from the kernel release (major.minor
// and the rest, so the version text reads as the whole release), CSDVersion
// empty, ProductName from os-release, InstallDate from the birth time of the
// root folder, SystemBiosDate from the firmware's DMI table as MM/DD/YY.

#include <string>
#include <string_view>

namespace counters::local {

// Value of key in os-release text (KEY=value, value optionally quoted with
// backslash escapes); empty when absent.
std::string OsReleaseValue(std::string_view text, std::string_view key);

// "6.1.0-18-amd64" -> version "6.1", build "0-18-amd64"; a release without a
// second dot keeps the build empty.
struct KernelRelease {
    std::string version;
    std::string build;
};
KernelRelease SplitKernelRelease(std::string_view release);

// DMI's "MM/DD/YYYY" as "MM/DD/YY"; empty for any other form.
std::string ShortBiosDate(std::string_view dmiDate);

// The fact by its value name, read from the live system. Unknown names and
// facts this computer does not have read empty.
std::string ReadLocalSystemValue(const std::string& name);

} // namespace counters::local
