#pragma once

// The icons of the message boxes (error, warning, question, information),
// drawn from SVG at the size and device pixel ratio they are shown at, so
// they stay sharp on high-DPI screens.

#include <QPixmap>

namespace ui {

// The icon for a platform::MB_ICON... value, `size` logical pixels square at
// `ratio` device pixels per logical pixel; a null pixmap for no icon (or
// when the toolkit cannot read SVG).
QPixmap MessageIconPixmap(unsigned icon, int size, qreal ratio);

} // namespace ui
