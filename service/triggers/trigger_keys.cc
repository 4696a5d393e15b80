/*
 * Keeps the trigger keys in memory and in one JSON file, and decides whether an HTTP press carries
 * a valid key and falls within the rate limit. A change is made on a copy of the list, written to
 * the file and only then moved into place, so a failed write leaves memory as it was. One mutex
 * covers both the key list and the times of recent presses. Checking a key does not count a press;
 * the two questions are asked separately.
 */
#include "trigger_keys.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "files.h"
#include "ids.h"
#include "json.h"
#include "log.h"

namespace mirelo {

namespace {

constexpr int kTriggerKeysVersion = 1;
constexpr std::string_view kBearer = "Bearer ";

template <class Stored>
struct KeyFile {
  static constexpr bool jsonRecord = true;
  int version = 0;
  std::vector<Stored> keys;
  template <class V>
  void fields(V& v) {
    v("version", version);
    v("keys", keys);
  }
};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TriggerKeys::TriggerKeys(std::string path) : path_(std::move(path)) {
  auto text = readFile(path_, {.limit = 64 * 1024});
  if (!text) {
    // A missing file is the normal state before the first key is made, so it is not logged.
    if (text.code() != StatusCode::NotFound) logLine("triggers: " + text.error() + "; no trigger key opens the trigger");
    return;
  }
  KeyFile<Stored> file;
  if (auto status = decodeJSONDocument(*text, file); !status.ok() || file.version != kTriggerKeysVersion) {
    logLine("triggers: " + path_ + " is not a key file of version 1; no trigger key opens the trigger");
    return;
  }
  keys_ = std::move(file.keys);
}

Status TriggerKeys::store(const std::vector<Stored>& keys) const {
  return atomic(path_, encodeJSON(KeyFile<Stored>{.version = kTriggerKeysVersion, .keys = keys}) + "\n");
}

ErrorOr<TriggerKeys::Made> TriggerKeys::make() {
  std::lock_guard lock(mu_);
  if (keys_.size() >= kTriggerKeyLimit) return Status::Conflict("触发密钥已达上限，请先撤销不用的密钥");
  // The id is cut from a random value of its own, not from the key, so listing it reveals nothing
  // of the key.
  Made made{.id = randID().substr(0, 8), .key = randID()};
  auto next = keys_;
  next.push_back({.id = made.id, .hash = sha256Hex(made.key), .created = unixNow()});
  if (auto status = store(next); !status.ok()) return status;
  keys_ = std::move(next);
  return made;
}

Status TriggerKeys::revoke(std::string_view id) {
  std::lock_guard lock(mu_);
  auto next = keys_;
  if (std::erase_if(next, [&](const Stored& key) { return key.id == id; }) == 0) return Status::NotFound("触发密钥不存在");
  if (auto status = store(next); !status.ok()) return status;
  keys_ = std::move(next);
  return Status::Ok();
}

std::vector<TriggerKeyInfo> TriggerKeys::list() const {
  std::lock_guard lock(mu_);
  std::vector<TriggerKeyInfo> listed;
  for (const auto& key : keys_) listed.push_back({.id = key.id, .created = key.created});
  return listed;
}

bool TriggerKeys::accepts(std::string_view authorization) const {
  if (!authorization.starts_with(kBearer)) return false;
  const std::string hash = sha256Hex(authorization.substr(kBearer.size()));
  std::lock_guard lock(mu_);
  // The sizes are compared first because CRYPTO_memcmp reads hash.size() bytes from both sides.
  bool found = false;
  // Every stored hash is compared, each in constant time.
  for (const auto& key : keys_)
    found |= key.hash.size() == hash.size() && CRYPTO_memcmp(key.hash.data(), hash.data(), hash.size()) == 0;
  return found;
}

bool TriggerKeys::allowPress(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  while (!pressed_.empty() && now - pressed_.front() >= kHttpTriggerWindow) pressed_.pop_front();
  // Refused presses are not recorded, so they do not prolong the wait. After presses at 0, 1, 2, 3
  // and 4 s, one at 4.5 s is refused; at 5 s the first has dropped out and a press passes.
  if (pressed_.size() >= kHttpTriggerLimit) return false;
  pressed_.push_back(now);
  return true;
}

}  // namespace mirelo
