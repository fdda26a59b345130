#include "dblog/logwriters.h"

#include "dblog/applogwriter.h"
#include "dblog/reportwriter.h"

#include <ctime>
#include <thread>

namespace {

// A program that ends without StopLogWriters must not leave the host logs
// pointing at a destroyed writer.
struct AppLogWriterHolder {
    CApplicationLogWriter writer;
    ~AppLogWriterHolder() { SetAppLogSink(nullptr); }
};

} // namespace

CApplicationLogWriter& ApplicationLogWriter()
{
    static AppLogWriterHolder holder;
    return holder.writer;
}

CReportLogWriter& ReportLogWriter()
{
    static CReportLogWriter writer;
    return writer;
}

void StartLogWriters()
{
    ApplicationLogWriter().Start();
    ReportLogWriter().Start();
    SetAppLogSink(&ApplicationLogWriter());
}

void ApplyLogSettings()
{
    ApplicationLogWriter().SettingsChanged();
    ReportLogWriter().SettingsChanged();
}

void ReportTick(const std::vector<CHost*>& hosts)
{
    ReportLogWriter().ProduceReport(hosts, std::int64_t{std::time(nullptr)});
}

void StopLogWriters(std::chrono::milliseconds drain)
{
    SetAppLogSink(nullptr);
    // Both drain at the same time, so the program waits `drain` at most.
    std::thread report([drain] { ReportLogWriter().Stop(drain); });
    ApplicationLogWriter().Stop(drain);
    report.join();
}
