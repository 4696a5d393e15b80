// The capture preferences (/api/preferences) and the routes that add papers to an event
// (/api/events/…). Both take `mu` themselves.
#include <string>
#include <vector>

#include "app.h"
#include "base64.h"
#include "history.h"
#include "sniff.h"

namespace mirelo {

namespace {

// substr cuts the count to the text's length, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// ---- Capture preferences ---------------------------------------------------------------------

constexpr std::int64_t kPreferencesLimit = 4096;
constexpr const char* kPreferencesFile = "capture-preferences.json";

// The shooting page's grade sliders. All zeros stand for a record never stored.
struct capturePreferences {
  static constexpr bool jsonRecord = true;
  double Exposure = 0;
  int Temperature = 0;
  int Tint = 0;
  std::int64_t Revision = 0;

  // LenientDecoder finds the stored values through these key names, so a renamed key leaves the
  // value already in the file unread and its member at zero.
  template <class Visitor>
  void fields(Visitor& v) {
    v("exposure", Exposure);
    v("temperature", Temperature);
    v("tint", Tint);
    v("revision", Revision);
  }

  // The bounds themselves pass: an exposure of 2 is in range, 2.01 is not. Revision has no range.
  // The check is made on a posted record, not on one read back from the file.
  bool inRange() const {
    return Exposure >= -2 && Exposure <= 2 && Temperature >= -100 && Temperature <= 100 && Tint >= -100 &&
           Tint <= 100;
  }
};

// Decodes what it can of each field and leaves the others zero, so a damaged file reads as a
// record rather than as an error.
struct LenientDecoder {
  // Null when the file holds valid JSON that is not an object, such as [1,2]; the record then
  // keeps its zeros. It points into the parsed value, which has to outlive the decoder.
  const boost::json::object* object;
  template <class T>
  void operator()(std::string_view name, T& member) {
    if (!object) return;
    // Goes through the entries because keyMatches decides what counts as the name. Should several
    // entries match, the last one that decodes wins.
    for (const auto& entry : *object) {
      if (!json_detail::keyMatches(name, entry.key())) continue;
      // Decoding into a fresh value keeps a half-done or failed decode out of the member: a
      // temperature of "warm" leaves Temperature at 0 while the other fields are still read.
      T value{};
      if (json_detail::decode(entry.value(), value)) member = value;
    }
  }
};

capturePreferences storedPreferences(const App& app) {
  capturePreferences record;
  std::string text;
  boost::json::value parsed;
  // A file that cannot be read and one that does not parse end the same way, as a record with
  // revision 0, so the next post with revision 0 or higher replaces it.
  if (!readWholeFile(app.path(kPreferencesFile), text) || !parseFirstValue(text, parsed, nullptr)) return record;
  LenientDecoder decoder{parsed.if_object()};
  record.fields(decoder);
  return record;
}

// The lock spans reading the stored record, comparing revisions and writing. Without it two posts
// could both compare with the same old record, and the lower revision could be written last.
void handlePreferences(App& app, Request& request, Response& response) {
  std::lock_guard lock(app.mu);
  if (request.method() == "GET") {
    response.json(200, encodeJSON(storedPreferences(app)));
    return;
  }
  if (request.method() != "POST") {
    response.error(405, "方法不支持");
    return;
  }
  capturePreferences posted;
  if (!readJSON(request, posted, kPreferencesLimit) || !posted.inRange()) {
    response.error(400, "调色参数超出范围");
    return;
  }
  const capturePreferences stored = storedPreferences(app);
  // A late write from before the stored one loses; an equal revision counts as newer.
  if (posted.Revision < stored.Revision) {
    // The losing sender gets 200 and the stored record, so it learns what is in force: with
    // revision 7 stored, a post of revision 6 is answered with revision 7 and the file stays as it
    // is.
    response.json(200, encodeJSON(stored));
    return;
  }
  // Encoding the decoded record, not keeping the posted text, writes absent fields as 0. The same
  // text goes to the file and then to the reply, so it is moved away only after the write.
  std::string text = encodeJSON(posted);
  if (!atomic(app.path(kPreferencesFile), text).ok()) {
    response.error(500, "参数保存失败");
    return;
  }
  response.json(200, std::move(text));
}

// ---- Adding papers to an event -----------------------------------------------------------------

// Thirty papers of a few megabytes each, in Base64.
constexpr std::int64_t kPaperImportLimit = 96LL * 1024 * 1024;
constexpr std::size_t kPapersPerImport = 30;
// Counts decoded bytes. An image of this size takes about 22.4 million Base64 characters, so four
// of them fit into one request of 96 MiB and a fifth does not.
constexpr std::size_t kPaperImageLimit = 16 * 1024 * 1024;

// One body for both routes: add-papers reads Papers, import-papers reads SourceEventID.
// TargetEventID may be empty in either, and then nothing is stored.
struct PaperImport {
  static constexpr bool jsonRecord = true;
  std::string SourceEventID;
  std::string TargetEventID;
  std::vector<Paper> Papers;

  template <class Visitor>
  void fields(Visitor& v) {
    v("sourceEventId", SourceEventID);
    v("targetEventId", TargetEventID);
    v("papers", Papers);
  }
};

enum class PaperCheck { Ok, BadFormat, BadImage };

// The text before the first comma must equal one of the three headers exactly; the rest is taken
// as Base64. A bad ID or header gives BadFormat before the image text is scanned, and the caller
// answers the two kinds of failure with different messages.
PaperCheck checkPaper(const Paper& paper) {
  const std::string_view data = paper.Data;
  const auto comma = data.find(',');
  if (!validID(paper.ID) || comma == std::string_view::npos) return PaperCheck::BadFormat;
  const auto header = data.substr(0, comma);
  if (header != "data:image/png;base64" && header != "data:image/webp;base64" && header != "data:image/jpeg;base64")
    return PaperCheck::BadFormat;
  // The image is validated and sniffed without a decoded copy of it.
  std::size_t size = 0;
  std::string head;
  if (!scanBase64(data.substr(comma + 1), size, head, kSniffBytes) || size > kPaperImageLimit ||
      sniffImageType(head).empty())
    return PaperCheck::BadImage;
  return PaperCheck::Ok;
}

void replyPapers(Response& response, const std::vector<Paper>& papers) {
  // Room for every image up front, so the reply is built without copying one twice.
  std::size_t size = 32;
  // The 48 is room for one paper's key names and punctuation. The sum is merely a reservation: if
  // escaping makes a name longer, the string grows and nothing is cut off.
  for (const auto& paper : papers) size += paper.Data.size() + paper.ID.size() + paper.Name.size() + paper.Version.size() + 48;
  std::string body;
  body.reserve(size);
  body += "{\"papers\":";
  JsonWriter writer(body);
  json_detail::encode(writer, papers);
  body += '}';
  response.json(200, std::move(body));
}

// The two paths differ in where the papers come from and share the merge into the target event.
// The body is read before the path is looked at, so a bad body gets 400 even on an unknown path.
void handleEvents(App& app, Request& request, Response& response) {
  std::lock_guard lock(app.mu);
  if (request.method() != "POST") {
    response.error(405, "方法不支持");
    return;
  }
  PaperImport import;
  if (!readJSON(request, import, kPaperImportLimit)) {
    response.error(400, "相纸导入数据无效");
    return;
  }

  std::vector<Paper> papers;
  if (request.path() == "/api/events/add-papers") {
    if (import.Papers.size() > kPapersPerImport) {
      response.error(400, "单次最多导入30张相纸");
      return;
    }
    // Every paper is checked before any is taken over, so one bad paper refuses the whole request
    // and leaves the event unchanged.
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
    papers = std::move(import.Papers);
  } else if (request.path() == "/api/events/import-papers") {
    const Event* source = app.s.findEvent(import.SourceEventID);
    if (!source) {
      response.error(404, "来源活动不存在，请先下载该活动");
      return;
    }
    // Copied, because the source event stays in the state. An event without papers gives an empty
    // list, not an error.
    if (source->Papers) papers = *source->Papers;
  } else {
    response.error(404, "接口不存在");
    return;
  }
  if (import.TargetEventID.empty()) {
    replyPapers(response, papers);
    return;
  }
  if (!app.s.findEvent(import.TargetEventID)) {
    response.error(404, "当前活动不存在");
    return;
  }
  // The merge works on a copy, so none of it is in app.s before persist is asked to take the whole
  // state.
  State next = app.s;
  for (auto& event : *next.Events) {
    if (event.ID != import.TargetEventID) continue;
    std::vector<Paper> merged = event.Papers ? *event.Papers : std::vector<Paper>{};
    for (const auto& paper : papers) {
      // A paper with a known ID is replaced where it stands and a new one goes to the end: a, b
      // merged with b', c gives a, b', c. The search covers papers added in this loop too, so of
      // two incoming papers with one ID the later stays.
      auto same = std::find_if(merged.begin(), merged.end(), [&](const Paper& p) { return p.ID == paper.ID; });
      if (same != merged.end()) *same = paper;
      else merged.push_back(paper);
    }
    event.Papers = std::move(merged);
    event.Version = now();
    break;
  }
  if (!app.persist(std::move(next)).ok()) {
    response.error(500, "活动相纸保存失败");
    return;
  }
  // The reply holds the papers that came in, not the merged list of the event.
  replyPapers(response, papers);
}

}  // namespace

// True means the request has been answered, even if with an error; false leaves the response
// untouched for another route. The events match is by prefix, so an unknown path below it is
// answered here and not passed on.
bool preferencesRoute(App& app, Request& request, Response& response) {
  if (request.path() == "/api/preferences") {
    handlePreferences(app, request, response);
    return true;
  }
  if (startsWith(request.path(), "/api/events/")) {
    handleEvents(app, request, response);
    return true;
  }
  return false;
}

}  // namespace mirelo
