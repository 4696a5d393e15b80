// Writes one of the booth's built-in film looks as a Hald CLUT of level 8 (512 x 512 pixels,
// 16-bit RGB PNG, no colour profile).
//
// Usage: mirelo-lut-gen NAME OUT.png     (NAME as served: portra-160, tri-x-400, ...)
//        mirelo-lut-gen identity OUT.png (the table that changes nothing)
//
// Every look is a short list of readable settings in `looks()` below; a photographer tunes a
// look by editing its numbers and rebuilding. Colours are 0...1 sRGB values and every step works
// on them as they are encoded, the way a print is judged, in this order:
//   1. colour: hue zones (turn, saturate, lighten the colours near a named colour), then the
//      overall saturation, which fades towards the shadow and highlight factors at the ends;
//   2. tone: the master curve on every channel, then each channel's own curve (a warm or cool
//      cast, crossed curves);
//   3. split toning: a tint added to the shadows and one to the highlights;
//   black-and-white looks replace step 1 by a channel mix (the film's colour sensitivity) and
//   give a grey through the same tone steps.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Rgb = std::array<double, 3>;

// A tone curve through points (input, output), both 0...1, increasing in input. Between the
// points it is a monotone cubic, so a curve never bends back on itself.
struct Curve {
  std::vector<std::array<double, 2>> points = {{0, 0}, {1, 1}};
};

// The colours near `colour` (by hue angle, fading out over `width` degrees either side):
// `turn` degrees along red -> yellow -> green -> cyan -> blue -> magenta (negative: backwards),
// `saturation` a factor, `lightness` added to those colours in proportion to how colourful they are.
struct HueZone {
  const char* what;
  Rgb colour;
  double width = 40;
  double turn = 0;
  double saturation = 1;
  double lightness = 0;
};

struct Look {
  const char* name;
  // Colour.
  std::vector<HueZone> hues;
  double saturation = 1;
  double shadowSaturation = 1;     // factor reached at black
  double highlightSaturation = 1;  // factor reached at white
  // Tone.
  Curve master;
  Curve red, green, blue;
  Rgb shadowTint = {0, 0, 0};     // added at black, fading out by the middle grey
  Rgb highlightTint = {0, 0, 0};  // added at white, fading out by the middle grey
  // Black and white: when set, the grey is mix . (r, g, b) and the colour steps are skipped.
  bool mono = false;
  Rgb mix = {0.2126, 0.7152, 0.0722};
};

// Typical colours that name the hue zones.
constexpr Rgb skin = {0.87, 0.64, 0.52};
constexpr Rgb red = {0.85, 0.15, 0.15};
constexpr Rgb orange = {0.95, 0.55, 0.15};
constexpr Rgb yellow = {0.9, 0.8, 0.2};
constexpr Rgb foliage = {0.35, 0.55, 0.2};
constexpr Rgb green = {0.2, 0.7, 0.35};
constexpr Rgb cyan = {0.2, 0.7, 0.8};
constexpr Rgb sky = {0.35, 0.55, 0.85};
constexpr Rgb blue = {0.15, 0.25, 0.8};
constexpr Rgb magenta = {0.75, 0.25, 0.65};

std::vector<Look> looks() {
  return {
      // Kodak Portra 160 NC: a portrait negative. Low contrast with lifted, open shadows and a
      // long soft shoulder; warm, creamy skin; muted, slightly yellow greens; quiet blues.
      {.name = "portra-160",
       .hues = {{"skin", skin, 35, 2, 0.95, 0.03},
                {"red", red, 30, 4, 0.88, 0},
                {"foliage", foliage, 45, -8, 0.72, 0},
                {"sky", sky, 45, -6, 0.8, 0.02}},
       .saturation = 0.88,
       .shadowSaturation = 0.8,
       .highlightSaturation = 0.75,
       .master = {{{0, 0.04}, {0.15, 0.16}, {0.5, 0.52}, {0.8, 0.81}, {1, 0.965}}},
       .red = {{{0, 0.008}, {0.5, 0.525}, {1, 1}}},
       .green = {{{0, 0}, {0.5, 0.51}, {1, 1}}},
       .blue = {{{0, 0}, {0.5, 0.47}, {1, 0.97}}},
       .shadowTint = {-0.005, 0.004, 0.008},
       .highlightTint = {0.02, 0.01, -0.02}},

      // Fuji Pro 400H: airy pastel negative. Bright, lifted and slightly cool-green shadows;
      // clean pinkish skin; greens turned mint towards cyan; soft overall saturation.
      {.name = "pro-400h",
       .hues = {{"skin", skin, 35, -6, 0.9, 0.04},
                {"foliage", foliage, 45, 14, 0.78, 0.02},
                {"green", green, 40, 10, 0.85, 0.02},
                {"sky", sky, 45, -4, 0.85, 0.03},
                {"yellow", yellow, 30, -4, 0.8, 0}},
       .saturation = 0.84,
       .shadowSaturation = 0.75,
       .highlightSaturation = 0.7,
       .master = {{{0, 0.06}, {0.2, 0.24}, {0.5, 0.56}, {0.8, 0.84}, {1, 0.98}}},
       .red = {{{0, 0}, {0.5, 0.495}, {1, 1}}},
       .green = {{{0, 0.012}, {0.5, 0.505}, {1, 1}}},
       .blue = {{{0, 0.02}, {0.5, 0.505}, {1, 0.985}}},
       .shadowTint = {-0.015, 0.008, 0.012},
       .highlightTint = {0.006, -0.002, 0.006}},

      // Fuji Astia 100F: the soft portrait slide. Fuller blacks than a negative but a gentle
      // curve; true, slightly pink skin; clear blues; moderate saturation.
      {.name = "astia-100f",
       .hues = {{"skin", skin, 35, -8, 0.82, 0.035},
                {"red", red, 30, -2, 0.85, 0},
                {"orange", orange, 25, -4, 0.85, 0.01},
                {"cyan", cyan, 40, 0, 1.25, 0},
                {"sky", sky, 45, 4, 1.25, -0.01},
                {"blue", blue, 35, 0, 1.1, 0},
                {"foliage", foliage, 45, 10, 1.05, 0}},
       .saturation = 1.02,
       .shadowSaturation = 0.85,
       .highlightSaturation = 0.8,
       .master = {{{0, 0}, {0.1, 0.07}, {0.3, 0.285}, {0.5, 0.52}, {0.85, 0.885}, {1, 0.99}}},
       .red = {{{0, 0}, {0.5, 0.5}, {1, 0.995}}},
       .blue = {{{0, 0.01}, {0.5, 0.515}, {1, 1}}},
       .shadowTint = {-0.008, 0, 0.014},
       .highlightTint = {0.004, -0.004, 0.008}},

      // Kodak Kodachrome 64: the classic slide. Deep, dense blacks and strong contrast; rich,
      // dark reds; golden yellows; olive greens; deep blues; a warm cast overall.
      {.name = "kodachrome-64",
       .hues = {{"red", red, 35, -6, 1.3, -0.05},
                {"orange", orange, 30, -3, 1.15, 0},
                {"yellow", yellow, 30, -8, 1.15, -0.02},
                {"foliage", foliage, 45, -10, 0.92, -0.05},
                {"sky", sky, 40, -8, 1.15, -0.06},
                {"blue", blue, 35, -6, 1.1, -0.04},
                {"skin", skin, 30, -3, 0.95, 0}},
       .saturation = 1.12,
       .shadowSaturation = 1.1,
       .highlightSaturation = 0.85,
       .master = {{{0, 0}, {0.1, 0.06}, {0.3, 0.255}, {0.5, 0.5}, {0.8, 0.83}, {1, 0.975}}},
       .red = {{{0, 0.012}, {0.5, 0.525}, {1, 1}}},
       .green = {{{0, 0}, {0.5, 0.505}, {1, 0.99}}},
       .blue = {{{0, 0}, {0.5, 0.465}, {1, 0.96}}},
       .shadowTint = {0.02, 0.008, -0.015},
       .highlightTint = {0.006, 0.004, -0.006}},

      // Kodak Ektachrome 100 VS: the vivid slide. High saturation, punchy contrast, clean cool
      // whites, saturated blues and greens.
      {.name = "ektachrome-100",
       .hues = {{"sky", sky, 45, 4, 1.25, -0.02},
                {"blue", blue, 35, 0, 1.2, 0},
                {"green", green, 40, -4, 1.2, 0},
                {"foliage", foliage, 40, 0, 1.15, 0},
                {"red", red, 30, -2, 1.15, 0},
                {"skin", skin, 30, 0, 0.92, 0}},
       .saturation = 1.32,
       .shadowSaturation = 0.95,
       .highlightSaturation = 0.9,
       .master = {{{0, 0}, {0.15, 0.095}, {0.5, 0.5}, {0.85, 0.905}, {1, 1}}},
       .red = {{{0, 0}, {0.5, 0.49}, {1, 0.99}}},
       .blue = {{{0, 0.012}, {0.5, 0.515}, {1, 1}}},
       .shadowTint = {-0.01, 0, 0.022},
       .highlightTint = {-0.004, 0, 0.006}},

      // Ilford HP5 Plus 400: a forgiving black-and-white. Panchromatic response, medium
      // contrast, slightly open blacks and a long grey scale.
      {.name = "hp5-400",
       .master = {{{0, 0.025}, {0.2, 0.19}, {0.5, 0.5}, {0.8, 0.815}, {1, 0.975}}},
       .mono = true,
       .mix = {0.3, 0.6, 0.1}},

      // Kodak Tri-X 400: the classic contrasty black-and-white. Red-leaning sensitivity (lighter
      // skin, darker skies), deep blacks, bright highlights, a steep middle.
      {.name = "tri-x-400",
       .master = {{{0, 0}, {0.08, 0.03}, {0.25, 0.165}, {0.5, 0.5}, {0.75, 0.84}, {0.92, 0.97}, {1, 1}}},
       .mono = true,
       .mix = {0.38, 0.54, 0.08}},
  };
}

// ---------------------------------------------------------------------------------------------

constexpr double kPi = 3.14159265358979323846;
constexpr double kLr = 0.2126, kLg = 0.7152, kLb = 0.0722;

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// A curve ready to evaluate: the points with Fritsch-Carlson tangents.
class Spline {
 public:
  explicit Spline(const Curve& curve) : points_(curve.points) {
    const size_t n = points_.size();
    std::vector<double> slope(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) {
      slope[i] = (points_[i + 1][1] - points_[i][1]) / (points_[i + 1][0] - points_[i][0]);
    }
    tangent_.resize(n);
    tangent_[0] = slope[0];
    tangent_[n - 1] = slope[n - 2];
    for (size_t i = 1; i + 1 < n; ++i) {
      tangent_[i] = slope[i - 1] * slope[i] <= 0 ? 0 : (slope[i - 1] + slope[i]) / 2;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
      if (slope[i] == 0) {
        tangent_[i] = tangent_[i + 1] = 0;
        continue;
      }
      const double a = tangent_[i] / slope[i];
      const double b = tangent_[i + 1] / slope[i];
      const double h = std::hypot(a, b);
      if (h > 3) {
        tangent_[i] = 3 / h * a * slope[i];
        tangent_[i + 1] = 3 / h * b * slope[i];
      }
    }
  }

  double operator()(double x) const {
    x = clamp01(x);
    size_t i = 0;
    while (i + 2 < points_.size() && x > points_[i + 1][0]) ++i;
    const double x0 = points_[i][0], x1 = points_[i + 1][0];
    const double h = x1 - x0;
    const double t = (x - x0) / h;
    const double t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * points_[i][1] + (t3 - 2 * t2 + t) * h * tangent_[i] +
           (-2 * t3 + 3 * t2) * points_[i + 1][1] + (t3 - t2) * h * tangent_[i + 1];
  }

 private:
  std::vector<std::array<double, 2>> points_;
  std::vector<double> tangent_;
};

double luma(const Rgb& c) { return kLr * c[0] + kLg * c[1] + kLb * c[2]; }

// Hue angle in degrees in the BT.709 colour-difference plane; it grows from red to yellow to
// green, like the usual colour wheel.
double hueOf(const Rgb& c) {
  const double y = luma(c);
  return std::atan2((c[0] - y) / 1.5748, (c[2] - y) / 1.8556) * 180 / kPi;
}

double angleBetween(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180 ? 360 - d : d;
}

class Grader {
 public:
  explicit Grader(const Look& look)
      : look_(look), master_(look.master), red_(look.red), green_(look.green), blue_(look.blue) {
    for (const HueZone& zone : look.hues) centres_.push_back(hueOf(zone.colour));
  }

  Rgb operator()(Rgb c) const {
    if (look_.mono) {
      const double grey = look_.mix[0] * c[0] + look_.mix[1] * c[1] + look_.mix[2] * c[2];
      c = {grey, grey, grey};
    } else {
      c = colour(c);
    }
    Rgb out = {red_(master_(c[0])), green_(master_(c[1])), blue_(master_(c[2]))};
    const double y = clamp01(luma(out));
    const double shadow = y < 0.5 ? (1 - 2 * y) * (1 - 2 * y) : 0;
    const double highlight = y > 0.5 ? (2 * y - 1) * (2 * y - 1) : 0;
    for (int k = 0; k < 3; ++k) {
      out[k] = clamp01(out[k] + look_.shadowTint[k] * shadow + look_.highlightTint[k] * highlight);
    }
    return out;
  }

 private:
  Rgb colour(const Rgb& c) const {
    const double y = luma(c);
    double cb = (c[2] - y) / 1.8556;
    double cr = (c[0] - y) / 1.5748;
    const double chroma = std::hypot(cb, cr);
    if (chroma < 1e-9) return c;
    const double hue = std::atan2(cr, cb) * 180 / kPi;
    double turn = 0, saturation = 1, lightness = 0;
    for (size_t i = 0; i < look_.hues.size(); ++i) {
      const HueZone& zone = look_.hues[i];
      const double d = angleBetween(hue, centres_[i]);
      if (d >= zone.width) continue;
      const double weight = 0.5 * (1 + std::cos(kPi * d / zone.width));
      turn += zone.turn * weight;
      saturation *= 1 + (zone.saturation - 1) * weight;
      lightness += zone.lightness * weight;
    }
    // Colourful pixels take the whole zone effect; near-greys take little of the lightness.
    lightness *= std::min(1.0, chroma / 0.2);
    const double ends = y < 0.5 ? 1 + (look_.shadowSaturation - 1) * (1 - 2 * y) * (1 - 2 * y)
                                : 1 + (look_.highlightSaturation - 1) * (2 * y - 1) * (2 * y - 1);
    saturation *= look_.saturation * ends;
    const double angle = (hue + turn) * kPi / 180;
    cb = chroma * saturation * std::cos(angle);
    cr = chroma * saturation * std::sin(angle);
    const double y2 = y + lightness;
    const double r = y2 + 1.5748 * cr;
    const double b = y2 + 1.8556 * cb;
    const double g = (y2 - kLr * r - kLb * b) / kLg;
    return {r, g, b};
  }

  const Look& look_;
  Spline master_, red_, green_, blue_;
  std::vector<double> centres_;
};

bool writeHald(const char* path, const Look* look) {
  constexpr int level = 8;
  constexpr int cube = level * level;          // entries per axis
  constexpr int side = level * level * level;  // image side in pixels
  std::FILE* file = std::fopen(path, "wb");
  if (!file) {
    std::perror(path);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "%s: png write failed\n", path);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, side, side, 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::optional<Grader> grader;
  if (look) grader.emplace(*look);
  std::vector<png_byte> row(side * 6);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Entries run red fastest, then green, then blue.
      const int index = y * side + x;
      Rgb c = {double(index % cube) / (cube - 1), double((index / cube) % cube) / (cube - 1),
               double(index / (cube * cube)) / (cube - 1)};
      if (grader) c = (*grader)(c);
      for (int k = 0; k < 3; ++k) {
        const auto value = static_cast<unsigned>(std::lround(clamp01(c[k]) * 65535));
        row[x * 6 + k * 2] = static_cast<png_byte>(value >> 8);  // PNG is big-endian
        row[x * 6 + k * 2 + 1] = static_cast<png_byte>(value & 0xff);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NAME OUT.png\n", argv[0]);
    return 2;
  }
  const std::vector<Look> all = looks();
  const Look* look = nullptr;
  if (std::strcmp(argv[1], "identity") != 0) {
    for (const Look& candidate : all) {
      if (candidate.name == std::string(argv[1])) look = &candidate;
    }
    if (!look) {
      std::fprintf(stderr, "%s: unknown look %s\n", argv[0], argv[1]);
      return 2;
    }
  }
  return writeHald(argv[2], look) ? 0 : 1;
}
