/*
 * Keeps one request token for all POSTs to the service. post() asks token() for it, which loads
 * the home page only when nothing is cached or a fresh read is wanted, and pageToken() cuts the
 * value out of the HTML. The lock covers the cache, not the POST itself, so posts can overlap.
 */
#include "service_link.h"

#include <chrono>

namespace mirelo::desktop {

namespace {

constexpr std::string_view kTokenMeta = "<meta name=\"mirelo-token\" content=\"";

}  // namespace

std::string pageToken(std::string_view page) {
  const auto start = page.find(kTokenMeta);
  if (start == std::string_view::npos) return {};
  const auto value = start + kTokenMeta.size();
  const auto end = page.find('"', value);
  // A page cut off before the closing quote counts as having no token.
  return end == std::string_view::npos ? std::string() : std::string(page.substr(value, end - value));
}

ServiceLink::ServiceLink(std::string base)
    : base_(std::move(base)),
      origin_(base_.ends_with("/") ? base_.substr(0, base_.size() - 1) : base_),
      // The service is on this machine and answers these at once; past any proxy.
      client_({.timeLimit = std::chrono::seconds(10), .protocols = "http", .direct = true}) {}

ErrorOr<std::string> ServiceLink::token(bool fresh) {
  std::lock_guard lock(mu_);
  if (!fresh && !token_.empty()) return token_;
  // Fetched under the lock, so concurrent callers wait and then find the token cached.
  auto page = client_.perform({.url = base_, .answerLimit = 1024 * 1024});
  if (!page) return page.status();
  if (page->status != 200) return Status::Unavailable("service page answered " + std::to_string(page->status));
  // A failed fetch leaves the old token in place; a page without one clears it.
  token_ = pageToken(page->body);
  if (token_.empty()) return Status::Unavailable("service page carries no token");
  return token_;
}

ErrorOr<HttpAnswer> ServiceLink::post(std::string_view route, const std::string& body) {
  // The cached token goes first; only a 403 leads to the second pass, whose answer is final, even
  // another 403.
  for (const bool fresh : {false, true}) {
    auto current = token(fresh);
    if (!current) return current.status();
    auto answer = client_.perform({.method = "POST",
                                   .url = base_ + std::string(route),
                                   .headers = {"Content-Type: application/json", "Origin: " + origin_,
                                               "X-Mirelo-Token: " + *current},
                                   .body = {body}});
    // A restarted service has a new token.
    if (!answer || answer->status != 403 || fresh) return answer;
  }
  return Status::Unavailable("unreachable");
}

}  // namespace mirelo::desktop
