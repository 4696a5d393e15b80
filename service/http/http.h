// The HTTP server: one thread per connection with blocking I/O under per-phase deadlines, so a
// long route never blocks others and a route can read its body with its own limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirelo {

struct ServerLimits {
  // Time to read a request header. Default: 5 s.
  std::chrono::milliseconds header = std::chrono::seconds(5);
  // Time to read a whole request, header and body. Default: 60 s.
  std::chrono::milliseconds request = std::chrono::seconds(60);
  // Time to write one response. Default: 120 s.
  std::chrono::milliseconds write = std::chrono::seconds(120);
  // Largest request header. Default: 16384 bytes.
  std::size_t headerBytes = 16384;
  // Connections served at once. When all are taken, idle ones (waiting for the first byte of
  // their next request) are closed to make room, oldest first. Default: 512.
  int connections = 512;
};

class Connection;

// A request as the routes see it. The body is read only when a route asks for it, with that
// route's limit.
class Request {
 public:
  std::string_view method() const { return method_; }
  // Decoded path without the query.
  const std::string& path() const { return path_; }
  // The raw query text, without "?".
  const std::string& rawQuery() const { return query_; }
  // The authority of an absolute-form target ("http://127.0.0.1:8768/…"); empty for the usual
  // origin-form target.
  const std::string& targetAuthority() const { return authority_; }
  // First value of a query parameter, decoded; empty when absent.
  std::string query(std::string_view name) const;
  // Whether the query names the parameter at all.
  bool hasQuery(std::string_view name) const;
  // A header's value; empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;

  // Reads the whole body into `out`. Fails when it is larger than `limit` bytes (a negative
  // limit counts as 0) or cannot be read; the route then answers with its own error.
  [[nodiscard]] bool readBody(std::int64_t limit, std::string& out);
  // Reads the body in pieces of at most `chunk` bytes, handing each to `sink`, which may stop
  // the read by returning false. Fails as readBody does.
  [[nodiscard]] bool readBodyChunks(std::int64_t limit, const std::function<bool(std::string_view)>& sink);
  // The Content-Length, or -1 when the body is chunked or absent.
  std::int64_t contentLength() const { return contentLength_; }

  // True once the client has closed its side of the connection or reset it. Cheap; long routes
  // poll it to give up work nobody waits for.
  bool clientGone() const;
  // The connection's peer as an IPv4 address in dotted form; empty when unknown.
  std::string peerAddress() const;

 private:
  friend class Connection;
  std::string method_;
  std::string target_;
  std::string path_;
  std::string query_;
  std::string authority_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::int64_t contentLength_ = -1;
  Connection* connection_ = nullptr;
};

// The body of a streamed answer (server-sent events), written piece by piece after the head for
// as long as the route keeps it. Each write goes out as one chunk at once.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Writes one piece; false once the client is gone, stopped reading for the write limit, or
  // the stream was ended with abort().
  virtual bool write(std::string_view piece) = 0;
  // True once the client has closed its side or reset the connection.
  virtual bool clientGone() const = 0;
  // Ends the connection from any thread: a write blocked on a client that does not read
  // returns, and every later one fails.
  virtual void abort() = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body that lives as long as the program (built-in pages); used when set.
  std::string_view staticBody;
  // Whether the answer carries a body at all (204 and HEAD-like answers do not).
  bool hasBody = true;
  // When set, the body is streamed: after the head (chunked, no Content-Length) the server
  // calls it on the connection's own thread, ends the body when it returns and closes the
  // connection. `body` and `staticBody` are then unused.
  std::function<void(ResponseStream&)> stream;

  void setHeader(std::string_view name, std::string_view value);
  // writeJSON: the JSON text followed by one line feed.
  void json(unsigned code, std::string text);
  // The error reply {"error": message}.
  void error(unsigned code, std::string_view message);
};

using Handler = std::function<void(Request&, Response&)>;

class ConnectionSlots;

// Serves the requests of one accepted connection until it ends; the caller closes `fd`.
void serveConnection(int fd, const ServerLimits& limits, const Handler& handler);

class Server {
 public:
  Server(ServerLimits limits, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on 127.0.0.1:port. Returns an error text on failure.
  std::string listen(const std::string& port);
  // Binds and listens on `address` (IPv4, dotted) and `port` instead of the loopback address.
  std::string listenOn(const std::string& address, const std::string& port);
  // Ends serve() from another thread: it returns an empty text. Connections being served finish.
  void stop();
  // Accepts connections until the listener fails; returns the error.
  std::string serve();
  int boundPort() const;
  // How many connections wait for their next request now (for tests and diagnostics).
  int idleConnections() const;

 private:
  ServerLimits limits_;
  Handler handler_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<ConnectionSlots> slots_;
};

}  // namespace mirelo
