/*
 * Builds workbench URLs and carries out one blocking HTTPS exchange per perform call through
 * libcurl. Each call gets a fresh easy handle, while the client's Share keeps cookies, name
 * look-ups and TLS sessions between calls, with a mutex per kind of data. During the transfer curl
 * calls back into onRead for the upload, onWrite for the answer and onProgress for cancelling; all
 * three work from one Transfer on perform's stack.
 */
#include "workbench_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace mirelo {

std::string workbenchBase(std::string_view origin) { return std::string(origin) + "/mirelo-client"; }
std::string cloudBase(std::string_view origin) { return workbenchBase(origin) + "/cloud/v1/"; }

// Escapes byte by byte, not by character. A space becomes +, so a literal + has to become %2B; "a
// b&é" in UTF-8 gives a+b%26%C3%A9.
std::string queryEscape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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

void initialiseOnce() {
  // curl_global_init is not thread-safe; the first client is made before any concurrent use.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

struct Transfer {
  const ClientRequest* request;
  ClientAnswer* answer;
  std::size_t piece = 0;   // body piece being sent
  std::size_t offset = 0;  // within that piece
};

// Keeps at most bodyLimit bytes. With a limit of 10 and 8 held, a chunk of 5 adds 2, sets cut and
// returns 0; a chunk of exactly 2 fills the body without a cut.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  auto& body = transfer->answer->body;
  const std::size_t room = transfer->request->bodyLimit - std::min(body.size(), transfer->request->bodyLimit);
  body.append(data, std::min(room, bytes));
  if (bytes > room) {
    // Whatever follows is not wanted; stopping here ends the transfer with a write error.
    transfer->answer->cut = true;
    return 0;
  }
  return bytes;
}

// Fills curl's buffer across piece borders. Pieces of 3 and 5 bytes with room for 6 send 3 + 3 and
// stop at piece 1, offset 3; the next call sends the last 2. Returning 0 means the end of the
// body.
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
    if (transfer->offset == piece.size()) {
      ++transfer->piece;
      transfer->offset = 0;
    }
  }
  return written;
}

// A non-zero return makes curl abort, so a cancelled exchange fails in perform like a network
// error. A request without a cancelled function runs on.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->request->cancelled && transfer->request->cancelled() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The cookie jar (and TLS sessions and name look-ups) shared by the easy handles of one client.
struct WorkbenchClient::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Curl keeps this object's address as user data for the lock callbacks, so a Share must stay
  // where it was built.
  Share() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Runs before the mutexes are destroyed, since the clean-up may still lock them through the
  // callbacks.
  ~Share() { curl_share_cleanup(handle); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

WorkbenchClient::WorkbenchClient(std::chrono::milliseconds exchangeLimit) : exchangeLimit_(exchangeLimit) {
  initialiseOnce();
  share_ = std::make_unique<Share>();
}

// Defined here, where Share is a complete type, because unique_ptr needs that to delete it.
WorkbenchClient::~WorkbenchClient() = default;

bool WorkbenchClient::perform(const ClientRequest& request, ClientAnswer& answer, std::string& error) {
  answer = ClientAnswer{};
  using Clock = std::chrono::steady_clock;
  auto limit = exchangeLimit_;
  if (request.deadline != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - Clock::now());
    // The cast drops fractions, so less than 1 ms left counts as passed. It must not go on as 0,
    // which curl takes as no timeout.
    if (left <= std::chrono::milliseconds(0)) {
      error = "deadline passed";
      return false;
    }
    limit = std::min(limit, left);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    error = "curl_easy_init failed";
    return false;
  }
  CURL* handle = easy.get();
  Transfer transfer{&request, &answer};
  char errorText[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_SHARE, share_->handle);
  // An empty file name turns the cookie engine on without reading any file.
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Mirelo");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  // Trust follows the system store unless SSL_CERT_FILE names a bundle, as other TLS clients do.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // Without this curl never calls onProgress, and cancelling would have no effect.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  // Appending to an existing list returns the same head, so the old pointer is released before the
  // reset; otherwise the reset would free the list just extended. When the append fails, the old
  // list stays owned.
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& line : request.headers) addHeader(line);
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_off_t size = 0;
    for (auto piece : request.body) size += static_cast<curl_off_t>(piece.size());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    // Changes only the method word; the body still goes out as for POST.
    if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Waiting for "100 Continue" only delays the upload.
    addHeader("Expect:");
  }
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode result = curl_easy_perform(handle);
  // A write error after a cut is the intended stop at bodyLimit, so the shortened body counts as
  // success and answer.cut tells the caller.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && answer.cut)) {
    error = errorText[0] ? errorText : curl_easy_strerror(result);
    answer.body.clear();
    return false;
  }
  // An HTTP error such as 404 also returns true; the caller has to look at the status.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  char* type = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) answer.contentType = type;
  return true;
}

}  // namespace mirelo
