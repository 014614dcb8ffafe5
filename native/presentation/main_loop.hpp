// The thread that owns the windows: the one that runs the default GLib main context (the window
// shell's main loop). Work is handed to it, inline when the caller already owns the context, and GTK
// is opened there on first use.
#pragma once

#include <functional>

namespace quorvel::native {

// Runs `job` on the main-loop thread: at once when the caller owns (or can acquire) the default
// context, else when that loop next runs.
void run_on_main_loop(std::function<void()> job);

// Runs `job` on the main-loop thread and waits for it to finish. From another thread this blocks
// until the loop runs the job.
void run_on_main_loop_sync(const std::function<void()>& job);

// On the main-loop thread: whether GTK is open on a display (opened on the first call; false without
// a display, and then again on later calls).
bool gtk_ready();

}  // namespace quorvel::native
