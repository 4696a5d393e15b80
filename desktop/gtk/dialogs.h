// The shell's dialogs: native file and folder choosers, the page's alert and confirm boxes, the
// start-up's warning. Each answers through a callback on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirelo::desktop {

// What a native file chooser asks.
struct FileQuestion {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  // The chooser's title. Default (null): the platform's.
  const char* title = nullptr;
  // The confirm button's label. Default (null): the platform's.
  const char* accept = nullptr;
  // Whether several files may be chosen (OPEN only).
  bool multiple = false;
  // The file name offered at first (SAVE only). Default (null): none.
  const char* suggestedName = nullptr;
};

// Shows a modal native chooser over `parent` and calls `done` with the chosen paths, none when
// the operator cancelled (or chose nothing with a path).
void chooseFiles(GtkWindow* parent, const FileQuestion& question, std::function<void(std::vector<std::string>)> done);

// Shows a modal native folder chooser (one folder) and calls `done` with it, or with nothing when
// the operator cancelled.
void chooseFolder(GtkWindow* parent, const char* title, const char* accept,
                  std::function<void(std::optional<std::string>)> done);

// Answers a page's alert or confirm with a modal message box; false for the other kinds of
// script dialog, which WebKit then answers itself.
bool showScriptDialog(GtkWindow* parent, WebKitScriptDialog* dialog);

// A modal warning with a title, a message and an OK button.
void showWarning(GtkWindow* parent, const std::string& title, const std::string& message);

// A modal question with `accept` and 取消; `done` learns whether it was accepted.
void confirm(GtkWindow* parent, const std::string& title, const std::string& message, const char* accept,
             std::function<void(bool)> done);

// What a PIN question does with each PIN given: the text to show when it is refused (the question
// stays), or nothing (it closes). A cancelled question calls it with nothing.
using PinAnswer = std::function<std::optional<std::string>(std::optional<std::string> pin)>;

// A modal question for a PIN, with 取消 and 确定; Enter in the field answers 确定.
void askPin(GtkWindow* parent, const std::string& title, const std::string& message, PinAnswer answer);

}  // namespace mirelo::desktop
