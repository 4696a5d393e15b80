// Any bytes read as state.json or as a request body: no crash, and what is accepted writes back
// out as text that reads in again to the same state.
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "json.h"
#include "state.h"

namespace {

// Finds objects that name a key twice. The record reader works on a parsed tree, where the last
// of such keys has already replaced the others, while the start-up reader sees every one of them
// in order; the two only have to agree on files without such keys.
struct DuplicateKeys {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  std::vector<std::set<std::string>> objects;
  std::string key;
  bool found = false;
  using ec = boost::system::error_code;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { objects.emplace_back(); return true; }
  bool on_object_end(std::size_t, ec&) { objects.pop_back(); return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(std::string_view part, std::size_t, ec&) { key.append(part); return true; }
  bool on_key(std::string_view part, std::size_t, ec&) {
    key.append(part);
    found |= !objects.back().insert(key).second;
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_string(std::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(std::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, std::string_view, ec&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, ec&) { return true; }
  bool on_double(double, std::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(std::string_view, ec&) { return true; }
  bool on_comment(std::string_view, ec&) { return true; }
};

bool hasDuplicateKeys(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::basic_parser<DuplicateKeys> parser(options);
  boost::system::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  return parser.handler().found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The start-up reader and the record reader agree on every file.
  if (!hasDuplicateKeys(text)) {
    mirelo::State decoded;
    const auto loaded = mirelo::loadState(std::make_shared<const std::string>(text));
    const bool decodedOk = mirelo::decodeJSONDocument(text, decoded).ok();
    if (loaded.ok() != decodedOk) std::abort();
    if (loaded.ok() && mirelo::serializeStateText(*loaded) != mirelo::serializeStateText(decoded)) std::abort();
  }
  for (bool wholeDocument : {true, false}) {
    mirelo::State state;
    const bool ok = wholeDocument ? mirelo::decodeJSONDocument(text, state).ok() : mirelo::decodeJSON(text, state).ok();
    if (!ok) continue;
    const std::string written = mirelo::serializeStateText(state);
    mirelo::State again;
    if (!mirelo::decodeJSONDocument(written, again) || mirelo::serializeStateText(again) != written) std::abort();
  }
  return 0;
}
