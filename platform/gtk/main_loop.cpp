#include "platform/gtk/main_loop.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace velkora::shell::gtk {
namespace {

// Main thread only.
std::vector<std::function<void()>>* held_work = nullptr;

}  // namespace

bool on_main_thread() {
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

// g_idle_add_full never runs anything on the calling thread, unlike g_main_context_invoke,
// which would when the loop isn't running yet.
void post(std::function<void()> fn, int priority) {
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        auto* work = static_cast<std::function<void()>*>(data);
        if (held_work)
          held_work->push_back(std::move(*work));
        else
          (*work)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void hold_work(std::vector<std::function<void()>>* held) {
  held_work = held;
}

}  // namespace velkora::shell::gtk
