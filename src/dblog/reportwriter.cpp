/*
 * Builds and queues TV_REPORTLOG rows and binds them to the insert statement that the CLogWriter
 * base prepares. ProduceReport runs when a report is due and calls QueueRow once per host that has
 * data, passing the host's values from HostReportValues. QueueRow stores the row time in
 * m_tLastRow, which IsReportDue compares against the interval. BindEntry fills the 15 parameters
 * named in InsertPrefix, and unknown values become NULL.
 */
#include "dblog/reportwriter.h"

#include "alerts/host.h"
#include "dblog/applogwriter.h"
#include "persist/appsettings.h"
#include "platform/counters/counters.h"

CReportLogWriter::~CReportLogWriter()
{
    // Shutdown runs here, while the object is still a CReportLogWriter, so the overrides below are
    // still dispatched to; once the base destructor starts they no longer are.
    Shutdown();
}

bool CReportLogWriter::IsReportDue(std::int64_t tNow) const
{
    const std::uint32_t nInterval = AppSettings().Get().m_nReportInterval;
    // m_tLastRow starts at 0, so the first tick is always due. With interval 60 and the last row
    // at 1000, tNow 1059 gives 59 and is not due, while 1060 is due.
    return tNow - m_tLastRow.load() >= static_cast<std::int64_t>(nInterval);
}

int CReportLogWriter::QueueRow(std::int64_t tNow, const std::string& hostName,
                               const std::string& hostAddress,
                               const std::array<std::uint64_t, kReportValueCount>& values)
{
    if (!IsEnabled())
        return 0;
    // The time is set before Enqueue and once per row, so every row of one report carries the same
    // tNow.
    m_tLastRow = tNow;
    Enqueue(ReportLogEntry{tNow, hostName, hostAddress, values});
    return 0;
}

std::array<std::uint64_t, kReportValueCount> CReportLogWriter::HostReportValues(const CHost& host)
{
    // The shared_ptr keeps this round alive while its fields are read, even if the host installs a
    // newer one meanwhile.
    const std::shared_ptr<const CRoundSnapshot> round = host.GetSnapshot();
    const CRoundSnapshot& v = *round;
    // The aggregate at position 0; 0 for a list that is empty.
    const auto total = [](const std::vector<std::uint64_t>& values) {
        return values.empty() ? std::uint64_t{0} : values[0];
    };
    // The order must match the REP_ columns in InsertPrefix and in ReportLogEntry::anValues.
    return {
        total(v.m_aCpuLoad),   v.m_nThreads,           v.m_nProcesses,         total(v.m_aDiskRead),
        total(v.m_aDiskWrite), total(v.m_aDiskFreeMB), v.m_nMemUsed,           v.m_nPagesPerSec,
        v.m_nPagefile,         total(v.m_aNetSend),    total(v.m_aNetReceive), total(v.m_aNetLink),
    };
}

int CReportLogWriter::ProduceReport(const std::vector<CHost*>& hosts, std::int64_t tNow)
{
    // The interval is checked before any host is looked at, so a tick that is not due queues
    // nothing.
    if (!IsEnabled() || !IsReportDue(tNow))
        return 0;
    int nRows = 0;
    for (const CHost* pHost : hosts) {
        // Null pointers and hosts without data are skipped. If every host is skipped, m_tLastRow
        // stays unchanged and the report is due again on the next tick.
        if (pHost == nullptr || !pHost->IsDataAvailable())
            continue;
        QueueRow(tNow, pHost->GetHostName(), pHost->GetAddress(), HostReportValues(*pHost));
        ++nRows;
    }
    return nRows;
}

LogWriterSettings CReportLogWriter::ReadSettings() const
{
    const AppSettingsData data = AppSettings().Get();
    return MakeLogWriterSettings(data.m_nReportType, data.m_strReportDsn, data.m_nReportDisconnect);
}

const char* CReportLogWriter::InsertPrefix() const
{
    return "INSERT INTO TV_REPORTLOG(REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, REP_CPULOAD, "
           "REP_CPUTHREADS, REP_CPUPROCESSES, REP_DISKREAD, REP_DISKWRITE, REP_DISKFREE, "
           "REP_MEMUSED, REP_MEMPAGES, REP_MEMPAGEFILE, REP_NETSEND, REP_NETRECEIVE, REP_NETLINK) "
           "VALUES";
}

void CReportLogWriter::BindEntry(platform::COdbcStatement& insert, const ReportLogEntry& entry,
                                 int nFirst)
{
    // Parameters are relative to nFirst: time, name, address, then the twelve values. With nFirst
    // 1, the values occupy 4 to 15, which matches ColumnCount 15.
    insert.SetText(nFirst, FormatLogTime(entry.tTime));
    insert.SetText(nFirst + 1, CutToChars(entry.strHostName, kHostNameChars));
    insert.SetText(nFirst + 2, FitAddress(entry.strHostName, entry.strHostAddress));
    for (int i = 0; i < kReportValueCount; ++i) {
        const std::uint64_t nValue = entry.anValues[static_cast<std::size_t>(i)];
        // A value the host's source does not have is NULL, never 0.
        if (counters::IsUnknownValue(nValue))
            insert.SetNull(nFirst + 3 + i);
        else
            insert.SetUInt64(nFirst + 3 + i, nValue);
    }
}
