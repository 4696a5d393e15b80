// Built when the device-actions library is absent: no action is a device action, so each of
// them is answered as an unsupported action.
#include "device_actions.h"

namespace mirelo::desktop {

bool handleDeviceAction(DeviceShell&, const std::string&, const boost::json::object&, Reply&) { return false; }

}  // namespace mirelo::desktop
