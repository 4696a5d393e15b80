/*
 * Puts up the GTK dialogs behind both the web page's requests and the shell's own questions.
 * Nothing here blocks: a dialog is built and shown, the function returns, and the answer arrives
 * later through the dialog's "response" signal. File, folder and save questions all go through
 * chooseFiles, which reports a cancelled chooser as an empty list of paths; message boxes go
 * through present. The Desktop handlers at the end connect WebKit's signals to these functions,
 * holding a reference to the request or download until its answer is passed back.
 */
#include "dialogs.h"

#include <algorithm>

#include "desktop.h"

// After the headers that use Boost.JSON: X11's headers define Bool.
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace mirelo::desktop {

namespace {

// Shows a dialog. A window manager places it over its parent; a booth without one would leave it
// in the screen's corner, far from where the guest and the operator look, so it is centred on its
// parent's monitor once it has its size.
void present(GtkWidget* dialog) {
#ifdef GDK_WINDOWING_X11
  // Placement has to wait for "map", since there is no surface to measure or move earlier, and
  // then for an idle callback, so that the first layout can run. The idle source owns a reference
  // to the dialog, so one answered before the callback runs is still a valid object.
  g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer data) -> gboolean {
                       auto* window = GTK_WIDGET(data);
                       GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
                       GdkDisplay* display = gtk_widget_get_display(window);
                       // A dialog closed in the meantime has no surface left, and on a display
                       // other than X11, such as Wayland, the Xlib calls below would not apply.
                       if (!surface || !GDK_IS_X11_DISPLAY(display)) return G_SOURCE_REMOVE;
                       G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                       if (gdk_x11_screen_supports_net_wm_hint(gdk_x11_display_get_screen(display), "_NET_WM_STATE_MODAL"))
                         return G_SOURCE_REMOVE;
                       // Reached only when no window manager announces support for modal windows;
                       // one that does has placed the dialog already. The parent's surface picks
                       // the monitor, and the dialog's own surface stands in when there is no
                       // parent or it has none yet.
                       GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(window));
                       GdkSurface* parentSurface = parent ? gtk_native_get_surface(GTK_NATIVE(parent)) : nullptr;
                       GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, parentSurface ? parentSurface : surface);
                       if (!monitor) return G_SOURCE_REMOVE;
                       GdkRectangle area;
                       gdk_monitor_get_geometry(monitor, &area);
                       // Centred across, but a third of the free height from the top. On a
                       // 1920x1080 monitor at 1920,0 a 400x200 dialog lands at x = 1920 + 760 =
                       // 2680 and y = 880 / 3 = 293. For a dialog larger than the monitor, max
                       // keeps the top left corner on it instead of moving it onto a neighbour.
                       const int x = area.x + std::max(0, (area.width - gdk_surface_get_width(surface)) / 2);
                       const int y = area.y + std::max(0, (area.height - gdk_surface_get_height(surface)) / 3);
                       XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), x, y);
                       G_GNUC_END_IGNORE_DEPRECATIONS
                       return G_SOURCE_REMOVE;
                     }, g_object_ref(widget), g_object_unref);
                   }),
                   nullptr);
#endif
  gtk_window_present(GTK_WINDOW(dialog));
}

using ChosenPaths = std::function<void(std::vector<std::string>)>;

// The chosen paths: every selected file when opening, else the one chosen file.
std::vector<std::string> chosenPaths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_OPEN) {
    // The list belongs to the caller, hence the unref after the loop, and each item comes with a
    // reference of its own that g_autoptr drops.
    GListModel* files = gtk_file_chooser_get_files(chooser);
    for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
      g_autoptr(GFile) file = G_FILE(g_list_model_get_item(files, i));
      // Null for a file without a local path, such as one on some remote locations. It is skipped,
      // so the result can be shorter than the selection, or empty even though the user accepted.
      g_autofree char* path = g_file_get_path(file);
      if (path) paths.emplace_back(path);
    }
    g_object_unref(files);
  } else {
    g_autoptr(GFile) file = gtk_file_chooser_get_file(chooser);
    g_autofree char* path = file ? g_file_get_path(file) : nullptr;
    if (path) paths.emplace_back(path);
  }
  return paths;
}

// A chooser's "response": the callback stored on it gets the paths; the chooser goes.
void onChooserResponse(GtkNativeDialog* dialog, int response, gpointer) {
  // The callback is owned by the dialog's data, so it must run before the unref below, which can
  // free both.
  auto& done = *static_cast<ChosenPaths*>(g_object_get_data(G_OBJECT(dialog), "done"));
  // Every response but ACCEPT, including closing the chooser, becomes an empty list, so callers
  // have one case to treat as "nothing chosen".
  done(response == GTK_RESPONSE_ACCEPT ? chosenPaths(GTK_FILE_CHOOSER(dialog)) : std::vector<std::string>());
  // Drops the reference that gtk_file_chooser_native_new gave to chooseFiles; a native dialog is
  // not kept by the toolkit the way a toplevel window is.
  g_object_unref(dialog);
}

// A script dialog's "response": the page learns the answer and stops waiting.
void onScriptDialogResponse(GtkDialog* box, int response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  // Only a confirm dialog carries a yes or no. Closing the box by other means than its OK button
  // gives another response and so counts as no.
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  }
  // Closing is what lets the page's script go on, so it comes after the answer is set. The unref
  // then returns the reference showScriptDialog took.
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  gtk_window_destroy(GTK_WINDOW(box));
}

}  // namespace

// Returns at once; `done` is called from onChooserResponse. The question's strings are only used
// during this call, so they need not outlive it.
void chooseFiles(GtkWindow* parent, const FileQuestion& question, ChosenPaths done) {
  // The local pointer holds the only reference made here, and it is deliberately kept past the end
  // of the function: onChooserResponse releases it. A null `accept` or cancel label leaves GTK's
  // default wording.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(question.title, parent, question.action, question.accept, nullptr);
  if (question.multiple) gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (question.suggestedName) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), question.suggestedName);
  // The callback lives as long as the chooser, so what it holds is released even unanswered.
  g_object_set_data_full(G_OBJECT(chooser), "done", new ChosenPaths(std::move(done)),
                         [](gpointer data) { delete static_cast<ChosenPaths*>(data); });
  g_signal_connect(chooser, "response", G_CALLBACK(onChooserResponse), nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void chooseFolder(GtkWindow* parent, const char* title, const char* accept,
                  std::function<void(std::optional<std::string>)> done) {
  // Choosing a folder takes the single-file branch of chosenPaths, so there is at most one path,
  // and an empty list turns into nullopt.
  chooseFiles(parent, {.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, .title = title, .accept = accept},
              [done = std::move(done)](std::vector<std::string> paths) {
                done(paths.empty() ? std::nullopt : std::optional<std::string>(std::move(paths.front())));
              });
}

bool showScriptDialog(GtkWindow* parent, WebKitScriptDialog* dialog) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and leave-page questions are refused here, before anything is built or referenced, so
  // that onScriptDialog can return FALSE and leave them to WebKit's default handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The page's text is passed as an argument to "%s", never as the format itself: a message such
  // as "100%s" would otherwise be read as a conversion.
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
  if (confirm) {
    gtk_dialog_add_button(GTK_DIALOG(box), "确定", GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The page waits until the dialog is answered.
  webkit_script_dialog_ref(dialog);
  // The reference just taken travels with the handler as its data and is given back in
  // onScriptDialogResponse.
  g_signal_connect(box, "response", G_CALLBACK(onScriptDialogResponse), dialog);
  present(box);
  return true;
}

void showWarning(GtkWindow* parent, const std::string& title, const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  // The dialog is the signal's first argument, so gtk_window_destroy can serve as the handler
  // directly; whatever the response, the box just closes.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), nullptr);
  present(dialog);
}

void confirm(GtkWindow* parent, const std::string& title, const std::string& message, const char* accept,
             std::function<void(bool)> done) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), accept, GTK_RESPONSE_ACCEPT);
  // Enter declines, unlike in the page's confirm boxes, so a stray key press does not accept.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_object_set_data_full(G_OBJECT(dialog), "done", new std::function<void(bool)>(std::move(done)),
                         [](gpointer data) { delete static_cast<std::function<void(bool)>*>(data); });
  // `done` gets true only for the accept button; cancelling and closing the dialog both give
  // false. It runs before the dialog is destroyed because the dialog owns it.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer) {
                     (*static_cast<std::function<void(bool)>*>(g_object_get_data(G_OBJECT(dialog), "done")))(
                         response == GTK_RESPONSE_ACCEPT);
                     gtk_window_destroy(GTK_WINDOW(dialog));
                   }),
                   nullptr);
  present(dialog);
}

// `answer` may be called several times: once for each PIN entered, until it returns no refusal, or
// with nullopt when the dialog is cancelled. A returned text is the reason shown to the operator,
// and the dialog stays open for another try.
void askPin(GtkWindow* parent, const std::string& title, const std::string& message, PinAnswer answer) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             title.c_str());
  if (!message.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* entry = gtk_password_entry_new();
  gtk_editable_set_max_width_chars(GTK_EDITABLE(entry), 14);
  // Wide enough to reach with a finger on a booth's touch screen.
  gtk_window_set_default_size(GTK_WINDOW(dialog), 380, -1);
  // Enter in the entry triggers the dialog's default response, which is set to OK below.
  g_object_set(entry, "activates-default", TRUE, nullptr);
  gtk_box_append(GTK_BOX(area), entry);
  GtkWidget* problem = gtk_label_new("");
  gtk_widget_set_visible(problem, FALSE);
  gtk_box_append(GTK_BOX(area), problem);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Stored without a destroy function, because both widgets are children of the dialog and live as
  // long as it does.
  g_object_set_data(G_OBJECT(dialog), "entry", entry);
  g_object_set_data(G_OBJECT(dialog), "problem", problem);
  g_object_set_data_full(G_OBJECT(dialog), "answer", new PinAnswer(std::move(answer)),
                         [](gpointer data) { delete static_cast<PinAnswer*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer) {
                     auto& answer = *static_cast<PinAnswer*>(g_object_get_data(G_OBJECT(dialog), "answer"));
                     if (response != GTK_RESPONSE_OK) {
                       // What `answer` returns is ignored here: a cancelled question closes in any
                       // case.
                       answer(std::nullopt);
                       gtk_window_destroy(GTK_WINDOW(dialog));
                       return;
                     }
                     auto* entry = GTK_EDITABLE(g_object_get_data(G_OBJECT(dialog), "entry"));
                     // Copied before the entry is cleared, since the text returned belongs to the
                     // entry. Clearing on every try means a refused PIN has to be typed afresh.
                     const std::string pin = gtk_editable_get_text(entry);
                     gtk_editable_set_text(entry, "");
                     // With a refusal the text goes into the hidden label, the entry gets the
                     // focus back and the handler returns without closing. Without one, control
                     // falls through to the destroy below.
                     if (const auto refused = answer(pin)) {
                       auto* problem = GTK_LABEL(g_object_get_data(G_OBJECT(dialog), "problem"));
                       gtk_label_set_text(problem, refused->c_str());
                       gtk_widget_set_visible(GTK_WIDGET(problem), TRUE);
                       gtk_widget_grab_focus(GTK_WIDGET(entry));
                       return;
                     }
                     gtk_window_destroy(GTK_WINDOW(dialog));
                   }),
                   nullptr);
  present(dialog);
  gtk_widget_grab_focus(entry);
}

// ---- The shell's dialogs ------------------------------------------------------------------------

void Desktop::alert(const std::string& title, const std::string& message) {
  // Also on the shell's own output, for whoever started it from a terminal (and for its tests).
  g_printerr("mirelo: alert: %s: %s\n", title.c_str(), message.c_str());
  showWarning(window_, title, message);
}

void Desktop::chooseExportFolder(std::function<void(std::optional<std::string>)> done) {
  // WebDriver cannot answer a native dialog: under automation a test names the folder instead.
  if (const char* folder = g_getenv("MIRELO_EXPORT_FOLDER"); automation_ && folder && *folder) {
    // On this path `done` runs before the function returns, whereas the chooser calls it later;
    // callers have to cope with both. Outside automation the variable has no effect.
    done(std::string(folder));
    return;
  }
  chooseFolder(window_, "选择照片导出文件夹", "导出到此文件夹", std::move(done));
}

gboolean Desktop::onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, Desktop* self) {
  // The request must outlive this signal handler, as the chooser is answered later. A shared_ptr
  // makes the reference copyable, which std::function requires of its captures, and drops it along
  // with the callback.
  std::shared_ptr<WebKitFileChooserRequest> held(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), g_object_unref);
  chooseFiles(self->window_,
              {.action = GTK_FILE_CHOOSER_ACTION_OPEN, .multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE},
              [held](std::vector<std::string> paths) {
                if (paths.empty()) {
                  webkit_file_chooser_request_cancel(held.get());
                  return;
                }
                // The array only borrows its strings from `paths`, and WebKit finds its end by the
                // closing null.
                std::vector<const char*> list;
                for (const auto& path : paths) list.push_back(path.c_str());
                list.push_back(nullptr);
                webkit_file_chooser_request_select_files(held.get(), list.data());
              });
  // TRUE tells WebKit that the request is dealt with here, so it does not open a chooser of its
  // own.
  return TRUE;
}

gboolean Desktop::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, Desktop* self) {
  return showScriptDialog(self->window_, dialog) ? TRUE : FALSE;
}

gboolean Desktop::onDecideDestination(WebKitDownload* download, char* suggested, Desktop* self) {
  std::shared_ptr<WebKitDownload> held(WEBKIT_DOWNLOAD(g_object_ref(download)), g_object_unref);
  // `suggested` is used only while the chooser is being set up, so it is not captured; the
  // download is, and it waits until it gets a destination or is cancelled.
  chooseFiles(self->window_, {.action = GTK_FILE_CHOOSER_ACTION_SAVE, .suggestedName = suggested},
              [held](std::vector<std::string> paths) {
                if (paths.empty()) {
                  webkit_download_cancel(held.get());
                } else {
                  webkit_download_set_destination(held.get(), paths.front().c_str());
                }
              });
  return TRUE;
}

}  // namespace mirelo::desktop
