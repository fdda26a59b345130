/*
 * Lays out and paints a time chart widget. The setters store series, thresholds, marks, span and
 * display options, and those that change geometry call Layout. Layout turns the visible points
 * into cached polylines, band polygons or per-column band lines, and threshold y values.
 * paintEvent draws only from those caches, plus the marks, time axis, legend and cursor box, so
 * any change to data, span, size, overlay or bands must pass through Layout before the next paint.
 * Mouse and key handlers move the span through SetTimeSpan and report it with spanChanged, or
 * request a reset with spanReset.
 */
#include "ui/chartview.h"

#include "engine/format.h"
#include "ui/chartscale.h"

#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>

namespace ui {

namespace {

constexpr int kLeftMargin = 64;
constexpr int kRightMargin = 10;
constexpr int kTopMargin = 22; // the legend
constexpr int kBottomMargin = 20;
constexpr int kPanelGap = 6;
constexpr double kMegabyte = 1048576.0;

// Rounds to the nearest whole number for the integer formatters; zero and negative values give 0.
// Callers turn NaN into text before this.
std::uint64_t Whole(double value)
{
    return value <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(value));
}

// Seconds between labelled times: the first that leaves room for a label.
std::int64_t TimeStep(double span, double width)
{
    static constexpr std::array<std::int64_t, 19> kSteps = {
        1,   2,    5,    10,   15,    30,    60,    120,   300,   600,
        900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800};
    // Aims for one label per 80 pixels, at least one. Example: width 800 allows 10 labels, so a
    // 3600 s span skips 300 (12 labels) and takes 600 (6 labels).
    const double labels = std::max(1.0, width / 80.0);
    for (const std::int64_t step : kSteps)
        if (span / static_cast<double>(step) <= labels)
            return step;
    // Spans too long even for two-day steps still get that step, so their labels may crowd.
    return kSteps.back();
}

} // namespace

CChartView::CChartView(QWidget* parent) : QWidget(parent)
{
    // Mouse tracking lets mouseMoveEvent run without a pressed button, which is what moves the
    // cursor reading.
    setMouseTracking(true);
    // Strong focus lets the view receive the arrow, plus, minus and Home keys.
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    setCursor(Qt::CrossCursor);
}

void CChartView::SetData(std::vector<Series> series, int step, Unit unit)
{
    m_series = std::move(series);
    // At least 1 because the step bounds the gap test, the cursor's match window and the smallest
    // zoom span. A step of 0 would let the cursor match no point and let zoom shrink the span to
    // nothing.
    m_nStep = std::max(1, step);
    m_unit = unit;
    // Data replaces any hint; paintEvent shows the hint only while there are no series.
    m_strHint.clear();
    // Layout must run before the repaint, because painting uses only the cached axis and segments.
    Layout();
    update();
}

void CChartView::SetThresholds(std::vector<Threshold> thresholds)
{
    m_thresholds = std::move(thresholds);
    // Thresholds raise the value axis and get cached y positions, so a new layout is needed.
    Layout();
    update();
}

void CChartView::SetMarks(std::vector<Mark> marks)
{
    // Marks are placed at paint time with XOfTime, so no layout is needed.
    m_marks = std::move(marks);
    update();
}

void CChartView::ShowHint(const QString& hint)
{
    m_strHint = hint;
    // Emptying the series makes paintEvent draw the hint in place of the plot. Thresholds and
    // marks are cleared too, so none outlive their data.
    m_series.clear();
    m_thresholds.clear();
    m_marks.clear();
    Layout();
    update();
}

void CChartView::SetTimeSpan(std::int64_t from, std::int64_t to)
{
    m_tFrom = from;
    // Keeps the span at least one second, so the divisions by m_tTo - m_tFrom in XOfTime, TimeOfX
    // and Layout never see zero. An inverted span becomes from to from + 1.
    m_tTo = std::max(to, from + 1);
    Layout();
    update();
}

void CChartView::SetOverlay(bool overlay)
{
    // Overlay changes the panel count and the top margin, so all geometry is laid out again.
    m_bOverlay = overlay;
    Layout();
    update();
}

void CChartView::SetBands(bool bands)
{
    // Bands change the axis top (hi rather than avg) as well as what Layout builds.
    m_bBands = bands;
    Layout();
    update();
}

void CChartView::SetCursorTime(std::optional<std::int64_t> time)
{
    // Only a repaint is needed: the cursor line and its reading are computed at paint time.
    m_tCursor = time;
    update();
}

QString CChartView::ValueText(double value) const
{
    return ValueText(value, m_unit);
}

QString CChartView::ValueText(double value, Unit unit)
{
    // NaN is how Point marks an unknown value.
    if (std::isnan(value))
        return QStringLiteral("unknown");
    switch (unit) {
    case Unit::Percent:
        return QString::fromStdString(FormatPercent(Whole(value)));
    case Unit::Count:
        return QString::fromStdString(FormatCount(Whole(value)));
    case Unit::Bytes:
        return QString::fromStdString(FormatBytes(Whole(value)));
    case Unit::Megabytes:
        // Megabyte values are converted to bytes for FormatBytes; 1.5 becomes 1572864.
        return QString::fromStdString(FormatBytes(Whole(value * kMegabyte)));
    case Unit::ByteRate:
        return QString::fromStdString(FormatByteRate(Whole(value)));
    case Unit::BitRate:
        return QString::fromStdString(FormatBitRate(Whole(value)));
    }
    return QString::number(value);
}

QColor CChartView::SeriesColour(int i) const
{
    // The first series in the palette's highlight; the others turn its hue
    // by the golden angle, as light as the palette's text is against its base.
    const QColor first = palette().color(QPalette::Highlight);
    if (i == 0)
        return first;
    // A base lightness below 128 counts as a dark theme, which gets lighter series colours.
    const bool dark = palette().color(QPalette::Base).lightness() < 128;
    // hslHue is -1 for a grey highlight, hence the clamp to 0. Series 1 is turned 137 degrees,
    // series 2 274, and series 3 411 mod 360 = 51.
    const int hue = (std::max(first.hslHue(), 0) + i * 137) % 360;
    return QColor::fromHsl(hue, 170, dark ? 165 : 95);
}

QStringList CChartView::CursorReading() const
{
    QStringList lines;
    // No cursor or no data gives an empty list, which PaintCursor takes as nothing to draw.
    if (!m_tCursor || m_series.empty())
        return lines;
    const std::int64_t t = *m_tCursor;
    // Ends as the start time of the last series' matched point, so the heading shows a point's
    // start rather than the mouse's exact second.
    std::int64_t shown = t;
    for (const Series& s : m_series) {
        // The point whose span holds t (a minute's point starts its minute).
        const auto it = std::upper_bound(s.points.begin(), s.points.end(), t,
                                         [](std::int64_t v, const Point& p) { return v < p.time; });
        const Point* point = nullptr;
        // prev(it) is the last point at or before t, and it matches only if t lies within one step
        // of its start. With a 60 s step, a point at 12:04:00 and t at 12:04:31 give 31 < 60, so
        // that point matches.
        if (it != s.points.begin() && t - std::prev(it)->time < m_nStep)
            point = &*std::prev(it);
        if (point == nullptr) {
            lines << s.name + QStringLiteral(": -");
            continue;
        }
        shown = point->time;
        QString text = s.name + QStringLiteral(": ") + ValueText(point->avg);
        // A range is added only for points that summarise a span (step above 1) whose lowest and
        // highest values differ.
        if (m_nStep > 1 && point->Known() && point->lo != point->hi)
            text += QStringLiteral(" (%1 – %2)").arg(ValueText(point->lo), ValueText(point->hi));
        lines << text;
    }
    const QDateTime when = QDateTime::fromSecsSinceEpoch(shown);
    // Minute data is shown without seconds, since each point stands for its whole minute.
    lines.prepend(when.toString(m_nStep > 1 ? QStringLiteral("yyyy-MM-dd HH:mm")
                                            : QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    return lines;
}

const std::vector<QPolygonF>& CChartView::Segments(int series) const
{
    static const std::vector<QPolygonF> kNone;
    if (series < 0 || static_cast<std::size_t>(series) >= m_segments.size())
        return kNone;
    return m_segments[static_cast<std::size_t>(series)];
}

CChartView::Axis CChartView::MakeAxis() const
{
    // The top covers the highest known value in view. The window opens one step before m_tFrom, so
    // a point that starts just before the span still counts.
    double top = 0;
    for (const Series& s : m_series)
        for (const Point& p : s.points)
            if (p.Known() && p.time >= m_tFrom - m_nStep && p.time <= m_tTo)
                top = std::max(top, m_bBands && m_nStep > 1 ? p.hi : p.avg);
    for (const Threshold& t : m_thresholds)
        top = std::max(top, t.value * 1.05);
    Axis axis;
    // Byte units go up in powers of 1024; bits per second use 1000.
    double base = 1024;
    const char* const* units = nullptr;
    static const char* const kBytes[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    static const char* const kMegabytes[] = {"MB", "GB", "TB", "PB", "EB", "ZB"};
    static const char* const kRates[] = {"B/s", "kB/s", "MB/s", "GB/s", "TB/s", "PB/s"};
    static const char* const kBits[] = {"bps", "kbps", "Mbps", "Gbps", "Tbps", "Pbps"};
    switch (m_unit) {
    case Unit::Percent:
        axis.unit = QStringLiteral("%");
        // Percent axes always reach at least 100.
        top = std::max(top, 100.0);
        break;
    case Unit::Count:
        break;
    case Unit::Bytes:
        units = kBytes;
        break;
    case Unit::Megabytes:
        units = kMegabytes;
        break;
    case Unit::ByteRate:
        units = kRates;
        break;
    case Unit::BitRate:
        units = kBits;
        base = 1000;
        break;
    }
    if (units != nullptr) {
        std::size_t k = 0;
        // Moves to the next unit while the top still reaches one whole unit of it and a name
        // remains. k is at most 5, the last index of the six-name tables. Example: 3.5e9 bytes
        // divides by 1024 three times, giving "GB" and 3.26 in units.
        while (k + 1 < 6 && top / axis.scale >= base) {
            axis.scale *= base;
            ++k;
        }
        axis.unit = QString::fromUtf8(units[k]);
    }
    const double inUnits = top / axis.scale;
    // Aims for about four labelled lines. Continuing the example, NiceStep(0.815) is 1 and the top
    // rounds up to 4 GB. A percent axis at 100 gets step 50 and top 100.
    axis.step = NiceStep(inUnits / 4);
    // Rounds the top up to a whole number of steps, and never below one step.
    axis.top = std::max(axis.step, std::ceil(inUnits / axis.step) * axis.step);
    return axis;
}

int CChartView::PanelCount() const
{
    // One panel when overlaid. Otherwise one per series, but at least one, so an empty chart still
    // has a plot area.
    return m_bOverlay ? 1 : std::max<int>(1, static_cast<int>(m_series.size()));
}

QRect CChartView::PlotArea() const
{
    // Only the overlaid view has a legend, so separate panels leave just 6 pixels above.
    return rect().adjusted(kLeftMargin, m_bOverlay ? kTopMargin : 6, -kRightMargin, -kBottomMargin);
}

QRect CChartView::PanelRect(int panel) const
{
    const QRect plot = PlotArea();
    const int count = PanelCount();
    // Gaps are taken out first and the rest is shared evenly. Example: 300 pixels and 3 panels
    // give (300 - 12) / 3 = 96 pixels each, with panel 2 starting 204 pixels down.
    const int height = std::max(1, (plot.height() - (count - 1) * kPanelGap) / count);
    return {plot.left(), plot.top() + panel * (height + kPanelGap), plot.width(), height};
}

double CChartView::XOfTime(std::int64_t time) const
{
    const QRect plot = PlotArea();
    // Maps the span linearly onto the full plot width; every panel shares this x range.
    return plot.left() + static_cast<double>(time - m_tFrom) * plot.width() /
                             static_cast<double>(m_tTo - m_tFrom);
}

std::int64_t CChartView::TimeOfX(double x) const
{
    const QRect plot = PlotArea();
    // The width counts as at least 1, so a collapsed widget does not divide by zero. An x outside
    // the plot gives a time outside the span.
    const double share = (x - plot.left()) / std::max(1, plot.width());
    return m_tFrom + std::llround(share * static_cast<double>(m_tTo - m_tFrom));
}

void CChartView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Pixel positions depend on the size, so the caches are rebuilt for the new size.
    Layout();
}

void CChartView::Layout()
{
    m_axis = MakeAxis();
    // Every cache is sized to the current counts even when there are no series, so PaintPanel can
    // index them per series.
    m_segments.assign(m_series.size(), {});
    m_bands.assign(m_series.size(), {});
    m_bandColumns.assign(m_series.size(), {});
    m_reduced.assign(m_series.size(), 0);
    // NaN means no line; it stays NaN for thresholds whose series index is out of range.
    m_thresholdY.assign(m_thresholds.size(), kUnknown);
    if (m_series.empty())
        return;
    const QRect plot = PlotArea();
    const double left = plot.left();
    const double xScale = plot.width() / static_cast<double>(m_tTo - m_tFrom);
    // The axis top in raw values. Values are mapped against it, and anything above is drawn at the
    // panel's top.
    const double full = m_axis.top * m_axis.scale;
    // A step well beyond the usual one is a pause (a host that stopped
    // collecting), drawn as a gap.
    const std::int64_t maxGap = 2 * static_cast<std::int64_t>(m_nStep) + 1;
    // Bands need points that carry lo and hi, that is, steps above 1.
    const bool bands = m_bBands && m_nStep > 1;

    for (std::size_t i = 0; i < m_series.size(); ++i) {
        const QRect area = PanelRect(m_bOverlay ? 0 : static_cast<int>(i));
        // The y of value 0, one below QRect::bottom, which is the last row inside the panel.
        const double bottom = area.bottom() + 1.0;
        const double yScale = area.height() / full;
        const auto yOf = [&](double v) { return bottom - std::min(v, full) * yScale; };
        const std::vector<Point>& points = m_series[i].points;
        // Takes points from one step before the span to one step after it, so lines run to the
        // panel edges, where PaintPanel's clip cuts them. Both searches rely on points being
        // oldest first.
        const auto first =
            std::lower_bound(points.begin(), points.end(), m_tFrom - m_nStep,
                             [](const Point& p, std::int64_t t) { return p.time < t; });
        const auto last =
            std::upper_bound(first, points.end(), m_tTo + m_nStep,
                             [](std::int64_t t, const Point& p) { return t < p.time; });
        // More than two points per pixel column triggers reduction; a 600-pixel plot is reduced
        // above 1200 points in view.
        const bool reduce = (last - first) > 2 * static_cast<std::ptrdiff_t>(plot.width());
        m_reduced[i] = reduce ? 1 : 0;

        std::vector<QPolygonF>& segments = m_segments[i];
        std::vector<QPolygonF>& bandPieces = m_bands[i];
        QPolygonF line;
        QPolygonF upper;
        QPolygonF lower;
        // The column being reduced.
        long column = -1;
        double avgLo = 0, avgHi = 0, lo = 0, hi = 0;
        // Emits one pixel column: a vertical stroke at the column centre from the highest to the
        // lowest average, and a band line from hi to lo.
        const auto flushColumn = [&] {
            if (column < 0)
                return;
            const double x = static_cast<double>(column) + 0.5;
            line.append(QPointF(x, yOf(avgHi)));
            if (avgLo != avgHi)
                line.append(QPointF(x, yOf(avgLo)));
            if (bands)
                m_bandColumns[i].emplace_back(x, yOf(hi), x, yOf(lo));
            column = -1;
        };
        // Ends the current unbroken run. Its line becomes a segment, and with bands the upper edge
        // followed by the lower edge, walked backwards, closes into one polygon.
        const auto closeRun = [&] {
            flushColumn();
            if (!line.isEmpty())
                segments.push_back(std::move(line));
            if (bands && !upper.isEmpty()) {
                QPolygonF band = upper;
                for (auto it = lower.crbegin(); it != lower.crend(); ++it)
                    band.append(*it);
                bandPieces.push_back(std::move(band));
            }
            line = {};
            upper = {};
            lower = {};
        };
        std::int64_t previous = 0;
        bool open = false;
        for (auto it = first; it != last; ++it) {
            const Point& p = *it;
            // An unknown point breaks the line, and the next known point starts a new run.
            if (!p.Known()) {
                closeRun();
                open = false;
                continue;
            }
            // A time gap larger than maxGap between two known points also breaks the run.
            if (open && p.time - previous > maxGap)
                closeRun();
            open = true;
            previous = p.time;
            const double x = left + static_cast<double>(p.time - m_tFrom) * xScale;
            // A point without lo or hi uses its average, so the band narrows to the line there.
            const double pLo = std::isnan(p.lo) ? p.avg : p.lo;
            const double pHi = std::isnan(p.hi) ? p.avg : p.hi;
            if (reduce) {
                // Points are grouped by the pixel column of their x; reaching a new column flushes
                // the previous one.
                const long c = static_cast<long>(std::floor(x));
                if (c != column) {
                    flushColumn();
                    column = c;
                    avgLo = avgHi = p.avg;
                    lo = pLo;
                    hi = pHi;
                } else {
                    avgLo = std::min(avgLo, p.avg);
                    avgHi = std::max(avgHi, p.avg);
                    lo = std::min(lo, pLo);
                    hi = std::max(hi, pHi);
                }
            } else {
                line.append(QPointF(x, yOf(p.avg)));
                if (bands) {
                    upper.append(QPointF(x, yOf(pHi)));
                    lower.append(QPointF(x, yOf(pLo)));
                }
            }
        }
        // Closes the final run, so the last segment and band are kept.
        closeRun();
    }

    for (std::size_t k = 0; k < m_thresholds.size(); ++k) {
        const Threshold& t = m_thresholds[k];
        if (t.series < 0 || static_cast<std::size_t>(t.series) >= m_series.size())
            continue;
        const QRect area = PanelRect(m_bOverlay ? 0 : t.series);
        // Clamped like the series values, to the panel's top edge.
        const double value = std::min(t.value, full);
        m_thresholdY[k] = area.bottom() + 1.0 - value * area.height() / full;
    }
}

void CChartView::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    const QPalette& pal = palette();
    // With no series the whole widget shows the hint, or "No data" when there is none.
    if (m_series.empty()) {
        painter.setPen(pal.color(QPalette::Disabled, QPalette::Text));
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
                         m_strHint.isEmpty() ? QStringLiteral("No data") : m_strHint);
        return;
    }
    const QRect plot = PlotArea();
    // Panels come first, then the shared time axis, then the legend, range shade and cursor on
    // top.
    for (int panel = 0; panel < PanelCount(); ++panel)
        PaintPanel(painter, PanelRect(panel), panel);
    PaintTimeAxis(painter, plot);

    // The legend of overlaid series.
    if (m_bOverlay) {
        const QFontMetrics fm(font());
        int x = plot.left();
        for (std::size_t i = 0; i < m_series.size(); ++i) {
            const QString& name = m_series[i].name;
            const int width = fm.horizontalAdvance(name) + 22;
            // The first entry that would pass the right edge is dropped, along with every entry
            // after it.
            if (x + width > plot.right())
                break;
            painter.fillRect(QRect(x, 6, 12, 8), SeriesColour(static_cast<int>(i)));
            painter.setPen(pal.color(QPalette::Text));
            painter.drawText(QRect(x + 15, 0, width, kTopMargin - 2), Qt::AlignVCenter, name);
            x += width + 6;
        }
    }

    // A range being chosen.
    if (m_drag == Drag::Range) {
        QColor shade = pal.color(QPalette::Highlight);
        shade.setAlpha(50);
        // Clamped to the plot, so a drag past an edge shades only up to that edge.
        const double a =
            std::clamp(std::min(m_xPress, m_xNow), double(plot.left()), double(plot.right()));
        const double b =
            std::clamp(std::max(m_xPress, m_xNow), double(plot.left()), double(plot.right()));
        painter.fillRect(QRectF(a, plot.top(), b - a, plot.height()), shade);
    }
    PaintCursor(painter, plot);
}

void CChartView::PaintPanel(QPainter& painter, const QRect& area, int panel) const
{
    const QPalette& pal = palette();
    const QFontMetrics fm(font());
    // Value grid and labels.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Half a step of slack keeps the top line despite rounding in the repeated additions; top 4
    // with step 1 draws 0 through 4.
    for (double v = 0; v <= m_axis.top + m_axis.step / 2; v += m_axis.step) {
        const int y = area.bottom() - static_cast<int>(std::lround(v / m_axis.top * area.height()));
        painter.setPen(QPen(pal.color(QPalette::Midlight), 1));
        painter.drawLine(area.left(), y, area.right(), y);
        // A panel shorter than three text lines keeps only the 0 and top labels, so labels do not
        // overlap.
        if (area.height() < 3 * fm.height() && v != 0 && v < m_axis.top)
            continue;
        painter.setPen(pal.color(QPalette::Text));
        // Centred on its line, but pushed up so the 0 label stays inside the panel.
        const int labelTop = std::min(y - fm.height() / 2, area.bottom() - fm.height() + 2);
        painter.drawText(QRect(0, labelTop, area.left() - 4, fm.height()),
                         Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(v, 'g', 6) + QLatin1Char(' ') + m_axis.unit);
    }
    painter.setPen(QPen(pal.color(QPalette::Mid), 1));
    painter.drawRect(area.adjusted(0, 0, -1, -1));

    painter.save();
    // The clip cuts off the parts of lines and bands that Layout extends one step beyond the span.
    painter.setClipRect(area);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // An overlaid panel draws every series; a separate panel draws only the series with its own
    // index.
    const std::size_t from = m_bOverlay ? 0 : static_cast<std::size_t>(panel);
    const std::size_t to = m_bOverlay ? m_series.size() : from + 1;
    for (std::size_t i = from; i < to && i < m_series.size(); ++i) {
        QColor colour = SeriesColour(static_cast<int>(i));
        // Band fills exist only where Layout built polygons or, for reduced series, column lines.
        if (i < m_bands.size() && (!m_bands[i].empty() || !m_bandColumns[i].empty())) {
            QColor fill = colour;
            fill.setAlpha(60);
            // A fill needs no smoothing, and costs ten times more with it.
            painter.setRenderHint(QPainter::Antialiasing, false);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            for (const QPolygonF& band : m_bands[i])
                painter.drawPolygon(band);
            painter.setBrush(Qt::NoBrush);
            // Reduced to pixel columns: a line per column.
            if (!m_bandColumns[i].empty()) {
                painter.setPen(QPen(fill, 1.0));
                painter.drawLines(m_bandColumns[i].data(),
                                  static_cast<int>(m_bandColumns[i].size()));
            }
            painter.setRenderHint(QPainter::Antialiasing, true);
        }
        // One pixel wide: thicker lines leave the raster engine's fast
        // path and cost thirty times more.
        painter.setPen(QPen(colour, 1.0));
        // A line reduced to pixel columns gains nothing from smoothing.
        painter.setRenderHint(QPainter::Antialiasing, m_reduced[i] == 0);
        for (const QPolygonF& segment : m_segments[i]) {
            // A one-point run would draw nothing as a polyline, so it becomes a small dot.
            if (segment.size() == 1)
                painter.drawEllipse(segment.front(), 1.2, 1.2);
            else
                painter.drawPolyline(segment);
        }
    }
    // Thresholds: solid while their trigger fires, dashed otherwise, dotted
    // for a clear threshold.
    const bool dark = pal.color(QPalette::Base).lightness() < 128;
    const QColor alert = QColor::fromHsl(0, 200, dark ? 160 : 110);
    const QColor watch = QColor::fromHsl(30, 200, dark ? 150 : 100);
    for (std::size_t k = 0; k < m_thresholds.size(); ++k) {
        const Threshold& t = m_thresholds[k];
        // Skips thresholds without a line and, in separate panels, those of other series.
        if (std::isnan(m_thresholdY[k]) || (!m_bOverlay && t.series != panel))
            continue;
        QPen pen(t.firing ? alert : watch, t.firing ? 1.6 : 1.2);
        // A clear threshold is dotted whatever its state; any other is solid while firing and
        // dashed otherwise.
        pen.setStyle(t.clear ? Qt::DotLine : t.firing ? Qt::SolidLine : Qt::DashLine);
        painter.setPen(pen);
        const double y = m_thresholdY[k];
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        // The label at the left end, on the plot's background.
        const QRectF label(area.left() + 4, y - fm.height() - 1,
                           std::min(fm.horizontalAdvance(t.text) + 6, area.width() - 8),
                           fm.height());
        QColor back = pal.color(QPalette::Base);
        back.setAlpha(200);
        painter.fillRect(label, back);
        painter.drawText(label.adjusted(3, 0, 0, 0), Qt::AlignLeft | Qt::AlignBottom, t.text);
    }
    // Firings: a triangle on the time axis of their series' panel.
    painter.setBrush(alert);
    for (const Mark& mark : m_marks) {
        if (!m_bOverlay && mark.series != panel)
            continue;
        if (mark.time < m_tFrom || mark.time > m_tTo)
            continue;
        const double x = XOfTime(mark.time);
        const double y = area.bottom() + 1.0;
        painter.setPen(QPen(alert, 1, Qt::DotLine));
        painter.drawLine(QPointF(x, area.top()), QPointF(x, y));
        painter.setPen(Qt::NoPen);
        // A triangle 10 pixels wide and 9 high, pointing up, with its base on the panel's bottom
        // edge.
        const QPointF triangle[3] = {{x, y - 9}, {x - 5, y}, {x + 5, y}};
        painter.drawPolygon(triangle, 3);
    }
    painter.setBrush(Qt::NoBrush);
    painter.restore();

    // Separate panels are titled with their series' name in that series' colour.
    if (!m_bOverlay && static_cast<std::size_t>(panel) < m_series.size()) {
        painter.setPen(SeriesColour(panel));
        painter.drawText(area.adjusted(6, 2, -6, -2), Qt::AlignLeft | Qt::AlignTop,
                         m_series[static_cast<std::size_t>(panel)].name);
    }
}

void CChartView::PaintTimeAxis(QPainter& painter, const QRect& plot) const
{
    const QPalette& pal = palette();
    const double span = static_cast<double>(m_tTo - m_tFrom);
    const std::int64_t step = TimeStep(span, plot.width());
    // Labels fall on round local times.
    const std::int64_t offset = QDateTime::fromSecsSinceEpoch(m_tFrom).offsetFromUtc();
    // Rounds m_tFrom up to the next multiple of the step in local time, so labels land on round
    // clock times. With a 600 s step, a local start of 12:03:20 gets its first label at 12:10:00.
    std::int64_t t = ((m_tFrom + offset + step - 1) / step) * step - offset;
    // Seconds appear only for steps under a minute, and the date only for spans longer than a day.
    const QString format =
        step < 60 ? QStringLiteral("HH:mm:ss")
                  : (span > 86400 ? QStringLiteral("dd.MM. HH:mm") : QStringLiteral("HH:mm"));
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (; t <= m_tTo; t += step) {
        const int x = static_cast<int>(std::lround(XOfTime(t)));
        painter.setPen(QPen(pal.color(QPalette::Midlight), 1, Qt::DotLine));
        painter.drawLine(x, plot.top(), x, plot.bottom());
        painter.setPen(pal.color(QPalette::Text));
        painter.drawText(QRect(x - 50, plot.bottom() + 2, 100, kBottomMargin - 2),
                         Qt::AlignHCenter | Qt::AlignTop,
                         QDateTime::fromSecsSinceEpoch(t).toString(format));
    }
}

void CChartView::PaintCursor(QPainter& painter, const QRect& plot) const
{
    // A cursor outside the span draws neither its line nor its reading.
    if (!m_tCursor || *m_tCursor < m_tFrom || *m_tCursor > m_tTo)
        return;
    const QPalette& pal = palette();
    const double x = XOfTime(*m_tCursor);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(pal.color(QPalette::Text), 1, Qt::DashLine));
    painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));

    const QStringList lines = CursorReading();
    if (lines.isEmpty())
        return;
    const QFontMetrics fm(font());
    int width = 0;
    for (const QString& line : lines)
        width = std::max(width, fm.horizontalAdvance(line));
    const int height = static_cast<int>(lines.size()) * fm.height() + 8;
    width += 16;
    // Beside the cursor, on the side with room.
    int left = static_cast<int>(x) + 10;
    if (left + width > plot.right())
        left = static_cast<int>(x) - 10 - width;
    const QRect box(std::max(plot.left(), left), plot.top() + 6, width, height);
    QColor back = pal.color(QPalette::ToolTipBase);
    back.setAlpha(235);
    painter.fillRect(box, back);
    painter.setPen(pal.color(QPalette::Mid));
    painter.drawRect(box.adjusted(0, 0, -1, -1));
    for (int i = 0; i < lines.size(); ++i) {
        painter.setPen(i == 0 ? pal.color(QPalette::ToolTipText) : SeriesColour(i - 1));
        painter.drawText(
            QRect(box.left() + 8, box.top() + 4 + i * fm.height(), width - 12, fm.height()),
            Qt::AlignLeft | Qt::AlignVCenter, lines[i]);
    }
}

// --- mouse and keys --------------------------------------------------------------------

void CChartView::Zoom(double factor, std::int64_t around)
{
    const double span = static_cast<double>(m_tTo - m_tFrom);
    // The span never shrinks below ten steps, which is 600 seconds with minute points.
    const double next = std::max(10.0 * m_nStep, span * factor);
    // The time under the mouse keeps its share of the span. Example: span 0 to 1000, around 250
    // and factor 0.8 give share 0.25, next 800 and a new span of 50 to 850.
    const double share = static_cast<double>(around - m_tFrom) / span;
    const std::int64_t from = around - std::llround(share * next);
    const std::int64_t to = from + std::llround(next);
    SetTimeSpan(from, to);
    emit spanChanged(m_tFrom, m_tTo);
}

void CChartView::Pan(std::int64_t seconds)
{
    SetTimeSpan(m_tFrom + seconds, m_tTo + seconds);
    emit spanChanged(m_tFrom, m_tTo);
}

void CChartView::mousePressEvent(QMouseEvent* event)
{
    // The right button, or the left with Shift, pans; the plain left button chooses a range; other
    // buttons go to QWidget.
    const bool pan =
        event->button() == Qt::RightButton ||
        (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier) != 0);
    if (pan)
        m_drag = Drag::Pan;
    else if (event->button() == Qt::LeftButton)
        m_drag = Drag::Range;
    else
        return QWidget::mousePressEvent(event);
    m_xPress = m_xNow = event->position().x();
    // The span at the press is kept, so a pan is measured from it rather than accumulated over
    // moves.
    m_tPressFrom = m_tFrom;
    m_tPressTo = m_tTo;
}

void CChartView::mouseMoveEvent(QMouseEvent* event)
{
    const double x = event->position().x();
    const QRect plot = PlotArea();
    if (m_drag == Drag::Pan) {
        const double perPixel = static_cast<double>(m_tPressTo - m_tPressFrom) / plot.width();
        // Uses seconds per pixel of the span at the press; dragging to the right gives a negative
        // shift, toward earlier times.
        const std::int64_t shift = std::llround((m_xPress - x) * perPixel);
        SetTimeSpan(m_tPressFrom + shift, m_tPressTo + shift);
        emit spanChanged(m_tFrom, m_tTo);
    }
    m_xNow = x;
    // The cursor follows the mouse within the plot's x range and is hidden outside it.
    if (x >= plot.left() && x <= plot.right())
        m_tCursor = TimeOfX(x);
    else
        m_tCursor.reset();
    update();
}

void CChartView::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_drag == Drag::Range) {
        const double a = std::min(m_xPress, event->position().x());
        const double b = std::max(m_xPress, event->position().x());
        const std::int64_t from = TimeOfX(a);
        const std::int64_t to = TimeOfX(b);
        // Drags under 5 pixels, such as a plain click, and ranges shorter than ten steps leave the
        // span unchanged.
        if (b - a >= 5 && to - from >= 10 * m_nStep) {
            SetTimeSpan(from, to);
            emit spanChanged(m_tFrom, m_tTo);
        }
    }
    m_drag = Drag::None;
    update();
}

void CChartView::mouseDoubleClickEvent(QMouseEvent* /*event*/)
{
    // The view does not reset the span itself; its owner is asked to through spanReset.
    m_drag = Drag::None;
    emit spanReset();
}

void CChartView::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    if (delta == 0)
        return;
    // Scrolling up zooms in by 0.8 around the time under the mouse, and scrolling down zooms out
    // by 1.25. Only the vertical angle counts.
    Zoom(delta > 0 ? 0.8 : 1.25, TimeOfX(event->position().x()));
    event->accept();
}

void CChartView::keyPressEvent(QKeyEvent* event)
{
    // The arrow keys pan by a tenth of the span, at least one second.
    const std::int64_t tenth = std::max<std::int64_t>(1, (m_tTo - m_tFrom) / 10);
    const std::int64_t middle = m_tFrom + (m_tTo - m_tFrom) / 2;
    switch (event->key()) {
    case Qt::Key_Left:
        Pan(-tenth);
        break;
    case Qt::Key_Right:
        Pan(tenth);
        break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        Zoom(0.8, middle);
        break;
    case Qt::Key_Minus:
        Zoom(1.25, middle);
        break;
    case Qt::Key_Home:
        emit spanReset();
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}

void CChartView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    // During a drag the cursor stays, since the mouse may leave and return while the button is
    // held.
    if (m_drag == Drag::None) {
        m_tCursor.reset();
        update();
    }
}

} // namespace ui
