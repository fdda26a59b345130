#pragma once

// A small line of a value's recent history, drawn beside the value in the
// detail panel. Unknown values and stretches without rounds are gaps: the
// line breaks there instead of dropping to zero or bridging them. It claims
// no width of its own: it fills what the value beside it leaves (none in a
// narrow window), and its height is fixed, so the panel never moves.

#include "engine/history.h"

#include <QPolygonF>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace ui {

class CSparkline : public QWidget {
    Q_OBJECT
public:
    explicit CSparkline(QWidget* parent = nullptr);

    // The samples of the span from..to (seconds since 1970); the line spans
    // the widget's width over that span, its height from 0 to the largest
    // known value.
    void SetSeries(const std::vector<history::SecondSample>& samples, std::int64_t from,
                   std::int64_t to);
    void Clear();

    // The line's pieces in widget coordinates (one per unbroken run).
    const std::vector<QPolygonF>& Segments() const { return m_segments; }
    std::uint64_t GetScaleMax() const { return m_nScaleMax; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void Layout();

    std::vector<history::SecondSample> m_samples;
    std::int64_t m_tFrom = 0;
    std::int64_t m_tTo = 0;
    std::uint64_t m_nScaleMax = 0;
    std::vector<QPolygonF> m_segments;
};

} // namespace ui
