/*
 * Draws the program's icons with QPainter instead of loading image files. Each Draw function
 * paints on a 16-unit grid, Render scales that grid to one pixmap size, and Make puts the 16, 32
 * and 64 pixel renderings into one QIcon. ResourceIcon maps a resource number to its Draw
 * function, builds the icon on first request and serves later calls from a static cache. LevelIcon
 * builds its four log-level icons once and picks one by clamped level.
 */
#include "ui/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <array>
#include <map>

namespace ui {

namespace {

// Every icon is drawn on a 16 x 16 grid and scaled.
using Draw = void (*)(QPainter&, int);

// Shared by the program and host icons: a framed bezel, the screen in the given colour, then a
// neck and foot below it; callers paint their marks afterwards so these lie on top.
void Monitor(QPainter& p, const QColor& screen)
{
    p.setPen(QPen(QColor(40, 44, 52), 1.0));
    p.setBrush(QColor(210, 214, 220));
    p.drawRoundedRect(QRectF(1.5, 2.5, 13, 9.5), 1.2, 1.2);
    p.setPen(Qt::NoPen);
    p.setBrush(screen);
    p.drawRect(QRectF(3, 4, 10, 6.5));
    p.setBrush(QColor(90, 96, 106));
    p.drawRect(QRectF(6.5, 12, 3, 1.5));
    p.drawRoundedRect(QRectF(4, 13.5, 8, 1.5), 0.6, 0.6);
}

// An open five-vertex line across the screen area, from x 3.5 to 12.5; NoBrush keeps a fill left
// from an earlier step out of the open path.
void Graph(QPainter& p, const QColor& colour, double width)
{
    QPainterPath path;
    path.moveTo(3.5, 9);
    path.lineTo(5.5, 7.5);
    path.lineTo(7, 8.5);
    path.lineTo(9.5, 5);
    path.lineTo(12.5, 6);
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

void DrawMain(QPainter& p, int)
{
    Monitor(p, QColor(24, 58, 94));
    Graph(p, QColor(96, 220, 120), 1.2);
}

// The frame sets both the glow's alpha and the screen's red: frame 0 gives alpha 60 and red 120,
// and frame 5 gives 60 + 5 × 39 = 255, fully opaque, and red 220. The disc covers the whole grid
// and is painted first so the monitor stays in front.
void DrawFlash(QPainter& p, int frame)
{
    // Frames 0..5 glow from dark to bright red behind the program icon.
    const int level = 60 + frame * 39;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 40, 30, level));
    p.drawEllipse(QRectF(0, 0, 16, 16));
    Monitor(p, QColor(120 + frame * 20, 24, 24));
    Graph(p, QColor(255, 230, 120), 1.2);
}

void DrawHost(QPainter& p, const QColor& screen, const QColor& led)
{
    Monitor(p, screen);
    p.setPen(QPen(QColor(30, 30, 30), 0.8));
    p.setBrush(led);
    p.drawEllipse(QRectF(10.2, 8.6, 4.6, 4.6));
}

void DrawHostData(QPainter& p, int)
{
    DrawHost(p, QColor(24, 58, 94), QColor(60, 200, 80));
    Graph(p, QColor(120, 220, 255), 1.0);
}
// A host with data and a red alarm mark at its lower right.
void DrawHostFiring(QPainter& p, int)
{
    DrawHostData(p, 0);
    p.setPen(QPen(QColor(120, 10, 10), 0.8));
    p.setBrush(QColor(230, 30, 30));
    // The 7-unit badge from 8.5 to 15.5 fully covers the LED, which lies inside it; a white stroke
    // and a dot on x = 12 then form the mark.
    p.drawEllipse(QRectF(8.5, 8.5, 7, 7));
    p.setPen(QPen(Qt::white, 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 10.2), QPointF(12, 12.4));
    p.drawPoint(QPointF(12, 14));
}
// A host with a blue clock: in a maintenance window.
void DrawHostMaintenance(QPainter& p, int)
{
    DrawHostData(p, 0);
    p.setPen(QPen(QColor(20, 50, 120), 0.8));
    p.setBrush(QColor(60, 110, 210));
    p.drawEllipse(QRectF(8.5, 8.5, 7, 7));
    p.setPen(QPen(Qt::white, 1.1, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 12), QPointF(12, 9.8));
    p.drawLine(QPointF(12, 12), QPointF(13.6, 12));
}
void DrawHostOff(QPainter& p, int)
{
    p.setOpacity(0.75);
    DrawHost(p, QColor(150, 150, 150), QColor(170, 170, 170));
}
void DrawHostWait(QPainter& p, int)
{
    DrawHost(p, QColor(24, 58, 94), QColor(250, 190, 40));
}

void DrawCpu(QPainter& p, int)
{
    p.setPen(QPen(QColor(90, 90, 90), 1.0));
    // Pin lines at 4.5, 6.8, 9.1 and 11.4 cross the whole grid; the chip body drawn next hides
    // them between 3 and 13, so only the pin ends show.
    for (int i = 0; i < 4; ++i) {
        const double at = 4.5 + i * 2.3;
        p.drawLine(QPointF(at, 1), QPointF(at, 15));
        p.drawLine(QPointF(1, at), QPointF(15, at));
    }
    p.setPen(QPen(QColor(30, 30, 30), 0.8));
    p.setBrush(QColor(60, 64, 72));
    p.drawRect(QRectF(3, 3, 10, 10));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(210, 170, 60));
    p.drawRect(QRectF(5.5, 5.5, 5, 5));
}

void DrawNet(QPainter& p, int)
{
    p.setPen(QPen(QColor(30, 110, 200), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(2.5, 5), QPointF(12.5, 5));
    p.drawLine(QPointF(9.5, 2), QPointF(12.5, 5));
    p.drawLine(QPointF(9.5, 8), QPointF(12.5, 5));
    p.setPen(QPen(QColor(40, 160, 70), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(13.5, 11), QPointF(3.5, 11));
    p.drawLine(QPointF(6.5, 8), QPointF(3.5, 11));
    p.drawLine(QPointF(6.5, 14), QPointF(3.5, 11));
}

void DrawDisk(QPainter& p, int)
{
    // The drum is built in layers: body, top and bottom ellipses, then the body filled again
    // without a pen so only the lower half of the bottom ellipse remains; the side lines and top
    // ellipse are redrawn over it.
    p.setPen(QPen(QColor(50, 50, 60), 0.8));
    p.setBrush(QColor(150, 156, 168));
    p.drawRect(QRectF(2.5, 4, 11, 8));
    p.setBrush(QColor(190, 196, 208));
    p.drawEllipse(QRectF(2.5, 2, 11, 4));
    p.drawEllipse(QRectF(2.5, 10, 11, 4));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 156, 168));
    p.drawRect(QRectF(3, 4, 10, 8));
    p.setPen(QPen(QColor(50, 50, 60), 0.8));
    p.drawLine(QPointF(2.5, 4), QPointF(2.5, 12));
    p.drawLine(QPointF(13.5, 4), QPointF(13.5, 12));
    p.setBrush(QColor(190, 196, 208));
    p.drawEllipse(QRectF(2.5, 2, 11, 4));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 200, 80));
    p.drawEllipse(QRectF(10, 10.5, 2, 2));
}

void DrawMemory(QPainter& p, int)
{
    p.setPen(QPen(QColor(20, 70, 30), 0.8));
    p.setBrush(QColor(40, 140, 70));
    p.drawRect(QRectF(1, 4.5, 14, 6));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 30, 36));
    for (int i = 0; i < 4; ++i)
        p.drawRect(QRectF(2.2 + i * 3.2, 5.5, 2.4, 3.5));
    p.setBrush(QColor(220, 180, 60));
    for (int i = 0; i < 7; ++i)
        p.drawRect(QRectF(1.8 + i * 1.9, 10.5, 1.1, 2));
}

QPixmap Render(Draw draw, int frame, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Scaling by size / 16 maps the grid onto the pixmap: at 32 pixels the factor is 2, so the
    // bezel from x 1.5 to 14.5 covers pixels 3 to 29.
    painter.scale(size / 16.0, size / 16.0);
    draw(painter, frame);
    return pixmap;
}

QIcon Make(Draw draw, int frame = 0)
{
    QIcon icon;
    // Each size is rendered on its own, so QIcon can return a sharp pixmap at 16, 32 or 64 pixels.
    for (int size : {16, 32, 64})
        icon.addPixmap(Render(draw, frame, size));
    return icon;
}

} // namespace

// Each number is drawn at most once: the result, including the null icon of an unknown number,
// goes into the cache, and later calls return it.
QIcon ResourceIcon(int id)
{
    static std::map<int, QIcon> cache;
    const auto it = cache.find(id);
    if (it != cache.end())
        return it->second;
    QIcon icon;
    switch (id) {
    case IDI_MAINFRAME:
        icon = Make(DrawMain);
        break;
    case IDI_HOST_DATA:
        icon = Make(DrawHostData);
        break;
    case IDI_HOST_OFF:
        icon = Make(DrawHostOff);
        break;
    case IDI_HOST_WAIT:
        icon = Make(DrawHostWait);
        break;
    case IDI_HOST_FIRING:
        icon = Make(DrawHostFiring);
        break;
    case IDI_HOST_MAINTENANCE:
        icon = Make(DrawHostMaintenance);
        break;
    case IDI_CPU:
        icon = Make(DrawCpu);
        break;
    case IDI_NET:
        icon = Make(DrawNet);
        break;
    case IDI_DISK:
        icon = Make(DrawDisk);
        break;
    case IDI_MEMORY:
        icon = Make(DrawMemory);
        break;
    default:
        // Numbers 155 to 160 are the six flash frames, 155 being frame 0 and 160 frame 5.
        if (id >= 155 && id <= 160)
            icon = Make(DrawFlash, id - 155);
        break;
    }
    cache.emplace(id, icon);
    return icon;
}

// The level icons (167 Error, 166 Warn, 168 Info, 169 Debug), by level.
QIcon LevelIcon(int level)
{
    // Built once, on the first call; index 0 to 3 pairs each colour with its letter, and painting
    // ends before the pixmap becomes an icon.
    static const std::array<QIcon, 4> icons = [] {
        std::array<QIcon, 4> made;
        const QColor colours[4] = {QColor(200, 40, 40), QColor(230, 170, 20), QColor(40, 100, 200),
                                   QColor(120, 120, 120)};
        const char* marks[4] = {"x", "!", "i", "d"};
        for (std::size_t i = 0; i < made.size(); ++i) {
            QPixmap pixmap(16, 16);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setBrush(colours[i]);
            painter.setPen(colours[i].darker(130));
            painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            QFont font = painter.font();
            font.setPixelSize(10);
            font.setBold(true);
            painter.setFont(font);
            painter.setPen(Qt::white);
            painter.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, QString::fromUtf8(marks[i]));
            painter.end();
            made[i] = QIcon(pixmap);
        }
        return made;
    }();
    // Level -2 gives the first icon and level 7 the fourth.
    const auto index =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(level, 0)), icons.size() - 1);
    return icons[index];
}

} // namespace ui
