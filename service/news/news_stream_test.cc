// GET /api/news through the real server and gate: what the booth does arrives in order and is
// replayed to a page that comes back; a page that stops reading is dropped while the others go
// on; the listener limit; only the page's token opens it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>

#include "app.h"
#include "json.h"
#include "news_route.h"
#include "testing/image_samples.h"
#include "testing/in_process.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using testkit::InProcessService;
using testkit::Program;

struct Event {
  std::string id;
  std::string kind;
  boost::json::value data;
  std::uint64_t sequence() const { return std::stoull(id.substr(id.find('-') + 1)); }
  std::string field(std::string_view key) const { return std::string(data.at(key).as_string()); }
};

// The complete event blocks in a stream's text, after its head; comments left out.
std::vector<Event> eventsIn(const std::string& text) {
  std::vector<Event> events;
  std::size_t at = text.find("\r\n\r\n");
  if (at == std::string::npos) return events;
  // Only the streamed answer's text: the chunk sizes sit on lines of their own.
  std::string body;
  for (at += 4; at < text.size();) {
    const auto line = text.find("\r\n", at);
    if (line == std::string::npos) break;
    const std::size_t size = std::stoul(text.substr(at, line - at), nullptr, 16);
    if (size == 0 || line + 2 + size > text.size()) break;
    body.append(text, line + 2, size);
    at = line + 2 + size + 2;
  }
  for (std::size_t start = 0, end; (end = body.find("\n\n", start)) != std::string::npos; start = end + 2) {
    Event event;
    std::istringstream lines(body.substr(start, end - start));
    std::string data;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("id: ")) event.id = line.substr(4);
      if (line.starts_with("event: ")) event.kind = line.substr(7);
      if (line.starts_with("data: ")) data += line.substr(6);
    }
    if (event.kind.empty()) continue;
    EXPECT_TRUE(parseFirstValue(data, event.data).ok()) << data;
    events.push_back(std::move(event));
  }
  return events;
}

// A stream of the real service program over TCP, read as it comes.
class ProgramStream {
 public:
  ProgramStream(const Program& program, const testkit::Headers& extra = {}) : connection_(program.port(), 60s) {
    testkit::Headers headers{{"X-Mirelo-Token", program.token()}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    EXPECT_TRUE(connection_.send(program.head("GET", "/api/news", 0, headers)));
  }
  // The events so far, once `until` holds for them (or 60 s have passed).
  std::vector<Event> read(const std::function<bool(const std::vector<Event>&)>& until) {
    const auto deadline = testkit::Clock::now() + 60s;
    for (;;) {
      auto events = eventsIn(text_);
      if (until(events) || testkit::Clock::now() >= deadline) return events;
      pollfd entry{connection_.fd(), POLLIN, 0};
      if (::poll(&entry, 1, 200) <= 0) continue;
      char chunk[8192];
      const ssize_t got = ::recv(connection_.fd(), chunk, sizeof chunk, 0);
      if (got <= 0) return eventsIn(text_);
      text_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  testkit::Connection connection_;
  std::string text_;
};

bool hasCamera(const std::vector<Event>& events, std::string_view state) {
  return std::any_of(events.begin(), events.end(),
                     [&](const Event& event) { return event.kind == "camera" && event.field("state") == state; });
}

TEST(NewsStream, PhotoAndCameraLossArriveInOrderAndAComebackGetsWhatItMissed) {
  testkit::TempDir logs;
  const std::string control = logs.path() + "/control";
  testkit::writeText(control, "");
  auto options = Program::service(MIRELO_SERVICE_BIN);
  options.cameraTool = MIRELO_FAKE_CAMERA_BIN;
  options.cameraFolder = true;
  options.env["FAKE_CAMERA_LOG"] = logs.path() + "/camera.log";
  options.env["FAKE_CAMERA_CONTROL"] = control;
  Program service(options);

  ProgramStream stream(service);
  // Where the camera stands comes first, before anything happens.
  auto events = stream.read([](const auto& seen) { return !seen.empty(); });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, "camera");
  EXPECT_EQ(events[0].field("state"), "absent");

  ASSERT_EQ(service.post("/api/usb/start").status, 200);
  const std::string photo = testkit::encodeJpeg(testkit::flatImage(64, 48, 3), 90);
  ASSERT_EQ(service.post("/api/history/save?capture=" + std::string(32, 'a') + "&event=gala", photo).status, 200);
  testkit::writeText(control, "FAKE_CAMERA_UNPLUG_MS=3000\n");
  events = stream.read([](const auto& seen) { return hasCamera(seen, "lost"); });
  // Up to the loss: what follows (the search for the camera) is not this test's.
  const auto loss = std::find_if(events.begin(), events.end(),
                                 [](const Event& event) { return event.kind == "camera" && event.field("state") == "lost"; });
  ASSERT_NE(loss, events.end());
  events.erase(loss + 1, events.end());

  std::vector<std::string> order;
  for (std::size_t i = 0; i < events.size(); ++i) {
    order.push_back(events[i].kind == "camera" ? events[i].field("state") : events[i].kind);
    if (i > 0) {
      EXPECT_GT(events[i].sequence(), events[i - 1].sequence()) << events[i].id;
    }
  }
  ASSERT_EQ(order, (std::vector<std::string>{"absent", "connecting", "live", "photo", "lost"}));
  EXPECT_EQ(events[3].field("photo"), std::string(32, 'a') + ".jpg");
  EXPECT_EQ(events[3].field("event"), "gala");
  EXPECT_FALSE(events[4].field("reason").empty());

  // A page that saw the live camera and came back is told the rest, in order, from the backlog.
  ProgramStream comeback(service, {{"Last-Event-ID", events[2].id}});
  const auto replayed = comeback.read([](const auto& seen) { return seen.size() >= 2; });
  ASSERT_GE(replayed.size(), 2u);
  EXPECT_EQ(replayed[0].id, events[3].id);
  EXPECT_EQ(replayed[1].id, events[4].id);
  // An id of no run of this service's is answered with where things stand now.
  ProgramStream stranger(service, {{"Last-Event-ID", "0badc0de-3"}});
  const auto fresh = stranger.read([](const auto& seen) { return !seen.empty(); });
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh[0].kind, "camera");
  EXPECT_GE(fresh[0].sequence(), events[4].sequence());
}

// Whether the event `id` has come whole.
std::function<bool(const std::string&)> holds(const std::string& id) {
  return [id](const std::string& text) {
    const auto events = eventsIn(text);
    return std::any_of(events.begin(), events.end(), [&](const Event& event) { return event.id == id; });
  };
}

// Publishes events of about a kilobyte each, `count` of them from `first` on.
std::string publish(App& app, int first, int count) {
  std::string last;
  for (int i = first; i < first + count; ++i) {
    const auto sequence = app.news().publish(kPhotoNews, "{\"photo\":\"" + std::to_string(i) + std::string(1000, '.') + "\"}");
    last = app.news().id(sequence);
  }
  return last;
}

TEST(NewsStream, ASlowListenerIsDroppedAndTheOthersGoOn) {
  const InProcessService service;
  App& app = service.app();
  // One that never reads, behind a small socket buffer, and two that read.
  auto slow = service.open("/api/news", {{"X-Mirelo-Token", service.token()}}, 4096);
  auto quick = service.open("/api/news", {{"X-Mirelo-Token", service.token()}});
  auto other = service.open("/api/news", {{"X-Mirelo-Token", service.token()}});
  for (auto* stream : {quick.get(), other.get()}) stream->readUntil("event: camera");
  ASSERT_TRUE(testkit::eventually([&] { return app.news().listeners() == 3; }));

  // In rounds the readers keep up with; the one that does not read falls behind by a queue.
  std::string last;
  for (int round = 0; round < 8; ++round) {
    last = publish(app, round * 32, 32);
    for (auto* stream : {quick.get(), other.get()}) ASSERT_TRUE(holds(last)(stream->readUntil(holds(last))));
  }
  EXPECT_EQ(app.news().listeners(), 2u) << "the slow listener is gone";
  EXPECT_TRUE(slow->readToEnd()) << "its connection was ended";
  EXPECT_EQ(slow->received().find("id: " + last + "\n"), std::string::npos);
  for (auto* stream : {quick.get(), other.get()}) EXPECT_EQ(eventsIn(stream->received()).size(), 1u + 8 * 32);
}

TEST(NewsStream, ReplaysTheShortBacklogAfterTheLastEventSeen) {
  const InProcessService service;
  App& app = service.app();
  const std::string first = publish(app, 0, 1);
  publish(app, 1, 2);
  auto resumed = service.open("/api/news", {{"X-Mirelo-Token", service.token()}, {"Last-Event-ID", first}});
  const std::string last = app.news().id(app.news().publish(kPhotoNews, "{\"photo\":\"3\"}"));
  const auto events = eventsIn(resumed->readUntil(holds(last)));
  std::vector<std::string> photos;
  for (const auto& event : events) photos.push_back(event.field("photo").substr(0, 1));
  EXPECT_EQ(photos, (std::vector<std::string>{"1", "2", "3"}));

  // Further back than the backlog: where things stand instead, the camera's state.
  publish(app, 4, static_cast<int>(kNewsBacklogLimit) + 1);
  auto late = service.open("/api/news", {{"X-Mirelo-Token", service.token()}, {"Last-Event-ID", first}});
  const auto states = eventsIn(late->readUntil([](const std::string& text) { return !eventsIn(text).empty(); }));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].field("state"), "absent");
}

TEST(NewsStream, OnlyThePageTokenOpensItAndTheListenerLimitHolds) {
  const InProcessService service;
  const struct {
    const char* name;
    testkit::Headers headers;
  } refused[] = {
      {"no token", {}},
      {"another token", {{"X-Mirelo-Token", std::string(32, '0')}}},
      {"another page's origin", {{"X-Mirelo-Token", service.token()}, {"Origin", "http://127.0.0.1:9999"}}},
  };
  for (const auto& c : refused) {
    const auto reply = service.request("GET", "/api/news", {}, c.headers);
    EXPECT_EQ(reply.status, 403) << c.name;
    EXPECT_EQ(reply.body, "{\"error\":\"无效请求\"}\n") << c.name;
  }
  auto own = service.open("/api/news", {{"X-Mirelo-Token", service.token()}, {"Origin", "http://" + service.host()}});
  EXPECT_NE(own->readUntil("event: camera").find("text/event-stream"), std::string::npos);

  std::vector<std::unique_ptr<InProcessService::Stream>> streams;
  streams.push_back(std::move(own));
  while (streams.size() < kNewsListenerLimit) {
    streams.push_back(service.open("/api/news", {{"X-Mirelo-Token", service.token()}}));
    streams.back()->readUntil("event: camera");
  }
  const auto full = service.request("GET", "/api/news", {}, {{"X-Mirelo-Token", service.token()}});
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"error\":\"" + std::string(kNewsFull) + "\"}\n");
  // A page that goes away makes room.
  streams.pop_back();
  auto next = service.open("/api/news", {{"X-Mirelo-Token", service.token()}});
  EXPECT_NE(next->readUntil("event: camera").find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace mirelo
