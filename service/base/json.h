// JSON as the service's files and callers expect it: a writer that escapes <, > and & inside
// texts, keeps non-ASCII text as raw UTF-8 and writes numbers in their shortest round-trip form;
// and a reader into plain records that ignores unknown keys, matches member names without regard
// to letter case and refuses values of the wrong type.
#pragma once

#include <boost/json.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace mirelo {

// Appends compact JSON to a text. Callers emit keys in the order the reply needs.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& number(double value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Inserts text that is already JSON (a cached record, a relayed value).
  JsonWriter& raw(std::string_view json);

 private:
  void separate();

  std::string& out_;
  // One flag per open container: whether the next element needs a comma.
  std::vector<bool> needComma_;
  bool afterKey_ = false;
};

// Appends `text` as a JSON string literal (quotes included).
void appendJsonString(std::string& out, std::string_view text);
// The shortest decimal text that reads back as the same double: 0, 2, -0.05, 1.5, 1e-7, 1e+21.
std::string formatNumber(double value);
// Serialises a parsed value with the writer's rules.
void appendJsonValue(std::string& out, const boost::json::value& value);

// Parses the whole of `text` as one JSON value (white space may follow, nothing else) and fills
// `target`; used for stored files.
template <class Record>
Status decodeJSONDocument(std::string_view text, Record& target);

// Parses the first complete JSON value of `text`; what follows it is ignored.
Status parseFirstValue(std::string_view text, boost::json::value& out);

// ---- Records ---------------------------------------------------------------------------------
// A record sets `static constexpr bool jsonRecord = true` and describes itself with
// `template <class Visitor> void fields(Visitor& v)` calling
// `v("key", member)` for each field in order. Supported member types: std::string, bool,
// std::int64_t, int, double, std::vector<T>, std::optional<std::vector<T>> (null stays distinct
// from an empty list), nested records, and for reading only Secret.

namespace json_detail {

bool decode(const boost::json::value& value, std::string& target);
bool decode(const boost::json::value& value, bool& target);
bool decode(const boost::json::value& value, std::int64_t& target);
bool decode(const boost::json::value& value, int& target);
bool decode(const boost::json::value& value, double& target);
bool keyMatches(std::string_view wanted, std::string_view given);

template <class T>
bool decode(const boost::json::value& value, std::vector<T>& target);
template <class Text>
  requires requires(const Text& t) { t.str(); t.identity(); }
bool decode(const boost::json::value& value, Text& target) {
  std::string text;
  if (!decode(value, text)) return false;
  target = Text(std::move(text));
  return true;
}
// A text filled in place and wiped later (Secret).
template <class Hidden>
  requires requires(Hidden& h) { h.wipe(); { h.text() } -> std::same_as<std::string&>; }
bool decode(const boost::json::value& value, Hidden& target) {
  return decode(value, target.text());
}
template <class T>
bool decode(const boost::json::value& value, std::optional<std::vector<T>>& target);
template <class Record>
  requires Record::jsonRecord
bool decode(const boost::json::value& value, Record& target);

struct FieldDecoder {
  const boost::json::object& object;
  bool ok = true;

  template <class T>
  void operator()(std::string_view name, T& member) {
    if (!ok) return;
    // Later keys win, as when the same member is given twice.
    for (const auto& entry : object) {
      if (!keyMatches(name, entry.key())) continue;
      if (entry.value().is_null()) {
        // null leaves a value untouched, but marks an optional list as absent.
        if constexpr (requires { member.reset(); }) member.reset();
        continue;
      }
      if (!decode(entry.value(), member)) {
        ok = false;
        return;
      }
    }
  }
};

template <class T>
bool decode(const boost::json::value& value, std::vector<T>& target) {
  if (value.is_null()) return true;
  const auto* array = value.if_array();
  if (!array) return false;
  std::vector<T> result;
  result.reserve(array->size());
  for (const auto& element : *array) {
    T item{};
    if (!element.is_null() && !decode(element, item)) return false;
    result.push_back(std::move(item));
  }
  target = std::move(result);
  return true;
}

template <class T>
bool decode(const boost::json::value& value, std::optional<std::vector<T>>& target) {
  if (value.is_null()) {
    target.reset();
    return true;
  }
  std::vector<T> list;
  if (!decode(value, list)) return false;
  target = std::move(list);
  return true;
}

template <class Record>
  requires Record::jsonRecord
bool decode(const boost::json::value& value, Record& target) {
  const auto* object = value.if_object();
  if (!object) return false;
  FieldDecoder decoder{*object};
  target.fields(decoder);
  return decoder.ok;
}

}  // namespace json_detail

// Fills `target` from a parsed value by the record rules; false when a value has the wrong type.
template <class Record>
[[nodiscard]] bool decodeValue(const boost::json::value& value, Record& target) {
  return json_detail::decode(value, target);
}

// Fills what it can of each field of `target` from an object and leaves the others as they
// are, so a damaged file reads as a record rather than as an error.
namespace json_detail {

struct LenientDecoder {
  const boost::json::object* object;
  template <class T>
  void operator()(std::string_view name, T& member) {
    if (!object) return;
    for (const auto& entry : *object) {
      if (!keyMatches(name, entry.key())) continue;
      T decoded{};
      if (decode(entry.value(), decoded)) member = decoded;
    }
  }
};

}  // namespace json_detail

template <class Record>
void decodeLenient(const boost::json::value& value, Record& target) {
  json_detail::LenientDecoder decoder{value.if_object()};
  target.fields(decoder);
}

// Parses the first JSON value in `text` (anything after it is ignored) and fills `target`.
// On failure `target` is in an unspecified but valid state.
template <class Record>
Status decodeJSON(std::string_view text, Record& target) {
  boost::json::value parsed;
  if (auto status = parseFirstValue(text, parsed); !status.ok()) return status;
  Record result{};
  if (!json_detail::decode(parsed, result)) return Status::Error("json: value does not fit the record");
  target = std::move(result);
  return Status::Ok();
}

template <class Record>
Status decodeJSONDocument(std::string_view text, Record& target) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::value parsed = boost::json::parse(text, ec, {}, options);
  if (ec) return Status::Error("json: " + ec.message());
  Record result{};
  if (!parsed.is_null() && !json_detail::decode(parsed, result))
    return Status::Error("json: value does not fit the record");
  target = std::move(result);
  return Status::Ok();
}

// ---- Writing records ---------------------------------------------------------------------------

namespace json_detail {

inline void encode(JsonWriter& writer, const std::string& value) { writer.string(value); }
template <class Text>
  requires requires(const Text& t) { t.str(); t.identity(); }
void encode(JsonWriter& writer, const Text& value) { writer.string(std::string_view(value)); }
inline void encode(JsonWriter& writer, bool value) { writer.boolean(value); }
inline void encode(JsonWriter& writer, std::int64_t value) { writer.integer(value); }
inline void encode(JsonWriter& writer, int value) { writer.integer(value); }
inline void encode(JsonWriter& writer, double value) { writer.number(value); }
template <class T>
void encode(JsonWriter& writer, const std::vector<T>& list);
template <class T>
void encode(JsonWriter& writer, const std::optional<std::vector<T>>& list);
template <class Record>
  requires Record::jsonRecord
void encode(JsonWriter& writer, const Record& record);

struct FieldEncoder {
  JsonWriter& writer;
  template <class T>
  void operator()(std::string_view name, const T& member) {
    writer.key(name);
    encode(writer, member);
  }
};

template <class T>
void encode(JsonWriter& writer, const std::vector<T>& list) {
  writer.beginArray();
  for (const auto& item : list) encode(writer, item);
  writer.endArray();
}

template <class T>
void encode(JsonWriter& writer, const std::optional<std::vector<T>>& list) {
  if (!list) {
    writer.null();
    return;
  }
  encode(writer, *list);
}

template <class Record>
  requires Record::jsonRecord
void encode(JsonWriter& writer, const Record& record) {
  writer.beginObject();
  FieldEncoder encoder{writer};
  // One field list serves reading and writing; the encoder only reads the members.
  const_cast<Record&>(record).fields(encoder);
  writer.endObject();
}

}  // namespace json_detail

// Writes a value (a record, a list of records, a text, …) by the record rules.
template <class T>
void encodeValue(JsonWriter& writer, const T& value) {
  json_detail::encode(writer, value);
}

// A record as compact JSON, keys in field order, no key left out.
template <class Record>
std::string encodeJSON(const Record& record) {
  std::string out;
  JsonWriter writer(out);
  json_detail::encode(writer, record);
  return out;
}

}  // namespace mirelo
