// The application's actions and the menu F10 opens: quitting, full screen, kiosk mode and its
// operator settings, the second screen, navigation, and the edit commands that go to the web view.
#include "action_error.h"
#include "desktop.h"

namespace mirelo::desktop {

void Desktop::switchSetting(GSimpleAction* action, GVariant* state, const char* key, void (Desktop::*then)()) {
  const bool on = g_variant_get_boolean(state);
  const auto apply = [this, action, on, key, then] {
    // Unwritable, the next start forgets the choice; this run follows it anyway.
    try {
      settings_.setBoolean(key, on);
    } catch (const ActionError&) {
    }
    g_simple_action_set_state(action, g_variant_new_boolean(on));
    (this->*then)();
  };
  if (kiosk_) {
    askOperator("", apply);
  } else {
    apply();
  }
}

void Desktop::buildMenus() {
  static const GActionEntry window[] = {
      {"quit", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->requestQuit(); }, nullptr,
       nullptr, nullptr, {}},
      {"fullscreen",
       [](GSimpleAction*, GVariant*, gpointer data) {
         auto* self = static_cast<Desktop*>(data);
         if (!self->window_) return;
         const auto toggle = [self] {
           if (gtk_window_is_fullscreen(self->window_)) {
             gtk_window_unfullscreen(self->window_);
           } else {
             gtk_window_fullscreen(self->window_);
           }
         };
         // A kiosk leaves full screen for the operator only.
         if (self->kiosk_) {
           self->askOperator("", toggle);
         } else {
           toggle();
         }
       },
       nullptr, nullptr, nullptr, {}},
      {"set-pin", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->changePin(); }, nullptr,
       nullptr, nullptr, {}},
      {"guest-printing", nullptr, nullptr, "false",
       [](GSimpleAction* action, GVariant* state, gpointer data) {
         static_cast<Desktop*>(data)->switchSetting(action, state, "mirelo.guestPrinting", &Desktop::applyKiosk);
       },
       {}},
      {"wall", nullptr, nullptr, "false",
       [](GSimpleAction* action, GVariant* state, gpointer data) {
         static_cast<Desktop*>(data)->switchSetting(action, state, "mirelo.wall", &Desktop::placeWall);
       },
       {}},
      {"menu", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->showMenu(); }, nullptr,
       nullptr, nullptr, {}},
      {"kiosk", nullptr, nullptr, "false",
       [](GSimpleAction*, GVariant* state, gpointer data) {
         auto* self = static_cast<Desktop*>(data);
         if (g_variant_get_boolean(state)) {
           self->setKiosk(true, true);
           // A kiosk is left with the operator's PIN: without one it asks for one at once.
           if (self->settings_.text("mirelo.pinHash").empty()) self->setPin({});
         } else if (self->kiosk_) {
           self->askOperator("", [self] { self->setKiosk(false, true); });
         }
       },
       {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app_), window, G_N_ELEMENTS(window), this);
  // The menu's item while there is no second monitor: shown, never enabled.
  GSimpleAction* noWall = g_simple_action_new("no-wall", nullptr);
  g_simple_action_set_enabled(noWall, FALSE);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(noWall));
  g_object_unref(noWall);
  // Navigation for whoever needs it; no menu item or key is bound to these.
  static const GActionEntry navigation[] = {
      {"go-home", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->startup_.goHome(); },
       nullptr, nullptr, nullptr, {}},
      {"go-back",
       [](GSimpleAction*, GVariant*, gpointer data) {
         auto* self = static_cast<Desktop*>(data);
         if (webkit_web_view_can_go_back(self->web_)) {
           webkit_web_view_go_back(self->web_);
         } else {
           self->startup_.goHome();
         }
       },
       nullptr, nullptr, nullptr, {}},
      {"refresh", [](GSimpleAction*, GVariant*, gpointer self) { webkit_web_view_reload(static_cast<Desktop*>(self)->web_); },
       nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app_), navigation, G_N_ELEMENTS(navigation), this);
  // Alt+F4 too: without a window manager nobody else turns it into a close request.
  const char* quitAccels[] = {"<Control>q", "<Alt>F4", nullptr};
  gtk_application_set_accels_for_action(app_, "app.quit", quitAccels);
  // The window shows no menu bar; F10 opens the menu where the pages leave room for it.
  const char* menuAccels[] = {"F10", nullptr};
  gtk_application_set_accels_for_action(app_, "app.menu", menuAccels);

  // The edit commands go to the web view, where the focused field takes them.
  struct Edit {
    const char* title;
    const char* action;
    const char* command;
    const char* accelerator;
  };
  static const Edit edits[] = {
      {"撤销", "undo", WEBKIT_EDITING_COMMAND_UNDO, "<Control>z"},
      {"剪切", "cut", WEBKIT_EDITING_COMMAND_CUT, "<Control>x"},
      {"复制", "copy", WEBKIT_EDITING_COMMAND_COPY, "<Control>c"},
      {"粘贴", "paste", WEBKIT_EDITING_COMMAND_PASTE, "<Control>v"},
      {"全选", "select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL, "<Control>a"},
  };
  GMenu* editMenu = g_menu_new();
  for (const auto& edit : edits) {
    GSimpleAction* action = g_simple_action_new(edit.action, nullptr);
    g_object_set_data(G_OBJECT(action), "command", const_cast<char*>(edit.command));
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer data) {
                       auto* self = static_cast<Desktop*>(data);
                       if (self->web_) {
                         webkit_web_view_execute_editing_command(
                             self->web_, static_cast<const char*>(g_object_get_data(G_OBJECT(action), "command")));
                       }
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
    g_autofree char* detailed = g_strconcat("app.", edit.action, nullptr);
    g_menu_append(editMenu, edit.title, detailed);
    const char* accels[] = {edit.accelerator, nullptr};
    gtk_application_set_accels_for_action(app_, detailed, accels);
  }
  GMenu* appMenu = g_menu_new();
  g_menu_append(appMenu, "全屏", "app.fullscreen");
  g_menu_append(appMenu, "自助模式", "app.kiosk");
  g_menu_append(appMenu, "设置管理员 PIN", "app.set-pin");
  g_menu_append(appMenu, "允许访客打印", "app.guest-printing");
  // Its item says whether there is a second monitor (wall.cc).
  wallSection_ = g_menu_new();
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(wallSection_));
  GMenu* quitSection = g_menu_new();
  g_menu_append(quitSection, "退出 Mirelo", "app.quit");
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(quitSection));
  g_object_unref(quitSection);
  GMenu* bar = g_menu_new();
  g_menu_append_submenu(bar, "Mirelo", G_MENU_MODEL(appMenu));
  g_menu_append_submenu(bar, "编辑", G_MENU_MODEL(editMenu));
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  menu_ = G_MENU_MODEL(bar);
  g_object_unref(appMenu);
  g_object_unref(editMenu);
}

}  // namespace mirelo::desktop
