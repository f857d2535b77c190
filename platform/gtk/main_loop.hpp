#pragma once
// The main thread's event loop as every part of platform/gtk uses it. Every GTK and WebKit call
// happens on the main thread; other threads only queue closures to the default main context.
#include <glib.h>

#include <functional>
#include <vector>

namespace velkora::shell::gtk {

bool on_main_thread();

// Queues `fn` to the default main context; never runs it on the calling thread, and releases
// it on the main thread once it has run. While work is held (hold_work), it waits there instead.
void post(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);

// Main thread: from now until hold_work(nullptr), queued closures that come up are moved to
// `held` instead of running, in order; the setup step's pauses turn the loop this way.
void hold_work(std::vector<std::function<void()>>* held);

}  // namespace velkora::shell::gtk
