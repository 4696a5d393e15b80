/*
 * Carries one HTTP exchange at a time over a libcurl easy handle that is created at first use and
 * then kept, so later exchanges can reuse its connections. An exchange checks the header values,
 * sets the options anew, lets the write callback gather the body up to the limit, and then sorts
 * the outcome into an error or an answer. The HTTP status is left for the caller to judge. The
 * address check at the end stands apart: an exchange does not call it, so callers must apply it
 * themselves.
 */
#include "remote.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <mutex>

namespace mirelo {

namespace {

// Sessions may start on several threads, and libcurl's global setup must not run twice at once.
// The flag lets the first caller do it while the others wait.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Redirect answers that an HTTP client would follow.
bool redirectStatus(long status) {
  // Other 3xx codes, such as 304, are not listed and reach the caller as ordinary answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool validHeaderValue(std::string_view value) {
  // The length 3 is given because a view built from the bare literal would end before the NUL and
  // not search for it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Sink {
  std::string* body;
  std::size_t limit;
  bool cut = false;
};

// Returning fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR. With a limit of 10
// and 8 bytes held, a chunk of 5 adds 2, sets cut and returns 0; a chunk of 2 fits exactly and
// leaves cut false.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // The minimum keeps the unsigned subtraction from wrapping if the body were ever longer than the
  // limit.
  const std::size_t room = sink.limit - std::min(sink.limit, sink.body->size());
  if (bytes > room) {
    sink.body->append(data, room);
    sink.cut = true;
    return 0;  // ends the transfer: the rest is never read
  }
  sink.body->append(data, bytes);
  return bytes;
}

// Frees the list on every way out of exchange(). Curl does not copy the list, so it has to outlive
// the transfer.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

struct Remote::Handle {
  CURL* easy = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

Remote::Remote(std::string bearer, RemoteLimits limits)
    : bearer_(std::move(bearer)), limits_(limits), handle_(std::make_unique<Handle>()) {}

// Defined here because unique_ptr can only delete Handle where the type is complete.
Remote::~Remote() = default;

Status Remote::exchange(std::string_view method, const std::string& url, std::string_view contentType,
                        std::string_view body, RemoteAnswer& answer) {
  const std::string where = std::string(method) + " " + url + ": ";
  // The sink appends, so an answer object used again must start empty. After an error it may still
  // hold part of a body.
  answer = RemoteAnswer{};
  // A line break in a header value would let the value write headers of its own.
  if (!validHeaderValue(bearer_)) return Status::Error(where + "invalid header field value for \"Authorization\"");
  if (!validHeaderValue(contentType)) return Status::Error(where + "invalid header field value for \"Content-Type\"");

  initialiseCurl();
  if (!handle_->easy) {
    handle_->easy = curl_easy_init();
    if (!handle_->easy) return Status::Error(where + "curl_easy_init failed");
  }
  CURL* easy = handle_->easy;
  // Options start over at every exchange; the connection cache stays.
  curl_easy_reset(easy);

  HeaderList headers;
  headers.add("Authorization: Bearer " + bearer_);
  if (!contentType.empty()) headers.add("Content-Type: " + std::string(contentType));
  // The backend answers as soon as it has the body; waiting for "100 Continue" costs a round trip.
  headers.add("Expect:");

  char error[CURL_ERROR_SIZE] = "";
  Sink sink{&answer.body, limits_.answerBytes};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.exchange.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // The default CA path (the system store) stays in use beside the named bundle.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // Curl copies the method name, so the temporary may go. CURLOPT_POST then makes the request
    // carry a body, while the custom name replaces the word POST on the wire.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // A null pointer here would make curl read the body from standard input.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    // The body is a view without a closing NUL, so its size must be given. Curl keeps only the
    // pointer, which the caller's data has to back until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  const CURLcode result = curl_easy_perform(easy);
  // A write error counts as success only when the sink stopped the transfer at the size limit.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.cut))
    return Status::Error(where + (error[0] ? error : curl_easy_strerror(result)));
  answer.cut = sink.cut;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  char* location = nullptr;
  // The text belongs to the handle and must not be freed. A redirect status without a Location
  // leaves it null and passes as an ordinary answer.
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  if (redirectStatus(answer.status) && location) return Status::Error(where + "不允许重定向");
  return Status::Ok();
}

bool validServer(std::string_view server) {
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed) return false;
  const auto& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  // Even a single trailing slash is a path and gets the address refused.
  if (url.has_userinfo() || !url.encoded_path().empty() || url.has_query() || url.has_fragment()) return false;
  std::string scheme(url.scheme());
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme == "https") return true;
  // The host is compared as text, so "localhost" over http is refused.
  return scheme == "http" && url.encoded_host() == "127.0.0.1";
}

}  // namespace mirelo
