// The client side of the backend link: HTTP(S) exchanges with a backend that presents a bearer
// token, refuses redirects and bounds every exchange in time and size.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "state.h"

namespace mirelo {

struct RemoteLimits {
  // Whole exchange, from connecting to reading the last byte of the answer. Default: 25 s.
  std::chrono::milliseconds exchange = std::chrono::seconds(25);
  // Answer bodies are cut here; what was read so far is kept. Default: 64 MiB.
  std::size_t answerBytes = 64u * 1024 * 1024;
};

struct RemoteAnswer {
  long status = 0;
  std::string body;
  // True when the body was cut at RemoteLimits::answerBytes.
  bool cut = false;
};

// A series of exchanges with one backend. Connections are kept between exchanges, so a sync
// that uploads many photos pays for connecting (and the TLS handshake) once. Not thread-safe:
// one session serves one task. No cookies are kept or sent.
//
// TLS trust: the system's CA store, plus the bundle named by SSL_CERT_FILE when it is set.
class Remote {
 public:
  // `bearer` goes out as "Authorization: Bearer <bearer>" on every exchange.
  Remote(std::string bearer, RemoteLimits limits = {});
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // One exchange. `contentType` is sent when non-empty. A transport failure, a time-out or a
  // redirect answer fails with a text that names the method and the address; any other answer,
  // whatever its status, is returned in `answer`.
  Status exchange(std::string_view method, const std::string& url, std::string_view contentType,
                  std::string_view body, RemoteAnswer& answer);

 private:
  struct Handle;
  std::string bearer_;
  RemoteLimits limits_;
  std::unique_ptr<Handle> handle_;
};

// Whether `server` may be used as a backend address: an absolute URL with a host and nothing
// after host and port, either https (any host) or http on 127.0.0.1 exactly; no user info.
bool validServer(std::string_view server);

}  // namespace mirelo
