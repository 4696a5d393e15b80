/*
 * One thread, started on demand, asks describe_ about each watched subject and publishes the
 * answers to the hub. watch() and refresh() only change state under mu_ and wake it.
 */
#include "news_watch.h"

#include <vector>

namespace mirelo {

NewsWatch::NewsWatch(NewsHub& hub, const NewsKind& kind, std::chrono::milliseconds period, Describe describe)
    : hub_(hub), kind_(kind), period_(period), describe_(std::move(describe)) {}

NewsWatch::~NewsWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<void> NewsWatch::watch(const std::string& subject) {
  {
    std::lock_guard lock(mu_);
    ++watchers_[subject];
    announce_.insert(subject);
    asked_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
  // The deleter runs even for a null pointer, so releasing the last copy unwatches. It uses this,
  // so the handle must not outlive the watch.
  return std::shared_ptr<void>(nullptr, [this, subject](void*) { unwatch(subject); });
}

void NewsWatch::unwatch(const std::string& subject) {
  std::lock_guard lock(mu_);
  if (--watchers_[subject] > 0) return;
  watchers_.erase(subject);
  last_.erase(subject);
  announce_.erase(subject);
}

void NewsWatch::refresh() {
  {
    std::lock_guard lock(mu_);
    asked_ = true;
  }
  wake_.notify_all();
}

void NewsWatch::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, period_, [this] { return stopping_ || asked_; });
    if (stopping_) return;
    // Cleared before asking, so a refresh() during a question starts another round at once.
    asked_ = false;
    // A copy, because watchers_ may change while the lock is released below.
    std::vector<std::string> subjects;
    for (const auto& [subject, holders] : watchers_) subjects.push_back(subject);
    for (const auto& subject : subjects) {
      // The question may take the scheduler's time; nobody waits for the lock meanwhile.
      lock.unlock();
      std::string state = describe_(subject);
      lock.lock();
      if (stopping_) return;
      // The last watcher may have left during the question; going on would recreate its last_
      // entry.
      if (!watchers_.contains(subject)) continue;
      if (last_[subject] == state && !announce_.contains(subject)) continue;
      announce_.erase(subject);
      last_[subject] = state;
      hub_.publish(kind_, std::move(state));
    }
  }
}

}  // namespace mirelo
