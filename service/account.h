// The workbench account: sign-in held in memory, orders and designs.
#pragma once

namespace mirelo {

class App;

class Account {
 public:
  explicit Account(App& app) : app_(app) {}

 private:
  [[maybe_unused]] App& app_;
};

}  // namespace mirelo
