// The paper ledger: what the operator loaded into each printer and how much of it is left, the
// prints counted per event, and the queue the booth prints to. One small file in the data
// folder, so all of it survives a restart.
#pragma once

#include <functional>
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
  // The queue the shell last said it prints to; empty until it has.
  std::string queue;
  // Copies printed on the local day `printedDay` ("YYYY-MM-DD").
  std::string printedDay;
  int printedOnDay = 0;
};

inline constexpr const char* kPaperLedgerFile = "printer-paper.json";
// The file's layout; files without one were written by earlier releases and read the same.
inline constexpr int kPaperLedgerVersion = 1;
inline constexpr int kMaxPaperLoad = 10000;

// The ledger stored in the data folder `dir`; an empty one when none is stored or it is unreadable.
PaperLedger readPaperLedger(const std::string& dir);
// The ledger as stored: {"version": 1, "printers", "events", "queue"?, "today"?}.
std::string encodePaperLedger(const PaperLedger& ledger);
// Copies printed today, by the local clock.
int printedToday(const PaperLedger& ledger);
// Prints left in `printer`; nullopt when no paper was loaded into it.
std::optional<int> paperLeft(const std::string& dir, const std::string& printer);
// Whether `left` of `loaded` is at the warning mark (10 % or less).
bool paperLow(const PaperCount& count);
// The queue the booth prints to: the one the shell named last, else the scheduler's default;
// empty when there is neither.
std::string boothQueue(const std::string& dir);
// Why `copies` more may not be printed on `printer`; empty when they may.
std::string printRefusal(const PaperLedger& ledger, const std::string& printer, int copies);

// What GET /api/printer/paper answers for `printer`, as JSON text (the pages' news carries it).
std::string paperLedgerText(const std::string& dir, const std::string& printer);
// Whether `name` names a print queue (or is empty, when `mayBeEmpty`); otherwise replies 400
// "打印机名称无效".
bool acceptPrinterName(std::string_view name, Response& response, bool mayBeEmpty = false);

// GET /api/printer/paper?printer=Q[&copies=N]: {printer, loaded, left, low, counted, events}, and
// with `copies` the refusal of a print of that many ("" when it may go).
// REQUIRES: the state lock held (it keeps the file to one writer).
void replyPaperLedger(const Site& site, Request& request, Response& response);
// POST /api/printer/paper {printer, loaded}: a refill (1…10000 prints) or, with 0, no count kept.
// REQUIRES: the state lock held.
void loadPrinterPaper(const Site& site, Request& request, Response& response);
// POST /api/printer/queue {printer}: the queue the shell prints to from now on.
// REQUIRES: the state lock held.
void setBoothQueue(const Site& site, Request& request, Response& response);
// POST /api/printer/print {printer, copies}: whether the shell may submit that print; refused
// with 409 when the paper counted in the queue is short. The queue becomes the booth's.
// REQUIRES: the state lock held.
void allowPrint(const Site& site, Request& request, Response& response);
// The event a photo was saved for; empty when none.
using PhotoEvent = std::function<std::string(const std::string& photo)>;
// POST /api/printer/paper/count {printer, copies, event | photo}: copies submitted; counts down
// what is left (never below 0) and the prints of the event (named, or that of the photo).
// REQUIRES: the state lock held.
void countPrintedPaper(const Site& site, Request& request, Response& response, const PhotoEvent& eventOf);

}  // namespace mirelo
