// The one failure type of the device actions.
#pragma once

#include <stdexcept>

namespace mirelo::desktop {

// A failure whose text is shown to the operator as it is.
class ActionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mirelo::desktop
