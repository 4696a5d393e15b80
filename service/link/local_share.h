// The booth's own share page, for guests on its hotspot or the venue's network while it has no
// backend: a second listener, bound to the one address the operator picks, that answers only a
// guest's link (/s/<token> and its photo or video) and the phones' connectivity probes. The
// loopback service is not reachable through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "route.h"
#include "shares.h"
#include "store.h"

namespace mirelo {

// local-share.json: off until the operator turns it on.
struct LocalShareSettings {
  static constexpr bool jsonRecord = true;
  std::int64_t version = kSharesVersion;
  bool enabled = false;
  std::string address;  // IPv4, one of this machine's
  std::int64_t port = 8080;
  std::string ssid;      // the network guests join, for the QR code that joins it
  std::string password;
  template <class Visitor>
  void fields(Visitor& v) {
    v("version", version);
    v("enabled", enabled);
    v("address", address);
    v("port", port);
    v("ssid", ssid);
    v("password", password);
  }
};

// The text of a QR code that joins a WPA network (or an open one without a password).
std::string wifiJoinText(const std::string& ssid, const std::string& password);
// This machine's IPv4 addresses but loopback's, by interface: {"wlan0", "10.42.0.1"}.
std::vector<std::pair<std::string, std::string>> localAddresses();

class LocalShare {
 public:
  LocalShare(const Site& site, std::string historyFolder, std::string_view page);
  ~LocalShare();
  LocalShare(const LocalShare&) = delete;
  LocalShare& operator=(const LocalShare&) = delete;

  // Starts the listener as the stored settings say; at service start.
  void start();
  // Stores and applies new settings: the listener stops, and starts again on the new address
  // when on. Fails (nothing stored) when the address cannot be bound.
  Status apply(const LocalShareSettings& settings);
  LocalShareSettings settings() const;
  // Whether the listener runs now.
  bool running() const;

  // A guest's address of `token` on this booth's listener; empty while it is off.
  std::string linkOf(const std::string& token) const;
  // The join QR code's text while the listener runs and a network is named; else empty.
  std::string wifiText() const;
  // The photo (a video's poster) saved with `token`.
  void remember(const std::string& token, const std::string& poster);
  // How many times the page of the photo saved as `poster` was opened here.
  std::int64_t viewsOf(const std::string& poster) const;

  // The listener's answer: only the share page, its media and the probes.
  void serve(Request& request, Response& response);

 private:
  std::optional<std::string> posterOf(const std::string& token);
  void stopListener();
  Status startListener(const LocalShareSettings& settings);

  const Site& site_;
  const std::string history_;
  const std::string_view page_;
  RateLimit limit_;
  mutable std::mutex mu_;
  LocalShareSettings settings_;                     // GUARDED_BY(mu_)
  bool indexed_ = false;                            // GUARDED_BY(mu_)
  std::map<std::string, std::string> posters_;      // GUARDED_BY(mu_): token → poster
  std::map<std::string, std::int64_t> views_;       // GUARDED_BY(mu_): poster → views
  std::unique_ptr<Server> server_;                  // GUARDED_BY(mu_)
  std::thread thread_;                              // GUARDED_BY(mu_)
  std::vector<std::unique_ptr<Server>> retired_;    // GUARDED_BY(mu_)
};

// POST /api/share/reserve {event} (booth): a token for the photo being made and its link: the
// backend's while the booth is linked, else this booth's own listener's with the QR code that
// joins its network, else none (the token still goes with the photo).
void reserveShareToken(const Site& site, Store& store, LocalShare& local, Request& request, Response& response);
// GET /api/share/state?photo=<history name>: the photo's link and what became of it: uploaded,
// and opened how often on the backend and on this booth.
void replyShareState(const Site& site, Store& store, LocalShare& local, const std::string& historyFolder,
                     Request& request, Response& response);
// GET /api/share/local: the settings (never the password), the machine's addresses, whether it runs.
void replyLocalShare(const LocalShare& share, Response& response);
// POST /api/share/local {enabled, address, port, ssid, password}; an empty password keeps the stored one.
void saveLocalShare(LocalShare& share, Request& request, Response& response);

}  // namespace mirelo
