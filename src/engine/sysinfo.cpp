/*
 * Turns the raw system values read from a host's registry into display facts (OS name, version
 * text, install date and BIOS date) and stores them on the collector. SetupOsFacts reads six named
 * values through the counter layer over the machine connection and stops at the first error. It
 * then passes the values through MakeSystemFacts, whose helpers each parse one value. The version
 * numbers are stored without a lock. The four text facts are written under m_identityLock, which
 * the four getters also take, so a getter never returns a string while it is being replaced.
 */
#include "engine/sysinfo.h"

#include "engine/format.h"
#include "engine/pdh.h"
#include "engine/reasons.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

// atoi stops at the first non-digit, so "6.1" gives 6, and text without a leading number gives 0.
int MajorVersionOf(const std::string& currentVersion)
{
    return std::atoi(currentVersion.c_str());
}

int MinorVersionOf(const std::string& currentVersion)
{
    const std::size_t dot = currentVersion.find('.');
    // With "6.1" the dot is at index 1 and atoi reads "1". With "10" there is no dot, so the minor
    // version repeats the major one, 10.
    if (dot == std::string::npos)
        return std::atoi(currentVersion.c_str());
    return std::atoi(currentVersion.c_str() + dot + 1);
}

std::string VersionTextOf(const std::string& currentVersion, const std::string& buildNumber,
                          const std::string& csdVersion)
{
    // For "5.1", "2600" and "Service Pack 3" the result is "5.1.2600 (Service Pack 3)". An empty
    // CSD version adds nothing.
    std::string text = currentVersion + "." + buildNumber;
    if (!csdVersion.empty())
        text += " (" + csdVersion + ")";
    return text;
}

std::string InstallDateTextOf(const std::string& installDate)
{
    // A 32-bit registry number read as signed. Unknown (no value, or 0 as
    // providers report a date they cannot find) stays empty rather than
    // showing the first day of 1970.
    const long long stored = std::strtoll(installDate.c_str(), nullptr, 10);
    if (stored == 0)
        return {};
    // Narrowing through unsigned keeps the low 32 bits and reads them as signed: a stored
    // 4294967295 becomes -1, one second before 1970.
    const auto seconds =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(stored)));
    return FormatLongDateTime(static_cast<std::time_t>(seconds));
}

std::string BiosDateTextOf(const std::string& systemBiosDate)
{
    if (systemBiosDate.empty())
        return {};
    // The tail of a text shorter than the rule expects is the whole text.
    const auto tail = [&](std::size_t length) {
        const std::size_t size = systemBiosDate.size();
        return systemBiosDate.c_str() + (size > length ? size - length : 0);
    };
    // For "12/25/99" the tails are "99", the whole "12/25/99" and "25/99"; atoi stops at the first
    // '/', giving year 99, month 12 and day 25.
    int year = std::atoi(tail(2));
    // Two-digit years 70 to 99 map to 1970 to 1999, and 00 to 69 map to 2000 to 2069.
    year += year > 69 ? 1900 : 2000;
    const int month = std::atoi(tail(8));
    const int day = std::atoi(tail(5));
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return {};

    // The weekday by the calendar alone (a 31st of a short month carries
    // over into the next): no time zone, so no call into the C library's
    // shared time-zone state from a collector's thread.
    namespace chrono = std::chrono;
    const chrono::sys_days first{chrono::year{year} / chrono::month{static_cast<unsigned>(month)} /
                                 chrono::day{1}};
    // Adding day - 1 days to the first of the month normalizes an overlong day: "02/31/01" lands
    // on 3 March 2001.
    const chrono::sys_days days = first + chrono::days{day - 1};
    const chrono::year_month_day ymd{days};
    std::tm date{};
    // Only year, month, day and weekday are set; the time fields stay zero.
    date.tm_year = static_cast<int>(ymd.year()) - 1900;
    date.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    date.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    date.tm_wday = static_cast<int>(chrono::weekday{days}.c_encoding());
    return FormatLongDate(date);
}

SystemFacts MakeSystemFacts(const SystemValues& values)
{
    SystemFacts facts;
    facts.m_nMajorVersion = MajorVersionOf(values.m_strCurrentVersion);
    facts.m_nMinorVersion = MinorVersionOf(values.m_strCurrentVersion);
    // Major version 4 always shows as "Microsoft Windows NT" whatever ProductName holds; every
    // other version shows ProductName as read.
    facts.m_osName = facts.m_nMajorVersion == 4 ? "Microsoft Windows NT" : values.m_strProductName;
    facts.m_osVersion =
        VersionTextOf(values.m_strCurrentVersion, values.m_strBuildNumber, values.m_strCSDVersion);
    facts.m_strInstallDate = InstallDateTextOf(values.m_strInstallDate);
    facts.m_strBiosDate = BiosDateTextOf(values.m_strSystemBiosDate);
    return facts;
}

// --- the collector's step ---------------------------------------------------------

int CPDH::SetupOsFacts()
{
    m_log.Debug("CPDH::SetupOsFacts()");
    // The "\\\\host" form is used only in the log messages below.
    const std::string machineName = "\\\\" + GetAddress();
    if (m_hMachine == nullptr) {
        // The connection failed: so does every registry read.
        const counters::Status status =
            counters::IsPdhError(m_nConnectStatus) ? m_nConnectStatus : counters::CS_NO_MACHINE;
        m_log.Error("MyRegConnectRegistry(%s), error: 0x%08X%s", machineName.c_str(), status,
                    reasons::Tail(reasons::ForStatus(status, GetAddress())).c_str());
        return -1;
    }

    SystemValues values;
    // Each entry pairs a registry value name with the field it fills. The reads run in this order,
    // and the first error returns -1 while the previously stored facts stay unchanged.
    const std::pair<const char*, std::string*> reads[] = {
        {"CurrentVersion", &values.m_strCurrentVersion},
        {"CurrentBuildNumber", &values.m_strBuildNumber},
        {"CSDVersion", &values.m_strCSDVersion},
        {"ProductName", &values.m_strProductName},
        {"InstallDate", &values.m_strInstallDate},
        {"SystemBiosDate", &values.m_strSystemBiosDate},
    };
    for (const auto& [name, value] : reads) {
        const counters::Status status = counters::ReadSystemValue(m_hMachine, name, value);
        // m_pdhStatus holds the status of the last read: after success, that of the last value;
        // after a failure, that of the failing one.
        m_pdhStatus = status;
        if (counters::IsPdhError(status)) {
            m_log.Error("MyRegConnectRegistry(%s), error: 0x%08X%s", machineName.c_str(), status,
                        reasons::Tail(reasons::ForStatus(status, GetAddress())).c_str());
            return -1;
        }
    }

    const SystemFacts facts = MakeSystemFacts(values);
    // Facts are published only after all six reads have succeeded.
    m_nMajorVersion = facts.m_nMajorVersion;
    m_nMinorVersion = facts.m_nMinorVersion;
    // The lock guards only the four strings the getters return; the version numbers are assigned
    // before it is taken.
    std::lock_guard guard(m_identityLock);
    m_osName = facts.m_osName;
    m_osVersion = facts.m_osVersion;
    m_strInstallDate = facts.m_strInstallDate;
    m_strBiosDate = facts.m_strBiosDate;
    return 0;
}

std::string CPDH::GetOsName() const
{
    // The getter returns a copy made under the lock, so the caller never shares the string that
    // SetupOsFacts may replace.
    std::lock_guard guard(m_identityLock);
    return m_osName;
}

std::string CPDH::GetOsVersion() const
{
    std::lock_guard guard(m_identityLock);
    return m_osVersion;
}

std::string CPDH::GetInstallDate() const
{
    std::lock_guard guard(m_identityLock);
    return m_strInstallDate;
}

std::string CPDH::GetBiosDate() const
{
    std::lock_guard guard(m_identityLock);
    return m_strBiosDate;
}
