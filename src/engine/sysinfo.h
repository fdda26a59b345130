#pragma once

// A host's system facts as the main window's "Windows" group shows them,
// made from the values the counter layer reads (counters::ReadSystemValue):
// CurrentVersion, CurrentBuildNumber, CSDVersion, ProductName, InstallDate and
// SystemBiosDate. The collector fills them at every connection
// (CPDH::SetupOsFacts).

#include <cstdint>
#include <string>

struct SystemValues {
    std::string m_strCurrentVersion; // "5.1", "6.1"
    std::string m_strBuildNumber;    // "2600"
    std::string m_strCSDVersion;     // "Service Pack 1" or empty
    std::string m_strProductName;
    std::string m_strInstallDate;    // seconds since 1970, decimal
    std::string m_strSystemBiosDate; // MM/DD/YY
};

struct SystemFacts {
    int m_nMajorVersion = 0;
    int m_nMinorVersion = 0;
    std::string m_osName;
    std::string m_osVersion;
    std::string m_strInstallDate;
    std::string m_strBiosDate;
};

SystemFacts MakeSystemFacts(const SystemValues& values);

// Leading integer of the version text, as atoi reads it.
int MajorVersionOf(const std::string& currentVersion);
// The integer after the first '.', or the leading integer when there is none.
int MinorVersionOf(const std::string& currentVersion);
// "%s.%s" of version and build, with " (%s)" of the service pack when there is one.
std::string VersionTextOf(const std::string& currentVersion, const std::string& buildNumber,
                          const std::string& csdVersion);
// The install time (seconds since 1970, taken as a signed 32-bit number) as
// "<long date> (<time>)" in local time; empty when unknown (empty or 0).
std::string InstallDateTextOf(const std::string& installDate);
// A BIOS date MM/DD/YY as the long date of that day: year from the last two
// characters (above 69: 19xx, else 20xx), month read from the start of the last
// eight, day from the start of the last five. Empty for an empty value and for
// a month or day that cannot be a date.
std::string BiosDateTextOf(const std::string& systemBiosDate);
