/*
 * Supplies the base dialog of the program's windows and a process-wide tooltip delay. The delay is
 * a shared atomic value that the proxy style installed on the application reports whenever Qt asks
 * for the tooltip wake-up delay. CMyDialog reads and writes its placement under its settings key
 * and gives numbered child controls their string-table tooltips. It also fades the window while it
 * is being moved, driven by two timers from moveEvent. Windows call ApplyTooltips and
 * RestorePlacement once their controls exist and are laid out, and SavePlacement when they go.
 */
#include "ui/mydialog.h"

#include "persist/windowstate.h"
#include "ui/strings.h"

#include <QApplication>
#include <QMoveEvent>
#include <QProxyStyle>
#include <QWidget>

#include <atomic>

namespace ui {

namespace {

// Written by SetTooltipDelay and read on every style query, so it is atomic; 500 ms until
// something sets it.
std::atomic<int> g_tooltipDelay{500};

class CTooltipStyle final : public QProxyStyle {
public:
    // Only the tooltip wake-up delay is answered here; every other hint goes to the wrapped style
    // unchanged.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == QStyle::SH_ToolTip_WakeUpDelay)
            return g_tooltipDelay.load();
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

void SetTooltipDelay(int milliseconds)
{
    // Negative delays are clamped to zero, so -20 becomes 0 ms.
    g_tooltipDelay.store(std::max(milliseconds, 0));
}

void InstallTooltipStyle()
{
    // QApplication takes ownership of the style, so it is not deleted here.
    QApplication::setStyle(new CTooltipStyle);
}

CMyDialog::CMyDialog(std::string settingsKey, QWidget* parent)
    : QDialog(parent), m_strKey(std::move(settingsKey))
{
    // Each move restarts this single-shot timer, so it fires 150 ms after the last move and only
    // then starts the 10 ms fade steps.
    m_dragEnd.setSingleShot(true);
    m_dragEnd.setInterval(150);
    connect(&m_dragEnd, &QTimer::timeout, this, [this] { m_fade.start(10); });
    connect(&m_fade, &QTimer::timeout, this, &CMyDialog::OnFadeStep);
}

void CMyDialog::RestorePlacement()
{
    // Set even without a settings key, so fading works for windows without placement memory. Moves
    // made before this call never fade.
    m_bPlaced = true;
    if (m_strKey.empty())
        return;
    const QRect frame = frameGeometry();
    const WindowRect current{frame.left(), frame.top(), width(), height()};
    // The current rectangle is passed as the fallback, so a missing or unusable stored placement
    // changes nothing.
    const WindowRect stored = ReadWindowPlacement(m_strKey, current);
    // Only a position or size that differs is applied.
    if (stored.nLeft != current.nLeft || stored.nTop != current.nTop)
        move(stored.nLeft, stored.nTop);
    if (stored.nWidth != current.nWidth || stored.nHeight != current.nHeight)
        resize(stored.nWidth, stored.nHeight);
}

bool CMyDialog::SavePlacement() const
{
    if (m_strKey.empty())
        return true;
    const QRect frame = frameGeometry();
    // Frame position with client size, the same mix RestorePlacement compares, so saving and
    // restoring keeps the window where it was.
    return WriteWindowPlacement(m_strKey, {frame.left(), frame.top(), width(), height()});
}

void CMyDialog::ApplyTooltips()
{
    for (QWidget* child : findChildren<QWidget*>()) {
        bool ok = false;
        // Children without a ctrlId property, or with a non-integer one, fail the conversion and
        // are skipped.
        const int id = child->property("ctrlId").toInt(&ok);
        if (!ok)
            continue;
        // Escaped before it goes into the rich-text wrapper, so characters such as < in the
        // string-table text show literally.
        const QString text = Str(static_cast<unsigned>(id));
        if (text.isEmpty())
            continue;
        // Rich text wraps, which keeps long tips narrow.
        child->setToolTip(
            QStringLiteral("<p style='max-width:300px'>%1</p>").arg(text.toHtmlEscaped()));
        child->setToolTipDuration(kTooltipDuration);
    }
}

void CMyDialog::EnableFade(bool enable)
{
    m_bFade = enable;
    if (!enable) {
        // Turning fading off stops both timers and makes the window fully opaque at once, even in
        // mid-fade.
        m_dragEnd.stop();
        m_fade.stop();
        setWindowOpacity(1.0);
    }
}

void CMyDialog::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    // Moves before RestorePlacement, and moves of a hidden window such as the placement move
    // itself, are ignored.
    if (!m_bFade || !m_bPlaced || !isVisible())
        return;
    m_fade.stop();
    // About half opacity (0.50); a fade already running is stopped first so it cannot raise the
    // window again while the drag goes on.
    setWindowOpacity(128.0 / 255.0);
    m_dragEnd.start();
}

void CMyDialog::OnFadeStep()
{
    // Each 10 ms step adds about 0.05, so from 0.50 the window is opaque again after roughly ten
    // steps (about 100 ms). The last step is clamped to exactly 1.0.
    const double next = windowOpacity() + 12.7 / 255.0;
    if (next >= 1.0) {
        setWindowOpacity(1.0);
        m_fade.stop();
        return;
    }
    setWindowOpacity(next);
}

} // namespace ui
