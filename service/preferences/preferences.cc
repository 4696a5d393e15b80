#include "preferences.h"

#include <string>

#include "files.h"

namespace mirelo {

namespace {

constexpr std::int64_t kPreferencesLimit = 4096;
constexpr const char* kPreferencesFile = "capture-preferences.json";

// The shooting page's grade sliders. All zeros stand for a record never stored.
struct capturePreferences {
  static constexpr bool jsonRecord = true;
  double Exposure = 0;
  int Temperature = 0;
  int Tint = 0;
  std::int64_t Revision = 0;

  template <class Visitor>
  void fields(Visitor& v) {
    v("exposure", Exposure);
    v("temperature", Temperature);
    v("tint", Tint);
    v("revision", Revision);
  }

  bool inRange() const {
    return Exposure >= -2 && Exposure <= 2 && Temperature >= -100 && Temperature <= 100 && Tint >= -100 &&
           Tint <= 100;
  }
};

// What can be read of the stored record: a damaged file reads as a record (its readable fields,
// zeros for the others) rather than as an error.
capturePreferences storedPreferences(const Site& site) {
  capturePreferences record;
  const auto text = readFile(site.path(kPreferencesFile));
  boost::json::value parsed;
  if (!text || !parseFirstValue(*text, parsed).ok()) return record;
  decodeLenient(parsed, record);
  return record;
}

}  // namespace

void saveCapturePreferences(const Site& site, Request& request, Response& response) {
  capturePreferences posted;
  if (!readJSON(request, posted, kPreferencesLimit) || !posted.inRange()) {
    response.error(400, "调色参数超出范围");
    return;
  }
  const capturePreferences stored = storedPreferences(site);
  // A late write from before the stored one loses; an equal revision counts as newer.
  if (posted.Revision < stored.Revision) {
    response.json(200, encodeJSON(stored));
    return;
  }
  std::string text = encodeJSON(posted);
  if (auto status = atomic(site.path(kPreferencesFile), text); !status.ok()) {
    replyFailure(response, status, "参数保存失败");
    return;
  }
  response.json(200, std::move(text));
}

void replyCapturePreferences(const Site& site, Response& response) {
  response.json(200, encodeJSON(storedPreferences(site)));
}

}  // namespace mirelo
