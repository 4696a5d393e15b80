#include "app.h"

namespace mirelo {

bool eventCoreRoute(App&, Request&, Response&) { return false; }

}  // namespace mirelo
