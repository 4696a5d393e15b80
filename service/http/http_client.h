// The one HTTP client of the service, over libcurl: the backend link and the workbench (sign-in,
// listings, designs, the cloud album) both speak through it. Each exchange is bounded in time
// and answer size, redirects are never followed, and a caller can cancel a transfer. Safe to use
// from several threads at once.
//
// TLS trust: the system's CA store, plus the bundle named by SSL_CERT_FILE when it is set.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace mirelo {

struct HttpClientOptions {
  // Whole exchange, from connecting to reading the last byte of the answer.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(45);
  // Whether connecting alone is bounded by the same limit (the workbench's exchanges).
  bool limitConnect = false;
  // "https", or "http,https" for a backend on this machine.
  std::string protocols = "https";
  // Whether a redirect answer (3xx with a Location) fails the exchange with "不允许重定向"
  // instead of being returned.
  bool refuseRedirects = false;
  // Whether cookies set by the server are kept (in memory, for this client only) and sent back.
  bool cookies = false;
  // Whether connections are kept between exchanges, so a series of uploads connects once.
  bool keepConnections = false;
  // Sent as "Authorization: Bearer <bearer>" when not empty.
  std::string bearer;
  // Signs every exchange with AWS Signature V4 when not empty: the provider, service and region
  // as libcurl takes them ("aws:amz:<region>:s3"), with the access key and secret below. Such a
  // request must name its payload's hash in an x-amz-content-sha256 header, which is then signed.
  std::string awsSigV4;
  std::string awsAccessKey;
  std::string awsSecretKey;
  // Sent as the User-Agent when not empty.
  std::string userAgent;
  // Whether proxies named in the environment (http_proxy and its kin) are passed by: the
  // service on this machine is reached directly.
  bool direct = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  // The body, sent as these pieces one after the other (so an upload needs no joined copy). A PUT
  // sends it as an upload of known length.
  std::vector<std::string_view> body;
  // Bytes of the answer body kept; a longer body is cut off there and the transfer stops.
  std::size_t answerLimit = 64 * 1024 * 1024;
  // A deadline beyond the client's time limit (a sync run's), if any.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Polled during the transfer; returning true aborts it (the page's request went away).
  std::function<bool()> cancelled;
};

struct HttpAnswer {
  long status = 0;
  std::string contentType;  // the Content-Type header, empty when absent
  std::string body;
  bool cut = false;  // the body went past answerLimit
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer, whatever its status. Fails when no answer came
  // (network failure, time limit, deadline, cancellation, a refused redirect or header) with
  // "<method> <url>: <reason>".
  ErrorOr<HttpAnswer> perform(const HttpRequest& request);

  // The cookies this client holds, one cookie-file line each ("Netscape" format, as libcurl
  // writes them), so a sign-in can outlive the process; empty for a client without cookies.
  std::vector<std::string> cookies();
  // Adds cookies in the form cookies() gives them; lines that are not cookies are ignored.
  void addCookies(const std::vector<std::string>& lines);

 private:
  struct Share;
  const HttpClientOptions options_;
  std::unique_ptr<Share> share_;
};

// Escapes a text as a URL query component: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte becomes "%" and two upper-case hexadecimal digits.
std::string queryEscape(std::string_view text);

}  // namespace mirelo
