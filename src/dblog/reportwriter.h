#pragma once

// The report-log writer: at the ReportInterval, one row per connected host
// in TV_REPORTLOG with the host's twelve main values of that moment, written
// to the data source of the Report settings (ReportType, ReportDsn,
// ReportDisconnect, ReportInterval).

#include "dblog/logrowsets.h"
#include "dblog/logwriter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class CHost;

struct ReportLogEntry {
    std::int64_t tTime = 0; // seconds since 1970, taken when queued
    std::string strHostName;
    std::string strHostAddress;
    // REP_CPULOAD, REP_CPUTHREADS, REP_CPUPROCESSES, REP_DISKREAD,
    // REP_DISKWRITE, REP_DISKFREE, REP_MEMUSED, REP_MEMPAGES,
    // REP_MEMPAGEFILE, REP_NETSEND, REP_NETRECEIVE, REP_NETLINK.
    // counters::kUnknownValue (the host's source has no value) is written as
    // NULL.
    std::array<std::uint64_t, kReportValueCount> anValues{};
};

class CReportLogWriter final : public CLogWriter<ReportLogEntry> {
public:
    CReportLogWriter() = default;
    ~CReportLogWriter() override;

    // Whether tNow is at least ReportInterval seconds after the last queued
    // row.
    bool IsReportDue(std::int64_t tNow) const;
    // Queues a row stamped tNow and makes tNow the last-row time; nothing
    // when the report log is disabled or the writer does not run. Always 0.
    int QueueRow(std::int64_t tNow, const std::string& hostName, const std::string& hostAddress,
                 const std::array<std::uint64_t, kReportValueCount>& values);
    // When a report is due: one row per host whose collector holds values,
    // in list order. Returns the rows queued.
    int ProduceReport(const std::vector<CHost*>& hosts, std::int64_t tNow);

    // The twelve values of a host as its record keeps them now
    // (counters::kUnknownValue where unknown).
    static std::array<std::uint64_t, kReportValueCount> HostReportValues(const CHost& host);

    std::int64_t GetLastRowTime() const { return m_tLastRow.load(); }

protected:
    LogWriterSettings ReadSettings() const override;
    const char* InsertPrefix() const override;
    int ColumnCount() const override { return 3 + kReportValueCount; }
    void BindEntry(platform::COdbcStatement& insert, const ReportLogEntry& entry,
                   int nFirst) override;
    const char* LogName() const override { return "report log"; }
    LogTable Table() const override { return LT_REPORTLOG; }

private:
    std::atomic<std::int64_t> m_tLastRow{0};
};
