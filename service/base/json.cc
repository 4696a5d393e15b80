/*
 * Writes JSON text and reads it back into typed variables. Text is built either step by step with
 * JsonWriter or from a finished boost::json value; both ways share appendJsonString and
 * formatNumber, so strings and doubles look the same from either. For reading, parseFirstValue
 * turns text into a value and the decode overloads each move one value into a target, reporting a
 * wrong type by returning false. JsonWriter does not check its call order: begin and end calls
 * must pair up, and inside an object each value must follow a key.
 */
#include "json.h"

#include "text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace mirelo {

// Copies unescaped runs in one append and breaks them only at a byte that needs an escape. Bytes
// from 0x80 up pass through as they are, so UTF-8 is neither changed nor checked.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default:
        if (c >= 0x20 && c != '<' && c != '>' && c != '&') continue;
    }
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (escape) {
      out.append(escape);
    } else {
      const char unicode[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(unicode, sizeof unicode);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

std::string formatNumber(double value) {
  if (!std::isfinite(value)) return "null";  // JSON has no infinities; never stored
  // Negative zero also compares equal to 0, so its sign is dropped.
  if (value == 0) return "0";
  char buffer[64];
  const double magnitude = std::fabs(value);
  std::to_chars_result result;
  // Very small and very large magnitudes take an exponent; between them the shortest digits that
  // read back to the same double are written in fixed notation, 0.5 or 1500000.
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    // "1e-07" -> "1e-7", "1e+21" stays: exponents without leading zeros.
    const auto e = text.find('e');
    // Skips the 'e' and the sign that to_chars writes after it. The loop below keeps at least one
    // digit.
    std::size_t digits = e + 2;
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
    return text;
  }
  result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// Runs before every key and value. needComma_ has one entry per open container, true once that
// container has a member. For {"a":1,"b":2}, key a sets the entry, 1 only clears afterKey_, and
// key b finds the entry set and writes the comma. At top level the stack is empty and no comma is
// written.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needComma_.empty()) {
    if (needComma_.back()) out_.push_back(',');
    needComma_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  // Must come before the push: it consults and marks the parent's entry, not the new container's.
  separate();
  out_.push_back('{');
  needComma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  // Uncovers the parent's entry, already true since this object began, so the next member gets its
  // comma. Needs a matching beginObject, as popping an empty stack is undefined.
  needComma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_.push_back(':');
  // Tells the next separate() that a value follows the colon, so it writes no comma.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  separate();
  out_ += formatNumber(value);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  separate();
  // The longest value, the smallest 64-bit integer, takes 20 characters with its sign.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  // Copied without escaping or checking, so it must be one complete JSON value.
  out_.append(json);
  return *this;
}

// Recurses once per nesting level and writes no whitespace. Values from parseFirstValue are at
// most 64 levels deep, which bounds the recursion for them.
void appendJsonValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); break;
    case boost::json::kind::double_: out += formatNumber(value.get_double()); break;
    case boost::json::kind::string: appendJsonString(out, value.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonValue(out, element);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& entry : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, entry.key());
        out.push_back(':');
        appendJsonValue(out, entry.value());
      }
      out.push_back('}');
      break;
    }
  }
}

// Reads one value and ignores what follows it, so {"a":1} x succeeds. `out` is assigned only on
// success.
Status parseFirstValue(std::string_view text, boost::json::value& out) {
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // write_some stops at the end of the first value, where write would report the extra text as an
  // error.
  parser.write_some(text.data(), text.size(), ec);
  // A top-level number such as 12 could still go on, so only finish() completes it; a cut-off
  // object fails here instead.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return Status::Error("json: " + (ec ? ec.message() : std::string("incomplete value")));
  out = parser.release();
  return Status::Ok();
}

namespace json_detail {

bool keyMatches(std::string_view wanted, std::string_view given) { return equalsIgnoringCase(wanted, given); }

// Like the other overloads, leaves `target` untouched when the type does not fit, so a value set
// beforehand survives.
bool decode(const boost::json::value& value, std::string& target) {
  const auto* text = value.if_string();
  if (!text) return false;
  target.assign(text->data(), text->size());
  return true;
}

bool decode(const boost::json::value& value, bool& target) {
  if (!value.is_bool()) return false;
  target = value.get_bool();
  return true;
}

bool decode(const boost::json::value& value, std::int64_t& target) {
  if (value.is_int64()) {
    target = value.get_int64();
    return true;
  }
  // Beyond the range, or written with a fraction or an exponent ("1.0", "1e2"): not an integer.
  return false;
}

bool decode(const boost::json::value& value, int& target) {
  std::int64_t wide = 0;
  // The range is checked on the 64-bit value before narrowing: 2147483648 is refused, not wrapped
  // to a negative number.
  if (!decode(value, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  target = static_cast<int>(wide);
  return true;
}

bool decode(const boost::json::value& value, double& target) {
  // Whole numbers are accepted too, since the parser stores 3 as an integer and 3.0 as a double.
  // Integers beyond 2^53 may be rounded.
  if (value.is_double()) target = value.get_double();
  else if (value.is_int64()) target = static_cast<double>(value.get_int64());
  else if (value.is_uint64()) target = static_cast<double>(value.get_uint64());
  else return false;
  return true;
}

}  // namespace json_detail
}  // namespace mirelo
