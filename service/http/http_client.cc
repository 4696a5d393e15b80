/*
 * Sends HTTP requests through libcurl and returns either the answer or an error text. A call to
 * perform checks the header values, works out the time limit, sets up a fresh easy handle and runs
 * it on the calling thread, where onRead feeds the body, onWrite collects the answer and
 * onProgress polls for cancellation. Those callbacks work on one Transfer on perform's stack. What
 * outlasts a call lives in the client's Share, which cookies and addCookies reach through
 * short-lived handles of their own.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace mirelo {

// Works byte by byte, so "a b+é" in UTF-8 becomes "a+b%2B%C3%A9". A literal plus must be escaped
// because a bare one stands for a space.
std::string queryEscape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would give a negative index
    // into the hex table.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    }
  }
  return out;
}

namespace {

void initialiseCurl() {
  // curl_global_init is not thread-safe; the first client is made before any concurrent use.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Redirect answers that an HTTP client would follow.
bool redirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A line break in a header value would let the value write headers of its own.
bool validHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Borrows the request and the answer, so both must outlive the transfer.
struct Transfer {
  const HttpRequest* request;
  HttpAnswer* answer;
  std::size_t piece = 0;   // body piece being sent
  std::size_t offset = 0;  // within that piece
};

// Keeps at most answerLimit bytes. With a limit of 10, 8 bytes held and 5 arriving, room is 2: two
// bytes are appended, cut is set and the transfer stops. An answer of exactly the limit is not
// cut.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  auto& body = transfer->answer->body;
  const std::size_t limit = transfer->request->answerLimit;
  const std::size_t room = limit - std::min(body.size(), limit);
  body.append(data, std::min(room, bytes));
  if (bytes > room) {
    // Whatever follows is not wanted; stopping here ends the transfer with a write error.
    transfer->answer->cut = true;
    return 0;
  }
  return bytes;
}

// Hands out the body pieces as one continuous stream, resuming where the last call stopped. With
// pieces "abc" and "defg" and room for 5, the first call copies "abcde" and leaves piece 1 at
// offset 2; the next copies "fg". Returning 0 tells libcurl the body has ended.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto& pieces = transfer->request->body;
  std::size_t written = 0;
  const std::size_t room = size * count;
  while (written < room && transfer->piece < pieces.size()) {
    const auto piece = pieces[transfer->piece];
    const std::size_t take = std::min(room - written, piece.size() - transfer->offset);
    std::memcpy(buffer + written, piece.data() + transfer->offset, take);
    written += take;
    transfer->offset += take;
    // Also steps over an empty piece, where take is 0, so the loop cannot stall on it.
    if (transfer->offset == piece.size()) {
      ++transfer->piece;
      transfer->offset = 0;
    }
  }
  return written;
}

// A non-zero result makes libcurl abort the transfer, which perform then reports as an error.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->request->cancelled && transfer->request->cancelled() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // curl_slist_append copies the text and returns null on failure; the old head is kept then, so
    // the destructor can still free it.
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
};

}  // namespace

// What the easy handles of one client share: cookies when kept, connections when kept, TLS
// sessions and name look-ups.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  // One mutex for each kind of shared data, so a cookie access does not wait for a name look-up.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Share(const HttpClientOptions& options) {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // libcurl keeps this pointer for the lock callbacks, so a Share must stay at one address.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    if (options.cookies) curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    if (options.keepConnections) curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // The mutexes are destroyed only after this body, so the lock callbacks still work during the
  // cleanup.
  ~Share() { curl_share_cleanup(handle); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  initialiseCurl();
  // Reads options_ because the parameter has been moved from, and runs after the global
  // initialisation that libcurl needs first.
  share_ = std::make_unique<Share>(options_);
}

// Defined here, where Share is a complete type that unique_ptr can delete.
HttpClient::~HttpClient() = default;

// Reads the shared cookies through a temporary handle. The result is empty when cookies are not
// kept or libcurl fails.
std::vector<std::string> HttpClient::cookies() {
  std::vector<std::string> lines;
  if (!options_.cookies) return lines;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return lines;
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
  for (curl_slist* item = list; item; item = item->next) lines.emplace_back(item->data);
  curl_slist_free_all(list);
  return lines;
}

// Takes lines in the form cookies() returns: seven fields separated by six tabs. Other lines are
// skipped without an error.
void HttpClient::addCookies(const std::vector<std::string>& lines) {
  if (!options_.cookies) return;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return;
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
  for (const auto& line : lines) {
    // A line starting "Set-Cookie:", "ALL", "FLUSH" … would be a command to the cookie engine.
    if (std::count(line.begin(), line.end(), '\t') != 6) continue;
    curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
  }
}

ErrorOr<HttpAnswer> HttpClient::perform(const HttpRequest& request) {
  const std::string where = request.method + " " + request.url + ": ";
  HeaderList headers;
  if (!options_.bearer.empty()) {
    if (!validHeaderValue(options_.bearer))
      return Status::Error(where + "invalid header field value for \"Authorization\"");
    headers.add("Authorization: Bearer " + options_.bearer);
  }
  // The error names only the text before the first colon, which keeps the header's value out of
  // it.
  for (const auto& line : request.headers) {
    if (!validHeaderValue(line))
      return Status::Error(where + "invalid header field value for \"" + line.substr(0, line.find(':')) + "\"");
    headers.add(line);
  }
  // Waiting for "100 Continue" only delays the upload. A signed request keeps it: libcurl would
  // sign the removed header as if it were sent.
  if (options_.awsSigV4.empty()) headers.add("Expect:");

  using Clock = std::chrono::steady_clock;
  auto limit = options_.timeLimit;
  if (request.deadline != Clock::time_point::max()) {
    // The cast drops fractions, so 0.4 ms left counts as passed. A 0 must not get through, since
    // libcurl reads a zero timeout as no limit. With a 30 s limit and 2 s left, the transfer gets
    // 2 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return Status::Error(where + "deadline passed");
    limit = std::min(limit, left);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Status::Error(where + "curl_easy_init failed");
  CURL* handle = easy.get();
  HttpAnswer answer;
  Transfer transfer{&request, &answer};
  char errorText[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_SHARE, share_->handle);
  // An empty file name turns the cookie engine on without reading any file.
  if (options_.cookies) curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
  if (options_.direct) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (options_.limitConnect) curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  if (!options_.userAgent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.userAgent.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  // The default CA path (the system store) stays in use beside the named bundle.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (request.cancelled) {
    // libcurl does not call the progress callback unless this is switched off.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  }
  std::string credentials;
  if (!options_.awsSigV4.empty()) {
    credentials = options_.awsAccessKey + ":" + options_.awsSecretKey;
    curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, options_.awsSigV4.c_str());
    curl_easy_setopt(handle, CURLOPT_USERPWD, credentials.c_str());
  }
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "PUT") {
    // Announcing the total size lets libcurl send a Content-Length instead of a chunked body.
    curl_off_t size = 0;
    for (auto piece : request.body) size += static_cast<curl_off_t>(piece.size());
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
  } else {
    curl_off_t size = 0;
    for (auto piece : request.body) size += static_cast<curl_off_t>(piece.size());
    // No POSTFIELDS is set, so libcurl pulls the body from onRead. Other methods, such as DELETE,
    // take this path too, and CUSTOMREQUEST then changes only the method name.
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // libcurl does not copy this list. It is declared before the easy handle, so it is freed after
  // it.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);

  const CURLcode result = curl_easy_perform(handle);
  // A write error with cut set counts as success: the caller gets the shortened body and can see
  // the flag.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && answer.cut))
    return Status::Error(where + (errorText[0] ? errorText : curl_easy_strerror(result)));
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  // The text belongs to the easy handle, so it is copied before the handle goes.
  char* type = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) answer.contentType = type;
  // Refused only when libcurl found a redirect target; a 302 without a Location header is returned
  // as an ordinary answer.
  if (options_.refuseRedirects && redirectStatus(answer.status)) {
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (location) return Status::Error(where + "不允许重定向");
  }
  // HTTP failures such as 404 or 500 also arrive here as answers, so callers must check status.
  return answer;
}

}  // namespace mirelo
