// The answer to one bridge message, shared by the bridge and the device actions.
#pragma once

#include <boost/json.hpp>

#include <functional>
#include <string>

namespace mirelo::desktop {

// One reply to one bridge message: a result (an object, or a list for faceLandmarks) or an
// error text, never both.
struct Reply {
  bool ok = true;
  boost::json::value result;
  std::string error;

  static Reply success(boost::json::value value) { return {true, std::move(value), {}}; }
  static Reply failure(std::string message) { return {false, nullptr, std::move(message)}; }
};

// Called exactly once per handled message, always on the main thread.
using ReplyHandler = std::function<void(Reply)>;

}  // namespace mirelo::desktop
