// The service object shared by every request task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http.h"
#include "json.h"
#include "state.h"

namespace mirelo {

enum class Mode { Client, Backend };

class UsbCamera;
class Account;
class CloudAlbum;

struct AppOptions {
  Mode mode = Mode::Client;
  // Data directory; fixed after start.
  std::string dir;
  // Listening port as text ("8768").
  std::string port;
  // Request token, 32 lowercase hexadecimal characters (or the backend's stored token verbatim).
  std::string token;
  // HTTPS origin of the makers' cloud workbench. Default: the one built in.
  std::string workbenchOrigin = MIRELO_WORKBENCH_ORIGIN;
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The request gate: every request passes here.
  void ServeHTTP(Request& request, Response& response);

  // Writes `next` to state.json and, only when that succeeded, makes it the state.
  // REQUIRES: mu held.
  Status persist(State next);

  // One cloud album pass (the periodic task, after a save, after sign-in).
  void syncCloudPhotos();
  // Stops the camera's child processes; called on SIGTERM and SIGINT.
  void stopCamera();

  // Number of history photos filed under each event, from the sidecar files.
  std::map<std::string, int> historyCounts() const;
  // Number of photos waiting in the outbox for the backend.
  int pending() const;

  std::string path(std::string_view name) const { return dir + "/" + std::string(name); }
  bool backend() const { return mode == Mode::Backend; }

  // Constant after construction.
  const Mode mode;
  const std::string dir;
  const std::string host;    // "127.0.0.1:" + port; the only accepted Host
  const std::string origin;  // "http://" + host; the only accepted Origin of a POST
  const std::string token;
  const std::string workbenchOrigin;

  // Guards `s`; core routes hold it for their whole handling.
  std::mutex mu;
  State s;  // GUARDED_BY(mu); replaced only by persist

  // Serialises preview generation of the photo history.
  std::mutex previewMu;

  // Subsystems, each with its own locks.
  std::unique_ptr<UsbCamera> usb;
  std::unique_ptr<Account> account;
  std::unique_ptr<CloudAlbum> cloud;
};

// Reads the request body through a guard of `limit` bytes and decodes its first JSON value into
// `target`. The caller turns a failure into its own error reply.
template <class Record>
[[nodiscard]] bool readJSON(Request& request, Record& target, std::int64_t limit) {
  boost::json::value parsed;
  {
    // The body goes before the record is filled, so a large request is held twice at most.
    std::string body;
    if (!request.readBody(limit, body) || !parseFirstValue(body, parsed, nullptr)) return false;
  }
  Record result{};
  if (!json_detail::decode(parsed, result)) return false;
  target = std::move(result);
  return true;
}

// Constant-time comparison of a presented secret with the expected one.
bool sameSecret(std::string_view presented, std::string_view expected);

// Route families. Each either claims a request and answers it completely, or returns false.
bool usbRoute(App& app, Request& request, Response& response);
bool cloudRoute(App& app, Request& request, Response& response);
bool accountRoute(App& app, Request& request, Response& response);
bool historyRoute(App& app, Request& request, Response& response);
bool preferencesRoute(App& app, Request& request, Response& response);

// Core routes, called with `mu` held: events and papers, and the backend link.
bool eventCoreRoute(App& app, Request& request, Response& response);
bool linkCoreRoute(App& app, Request& request, Response& response);

}  // namespace mirelo
