// The parts of the booth's health report, each made by the library that knows it (the printer's
// by printer/, the photo history's by history/, the camera's from the camera's state); the
// backend link puts them together into the report it sends. A count or amount that nothing
// measures is -1; a state that nothing watches is "unknown".
#pragma once

#include <cstdint>
#include <string>

namespace mirelo {

struct CameraHealth {
  // "running" while the live view runs, "stopped", or "error" with the reason.
  std::string state = "unknown";
  std::string reason;
  // The camera's last failure, for the report's lastError.
  std::string lastError;
};

struct PrinterHealth {
  // "ready", "printing", "error" with the reason, or "unknown" while the booth has no queue.
  std::string state = "unknown";
  std::string reason;
  std::int64_t paperLeft = -1;
  std::int64_t printedToday = -1;
};

struct HistoryHealth {
  // The event the booth shot last.
  std::string event;
  std::int64_t photosToday = -1;
};

}  // namespace mirelo
