#include "cloud.h"

#include "app.h"

namespace mirelo {

bool cloudRoute(App&, Request&, Response&) { return false; }

void App::syncCloudPhotos() {}

}  // namespace mirelo
