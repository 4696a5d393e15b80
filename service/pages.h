// The pages and assets built into the program.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "route.h"
#include "store.h"

namespace mirelo {

// GET /assets/…: a built-in file other than a document, as its type; 404 "未找到" for a path
// that names none.
void serveAsset(const Request& request, Response& response);

// GET /, /camera and /standalone: the booth's pages with the request token written in.
// REQUIRES: store.mutex() held.
void serveBoothPage(const Site& site, const Store& store, Request& request, Response& response);

// Page path ("web/ui.js") to its bytes; never changes.
const std::map<std::string, std::string_view, std::less<>>& builtinPages();

}  // namespace mirelo
