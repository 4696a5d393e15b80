#include "app.h"

namespace mirelo {

bool preferencesRoute(App&, Request&, Response&) { return false; }

}  // namespace mirelo
