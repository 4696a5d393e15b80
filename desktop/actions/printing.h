// Printing through the CUPS command-line tools: running them, reading their output, the crop
// for the "fill" layout, and the job state shown on the shooting page, read from the scheduler
// over IPP (printer_state.h).
#pragma once

#include "action_error.h"
#include "printer_state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::desktop {

inline constexpr std::string_view kPrintTitle = "Mirelo 照片";

// Runs `tool` (an absolute path) with `arguments` and the shell's environment with LC_ALL and
// LANG set to C, standard output and error into one pipe, to its end. Exit status 0: the
// output trimmed. Otherwise throws ActionError with the untrimmed output, or
// "系统打印服务不可用" when there was none; a tool that cannot start throws the system's text.
std::string runTool(const std::string& tool, const std::vector<std::string>& arguments);

// ---- Reading the tools' output ---------------------------------------------------------------

// Queue names of `lpstat -e`: one a line, empty lines dropped, sorted.
std::vector<std::string> parsePrinterNames(std::string_view output);
// Paper names of `lpoptions -p Q -l`: the values of the first PageSize or media line, without
// the default marker "*", without "Custom", only plain names.
std::vector<std::string> parseMediaOptions(std::string_view output);
// The job identifier in the trimmed output of `lp`: the first word that is `printer` + "-" and
// digits; empty when there is none.
std::string jobIDFromOutput(std::string_view output, std::string_view printer);
// Whether `jobID` names a job of `printer`: `printer` + "-" and at least one digit.
bool validJobID(std::string_view jobID, std::string_view printer);

// The arguments of `lp` for one photo file.
std::vector<std::string> lpArguments(const std::string& printer, int copies, const std::string& media,
                                     const std::string& file);

struct JobState {
  std::string state;  // "queued", "printing", "error" or "ended"
  std::string message;
  // The scheduler's own state of the job ("pending" … "completed"), "gone" when it no longer
  // knows the job, empty when it was not read.
  std::string jobState = {};
};
// The job's state from the scheduler's job and queue attributes: finished jobs end as printed,
// failed with their reason or cancelled; a job the scheduler no longer knows has left the queue;
// a waiting job behind a stopped or troubled queue is an error with the queue's troubles.
JobState classifyJob(const JobStatus& job, const PrinterStatus& printer);

// ---- Crop for "fill" -------------------------------------------------------------------------

struct PaperSize {
  double width = 0;   // points
  double height = 0;  // points
};

struct CropRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CropRect&) const = default;
};

// The centred crop of a width × height photo to the paper's proportions, the paper turned to
// the photo's orientation (a square photo counts as landscape), grown outward to whole pixels.
CropRect cropRectangle(int width, int height, PaperSize paper);

// The size of `media` in a PPD's *PaperDimension lines; zero when it has none.
PaperSize paperDimension(std::string_view ppd, std::string_view media);
// The paper size of `media` as the queue reports it; zero when the queue or the paper is unknown.
PaperSize paperSize(const std::string& queue, const std::string& media);

// Crops a JPEG to `paper`'s proportions and encodes it at quality 97. Throws ActionError with
// the operator's message.
std::string cropForPrint(std::string_view jpeg, PaperSize paper);

// ---- The tools -------------------------------------------------------------------------------

class PrintTools {
 public:
  explicit PrintTools(std::string directory) : directory_(std::move(directory)) {}

  std::string run(std::string_view tool, const std::vector<std::string>& arguments) const;
  // Throws ActionError.
  std::vector<std::string> printerNames() const;
  // Never fails: a failure gives no names.
  std::vector<std::string> mediaOptions(const std::string& queue) const;
  // Never fails: a failure is the "error" state with its cause. Read over IPP.
  static JobState jobStatus(const std::string& printer, const std::string& jobID);

 private:
  std::string directory_;
};

}  // namespace mirelo::desktop
