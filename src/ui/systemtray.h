#pragma once

// CSystemTray: the program's icon in the notification area, with its
// tooltip, balloons, menu (the tray menu 129, given by the main window), the
// default item that a double-click runs, and the flashing animation of the
// visual notifications. It is the notification-area interface
// (platform::ITray) of the notification runs, which call it from their own
// threads: those calls are carried out on the user-interface thread.
//
// When the desktop's notification area goes away and comes back, Qt adds the
// icon again with its current icon and tooltip.

#include "alerts/acknowledge.h"
#include "platform/tray.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace ui {

// Longest tooltip, in characters.
inline constexpr int kMaxTooltip = 127;

class CSystemTray final : public QObject, public platform::ITray {
    Q_OBJECT
public:
    explicit CSystemTray(QObject* parent = nullptr);
    ~CSystemTray() override;

    // --- user-interface thread ------------------------------------------------

    // Shows the icon with its tooltip (cut to kMaxTooltip) unless hidden.
    // False when the desktop has no notification area (the icon then appears
    // once one starts).
    bool Create(const QString& tooltip, const QIcon& icon, bool hidden);
    // The menu shown on a right click; its actions carry their command ids
    // as data (QAction::data). Not owned.
    void SetMenu(QMenu* menu);
    bool SetTooltip(const QString& text);
    QString GetTooltip() const { return m_strTooltip; }
    // The command that a double-click runs, shown in bold in the menu.
    void SetDefaultMenuItem(int commandId);
    void StopAnimation();
    bool IsAnimating() const { return m_animation.isActive(); }
    void Remove();

    // The last balloon asked for (shown or not), for the windows' tests.
    struct Balloon {
        QString text;
        QString title;
        int iconKind = platform::NIIF_NONE;
        int timeoutSeconds = 0;
        int count = 0; // balloons asked for so far
    };
    Balloon GetLastBalloon() const { return m_lastBalloon; }

    // --- platform::ITray (any thread) ----------------------------------------------
    bool ShowBalloon(const std::string& text, const std::string& title, int iconKind,
                     int timeoutSeconds) override;
    void SetIconList(const std::vector<int>& iconIds) override;
    void Animate(int stepMs, int durationSeconds) override;
    // The dialog has no modality: the main window and every other window
    // stay usable while it is open. A dialog opened while others are open
    // is placed kTriggeredOffset pixels below and to the right of the
    // newest of them. The calling thread waits until the dialog is closed
    // (or the window's calls are closed at shutdown).
    void ShowTriggeredDialog(const platform::TriggeredDialog& dialog) override;

    // --- user-interface thread ------------------------------------------------

    static constexpr int kTriggeredOffset = 24;
    // The "Resource Triggered" dialogs open now, oldest first.
    std::vector<QDialog*> TriggeredDialogs() const;
    // Closes them all (at the end of the program).
    void CloseTriggeredDialogs();
    // What the dialogs' Acknowledge and Snooze do with their firing (no span:
    // acknowledge); without it the dialogs have neither.
    using AckHandler =
        std::function<void(const CFiringRef& firing, const std::optional<CSnoozeSpan>& snooze)>;
    void SetAckHandler(AckHandler handler) { m_ackHandler = std::move(handler); }

signals:
    // A menu choice or a double-click on the icon.
    void Command(int commandId);

private:
    bool ShowBalloonNow(const QString& text, const QString& title, int iconKind,
                        int timeoutSeconds);
    void OpenTriggeredDialog(const platform::TriggeredDialog& dialog, std::function<void()> closed);
    QPoint NextTriggeredPosition(const QSize& size) const;
    void SetIconListNow(const std::vector<int>& iconIds);
    void AnimateNow(int stepMs, int durationSeconds);
    void OnAnimationTick();
    void OnActivated(int reason);
    void ApplyDefaultItem();

    QSystemTrayIcon* m_pIcon = nullptr;
    QMenu* m_pMenu = nullptr;
    QIcon m_normalIcon;
    QString m_strTooltip;
    bool m_bHidden = false;
    int m_nDefaultItem = 0;
    Balloon m_lastBalloon;
    std::vector<QPointer<QDialog>> m_aTriggered;
    AckHandler m_ackHandler;

    std::vector<QIcon> m_aIcons;
    int m_nCurrent = 0;
    QTimer m_animation;
    QElapsedTimer m_started;
    int m_nDuration = 0;
};

// Hides a window into the notification area (it leaves the task bar) and
// brings it back to the front.
void HideToTray(QWidget* window);
void RestoreFromTray(QWidget* window);

} // namespace ui
