// The keys of the HTTP trigger: a remote, a button panel or a home-automation button on the booth's
// machine presses the shutter with `POST /api/trigger` and one of these. A key is shown once when
// made; the data folder keeps only its SHA-256 (the key is 128 random bits, so a fast hash is as
// good as a slow one), and revoking it ends it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace mirelo {

// Keys kept at once: one per device that presses, with room to replace one.
inline constexpr std::size_t kTriggerKeyLimit = 16;
// Presses through HTTP accepted within kHttpTriggerWindow; more are refused (429), so that a
// stuck script cannot keep the booth shooting.
inline constexpr std::size_t kHttpTriggerLimit = 5;
inline constexpr std::chrono::seconds kHttpTriggerWindow{5};

// The key file's name in the data folder.
inline constexpr std::string_view kTriggerKeyFile = "trigger-keys.json";

struct TriggerKeyInfo {
  static constexpr bool jsonRecord = true;
  std::string id;
  std::int64_t created = 0;  // Unix seconds
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("created", created);
  }
};

class TriggerKeys {
 public:
  // The keys stored in `path`; a file that cannot be read is logged and counts as no keys (so
  // none opens the trigger), and is replaced by the next key made.
  explicit TriggerKeys(std::string path);

  struct Made {
    static constexpr bool jsonRecord = true;
    std::string id;
    std::string key;
    template <class V>
    void fields(V& v) {
      v("id", id);
      v("key", key);
    }
  };
  // A new key, stored before it is returned; nothing changes when the store fails.
  ErrorOr<Made> make();
  // Ends a key; NotFound when there is none by that id.
  Status revoke(std::string_view id);
  std::vector<TriggerKeyInfo> list() const;

  // Whether `authorization` is "Bearer " and a key not revoked.
  bool accepts(std::string_view authorization) const;
  // Counts a press at `now`; false when kHttpTriggerLimit were accepted within the window.
  bool allowPress(std::chrono::steady_clock::time_point now);

 private:
  struct Stored {
    static constexpr bool jsonRecord = true;
    std::string id;
    std::string hash;
    std::int64_t created = 0;
    template <class V>
    void fields(V& v) {
      v("id", id);
      v("hash", hash);
      v("created", created);
    }
  };
  Status store(const std::vector<Stored>& keys) const;

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<Stored> keys_;                                 // GUARDED_BY(mu_)
  std::deque<std::chrono::steady_clock::time_point> pressed_;  // GUARDED_BY(mu_)
};

}  // namespace mirelo
