// The news the service tells its pages as it happens (the camera's state, the printer's, photos
// saved): publish/subscribe with a bounded queue per listener and a short backlog for a listener
// that reconnects. Knows nothing of who publishes or how the news travels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo {

// A kind of news. `Latest` kinds are states: a listener that starts without the events before it
// is given the latest one of each first, so that it knows where things stand.
struct NewsKind {
  std::string_view name;
  enum class Replay { None, Latest } replay = Replay::None;
};

// The kinds there are; adding one is one line here and a publish() where it happens.
inline constexpr NewsKind kCameraNews{"camera", NewsKind::Replay::Latest};    // {state, reason, since}
inline constexpr NewsKind kPrinterNews{"printer", NewsKind::Replay::Latest};  // one print queue's state
inline constexpr NewsKind kPhotoNews{"photo", NewsKind::Replay::None};        // {event, media?, photo}: a photo (or a video's poster) kept
inline constexpr NewsKind kTriggerNews{"trigger", NewsKind::Replay::None};    // {action, device, at}: a button pressed
inline constexpr NewsKind kHiddenNews{"hidden", NewsKind::Replay::None};      // {photo, event, hidden}: off the wall or back

struct NewsEvent {
  // Counted from 1 in each run of the service; ids() tells it apart from another run's.
  std::uint64_t sequence = 0;
  std::string kind;
  std::string data;  // one JSON text
};

// Listeners at once: the booth's two or three pages, each with room for a connection it just
// replaced and the server has not seen end yet. The next is refused.
inline constexpr std::size_t kNewsListenerLimit = 8;
// Events waiting for one listener; one more and that listener is dropped, never waited for.
inline constexpr std::size_t kNewsQueueLimit = 64;
// Events kept for a listener that comes back with the last id it saw: a page that reconnects
// after a second or two misses nothing.
inline constexpr std::size_t kNewsBacklogLimit = 32;

struct NewsHubOptions {
  std::size_t listeners = kNewsListenerLimit;
  std::size_t queue = kNewsQueueLimit;
  std::size_t backlog = kNewsBacklogLimit;
  // Tells this run's ids from an earlier run's, whose sequence numbers mean nothing now.
  // Default: a fresh random text.
  std::string run;
};

class NewsHub;

// One listener's queue. Thread-safe; the hub fills it, the listener's own thread takes from it.
class NewsListener {
 public:
  enum class Wait { Events, Timeout, Ended };

  // Waits up to `timeout` for events and moves them into `out`. Ended once the listener was
  // dropped (its queue ran full) or the hub closed; what was queued before is still handed out
  // first.
  Wait next(std::vector<NewsEvent>& out, std::chrono::milliseconds timeout);
  // Whether the hub dropped this listener for not keeping up.
  bool dropped() const;

 private:
  friend class NewsHub;
  std::function<void()> onDropped_;  // constant after subscribe; called under the hub's lock
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<NewsEvent> queue_;  // GUARDED_BY(mu_)
  bool ended_ = false;           // GUARDED_BY(mu_)
  bool dropped_ = false;         // GUARDED_BY(mu_)
};

class NewsHub {
 public:
  explicit NewsHub(NewsHubOptions options = {});
  ~NewsHub();
  NewsHub(const NewsHub&) = delete;
  NewsHub& operator=(const NewsHub&) = delete;

  // Tells every listener; never blocks on one. A listener whose queue is full is dropped and
  // its onDropped called. Returns the event's sequence number (0 once closed).
  std::uint64_t publish(const NewsKind& kind, std::string data);

  // A subscription, ended when it goes.
  class Subscription {
   public:
    Subscription(NewsHub& hub, std::shared_ptr<NewsListener> listener) : hub_(&hub), listener_(std::move(listener)) {}
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    NewsListener& listener() { return *listener_; }

   private:
    NewsHub* hub_;
    std::shared_ptr<NewsListener> listener_;
  };

  // A new listener, whose queue starts with the events after `lastId` when the backlog still
  // holds them all, else with the latest of each state. `onDropped` is told when the hub drops
  // it for not keeping up (its reader may be stuck writing to a client that does not read), on
  // the publishing thread and under the hub's lock, so it must be quick and must not call the
  // hub; it is never called once the subscription has gone. Null when the listener limit is
  // reached or the hub is closed.
  std::unique_ptr<Subscription> subscribe(std::string_view lastId, std::function<void()> onDropped = {});

  // Ends every listener (each hands out what it holds, then Ended) and refuses new ones: the
  // service is stopping.
  void close();

  // The id of an event as listeners see it: this run's text and the sequence number.
  std::string id(std::uint64_t sequence) const;
  // The sequence number in an id of this run; nullopt for another run's or no id.
  std::optional<std::uint64_t> sequenceOf(std::string_view id) const;

  std::size_t listeners() const;

 private:
  void unsubscribe(const std::shared_ptr<NewsListener>& listener);

  const NewsHubOptions options_;
  mutable std::mutex mu_;
  std::uint64_t sequence_ = 0;                               // GUARDED_BY(mu_)
  std::deque<NewsEvent> backlog_;                            // GUARDED_BY(mu_)
  std::vector<NewsEvent> latest_;                            // GUARDED_BY(mu_); one per state kind
  std::vector<std::shared_ptr<NewsListener>> listeners_;     // GUARDED_BY(mu_)
  bool closed_ = false;                                      // GUARDED_BY(mu_)
};

}  // namespace mirelo
