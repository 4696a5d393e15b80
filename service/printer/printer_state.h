// The state of a print queue and of its jobs as the scheduler reports it over IPP (libcups),
// the operator's texts for the printer's troubles, and resuming a stopped queue. Shared by the
// desktop shell (its print actions) and the service (its checks), so it knows nothing of either.
//
// Every request goes to the scheduler libcups reaches by default (CUPS_SERVER or the client
// configuration) on the calling thread's own connection, so several threads may ask at once.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo {

// A request the scheduler did not answer; what() is the operator's text.
class PrinterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Marker {
  std::string name;
  int level = -1;  // percent; -1 when the driver does not know
};

struct PrinterStatus {
  std::string queue;
  std::string state;                 // "idle", "processing" or "stopped"
  std::vector<std::string> reasons;  // printer-state-reasons, without "none"
  std::string message;               // printer-state-message: the driver's English, for the log only
  bool accepting = false;            // printer-is-accepting-jobs
  int queuedJobs = 0;
  std::vector<Marker> markers;
  // The operator's texts of the troubles, in a fixed order; empty when nothing is wrong.
  std::vector<std::string> troubles;

  bool stopped() const { return state == "stopped"; }
  // The troubles that keep the queue from printing, in their order (a low supply only warns).
  std::vector<std::string> blockingTroubles() const;
  // Whether a job sent now would print: accepting jobs, not stopped, nothing blocking.
  bool ready() const { return accepting && !stopped() && blockingTroubles().empty(); }
};

struct JobStatus {
  bool known = false;                       // false: the scheduler no longer knows the job
  std::string state;                        // "pending", "held", "processing", "stopped",
                                            // "canceled", "aborted" or "completed"
  std::vector<std::string> reasons;         // job-state-reasons
  std::vector<std::string> printerReasons;  // job-printer-state-reasons: the device's at the end
  std::string printerMessage;               // job-printer-state-message

  bool finished() const { return state == "completed" || state == "canceled" || state == "aborted"; }
};

// ---- The operator's texts ----------------------------------------------------------------------

// The operator's text of one printer-state-reasons keyword, its -error/-warning/-report ending
// ignored; empty for a keyword the table does not know.
std::string reasonText(std::string_view keyword);
// The texts of a printer's state: one per trouble, each once, what stops the prints before what
// only warns; a stopped queue is "已暂停" even without the "paused" reason; an error the table
// does not name is "其他故障". Passing states, the scheduler's notes on its own setup and the
// warnings of faults nobody acts on yet add nothing.
std::vector<std::string> troubleTexts(std::string_view state, const std::vector<std::string>& reasons);
// Whether a trouble keeps the queue from printing (a low supply only warns).
bool blocksPrinting(std::string_view trouble);
// One line for the troubles, joined by "、".
std::string describeTroubles(const std::vector<std::string>& troubles);
// The scheduler's own words, for the log and the device check's detail: the keywords as it
// sent them and its message (English, as the printer's driver wrote it); empty when it says nothing.
std::string schedulerWords(const std::vector<std::string>& reasons, std::string_view message);

// Queue names as the scheduler allows them: UTF-8 text, printable, no space, slash or "#".
bool validQueueName(std::string_view name);

// ---- Asking the scheduler ----------------------------------------------------------------------

// The scheduler's default destination (lpoptions or the server's default); empty when none.
std::string defaultQueue();
// Get-Printer-Attributes of `queue`. Throws PrinterError ("打印机不可用" for an unknown queue).
PrinterStatus printerStatus(const std::string& queue);
// Get-Job-Attributes of job `id`; a job of another queue than `queue` counts as unknown.
// Throws PrinterError when the scheduler cannot be reached.
JobStatus jobStatus(const std::string& queue, int id);
// The number in a job identifier "queue-12"; nullopt when it is not one of `queue`.
std::optional<int> jobNumber(std::string_view jobID, std::string_view queue);

// Enables the queue, makes it accept jobs again and releases the jobs held back while it was
// stopped (Resume-Printer, CUPS-Accept-Jobs, Release-Held-New-Jobs where supported). Throws
// PrinterError; when the system refuses, its text says how the booth's user may be allowed.
void resumePrinter(const std::string& queue);
// The refusal text for a user that may not administer printers.
std::string adminRefusal(std::string_view user);

// ---- The device check's line ---------------------------------------------------------------

struct PrinterCheck {
  // Why the line reads as it does, for what the operator is asked to do.
  enum class Why {
    Ready,        // prints
    LowSupply,    // prints, but a supply runs low
    NoQueue,      // no queue chosen
    Unreachable,  // the scheduler did not answer, or does not know the queue
    Stopped,      // stopped or refusing jobs: resuming may help
    Trouble,      // a trouble the queue reports while it still runs (offline, say)
    PaperOut,     // the paper ledger counted the last sheet
  };
  std::string name;  // "打印机"
  bool ok = false;
  std::string detail;
  std::string schedulerWords;  // what the scheduler said, kept apart from the operator's text
  Why why = Why::NoQueue;
};

// The queue's line: it exists, accepts jobs, is not stopped, has no trouble, and paper is left
// (`paperLeft` nullopt: no paper count kept).
PrinterCheck printerCheckLine(const std::string& queue, std::optional<int> paperLeft);

}  // namespace mirelo
