#include "app.h"

namespace mirelo {

bool historyRoute(App&, Request&, Response&) { return false; }

}  // namespace mirelo
