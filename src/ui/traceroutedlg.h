#pragma once

// CTraceRouteDlg (dialog 170, "Trace Route [<address>]"): the hops to a
// host with their names, addresses and minimum, average and maximum round-
// trip times. Opening starts a trace (30 hops, 1000 ms, 3 probes per hop);
// "Refresh" stops it and starts a fresh one; closing stops it. Placement
// and column widths are kept under Settings\Trace Route.
//
// The trace threads report through queued calls into this window, tagged
// with the trace's generation so a stopped trace's late reports are
// dropped; the window then copies the hop list under the trace's lock. A
// stopped trace is kept until its threads have ended (checked every 250 ms)
// and deleted then, so Refresh never waits; the window's destructor joins
// whatever still runs (its waits notice the stop within 100 ms).

#include "platform/icmp/traceroute.h"
#include "ui/mydialog.h"

#include <QTimer>

#include <memory>
#include <string>
#include <vector>

namespace ui {

class CSortListCtrl;

class CTraceRouteDlg : public CMyDialog {
    Q_OBJECT
public:
    CTraceRouteDlg(const std::string& address, QWidget* parent = nullptr,
                   const platform::CIcmpEcho& echo = platform::IcmpEcho(),
                   const platform::TraceOptions& options = {});
    ~CTraceRouteDlg() override;

    void OnRefresh();
    // The current trace has ended and its names are resolved.
    bool IsTraceDone() const;
    // Stopped traces whose threads still run.
    std::size_t RetiredCount() const { return m_aRetired.size(); }
    CSortListCtrl& List() { return *m_pList; }

private:
    void StartTrace();
    void OnTraceEvent(unsigned generation, unsigned event);
    void Rebuild();
    void DeleteEndedTraces();

    std::string m_strAddress;
    const platform::CIcmpEcho& m_echo;
    platform::TraceOptions m_options;
    CSortListCtrl* m_pList = nullptr;
    std::unique_ptr<platform::CTraceRoute> m_pTrace;
    std::vector<std::unique_ptr<platform::CTraceRoute>> m_aRetired;
    unsigned m_nGeneration = 0;
    QTimer m_reapTimer;
};

} // namespace ui
