#include "http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "json.h"
#include "text.h"

namespace mirelo {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// How much of an unread body is read and dropped after the answer so that the connection can
// be reused or closed without a reset; beyond it the connection is closed after draining for
// kDrainTime.
constexpr std::int64_t kDiscardLimit = 256LL * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kBodyChunk = 64 * 1024;
// Largest piece of a body of known length read in one go: a photo's megabytes usually wait in
// the socket already, and each piece costs a read and the route's write.
constexpr std::size_t kKnownLengthPiece = 1024 * 1024;
// Largest single read from the socket; the header limit is enforced by the parser on its own.
constexpr std::size_t kReadBuffer = 128 * 1024;

// A blocking socket whose reads and writes fail with timed_out once the current deadline has
// passed. Meets Beast's SyncReadStream and SyncWriteStream.
class DeadlineSocket {
 public:
  explicit DeadlineSocket(int fd) : fd_(fd) {}
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  int fd() const { return fd_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      if (!waitFor(POLLIN, ec)) return 0;
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        ec = http::error::end_of_stream;
        return 0;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Up to `size` bytes: what the socket holds now, else the first that arrive before the
  // deadline. Asks poll() only when nothing is there.
  std::size_t readSome(char* data, std::size_t size, boost::system::error_code& ec) {
    ec = {};
    for (;;) {
      if (Clock::now() >= deadline_) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      const ssize_t got = ::recv(fd_, data, size, MSG_DONTWAIT);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        ec = http::error::end_of_stream;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!waitFor(POLLIN, ec)) return 0;
    }
  }

  bool writeAll(std::vector<iovec> vectors, boost::system::error_code& ec) {
    std::size_t index = 0;
    while (index < vectors.size()) {
      if (!waitFor(POLLOUT, ec)) return false;
      msghdr message{};
      message.msg_iov = vectors.data() + index;
      message.msg_iovlen = vectors.size() - index;
      const ssize_t written = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (written < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        ec.assign(errno, boost::system::system_category());
        return false;
      }
      auto left = static_cast<std::size_t>(written);
      while (index < vectors.size() && left >= vectors[index].iov_len) left -= vectors[index++].iov_len;
      if (index < vectors.size()) {
        vectors[index].iov_base = static_cast<char*>(vectors[index].iov_base) + left;
        vectors[index].iov_len -= left;
      }
    }
    return true;
  }

  // Waits until the socket is ready for `events` or the deadline passes.
  bool waitFor(short events, boost::system::error_code& ec) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      pollfd entry{fd_, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::now();
};

std::string percentDecodePath(std::string_view path, bool& ok) {
  ok = true;
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    auto hexValue = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= path.size()) {
      ok = false;
      return {};
    }
    const int high = hexValue(path[i + 1]), low = hexValue(path[i + 2]);
    if (high < 0 || low < 0) {
      ok = false;
      return {};
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

// ---- Connection slots ---------------------------------------------------------------------------

// The connections being served and which of them sit idle, waiting for the first byte of their
// next request. When every slot is taken, idle ones are closed to make room, oldest first, the
// way busy servers reuse their idle keep-alive connections: a local program holding hundreds of
// idle connections must not lock the booth's pages out.
class ConnectionSlots {
 public:
  struct Entry {
    int fd;
    bool idle = false;
    bool closing = false;
    Clock::time_point idleSince;
  };
  using Id = std::list<Entry>::iterator;

  Id add(int fd) {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{fd});
    return std::prev(entries_.end());
  }

  // Called before the connection's socket is closed, so that a shutdown from makeRoom never
  // meets a descriptor number that has been given to another file.
  void remove(Id id) {
    std::lock_guard lock(mu_);
    if (id->closing) --closing_;
    entries_.erase(id);
    changed_.notify_all();
  }

  void idle(Id id) {
    std::lock_guard lock(mu_);
    id->idle = true;
    id->idleSince = Clock::now();
  }

  // The connection has bytes to read. False when it was chosen to make room meanwhile.
  bool busy(Id id) {
    std::lock_guard lock(mu_);
    id->idle = false;
    return !id->closing;
  }

  int idleCount() {
    std::lock_guard lock(mu_);
    int count = 0;
    for (const auto& entry : entries_) count += entry.idle && !entry.closing;
    return count;
  }

  // Returns once fewer than `limit` connections are served, closing idle ones as needed.
  void makeRoom(int limit) {
    std::unique_lock lock(mu_);
    while (static_cast<int>(entries_.size()) >= limit) {
      if (static_cast<int>(entries_.size()) - closing_ >= limit) closeOldestIdle();
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

 private:
  // REQUIRES: mu_ held.
  void closeOldestIdle() {
    Id oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->idle || it->closing) continue;
      if (oldest != entries_.end() && oldest->idleSince <= it->idleSince) continue;
      // Bytes already waiting are a request on its way: that connection is not idle.
      char byte;
      const ssize_t got = ::recv(it->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got > 0) continue;
      oldest = it;
    }
    if (oldest == entries_.end()) return;
    oldest->closing = true;
    ++closing_;
    // Wakes the connection's wait; it sees `closing` and ends.
    ::shutdown(oldest->fd, SHUT_RDWR);
  }

  // Guards entries_ and closing_; changed_ tells their changes.
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Entry> entries_;  // GUARDED_BY(mu_)
  int closing_ = 0;           // GUARDED_BY(mu_)
};

// ---- Response -----------------------------------------------------------------------------------

void Response::setHeader(std::string_view name, std::string_view value) {
  for (auto& [key, existing] : headers) {
    if (lowercase(key) == lowercase(name)) {
      existing = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void Response::json(unsigned code, std::string text) {
  status = code;
  setHeader("Content-Type", "application/json; charset=utf-8");
  text.push_back('\n');
  body = std::move(text);
  staticBody = {};
  hasBody = true;
}

void Response::error(unsigned code, std::string_view message) {
  std::string text = "{\"error\":";
  appendJsonString(text, message);
  text += '}';
  json(code, std::move(text));
}

// ---- Connection ---------------------------------------------------------------------------------

class Connection {
 public:
  Connection(int fd, const ServerLimits& limits, const Handler& handler, ConnectionSlots* slots = nullptr,
             std::optional<ConnectionSlots::Id> slot = std::nullopt)
      : socket_(fd), limits_(limits), handler_(handler), slots_(slots), slot_(slot) {
    // Beast sizes each read by the buffer's free capacity (at least 512 bytes); without room
    // reserved up front a large body arrives 512 bytes a system call.
    buffer_.reserve(buffer_.max_size());
  }

  void run() {
    const auto accepted = Clock::now();
    for (bool first = true;; first = false) {
      // The first request's header is due within the header limit of the accept; between
      // requests a connection may idle as long as a whole request may take.
      socket_.setDeadline(first ? accepted + limits_.header : Clock::now() + limits_.request);
      if (buffer_.size() == 0) {
        if (slots_) slots_->idle(*slot_);
        boost::system::error_code ec;
        const bool ready = socket_.waitFor(POLLIN, ec);
        if (slots_ && !slots_->busy(*slot_)) return;
        if (!ready) return;
      }
      if (!serveOne(first ? accepted : Clock::now())) return;
    }
  }

  int fd() const { return socket_.fd(); }

  bool clientGone() const {
    char byte;
    const ssize_t got = ::recv(socket_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return false;
    if (got == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  bool readBodyChunks(std::int64_t limit, const std::function<bool(std::string_view)>& sink) {
    if (limit < 0) limit = 0;
    if (bodyState_ == BodyState::Done) return bodyRead_ == 0;  // a second read sees nothing new
    if (bodyState_ != BodyState::Unread) return false;
    if (parser_->content_length() && *parser_->content_length() > static_cast<std::uint64_t>(limit)) {
      bodyState_ = BodyState::Refused;
      return false;
    }
    if (!parser_->is_done() && expectContinue_) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      socket_.setDeadline(requestDeadline_);
      if (!socket_.writeAll({{const_cast<char*>(kContinue), sizeof kContinue - 1}}, ec)) {
        bodyState_ = BodyState::Broken;
        return false;
      }
    }
    bodyState_ = BodyState::Reading;
    socket_.setDeadline(requestDeadline_);
    if (parser_->content_length() && !parser_->chunked()) {
      knownLength_ = true;
      knownLeft_ = static_cast<std::int64_t>(*parser_->content_length());
      if (!readKnownLength(sink)) return false;
      bodyState_ = BodyState::Done;
      return true;
    }
    std::vector<char> chunk(kBodyChunk);
    while (!parser_->is_done()) {
      parser_->get().body().data = chunk.data();
      parser_->get().body().size = chunk.size();
      boost::system::error_code ec;
      http::read(socket_, buffer_, *parser_, ec);
      if (ec && ec != http::error::need_buffer) {
        bodyState_ = BodyState::Broken;
        return false;
      }
      const std::size_t got = chunk.size() - parser_->get().body().size;
      if (got == 0) continue;
      bodyRead_ += static_cast<std::int64_t>(got);
      if (bodyRead_ > limit) {
        bodyState_ = BodyState::Refused;
        return false;
      }
      if (!sink(std::string_view(chunk.data(), got))) {
        bodyState_ = BodyState::Refused;
        return false;
      }
    }
    bodyState_ = BodyState::Done;
    return true;
  }

 private:
  enum class BodyState { Unread, Reading, Done, Refused, Broken };

  // The rest of a body of known length, straight from the socket rather than through the
  // parser: no copy through its buffer, and large pieces. Bytes that came with the header are
  // taken from the buffer first. The parser never sees the body, so knownLeft_ says what is
  // left of it; without a sink the pieces are dropped. Sets the body state when it fails.
  bool readKnownLength(const std::function<bool(std::string_view)>& sink) {
    const auto take = [&](std::string_view piece) {
      bodyRead_ += static_cast<std::int64_t>(piece.size());
      knownLeft_ -= static_cast<std::int64_t>(piece.size());
      if (sink && !sink(piece)) {
        bodyState_ = BodyState::Refused;
        return false;
      }
      return true;
    };
    if (knownLeft_ > 0 && buffer_.size() > 0) {
      const auto buffered = std::min<std::size_t>(buffer_.size(), static_cast<std::size_t>(knownLeft_));
      const bool taken = take(std::string_view(static_cast<const char*>(buffer_.data().data()), buffered));
      buffer_.consume(buffered);
      if (!taken) return false;
    }
    if (knownLeft_ <= 0) return true;
    const std::size_t size = std::min<std::size_t>(kKnownLengthPiece, static_cast<std::size_t>(knownLeft_));
    const std::unique_ptr<char[]> piece(new char[size]);
    while (knownLeft_ > 0) {
      boost::system::error_code ec;
      const std::size_t got = socket_.readSome(piece.get(), std::min<std::size_t>(size, static_cast<std::size_t>(knownLeft_)), ec);
      if (ec) {
        bodyState_ = BodyState::Broken;
        return false;
      }
      if (!take(std::string_view(piece.get(), got))) return false;
    }
    return true;
  }

  // Reads, handles and answers one request. Returns whether the connection may be reused.
  bool serveOne(Clock::time_point start) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
    parser_->body_limit(boost::none);
    requestDeadline_ = start + limits_.request;
    socket_.setDeadline(std::min(requestDeadline_, start + limits_.header));
    boost::system::error_code ec;
    http::read_header(socket_, buffer_, *parser_, ec);
    if (ec) {
      // A client that went quiet or away gets no answer; a malformed request gets a plain one.
      if (ec == http::error::end_of_stream || ec.category() == boost::system::system_category() ||
          ec == boost::asio::error::timed_out)
        return false;
      const bool tooLarge = ec == http::error::header_limit;
      plainError(tooLarge ? 431 : 400, tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request");
      return false;
    }

    Request request;
    if (!fillRequest(request)) {
      plainError(400, "400 Bad Request");
      return false;
    }
    bodyState_ = BodyState::Unread;
    bodyRead_ = 0;
    knownLength_ = false;
    knownLeft_ = 0;
    if (parser_->is_done()) bodyState_ = BodyState::Done;

    Response response;
    try {
      handler_(request, response);
    } catch (const std::exception&) {
      // A library's message names its source files; the client learns only that it failed.
      response = Response{};
      response.error(500, "服务内部错误");
    }
    return finish(request, response);
  }

  bool fillRequest(Request& request) {
    const auto& header = parser_->get();
    request.method_ = std::string(header.method_string());
    request.target_ = std::string(header.target());
    request.connection_ = this;
    for (const auto& field : header) request.headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Two Host headers leave it open which one names the host (RFC 9112 section 3.2).
    const auto hosts = header.count(http::field::host);
    if (hosts > 1 || (header.version() == 11 && hosts == 0)) return false;
    std::string_view target = request.target_;
    if (target.empty()) return false;
    if (target[0] != '/') {
      if (request.method_ == "OPTIONS" && target == "*") {
        request.path_ = "*";
        return true;
      }
      auto parsed = boost::urls::parse_absolute_uri(target);
      if (!parsed || !equalsIgnoringCase(parsed->scheme(), "http") || !parsed->has_authority() ||
          parsed->encoded_authority().empty())
        return false;
      request.authority_ = std::string(parsed->encoded_authority());
      target = parsed->encoded_target();
      if (target.empty()) target = "/";
    }
    // Path and query are checked whole here, so that no route meets a query it cannot decode.
    if (!boost::urls::parse_origin_form(target)) return false;
    const auto question = target.find('?');
    bool ok = true;
    request.path_ = percentDecodePath(target.substr(0, question), ok);
    if (!ok) return false;
    if (question != std::string_view::npos) request.query_ = std::string(target.substr(question + 1));
    if (auto length = parser_->content_length()) request.contentLength_ = static_cast<std::int64_t>(*length);
    expectContinue_ = lowercase(std::string(header[http::field::expect])) == "100-continue";
    return true;
  }

  bool finish(Request& request, Response& response) {
    bool keepAlive = parser_->keep_alive();
    // Whatever of the body the route left unread is read and dropped after the answer; a
    // client that waits for "100 Continue" sends nothing, so such a connection ends instead.
    const bool bodyPending = bodyState_ != BodyState::Done;
    bool drainAfter = false;
    if (bodyPending) {
      if (bodyState_ == BodyState::Broken || (expectContinue_ && bodyState_ == BodyState::Unread)) {
        keepAlive = false;
      } else {
        const std::int64_t left =
            parser_->content_length() ? static_cast<std::int64_t>(*parser_->content_length()) - bodyRead_ : kDiscardLimit + 1;
        if (left > kDiscardLimit) {
          keepAlive = false;
          drainAfter = true;
        }
      }
    }

    std::string head = "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += std::string(http::obsolete_reason(static_cast<http::status>(response.status)));
    head += "\r\n";
    for (const auto& [name, value] : response.headers) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    if (response.stream) return stream(head, response);
    const std::string_view body = response.staticBody.data() ? response.staticBody : std::string_view(response.body);
    const bool noBody = !response.hasBody || response.status == 204 || response.status == 304 || response.status < 200;
    if (!noBody) {
      head += "Content-Length: ";
      head += std::to_string(body.size());
      head += "\r\n";
    }
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    std::vector<iovec> vectors{{head.data(), head.size()}};
    if (!noBody && !body.empty() && request.method() != "HEAD")
      vectors.push_back({const_cast<char*>(body.data()), body.size()});
    socket_.setDeadline(Clock::now() + limits_.write);
    boost::system::error_code ec;
    if (!socket_.writeAll(std::move(vectors), ec)) return false;

    if (bodyPending && keepAlive) {
      keepAlive = discardBody();
    }
    if (drainAfter || (!keepAlive && bodyPending)) drain();
    return keepAlive;
  }

  // The body of a streamed answer, one chunk per write. Every write has the write limit of its
  // own; abort() may come from another thread while one waits.
  class ChunkedStream final : public ResponseStream {
   public:
    ChunkedStream(Connection& connection) : connection_(connection) {}
    bool write(std::string_view piece) override {
      if (aborted_.load() || broken_) return false;
      if (piece.empty()) return true;
      char size[24];
      const int length = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      static constexpr char kEnd[] = "\r\n";
      connection_.socket_.setDeadline(Clock::now() + connection_.limits_.write);
      boost::system::error_code ec;
      broken_ = !connection_.socket_.writeAll({{size, static_cast<std::size_t>(length)},
                                               {const_cast<char*>(piece.data()), piece.size()},
                                               {const_cast<char*>(kEnd), 2}},
                                              ec);
      return !broken_ && !aborted_.load();
    }
    bool clientGone() const override { return aborted_.load() || broken_ || connection_.clientGone(); }
    void abort() override {
      if (aborted_.exchange(true)) return;
      ::shutdown(connection_.socket_.fd(), SHUT_RDWR);
    }
    // The last chunk, unless the stream already failed.
    void end() {
      if (aborted_.load() || broken_) return;
      static constexpr char kLast[] = "0\r\n\r\n";
      connection_.socket_.setDeadline(Clock::now() + connection_.limits_.write);
      boost::system::error_code ec;
      connection_.socket_.writeAll({{const_cast<char*>(kLast), sizeof kLast - 1}}, ec);
    }

   private:
    Connection& connection_;
    std::atomic<bool> aborted_{false};
    bool broken_ = false;  // only the connection's thread writes
  };

  // Writes the head of a streamed answer and hands the stream to the route's writer; the
  // connection ends with it.
  bool stream(std::string& head, Response& response) {
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    socket_.setDeadline(Clock::now() + limits_.write);
    boost::system::error_code ec;
    if (!socket_.writeAll({{head.data(), head.size()}}, ec)) return false;
    ChunkedStream body(*this);
    try {
      response.stream(body);
    } catch (const std::exception&) {
      // The head is out: all that is left is to end the connection.
      return false;
    }
    body.end();
    return false;
  }

  bool discardBody() {
    socket_.setDeadline(requestDeadline_);
    if (knownLength_) return readKnownLength(nullptr);
    std::vector<char> chunk(kBodyChunk);
    while (!parser_->is_done()) {
      parser_->get().body().data = chunk.data();
      parser_->get().body().size = chunk.size();
      boost::system::error_code ec;
      http::read(socket_, buffer_, *parser_, ec);
      if (ec && ec != http::error::need_buffer) return false;
    }
    return true;
  }

  // Ends our side and reads what the client still sends for a short while, so that closing the
  // socket does not reset the connection before the client has read our answer.
  void drain() {
    ::shutdown(socket_.fd(), SHUT_WR);
    socket_.setDeadline(Clock::now() + kDrainTime);
    char sink[16384];
    boost::system::error_code ec;
    while (socket_.waitFor(POLLIN, ec)) {
      if (::recv(socket_.fd(), sink, sizeof sink, 0) <= 0) break;
    }
  }

  void plainError(unsigned status, std::string_view text) {
    std::string answer = "HTTP/1.1 " + std::string(text) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(text);
    socket_.setDeadline(Clock::now() + limits_.write);
    boost::system::error_code ec;
    socket_.writeAll({{answer.data(), answer.size()}}, ec);
    (void)status;
    drain();
  }

  DeadlineSocket socket_;
  const ServerLimits& limits_;
  const Handler& handler_;
  ConnectionSlots* slots_;
  std::optional<ConnectionSlots::Id> slot_;
  boost::beast::flat_buffer buffer_{kReadBuffer};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Clock::time_point requestDeadline_;
  bool expectContinue_ = false;
  BodyState bodyState_ = BodyState::Unread;
  std::int64_t bodyRead_ = 0;
  // Whether the body is read past the parser (readKnownLength), and how much of it is left.
  bool knownLength_ = false;
  std::int64_t knownLeft_ = 0;
};

// ---- Request --------------------------------------------------------------------------------------

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers_)
    if (equalsIgnoringCase(key, name)) return value;
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers_)
    if (equalsIgnoringCase(key, name)) return true;
  return false;
}

std::string Request::query(std::string_view name) const {
  boost::urls::params_encoded_view params(query_);
  for (auto param : params) {
    if (param.key.decode({true}) == name) return param.has_value ? param.value.decode({true}) : std::string();
  }
  return {};
}

bool Request::hasQuery(std::string_view name) const {
  boost::urls::params_encoded_view params(query_);
  for (auto param : params)
    if (param.key.decode({true}) == name) return true;
  return false;
}

bool Request::readBody(std::int64_t limit, std::string& out) {
  out.clear();
  if (contentLength_ > 0 && contentLength_ <= limit) out.reserve(static_cast<std::size_t>(contentLength_));
  return readBodyChunks(limit, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
}

bool Request::readBodyChunks(std::int64_t limit, const std::function<bool(std::string_view)>& sink) {
  if (!connection_) return false;
  return connection_->readBodyChunks(limit, sink);
}

bool Request::clientGone() const { return connection_ && connection_->clientGone(); }

std::string Request::peerAddress() const {
  if (!connection_) return {};
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(connection_->fd(), reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET)
    return {};
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? std::string(text) : std::string();
}

// ---- Server ---------------------------------------------------------------------------------------

void serveConnection(int fd, const ServerLimits& limits, const Handler& handler) {
  Connection connection(fd, limits, handler);
  connection.run();
}

Server::Server(ServerLimits limits, Handler handler)
    : limits_(limits), handler_(std::move(handler)), slots_(std::make_shared<ConnectionSlots>()) {}

Server::~Server() {
  if (listener_ >= 0) ::close(listener_);
}

std::string Server::listen(const std::string& port) { return listenOn("127.0.0.1", port); }

std::string Server::listenOn(const std::string& host, const std::string& port) {
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535)
    return "listen tcp " + host + ":" + port + ": invalid port";
  in_addr bound{};
  if (::inet_pton(AF_INET, host.c_str(), &bound) != 1) return "listen tcp " + host + ":" + port + ": invalid address";
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return std::string("socket: ") + std::strerror(errno);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(number));
  address.sin_addr = bound;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1024) != 0) {
    const int error = errno;
    ::close(listener_);
    listener_ = -1;
    return "listen tcp " + host + ":" + port + ": bind: " + std::strerror(error);
  }
  return {};
}

void Server::stop() {
  stopping_ = true;
  // Wakes the poll in serve(); the descriptor itself is closed by the destructor.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
}

int Server::boundPort() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

int Server::idleConnections() const { return slots_->idleCount(); }

std::string Server::serve() {
  for (;;) {
    // Room is made only for a client that is actually waiting.
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return std::string("poll: ") + std::strerror(errno);
    }
    if (stopping_) return {};
    slots_->makeRoom(std::max(1, limits_.connections));
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return std::string("accept: ") + std::strerror(errno);
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto slot = slots_->add(fd);
    std::thread([fd, slot, slots = slots_, this] {
      {
        Connection connection(fd, limits_, handler_, slots.get(), slot);
        connection.run();
      }
      slots->remove(slot);
      ::close(fd);
    }).detach();
  }
}

}  // namespace mirelo
