/*
 * Draws the message-box icons (error, warning, question, information) from inline SVG at the pixel
 * size they will be shown at. MessageIconPixmap picks one drawing from the icon bits of a
 * prompt-flag word, has Qt's SVG image reader render it straight to the target device-pixel size,
 * and tags the image with the device pixel ratio. The caller then sees a pixmap of `size` logical
 * pixels that needs no further scaling.
 */
#include "ui/messageicons.h"

#include "platform/prompt.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <cmath>

namespace ui {

namespace {

// 48 x 48 drawings: a disc in the kind's colour with its sign in white.
constexpr const char* kError =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">)"
    R"(<circle cx="24" cy="24" r="22" fill="#d93025" stroke="#a52714" stroke-width="1.5"/>)"
    R"(<path d="M16 16 L32 32 M32 16 L16 32" stroke="#fff" stroke-width="5")"
    R"( stroke-linecap="round"/></svg>)";
// Unlike the discs, the warning is a triangle, and its sign is dark rather than white.
constexpr const char* kWarning =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">)"
    R"(<path d="M24 3 L46 43 H2 Z" fill="#f6b400" stroke="#b27d00" stroke-width="1.5")"
    R"( stroke-linejoin="round"/>)"
    R"(<path d="M24 16 V30" stroke="#202124" stroke-width="5" stroke-linecap="round"/>)"
    R"(<circle cx="24" cy="37" r="3" fill="#202124"/></svg>)";
constexpr const char* kQuestion =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">)"
    R"(<circle cx="24" cy="24" r="22" fill="#1a73e8" stroke="#0b57d0" stroke-width="1.5"/>)"
    R"(<path d="M17 18 Q17 11 24 11 Q31 11 31 18 Q31 23 24 25 V29" fill="none")"
    R"( stroke="#fff" stroke-width="4.5" stroke-linecap="round"/>)"
    R"(<circle cx="24" cy="36" r="3" fill="#fff"/></svg>)";
constexpr const char* kInformation =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">)"
    R"(<circle cx="24" cy="24" r="22" fill="#1a73e8" stroke="#0b57d0" stroke-width="1.5"/>)"
    R"(<circle cx="24" cy="13" r="3.2" fill="#fff"/>)"
    R"(<path d="M24 21 V36" stroke="#fff" stroke-width="5" stroke-linecap="round"/></svg>)";

} // namespace

QPixmap MessageIconPixmap(unsigned icon, int size, qreal ratio)
{
    const char* svg = nullptr;
    // The mask keeps only the icon bits, so button flags combined with them are ignored: MB_OK |
    // MB_ICONERROR picks the error drawing.
    switch (icon & platform::MB_ICONMASK) {
    case platform::MB_ICONERROR:
        svg = kError;
        break;
    case platform::MB_ICONWARNING:
        svg = kWarning;
        break;
    case platform::MB_ICONQUESTION:
        svg = kQuestion;
        break;
    case platform::MB_ICONINFORMATION:
        svg = kInformation;
        break;
    // No icon bits, or a value that is none of the four, gives a null pixmap; callers show no icon
    // then.
    default:
        return {};
    }
    // The byte array holds the drawing up to its terminating NUL; the buffer and the reader only
    // live for this call.
    QByteArray data(svg);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // Reading as "svg" needs Qt's SVG image plugin; without it read() returns a null image and the
    // check below returns a null pixmap.
    QImageReader reader(&buffer, "svg");
    // Logical size times ratio, rounded to the nearest pixel: 32 at 1.5 gives 48, and 25 at 1.5
    // gives 37.5, which rounds to 38.
    const int pixels = static_cast<int>(std::lround(size * ratio));
    // Setting the scaled size before read() makes the plugin render at the final resolution
    // instead of enlarging a 48-pixel raster.
    reader.setScaledSize(QSize(pixels, pixels));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // With the ratio set, the 48-pixel image from the example paints as 32 logical pixels.
    image.setDevicePixelRatio(ratio);
    return QPixmap::fromImage(image);
}

} // namespace ui
