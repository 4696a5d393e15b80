#include "app.h"

#include <openssl/crypto.h>

#include "account.h"
#include "cloud.h"
#include "usb.h"

namespace mirelo {

App::App(AppOptions options)
    : mode(options.mode),
      dir(std::move(options.dir)),
      host("127.0.0.1:" + options.port),
      origin("http://" + host),
      token(std::move(options.token)),
      workbenchOrigin(std::move(options.workbenchOrigin)) {
  usb = std::make_unique<UsbCamera>(*this);
  account = std::make_unique<Account>(*this);
  cloud = std::make_unique<CloudAlbum>(*this);
}

App::~App() = default;

Status App::persist(State next) {
  std::string scratch;
  if (auto status = atomic(path("state.json"), serializeState(next, scratch)); !status.ok()) return status;
  s = std::move(next);
  return Status::Ok();
}

bool sameSecret(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace mirelo
