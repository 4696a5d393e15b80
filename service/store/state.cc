/*
 * Turns the state record into JSON text for storing or sending, and edits its event and paper
 * lists by identifier. One routine writes the frame of an event and hands each paper to a
 * callback, so the same layout serves both a plain append and the piecewise form that points at
 * image text instead of copying it. The piecewise form depends on each paper's remembered check of
 * whether its image can stand between quotes unchanged. The history entry's JSON and the two time
 * formats stand apart from that path.
 */
#include "state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "json.h"

namespace mirelo {

std::string Paper::json() const { return encodeJSON(*this); }

bool Paper::plainData() const {
  // Address and size are both compared because two texts can start at the same place in a shared
  // buffer and differ in length. A default-constructed text has a null address and size 0, which
  // matches the initial fields, so it reports false without a scan and takes the escaping path.
  if (plainChecked != Data.identity() || plainCheckedSize != Data.size()) {
    plain = true;
    for (const char c : std::string_view(Data)) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        plain = false;
        break;
      }
    }
    plainChecked = Data.identity();
    plainCheckedSize = Data.size();
  }
  return plain;
}

// The search also covers papers appended earlier in the same call, so a repeated identifier in
// `added` leaves its last record: A, B merged with B2, C, C2 gives A, B2, C2. Replaced papers keep
// their position. An absent list becomes a present one even when nothing is added, so it is then
// written as [] and not null.
void Event::mergePapers(std::vector<Paper> added) {
  std::vector<Paper> merged = Papers ? std::move(*Papers) : std::vector<Paper>{};
  for (auto& paper : added) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const Paper& p) { return p.ID == paper.ID; });
    if (same != merged.end()) *same = std::move(paper);
    else merged.push_back(std::move(paper));
  }
  Papers = std::move(merged);
}

void State::upsertEvent(const Event& event) {
  if (!Events) Events.emplace();
  bool replaced = false;
  for (auto& stored : *Events) {
    if (stored.ID == event.ID) {
      stored = event;
      replaced = true;
    }
  }
  // Appending may reallocate the list, which invalidates pointers obtained earlier from findEvent.
  if (!replaced) Events->push_back(event);
}

const Event* State::findEvent(std::string_view id) const {
  if (!Events) return nullptr;
  for (const auto& event : *Events)
    if (event.ID == id) return &event;
  return nullptr;
}

namespace {

// Appends an event up to (and including) the papers' opening bracket, calling `paper` for each
// paper's text so that callers can either copy it or reference it.
template <class PaperSink>
void appendEventParts(std::string& out, const Event& event, PaperSink&& paper) {
  // The whole object is written here, closing brace included. The callback must supply exactly one
  // JSON value per paper, since the commas and brackets around it are added here.
  out += "{\"id\":";
  appendJsonString(out, event.ID);
  out += ",\"name\":";
  appendJsonString(out, event.Name);
  out += ",\"date\":";
  appendJsonString(out, event.Date);
  out += ",\"papers\":";
  if (!event.Papers) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const auto& p : *event.Papers) {
      if (!first) out += ',';
      first = false;
      paper(p);
    }
    out += ']';
  }
  out += ",\"version\":";
  appendJsonString(out, event.Version);
  out += '}';
}

}  // namespace

void appendEventJSON(std::string& out, const Event& event) {
  appendEventParts(out, event, [&](const Paper& p) {
    JsonWriter writer(out);
    encodeValue(writer, p);
  });
}

// The returned views point into `scratch` and into the papers' image texts, so both must stay
// alive and unchanged until the views have been used. Earlier content of `scratch` is discarded.
std::vector<std::string_view> serializeState(const State& state, std::string& scratch) {
  // The small parts go into `scratch`; paper images are referenced where they lie. Offsets are
  // collected first because `scratch` may move while it grows.
  struct Piece {
    bool image;
    std::size_t begin, end;
    std::string_view text;
  };
  std::vector<Piece> pieces;
  std::size_t mark = 0;
  // Closes the run of small text since the last mark as one piece; an empty run adds none.
  auto cut = [&] {
    if (scratch.size() > mark) pieces.push_back({false, mark, scratch.size(), {}});
    mark = scratch.size();
  };
  scratch.clear();
  scratch += "{\"events\":";
  if (!state.Events) {
    scratch += "null";
  } else {
    scratch += '[';
    bool first = true;
    for (const auto& event : *state.Events) {
      if (!first) scratch += ',';
      first = false;
      appendEventParts(scratch, event, [&](const Paper& p) {
        scratch += "{\"id\":";
        appendJsonString(scratch, p.ID);
        scratch += ",\"name\":";
        appendJsonString(scratch, p.Name);
        scratch += ",\"data\":";
        if (p.plainData()) {
          // The opening quote ends the piece before the image and the closing quote begins the one
          // after it. Two plain images therefore give five pieces: text, image, text, image, text.
          scratch += '"';
          cut();
          pieces.push_back({true, 0, 0, p.Data});
          scratch += '"';
        } else {
          appendJsonString(scratch, p.Data);
        }
        scratch += ",\"version\":";
        appendJsonString(scratch, p.Version);
        scratch += '}';
      });
    }
    scratch += ']';
  }
  scratch += ",\"config\":";
  scratch += encodeJSON(state.config);
  scratch += ",\"synced\":";
  appendJsonString(scratch, state.Synced);
  scratch += '}';
  // The tail must be cut before the views are built, and `scratch` must not grow afterwards,
  // because offsets become real addresses below.
  cut();
  std::vector<std::string_view> views;
  views.reserve(pieces.size());
  for (const auto& piece : pieces) {
    if (piece.image) views.push_back(piece.text);
    else views.emplace_back(scratch.data() + piece.begin, piece.end - piece.begin);
  }
  return views;
}

std::string serializeStateText(const State& state) {
  std::string scratch;
  std::string text;
  for (auto piece : serializeState(state, scratch)) text += piece;
  return text;
}

// The entry's `stamp` is not written; the text carries the time from `Time` alone.
std::string itemJSON(const item& entry) {
  std::string out = "{\"id\":";
  appendJsonString(out, entry.ID);
  out += ",\"time\":";
  appendJsonString(out, entry.Time);
  if (!entry.EventID.empty()) {
    out += ",\"eventId\":";
    appendJsonString(out, entry.EventID);
  }
  if (!entry.Media.empty()) {
    out += ",\"media\":";
    appendJsonString(out, entry.Media);
  }
  if (entry.Hidden) out += ",\"hidden\":true";
  out += '}';
  return out;
}

std::string now() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string localTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string result = text;
  long offset = local.tm_gmtoff;
  if (offset == 0) return result + "Z";
  // The sign is taken before the offset is made positive, so that it survives when the hours are
  // zero. An offset of -12600 seconds gives '-', 3 hours and 210 % 60 = 30 minutes, written as
  // -03:30.
  const char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
  return result + text;
}

}  // namespace mirelo
