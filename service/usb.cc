/*
 * Returns false for each USB request and forwards camera stops to UsbCamera.
 */
#include "usb.h"

#include "app.h"

namespace mirelo {

bool usbRoute(App&, Request&, Response&) { return false; }

void App::stopCamera() { usb->stop(); }

}  // namespace mirelo
