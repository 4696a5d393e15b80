/*
 * Joins the ledger's counts with the scheduler's live state of the booth's queue into one report,
 * turning a scheduler error into the state "error" instead of letting it escape.
 */
#include "printer_health.h"

#include "paper_ledger.h"
#include "printer_state.h"

namespace mirelo {

PrinterHealth printerHealth(const std::string& dir) {
  PrinterHealth health;
  // Filled in before the early return, so today's prints are reported even without a queue.
  health.printedToday = printedToday(readPaperLedger(dir));
  const std::string queue = boothQueue(dir);
  if (queue.empty()) return health;
  // -1 stands for no count kept; 0 means used up.
  health.paperLeft = paperLeft(dir, queue).value_or(-1);
  try {
    const PrinterStatus printer = printerStatus(queue);
    if (!printer.ready()) {
      health.state = "error";
      const std::string troubles = describeTroubles(printer.blockingTroubles());
      health.reason = queue + "：" + (troubles.empty() ? "不接受新任务" : troubles);
    } else {
      health.state = printer.state == "processing" ? "printing" : "ready";
      health.reason = queue;
    }
  } catch (const PrinterError& error) {
    health.state = "error";
    health.reason = queue + "：" + error.what();
  }
  return health;
}

}  // namespace mirelo
