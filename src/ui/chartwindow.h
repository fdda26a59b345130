#pragma once

// CChartWindow: one value of one host over time, opened by a double-click on
// the value or its sparkline in the main window's detail panel. Every
// instance of the value's resource (the aggregate first) is a series, all
// overlaid or one per row; the range is the last 15 minutes, hour or 24
// hours, from the host's 1-second samples where they reach back far enough
// and from its 1-minute min/avg/max otherwise. The thresholds of the host's
// triggers on this value are lines, their firings (from the host's log) marks.
// Export as PNG or CSV (time, one column per instance, unknown as empty).
//
// The main window refreshes it once a second (Refresh). It reads the host
// only there, after finding it still in the session: a host that has left
// the session closes the window, one without data shows "No data".
//
// GUI thread only.

#include "engine/types.h"
#include "ui/chartview.h"
#include "ui/mydialog.h"

#include <QString>

#include <cstdint>
#include <string>

class CHost;
class CSession;
class QCheckBox;
class QComboBox;
class QLabel;

namespace ui {

class CChartWindow : public CMyDialog {
    Q_OBJECT
public:
    enum Range { R_15_MINUTES, R_1_HOUR, R_24_HOURS };

    CChartWindow(CSession& session, const CHost& host, CounterType counter,
                 QWidget* parent = nullptr);
    // Keeps the window's placement for the next one.
    ~CChartWindow() override;

    // Reads the host's history again; closes the window when the host has
    // left the session.
    void Refresh();

    const CHost* Host() const { return m_pHost; }
    CounterType Counter() const { return m_nCounter; }
    CChartView& View() { return *m_pView; }
    void SetRange(Range range);
    Range GetRange() const { return m_nRange; }
    void SetOverlay(bool overlay);
    // Back to the whole range, following the newest values.
    void ResetSpan();

    // The visible span's values: "Time" and one column per series, a row per
    // time any series has a point at, unknown values empty. Minutes give
    // their averages.
    QString CsvText() const;
    bool ExportCsv(const QString& path) const;
    bool ExportPng(const QString& path);
    // The File dialogs, then the export.
    void OnExportCsv();
    void OnExportPng();

    // The title of a value ("Load", "Free", ...).
    static QString CounterTitle(CounterType counter);

private:
    bool HostInSession() const;
    void Fetch();
    void OnSpanChanged(std::int64_t from, std::int64_t to);
    std::int64_t RangeSeconds() const;

    CSession& m_session;
    const CHost* m_pHost;
    const std::string m_strHostName;
    const CounterType m_nCounter;
    Range m_nRange = R_15_MINUTES;
    bool m_bFollow = true; // the span is the whole range up to now
    std::int64_t m_tFrom = 0;
    std::int64_t m_tTo = 0;

    CChartView* m_pView = nullptr;
    QComboBox* m_pRange = nullptr;
    QCheckBox* m_pRows = nullptr;
    QCheckBox* m_pBands = nullptr;
    QLabel* m_pStatus = nullptr;
};

} // namespace ui
