// The yardstick for the shell's start: a bare GTK 4 window with a WebKitGTK web view that loads
// the local page named on the command line, and nothing else.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: %s PAGE.html\n", argv[0]);
    return 2;
  }
  g_autoptr(GFile) page = g_file_new_for_commandline_arg(argv[1]);
  g_autofree char* address = g_file_get_uri(page);
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* app, gpointer address) {
                     GtkWidget* window = gtk_application_window_new(app);
                     gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
                     GtkWidget* web = webkit_web_view_new();
                     gtk_window_set_child(GTK_WINDOW(window), web);
                     webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), static_cast<const char*>(address));
                     gtk_window_present(GTK_WINDOW(window));
                   }),
                   address);
  char* none[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, none);
  g_object_unref(app);
  return status;
}
