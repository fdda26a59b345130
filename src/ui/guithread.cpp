/*
 * Moves calls from worker threads onto the thread that owns the application object and makes the
 * caller wait, behind a process-wide gate (g_open) guarded by one mutex and condition variable.
 * Each call gets a shared PendingCall whose flags both sides set under g_lock, so the waiting
 * thread and the queued lambda agree on whether fn ran. CloseGuiCalls wakes every waiter and
 * OpenGuiCalls reopens the gate.
 */
#include "ui/guithread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace ui {

namespace {

// Shared by the caller and the queued lambda; the shared_ptr keeps it alive for whichever side
// finishes last.
struct PendingCall {
    bool running = false;
    bool done = false;
    bool abandoned = false;
};

std::mutex g_lock;
std::condition_variable g_signal;
bool g_open = true;

bool OnGuiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

} // namespace

bool CallOnGuiThread(const std::function<void()>& fn)
{
    // Queuing to its own thread and then waiting would deadlock, so fn runs directly.
    if (OnGuiThread()) {
        fn();
        return true;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return false;
    auto call = std::make_shared<PendingCall>();
    {
        std::lock_guard guard(g_lock);
        if (!g_open)
            return false;
    }
    // fn lives on the caller's stack: the queued part runs it only while the
    // caller still waits (not abandoned), and the caller waits for a call
    // that has started.
    QMetaObject::invokeMethod(
        app,
        [call, &fn] {
            {
                std::lock_guard guard(g_lock);
                // Once the call is abandoned, the captured reference to fn may point into a stack
                // frame that is gone, so fn must not run.
                if (call->abandoned || !g_open) {
                    call->abandoned = true;
                    g_signal.notify_all();
                    return;
                }
                call->running = true;
            }
            fn();
            std::lock_guard guard(g_lock);
            call->done = true;
            g_signal.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock guard(g_lock);
    g_signal.wait(guard,
                  [&] { return call->done || call->abandoned || (!g_open && !call->running); });
    if (call->done)
        return true;
    // Marks the call so that the queued lambda, if it runs later, skips fn.
    call->abandoned = true;
    return false;
}

bool ShowOnGuiThreadAndWait(const std::function<void(std::function<void()> closed)>& open)
{
    auto state = std::make_shared<PendingCall>();
    if (OnGuiThread()) {
        QEventLoop loop;
        QPointer<QEventLoop> guard(&loop);
        open([state, guard] {
            state->done = true;
            if (guard)
                guard->quit();
        });
        // open may already have called closed, and then no loop is needed.
        if (!state->done)
            loop.exec();
        return true;
    }
    std::function<void()> closed = [state] {
        std::lock_guard guard(g_lock);
        state->done = true;
        g_signal.notify_all();
    };
    if (!CallOnGuiThread([&] { open(closed); }))
        return false;
    std::unique_lock guard(g_lock);
    // Wakes when closed is called or when CloseGuiCalls runs; in the latter case it returns false.
    g_signal.wait(guard, [&] { return state->done || !g_open; });
    return state->done;
}

void OpenGuiCalls()
{
    std::lock_guard guard(g_lock);
    g_open = true;
}

void CloseGuiCalls()
{
    std::lock_guard guard(g_lock);
    g_open = false;
    g_signal.notify_all();
}

bool GuiCallsOpen()
{
    std::lock_guard guard(g_lock);
    return g_open;
}

} // namespace ui
