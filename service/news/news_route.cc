#include "news_route.h"

#include <mutex>
#include <vector>

namespace mirelo {

namespace {

// Where a dropped listener reaches its stream: the hub may drop it before the server has
// started the stream, or while it writes (to a client that does not read); never after the
// stream is over.
struct StreamSlot {
  std::mutex mu;
  ResponseStream* stream = nullptr;  // GUARDED_BY(mu)
  bool ended = false;                // GUARDED_BY(mu)

  void end() {
    std::lock_guard lock(mu);
    ended = true;
    if (stream) stream->abort();
  }
  // False when the listener has ended already.
  bool attach(ResponseStream* to) {
    std::lock_guard lock(mu);
    stream = to;
    return !ended;
  }
};

}  // namespace

std::string newsBlock(const std::string& id, const NewsEvent& event) {
  std::string block = "id: " + id + "\nevent: " + event.kind + "\n";
  // A line break would end the field; JSON needs none, but each line gets its own field.
  std::size_t start = 0;
  for (;;) {
    const auto end = event.data.find('\n', start);
    block += "data: ";
    block.append(event.data, start, end == std::string::npos ? std::string::npos : end - start);
    block += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  block += '\n';
  return block;
}

void streamNews(NewsHub& hub, Request& request, Response& response, std::shared_ptr<void> alongside) {
  auto slot = std::make_shared<StreamSlot>();
  std::shared_ptr<NewsHub::Subscription> subscription =
      hub.subscribe(request.header("Last-Event-ID"), [slot] { slot->end(); });
  if (!subscription) {
    response.error(503, kNewsFull);
    return;
  }
  response.status = 200;
  response.setHeader("Content-Type", "text/event-stream; charset=utf-8");
  response.stream = [&hub, slot, subscription, alongside](ResponseStream& stream) {
    struct Detach {
      StreamSlot& slot;
      ~Detach() { slot.attach(nullptr); }
    } detach{*slot};
    if (!slot->attach(&stream)) return;
    if (!stream.write(": news\n\n")) return;
    using Clock = std::chrono::steady_clock;
    auto lastWrite = Clock::now();
    std::vector<NewsEvent> events;
    for (;;) {
      events.clear();
      const auto wait = subscription->listener().next(events, kNewsClientCheck);
      if (!events.empty()) {
        std::string text;
        for (const auto& event : events) text += newsBlock(hub.id(event.sequence), event);
        if (!stream.write(text)) return;
        lastWrite = Clock::now();
      }
      if (wait == NewsListener::Wait::Ended || stream.clientGone()) return;
      if (Clock::now() - lastWrite >= kNewsKeepAlive) {
        if (!stream.write(": keep-alive\n\n")) return;
        lastWrite = Clock::now();
      }
    }
  };
}

}  // namespace mirelo
