#pragma once

// Calls from worker threads into the user-interface thread: message boxes,
// file dialogs, WM_SHOWERROR texts and the notification dialog are shown
// there while the calling thread waits.
//
// A waiting caller must not keep the window from closing: the shutdown
// closes the gate first (CloseGuiCalls), which releases every caller whose
// call has not started yet (it gets false) and makes later calls return
// false at once. A call that already runs is waited for.

#include <functional>

namespace ui {

// Runs fn on the user-interface thread and waits until it is done; on that
// thread itself it runs at once. False when the gate was closed before fn
// could run (fn then never runs).
bool CallOnGuiThread(const std::function<void()>& fn);
// Runs open on the user-interface thread, where it shows a window without
// blocking that thread (no modal loop) and hands `closed` to the window to
// call when it goes away (later calls are ignored). Waits until then, or
// until the gate closes. True when the window was closed; false when the
// gate closed first or open never ran. On the user-interface thread itself it
// runs its own event loop until the window is closed.
bool ShowOnGuiThreadAndWait(const std::function<void(std::function<void()> closed)>& open);

void OpenGuiCalls();
void CloseGuiCalls();
bool GuiCallsOpen();

} // namespace ui
