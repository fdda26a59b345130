/*
 * Draws a value's history as a thin line of segments in a fixed-height widget. SetSeries stores
 * the samples and the time span, and Layout turns them into polygons in pixel coordinates,
 * splitting a segment wherever a value is unknown, a sample falls outside the span, or the time
 * between samples is well beyond the usual step. resizeEvent reruns Layout, because the points
 * depend on the widget's size, and paintEvent only draws a baseline and the stored segments.
 */
#include "ui/sparkline.h"

#include "platform/counters/counters.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace ui {

namespace {

// With an Expanding policy, the small hint and a zero minimum width let the line shrink to nothing
// before its neighbour does, and it never grows past 200 pixels.
constexpr int kHintWidth = 48;
constexpr int kMaxWidth = 200;
constexpr int kHeight = 16;

} // namespace

CSparkline::CSparkline(QWidget* parent) : QWidget(parent)
{
    // Asks for a little room, but gives it all up before the value beside
    // it gives any.
    setFixedHeight(kHeight);
    setMaximumWidth(kMaxWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize CSparkline::sizeHint() const
{
    return {kHintWidth, kHeight};
}

QSize CSparkline::minimumSizeHint() const
{
    return {0, kHeight};
}

void CSparkline::SetSeries(const std::vector<history::SecondSample>& samples, std::int64_t from,
                           std::int64_t to)
{
    m_samples = samples;
    m_tFrom = from;
    // A span of at least one second keeps the x division by span away from zero when to is not
    // after from.
    m_tTo = std::max(to, from + 1);
    Layout();
    update();
}

void CSparkline::Clear()
{
    m_samples.clear();
    m_segments.clear();
    m_nScaleMax = 0;
    update();
}

void CSparkline::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Layout();
}

void CSparkline::Layout()
{
    m_segments.clear();
    m_nScaleMax = 0;
    // The usual step between rounds: a step well beyond it is a pause (a
    // host that stopped collecting), drawn as a gap.
    std::int64_t step = 0;
    const history::SecondSample* previous = nullptr;
    for (const history::SecondSample& s : m_samples) {
        // An unknown value breaks adjacency, so no step is measured across it.
        if (counters::IsUnknownValue(s.value)) {
            previous = nullptr;
            continue;
        }
        m_nScaleMax = std::max(m_nScaleMax, s.value);
        // Repeated or backward times are ignored; the smallest positive gap between adjacent known
        // samples becomes the usual step.
        if (previous != nullptr && s.time > previous->time)
            step = step == 0 ? s.time - previous->time : std::min(step, s.time - previous->time);
        previous = &s;
    }
    // A step of 1 gives 3 and a step of 5 gives 11; with no step found the limit is 3 seconds.
    const std::int64_t maxStep = std::max<std::int64_t>(3, 2 * step + 1);
    const double top = 1.0;
    const double bottom = height() - 1.0;
    // An all-zero or empty series gets a scale of 0, which keeps the line on the bottom row
    // instead of dividing by zero.
    const double scale = m_nScaleMax == 0 ? 0.0 : (bottom - top) / static_cast<double>(m_nScaleMax);
    const double span = static_cast<double>(m_tTo - m_tFrom);
    const double right = width() - 1.0;
    std::int64_t last = 0;
    bool open = false;
    for (const history::SecondSample& s : m_samples) {
        // Closing the segment here makes the next known sample start a new one, whatever its time.
        if (counters::IsUnknownValue(s.value) || s.time < m_tFrom || s.time > m_tTo) {
            open = false;
            continue;
        }
        if (!open || s.time - last > maxStep) {
            m_segments.emplace_back();
            open = true;
        }
        // Points go from x 0 at from to width-1 at to: with width 101, from 1000 and to 1100, a
        // sample at 1050 lands at x 50.
        const double x = right * static_cast<double>(s.time - m_tFrom) / span;
        const double y = bottom - static_cast<double>(s.value) * scale;
        m_segments.back().append(QPointF(x, y));
        last = s.time;
    }
}

void CSparkline::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor base = palette().color(QPalette::Mid);
    painter.setPen(QPen(base, 1));
    // The baseline sits on the half pixel so that the 1-pixel line stays crisp.
    painter.drawLine(QPointF(0, height() - 0.5), QPointF(width(), height() - 0.5));
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1.2));
    for (const QPolygonF& segment : m_segments) {
        // A one-point segment has no line to draw, so it is shown as a dot.
        if (segment.size() == 1)
            painter.drawEllipse(segment.front(), 0.8, 0.8); // a lone sample
        else
            painter.drawPolyline(segment);
    }
}

} // namespace ui
