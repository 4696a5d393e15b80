// Where the device actions (printing, photo export, share codes, face landmarks) plug into the
// script bridge. The bridge offers every checked message to handleDeviceAction before its own
// permission actions.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "bridge.h"
#include "settings.h"

namespace mirelo::desktop {

// What the shell lends the device actions. Lives as long as the application.
struct DeviceShell {
  GtkWindow* window;   // parent of choosers and sheets
  std::string base;    // the service's base address, "http://127.0.0.1:<port>/"
  Settings& settings;  // user defaults (mirelo.defaultPrinter)
};

// Called on the main thread. Returns true when `action` is a device action: it has then taken
// `reply` (moved from it) and answers it exactly once, from any thread (Reply takes the answer to
// the main thread). Returns false, leaving `reply` alone, for every other action.
bool handleDeviceAction(DeviceShell& shell, const std::string& action, const boost::json::object& body, Reply& reply);

}  // namespace mirelo::desktop
