/*
 * Answers event reads from the store's state and adds papers to events, either sent in the request
 * or copied from another stored event. Both POST handlers read the same record, gather a list of
 * papers and then, holding the store's mutex, pass it to one merge step that persists a changed
 * state and answers with that list. With an empty target ID the merge step stores nothing and only
 * returns the papers.
 */
#include "events.h"

#include <string>
#include <vector>

#include "base64.h"
#include "link.h"
#include "sniff.h"
#include "ids.h"

namespace mirelo {

namespace {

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

}  // namespace

// The reply takes one of three shapes, chosen in this order: backend with token and URL, summary
// with counts in place of papers, or full events with the sync details. Each branch leaves the
// outer object open for the final brace.
void replyEventState(const Site& site, const Store& store, const PhotoHistory& history, Request& request,
                     Response& response) {
  const State& state = store.state();
  std::string body = "{\"events\":";
  if (site.backend()) {
    appendEvents(body, state);
    body += ",\"token\":";
    appendJsonString(body, site.token);
    body += ",\"url\":";
    appendJsonString(body, site.origin);
  } else if (request.query("summary") == "1") {
    // Counts are fetched once for all events; an ID missing from them means 0 photos.
    const auto counts = history.counts();
    JsonWriter writer(body);
    writer.beginArray();
    if (state.Events) {
      for (const auto& event : *state.Events) {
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
    appendEvents(body, state);
    body += ",\"pending\":";
    body += std::to_string(countOutboxPhotos(site));
    body += ",\"server\":";
    appendJsonString(body, state.config.Server);
    body += ",\"synced\":";
    appendJsonString(body, state.Synced);
  }
  body += '}';
  response.json(200, std::move(body));
}

void replyEventPapers(const Store& store, Request& request, Response& response) {
  const Event* event = store.state().findEvent(request.query("event"));
  if (!event) {
    replyMissingEvent(response);
    return;
  }
  std::string body;
  appendEventJSON(body, *event);
  response.json(200, std::move(body));
}

// ---- Adding papers to an event -----------------------------------------------------------------

namespace {

// Thirty papers of a few megabytes each, in Base64.
constexpr std::int64_t kPaperImportLimit = 96LL * 1024 * 1024;
// The refusal text in addPapersToEvent spells out this number, so the two must change together.
constexpr std::size_t kPapersPerImport = 30;
// Applies to the decoded size of one image; 16 MiB is about 21.3 MiB of Base64. The body limit
// bounds the sum: 96 MiB of text holds at most 72 MiB of image data.
constexpr std::size_t kPaperImageLimit = 16 * 1024 * 1024;

// One record serves all the POST handlers, and each uses only part of it: adding ignores the
// source ID, copying ignores the papers sent.
struct PaperImport {
  static constexpr bool jsonRecord = true;
  std::string SourceEventID;
  std::string TargetEventID;
  std::vector<Paper> Papers;

  // These strings are the JSON keys of the request, so renaming one changes what clients must
  // send.
  template <class Visitor>
  void fields(Visitor& v) {
    v("sourceEventId", SourceEventID);
    v("targetEventId", TargetEventID);
    v("papers", Papers);
  }
};

// The request of every POST below /api/events/; false after answering 400.
bool readPaperImport(Request& request, Response& response, PaperImport& import) {
  if (readJSON(request, import, kPaperImportLimit)) return true;
  response.error(400, "相纸导入数据无效");
  return false;
}

enum class PaperCheck { Ok, BadFormat, BadImage };

// Format problems are told apart from image problems because the caller answers them with
// different texts. The cheap ID and header tests run before the scan of the data.
PaperCheck checkPaper(const Paper& paper) {
  const std::string_view data = paper.Data;
  const auto comma = data.find(',');
  if (!validID(paper.ID) || comma == std::string_view::npos) return PaperCheck::BadFormat;
  // In "data:image/png;base64,iVBO" the comma is at 21, so the header is the first 21 characters
  // and the data starts at 22. The match is exact: extra parameters or other letter case are
  // refused.
  const auto header = data.substr(0, comma);
  if (header != "data:image/png;base64" && header != "data:image/webp;base64" && header != "data:image/jpeg;base64")
    return PaperCheck::BadFormat;
  // The image is validated and sniffed without a decoded copy of it.
  std::size_t size = 0;
  // Receives the leading bytes that the type check below looks at.
  std::string head;
  if (!scanBase64(data.substr(comma + 1), size, head, kSniffBytes) || size > kPaperImageLimit ||
      sniffImageType(head).empty())
    return PaperCheck::BadImage;
  return PaperCheck::Ok;
}

void replyPapers(Response& response, const std::vector<Paper>& papers) {
  // Room for every image up front, so the reply is built without copying one twice.
  std::size_t size = 32;
  // The 48 per paper and the initial 32 are allowances for keys, quotes and brackets. They only
  // size the reservation; a longer reply still grows the string.
  for (const auto& paper : papers) size += paper.Data.size() + paper.ID.size() + paper.Name.size() + paper.Version.size() + 48;
  std::string body;
  body.reserve(size);
  body += "{\"papers\":";
  JsonWriter writer(body);
  encodeValue(writer, papers);
  body += '}';
  response.json(200, std::move(body));
}

// Merges `papers` into the target event of `import` and answers with them.
// REQUIRES: store.mutex() held.
void mergeIntoTarget(Store& store, const PaperImport& import, std::vector<Paper> papers, Response& response) {
  if (import.TargetEventID.empty()) {
    replyPapers(response, papers);
    return;
  }
  const Event* target = store.state().findEvent(import.TargetEventID);
  if (!target) {
    response.error(404, "当前活动不存在");
    return;
  }
  // The merge works on a copy of the event, as the store's state is reached only through const
  // references here and is changed by persisting a new one.
  Event event = *target;
  event.mergePapers(papers);
  event.Version = now();
  State next = store.state();
  // The target was found in this same state under the mutex, so the list exists and holds its ID.
  for (auto& stored : *next.Events) {
    if (stored.ID != event.ID) continue;
    // The move empties `event`, whose ID the loop condition reads, so the loop must stop right
    // after it.
    stored = std::move(event);
    break;
  }
  if (auto status = store.persist(std::move(next)); !status.ok()) {
    replyFailure(response, status, "活动相纸保存失败");
    return;
  }
  replyPapers(response, papers);
}

}  // namespace

void addPapersToEvent(Store& store, Request& request, Response& response) {
  PaperImport import;
  if (!readPaperImport(request, response, import)) return;
  if (import.Papers.size() > kPapersPerImport) {
    response.error(400, "单次最多导入30张相纸");
    return;
  }
  // All papers are checked before anything is merged, so one bad paper refuses the whole import.
  // This also keeps the Base64 scans outside the lock.
  for (const auto& paper : import.Papers) {
    switch (checkPaper(paper)) {
      case PaperCheck::Ok:
        break;
      case PaperCheck::BadFormat:
        response.error(400, "相纸格式无效");
        return;
      case PaperCheck::BadImage:
        response.error(400, "相纸图片数据无效");
        return;
    }
  }
  std::vector<Paper> papers = std::move(import.Papers);
  // Held from the target's lookup until the new state is persisted, so no other holder of the
  // mutex can change the state in between and have its change overwritten.
  std::lock_guard lock(store.mutex());
  mergeIntoTarget(store, import, std::move(papers), response);
}

void importPapersToEvent(Store& store, Request& request, Response& response) {
  PaperImport import;
  if (!readPaperImport(request, response, import)) return;
  std::lock_guard lock(store.mutex());
  const Event* source = store.state().findEvent(import.SourceEventID);
  if (!source) {
    response.error(404, "来源活动不存在，请先下载该活动");
    return;
  }
  std::vector<Paper> papers;
  // A copy, because `source` points into the state that the merge goes on to replace. A source
  // without papers gives an empty list, not an error.
  if (source->Papers) papers = *source->Papers;
  mergeIntoTarget(store, import, std::move(papers), response);
}

// The body is still read and parsed first, so malformed data gets the 400 answer even on an
// unknown route.
void refuseUnknownEventRoute(Request& request, Response& response) {
  PaperImport import;
  if (!readPaperImport(request, response, import)) return;
  replyUnknownRoute(response);
}

}  // namespace mirelo
