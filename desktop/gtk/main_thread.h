// Running a closure on the main loop, from any thread: the bridge's replies, the device actions'
// replies and the start-up's timers all end there.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace mirelo::desktop {

// A heap-held closure for GLib sources; freed with the source.
struct Closure {
  std::function<void()> run;
  static gboolean once(gpointer data) {
    static_cast<Closure*>(data)->run();
    return G_SOURCE_REMOVE;
  }
  static void destroy(gpointer data) { delete static_cast<Closure*>(data); }
};

// Runs `run` on the default main context: at once when called there, else at its next turn.
inline void onMainThread(std::function<void()> run) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, Closure::once, new Closure{std::move(run)}, Closure::destroy);
}

}  // namespace mirelo::desktop
