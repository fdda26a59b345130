/*
 * Draws a host's logged report values as four stacked charts on one time axis: CPU load, memory
 * used, disk and network. SetHost turns the records into points, merging them into at most
 * kMaxPoints buckets that keep each series' lowest and highest value. It then rebuilds each
 * panel's value axis with MakeAxis. paintEvent lays out the title, a shared left margin and the
 * time grid, and passes each panel's rectangle to PaintPanel, which draws its grid, title, legend
 * and lines. Clear empties the points and shows a hint instead.
 */
#include "ui/logchart.h"

#include "ui/chartscale.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

// Report columns of the series (ReportLogRecord::anValues).
constexpr int kValueOf[CLogChart::S_COUNT] = {0, 3, 4, 6, 9, 10};

struct PanelInfo {
    const char* pszTitle;
    std::vector<int> series;
    std::vector<const char*> names; // legend, when more than one series
    bool bRate;
};

const PanelInfo& Info(int panel)
{
    static const PanelInfo kPanels[CLogChart::P_COUNT] = {
        {"CPU Load", {CLogChart::S_CPU}, {}, false},
        {"Mem Used", {CLogChart::S_MEMUSED}, {}, false},
        {"Disk", {CLogChart::S_DISKREAD, CLogChart::S_DISKWRITE}, {"Read", "Write"}, true},
        {"Network", {CLogChart::S_NETSEND, CLogChart::S_NETRECEIVE}, {"Send", "Receive"}, true},
    };
    return kPanels[panel];
}

// The series' hues; on a dark palette as light as it needs to stand out.
QColor SeriesColour(int s, const QPalette& palette)
{
    static const QColor kColours[CLogChart::S_COUNT] = {
        QColor(0x1f, 0x5f, 0xbf), QColor(0x1f, 0x7f, 0x3f), QColor(0xc0, 0x50, 0x10),
        QColor(0x7f, 0x2f, 0x9f), QColor(0x1f, 0x7f, 0x3f), QColor(0xc0, 0x50, 0x10)};
    const QColor& colour = kColours[s];
    // A light base (lightness 128 or more) keeps the listed hue; a dark base gets the same hue and
    // saturation at lightness 165.
    if (palette.color(QPalette::Base).lightness() >= 128)
        return colour;
    return QColor::fromHsl(colour.hslHue(), colour.hslSaturation(), 165);
}

QString NumberText(double value)
{
    // Six significant digits, shortest form: 2.5 shows as "2.5" and 1000000 as "1e+06".
    return QString::number(value, 'g', 6);
}

} // namespace

// The fields are counted as UTC, matching the UTC time labels. Years start in March so that a leap
// day ends a year. For 1970-01-01: y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4 ×
// 146097 + 135080 − 719468 = 0.
std::int64_t LogTimeSeconds(const LogTime& time)
{
    // Days from 1970-01-01 of a proleptic Gregorian date.
    const int y = time.nYear - (time.nMonth <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int mp = (time.nMonth + 9) % 12;
    const int doy = (153 * mp + 2) / 5 + time.nDay - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return days * 86400 + time.nHour * 3600 + time.nMinute * 60 + time.nSecond;
}

CLogChart::CLogChart(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
}

void CLogChart::Clear(const QString& hint)
{
    m_strTitle.clear();
    m_strHint = hint;
    m_points.clear();
    m_points.shrink_to_fit();
    m_tFrom = m_tTo = 0;
    for (int p = 0; p < P_COUNT; ++p)
        m_axes[static_cast<std::size_t>(p)] = MakeAxis(p);
    update();
}

void CLogChart::SetHost(const QString& title, const std::vector<const ReportLogRecord*>& records,
                        std::int64_t tFrom, std::int64_t tTo)
{
    m_strTitle = title;
    m_strHint.clear();
    m_points.clear();
    m_tFrom = tFrom;
    // Clamping the end keeps the span at least one second, so the bucket formula never divides by
    // zero.
    m_tTo = std::max(tTo, tFrom);
    // With kMaxPoints = K, a record halfway through the span falls in bucket K/2, and the last
    // second is clamped to K − 1. Without reduction the bucket is the point count, which always
    // differs from the last bucket, so each record becomes its own point.
    const bool bReduce = records.size() > static_cast<std::size_t>(kMaxPoints);
    const double span = static_cast<double>(m_tTo - m_tFrom + 1);
    std::int64_t nLastBucket = -1;
    for (const ReportLogRecord* pRecord : records) {
        const std::int64_t t = LogTimeSeconds(pRecord->time);
        const std::int64_t nBucket =
            bReduce ? std::clamp<std::int64_t>(
                          static_cast<std::int64_t>(static_cast<double>(t - m_tFrom) / span *
                                                    kMaxPoints),
                          0, kMaxPoints - 1)
                    : static_cast<std::int64_t>(m_points.size());
        // A new point takes the time of the first record in its bucket; later records of that
        // bucket only widen lo and hi.
        if (nBucket != nLastBucket || m_points.empty()) {
            m_points.emplace_back();
            m_points.back().nTime = t;
            nLastBucket = nBucket;
        }
        Point& point = m_points.back();
        for (int s = 0; s < S_COUNT; ++s) {
            // A null column leaves that series' bit in nKnown clear, which breaks the drawn line,
            // unless another record of the bucket has a value.
            if (pRecord->IsNull(kValueOf[s]))
                continue;
            const auto value = static_cast<double>(pRecord->anValues[kValueOf[s]]);
            const auto i = static_cast<std::size_t>(s);
            if (!point.Has(s)) {
                point.lo[i] = point.hi[i] = value;
                point.nKnown = static_cast<std::uint8_t>(point.nKnown | (1U << s));
            } else {
                point.lo[i] = std::min(point.lo[i], value);
                point.hi[i] = std::max(point.hi[i], value);
            }
        }
    }
    for (int p = 0; p < P_COUNT; ++p)
        m_axes[static_cast<std::size_t>(p)] = MakeAxis(p);
    update();
}

CLogChart::Axis CLogChart::MakeAxis(int panel) const
{
    const PanelInfo& info = Info(panel);
    double top = 0;
    for (const Point& point : m_points)
        for (const int s : info.series)
            if (point.Has(s))
                top = std::max(top, point.hi[static_cast<std::size_t>(s)]);
    Axis axis;
    if (panel == P_CPU) {
        axis.strUnit = QStringLiteral("%");
        // CPU's top is at least 100, so a quiet host keeps the full percent scale.
        top = std::max(top, 100.0);
    } else {
        static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
        std::size_t k = 0;
        // Each pass multiplies dUnit by 1024 and moves one unit up, stopping at PB. Starting from
        // a dUnit of 1, a top of 3,000,000 takes two passes (about 2930, then 2.86) and ends in
        // MB.
        while (k + 1 < std::size(kUnits) && top / axis.dUnit >= 1024) {
            axis.dUnit *= 1024;
            ++k;
        }
        axis.strUnit = QString::fromUtf8(kUnits[k]) + (info.bRate ? "/s" : "");
    }
    const double inUnits = top / axis.dUnit;
    // This aims at about four grid lines. The top is rounded up to whole steps and is at least one
    // step: with a step of 1, 2.86 becomes 3.
    axis.dStep = NiceStep(inUnits / 4);
    axis.dTop = std::max(axis.dStep, std::ceil(inUnits / axis.dStep) * axis.dStep);
    return axis;
}

QString CLogChart::AxisUnit(int panel) const
{
    return m_axes[static_cast<std::size_t>(panel)].strUnit;
}

double CLogChart::AxisTop(int panel) const
{
    return m_axes[static_cast<std::size_t>(panel)].dTop;
}

void CLogChart::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    const QFontMetrics fm(font());
    const QRect all = rect().adjusted(4, 2, -8, -2);
    if (m_points.empty()) {
        painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
        painter.drawText(all, Qt::AlignCenter | Qt::TextWordWrap, m_strHint);
        return;
    }
    // Left margin: the widest value label of any panel.
    int nLabelWidth = 0;
    // Every axis is measured so that all panels share one left margin and line up; the half-step
    // slack still reaches the top value despite floating-point drift.
    for (const Axis& axis : m_axes)
        for (double v = 0; v <= axis.dTop + axis.dStep / 2; v += axis.dStep)
            nLabelWidth =
                std::max(nLabelWidth, fm.horizontalAdvance(NumberText(v) + " " + axis.strUnit));
    const int nLine = fm.height();
    // Room for the host line and the first panel's title above the panels,
    // the time labels below.
    QRect plots = all.adjusted(nLabelWidth + 8, 2 * nLine + 6, 0, -(nLine + 6));
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRect(all.left(), all.top(), all.width(), nLine), Qt::AlignLeft, m_strTitle);

    // Time axis: a step of whole minutes, hours or days that leaves room
    // for the labels.
    const std::int64_t span = std::max<std::int64_t>(m_tTo - m_tFrom, 60);
    const std::int64_t tFrom = m_tFrom;
    const std::int64_t tTo = m_tFrom + span;
    const bool bDays = span > 2 * 86400;
    const QString format = bDays ? QStringLiteral("yyyy-MM-dd") : QStringLiteral("hh:mm");
    const int nTimeLabel = fm.horizontalAdvance(QStringLiteral("0000-00-00")) + 16;
    const int nMaxTicks = std::max(1, plots.width() / nTimeLabel);
    static const std::int64_t kSteps[] = {60,     120,    300,     600,     900,     1800,
                                          3600,   7200,   10800,   21600,   43200,   86400,
                                          172800, 604800, 1209600, 2592000, 7776000, 31536000};
    std::int64_t step = kSteps[std::size(kSteps) - 1];
    // The smallest step whose tick count fits wins. For example, 6 hours (21600 s) in a 600-pixel
    // plot with 96-pixel labels allows 6 ticks, and 21600 / 3600 = 6 picks hourly ticks. Past two
    // days only day-sized steps qualify; if none fits, a year is used.
    for (const std::int64_t s : kSteps)
        if ((bDays ? s >= 86400 : true) && span / s <= nMaxTicks) {
            step = s;
            break;
        }
    const auto xOf = [&](std::int64_t t) {
        return plots.left() +
               static_cast<double>(t - tFrom) / static_cast<double>(span) * plots.width();
    };
    const QColor grid = palette().color(QPalette::Mid);
    // The first tick is tFrom rounded up to a multiple of the step, so ticks land on whole
    // minutes, hours or days in UTC.
    for (std::int64_t t = (tFrom + step - 1) / step * step; t <= tTo; t += step) {
        const double x = xOf(t);
        painter.setPen(QPen(grid, 0, Qt::DotLine));
        painter.drawLine(QPointF(x, plots.top()), QPointF(x, plots.bottom()));
        painter.setPen(palette().color(QPalette::Text));
        const QString label = QDateTime::fromSecsSinceEpoch(t, QTimeZone::utc()).toString(format);
        painter.drawText(QRectF(x - nTimeLabel / 2.0, plots.bottom() + 4, nTimeLabel, nLine),
                         Qt::AlignHCenter | Qt::AlignTop, label);
    }

    const int nGap = nLine + 2;
    // The panels are four equal heights, with a title gap before each later panel; a panel shorter
    // than one text line skips them all.
    const int nPanel = (plots.height() - (P_COUNT - 1) * nGap) / P_COUNT;
    if (nPanel < nLine)
        return;
    for (int p = 0; p < P_COUNT; ++p) {
        const QRect area(plots.left(), plots.top() + p * (nPanel + nGap), plots.width(), nPanel);
        PaintPanel(painter, area, p);
    }
}

void CLogChart::PaintPanel(QPainter& painter, const QRect& area, int panel) const
{
    const PanelInfo& info = Info(panel);
    const Axis& axis = m_axes[static_cast<std::size_t>(panel)];
    const QFontMetrics fm(font());
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(area);
    // Value lines and labels with the unit; in a low panel only every
    // second (fourth, ...) line is labelled, the top one always.
    const double stepPixels = axis.dStep / axis.dTop * area.height();
    // Labels are thinned to about one per text height: a 14-pixel font with 5 pixels between lines
    // labels every third line, counted down from the top, so the top line is always labelled.
    const int nLabelEvery =
        std::max(1, static_cast<int>(std::ceil(fm.height() / std::max(stepPixels, 1.0))));
    const int nLines = static_cast<int>(std::lround(axis.dTop / axis.dStep));
    for (int n = 0; n <= nLines; ++n) {
        const double v = n * axis.dStep;
        const double y = area.bottom() - v / axis.dTop * area.height();
        painter.setPen(QPen(palette().color(QPalette::Mid), 0, Qt::DotLine));
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        if ((nLines - n) % nLabelEvery != 0)
            continue;
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(QRectF(0, y - fm.height() / 2.0, area.left() - 6, fm.height()),
                         Qt::AlignRight | Qt::AlignVCenter, NumberText(v) + " " + axis.strUnit);
    }
    // Title and legend above the panel.
    int x = area.left() + 2;
    const int yText = area.top() - fm.height() - 1;
    painter.setPen(palette().color(QPalette::Text));
    const QString title = QString::fromUtf8(info.pszTitle) + " (" + axis.strUnit + ")";
    painter.drawText(QPoint(x, yText + fm.ascent()), title);
    x += fm.horizontalAdvance(title) + 12;
    for (std::size_t i = 0; i < info.names.size(); ++i) {
        painter.fillRect(QRect(x, yText + fm.height() / 2 - 1, 14, 3),
                         SeriesColour(info.series[i], palette()));
        x += 18;
        const QString name = QString::fromUtf8(info.names[i]);
        painter.drawText(QPoint(x, yText + fm.ascent()), name);
        x += fm.horizontalAdvance(name) + 12;
    }

    painter.save();
    // The clip reaches one pixel past the top, right and bottom edges, so strokes at the top value
    // or the last time are not cut.
    painter.setClipRect(area.adjusted(0, -1, 1, 1));
    const double span = static_cast<double>(std::max<std::int64_t>(m_tTo - m_tFrom, 60));
    const auto xOf = [&](std::int64_t t) {
        return area.left() + static_cast<double>(t - m_tFrom) / span * area.width();
    };
    const auto yOf = [&](double value) {
        return area.bottom() - value / axis.dUnit / axis.dTop * area.height();
    };
    // Points that fall on the same pixel column are drawn as one vertical
    // stroke from their lowest to their highest value: a line never has more
    // than two vertices per column, whatever the number of points.
    const bool bDense = m_points.size() > static_cast<std::size_t>(area.width()) / 2;
    painter.setRenderHint(QPainter::Antialiasing, !bDense);
    for (const int s : info.series) {
        const auto i = static_cast<std::size_t>(s);
        QPen pen(SeriesColour(s, palette()), bDense ? 1.0 : 1.5);
        pen.setCosmetic(true);
        painter.setPen(pen);
        painter.setBrush(SeriesColour(s, palette()));
        QPolygonF line;
        bool bColumn = false;
        int nColumn = 0;
        double yLow = 0; // of the column: the lowest value is the largest y
        double yHigh = 0;
        const auto endColumn = [&] {
            if (!bColumn)
                return;
            line << QPointF(nColumn, yLow);
            if (yHigh != yLow)
                line << QPointF(nColumn, yHigh);
            bColumn = false;
        };
        const auto flush = [&] {
            endColumn();
            // A lone vertex is drawn as a dot with the series brush; an empty run draws nothing.
            if (line.size() == 1)
                painter.drawEllipse(line[0], 2.0, 2.0);
            else if (line.size() > 1)
                painter.drawPolyline(line);
            line.clear();
        };
        for (const Point& point : m_points) {
            if (!point.Has(s)) {
                flush(); // an unknown value breaks the line
                continue;
            }
            // x is rounded to a pixel column: points at 100.3, 99.8 and 100.4 all fall in column
            // 100, and the column's y range widens to cover all of them.
            const int nX = static_cast<int>(std::lround(xOf(point.nTime)));
            const double yLo = yOf(point.lo[i]);
            const double yHi = yOf(point.hi[i]);
            if (bColumn && nX == nColumn) {
                yLow = std::max(yLow, yLo);
                yHigh = std::min(yHigh, yHi);
                continue;
            }
            endColumn();
            bColumn = true;
            nColumn = nX;
            yLow = yLo;
            yHigh = yHi;
        }
        flush();
    }
    painter.restore();
}

} // namespace ui
