// The "Resource Triggered" dialog of the notification runs: shown without
// modality while the notification thread waits for it, later ones offset
// from the open ones, and every waiting thread released at shutdown.

#include "platform/tray.h"
#include "ui/guithread.h"
#include "ui/systemtray.h"
#include "uitestmain.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using ui::CSystemTray;

namespace {

platform::TriggeredDialog Dialog(const std::string& host)
{
    platform::TriggeredDialog dialog;
    dialog.hostName = host;
    dialog.connected = "01.02.2024 10:00:00";
    dialog.triggered = "01.02.2024 10:05:00";
    dialog.resourceName = "All CPUs (CPU index 0)";
    dialog.resourceType = "CPU";
    dialog.values = "Current: 97%, Average: 91%";
    dialog.rule = "Trigger when 'Load' is above 90% for 5 seconds";
    return dialog;
}

// Notification threads, each showing one dialog and noting when it returns.
class TriggeredDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ui::OpenGuiCalls();
        // A modal dialog would stop the test inside its own loop: this timer
        // runs in that loop, notes it and closes the dialog.
        QObject::connect(&m_watch, &QTimer::timeout, [this] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                m_bSawModal = true;
                modal->close();
            }
        });
        m_watch.start(50);
    }

    void TearDown() override
    {
        tray.CloseTriggeredDialogs();
        for (std::thread& thread : threads)
            thread.join();
        m_watch.stop();
        ui::OpenGuiCalls();
    }

    void Show(int count)
    {
        const auto before = static_cast<int>(tray.TriggeredDialogs().size());
        for (int i = 0; i < count; ++i) {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            returned.push_back(flag);
            threads.emplace_back([this, i, flag] {
                tray.ShowTriggeredDialog(Dialog("server-" + std::to_string(i)));
                flag->store(true);
            });
            // One at a time, so that their order is known.
            ASSERT_TRUE(PumpUntil([&] {
                return static_cast<int>(tray.TriggeredDialogs().size()) == before + i + 1;
            }));
        }
    }

    CSystemTray tray;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<std::atomic<bool>>> returned;
    bool m_bSawModal = false;

private:
    QTimer m_watch;
};

TEST_F(TriggeredDialogTest, DialogsBlockNoWindowAndStepAsideFromEachOther)
{
    QWidget main;
    auto* button = new QPushButton(QStringLiteral("Add..."), &main);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    main.show();

    Show(3);
    const std::vector<QDialog*> open = tray.TriggeredDialogs();
    ASSERT_EQ(open.size(), 3u);
    for (QDialog* dialog : open) {
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(dialog->isModal());
        EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
        EXPECT_EQ(dialog->windowTitle(), "Resource Triggered");
    }
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(m_bSawModal);
    if (const char* folder = std::getenv("TALVANE_SCREENSHOT_DIR"))
        open[0]->grab().save(QStringLiteral("%1/resource-triggered.png").arg(folder));
    // The main window still takes commands while the dialogs are open.
    button->click();
    EXPECT_EQ(clicks, 1);

    // Each later dialog sits below and to the right of the one before.
    const QPoint step(CSystemTray::kTriggeredOffset, CSystemTray::kTriggeredOffset);
    EXPECT_EQ(open[1]->pos(), open[0]->pos() + step);
    EXPECT_EQ(open[2]->pos(), open[1]->pos() + step);

    // Every thread waits for its own dialog.
    for (const auto& flag : returned)
        EXPECT_FALSE(flag->load());
    open[1]->accept();
    ASSERT_TRUE(PumpUntil([&] { return returned[1]->load(); }));
    EXPECT_FALSE(returned[0]->load());
    EXPECT_FALSE(returned[2]->load());
    EXPECT_EQ(tray.TriggeredDialogs().size(), 2u);

    // The next one steps aside from the newest still open.
    Show(1);
    const std::vector<QDialog*> now = tray.TriggeredDialogs();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[2]->pos(), open[2]->pos() + step);
    EXPECT_FALSE(m_bSawModal);
}

TEST_F(TriggeredDialogTest, ShutdownReleasesWaitingThreadsAndClosesTheDialogs)
{
    Show(2);
    // The window closes its calls first: the threads return at once.
    ui::CloseGuiCalls();
    ASSERT_TRUE(PumpUntil([&] { return returned[0]->load() && returned[1]->load(); }));
    // A run that comes later returns without a dialog.
    std::atomic<bool> late{false};
    std::thread([&] {
        tray.ShowTriggeredDialog(Dialog("late"));
        late = true;
    }).join();
    EXPECT_TRUE(late.load());
    EXPECT_EQ(tray.TriggeredDialogs().size(), 2u);
    tray.CloseTriggeredDialogs();
    EXPECT_TRUE(tray.TriggeredDialogs().empty());
}

} // namespace

TALVANE_UI_TEST_MAIN
