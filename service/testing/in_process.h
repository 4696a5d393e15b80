// The service's routes in the test's own process: an App over a fresh data folder, and each
// request sent over a socket pair through the same HTTP server code and gate as over TCP. Tables
// of request/answer cases need no process then.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <string_view>

#include "route.h"
#include "testing/testkit.h"
#include "animation.h"
#include "usb.h"

namespace mirelo {
class App;
}

namespace mirelo::testkit {

class InProcessService {
 public:
  // A fresh data folder (photos, outbox) and no state file, as a service's first start finds it;
  // the camera as `camera` sets it up.
  // `animation` chooses the animation encoder (its scratch folder is the App's own when empty).
  explicit InProcessService(Mode mode = Mode::Client, UsbCameraOptions camera = {},
                            AnimationEncoderOptions animation = {});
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

  // A request whose answer keeps coming (a streamed one), read as it arrives. The server
  // serves it on a thread of its own until the answer ends; the stream's end closes the client
  // side and waits for that thread.
  class Stream {
   public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Reads until what arrived so far holds `text`, the server ends the answer, or `limit`
    // passes; returns all that arrived so far.
    const std::string& readUntil(std::string_view text, std::chrono::milliseconds limit = 30s);
    // The same, until `done` holds for what arrived so far.
    const std::string& readUntil(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds limit = 30s);
    // Reads until the server has ended the answer or `limit` passes; whether it ended.
    bool readToEnd(std::chrono::milliseconds limit = 30s);
    const std::string& received() const { return received_; }

   private:
    friend class InProcessService;
    Stream() = default;
    // False at the end of the answer or at the deadline.
    bool fill(Clock::time_point deadline);
    int client_ = -1;
    int server_ = -1;
    bool ended_ = false;
    std::string received_;
    std::thread thread_;
  };
  // `sendBuffer`, when not 0, is the server side's socket send buffer in bytes: a small one
  // makes a client that does not read hold up the server's writes soon.
  std::unique_ptr<Stream> open(std::string_view target, const Headers& extra = {}, int sendBuffer = 0) const;

  App& app() const { return *app_; }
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
