#pragma once

// CMyDialog, the base of the program's windows: remembers the window's
// placement under its settings key ("HorizPos", "VertPos", "HorizSize",
// "VertSize"; restored only when both values of a pair are non-zero), gives
// every control whose number has a string-table text that text as tooltip,
// and with the WindowAlpha setting fades the window to half while it is
// dragged and back afterwards. Proportional resizing is done by the Qt
// layouts of each window with the stretch shares of its design.

#include <QDialog>
#include <QTimer>

#include <string>

namespace ui {

// Tooltips: delay of the TooltipDelay setting, shown for 30 seconds.
inline constexpr int kTooltipDuration = 30000;

// Gives a control its number: the object name "ctrl<number>" (for tests and
// style sheets) and the property "ctrlId". Returns the control.
template <class Widget> Widget* SetCtrlId(Widget* widget, int id)
{
    widget->setObjectName(QStringLiteral("ctrl%1").arg(id));
    widget->setProperty("ctrlId", id);
    return widget;
}

// Process-wide tooltip delay in milliseconds (the application's style
// answers it; see InstallTooltipStyle).
void SetTooltipDelay(int milliseconds);
// Installs the proxy style that applies the tooltip delay.
void InstallTooltipStyle();

class CMyDialog : public QDialog {
    Q_OBJECT
public:
    // settingsKey: "Init" for the main window, "Settings\<window name>" for
    // the others; empty = no placement memory.
    explicit CMyDialog(std::string settingsKey, QWidget* parent = nullptr);

    // Moves and resizes the window as stored (call once it is laid out).
    void RestorePlacement();
    // Writes the window's rectangle (frame position, client size).
    bool SavePlacement() const;
    // Tooltips of every numbered child from the string table.
    void ApplyTooltips();
    void EnableFade(bool enable);

protected:
    void moveEvent(QMoveEvent* event) override;

private:
    void OnFadeStep();

    std::string m_strKey;
    bool m_bFade = false;
    bool m_bPlaced = false;
    QTimer m_dragEnd; // fires once the window stopped moving
    QTimer m_fade;    // tenth steps back to opaque
};

} // namespace ui
