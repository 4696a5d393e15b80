// The shell's requests to its own service beyond the photos it reads: what the service keeps
// about printing (the booth's queue, the paper ledger's word on each print). A POST carries the
// service's origin and the request token the service writes into each of its pages, read from
// its home page as a page reads it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "http_client.h"
#include "status.h"

namespace mirelo::desktop {

// The request token in a page's <meta name="mirelo-token">; empty when it carries none.
std::string pageToken(std::string_view page);

class ServiceLink {
 public:
  // `base` is the service's address ending in "/" ("http://127.0.0.1:18776/").
  explicit ServiceLink(std::string base);

  // POSTs the JSON `body` to `route` ("api/printer/queue"); the answer, whatever its status, or
  // the failure when none came. A token refused because the service restarted is read again once.
  ErrorOr<HttpAnswer> post(std::string_view route, const std::string& body);

 private:
  ErrorOr<std::string> token(bool fresh);

  const std::string base_, origin_;
  HttpClient client_;
  std::mutex mu_;
  std::string token_;  // GUARDED_BY(mu_)
};

}  // namespace mirelo::desktop
