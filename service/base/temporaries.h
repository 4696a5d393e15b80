// Temporary files that interrupted writes leave behind.
#pragma once

#include <string>

namespace mirelo {

// Removes every ".pending-…" file that atomic() left in the data directory and in the folders it
// writes (a write cut short by a crash or a power loss never gets to remove its own). Only this
// program makes such names and one instance serves a data directory, so none of them is in use
// before the service listens. Returns how many were removed.
int removeStaleTemporaries(const std::string& dir);

}  // namespace mirelo
