#pragma once

#include <string_view>

namespace mirelo {

// One line on standard error, prefixed by the local date and time ("2025/03/09 14:30:05 ").
void logLine(std::string_view text);

}  // namespace mirelo
