// The HTTPS client of one workbench sign-in: its own cookie jar, a time limit per exchange, no
// redirects, and transfers that a caller can cancel. Safe to use from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo {

// The workbench's addresses, derived from its origin (scheme and host, no path).
std::string workbenchBase(std::string_view origin);  // origin + "/mirelo-client"
std::string cloudBase(std::string_view origin);      // workbench base + "/cloud/v1/"

// Escapes a text as a URL query component: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte becomes "%" and two upper-case hexadecimal digits.
std::string queryEscape(std::string_view text);

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  // The body, sent as these pieces one after the other (so an upload needs no joined copy).
  std::vector<std::string_view> body;
  // Bytes of the answer body kept; a longer body is cut off there and the transfer stops.
  std::size_t bodyLimit = 64 * 1024 * 1024;
  // A deadline beyond the per-exchange limit (a sync run's), if any.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Polled during the transfer; returning true aborts it (the page's request went away).
  std::function<bool()> cancelled;
};

struct ClientAnswer {
  long status = 0;
  std::string contentType;  // the Content-Type header, empty when absent
  std::string body;
  bool cut = false;  // the body went past bodyLimit
};

class WorkbenchClient {
 public:
  // Default per-exchange limit: 45 s for the whole exchange, body included.
  explicit WorkbenchClient(std::chrono::milliseconds exchangeLimit = std::chrono::seconds(45));
  ~WorkbenchClient();
  WorkbenchClient(const WorkbenchClient&) = delete;
  WorkbenchClient& operator=(const WorkbenchClient&) = delete;

  // Sends the request and reads the answer. False when no answer came (network failure, time
  // limit, deadline, cancellation), with the transport's text in `error`.
  [[nodiscard]] bool perform(const ClientRequest& request, ClientAnswer& answer, std::string& error);

 private:
  struct Share;
  std::chrono::milliseconds exchangeLimit_;
  std::unique_ptr<Share> share_;
};

}  // namespace mirelo
