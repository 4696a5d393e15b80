// Mirelo, the booth's desktop shell.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop.h"
#include "drawing.h"

namespace {

// One instance per session without a session bus: whoever holds the lock file is the booth. The
// lock ends with the process, however it ends.
bool lockInstance() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  g_autofree char* folder = runtime && *runtime ? g_strdup(runtime) : g_build_filename(g_get_user_state_dir(), "Mirelo", nullptr);
  g_mkdir_with_parents(folder, 0700);
  g_autofree char* path = g_build_filename(folder, "mirelo.lock", nullptr);
  const int fd = g_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no place for a lock: nothing to tell two instances apart by
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open until the process ends
  g_printerr("Mirelo 已在运行（%s 已被占用），本次启动退出。\n", path);
  close(fd);
  return false;
}

// The shell's own options (GTK's are passed on to it); --help lists these, as the manual does.
struct ShellOption {
  const char* name;
  const char* help;
};
constexpr ShellOption kOptions[] = {
    {"--kiosk", "全屏自助模式：宾客只见拍摄页，退出需要管理员 PIN"},
    {"--automation", "允许 WebKitWebDriver 驱动网页视图（测试用）"},
    {"--help", "显示本帮助并退出"},
};

// UTF-8 as it stands: g_print would turn it into question marks in the C locale.
void printHelp() {
  std::printf("用法：mirelo [选项]\n\n启动拍摄台的桌面窗口与本机服务。\n\n选项：\n");
  for (const auto& option : kOptions) std::printf("  %-14s %s\n", option.name, option.help);
}

}  // namespace

int main(int argc, char** argv) {
  // --automation lets WebKit's WebDriver drive the web view (tests); --kiosk starts the booth
  // for guests. Both are ours, not GTK's.
  bool automation = false;
  bool kiosk = false;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
      automation = true;
    } else if (i > 0 && std::strcmp(argv[i], "--kiosk") == 0) {
      kiosk = true;
    } else if (i > 0 && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
      // Answered before GTK starts, so it needs no display.
      printHelp();
      return 0;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  arguments.push_back(nullptr);

  // Before GTK starts: it reads its renderer once, when it draws the first window.
  mirelo::desktop::chooseRenderer();
  g_set_prgname("Mirelo");
  g_set_application_name("Mirelo");
  // One instance per session: a second launch brings the first to the front. Under automation
  // each test run owns its shell.
  GtkApplication* app = gtk_application_new(
      "org.mirelo.Mirelo", automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  // With a session bus a second launch hands over to the first, which comes to the front; where
  // there is none, the lock file keeps a second one from starting at all.
  if (!automation) {
    g_autoptr(GError) error = nullptr;
    const bool registered = g_application_register(G_APPLICATION(app), nullptr, &error);
    if (!registered || !g_application_get_is_remote(G_APPLICATION(app))) {
      if (!lockInstance()) {
        g_object_unref(app);
        return 1;
      }
    }
  }
  auto desktop = std::make_unique<mirelo::desktop::Desktop>(app, automation, kiosk);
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
