#pragma once

// CLogChart: the picture of one host's report rows in the Report Log window:
// four panels over one time axis, CPU load (%), memory used (bytes), disk
// read and write and network send and receive (bytes per second), each
// value axis scaled to the largest value in a unit of powers of 1024 and
// labelled with it.
//
// Drawn with QPainter: the window shows at most a few thousand points, and
// a chart library would add a dependency and a scene of items per point
// for no gain. A host with more rows than kMaxPoints is reduced to
// kMaxPoints equal time spans, each keeping the lowest and highest value of
// every series, so peaks stay visible and painting costs the same for a
// year of rows as for an hour.
//
// GUI thread only.

#include "dblog/logquery.h"

#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <vector>

namespace ui {

class CLogChart : public QWidget {
    Q_OBJECT
public:
    // The charted values: the report columns (ReportLogRecord::anValues).
    enum Series { S_CPU, S_DISKREAD, S_DISKWRITE, S_MEMUSED, S_NETSEND, S_NETRECEIVE, S_COUNT };
    enum Panel { P_CPU, P_MEMORY, P_DISK, P_NETWORK, P_COUNT };
    static constexpr int kMaxPoints = 2048;

    // A point, or the span of points it stands for: the lowest and highest
    // value of each series within it (equal for a single row).
    struct Point {
        std::int64_t nTime = 0; // seconds since 1970 of the stored local time
        std::array<double, S_COUNT> lo{};
        std::array<double, S_COUNT> hi{};
        std::uint8_t nKnown = 0; // bit s: series s has a value here
        bool Has(int s) const { return (nKnown >> s) & 1U; }
    };

    explicit CLogChart(QWidget* parent = nullptr);

    // Shows `records` (one host's, in time order) over the time span
    // [tFrom, tTo] (seconds as Point::nTime).
    void SetHost(const QString& title, const std::vector<const ReportLogRecord*>& records,
                 std::int64_t tFrom, std::int64_t tTo);
    // No host: the chart shows `hint`.
    void Clear(const QString& hint);

    const QString& Title() const { return m_strTitle; }
    const std::vector<Point>& Points() const { return m_points; }
    std::int64_t TimeFrom() const { return m_tFrom; }
    std::int64_t TimeTo() const { return m_tTo; }
    // The value axis of a panel: its unit ("%", "GB", "MB/s", ...), the value
    // of one unit and the top of the axis in units.
    QString AxisUnit(int panel) const;
    double AxisTop(int panel) const;

    QSize sizeHint() const override { return {600, 260}; }
    QSize minimumSizeHint() const override { return {200, 120}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Axis {
        QString strUnit;
        double dUnit = 1.0; // value of one unit
        double dTop = 1.0;  // top of the axis, in units
        double dStep = 1.0; // between labelled lines, in units
    };
    Axis MakeAxis(int panel) const;
    void PaintPanel(QPainter& painter, const QRect& area, int panel) const;

    QString m_strTitle;
    QString m_strHint;
    std::vector<Point> m_points;
    std::int64_t m_tFrom = 0;
    std::int64_t m_tTo = 0;
    std::array<Axis, P_COUNT> m_axes;
};

// Seconds since 1970 of a stored time read as UTC (the charts' time scale).
std::int64_t LogTimeSeconds(const LogTime& time);

} // namespace ui
