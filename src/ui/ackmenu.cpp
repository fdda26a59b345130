/*
 * Builds Qt menu items that report an acknowledge or snooze choice through one AckChoice callback.
 * AddAckActions appends Acknowledge and a submenu from SnoozeMenu; SetEnabled switches both.
 */
#include "ui/ackmenu.h"

#include <QAction>
#include <QMenu>

namespace ui {

void AckActions::SetEnabled(bool enabled) const
{
    if (pAcknowledge != nullptr)
        pAcknowledge->setEnabled(enabled);
    if (pSnooze != nullptr)
        pSnooze->setEnabled(enabled);
}

QMenu* SnoozeMenu(const QString& title, QWidget* parent, const AckChoice& act)
{
    auto* menu = new QMenu(title, parent);
    const std::pair<const char*, CSnoozeSpan> choices[] = {
        {"15 minutes", kSnooze15Minutes},
        {"1 hour", kSnooze1Hour},
        {"4 hours", kSnooze4Hours},
        {"Until tomorrow 08:00", kSnoozeTomorrow},
    };
    for (const auto& [text, span] : choices) {
        QAction* action = menu->addAction(QString::fromUtf8(text));
        // Each lambda holds its own copy of act and of the span. Using the menu as context drops
        // the connection when the menu is destroyed.
        QObject::connect(action, &QAction::triggered, menu, [act, span = span] { act(span); });
    }
    return menu;
}

AckActions AddAckActions(QMenu* menu, const QString& suffix, bool enabled, const AckChoice& act)
{
    AckActions actions;
    actions.pAcknowledge = menu->addAction(QStringLiteral("Acknowledge") + suffix);
    // Acknowledge is reported as a choice with no span (std::nullopt).
    QObject::connect(actions.pAcknowledge, &QAction::triggered, menu, [act] { act(std::nullopt); });
    actions.pSnooze = SnoozeMenu(QStringLiteral("Snooze") + suffix, menu, act);
    menu->addMenu(actions.pSnooze);
    actions.SetEnabled(enabled);
    return actions;
}

} // namespace ui
