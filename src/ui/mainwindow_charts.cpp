// The main window's chart windows: opened from the detail panel, refreshed
// with the window's once-a-second refresh.

#include "alerts/host.h"
#include "app/appcore.h"
#include "persist/session.h"
#include "ui/chartwindow.h"
#include "ui/mainwindow.h"

#include <algorithm>

namespace ui {

CChartWindow* CTalvaneDlg::OpenChart(CounterType counter)
{
    // No chart opens without a selected host whose data is available. A nullptr return tells the
    // caller that nothing was shown.
    const CHost* host = SelectedHost();
    if (host == nullptr || !host->IsDataAvailable())
        return nullptr;
    // A visible chart for the same host and counter is brought to the front instead of opening a
    // second one.
    for (CChartWindow* chart : Charts()) {
        if (chart->Host() == host && chart->Counter() == counter) {
            chart->showNormal();
            chart->raise();
            chart->activateWindow();
            return chart;
        }
    }
    auto* chart = new CChartWindow(m_core.Session(), *host, counter, this);
    // Closing deletes the window. The QPointer kept in m_charts then turns null, and RefreshCharts
    // drops it.
    chart->setAttribute(Qt::WA_DeleteOnClose);
    m_charts.emplace_back(chart);
    chart->show();
    return chart;
}

std::vector<CChartWindow*> CTalvaneDlg::Charts() const
{
    std::vector<CChartWindow*> charts;
    // Skips charts that are already deleted and hidden ones, so callers get only live, showing
    // windows.
    for (const QPointer<CChartWindow>& chart : m_charts)
        if (!chart.isNull() && chart->isVisible())
            charts.push_back(chart.data());
    return charts;
}

void CTalvaneDlg::RefreshCharts()
{
    std::erase_if(m_charts, [](const QPointer<CChartWindow>& chart) { return chart.isNull(); });
    for (CChartWindow* chart : Charts())
        chart->Refresh();
}

} // namespace ui
