#include "app.h"

#include <openssl/crypto.h>


namespace mirelo {

namespace {

Site siteOf(AppOptions& options) {
  const std::string host = "127.0.0.1:" + options.port;
  return {.mode = options.mode,
          .dir = std::move(options.dir),
          .host = host,
          .origin = "http://" + host,
          .token = std::move(options.token),
          .workbenchOrigin = std::move(options.workbenchOrigin)};
}

}  // namespace

App::App(AppOptions options)
    : site_(siteOf(options)),
      store_(site_.path("state.json")),
      // A sign-in and a kept photo each start a cloud sync run.
      account_({.workbenchOrigin = site_.workbenchOrigin, .onSignedIn = [this] { cloud_.startSync(); }}),
      history_({.folder = site_.path("history"),
                .previewFolder = site_.path("history-previews"),
                .olderPhotoFolders = {site_.path("outbox"), site_.path("photos")},
                .onSaved = [this] { cloud_.startSync(); }}),
      cloud_({.workbenchOrigin = site_.workbenchOrigin, .enabled = !site_.backend()}, account_, history_),
      check_(usb_, cloud_, site_.path(""), history_.folder(), MIRELO_RELEASE_DATE) {}

App::~App() = default;

bool sameSecret(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace mirelo
