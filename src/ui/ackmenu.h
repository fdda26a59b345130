#pragma once

// The windows' Acknowledge and Snooze items: "Acknowledge" and a "Snooze"
// submenu with 15 minutes, 1 hour, 4 hours and Until tomorrow 08:00, for the
// host list's context menu, the tray menu (the last firing) and the
// "Resource Triggered" window.

#include "alerts/acknowledge.h"

#include <QString>

#include <functional>
#include <optional>

class QAction;
class QMenu;
class QWidget;

namespace ui {

// A choice: no span for Acknowledge, else the snooze's length.
using AckChoice = std::function<void(const std::optional<CSnoozeSpan>&)>;

struct AckActions {
    QAction* pAcknowledge = nullptr;
    QMenu* pSnooze = nullptr;
    void SetEnabled(bool enabled) const;
};

// The snooze submenu's four items, each running `act` with its span.
QMenu* SnoozeMenu(const QString& title, QWidget* parent, const AckChoice& act);
// Appends "Acknowledge<suffix>" and "Snooze<suffix>" to `menu`.
AckActions AddAckActions(QMenu* menu, const QString& suffix, bool enabled, const AckChoice& act);

} // namespace ui
