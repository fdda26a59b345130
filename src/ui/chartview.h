#pragma once

// CChartView: the plot of a chart window. Several series over one time axis,
// overlaid in one panel or one panel per series; the thresholds of triggers as
// horizontal lines and their firings as marks on the time axis; a cursor that
// reads the values and time under the mouse; zoom (wheel, dragging a range)
// and pan (dragging with the right button or Shift, the arrow keys).
//
// A series holds points of one step (1 second or 1 minute); a point of a
// longer step carries the lowest, average and highest value of its span,
// drawn as a band around the average line when bands are on. Unknown values
// and stretches without points are gaps: the line breaks there.
//
// Drawn with QPainter. A series with more points in view than the plot has
// pixel columns is reduced to the lowest and highest value of each column, so
// a redraw costs about the same for 3,600 points as for 600
// (bench/chart measures it).
//
// GUI thread only.

#include <QColor>
#include <QLineF>
#include <QPolygonF>
#include <QString>
#include <QWidget>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

class QMouseEvent;
class QWheelEvent;

namespace ui {

class CChartView : public QWidget {
    Q_OBJECT
public:
    // How values read: the value axis and the cursor's texts.
    enum class Unit { Percent, Count, Bytes, Megabytes, ByteRate, BitRate };

    struct Point {
        std::int64_t time = 0; // seconds since 1970 (the start of a minute)
        double lo = kUnknown;  // NaN: unknown
        double avg = kUnknown;
        double hi = kUnknown;
        bool Known() const { return !std::isnan(avg); }
    };
    struct Series {
        QString name;
        std::vector<Point> points; // oldest first
    };
    struct Threshold {
        int series = 0; // the series it applies to
        double value = 0;
        QString text;
        bool firing = false; // the trigger is firing or recovering
        bool clear = false;  // the clear threshold of a rule with one
    };
    struct Mark {
        int series = 0;
        std::int64_t time = 0;
        QString text;
    };
    static constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

    explicit CChartView(QWidget* parent = nullptr);

    // The data; `step` is the seconds between points (1 or 60).
    void SetData(std::vector<Series> series, int step, Unit unit);
    void SetThresholds(std::vector<Threshold> thresholds);
    void SetMarks(std::vector<Mark> marks);
    // No data: the plot shows `hint` alone.
    void ShowHint(const QString& hint);

    // The visible time span (seconds since 1970).
    void SetTimeSpan(std::int64_t from, std::int64_t to);
    std::int64_t TimeFrom() const { return m_tFrom; }
    std::int64_t TimeTo() const { return m_tTo; }
    void SetOverlay(bool overlay);
    bool IsOverlay() const { return m_bOverlay; }
    void SetBands(bool bands);

    // The cursor at a time (nothing: none). The reading is of the points
    // nearest to it within a step.
    void SetCursorTime(std::optional<std::int64_t> time);
    std::optional<std::int64_t> CursorTime() const { return m_tCursor; }
    // "12:04:31" and one line "name: value" per series ("name: unknown"
    // where the point is unknown, "name: -" where there is none).
    QStringList CursorReading() const;

    const QString& Hint() const { return m_strHint; }
    const std::vector<Series>& GetSeries() const { return m_series; }
    const std::vector<Threshold>& Thresholds() const { return m_thresholds; }
    const std::vector<Mark>& Marks() const { return m_marks; }
    int Step() const { return m_nStep; }
    Unit GetUnit() const { return m_unit; }

    // The unbroken pieces of a series' line as last drawn (plot coordinates).
    const std::vector<QPolygonF>& Segments(int series) const;
    // The y of each threshold line as last drawn (NaN: outside the plot).
    const std::vector<double>& ThresholdLines() const { return m_thresholdY; }
    // The x of a time in the plot (of the first panel).
    double XOfTime(std::int64_t time) const;

    // A value as text in the view's unit ("42 %", "1.50 GB", ...).
    QString ValueText(double value) const;
    static QString ValueText(double value, Unit unit);
    // The colour of series i (from the palette's text and link colours).
    QColor SeriesColour(int i) const;

    QSize sizeHint() const override { return {760, 360}; }
    QSize minimumSizeHint() const override { return {240, 140}; }

signals:
    // The user zoomed or panned: the span is the view's own until reset.
    void spanChanged(std::int64_t from, std::int64_t to);
    // The user asked for the whole range back (double-click, Home, Escape).
    void spanReset();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Axis {
        QString unit;
        double scale = 1; // value of one unit
        double top = 1;   // in units
        double step = 1;  // between labelled lines, in units
    };
    Axis MakeAxis() const;
    void Layout();
    QRect PlotArea() const;
    QRect PanelRect(int panel) const;
    int PanelCount() const;
    std::int64_t TimeOfX(double x) const;
    void Zoom(double factor, std::int64_t around);
    void Pan(std::int64_t seconds);
    void PaintPanel(QPainter& painter, const QRect& area, int panel) const;
    void PaintTimeAxis(QPainter& painter, const QRect& plot) const;
    void PaintCursor(QPainter& painter, const QRect& plot) const;

    std::vector<Series> m_series;
    std::vector<Threshold> m_thresholds;
    std::vector<Mark> m_marks;
    QString m_strHint;
    int m_nStep = 1;
    Unit m_unit = Unit::Percent;
    std::int64_t m_tFrom = 0;
    std::int64_t m_tTo = 1;
    bool m_bOverlay = true;
    bool m_bBands = true;
    std::optional<std::int64_t> m_tCursor;
    Axis m_axis;

    // Laid out by Layout for the current size and data.
    std::vector<std::vector<QPolygonF>> m_segments; // per series
    std::vector<std::vector<QPolygonF>> m_bands;    // per series, closed
    std::vector<std::vector<QLineF>> m_bandColumns; // per series, when reduced
    std::vector<char> m_reduced;                    // per series: one point pair per column
    std::vector<double> m_thresholdY;

    // Mouse: a range being chosen (left) or a pan (right, Shift+left).
    enum class Drag { None, Range, Pan };
    Drag m_drag = Drag::None;
    double m_xPress = 0;
    double m_xNow = 0;
    std::int64_t m_tPressFrom = 0;
    std::int64_t m_tPressTo = 0;
};

} // namespace ui
