#include "app.h"

namespace mirelo {

bool linkCoreRoute(App&, Request&, Response&) { return false; }

}  // namespace mirelo
