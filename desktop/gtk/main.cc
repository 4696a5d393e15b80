// Mirelo, the booth's desktop shell.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <vector>

#include "desktop.h"

int main(int argc, char** argv) {
  // --automation lets WebKit's WebDriver drive the web view (tests); it is ours, not GTK's.
  bool automation = false;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
      automation = true;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  arguments.push_back(nullptr);

  g_set_prgname("Mirelo");
  g_set_application_name("Mirelo");
  // One instance per session: a second launch brings the first to the front. Under automation
  // each test run owns its shell.
  GtkApplication* app = gtk_application_new(
      "org.mirelo.Mirelo", automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  auto desktop = std::make_unique<mirelo::desktop::Desktop>(app, automation);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     static_cast<mirelo::desktop::Desktop*>(data)->activate();
                   }),
                   desktop.get());
  g_signal_connect(app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     static_cast<mirelo::desktop::Desktop*>(data)->shutdown();
                   }),
                   desktop.get());
  // A termination request quits as the menu does, so the service is stopped too.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, [](gpointer app) -> gboolean {
      g_application_quit(G_APPLICATION(app));
      return G_SOURCE_CONTINUE;
    }, app);
  }
  const int status = g_application_run(G_APPLICATION(app), static_cast<int>(arguments.size()) - 1, arguments.data());
  desktop.reset();
  g_object_unref(app);
  return status;
}
