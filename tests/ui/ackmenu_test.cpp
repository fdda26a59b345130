// Acknowledge and Snooze in the "Resource Triggered" window: the buttons hand
// the window's own firing and the chosen snooze to the handler and close the
// window (releasing the notification thread); a window without a firing or
// without a handler has neither button.

#include "platform/tray.h"
#include "ui/guithread.h"
#include "ui/systemtray.h"
#include "uitestmain.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QPushButton>

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using ui::CSystemTray;

namespace {

// The shown host name carries an address, while ackHostName holds the bare name the firing must
// report.
platform::TriggeredDialog Dialog(const std::string& host)
{
    platform::TriggeredDialog dialog;
    dialog.hostName = host + " (10.0.0.5)";
    dialog.resourceName = "eth0 (Network Interface index 2)";
    dialog.ackHostName = host;
    dialog.ackResourceType = RT_NET;
    dialog.ackResourceIndex = 2;
    dialog.ackRuleId = "rule-7";
    return dialog;
}

// Matches the exact button text; returns null when no button has it.
QPushButton* Button(QDialog* dialog, const QString& text)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

struct Choice {
    CFiringRef firing;
    std::optional<CSnoozeSpan> snooze;
};

class AckWindowTest : public ::testing::Test {
protected:
    void SetUp() override { ui::OpenGuiCalls(); }
    void TearDown() override
    {
        // Each notification thread returns from ShowTriggeredDialog only when its window closes,
        // so the windows are closed before the joins.
        tray.CloseTriggeredDialogs();
        for (std::thread& thread : threads)
            thread.join();
        ui::OpenGuiCalls();
    }

    // Opens one window from a notification thread; returns it. `returned`
    // is set when the thread's call returns.
    QDialog* Open(const platform::TriggeredDialog& dialog, const std::atomic<bool>*& flag)
    {
        // A deque keeps earlier elements in place as it grows, so pointers already handed out to
        // atomics stay valid.
        std::atomic<bool>& returned = flags.emplace_back(false);
        flag = &returned;
        // The new window is found as growth of the list and taken from its end.
        const std::size_t before = tray.TriggeredDialogs().size();
        // The dialog is captured by copy because the thread outlives the caller's argument.
        threads.emplace_back([this, dialog, &returned] {
            tray.ShowTriggeredDialog(dialog);
            returned = true;
        });
        // Returns null on timeout; the thread is still joined in TearDown.
        if (!PumpUntil([&] { return tray.TriggeredDialogs().size() == before + 1; }))
            return nullptr;
        return tray.TriggeredDialogs().back();
    }

    CSystemTray tray;
    std::deque<std::atomic<bool>> flags; // outlive the threads
    std::vector<std::thread> threads;
    std::vector<Choice> choices;
};

TEST_F(AckWindowTest, ButtonsActOnTheWindowsFiringAndCloseIt)
{
    tray.SetAckHandler([this](const CFiringRef& firing, const std::optional<CSnoozeSpan>& snooze) {
        choices.push_back({firing, snooze});
    });

    const std::atomic<bool>* first = nullptr;
    QDialog* window = Open(Dialog("web1"), first);
    ASSERT_NE(window, nullptr);
    QPushButton* acknowledge = Button(window, QStringLiteral("Acknowledge"));
    ASSERT_NE(acknowledge, nullptr);
    // The flag turning true shows the window closed and released its thread.
    acknowledge->click();
    ASSERT_TRUE(PumpUntil([&] { return first->load(); }));
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].firing.strHostName, "web1");
    EXPECT_EQ(choices[0].firing.nResourceType, RT_NET);
    EXPECT_EQ(choices[0].firing.nResourceIndex, 2);
    EXPECT_EQ(choices[0].firing.strRuleId, "rule-7");
    // Acknowledge hands over no snooze.
    EXPECT_FALSE(choices[0].snooze.has_value());

    const std::atomic<bool>* second = nullptr;
    window = Open(Dialog("web2"), second);
    ASSERT_NE(window, nullptr);
    QPushButton* snooze = Button(window, QStringLiteral("Snooze"));
    ASSERT_NE(snooze, nullptr);
    ASSERT_NE(snooze->menu(), nullptr);
    QStringList texts;
    for (QAction* action : snooze->menu()->actions())
        texts << action->text();
    EXPECT_EQ(texts, QStringList({"15 minutes", "1 hour", "4 hours", "Until tomorrow 08:00"}));
    // Index 3 is "Until tomorrow 08:00", which sets bTomorrow rather than a length.
    snooze->menu()->actions().at(3)->trigger();
    ASSERT_TRUE(PumpUntil([&] { return second->load(); }));
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[1].firing.strHostName, "web2");
    ASSERT_TRUE(choices[1].snooze.has_value());
    EXPECT_TRUE(choices[1].snooze->bTomorrow);
}

TEST_F(AckWindowTest, NoButtonsWithoutAFiringOrAHandler)
{
    // No handler has been set yet, so the window has no Acknowledge button.
    const std::atomic<bool>* unhandled = nullptr;
    QDialog* window = Open(Dialog("web1"), unhandled);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Button(window, QStringLiteral("Acknowledge")), nullptr);

    tray.SetAckHandler([](const CFiringRef&, const std::optional<CSnoozeSpan>&) {});
    platform::TriggeredDialog plain = Dialog("web1");
    // An empty ackHostName leaves the window without a firing, so neither button appears, even
    // though a handler is now set.
    plain.ackHostName.clear();
    const std::atomic<bool>* anonymous = nullptr;
    window = Open(plain, anonymous);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Button(window, QStringLiteral("Acknowledge")), nullptr);
    EXPECT_EQ(Button(window, QStringLiteral("Snooze")), nullptr);
}

} // namespace

TALVANE_UI_TEST_MAIN
