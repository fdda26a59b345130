#pragma once

// The application-log writer: every entry that a host's diagnostic log
// accepts is queued here (it is the process's IAppLogSink) and written as a
// row of TV_APPLOG in the data source of the Logging settings (LoggingType,
// LoggingDsn, LoggingDisconnect), read each time they are used.

#include "dblog/logwriter.h"
#include "engine/activitylog.h"
#include "engine/types.h"

#include <cstdint>
#include <string>
#include <string_view>

struct AppLogEntry {
    std::int64_t tTime = 0; // seconds since 1970, taken when queued
    std::string strHostName;
    std::string strHostAddress;
    LogLevel nLevel = LOG_ERROR;
    std::string strMessage;
};

class CApplicationLogWriter final : public CLogWriter<AppLogEntry>, public IAppLogSink {
public:
    CApplicationLogWriter() = default;
    ~CApplicationLogWriter() override;

    // Queues the entry stamped with the current time; nothing when logging
    // is disabled or the writer does not run. Any thread. Always 0.
    int QueueEntry(const std::string& hostName, const std::string& hostAddress, LogLevel level,
                   const std::string& message);
    // As above with a given time (seconds since 1970).
    int QueueEntry(std::int64_t tTime, const std::string& hostName, const std::string& hostAddress,
                   LogLevel level, const std::string& message);

    // IAppLogSink: QueueEntry.
    void AddEntry(const std::string& hostName, const std::string& hostAddress, LogLevel level,
                  const std::string& message) override;

    // The row's texts as stored: a host name that is a dotted IPv4 address
    // moves to the address and leaves the name empty; an address that is
    // not a dotted IPv4 address is stored empty; every text is cut to its
    // column's length.
    static void StoredIdentity(const AppLogEntry& entry, std::string& hostName,
                               std::string& hostAddress);

protected:
    LogWriterSettings ReadSettings() const override;
    const char* InsertPrefix() const override;
    int ColumnCount() const override { return 5; }
    void BindEntry(platform::COdbcStatement& insert, const AppLogEntry& entry, int nFirst) override;
    const char* LogName() const override { return "application log"; }
    LogTable Table() const override { return LT_APPLOG; }
};

// --- helpers shared by both writers ---

// Local time as "%Y-%m-%d %H:%M:%S", the form every database is sent.
std::string FormatLogTime(std::int64_t tTime);
// Four decimal parts of 0 to 255 separated by dots, nothing else.
bool IsDottedIPv4(const std::string& text);
// A dotted IPv4 address or an IPv6 address (no brackets, no zone).
bool IsIpAddress(const std::string& text);
// The first nMaxChars characters of a UTF-8 text (never cut inside one).
std::string_view CutToChars(std::string_view text, std::size_t nMaxChars);

// Column lengths of both tables, in characters.
inline constexpr std::size_t kHostNameChars = 255;
inline constexpr std::size_t kHostAddressChars = kLogWriterAddressChars;
inline constexpr std::size_t kMessageChars = 255;
