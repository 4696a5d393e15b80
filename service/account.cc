#include "account.h"

#include "app.h"

namespace mirelo {

bool accountRoute(App&, Request&, Response&) { return false; }

}  // namespace mirelo
