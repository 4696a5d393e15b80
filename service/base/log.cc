/*
 * Builds the stamp, the text and a closing newline in one string and passes it to a single fwrite,
 * so lines from different threads stay whole.
 */
#include "log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace mirelo {

void logLine(std::string_view text) {
  const std::time_t seconds = std::time(nullptr);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace mirelo
