/*
 * Translates between HTTP and a UsbCamera: each route calls the camera object, then turns its
 * result into a status, headers and body, or into an error reply. The functions hold no state of
 * their own, so everything that lasts between requests lives in the UsbCamera passed in. A still
 * links two routes: taking one keeps it under an id, and the screen route later looks it up by
 * that id. Image bytes are answered with no-store, since each request may yield a different
 * picture.
 */
#include "usb_routes.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "jpeg.h"
#include "media.h"
#include "json.h"
#include "route.h"

namespace mirelo {

namespace {

// Fallback text for a frame request when the camera has recorded no error, as before a start or
// after a stop.
constexpr std::string_view kWaiting = "正在等待 USB 相机画面…";

}  // namespace

// ---- Routes -------------------------------------------------------------------------------------

void serveUsbFrame(const UsbCamera& usb, Response& response) {
  usb.asked();
  // Only the field lock is taken, and only to copy a reference: a slow client never holds it,
  // and a still in progress never blocks this route.
  const auto view = usb.frame();
  // A frame can be present and still not fresh, for example after its process ended by itself; it
  // is then withheld and the 503 below answers instead.
  if (view.fresh()) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(view.age).count();
    response.status = 200;
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("X-Mirelo-Frame-Age", std::to_string(age));
    response.setHeader("Content-Type", contentType(MediaKind::Photo));
    response.body.assign(*view.frame);
    return;
  }
  response.error(503, view.err.empty() ? kWaiting : view.err);
}

void startUsbLiveView(UsbCamera& usb, Response& response) {
  if (auto status = usb.start(); !status.ok()) {
    response.error(503, status.error);
    return;
  }
  response.json(200, R"({"started":true})");
}

void stopUsbLiveView(UsbCamera& usb, Response& response) {
  usb.stop();
  response.json(200, R"({"stopped":true})");
}

std::string takeUsbStill(UsbCamera& usb, Request& request, Response& response) {
  std::string cameraFile;
  auto photo = usb.still([&request] { return request.clientGone(); }, &cameraFile);
  if (!photo) {
    response.error(503, photo.error());
    return {};
  }
  response.status = 200;
  // Where the original stays on the camera's card.
  if (!cameraFile.empty()) response.setHeader("X-Camera-File", cameraFile);
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("Content-Type", contentType(MediaKind::Photo));
  // The body must be copied before the next line, which moves the photo's bytes into the camera's
  // keeping.
  response.body = *photo;
  std::string id = usb.keepStill(std::move(*photo));
  response.setHeader("X-Still-Id", id);
  return id;
}

void recordUsbLiveView(UsbCamera& usb, Request& request, Response& response) {
  const std::string asked = request.query("ms");
  long length = 0;
  const auto [end, problem] = std::from_chars(asked.data(), asked.data() + asked.size(), length);
  // The whole text must be a number: "2s" parses as 2 but stops at the "s", so it becomes -1, as
  // do empty and overflowing values. record() then refuses it for its range, so malformed and
  // out-of-range lengths share one error.
  if (asked.empty() || problem != std::errc() || end != asked.data() + asked.size()) length = -1;
  auto recorded = usb.record(std::chrono::milliseconds(length), [&request] { return request.clientGone(); });
  if (!recorded) {
    replyError(response, recorded.status());
    return;
  }
  std::string lengths, times;
  std::size_t total = 0;
  for (std::size_t i = 0; i < recorded->jpegs.size(); ++i) {
    // The comma goes before every entry but the first, so frames of 100 and 250 bytes give
    // "100,250" and a total of 350. Both lists must stay in the order in which the bodies are
    // joined below.
    if (i) lengths += ',', times += ',';
    lengths += std::to_string(recorded->jpegs[i]->size());
    times += std::to_string(recorded->times[i].count());
    total += recorded->jpegs[i]->size();
  }
  response.status = 200;
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("Content-Type", "application/octet-stream");
  response.setHeader("X-Frame-Lengths", lengths);
  response.setHeader("X-Frame-Times", times);
  response.body.reserve(total);
  for (const auto& jpeg : recorded->jpegs) response.body += *jpeg;
}

void serveUsbStillScreen(const UsbCamera& usb, Request& request, Response& response) {
  const auto still = usb.keptStill(request.query("still"));
  if (!still) {
    response.error(404, "没有这张相机照片");
    return;
  }
  auto copy = jpegScreenCopy(*still);
  if (!copy.ok()) {
    response.error(422, "相机照片无法读取或超过 6500 万像素");
    return;
  }
  response.status = 200;
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("Content-Type", contentType(MediaKind::Photo));
  // These are the dimensions before reduction: a 3000 × 2000 still reports those numbers even when
  // the body is 1500 × 1000.
  response.setHeader("X-Still-Width", std::to_string(copy.original.width));
  response.setHeader("X-Still-Height", std::to_string(copy.original.height));
  response.body = std::move(copy.jpeg);
}

std::string cameraStatusText(const CameraStatus& status) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(status.since);
  // The remainder keeps only the part below a second: 1700000000123 ms gives 123, printed as
  // ".123Z". Zero padding keeps 7 ms as ".007Z".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(status.since.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  std::string body = "{\"state\":";
  appendJsonString(body, cameraStateName(status.state));
  body += ",\"reason\":";
  appendJsonString(body, status.reason);
  body += ",\"since\":";
  appendJsonString(body, std::string(stamp) + fraction);
  body += "}";
  return body;
}

void replyUsbStatus(const UsbCamera& usb, Response& response) {
  response.setHeader("Cache-Control", "no-store");
  response.json(200, cameraStatusText(usb.status()));
}

}  // namespace mirelo
