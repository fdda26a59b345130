/*
 * Provides helpers for both log writers (local time text, IP address tests and UTF-8 cutting) and
 * the application-log writer's parts: queueing entries while logging is enabled, and filling the
 * five INSERT parameters of one TV_APPLOG row from an entry.
 */
#include "dblog/applogwriter.h"

#include "persist/appsettings.h"

#include <arpa/inet.h>
#include <ctime>

std::string FormatLogTime(std::int64_t tTime)
{
    const std::time_t t = tTime;
    std::tm local{};
    // A time that localtime_r cannot convert is stored as the start of 1970.
    if (localtime_r(&t, &local) == nullptr)
        return "1970-01-01 00:00:00";
    char buffer[32] = {};
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

bool IsDottedIPv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIpAddress(const std::string& text)
{
    in6_addr address{};
    return IsDottedIPv4(text) || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Counts lead bytes and cuts before the lead byte of character nMaxChars+1. With nMaxChars 2, "aé
// b" gives "aé", three bytes, since é takes two.
std::string_view CutToChars(std::string_view text, std::size_t nMaxChars)
{
    std::size_t nChars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte but a continuation byte starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (nChars == nMaxChars)
                return text.substr(0, i);
            ++nChars;
        }
    }
    return text;
}

CApplicationLogWriter::~CApplicationLogWriter()
{
    Shutdown();
}

int CApplicationLogWriter::QueueEntry(const std::string& hostName, const std::string& hostAddress,
                                      LogLevel level, const std::string& message)
{
    if (!IsEnabled())
        return 0;
    // The time is taken here, when the entry is queued, not when the row is written.
    return QueueEntry(std::int64_t{std::time(nullptr)}, hostName, hostAddress, level, message);
}

int CApplicationLogWriter::QueueEntry(std::int64_t tTime, const std::string& hostName,
                                      const std::string& hostAddress, LogLevel level,
                                      const std::string& message)
{
    if (IsEnabled())
        Enqueue(AppLogEntry{tTime, hostName, hostAddress, level, message});
    return 0;
}

void CApplicationLogWriter::AddEntry(const std::string& hostName, const std::string& hostAddress,
                                     LogLevel level, const std::string& message)
{
    QueueEntry(hostName, hostAddress, level, message);
}

void CApplicationLogWriter::StoredIdentity(const AppLogEntry& entry, std::string& hostName,
                                           std::string& hostAddress)
{
    // A name that is an IPv4 or IPv6 address becomes the address and leaves the name empty.
    // Otherwise the name is cut to 255 characters, and an address that is not an IP address is
    // dropped.
    if (IsIpAddress(entry.strHostName)) {
        hostAddress = entry.strHostName;
        hostName.clear();
    } else {
        hostName = CutToChars(entry.strHostName, kHostNameChars);
        hostAddress = IsIpAddress(entry.strHostAddress) ? entry.strHostAddress : std::string();
    }
}

LogWriterSettings CApplicationLogWriter::ReadSettings() const
{
    const AppSettingsData data = AppSettings().Get();
    return MakeLogWriterSettings(data.m_nLoggingType, data.m_strLoggingDsn,
                                 data.m_nLoggingDisconnect);
}

const char* CApplicationLogWriter::InsertPrefix() const
{
    return "INSERT INTO TV_APPLOG(APP_ADDTIME, APP_HOSTNAME, APP_HOSTADDRESS, APP_TYPE, "
           "APP_MESSAGE) VALUES";
}

// nFirst is the first of this entry's five parameter numbers, so several entries can share one
// INSERT; the parameter order follows the column list of InsertPrefix.
void CApplicationLogWriter::BindEntry(platform::COdbcStatement& insert, const AppLogEntry& entry,
                                      int nFirst)
{
    std::string strName;
    std::string strAddress;
    StoredIdentity(entry, strName, strAddress);
    // The address is fitted against the name, or against the address itself when the name is
    // empty.
    strAddress = FitAddress(strName.empty() ? strAddress : strName, strAddress);
    // Times go as text: SQLite would store a bound timestamp with fractions
    // that no later BETWEEN on the text matches.
    insert.SetText(nFirst, FormatLogTime(entry.tTime));
    insert.SetText(nFirst + 1, strName);
    insert.SetText(nFirst + 2, strAddress);
    insert.SetInt32(nFirst + 3, static_cast<std::int32_t>(entry.nLevel));
    insert.SetText(nFirst + 4, CutToChars(entry.strMessage, kMessageChars));
}
