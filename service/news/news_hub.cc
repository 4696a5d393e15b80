/*
 * Numbers events under the hub's mutex, copies each into the queue of every listener with room,
 * and keeps it for later subscribers in the backlog and, for state kinds, in latest_. Readers take
 * from their own queue under its own mutex, so a slow one does not hold up publishing. Where both
 * locks are needed, the hub's comes first. A Subscription keeps a plain pointer to its hub, so the
 * hub must outlive it.
 */
#include "news_hub.h"

#include <algorithm>
#include <charconv>

#include "ids.h"

namespace mirelo {

// ---- NewsListener -----------------------------------------------------------------------------------

NewsListener::Wait NewsListener::next(std::vector<NewsEvent>& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return !queue_.empty() || ended_; });
  if (!queue_.empty()) {
    // Appends, so a caller that reuses the vector clears it first.
    out.insert(out.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return Wait::Events;
  }
  return ended_ ? Wait::Ended : Wait::Timeout;
}

bool NewsListener::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// ---- NewsHub --------------------------------------------------------------------------------------------

namespace {

NewsHubOptions withRun(NewsHubOptions options) {
  if (options.run.empty()) options.run = randID().substr(0, 8);
  return options;
}

}  // namespace

NewsHub::NewsHub(NewsHubOptions options) : options_(withRun(std::move(options))) {}

NewsHub::~NewsHub() { close(); }

NewsHub::Subscription::~Subscription() { hub_->unsubscribe(listener_); }

std::string NewsHub::id(std::uint64_t sequence) const { return options_.run + "-" + std::to_string(sequence); }

// With run "ab12cd34", "ab12cd34-17" gives 17, while "ab12cd34-" and "ab12cd34-17x" give nullopt.
// The size check comes before the index into id, and a number too large for 64 bits is refused
// through from_chars' error.
std::optional<std::uint64_t> NewsHub::sequenceOf(std::string_view id) const {
  if (!id.starts_with(options_.run) || id.size() <= options_.run.size() + 1 || id[options_.run.size()] != '-')
    return std::nullopt;
  const std::string_view digits = id.substr(options_.run.size() + 1);
  std::uint64_t sequence = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return sequence;
}

std::uint64_t NewsHub::publish(const NewsKind& kind, std::string data) {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  // Incremented first, so the numbers start at 1 and 0 stays free to mean closed.
  const std::uint64_t sequence = ++sequence_;
  {
    NewsEvent event{sequence, std::string(kind.name), std::move(data)};
    if (kind.replay == NewsKind::Replay::Latest) {
      auto same = std::find_if(latest_.begin(), latest_.end(), [&](const NewsEvent& kept) { return kept.kind == event.kind; });
      if (same == latest_.end()) latest_.push_back(event);
      else *same = event;
    }
    for (const auto& listener : listeners_) {
      // Still held while onDropped_ runs, so that callback must not call this listener's next() or
      // dropped() either.
      std::lock_guard queued(listener->mu_);
      if (listener->queue_.size() >= options_.queue) {
        listener->ended_ = listener->dropped_ = true;
        listener->changed_.notify_all();
        // Under the hub's lock, so that the listener's connection cannot be gone meanwhile.
        if (listener->onDropped_) listener->onDropped_();
        continue;
      }
      listener->queue_.push_back(event);
      listener->changed_.notify_all();
    }
    // Done after the loop, because erasing inside it would invalidate the iteration. dropped_ is
    // written only under the hub's lock, so reading it here needs no listener lock.
    std::erase_if(listeners_, [](const auto& listener) { return listener->dropped_; });
    backlog_.push_back(std::move(event));
    while (backlog_.size() > options_.backlog) backlog_.pop_front();
  }
  return sequence;
}

std::unique_ptr<NewsHub::Subscription> NewsHub::subscribe(std::string_view lastId, std::function<void()> onDropped) {
  auto listener = std::make_shared<NewsListener>();
  listener->onDropped_ = std::move(onDropped);
  // Held from the replay to the registration, so an event published meanwhile is neither missed
  // nor queued twice.
  std::lock_guard lock(mu_);
  if (closed_ || listeners_.size() >= options_.listeners) return nullptr;
  const auto last = sequenceOf(lastId);
  // The backlog covers a gap when it still holds the event right after the last one seen.
  const bool covered = last && *last <= sequence_ &&
                       (*last == sequence_ || (!backlog_.empty() && backlog_.front().sequence <= *last + 1));
  // With 5 to 36 in the backlog, a last id of 4 replays all of them, 36 starts with an empty
  // queue, and 3 gets the states because 4 is gone.
  if (covered) {
    for (const auto& event : backlog_)
      if (event.sequence > *last) listener->queue_.push_back(event);
  } else {
    std::vector<NewsEvent> states = latest_;
    // latest_ keeps the order in which kinds first appeared, since publish() replaces entries in
    // place.
    std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    listener->queue_.assign(states.begin(), states.end());
  }
  listeners_.push_back(listener);
  return std::make_unique<Subscription>(*this, std::move(listener));
}

// Finds nothing when the listener was already dropped or the hub closed, which is harmless.
void NewsHub::unsubscribe(const std::shared_ptr<NewsListener>& listener) {
  std::lock_guard lock(mu_);
  std::erase(listeners_, listener);
}

void NewsHub::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& listener : listeners_) {
    {
      std::lock_guard queued(listener->mu_);
      listener->ended_ = true;
      listener->changed_.notify_all();
    }
  }
  listeners_.clear();
}

std::size_t NewsHub::listeners() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

}  // namespace mirelo
