// Any bytes read as state.json or as a request body: no crash, and what is accepted writes back
// out as text that reads in again to the same state.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json.h"
#include "state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The start-up reader and the record reader agree on every file.
  {
    mirelo::State loaded, decoded;
    const bool loadedOk = mirelo::loadState(std::make_shared<const std::string>(text), loaded, nullptr);
    const bool decodedOk = mirelo::decodeJSONDocument(text, decoded);
    if (loadedOk != decodedOk) std::abort();
    if (loadedOk && mirelo::serializeStateText(loaded) != mirelo::serializeStateText(decoded)) std::abort();
  }
  for (bool wholeDocument : {true, false}) {
    mirelo::State state;
    const bool ok = wholeDocument ? mirelo::decodeJSONDocument(text, state) : mirelo::decodeJSON(text, state);
    if (!ok) continue;
    const std::string written = mirelo::serializeStateText(state);
    mirelo::State again;
    if (!mirelo::decodeJSONDocument(written, again) || mirelo::serializeStateText(again) != written) std::abort();
  }
  return 0;
}
