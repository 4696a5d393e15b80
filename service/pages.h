// The pages and assets built into the program.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace mirelo {

// Page path ("web/ui.js") to its bytes; never changes.
const std::map<std::string, std::string_view, std::less<>>& builtinPages();

}  // namespace mirelo
