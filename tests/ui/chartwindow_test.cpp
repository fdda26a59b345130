// The chart window on the offscreen platform with a host on the scripted
// counter provider: opened by a double-click in the detail panel, one series
// per instance with gaps for unknown values, the cursor's reading, one row per
// instance, the threshold and firing of a bound trigger, CSV and PNG export,
// and a host that disconnects and then leaves the session while it is open.
// Besides: the main window shrinking below its design size with a scrolling
// detail panel, custom painting in light and dark palettes, and the message
// boxes' SVG icons.

#include "alerts/host.h"
#include "alerts/trigger.h"
#include "alerts/triggerstate.h"
#include "app/appcore.h"
#include "engine/activitylog.h"
#include "engine/collectorsettings.h"
#include "persist/session.h"
#include "support/pdhtestaccess.h"
#include "support/scriptedprompt.h"
#include "support/scriptedprovider.h"
#include "ui/chartwindow.h"
#include "ui/guiprompt.h"
#include "ui/logchart.h"
#include "ui/mainwindow.h"
#include "ui/messageicons.h"
#include "ui/sortlist.h"
#include "ui/sparkline.h"
#include "uitestmain.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <ctime>

using ui::CChartView;
using ui::CChartWindow;
using ui::CTalvaneDlg;

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t U = counters::kUnknownValue;

class ChartWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetCollectorSettings(CollectorSettings{});
        script.AddStandardHost();
        script.SetCollectionsPerStep(2);
        // Processor 0: 20 %, unknown, then 40 %; processor 1 always 95 %.
        script.SetValues("\\Processor(0)\\% Processor Time", {20, U, 40});
        script.SetValues("\\Processor(1)\\% Processor Time", {95});
        script.SetValues("\\Memory\\Committed Bytes", {kGiB, U, 3 * kGiB, 2 * kGiB});
        window = std::make_unique<CTalvaneDlg>(core);
        window->Initialise({});
        window->resize(1200, 640);
        window->show();
    }

    void TearDown() override
    {
        EXPECT_TRUE(window->Shutdown());
        window.reset();
    }

    // Adds the host (with `trigger` bound, if any), connects it, waits for
    // `rounds` rounds and selects it.
    CHost& AddHost(const CRule* rule = nullptr, std::int32_t index = 0, std::uint32_t rounds = 4)
    {
        CHost host;
        host.Setup("127.0.0.1", "", "", false);
        host.m_notification.m_bVisual = false;
        if (rule != nullptr) {
            core.Session().GetRules().Add(*rule);
            host.AddTrigger(rule->m_nResourceType, index, rule->m_strId);
            host.m_bTriggersActive = 1;
        }
        core.Session().AddHost(host);
        CHost& added = *core.Session().GetHost(core.Session().GetHostCount() - 1);
        added.Connect();
        window->PostRebuild();
        PumpPosted();
        EXPECT_TRUE(PumpUntil([&] {
            return added.IsDataAvailable() && added.GetSnapshot()->m_nSampleCount >= rounds;
        }));
        window->HostList().SelectRows({0});
        window->ApplySelection();
        PumpPosted();
        window->Refresh();
        return added;
    }

    static void DoubleClick(QWidget* widget)
    {
        const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
        QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QMouseEvent twice(QEvent::MouseButtonDblClick, at, widget->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
        QApplication::sendEvent(widget, &twice);
        QApplication::sendEvent(widget, &release);
    }

    static void MoveMouse(QWidget* widget, double x, double y)
    {
        const QPointF at(x, y);
        QMouseEvent move(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(widget, &move);
    }

    CScriptedPrompt prompt;
    CScriptedCounters script;
    CAppCore core;
    std::unique_ptr<CTalvaneDlg> window;
};

TEST_F(ChartWindowTest, OpensOnDoubleClickReadsExportsAndSurvivesTheHostLeaving)
{
    CHost& host = AddHost();
    ASSERT_TRUE(window->Charts().empty());
    // The value and its sparkline both open the chart; the second time the
    // open window is raised, not a second one made.
    DoubleClick(window->findChild<ui::CSparkline*>(QStringLiteral("spark1020")));
    ASSERT_EQ(window->Charts().size(), 1U);
    DoubleClick(window->findChild<QLabel*>(QStringLiteral("ctrl1020")));
    ASSERT_EQ(window->Charts().size(), 1U);
    CChartWindow& load = *window->Charts().front();
    EXPECT_EQ(load.Counter(), CT_LOAD);
    EXPECT_EQ(load.windowTitle().toStdString(), host.GetHostName() + " - Load");
    PumpPosted();

    CChartView& view = load.View();
    const std::vector<std::string> names = host.GetCPUNames();
    ASSERT_EQ(names.size(), 3U);
    ASSERT_EQ(view.GetSeries().size(), 3U);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(view.GetSeries()[i].name.toStdString(), names[i]);
    EXPECT_EQ(view.Step(), 1);
    EXPECT_EQ(view.TimeTo() - view.TimeFrom(), 15 * 60);

    // Processor 0 (series 1): 20 %, a gap, then 40 %; processor 1 unbroken.
    const std::vector<CChartView::Point>& points = view.GetSeries()[1].points;
    ASSERT_GE(points.size(), 3U);
    EXPECT_EQ(points[0].avg, 20);
    EXPECT_FALSE(points[1].Known());
    EXPECT_EQ(points.back().avg, 40);
    ASSERT_EQ(view.Segments(1).size(), 2U);
    EXPECT_EQ(view.Segments(1)[0].size(), 1);
    EXPECT_EQ(view.Segments(2).size(), 1U);
    // 95 % stands higher than 20 %.
    EXPECT_LT(view.Segments(2)[0].front().y(), view.Segments(1)[0].front().y());

    // The cursor over the first round reads its time and values.
    const std::int64_t first = points[0].time;
    MoveMouse(&view, view.XOfTime(first), view.height() / 2.0);
    ASSERT_EQ(view.CursorTime(), first);
    const QStringList reading = view.CursorReading();
    ASSERT_EQ(reading.size(), 4);
    EXPECT_EQ(reading[0],
              QDateTime::fromSecsSinceEpoch(first).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    EXPECT_EQ(reading[2], QString::fromStdString(names[1]) + ": 20 %");
    EXPECT_EQ(reading[3], QString::fromStdString(names[2]) + ": 95 %");
    MoveMouse(&view, view.XOfTime(points[1].time), view.height() / 2.0);
    EXPECT_EQ(view.CursorReading()[2], QString::fromStdString(names[1]) + ": unknown");

    // One row per instance: each series keeps to its own band.
    load.findChild<QCheckBox*>(QStringLiteral("chartRows"))->setChecked(true);
    EXPECT_FALSE(view.IsOverlay());
    const double bottomOfFirst = view.height() / 3.0 + 4;
    EXPECT_LT(view.Segments(0)[0].front().y(), bottomOfFirst);
    EXPECT_GT(view.Segments(2)[0].front().y(), 2 * view.height() / 3.0 - 20);

    // The longer ranges read the 1-minute values.
    load.SetRange(CChartWindow::R_24_HOURS);
    EXPECT_EQ(view.Step(), 60);
    EXPECT_EQ(view.TimeTo() - view.TimeFrom(), 24 * 60 * 60);

    // Memory in use: export, then the host leaves.
    CChartWindow* opened = window->OpenChart(CT_USED);
    ASSERT_NE(opened, nullptr);
    QPointer<CChartWindow> chart(opened);
    PumpPosted();
    ASSERT_EQ(chart->View().GetSeries().size(), 1U);

    QTemporaryDir folder;
    const QString csvPath = folder.filePath("used.csv");
    const QString pngPath = folder.filePath("used.png");
    prompt.QueueFile(csvPath.toStdString());
    chart->findChild<QPushButton*>(QStringLiteral("chartCsv"))->click();
    prompt.QueueFile(pngPath.toStdString());
    chart->findChild<QPushButton*>(QStringLiteral("chartPng"))->click();
    ASSERT_EQ(prompt.Dialogs().size(), 2U);
    EXPECT_TRUE(prompt.Dialogs()[0].save);
    EXPECT_EQ(prompt.Dialogs()[0].defaultExt, "csv");

    QFile file(csvPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[0], "Time,Used");
    // The scripted rounds: 1 GiB, unknown (empty), 3 GiB, 2 GiB.
    const std::vector<history::SecondSample> rounds =
        host.GetHistory().GetSeconds(history::HV_USED, 0, 0, host.GetHistory().GetLastTime());
    ASSERT_GE(rounds.size(), 4U);
    const char* expected[] = {"1073741824", "", "3221225472", "2147483648"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(lines[i + 1],
                  QDateTime::fromSecsSinceEpoch(rounds[static_cast<std::size_t>(i)].time)
                          .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                      "," + expected[i])
            << i;
    const QImage picture(pngPath);
    EXPECT_EQ(picture.size(), chart->View().size() * chart->View().devicePixelRatio());

    // Disconnected: "No data", the window stays.
    host.Disconnect();
    ASSERT_TRUE(PumpUntil([&] { return !host.IsDataAvailable() && !host.IsRunning(); }));
    window->Refresh();
    ASSERT_FALSE(chart.isNull());
    EXPECT_TRUE(chart->View().GetSeries().empty());
    EXPECT_EQ(chart->View().Hint(), "No data");
    chart->View().grab(); // paints the hint

    // Removed from the session: the window closes at the next refresh.
    core.Session().RemoveHost(0);
    window->Refresh();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(chart.isNull());
    EXPECT_TRUE(window->Charts().empty());
}

TEST_F(ChartWindowTest, BoundTriggerDrawsItsThresholdsAndFirings)
{
    CRule rule;
    rule.Set(RT_CPU, CT_LOAD, RD_ABOVE, 90, VT_PERCENT, 0, DT_SECONDS);
    rule.SetClear(75, 0, DT_SECONDS);
    // A rule on another value of the same resource draws nothing here.
    CRule other;
    other.Set(RT_CPU, CT_PROCESSES, RD_ABOVE, 500, VT_NONE, 0, DT_SECONDS);
    core.Session().GetRules().Add(other);
    // Processor 1 is position 2 ("All" first).
    CHost& host = AddHost(&rule, 2, 2);
    host.AddTrigger(RT_CPU, 0, other.m_strId);
    ASSERT_TRUE(PumpUntil([&] {
        bool logged = false;
        host.m_log.WalkEntries([&](const CLogEntry& entry) {
            logged = logged || entry.m_strText.find(") triggered on host") != std::string::npos;
        });
        return TriggerStateOf(host.m_aTriggers.front()) == TS_FIRING && logged;
    }));
    CChartWindow* chart = window->OpenChart(CT_LOAD);
    ASSERT_NE(chart, nullptr);
    const std::int64_t opened = std::time(nullptr);
    PumpPosted();
    CChartView& view = chart->View();
    ASSERT_EQ(view.Thresholds().size(), 2U);
    const CChartView::Threshold& line = view.Thresholds()[0];
    EXPECT_EQ(line.series, 2);
    EXPECT_EQ(line.value, 90);
    EXPECT_TRUE(line.firing);
    EXPECT_FALSE(line.clear);
    EXPECT_EQ(line.text.toStdString(),
              rule.m_strText + " (" + host.GetCPUNames()[2] + ") - Firing");
    EXPECT_EQ(view.Thresholds()[1].value, 75);
    EXPECT_TRUE(view.Thresholds()[1].clear);
    // Drawn inside the plot, 90 % above 75 %.
    const double y90 = view.ThresholdLines()[0];
    const double y75 = view.ThresholdLines()[1];
    ASSERT_FALSE(std::isnan(y90));
    EXPECT_GT(y90, 0);
    EXPECT_LT(y90, y75);
    EXPECT_LT(y75, view.height());
    // The firing is marked at its time, on processor 1.
    ASSERT_FALSE(view.Marks().empty());
    EXPECT_EQ(view.Marks().front().series, 2);
    EXPECT_LE(view.Marks().front().time, opened);
    EXPECT_GE(view.Marks().front().time, opened - 60);
}

// The main window shrinks below its design size (869 x 620): the columns give
// way and the detail panel scrolls, its values keeping their room; at the
// design size nothing scrolls.
TEST_F(ChartWindowTest, MainWindowShrinksAndTheDetailPanelScrolls)
{
    AddHost(nullptr, 0, 1);
    auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("detailScroll"));
    ASSERT_NE(scroll, nullptr);
    QWidget* panel = scroll->widget();
    window->resize(869, 620);
    PumpPosted();
    EXPECT_GE(scroll->viewport()->width(), panel->minimumSizeHint().width());
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());

    window->resize(520, 380);
    PumpPosted();
    EXPECT_EQ(window->size(), QSize(520, 380));
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_GE(panel->height(), panel->minimumSizeHint().height());
    EXPECT_GE(panel->width(), panel->minimumSizeHint().width());
    if (const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR"))
        window->grab().save(QStringLiteral("%1/main-window-small.png").arg(folder));
    // The chart still opens from the scrolled panel.
    DoubleClick(window->findChild<QLabel*>(QStringLiteral("ctrl1013")));
    EXPECT_EQ(window->Charts().size(), 1U);
}

// The plot paints in the colours of the palette it is given: a light and a
// dark desktop palette each give their own background, grid and first line,
// and the sparklines of the detail panel draw in the palette's highlight.
TEST(ChartViewPalette, FollowsTheLightAndTheDarkPalette)
{
    const std::int64_t now = 1'800'000'000;
    CChartView::Series flat{QStringLiteral("All CPUs"), {}};
    for (std::int64_t t = now - 600; t <= now; ++t)
        flat.points.push_back({t, 60, 60, 60});
    struct Case {
        const char* name;
        QColor base, text, highlight;
    };
    const Case cases[] = {
        {"light", QColor(255, 255, 255), QColor(0, 0, 0), QColor(48, 140, 198)},
        {"dark", QColor(30, 30, 34), QColor(230, 230, 230), QColor(90, 170, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QPalette palette;
        palette.setColor(QPalette::Base, c.base);
        palette.setColor(QPalette::Window, c.base);
        palette.setColor(QPalette::Text, c.text);
        palette.setColor(QPalette::WindowText, c.text);
        palette.setColor(QPalette::Highlight, c.highlight);
        CChartView view;
        view.setPalette(palette);
        view.resize(600, 300);
        view.SetTimeSpan(now - 600, now);
        view.SetData({flat}, 1, CChartView::Unit::Percent);
        const QImage image = view.grab().toImage();
        const double ratio = image.devicePixelRatio();
        const auto pixel = [&](double x, double y) {
            return image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
        };
        // Background at the top left corner, the line at 60 % in the middle.
        EXPECT_EQ(pixel(2, 2), c.base);
        EXPECT_EQ(view.SeriesColour(0), c.highlight);
        const QPointF middle = view.Segments(0).front()[300];
        // Antialiased: the pixels of the line have the highlight's hue, and
        // stand out from the background.
        bool found = false;
        for (int dy = -2; dy <= 2; ++dy) {
            const QColor seen = pixel(middle.x(), middle.y() + dy);
            found = found || (std::abs(seen.hslHue() - c.highlight.hslHue()) <= 10 &&
                              std::abs(seen.lightness() - c.base.lightness()) > 40);
        }
        EXPECT_TRUE(found);
        // The other lines keep their distance from the background.
        const int contrast = std::abs(view.SeriesColour(3).lightness() - c.base.lightness());
        EXPECT_GT(contrast, 60);

        // The detail panel's sparkline: its line in the highlight too.
        ui::CSparkline line;
        line.setPalette(palette);
        line.resize(120, 16);
        std::vector<history::SecondSample> samples;
        for (std::int64_t t = now - 60; t <= now; ++t)
            samples.push_back({t, 10});
        line.SetSeries(samples, now - 60, now);
        const QImage small = line.grab().toImage();
        const double r = small.devicePixelRatio();
        const QPointF at = line.Segments().front()[30];
        bool drawn = false;
        for (int dy = -2; dy <= 2; ++dy) {
            const QColor seen =
                small.pixelColor(static_cast<int>(at.x() * r), static_cast<int>((at.y() + dy) * r));
            drawn =
                drawn || (std::abs(seen.hslHue() - c.highlight.hslHue()) <= 10 && seen.alpha() > 0);
        }
        EXPECT_TRUE(drawn);
    }
}

// The Report Log's chart on a dark palette: its green series (disk read,
// network send) is drawn light enough to stand out from the dark base.
TEST(ChartViewPalette, ReportLogChartLightensItsSeriesOnADarkPalette)
{
    std::vector<ReportLogRecord> rows(3);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].time = {2026, 12, 14, 10, static_cast<std::uint8_t>(i), 0};
        for (std::uint64_t& value : rows[i].anValues)
            value = 40 + 10 * i;
    }
    std::vector<const ReportLogRecord*> records;
    for (const ReportLogRecord& row : rows)
        records.push_back(&row);
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(30, 30, 34));
    dark.setColor(QPalette::Window, QColor(30, 30, 34));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    ui::CLogChart chart;
    chart.setPalette(dark);
    chart.resize(600, 400);
    chart.SetHost(QStringLiteral("host"), records, ui::LogTimeSeconds(rows.front().time),
                  ui::LogTimeSeconds(rows.back().time));
    const QImage image = chart.grab().toImage();
    int light = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.hslHue() - 140) <= 8 && c.lightness() > 120)
                ++light;
        }
    EXPECT_GT(light, 20);
}

// The message boxes' icons come from SVG at the resolution they are shown
// at: sharp at twice the pixels, in their kind's colour, and the box shows them.
TEST(MessageIcons, DrawnFromSvgAtTheScreensRatio)
{
    struct Case {
        unsigned icon;
        int hue; // of the centre's surroundings
    };
    const Case cases[] = {{platform::MB_ICONERROR, 4},
                          {platform::MB_ICONWARNING, 44},
                          {platform::MB_ICONQUESTION, 214},
                          {platform::MB_ICONINFORMATION, 214}};
    for (const Case& c : cases) {
        for (const qreal ratio : {1.0, 2.0}) {
            SCOPED_TRACE(testing::Message() << c.icon << " at " << ratio);
            const QPixmap icon = ui::MessageIconPixmap(c.icon, 32, ratio);
            ASSERT_FALSE(icon.isNull());
            EXPECT_EQ(icon.size(), QSize(32, 32) * ratio);
            EXPECT_EQ(icon.devicePixelRatio(), ratio);
            const QImage image = icon.toImage();
            // Left of the centre, inside the disc or triangle.
            const QColor inside =
                image.pixelColor(static_cast<int>(10 * ratio), static_cast<int>(24 * ratio));
            EXPECT_EQ(inside.alpha(), 255);
            EXPECT_NEAR(inside.hslHue(), c.hue, 12);
            EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0); // the corner stays clear
            if (const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR"))
                image.save(
                    QStringLiteral("%1/message-icon-%2-%3.png").arg(folder).arg(c.icon).arg(ratio));
        }
    }
    EXPECT_TRUE(ui::MessageIconPixmap(0, 32, 1.0).isNull());

    // A message box shows the drawn icon.
    bool drawn = false;
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        seen = true;
        const int size = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
        drawn =
            box->iconPixmap().toImage() ==
            ui::MessageIconPixmap(platform::MB_ICONERROR, size, box->devicePixelRatioF()).toImage();
        box->accept();
    });
    ui::ShowMessageBox(nullptr, "Something failed.", platform::MB_OK | platform::MB_ICONERROR);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(drawn);
}

// Not a check: the picture of the manual. Run with
// --gtest_also_run_disabled_tests and TALVANE_SCREENSHOT=<file.png>.
TEST_F(ChartWindowTest, DISABLED_ScreenshotWithThresholds)
{
    const char* file = std::getenv("TALVANE_SCREENSHOT");
    if (file == nullptr)
        GTEST_SKIP() << "TALVANE_SCREENSHOT not set";
    // TALVANE_SCREENSHOT_DARK=1: a dark desktop palette.
    const QPalette before = QApplication::palette();
    if (std::getenv("TALVANE_SCREENSHOT_DARK") != nullptr) {
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(45, 45, 48));
        dark.setColor(QPalette::WindowText, QColor(225, 225, 225));
        dark.setColor(QPalette::Base, QColor(30, 30, 32));
        dark.setColor(QPalette::AlternateBase, QColor(40, 40, 44));
        dark.setColor(QPalette::Text, QColor(225, 225, 225));
        dark.setColor(QPalette::Button, QColor(55, 55, 60));
        dark.setColor(QPalette::ButtonText, QColor(225, 225, 225));
        dark.setColor(QPalette::Highlight, QColor(80, 150, 240));
        dark.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
        dark.setColor(QPalette::ToolTipBase, QColor(60, 60, 66));
        dark.setColor(QPalette::ToolTipText, QColor(235, 235, 235));
        dark.setColor(QPalette::Mid, QColor(90, 90, 96));
        dark.setColor(QPalette::Midlight, QColor(70, 70, 76));
        dark.setColor(QPalette::Light, QColor(80, 80, 86));
        dark.setColor(QPalette::Dark, QColor(25, 25, 28));
        dark.setColor(QPalette::Disabled, QPalette::Text, QColor(140, 140, 140));
        QApplication::setPalette(dark);
    }
    CRule rule;
    rule.Set(RT_CPU, CT_LOAD, RD_ABOVE, 80, VT_PERCENT, 30, DT_SECONDS);
    rule.SetClear(60, 30, DT_SECONDS);
    CHost& host = AddHost(&rule, 1, 2);
    host.Disconnect();
    ASSERT_TRUE(PumpUntil([&] { return !host.IsRunning(); }));
    // Fifteen minutes of three waves with a stretch of unknown values.
    host.GetHistory().Clear();
    const std::int64_t now = std::time(nullptr);
    for (std::int64_t t = now - 899; t <= now; ++t) {
        const double x = static_cast<double>(t - now + 899);
        std::vector<history::Entry> round;
        const auto wave = [&](double period, double base, double amplitude) {
            return static_cast<std::uint64_t>(
                std::max(0.0, base + amplitude * std::sin(x / period) +
                                  amplitude * 0.3 * std::sin(x / 3.7)));
        };
        const bool gap = t > now - 380 && t < now - 350;
        const std::uint64_t one = wave(60.0, 55, 32);
        const std::uint64_t two = gap ? U : wave(37.0, 35, 20);
        round.push_back({history::HV_LOAD, 0, gap ? one : (one + two) / 2});
        round.push_back({history::HV_LOAD, 1, one});
        round.push_back({history::HV_LOAD, 2, two});
        host.GetHistory().Record(t, round);
    }
    CPDHTestAccess::DataAvailable(host) = true;
    host.m_log.Info("Resource 'CPU #1' (index 1) triggered on host '127.0.0.1' (rule: %s)",
                    rule.m_strText.c_str());
    CChartWindow* chart = window->OpenChart(CT_LOAD);
    ASSERT_NE(chart, nullptr);
    chart->resize(900, 460);
    PumpPosted();
    chart->Refresh();
    CChartView& view = chart->View();
    const std::int64_t at = now - 300;
    MoveMouse(&view, view.XOfTime(at), view.height() / 2.0);
    PumpPosted();
    ASSERT_TRUE(chart->grab().save(QString::fromLocal8Bit(file)));
    CPDHTestAccess::DataAvailable(host) = false;
    QApplication::setPalette(before);
}

} // namespace

TALVANE_UI_TEST_MAIN
