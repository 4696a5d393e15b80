// The USB camera's routes: the live view's start, frames and stop, a still and its screen
// copy, and where the camera stands.
#pragma once

#include "http.h"
#include "usb.h"

namespace mirelo {

// GET /api/usb/frame: the newest live view frame, or why there is none.
void serveUsbFrame(const UsbCamera& usb, Response& response);
// POST /api/usb/start, /api/usb/stop and /api/usb/still; a still's answer names its original
// on the camera's card in X-Camera-File and its screen copy's id in X-Still-Id.
void startUsbLiveView(UsbCamera& usb, Response& response);
void stopUsbLiveView(UsbCamera& usb, Response& response);
// takeUsbStill answers the id of the still it keeps, empty when there is none.
std::string takeUsbStill(UsbCamera& usb, Request& request, Response& response);
// GET /api/usb/still/screen?still=ID: a kept still reduced for the screen (jpegScreenCopy), with
// the still's own size in X-Still-Width and X-Still-Height.
void serveUsbStillScreen(const UsbCamera& usb, Request& request, Response& response);
// POST /api/usb/record?ms=N: records N ms of the live view (UsbCamera::record) and answers when
// done with the frames in one body, the JPEGs one after the other, their lengths in bytes in
// X-Frame-Lengths and their times from the first in ms in X-Frame-Times (both comma-separated):
// one request, read by the page as one buffer it cuts by the lengths, with no boundary to look
// for in the bytes; the frames go back to the service framed the same way once composed.
void recordUsbLiveView(UsbCamera& usb, Request& request, Response& response);
// GET /api/usb/status: {state, reason, since}.
void replyUsbStatus(const UsbCamera& usb, Response& response);
// {state, reason, since} as JSON text, as the status route and the pages' news carry it.
std::string cameraStatusText(const CameraStatus& status);


}  // namespace mirelo
