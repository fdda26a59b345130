#pragma once

// The program's two database log writers and the calls the application makes
// on them at start-up, after a settings change, once a second and at
// shutdown. Call these from the main thread.

#include <chrono>
#include <vector>

class CHost;
class CApplicationLogWriter;
class CReportLogWriter;

// Reads the settings, installs the application-log writer as the host logs'
// sink and starts both writer threads.
void StartLogWriters();

// After the settings changed: each writer re-reads its settings at once
// (disabling discards its queue, a new data source closes the old one).
void ApplyLogSettings();

// Once a second: when a report is due, queues one report row per host whose
// collector holds values, in list order.
void ReportTick(const std::vector<CHost*>& hosts);

// Removes the sink, then gives both writers together up to `drain` to write
// what is queued and ends their threads. Rows still queued then are lost.
void StopLogWriters(std::chrono::milliseconds drain = std::chrono::seconds(5));

// The process's writers.
CApplicationLogWriter& ApplicationLogWriter();
CReportLogWriter& ReportLogWriter();
