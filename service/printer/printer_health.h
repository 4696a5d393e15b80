// The printer's part of the booth's health report.
#pragma once

#include <string>

#include "health.h"

namespace mirelo {

// The booth's queue as the scheduler reports it now, with the paper ledger's count of what is
// left and of today's prints, for the data folder `dir`. Asks the scheduler.
PrinterHealth printerHealth(const std::string& dir);

}  // namespace mirelo
