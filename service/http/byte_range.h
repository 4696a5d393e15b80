// Byte ranges of a GET answer (RFC 9110 §14): phones play a video inline only from a server that
// answers "Range" with 206, and seek through it the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"

namespace mirelo {

// The one range of a "Range" header's value for a body of `size` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

enum class RangeAsked {
  Whole,          // no range, or one this server may ignore (another unit, several ranges, bad syntax)
  Part,           // one satisfiable range
  Unsatisfiable,  // one range that starts past the end
};

struct RangeAnswer {
  RangeAsked asked = RangeAsked::Whole;
  ByteRange range;  // when Part
};

// Reads a "Range" header's value against a body of `size` bytes: "bytes=0-499", "bytes=500-",
// "bytes=-500" (the last 500). A last position past the end is cut to the end.
RangeAnswer parseByteRange(std::string_view header, std::uint64_t size);

// Turns a whole 200 answer to a GET into what its "Range" header asks for: 206 with the part and
// its Content-Range, or 416 with "Content-Range: bytes */<size>" and no body; every such answer
// says "Accept-Ranges: bytes". Other answers are left alone.
void answerByteRange(const Request& request, Response& response);

// Answers a GET with the file at `path` as answerByteRange answers with its bytes, without holding
// them: the part asked for goes out from the disk a piece at a time, so that many phones fetching
// large photos at once cost a buffer each, not a photo each. False when the file cannot be opened
// (nothing is set then).
bool answerFile(const Request& request, Response& response, const std::string& path, std::string_view contentType);

}  // namespace mirelo
