/*
 * Runs the CUPS command-line tools, turns their text into queue names, paper names and job
 * identifiers, and crops a JPEG to a paper's proportions. PrintTools calls go through runTool, and
 * the parse functions take its output as plain text. Job state takes another path: printer and job
 * are read from the scheduler, and classifyJob makes one message of the pair. For a crop,
 * paperSize fetches the queue's PPD, paperDimension finds the paper in it, and cropForPrint has
 * cropJPEG decode, cut and encode row by row. The splitting helpers return views, so their input
 * has to outlive the result.
 */
#include "printing.h"

#include "subprocess.h"
#include "text.h"

#include <cups/cups.h>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared first.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include <jpeglib.h>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace mirelo::desktop {

namespace {

// Spelled out so that splitting does not vary with the process locale.
constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(kSpace, at)) != std::string_view::npos) {
    // For the last word find_first_of gives npos; the minimum turns that into the end of the text,
    // so the next search starts in range and ends the loop.
    const auto end = std::min(text.find_first_of(kSpace, at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Empty lines are kept, and so is the piece after the last newline: "a\n" gives "a" and "", and
// empty text gives one empty line. Callers have to expect empty entries.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// Empty text passes, so a caller that needs at least one digit has to check the length itself, as
// validJobID does.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string runTool(const std::string& tool, const std::vector<std::string>& arguments) {
  SpawnOptions options;
  // The first argument is the program's own name, as a program expects in argv[0].
  options.arguments.push_back(tool);
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  // The tools answer in the locale's language otherwise, and their output is parsed.
  for (char** variable = environ; *variable; ++variable) {
    const std::string_view entry = *variable;
    // The inherited values are dropped so that the two appended below are the only ones. Other LC_
    // variables may stay, because LC_ALL overrides them.
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANG=")) continue;
    options.environment.emplace_back(entry);
  }
  options.environment.emplace_back("LC_ALL=C");
  options.environment.emplace_back("LANG=C");
  options.standardOutput = Output::Pipe;
  options.standardError = Output::SameAsOutput;

  auto spawned = Subprocess::spawn(options);
  if (!spawned) throw ActionError(spawned.error());
  const auto process = std::move(*spawned);
  std::string output;
  char chunk[8192];
  for (;;) {
    // A read interrupted by a signal is tried again. Any other error ends the loop like end of
    // file, and the exit status then decides the outcome.
    const ssize_t got = ::read(process->output(), chunk, sizeof chunk);
    if (got > 0) {
      output.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  // Closed before waiting: if the loop ended on a read error, a tool that is still writing gets an
  // error instead of blocking on a full pipe, which would keep wait from returning.
  process->closeOutput();
  const ExitStatus status = process->wait();
  // Output that is not valid UTF-8 is dropped whole. A successful tool then yields an empty
  // string, a failed one the general message.
  if (!validUTF8(output)) output.clear();
  if (status.success()) return std::string(trim(output));
  throw ActionError(output.empty() ? "系统打印服务不可用" : output);
}

std::vector<std::string> parsePrinterNames(std::string_view output) {
  std::vector<std::string> names;
  for (const auto line : lines(output))
    if (!line.empty()) names.emplace_back(line);
  // The order is by byte value, so upper-case ASCII names come before lower-case ones.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> parseMediaOptions(std::string_view output) {
  // Static, so the pattern is compiled once. The match runs on bytes: a name with a space, a plus
  // sign or a non-ASCII letter fails it.
  static const std::regex plainName("^[A-Za-z0-9_.-]{1,100}$");
  for (const auto line : lines(output)) {
    const auto colon = line.find(':');
    // A line that ends at its colon has no values and is passed over, which lets a later PageSize
    // or media line supply them.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) continue;
    // The keyword ends at the slash before the display name, or at the colon when there is no
    // slash or it comes later: "PageSize/Media Size: A4" and "PAGESIZE: A4" both give "pagesize".
    const std::string keyword = lowercase(line.substr(0, std::min(line.find('/'), colon)));
    if (keyword != "pagesize" && keyword != "media") continue;
    std::vector<std::string> names;
    for (auto piece : words(line.substr(colon + 1))) {
      while (!piece.empty() && piece.front() == '*') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '*') piece.remove_suffix(1);
      // Compared after the stars are gone, so "*Custom" is dropped too, while
      // "Custom.WIDTHxHEIGHT" is a different word and stays.
      if (lowercase(piece) == "custom") continue;
      if (std::regex_match(piece.begin(), piece.end(), plainName)) names.emplace_back(piece);
    }
    // Returning inside the loop makes the first matching line decide, even when none of its names
    // was accepted.
    return names;
  }
  return {};
}

std::string jobIDFromOutput(std::string_view output, std::string_view printer) {
  const std::string prefix = std::string(printer) + "-";
  for (const auto word : words(output))
    if (word.starts_with(prefix) && allDigits(word.substr(prefix.size()))) return std::string(word);
  return {};
}

bool validJobID(std::string_view jobID, std::string_view printer) {
  const std::string prefix = std::string(printer) + "-";
  // The length test demands something after the hyphen. Requiring digits for the whole rest keeps
  // similar queue names apart: "Canon-2-7" is no job of "Canon", because "2-7" is left over.
  return jobID.size() > prefix.size() && jobID.starts_with(prefix) && allDigits(jobID.substr(prefix.size()));
}

std::vector<std::string> lpArguments(const std::string& printer, int copies, const std::string& media,
                                     const std::string& file) {
  std::vector<std::string> arguments = {"-d", printer, "-n", std::to_string(copies), "-o", "fit-to-page",
                                        "-t", std::string(kPrintTitle)};
  // Without a paper name no media option is passed, and the choice stays with the queue's
  // defaults.
  if (!media.empty()) {
    arguments.emplace_back("-o");
    arguments.push_back("media=" + media);
  }
  arguments.push_back(file);
  return arguments;
}

// The order of the tests is the rule. Finished states come first, so a printed job stays printed
// even if the queue has since run out of paper. Blocking queue troubles come next and override
// stopped, processing, held and waiting jobs.
JobState classifyJob(const JobStatus& job, const PrinterStatus& printer) {
  if (!job.known) return {"ended", "已离开系统队列，请核对出纸", "gone"};
  if (job.state == "completed") return {"ended", "已打印", job.state};
  if (job.state == "canceled") return {"ended", "已取消", job.state};
  // The device's reasons at the end say why; the scheduler's own message is English and stays out.
  const PrinterStatus device{.reasons = job.printerReasons, .troubles = troubleTexts("", job.printerReasons)};
  const std::string why = describeTroubles(device.blockingTroubles());
  if (job.state == "aborted") return {"ended", why.empty() ? "打印失败" : "打印失败：" + why, job.state};
  if (const auto troubles = printer.blockingTroubles(); !troubles.empty())
    return {"error", describeTroubles(troubles), job.state};
  if (job.state == "stopped") return {"error", why.empty() ? "任务已停止" : "任务已停止：" + why, job.state};
  if (job.state == "processing") return {"printing", "系统报告正在打印", job.state};
  if (job.state == "held") return {"queued", "等待放行", job.state};
  // Reached by "pending" and by state names not tested above.
  return {"queued", "排队中", job.state};
}

// ---- Crop for "fill" -------------------------------------------------------------------------

CropRect cropRectangle(int width, int height, PaperSize paper) {
  // Both paper sides must be above zero, since they are divided here; cropForPrint checks that
  // first. Example: a 2000 × 3000 photo on 595 × 842 has the ratio 0.7067, so the crop is 2000
  // wide and 2830.25 high, starting at y = 84.87. Rounded outward it runs from 84 to 2916, a
  // height of 2832.
  const double longer = std::max(paper.width, paper.height), shorter = std::min(paper.width, paper.height);
  const double ratio = width >= height ? longer / shorter : shorter / longer;
  const double cropWidth = std::min<double>(width, height * ratio);
  const double cropHeight = std::min<double>(height, width / ratio);
  const double x = (width - cropWidth) / 2, y = (height - cropHeight) / 2;
  // Outward to whole pixels: origin down, far edges up (CGRectIntegral).
  const double left = std::floor(x), top = std::floor(y);
  const double right = std::ceil(x + cropWidth), bottom = std::ceil(y + cropHeight);
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left), static_cast<int>(bottom - top)};
}

PaperSize paperDimension(std::string_view ppd, std::string_view media) {
  for (const auto line : lines(ppd)) {
    constexpr std::string_view kKeyword = "*PaperDimension ";
    if (!line.starts_with(kKeyword)) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view option = line.substr(kKeyword.size(), colon - kKeyword.size());
    // Cuts off the display name after the slash. Without a slash find gives npos and the whole
    // option stays.
    option = option.substr(0, option.find('/'));
    if (trim(option) != media) continue;
    const auto value = trim(line.substr(colon + 1));
    // The length test comes first because a lone quotation mark would count as both the opening
    // and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return {};
    const auto numbers = words(value.substr(1, value.size() - 2));
    if (numbers.size() != 2) return {};
    PaperSize size;
    try {
      std::size_t used = 0;
      size.width = std::stod(std::string(numbers[0]), &used);
      // std::stod stops at the first character it cannot use, so the count shows trailing text:
      // "12pt" uses 2 of 4 characters and is refused.
      if (used != numbers[0].size()) return {};
      size.height = std::stod(std::string(numbers[1]), &used);
      if (used != numbers[1].size()) return {};
    } catch (const std::exception&) {
      return {};
    }
    return size;
  }
  return {};
}

PaperSize paperSize(const std::string& queue, const std::string& media) {
  // The queue's PPD as the scheduler serves it; the client library reaches whichever server
  // CUPS_SERVER (or the client configuration) names, over a socket or TCP.
  FILE* file = std::tmpfile();
  if (!file) return {};
  std::string resource = "/printers/";
  // Queue names may hold characters a URL path cannot. Other bytes are written as % and two hex
  // digits; the casts to unsigned char keep bytes above 127 from becoming negative table indexes.
  for (const char c : queue) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
      resource += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      resource += '%';
      resource += kHex[static_cast<unsigned char>(c) >> 4];
      resource += kHex[static_cast<unsigned char>(c) & 0x0f];
    }
  }
  resource += ".ppd";
  std::string ppd;
  if (cupsGetFd(CUPS_HTTP_DEFAULT, resource.c_str(), fileno(file)) == HTTP_STATUS_OK) {
    // cupsGetFd wrote through the descriptor, which leaves the position at the end, so the stream
    // has to go back before reading.
    std::rewind(file);
    char chunk[8192];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) ppd.append(chunk, got);
  }
  std::fclose(file);
  // After a failed request the text is still empty, and the lookup gives a zero size.
  return paperDimension(ppd, media);
}

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// setjmp in cropJPEG. Only plain C data lives between the two.
struct JpegErrors {
  // Must stay the first member: libjpeg hands back a pointer to it, and onJpegError casts that to
  // the whole JpegErrors.
  jpeg_error_mgr base;
  std::jmp_buf* jump;
};

void onJpegError(j_common_ptr info) { std::longjmp(*reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
// Replaces libjpeg's default, which prints messages to standard error.
void onJpegMessage(j_common_ptr) {}

struct EncodeBuffer {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  // libjpeg's memory destination allocates with malloc, hence free and not delete.
  ~EncodeBuffer() { std::free(data); }
};

// The step under way, from which cropForPrint chooses its message when libjpeg jumps out.
enum class CropStage { Reading, Cropping, Encoding, Done };

// Decodes only the rows and the columns (to whole blocks) of the crop and streams them into the
// encoder, one row at a time: a 24-megapixel photo needs no full-size buffer.
CropStage cropJPEG(std::string_view bytes, PaperSize paper, EncodeBuffer& out, std::vector<unsigned char>& row) {
  std::jmp_buf jump;
  JpegErrors readErrors{}, writeErrors{};
  jpeg_decompress_struct in;
  jpeg_compress_struct encoder;
  in.err = jpeg_std_error(&readErrors.base);
  encoder.err = jpeg_std_error(&writeErrors.base);
  for (auto* errors : {&readErrors, &writeErrors}) {
    // Set after jpeg_std_error, which fills in the defaults and would overwrite these handlers.
    errors->base.error_exit = onJpegError;
    errors->base.output_message = onJpegMessage;
    errors->jump = &jump;
  }
  // Read after a jump back to setjmp, so they must not live in registers.
  volatile CropStage stage = CropStage::Reading;
  volatile bool encoderMade = false;
  // Zero on the first pass. A fatal libjpeg error comes back here with 1, and `stage` tells what
  // was being done.
  if (setjmp(jump)) {
    jpeg_destroy_decompress(&in);
    if (encoderMade) jpeg_destroy_compress(&encoder);
    return stage;
  }
  jpeg_create_decompress(&in);
  jpeg_mem_src(&in, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&in, TRUE);
  const bool gray = in.num_components == 1;
  in.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&in);

  stage = CropStage::Cropping;
  // Read before jpeg_crop_scanline, which changes output_width to the narrower range.
  const int width = static_cast<int>(in.output_width), height = static_cast<int>(in.output_height);
  const CropRect crop = cropRectangle(width, height, paper);
  // Refuses an empty rectangle or one outside the photo by taking the same way out as a libjpeg
  // error, with the stage at Cropping.
  if (crop.width <= 0 || crop.height <= 0 || crop.x < 0 || crop.y < 0 || crop.x + crop.width > width ||
      crop.y + crop.height > height)
    longjmp(jump, 1);
  // The decoder widens the column range to whole blocks; the extra columns are skipped below.
  JDIMENSION firstColumn = static_cast<JDIMENSION>(crop.x), columns = static_cast<JDIMENSION>(crop.width);
  jpeg_crop_scanline(&in, &firstColumn, &columns);
  const std::size_t components = gray ? 1 : 3;
  // Bytes to pass over at the start of each decoded row. For a crop at column 100 with the range
  // starting at column 96, that is 4 columns, or 12 bytes in RGB.
  const std::size_t skip = (static_cast<std::size_t>(crop.x) - firstColumn) * components;
  row.resize(static_cast<std::size_t>(in.output_width) * components);
  if (crop.y > 0) jpeg_skip_scanlines(&in, static_cast<JDIMENSION>(crop.y));

  stage = CropStage::Encoding;
  jpeg_create_compress(&encoder);
  encoderMade = true;
  jpeg_mem_dest(&encoder, &out.data, &out.size);
  encoder.image_width = static_cast<JDIMENSION>(crop.width);
  encoder.image_height = static_cast<JDIMENSION>(crop.height);
  encoder.input_components = static_cast<int>(components);
  encoder.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, 97, TRUE);
  jpeg_start_compress(&encoder, TRUE);
  for (int y = 0; y < crop.height; ++y) {
    JSAMPROW source[1] = {row.data()};
    // Switched twice per row, so a damaged photo is told apart from an encoder failure in the
    // middle of the loop.
    stage = CropStage::Reading;
    jpeg_read_scanlines(&in, source, 1);
    stage = CropStage::Encoding;
    JSAMPROW target[1] = {row.data() + skip};
    jpeg_write_scanlines(&encoder, target, 1);
  }
  // Completes the buffer pointer and size in `out`, so it has to come before cropForPrint copies
  // them.
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);
  // The rows below the crop are not needed.
  jpeg_abort_decompress(&in);
  // jpeg_finish_decompress would raise an error while rows are still unread, hence the abort
  // before this.
  jpeg_destroy_decompress(&in);
  return CropStage::Done;
}

}  // namespace

std::string cropForPrint(std::string_view jpeg, PaperSize paper) {
  // Written as a negated comparison so that NaN, which std::stod can produce, is refused together
  // with zero.
  if (!(paper.width > 0) || !(paper.height > 0))
    throw ActionError("当前驱动无法读取这款纸张的尺寸，请改用完整适配或选另一种纸张");
  EncodeBuffer out;
  std::vector<unsigned char> row;
  switch (cropJPEG(jpeg, paper, out, row)) {
    case CropStage::Reading:
      throw ActionError("无法读取照片用于裁切");
    case CropStage::Cropping:
      throw ActionError("无法裁切照片");
    case CropStage::Encoding:
      throw ActionError("无法编码打印照片");
    case CropStage::Done:
      break;
  }
  return std::string(reinterpret_cast<const char*>(out.data), out.size);
}

// ---- The tools -------------------------------------------------------------------------------

std::string PrintTools::run(std::string_view tool, const std::vector<std::string>& arguments) const {
  return runTool(directory_ + "/" + std::string(tool), arguments);
}

std::vector<std::string> PrintTools::printerNames() const { return parsePrinterNames(run("lpstat", {"-e"})); }

std::vector<std::string> PrintTools::mediaOptions(const std::string& queue) const {
  try {
    return parseMediaOptions(run("lpoptions", {"-p", queue, "-l"}));
  } catch (const ActionError&) {
    // No names means no paper choice to offer; the cause is not passed on.
    return {};
  }
}

JobState PrintTools::jobStatus(const std::string& printer, const std::string& jobID) {
  try {
    const PrinterStatus queue = printerStatus(printer);
    const auto number = jobNumber(jobID, printer);
    // An identifier without a usable number becomes an unknown job and is shown as gone. The
    // namespace is written out because this method's own name hides the free function.
    return classifyJob(number ? mirelo::jobStatus(printer, *number) : JobStatus{}, queue);
  } catch (const PrinterError& error) {
    // The state comes back without a jobState, which marks the scheduler's answer as not read.
    return {"error", std::string("暂时无法读取打印队列：") + error.what()};
  }
}

}  // namespace mirelo::desktop
