// The shell's device actions: printing through the CUPS tools, photo export, share QR codes
// and face landmarks. Platform-free: the few things only the windowing toolkit can do (the main
// loop, the folder chooser, the clipboard) come from a DeviceHost that the shell implements.
#pragma once

#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions.h"
#include "reply.h"

namespace mirelo::desktop {

class Settings;

// What the actions need of the shell. Abstract so that the actions stay free of GTK and can be
// tested without a display.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  // Runs `task` on the main thread (GTK: g_main_context_invoke on the default context). Called
  // from background threads.
  virtual void runOnMain(std::function<void()> task) = 0;
  // Shows the export folder chooser (title "选择照片导出文件夹", confirm button "导出到此文件夹",
  // folders only, one selection) and calls `done` on the main thread with the chosen folder, or
  // with nothing when the operator cancelled.
  virtual void chooseExportFolder(std::function<void(std::optional<std::string>)> done) = 0;
  // Replaces the clipboard's content with `text`; whether the clipboard accepted it.
  virtual bool copyToClipboard(const std::string& text) = 0;
};

struct DeviceConfig {
  // Base address of the service the photos are read from. Default: the shell's fixed port.
  std::string serviceBase = "http://127.0.0.1:18776/";
  // Host of the workbench whose share links may become QR codes. Default: the host of the
  // build's workbench origin (the service's MIRELO_WORKBENCH_ORIGIN).
  std::string workbenchHost;
  // Folder of lp, lpstat and lpoptions. Default: /usr/bin.
  std::string toolDirectory = "/usr/bin";
  // Folder of OpenCV's cascade files. Default: Debian opencv-data's.
  std::string cascadeDirectory = "/usr/share/opencv4";
};

// The host of a workbench origin (without its port: the workbench's share links carry none).
std::string workbenchHostOf(std::string_view origin);
// The host of the workbench origin this program was built with.
std::string builtInWorkbenchHost();

class DeviceActions {
 public:
  // `host` and `settings` must outlive this object.
  DeviceActions(DeviceHost& host, Settings& settings, DeviceConfig config = {});
  // Waits for running actions to end; those still running stop early and their replies are
  // dropped, pending face analyses are dropped.
  ~DeviceActions();
  DeviceActions(const DeviceActions&) = delete;
  DeviceActions& operator=(const DeviceActions&) = delete;

  // Offered every bridge message that passed the origin check, on the main thread, before the
  // shell's own actions. Returns false when `message`'s action is not a device action; true
  // when it took the message, and then `reply` is called exactly once (at once for a message
  // whose fields fail the checks). The shell converts the page's object with
  // jsc_value_to_json and parses it, and answers a result with
  // webkit_script_message_reply_return_value(jsc_value_new_from_json(serialize(result))), an
  // error with webkit_script_message_reply_return_error_message.
  bool handleDeviceAction(const boost::json::object& message, ReplyHandler reply);

  // The device actions' table, as handleDeviceAction walks it.
  const ActionTable& actions() const { return actions_; }

 private:
  struct Core;
  static ActionTable deviceActions(const std::shared_ptr<Core>& core);

  std::shared_ptr<Core> core_;
  ActionTable actions_;  // constant after construction; its lines use core_
};

}  // namespace mirelo::desktop
