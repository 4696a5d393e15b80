/*
 * Cuts an answer down to the one byte range a client asked for, either from a body already in
 * memory or from a file on disk. Both ways measure the size first and let the same parser choose
 * between the whole body, a part and a 416, so they agree on every header value. The in-memory way
 * rewrites a finished answer, so it has to run after the route has filled it. The file way only
 * sets status and headers and leaves a writer behind, which reads the disk later, while the
 * connection sends the body.
 */
#include "byte_range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

namespace mirelo {

namespace {

// What one write of a streamed file carries.
constexpr std::size_t kFilePiece = 256 * 1024;

// Digits only, to the very end: a sign, an inner space or a value beyond 64 bits gives nullopt,
// which the parser treats as bad syntax and so as no range.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

RangeAnswer parseByteRange(std::string_view header, std::uint64_t size) {
  header = trimmed(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return {};
  for (std::size_t i = 0; i < kUnit.size(); ++i)
    if ((header[i] | 0x20) != kUnit[i] && header[i] != kUnit[i]) return {};
  const std::string_view spec = trimmed(header.substr(kUnit.size()));
  // Several ranges would need a multipart answer; the whole body is a valid answer to them.
  if (spec.find(',') != std::string_view::npos) return {};
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const auto from = trimmed(spec.substr(0, dash));
  const auto to = trimmed(spec.substr(dash + 1));
  if (from.empty()) {
    // The last N bytes; a suffix of 0 asks for nothing that exists.
    const auto suffix = number(to);
    if (!suffix) return {};
    // This test also keeps size - 1 below from wrapping around for an empty body.
    if (*suffix == 0 || size == 0) return {RangeAsked::Unsatisfiable, {}};
    // With 1000 bytes, "bytes=-500" gives 500 to 999, and "bytes=-5000" is cut to 0 to 999.
    const std::uint64_t length = std::min(*suffix, size);
    return {RangeAsked::Part, {size - length, size - 1}};
  }
  const auto first = number(from);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const auto given = number(to);
    // A reversed pair such as "bytes=900-100" is bad syntax and gets the whole body, even when its
    // start lies past the end, because this comes before the 416 test.
    if (!given || *given < *first) return {};
    last = std::min(*given, last);
  }
  // For an empty body this holds for any start, so the placeholder last of 0 never leaves as a
  // Part.
  if (*first >= size) return {RangeAsked::Unsatisfiable, {}};
  return {RangeAsked::Part, {*first, last}};
}

void answerByteRange(const Request& request, Response& response) {
  if (request.method() != "GET" || response.status != 200 || !response.staticBody.empty()) return;
  // Set before looking for a Range header, so that a plain 200 also tells the client it may seek.
  response.setHeader("Accept-Ranges", "bytes");
  if (!request.hasHeader("Range")) return;
  const std::uint64_t size = response.body.size();
  const RangeAnswer answer = parseByteRange(request.header("Range"), size);
  switch (answer.asked) {
    case RangeAsked::Whole:
      return;
    case RangeAsked::Unsatisfiable:
      response.status = 416;
      response.setHeader("Content-Range", "bytes */" + std::to_string(size));
      response.body.clear();
      return;
    case RangeAsked::Part:
      response.status = 206;
      response.setHeader("Content-Range", "bytes " + std::to_string(answer.range.first) + "-" +
                                              std::to_string(answer.range.last) + "/" + std::to_string(size));
      // Both ends are inclusive, hence the + 1: 0 to 499 is 500 bytes.
      response.body = response.body.substr(answer.range.first, answer.range.last - answer.range.first + 1);
      return;
  }
}

bool answerFile(const Request& request, Response& response, const std::string& path, std::string_view contentType) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Shared with the writer, which runs after this returns; closed when the last holder lets go.
  const auto file = std::shared_ptr<int>(new int(fd), [](int* held) {
    ::close(*held);
    delete held;
  });
  struct stat info {};
  // A folder or device also returns false with the response untouched; the shared holder closes
  // the descriptor.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Taken from the open descriptor, so the size and the bytes sent belong to the same file even if
  // the path is replaced meanwhile.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  response.status = 200;
  response.setHeader("Content-Type", contentType);
  response.setHeader("Accept-Ranges", "bytes");
  std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  if (request.hasHeader("Range")) {
    const RangeAnswer answer = parseByteRange(request.header("Range"), size);
    if (answer.asked == RangeAsked::Unsatisfiable) {
      response.status = 416;
      response.setHeader("Content-Range", "bytes */" + std::to_string(size));
      response.body.clear();
      return true;
    }
    if (answer.asked == RangeAsked::Part) {
      response.status = 206;
      first = answer.range.first;
      last = answer.range.last;
      response.setHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(size));
    }
  }
  // With no bytes, first and last are both 0, which the writer would take for one byte, so no
  // writer is set.
  if (size == 0) {
    response.body.clear();
    return true;
  }
  // Captures by value, since the locals are gone when it runs.
  response.stream = [file, first, last](ResponseStream& out) {
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, last - first + 1)));
    for (std::uint64_t at = first; at <= last;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), last - at + 1));
      // Reads at an explicit offset; a short read just moves the position on by what came.
      const ssize_t got = ::pread(*file, piece.data(), want, static_cast<off_t>(at));
      // A file cut short meanwhile ends the answer early; the phone sees a broken transfer.
      if (got <= 0 || !out.write({piece.data(), static_cast<std::size_t>(got)})) return;
      at += static_cast<std::uint64_t>(got);
    }
  };
  return true;
}

}  // namespace mirelo
