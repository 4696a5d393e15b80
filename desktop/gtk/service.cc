// The local service as a child process: its launch with its log, the HTTP probes that ask whether
// it is ready, and the platform half of its supervision (supervision.h decides when it starts
// again).
#include <fcntl.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "desktop.h"

#ifndef MIRELO_SHELL_PORT
#define MIRELO_SHELL_PORT 18776
#endif

// The program beside the shell that it starts as its service.
#ifndef MIRELO_SHELL_SERVICE
#define MIRELO_SHELL_SERVICE "Mirelo-Service"
#endif

namespace mirelo::desktop {

namespace {

std::string serviceLogPath() {
  g_autofree char* folder = g_build_filename(g_get_user_state_dir(), "Mirelo", nullptr);
  g_mkdir_with_parents(folder, 0700);
  g_autofree char* path = g_build_filename(folder, "client-desktop.log", nullptr);
  return path;
}

// One readiness probe: the status, or 0 when no answer came in time.
struct Probe {
  SoupMessage* message;
  GCancellable* cancellable;
  GCancellable* shell;  // cancelled at quit
  gulong link;
  guint deadline;
  bool timedOut;
  std::function<void(int)> done;
};

void probeFinished(GObject* session, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) body = soup_session_send_and_read_finish(SOUP_SESSION(session), result, &error);
  if (probe->deadline) g_source_remove(probe->deadline);
  g_cancellable_disconnect(probe->shell, probe->link);
  const bool cancelledAtQuit = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && !probe->timedOut;
  const int status = error ? 0 : static_cast<int>(soup_message_get_status(probe->message));
  g_object_unref(probe->message);
  g_object_unref(probe->cancellable);
  if (!cancelledAtQuit) probe->done(status);
}

}  // namespace

void Desktop::launchService() {
  // The previous run's log is kept beside the fresh one: it may say why that run went wrong.
  const std::string log = serviceLogPath();
  g_rename(log.c_str(), (log + ".1").c_str());
  soup_ = soup_session_new();
  soup_session_set_proxy_resolver(soup_, nullptr);
  if (auto error = supervisor_.start()) serviceError_ = std::move(*error);
}

bool Desktop::spawnService(std::string& error) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_setenv(launcher, "MIRELO_PORT", std::to_string(MIRELO_SHELL_PORT).c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "MIRELO_NO_OPEN", "1", TRUE);
  // Quitting stops the service; a shell that is killed outright must not leave it holding the port.
  g_subprocess_launcher_set_child_setup(launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);

  // The service's output goes to the log, restarts included; without one it shares the shell's
  // own output.
  const int log = g_open(serviceLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    g_subprocess_launcher_take_stdout_fd(launcher, log);
    g_subprocess_launcher_take_stderr_fd(launcher, dup(log));
  }

  const std::string program = folder_ + "/" MIRELO_SHELL_SERVICE;
  const char* argv[] = {program.c_str(), nullptr};
  g_autoptr(GError) failure = nullptr;
  service_ = g_subprocess_launcher_spawnv(launcher, argv, &failure);
  g_object_unref(launcher);
  if (!service_) {
    error = failure->message;
    return false;
  }
  g_subprocess_wait_async(service_, cancellable_, onServiceExited, this);
  return true;
}

void Desktop::onServiceExited(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  if (!g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) return;  // the shell quits
  auto* self = static_cast<Desktop*>(data);
  if (G_SUBPROCESS(source) != self->service_ || g_cancellable_is_cancelled(self->cancellable_)) return;
  GSubprocess* ended = self->service_;
  const std::string how = g_subprocess_get_if_signaled(ended)
                              ? "signal " + std::to_string(g_subprocess_get_term_sig(ended))
                              : "status " + std::to_string(g_subprocess_get_exit_status(ended));
  g_clear_object(&self->service_);
  self->supervisor_.exited(how);
}

void Desktop::stopService() {
  if (!service_) return;
  g_subprocess_send_signal(service_, SIGTERM);
  g_subprocess_wait(service_, nullptr, nullptr);
  g_clear_object(&service_);
}

void Desktop::appendToLog(const std::string& line) {
  if (FILE* file = g_fopen(serviceLogPath().c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::string Desktop::logPath() { return serviceLogPath(); }

void Desktop::reloadPage() {
  // During start-up the splash's own probes find the new service.
  if (!startup_.splashShown() && web_) webkit_web_view_reload(web_);
}

void Desktop::get(const std::string& address, double timeout, std::function<void(int)> done) {
  auto* probe = new Probe{soup_message_new(SOUP_METHOD_GET, address.c_str()), g_cancellable_new(), cancellable_, 0, 0, false,
                          std::move(done)};
  if (!probe->message) {
    g_object_unref(probe->cancellable);
    auto callback = std::move(probe->done);
    delete probe;
    callback(0);
    return;
  }
  // A probe ends with the shell, or when its own time is up.
  probe->link = g_cancellable_connect(cancellable_, G_CALLBACK(+[](GCancellable*, gpointer own) {
                          g_cancellable_cancel(G_CANCELLABLE(own));
                        }),
                        g_object_ref(probe->cancellable), g_object_unref);
  probe->deadline = g_timeout_add(static_cast<guint>(std::lround(timeout * 1000)), [](gpointer data) -> gboolean {
    auto* probe = static_cast<Probe*>(data);
    probe->deadline = 0;
    probe->timedOut = true;
    g_cancellable_cancel(probe->cancellable);
    return G_SOURCE_REMOVE;
  }, probe);
  soup_session_send_and_read_async(soup_, probe->message, G_PRIORITY_DEFAULT, probe->cancellable, probeFinished, probe);
}

}  // namespace mirelo::desktop
