// Writes a Hald CLUT of level 8 (512 x 512, 16-bit RGB PNG, no colour profile).
// Usage: mirelo-lut-gen OUT.png
// Until the film looks are in, every built-in table is the identity, so a filter
// that uses one leaves colours as they are.
#include <png.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  constexpr int level = 8;
  constexpr int cube = level * level;       // entries per axis
  constexpr int side = level * level * level;  // image side in pixels
  std::FILE* file = std::fopen(argv[1], "wb");
  if (!file) {
    std::perror(argv[1]);
    return 1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "%s: png write failed\n", argv[1]);
    std::fclose(file);
    return 1;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, side, side, 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(side * 6);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Entries run red fastest, then green, then blue.
      const int index = y * side + x;
      const int rgb[3] = {index % cube, (index / cube) % cube, index / (cube * cube)};
      for (int c = 0; c < 3; ++c) {
        const unsigned value = static_cast<unsigned>(rgb[c] * 65535 / (cube - 1));
        row[x * 6 + c * 2] = static_cast<png_byte>(value >> 8);  // PNG is big-endian
        row[x * 6 + c * 2 + 1] = static_cast<png_byte>(value & 0xff);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 ? 0 : 1;
}
