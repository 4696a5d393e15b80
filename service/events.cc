// Reading events and papers: GET /api/state in its three shapes and GET /api/papers.
#include <dirent.h>

#include "app.h"

namespace mirelo {

namespace {

// A state without an event list and one with an empty list both give "[]", so the page always gets
// an array. The comma goes before each event but the first: two events give [a,b].
void appendEvents(std::string& out, const State& state) {
  out += '[';
  if (state.Events) {
    bool first = true;
    for (const auto& event : *state.Events) {
      if (!first) out += ',';
      first = false;
      appendEventJSON(out, event);
    }
  }
  out += ']';
}

void replyState(App& app, const Request& request, Response& response) {
  // The object is put together as text: each branch appends complete members after the open key,
  // and the shared brace at the end closes it. The backend test comes first, so a backend ignores
  // `summary`.
  std::string body = "{\"events\":";
  if (app.backend()) {
    appendEvents(body, app.s);
    body += ",\"token\":";
    appendJsonString(body, app.token);
    body += ",\"url\":";
    appendJsonString(body, app.origin);
  } else if (request.query("summary") == "1") {
    const auto counts = app.historyCounts();
    JsonWriter writer(body);
    writer.beginArray();
    if (app.s.Events) {
      for (const auto& event : *app.s.Events) {
        // An event with no entry in the counts is reported with 0 photos.
        const auto found = counts.find(event.ID);
        writer.beginObject()
            .key("date").string(event.Date)
            .key("historyCount").integer(found == counts.end() ? 0 : found->second)
            .key("id").string(event.ID)
            .key("name").string(event.Name)
            .key("paperCount").integer(event.Papers ? static_cast<std::int64_t>(event.Papers->size()) : 0)
            .endObject();
      }
    }
    writer.endArray();
  } else {
    appendEvents(body, app.s);
    body += ",\"pending\":";
    body += std::to_string(app.pending());
    body += ",\"server\":";
    appendJsonString(body, app.s.config.Server);
    body += ",\"synced\":";
    appendJsonString(body, app.s.Synced);
  }
  body += '}';
  response.json(200, std::move(body));
}

void replyPapers(App& app, const Request& request, Response& response) {
  // The answer is the whole event as JSON, not just its papers.
  const Event* event = app.s.findEvent(request.query("event"));
  if (!event) {
    response.error(404, "活动不存在");
    return;
  }
  std::string body;
  appendEventJSON(body, *event);
  response.json(200, std::move(body));
}

}  // namespace

// Counts directory entries by suffix alone, case-sensitively: "a.jpg" counts, "a.jpg.tmp" and
// "a.JPG" do not. An outbox that cannot be opened counts as 0.
int App::pending() const {
  int count = 0;
  DIR* directory = ::opendir(path("outbox").c_str());
  if (!directory) return 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".jpg") ++count;
  }
  ::closedir(directory);
  return count;
}

// False means nothing was written to the response, so the caller can still offer the request to
// another handler.
bool eventCoreRoute(App& app, Request& request, Response& response) {
  if (request.method() != "GET") return false;
  if (request.path() == "/api/state") {
    replyState(app, request, response);
    return true;
  }
  if (request.path() == "/api/papers") {
    replyPapers(app, request, response);
    return true;
  }
  return false;
}

}  // namespace mirelo
