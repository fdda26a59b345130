// The Report Log window over a large table: time until the first rows are on
// screen, time until all rows are, and the memory the rows take. Runs the
// real window on the offscreen platform against a data source that
// bench/logview/run.sh fills; prints one line of figures. Then selects one
// row and times the chart of its host (gathering the host's rows from the
// model, reducing them to the chart's points, one paint).
//
//   bench_logview --dsn DSN [--repeat N]

#include "dblog/logquery.h"
#include "persist/appsettings.h"
#include "ui/logchart.h"
#include "ui/logrowmodel.h"
#include "ui/logviewerdlg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
long long StatusBytes(const char* pszField)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(pszField) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::atoll(line.c_str() + prefix.size()) * 1024;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string strDsn;
    int nRepeat = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dsn") == 0)
            strDsn = argv[i + 1];
        else if (std::strcmp(argv[i], "--repeat") == 0)
            nRepeat = std::atoi(argv[i + 1]);
    }
    if (strDsn.empty()) {
        std::fprintf(stderr, "usage: bench_logview --dsn DSN [--repeat N]\n");
        return 2;
    }
    char dir[] = "/tmp/talvane-logview-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    setenv("XDG_CONFIG_HOME", dir, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    AppSettingsData settings;
    settings.m_nReportType = 1;
    settings.m_strReportDsn = strDsn;
    AppSettings().Set(settings);

    for (int run = 0; run < nRepeat; ++run) {
        ui::CLogViewerDlg dialog(LT_REPORTLOG);
        dialog.show();
        QCoreApplication::processEvents();
        const long long nRssBefore = StatusBytes("VmRSS");
        QElapsedTimer timer;
        timer.start();
        if (!dialog.StartUp())
            return 1;
        qint64 nFirst = -1;
        while (dialog.IsBusy()) {
            // Sleeps until the worker hands something over, as the window's
            // own event loop does.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (nFirst < 0 && dialog.Model().rowCount() > 0) {
                // Painted: the list has drawn the rows it got.
                dialog.List().viewport()->repaint();
                nFirst = timer.elapsed();
            }
        }
        const qint64 nAll = timer.elapsed();
        const long long nPeak = StatusBytes("VmHWM") - nRssBefore;
        const auto nRows = static_cast<long long>(dialog.Model().RowCount());
        std::printf("%s: rows %lld, first rows on screen %lld ms, all rows %lld ms, peak memory "
                    "+%lld KB (%lld bytes per row), model %lld bytes per row\n",
                    strDsn.c_str(), nRows, nFirst, nAll, nPeak / 1024, nRows ? nPeak / nRows : 0,
                    nRows ? static_cast<long long>(dialog.Model().MemoryBytes()) / nRows : 0);
        // Sorting by time as the query's end does (rows already in time
        // order), and the other way round.
        timer.restart();
        dialog.Model().sort(0, Qt::AscendingOrder);
        const long long nSorted = timer.restart();
        dialog.Model().sort(0, Qt::DescendingOrder);
        const long long nReversed = timer.elapsed();
        std::printf("  sort by time: %lld ms in order, %lld ms reversed\n", nSorted, nReversed);
        if (nRows != 0) {
            timer.restart();
            dialog.List().selectionModel()->select(dialog.Model().index(0, 0),
                                                   QItemSelectionModel::ClearAndSelect |
                                                       QItemSelectionModel::Rows);
            dialog.Chart()->repaint();
            const long long nChart = timer.elapsed();
            std::printf("  chart of one host: %zu points, %lld ms\n",
                        dialog.Chart()->Points().size(), nChart);
        }
        std::fflush(stdout);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
