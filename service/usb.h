// The USB camera bridge.
#pragma once

namespace mirelo {

class App;

class UsbCamera {
 public:
  explicit UsbCamera(App& app) : app_(app) {}
  // Ends live view and any still; safe to call at any time.
  void stop() {}

 private:
  [[maybe_unused]] App& app_;
};

}  // namespace mirelo
