// The service's routes in the test's own process: an App over a fresh data folder, and each
// request sent over a socket pair through the same HTTP server code and gate as over TCP. Tables
// of request/answer cases need no process then.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "route.h"
#include "testing/testkit.h"
#include "usb.h"

namespace mirelo {
class App;
}

namespace mirelo::testkit {

class InProcessService {
 public:
  // A fresh data folder (photos, outbox) and no state file, as a service's first start finds it;
  // the camera as `camera` sets it up.
  explicit InProcessService(Mode mode = Mode::Client, UsbCameraOptions camera = {});
  ~InProcessService();
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  const std::string& token() const { return token_; }
  // The Host and Origin the gate accepts; nothing listens there.
  std::string host() const { return host_; }
  const std::string& dataDir() const { return data_.path(); }

  // One request on a connection of its own, with the head Program::request sends.
  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    const Headers& extra = {}) const;
  HttpReply get(std::string_view target) const { return request("GET", target); }
  HttpReply post(std::string_view target, std::string_view body = {}, const Headers& extra = {}) const {
    return request("POST", target, body, extra);
  }
  // A request with Host and `headers` only: no Origin or token, as a caller from elsewhere sends it.
  HttpReply requestAsGiven(std::string_view method, std::string_view target, std::string_view body = {},
                           const Headers& headers = {}) const;

 private:
  HttpReply exchange(const std::string& bytes) const;

  TempDir data_;
  std::string host_;
  std::string token_;
  std::unique_ptr<App> app_;
};

}  // namespace mirelo::testkit
