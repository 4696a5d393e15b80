// The persisted state and its records, the history entry, and the times the records carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace mirelo {

// Immutable text shared by copies: the event list is copied at every commit, and paper images
// are large. The text may live inside a larger buffer (the state file it was read from), which
// stays alive as long as any text points into it.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    view_ = *owned;
    owner_ = std::move(owned);
  }
  SharedText(const char* text) : SharedText(std::string(text)) {}
  SharedText(std::shared_ptr<const void> owner, std::string_view view) : owner_(std::move(owner)), view_(view) {}
  std::string_view str() const { return view_; }
  operator std::string_view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  bool operator==(const SharedText& other) const { return view_ == other.view_; }
  // Identity of the text: equal for copies of one text.
  const void* identity() const { return view_.data(); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

// A frame template. Its image never changes once stored, so the record keeps its serialised
// text and a commit of a large state costs little more than the write.
struct Paper {
  static constexpr bool jsonRecord = true;
  std::string ID;
  std::string Name;
  SharedText Data;  // data URL
  std::string Version;

  template <class Visitor>
  void fields(Visitor& v) {
    v("id", ID);
    v("name", Name);
    v("data", Data);
    v("version", Version);
  }

  // The record as JSON.
  std::string json() const;
  // Whether the image text needs no escaping in JSON, so that state.json can carry it as it
  // lies. Checked once for each text (copies of the record share the answer).
  bool plainData() const;

  // Not part of the record: the text plainData() last checked and its answer.
  mutable const void* plainChecked = nullptr;
  mutable std::size_t plainCheckedSize = 0;
  mutable bool plain = false;
};

struct Event {
  static constexpr bool jsonRecord = true;
  std::string ID;
  std::string Name;
  std::string Date;
  std::optional<std::vector<Paper>> Papers;  // absent list is written as null
  std::string Version;

  template <class Visitor>
  void fields(Visitor& v) {
    v("id", ID);
    v("name", Name);
    v("date", Date);
    v("papers", Papers);
    v("version", Version);
  }

  // Adds `added` to the papers: each replaces the paper with its identifier, or is appended.
  void mergePapers(std::vector<Paper> added);
};

struct Config {
  static constexpr bool jsonRecord = true;
  std::string Server;
  std::string Token;

  template <class Visitor>
  void fields(Visitor& v) {
    v("server", Server);
    v("token", Token);
  }
};

struct State {
  static constexpr bool jsonRecord = true;
  std::optional<std::vector<Event>> Events;
  Config config;
  std::string Synced;

  template <class Visitor>
  void fields(Visitor& v) {
    v("events", Events);
    v("config", config);
    v("synced", Synced);
  }

  const Event* findEvent(std::string_view id) const;
  // Replaces every event with the identifier of `event`, or appends it when there is none.
  void upsertEvent(const Event& event);
};

// The history entry: one photo of the history listing.
struct item {
  std::string ID;
  std::string Time;
  std::string EventID;  // left out of the JSON when empty
  // The video or GIF whose poster the photo `ID` is; left out of the JSON when empty.
  std::string Media;
  // Hidden from the wall by the operator; in the JSON only when set.
  bool Hidden = false;
  std::chrono::system_clock::time_point stamp;
};

// Reads `state.json` text: one JSON value, white space around it, keys matched without regard
// to letter case, unknown keys ignored, wrong types refused. Paper images that need no unescaping
// stay in `text` instead of being copied.
// `owner` keeps `text` alive.
ErrorOr<State> loadState(std::shared_ptr<const void> owner, std::string_view text);
inline ErrorOr<State> loadState(std::shared_ptr<const std::string> text) {
  const std::string_view view = *text;
  return loadState(std::move(text), view);
}

// Reads the state file at `path`; a missing file gives the empty state. IOError when the file
// cannot be read, InvalidArgument when it is not a state record.
ErrorOr<State> readStateFile(const std::string& path);

// `state.json` text: compact, keys in field order, no trailing line feed. Papers reuse their
// cached text. Returned as pieces so a large state is written without one more copy of itself.
std::vector<std::string_view> serializeState(const State& state, std::string& scratch);
std::string serializeStateText(const State& state);
// Serialises an event with its cached papers.
void appendEventJSON(std::string& out, const Event& event);
std::string itemJSON(const item& entry);

// ---- Times ----------------------------------------------------------------------------------

// The current time in UTC, RFC 3339 with whole seconds and Z.
std::string now();
// RFC 3339 in the machine's local zone with its numeric offset (Z when UTC), whole seconds.
std::string localTime(std::chrono::system_clock::time_point when);

}  // namespace mirelo
