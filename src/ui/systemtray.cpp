/*
 * Runs the program's notification-area icon on top of QSystemTrayIcon. Calls from other threads
 * are handed to CallOnGuiThread or ShowOnGuiThreadAndWait, which run the private Now and Open
 * methods. Menu choices and double-clicks come back as the Command signal: the id stored in an
 * action's data, or the default item. The animation cycles m_aIcons on m_animation, and
 * StopAnimation puts m_normalIcon back. Triggered dialogs are tracked through QPointer, so deleted
 * ones become null and are skipped or pruned.
 */
#include "ui/systemtray.h"

#include "ui/ackmenu.h"
#include "ui/guithread.h"
#include "ui/icons.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <cmath>

namespace ui {

CSystemTray::CSystemTray(QObject* parent) : QObject(parent)
{
    m_pIcon = new QSystemTrayIcon(this);
    connect(m_pIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                OnActivated(static_cast<int>(reason));
            });
    connect(&m_animation, &QTimer::timeout, this, &CSystemTray::OnAnimationTick);
}

CSystemTray::~CSystemTray()
{
    // Remove runs first, so a running animation stops before the icon is hidden. Deleting the open
    // dialogs afterwards fires their closed callbacks, which frees any thread still waiting in
    // ShowTriggeredDialog.
    Remove();
    CloseTriggeredDialogs();
}

bool CSystemTray::Create(const QString& tooltip, const QIcon& icon, bool hidden)
{
    m_normalIcon = icon;
    m_pIcon->setIcon(icon);
    SetTooltip(tooltip);
    m_bHidden = hidden;
    if (!hidden)
        m_pIcon->show();
    // Returns false both when the icon is hidden and when no tray is available; in the second case
    // the icon has still been shown.
    return !hidden && QSystemTrayIcon::isSystemTrayAvailable();
}

void CSystemTray::SetMenu(QMenu* menu)
{
    m_pMenu = menu;
    m_pIcon->setContextMenu(menu);
    if (menu == nullptr)
        return;
    // Reapplied before each showing, so the bold item follows actions added after SetMenu.
    connect(menu, &QMenu::aboutToShow, this, &CSystemTray::ApplyDefaultItem);
    connect(menu, &QMenu::triggered, this, [this](QAction* action) {
        bool ok = false;
        // Actions whose data is not an integer give ok == false and emit nothing.
        const int id = action->data().toInt(&ok);
        if (ok)
            emit Command(id);
    });
    ApplyDefaultItem();
}

bool CSystemTray::SetTooltip(const QString& text)
{
    // Cut to kMaxTooltip characters: a 200-character text keeps its first 127, and GetTooltip
    // returns the cut text.
    m_strTooltip = text.left(kMaxTooltip);
    if (m_pIcon->toolTip() != m_strTooltip)
        m_pIcon->setToolTip(m_strTooltip);
    return true;
}

void CSystemTray::SetDefaultMenuItem(int commandId)
{
    m_nDefaultItem = commandId;
    ApplyDefaultItem();
}

void CSystemTray::ApplyDefaultItem()
{
    if (m_pMenu == nullptr)
        return;
    QAction* chosen = nullptr;
    for (QAction* action : m_pMenu->actions()) {
        // There is no break, so if several actions carry the id, the last one wins. If none
        // matches, chosen stays null and setDefaultAction clears any earlier default.
        if (action->data().toInt() == m_nDefaultItem && !action->isSeparator())
            chosen = action;
    }
    m_pMenu->setDefaultAction(chosen);
}

void CSystemTray::OnActivated(int reason)
{
    // A default of 0 means none; single clicks and other reasons are ignored.
    if (reason == QSystemTrayIcon::DoubleClick && m_nDefaultItem != 0)
        emit Command(m_nDefaultItem);
}

void CSystemTray::Remove()
{
    StopAnimation();
    m_pIcon->hide();
    m_bHidden = true;
}

bool CSystemTray::ShowBalloon(const std::string& text, const std::string& title, int iconKind,
                              int timeoutSeconds)
{
    bool shown = false;
    const QString qText =
        QString::fromStdString(platform::CutBalloonText(text, platform::kBalloonTextMax));
    const QString qTitle =
        QString::fromStdString(platform::CutBalloonText(title, platform::kBalloonTitleMax));
    // The lambda writes shown through a reference, so the returned value relies on the call having
    // run before CallOnGuiThread returns. The texts were already cut to the balloon limits on the
    // calling thread.
    CallOnGuiThread([&] { shown = ShowBalloonNow(qText, qTitle, iconKind, timeoutSeconds); });
    return shown;
}

bool CSystemTray::ShowBalloonNow(const QString& text, const QString& title, int iconKind,
                                 int timeoutSeconds)
{
    // Recorded before any check, so GetLastBalloon and its count also cover balloons that were not
    // shown.
    m_lastBalloon.text = text;
    m_lastBalloon.title = title;
    m_lastBalloon.iconKind = iconKind;
    m_lastBalloon.timeoutSeconds = timeoutSeconds;
    ++m_lastBalloon.count;
    if (m_bHidden || !QSystemTrayIcon::isSystemTrayAvailable() ||
        !QSystemTrayIcon::supportsMessages())
        return false;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
    // Kinds other than info, warning and error, NIIF_NONE included, show no icon. The timeout is
    // turned into milliseconds below, so 5 becomes 5000.
    switch (iconKind) {
    case platform::NIIF_INFO:
        icon = QSystemTrayIcon::Information;
        break;
    case platform::NIIF_WARNING:
        icon = QSystemTrayIcon::Warning;
        break;
    case platform::NIIF_ERROR:
        icon = QSystemTrayIcon::Critical;
        break;
    default:
        break;
    }
    m_pIcon->showMessage(title, text, icon, timeoutSeconds * 1000);
    return true;
}

void CSystemTray::SetIconList(const std::vector<int>& iconIds)
{
    CallOnGuiThread([&] { SetIconListNow(iconIds); });
}

void CSystemTray::SetIconListNow(const std::vector<int>& iconIds)
{
    // Replaces the list without stopping a running animation. The modulo in OnAnimationTick keeps
    // the index inside the new size, and an empty list leaves the icon as it is.
    m_aIcons.clear();
    for (int id : iconIds)
        m_aIcons.push_back(ResourceIcon(id));
}

void CSystemTray::Animate(int stepMs, int durationSeconds)
{
    CallOnGuiThread([&] { AnimateNow(stepMs, durationSeconds); });
}

void CSystemTray::AnimateNow(int stepMs, int durationSeconds)
{
    // Stopping first restores the normal icon, and the new run starts at index 0 with a fresh
    // clock. Steps under 10 ms are raised to 10.
    StopAnimation();
    m_nCurrent = 0;
    m_started.start();
    m_nDuration = durationSeconds;
    m_animation.start(std::max(stepMs, 10));
}

void CSystemTray::StopAnimation()
{
    if (!m_animation.isActive())
        return;
    m_animation.stop();
    m_pIcon->setIcon(m_normalIcon);
}

void CSystemTray::OnAnimationTick()
{
    // Elapsed time is rounded to whole seconds: 2499 ms gives 2 and 2500 ms gives 3. With a
    // duration of 2, the animation therefore stops on the first tick at or after 2.5 s. A duration
    // of 0 or less runs until StopAnimation.
    const auto elapsed =
        static_cast<int>(std::lround(static_cast<double>(m_started.elapsed()) / 1000.0));
    if (m_nDuration > 0 && elapsed > m_nDuration) {
        StopAnimation();
        return;
    }
    if (m_aIcons.empty())
        return;
    // The index advances before use, so with three icons the order is 1, 2, 0, 1 and so on.
    m_nCurrent = (m_nCurrent + 1) % static_cast<int>(m_aIcons.size());
    m_pIcon->setIcon(m_aIcons[static_cast<std::size_t>(m_nCurrent)]);
}

void CSystemTray::ShowTriggeredDialog(const platform::TriggeredDialog& dialog)
{
    // The notification thread waits for its dialog; the windows do not.
    ShowOnGuiThreadAndWait(
        [&](std::function<void()> closed) { OpenTriggeredDialog(dialog, std::move(closed)); });
}

void CSystemTray::OpenTriggeredDialog(const platform::TriggeredDialog& dialog,
                                      std::function<void()> closed)
{
    // Has no parent, so it is a top-level window; WA_DeleteOnClose makes Qt delete it when it
    // closes.
    auto* box = new QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setWindowTitle(dialog.title.empty() ? QStringLiteral("Resource Triggered")
                                             : QString::fromStdString(dialog.title));
    box->setWindowIcon(ResourceIcon(IDI_MAINFRAME));
    auto* layout = new QVBoxLayout(box);
    // Each value is copied into its QLabel at once, so the pointers into dialog only need to stay
    // valid during this call.
    const auto group = [&](const char* title,
                           std::initializer_list<std::pair<const char*, const std::string*>> rows) {
        auto* frame = new QGroupBox(QString::fromUtf8(title), box);
        auto* form = new QFormLayout(frame);
        for (const auto& [label, value] : rows) {
            auto* text = new QLabel(QString::fromStdString(*value), frame);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            form->addRow(QString::fromUtf8(label), text);
        }
        layout->addWidget(frame);
    };
    group("Host Details", {{"Name:", &dialog.hostName},
                           {"Connected:", &dialog.connected},
                           {"Triggered:", &dialog.triggered}});
    group("Resource Details", {{"Name:", &dialog.resourceName},
                               {"Type:", &dialog.resourceType},
                               {"Values:", &dialog.values},
                               {"Rule:", &dialog.rule}});
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, box);
    QObject::connect(buttons, &QDialogButtonBox::accepted, box, &QDialog::accept);
    layout->addWidget(buttons);
    // Acknowledge and Snooze this firing; either closes the window.
    if (m_ackHandler && !dialog.ackHostName.empty()) {
        // The firing is copied into act, so the buttons work after the caller's dialog data is
        // gone.
        const CFiringRef firing{dialog.ackHostName,
                                static_cast<ResourceType>(dialog.ackResourceType),
                                dialog.ackResourceIndex, dialog.ackRuleId};
        const AckChoice act = [this, firing, box](const std::optional<CSnoozeSpan>& snooze) {
            // Checked again at click time, because SetAckHandler may have cleared the handler
            // meanwhile.
            if (m_ackHandler)
                m_ackHandler(firing, snooze);
            box->accept();
        };
        QPushButton* acknowledge =
            buttons->addButton(QStringLiteral("Acknowledge"), QDialogButtonBox::ActionRole);
        QObject::connect(acknowledge, &QPushButton::clicked, box, [act] { act(std::nullopt); });
        QPushButton* snooze =
            buttons->addButton(QStringLiteral("Snooze"), QDialogButtonBox::ActionRole);
        snooze->setMenu(SnoozeMenu(QStringLiteral("Snooze"), snooze, act));
    }
    // Closed by OK, the close box, ESC or CloseTriggeredDialogs: deleted,
    // which releases the waiting thread.
    QObject::connect(box, &QObject::destroyed, [closed = std::move(closed)] { closed(); });

    box->adjustSize();
    box->move(NextTriggeredPosition(box->size()));
    // Deleted dialogs leave null QPointers, which are dropped before the new dialog is appended;
    // this keeps the list oldest first.
    std::erase_if(m_aTriggered, [](const QPointer<QDialog>& open) { return open.isNull(); });
    m_aTriggered.emplace_back(box);
    box->show();
    box->raise();
    box->activateWindow();
}

QPoint CSystemTray::NextTriggeredPosition(const QSize& size) const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QPoint centre =
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, area).topLeft();
    // Below and to the right of the newest one still open; back to the
    // centre when that would leave the screen.
    const QDialog* newest = nullptr;
    for (const QPointer<QDialog>& open : m_aTriggered) {
        if (!open.isNull())
            newest = open.data();
    }
    if (newest == nullptr)
        return centre;
    const QPoint next = newest->pos() + QPoint(kTriggeredOffset, kTriggeredOffset);
    // Example: if the newest dialog is at (100, 100), the new one goes to (124, 124). If it would
    // not fit inside the available area there, it goes to the area's top-left corner plus 24
    // pixels each way.
    if (!area.contains(QRect(next, size)))
        return area.topLeft() + QPoint(kTriggeredOffset, kTriggeredOffset);
    return next;
}

std::vector<QDialog*> CSystemTray::TriggeredDialogs() const
{
    std::vector<QDialog*> open;
    for (const QPointer<QDialog>& dialog : m_aTriggered) {
        if (!dialog.isNull())
            open.push_back(dialog.data());
    }
    return open;
}

void CSystemTray::CloseTriggeredDialogs()
{
    const std::vector<QDialog*> open = TriggeredDialogs();
    // The pointers are gathered and the list is cleared before anything is deleted, so each dialog
    // is deleted once; each deletion fires its closed callback.
    m_aTriggered.clear();
    for (QDialog* dialog : open)
        delete dialog;
}

void HideToTray(QWidget* window)
{
    window->hide();
}

void RestoreFromTray(QWidget* window)
{
    // showNormal undoes a minimise; show alone would leave the window minimised.
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

} // namespace ui
