/*
 * Draws JPEG pictures in memory and tags them with numbers that can be read back. makePicture
 * paints an RGB buffer with a colour gradient and one large digit, then has encode compress it
 * through libjpeg. withComment splices a numbered comment into the finished bytes without
 * compressing again, so one picture can serve many frames, and commentNumber finds that number.
 * Nothing is shared between calls, and equal arguments give equal pixels.
 */
#include "frames.h"

#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace mirelo::fake {

namespace {

// Seven-segment patterns for 0–9: bits a b c d e f g from the top clockwise, then the middle.
constexpr std::uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// y grows downwards, so y < 1 is the digit's upper half. The digit 1, pattern 0x06, has bits 1 and
// 2 set and so lights the two right-hand bars.
bool segmentCovers(int segment, double x, double y) {
  // x, y in [0, 1] × [0, 2] inside the digit's box; segments are bars of width 0.18.
  constexpr double w = 0.18;
  switch (segment) {
    case 0: return y < w;                                 // a: top
    case 1: return x > 1 - w && y < 1;                    // b: upper right
    case 2: return x > 1 - w && y > 1;                    // c: lower right
    case 3: return y > 2 - w;                             // d: bottom
    case 4: return x < w && y > 1;                        // e: lower left
    case 5: return x < w && y < 1;                        // f: upper left
    case 6: return y > 1 - w / 2 && y < 1 + w / 2;        // g: middle
  }
  return false;
}

void encode(std::vector<unsigned char>& rgb, int width, int height, int quality, std::string& out) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  // Encoding pictures of our own making in memory cannot fail short of memory.
  jerr.error_exit = [](j_common_ptr) { std::abort(); };
  jpeg_create_compress(&cinfo);
  // Given a null buffer, libjpeg allocates one itself and enlarges it as needed; destroying the
  // compressor does not release it, hence the free at the end.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set before; they also reset the
  // quality, so that is set after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = rgb.data() + static_cast<std::size_t>(cinfo.next_scanline) * width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the last bytes and settles buffer and size, so the copy must come after it.
  jpeg_finish_compress(&cinfo);
  out.assign(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
}

}  // namespace

std::string makePicture(int width, int height, int variant, int quality, int grain) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t noise = 0x9E3779B9u ^ static_cast<std::uint32_t>(variant);
  // Adding 10 keeps a negative variant inside the table: -3 gives 7.
  const int digit = ((variant % 10) + 10) % 10;
  const double box = height * 0.3;  // digit box: box × 2·box, centred
  const double left = (width - box) / 2, top = (height - 2 * box) / 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      // Takes the generator's high bits, as its low ones repeat quickly. A grain of 3 gives -3 to
      // 3; 0 gives no noise.
      const int noiseLevel = grain > 0 ? static_cast<int>((noise >> 24) % (2 * grain + 1)) - grain : 0;
      int r = (x * 255 / width + variant * 8) % 256, g = y * 255 / height, b = 160;
      const double dx = (x - left) / box, dy = (y - top) / box;
      if (dx >= 0 && dx <= 1 && dy >= 0 && dy <= 2) {
        for (int segment = 0; segment < 7; ++segment) {
          if ((kSegments[digit] >> segment & 1) && segmentCovers(segment, dx, dy)) r = g = b = 245;
        }
      }
      unsigned char* pixel = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      pixel[0] = static_cast<unsigned char>(std::clamp(r + noiseLevel, 0, 255));
      pixel[1] = static_cast<unsigned char>(std::clamp(g + noiseLevel, 0, 255));
      pixel[2] = static_cast<unsigned char>(std::clamp(b + noiseLevel, 0, 255));
    }
  }
  std::string out;
  encode(rgb, width, height, quality, out);
  return out;
}

std::string withComment(std::string_view jpeg, std::string_view label, long number) {
  const std::string text = std::string(label) + " " + std::to_string(number);
  // Skips the two-byte start marker. A JFIF segment of length 16 moves this to 20, since the
  // length counts its own two bytes but not the marker's.
  std::size_t at = 2;
  // Keep a JFIF header first, as decoders expect it there.
  if (jpeg.size() > 6 && static_cast<unsigned char>(jpeg[2]) == 0xFF && static_cast<unsigned char>(jpeg[3]) == 0xE0)
    at = 4 + (static_cast<unsigned char>(jpeg[4]) << 8 | static_cast<unsigned char>(jpeg[5]));
  // Big-endian and counting itself: "mirelo-frame 12" has 15 characters, so 17 is stored. Two
  // bytes limit the text to 65533 characters.
  const std::size_t length = text.size() + 2;
  std::string out;
  out.reserve(jpeg.size() + length + 2);
  out.append(jpeg.substr(0, at));
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xFE));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xFF));
  out.append(text);
  out.append(jpeg.substr(at));
  return out;
}

long commentNumber(std::string_view jpeg, std::string_view label) {
  const std::string key = std::string(label) + " ";
  const auto found = jpeg.find(key);
  if (found == std::string_view::npos) return -1;
  long number = 0;
  bool any = false;
  for (std::size_t i = found + key.size(); i < jpeg.size() && jpeg[i] >= '0' && jpeg[i] <= '9'; ++i) {
    number = number * 10 + (jpeg[i] - '0');
    any = true;
  }
  // Tells a real 0 from a label with no digits after it.
  return any ? number : -1;
}

}  // namespace mirelo::fake
