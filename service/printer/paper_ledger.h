// The paper ledger: what the operator loaded into each printer and how much of it is left, and
// the prints counted per event. One small file in the data folder, so the count survives a restart.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "route.h"

namespace mirelo {

struct PaperCount {
  int loaded = 0;  // 0: nothing loaded, nothing counted down
  int left = 0;
};

struct PaperLedger {
  std::map<std::string, PaperCount> printers;
  std::map<std::string, int> eventPrints;
};

inline constexpr const char* kPaperLedgerFile = "printer-paper.json";
inline constexpr int kMaxPaperLoad = 10000;

// The ledger stored in the data folder `dir`; an empty one when none is stored or it is unreadable.
PaperLedger readPaperLedger(const std::string& dir);
// Prints left in `printer`; nullopt when no paper was loaded into it.
std::optional<int> paperLeft(const std::string& dir, const std::string& printer);
// Whether `left` of `loaded` is at the warning mark (10 % or less).
bool paperLow(const PaperCount& count);

// What GET /api/printer/paper answers for `printer`, as JSON text (the pages' news carries it).
std::string paperLedgerText(const std::string& dir, const std::string& printer);
// GET /api/printer/paper?printer=Q: {printer, loaded, left, low, counted, events}.
// REQUIRES: the state lock held (it keeps the file to one writer).
void replyPaperLedger(const Site& site, Request& request, Response& response);
// POST /api/printer/paper {printer, loaded}: a refill (1…10000 prints) or, with 0, no count kept.
// REQUIRES: the state lock held.
void loadPrinterPaper(const Site& site, Request& request, Response& response);
// POST /api/printer/paper/count {printer, copies, event}: copies submitted; counts down what is
// left (never below 0) and the event's prints.
// REQUIRES: the state lock held.
void countPrintedPaper(const Site& site, Request& request, Response& response);

}  // namespace mirelo
