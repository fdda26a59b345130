// The main window's once-a-second refresh with many hosts, on the GUI thread
// and the offscreen platform: N hosts served by the tests' scripted counter
// provider, all connected, the first one selected (detail panel, processes)
// and a chart window of its processors' load open.
//
//   bench_gui [--hosts N] [--seconds S]
//
// Every event the GUI thread handles is timed (QElapsedTimer around
// QApplication::notify, outermost calls only) and put into one of three
// kinds: the tick (the refresh timer's event: host list, detail panel,
// processes, open charts), painting (the update requests that follow it) and
// the rest (host status messages, layout). After every host has its first
// values, S seconds are measured; one line per kind gives the mean, median
// and largest figure per second in milliseconds, then the process's
// resident memory and the history's bytes.

#include "alerts/host.h"
#include "app/appcore.h"
#include "engine/collectorsettings.h"
#include "persist/session.h"
#include "support/scriptedprompt.h"
#include "support/scriptedprovider.h"
#include "ui/chartwindow.h"
#include "ui/mainwindow.h"
#include "ui/sortlist.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Second {
    double tick = 0;
    double paint = 0;
    double other = 0;
};

class CTimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (m_nDepth > 0) {
            ++m_nDepth;
            const bool result = QApplication::notify(receiver, event);
            --m_nDepth;
            return result;
        }
        // Before the event: a single-shot timer is gone after it.
        const auto* qtimer = qobject_cast<QTimer*>(receiver);
        const bool refresh = event->type() == QEvent::Timer && qtimer != nullptr &&
                             qtimer->interval() == 1000 && !qtimer->isSingleShot();
        const QEvent::Type type = event->type();
        const char* className = receiver->metaObject()->className();
        QElapsedTimer timer;
        timer.start();
        ++m_nDepth;
        const bool result = QApplication::notify(receiver, event);
        --m_nDepth;
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (!m_bMeasuring)
            return result;
        // The refresh timer: a repeating QTimer of one second.
        if (refresh) {
            m_seconds.push_back({});
            m_seconds.back().tick += ms;
        } else if (!m_seconds.empty()) {
            if (type == QEvent::UpdateRequest || type == QEvent::Paint)
                m_seconds.back().paint += ms;
            else
                m_seconds.back().other += ms;
            if (ms > m_fSlowest) {
                m_fSlowest = ms;
                m_strSlowest = std::string(className) + " event " + std::to_string(type);
            }
        }
        return result;
    }

    bool m_bMeasuring = false;
    double m_fSlowest = 0; // the slowest single event after the first tick
    std::string m_strSlowest;
    std::vector<Second> m_seconds;

private:
    int m_nDepth = 0;
};

long StatusKb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

void Report(const char* kind, std::vector<double> values)
{
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (const double v : values)
        sum += v;
    std::printf("%-6s mean_ms=%.2f median_ms=%.2f max_ms=%.2f seconds=%zu\n", kind,
                sum / static_cast<double>(values.size()), values[values.size() / 2], values.back(),
                values.size());
}

} // namespace

int main(int argc, char** argv)
{
    int hosts = 1000;
    int seconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--hosts") == 0)
            hosts = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atoi(argv[i + 1]);
    }
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "talvane-bench-gui-XXXXXX").string();
    const fs::path root = mkdtemp(pattern.data());
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    int result = 0;
    {
        CTimedApplication app(argc, argv);
        CScriptedPrompt prompt;
        CScriptedCounters script;
        script.AddStandardHost();
        script.SetCollectionsPerStep(2);
        script.SetValues("\\Memory\\Committed Bytes", {1ull << 30, 3ull << 30});
        script.SetValues("\\Processor(0)\\% Processor Time", {30, 60, 10});
        script.SetValues("\\Processor(1)\\% Processor Time", {44, 20});
        SetCollectorSettings(CollectorSettings{});
        CAppCore core;
        ui::CTalvaneDlg window(core);
        window.Initialise({});
        window.resize(1200, 700);
        window.show();

        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < hosts; ++i) {
            CHost host;
            host.Setup("127." + std::to_string(1 + i / 62500) + "." +
                           std::to_string(i / 250 % 250) + "." + std::to_string(1 + i % 250),
                       "", "", false);
            host.m_notification.m_bVisual = false;
            core.Session().AddHost(host);
            core.Session().GetHost(core.Session().GetHostCount() - 1)->Connect();
        }
        window.PostRebuild();
        std::printf("start  hosts=%d connect_ms=%lld\n", hosts, clock.elapsed());

        bool selected = false;
        std::size_t history = 0;
        long rss = 0;
        QTimer poll;
        poll.setInterval(200);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!selected) {
                for (const CHost* host : core.Session().GetHosts())
                    if (!host->IsDataAvailable())
                        return;
                std::printf("data   all_hosts_ms=%lld\n", clock.elapsed());
                window.HostList().SelectRows({0});
                window.ApplySelection();
                if (window.OpenChart(CT_LOAD) == nullptr)
                    std::printf("no chart window\n");
                selected = true;
                app.m_bMeasuring = true;
                QTimer::singleShot(seconds * 1000 + 500, &app, [&] {
                    // Before quitting: the window's shutdown empties the session.
                    for (const CHost* host : core.Session().GetHosts())
                        history += host->GetHistory().GetMemoryBytes();
                    rss = StatusKb("VmRSS:");
                    QApplication::quit();
                });
            }
        });
        poll.start();
        QTimer::singleShot(120000, &app, [&] {
            if (!selected) {
                std::printf("not every host had data after 120 s\n");
                result = 1;
                QApplication::quit();
            }
        });
        QApplication::exec();
        poll.stop();

        // The first second after the selection fills the process list.
        std::vector<Second> measured = app.m_seconds;
        if (measured.size() > 1)
            measured.erase(measured.begin());
        std::vector<double> tick, paint, other, total;
        for (const Second& s : measured) {
            tick.push_back(s.tick);
            paint.push_back(s.paint);
            other.push_back(s.other);
            total.push_back(s.tick + s.paint + s.other);
        }
        Report("tick", tick);
        Report("paint", paint);
        Report("other", other);
        Report("busy", total);
        std::printf("slowest event_ms=%.2f %s\n", app.m_fSlowest, app.m_strSlowest.c_str());
        std::printf("memory rss_kb=%ld hwm_kb=%ld history_bytes=%zu history_per_host=%zu\n", rss,
                    StatusKb("VmHWM:"), history,
                    history / static_cast<std::size_t>(std::max(hosts, 1)));
        std::fflush(stdout);
        if (!window.Shutdown())
            std::printf("shutdown refused\n");
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return result;
}
