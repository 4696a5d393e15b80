/*
 * Turns a JSON job, the camera stills it names and a paper picture into one finished JPEG. The job
 * is parsed and bounds-checked first, and the drawing code indexes its buffers on the strength of
 * those checks, so a job built any other way must keep the same limits. For a photo, the grade is
 * prepared once, each distinct window becomes an RGBA layer with its still placed, graded and
 * masked, and the layers are laid on a white RGB canvas below or above the paper. Large buffers
 * pass from one photo to the next through a single set guarded by a mutex.
 */
#include "finish.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <tuple>

#include <png.h>

#include <boost/json.hpp>

#include "base64.h"
#include "json.h"
#include "kernels.h"

namespace mirelo {

namespace {

namespace json = boost::json;

constexpr std::string_view kMalformed = "合成任务无效";

// The look presets of looks.js: saturation, contrast, lift and tint, or the weight of a grey.
struct LookPreset {
  std::string_view id;
  // When set, the preset is a grey and the sat, contrast, lift and tint below are not read for it.
  std::optional<double> mono;
  // Lift and tint are in levels of the 0 to 255 scale, added after contrast has been applied
  // around 128.
  double sat = 1, contrast = 1, lift = 0;
  std::array<double, 3> tint{0, 0, 0};
};

// The order of the values is id, mono, sat, contrast, lift, tint. The first entry doubles as the
// fallback of presetOf, so the neutral preset must stay at the front.
const LookPreset kPresets[] = {
    {"original", {}, 1, 1, 0, {0, 0, 0}},
    {"mono", 1.0, 1, 1, 0, {0, 0, 0}},
    {"mono-hard", 1.68, 1, 1, 0, {0, 0, 0}},
    {"sun", {}, 1.12, 1.06, 4, {12, 3, -15}},
    {"cream", {}, 0.81, 0.90, 12, {8, 4, -7}},
    {"ice", {}, 1.01, 1.01, 4, {-8, 3, 16}},
    {"cinema", {}, 0.88, 1.24, -3, {-7, 7, 12}},
    {"film", {}, 0.71, 0.91, 2, {13, 6, -13}},
    {"soft", {}, 0.58, 0.82, 8, {4, 0, 5}},
};

// An unknown id yields the neutral first entry instead of an error, so a job naming a preset that
// is not in the table is still finished, without a preset look.
const LookPreset& presetOf(std::string_view id) {
  for (const auto& preset : kPresets)
    if (preset.id == id) return preset;
  return kPresets[0];
}

// A missing key, a null and a value of another type all give the fallback. Callers for whom the
// value is required pass NAN, which then fails their range check, so absence and a wrong type are
// refused by the same test.
double number(const json::object& object, std::string_view key, double fallback = 0) {
  const auto* value = object.if_contains(key);
  if (!value) return fallback;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return fallback;
}

// Anything but a JSON true counts as false, including the number 1 and the string "true".
bool flag(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_bool() && value->get_bool();
}

// Returns null for a missing key and for a value that is not an object. The pointer is into the
// parsed document and lives no longer than it.
const json::object* objectAt(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_object() ? &value->get_object() : nullptr;
}

// Treats an explicit null like a missing key. Callers use it to tell an optional value that was
// left out from one that is there with the wrong type, which makes the job malformed.
bool present(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && !value->is_null();
}

// Both bounds are included. A value that passes is finite, whole and within int limits, so callers
// may cast it to int without losing anything; NaN and infinity fail the first test.
bool wholeNumber(double value, int low, int high) { return std::isfinite(value) && value == std::floor(value) && value >= low && value <= high; }

std::optional<FinishBox> boxOf(const json::object& object) {
  FinishBox box{number(object, "x", NAN), number(object, "y", NAN), number(object, "w", NAN), number(object, "h", NAN)};
  // Written as !(w > 0) so that NaN is refused along with zero and negatives; drawLayer later
  // divides by w and h. The position may be negative or fractional, since a still may stick out of
  // its window.
  if (!std::isfinite(box.x) || !std::isfinite(box.y) || !(box.w > 0) || !(box.h > 0) || !std::isfinite(box.w) ||
      !std::isfinite(box.h))
    return std::nullopt;
  return box;
}

std::optional<FinishTable> tableOf(const json::object& object) {
  FinishTable table;
  const double size = number(object, "size");
  // At least two points an axis are needed because interpolation works between a cell and its
  // neighbour.
  if (!wholeNumber(size, 2, 65)) return std::nullopt;
  table.size = static_cast<int>(size);
  const auto* values = object.if_contains("table");
  if (!values || !values->is_array()) return std::nullopt;
  const auto& array = values->get_array();
  // Three floats for each point of a cube: a table of size 33 must bring 33 * 33 * 33 * 3 = 107811
  // numbers. The cast on the first factor makes the whole product std::size_t.
  if (array.size() != static_cast<std::size_t>(table.size) * table.size * table.size * 3) return std::nullopt;
  table.table.reserve(array.size());
  for (const auto& value : array) {
    if (!value.is_number()) return std::nullopt;
    table.table.push_back(static_cast<float>(value.to_number<double>()));
  }
  // Each bound is optional on its own; a missing or null one leaves the default of FinishTable in
  // place.
  for (const auto& [key, bound] : {std::pair{"min", &table.min}, std::pair{"max", &table.max}}) {
    const auto* given = object.if_contains(key);
    if (!given || given->is_null()) continue;
    if (!given->is_array() || given->get_array().size() != 3) return std::nullopt;
    for (int axis = 0; axis < 3; ++axis) {
      const auto& value = given->get_array()[axis];
      if (!value.is_number()) return std::nullopt;
      (*bound)[axis] = value.to_number<double>();
    }
  }
  // Checked after both bounds are read, because a given min may lie beyond a default max.
  // prepareTable divides by this span, so it must be positive and finite.
  for (int axis = 0; axis < 3; ++axis) {
    const double span = table.max[axis] - table.min[axis];
    if (!(span > 0) || !std::isfinite(span)) return std::nullopt;
  }
  const auto* offsets = object.if_contains("offsets");
  const auto* fractions = object.if_contains("fractions");
  // Ready-made positions are optional, but offsets and fractions come together or not at all.
  // There are 768 of each: 256 input levels for each of the three axes, one axis after the other.
  if (offsets || fractions) {
    if (!offsets || !fractions || !offsets->is_array() || !fractions->is_array() || offsets->get_array().size() != 768 ||
        fractions->get_array().size() != 768)
      return std::nullopt;
    for (int i = 0; i < 768; ++i) {
      const auto& offset = offsets->get_array()[i];
      const auto& fraction = fractions->get_array()[i];
      if (!offset.is_number() || !fraction.is_number()) return std::nullopt;
      const double cell = offset.to_number<double>(), part = fraction.to_number<double>();
      // Each cell's far corner (all steps on) must lie inside the table.
      const double step = i < 256 ? 3 : i < 512 ? 3.0 * table.size : 3.0 * table.size * table.size;
      // An offset must be a multiple of its axis's step and name a cell with a neighbour after it.
      // For size 33 the steps are 3, 99 and 3267 and the highest cell is 31, so the far corner is
      // at most 32 * (3 + 99 + 3267) = 107808, the last colour among 107811 floats. Loosening any
      // of these tests lets the table loop read outside the table.
      if (!wholeNumber(cell, 0, static_cast<int>(table.table.size())) || std::fmod(cell, step) != 0 ||
          cell / step > table.size - 2 || !(part >= 0 && part <= 1))
        return std::nullopt;
      table.offsets.push_back(static_cast<int>(cell));
      table.fractions.push_back(static_cast<float>(part));
    }
  }
  return table;
}

// ---- Pictures ------------------------------------------------------------------------------

// A still as decoded (not owned), and how its pixels lie in the turned picture a browser shows.
struct Still {
  // A reference, so the DecodedStill must outlive this object and must not move while it is in
  // use.
  const DecodedStill& decoded;
  // Orientations 5 to 8 exchange rows and columns, so the shown width is the decoded height.
  bool swapped() const { return decoded.orientation >= 5; }
  int width() const { return swapped() ? decoded.size.height : decoded.size.width; }
  int height() const { return swapped() ? decoded.size.width : decoded.size.height; }

  // The decoded pixel under (u, v) of the turned picture, in pixel-centre coordinates.
  void rawAt(double u, double v, double& x, double& y) const {
    // These are the last column and row, not the sizes, since mirroring maps index 0 to the last
    // index. With orientation 6 and a decoded picture of 4000 by 3000, the shown picture is 3000
    // by 4000 and its corner (0, 0) comes from decoded (0, 2999). Results may fall outside the
    // picture by a fraction; clamping is left to the caller.
    const double w = decoded.size.width - 1, h = decoded.size.height - 1;
    switch (decoded.orientation) {
      case 2: x = w - u, y = v; break;
      case 3: x = w - u, y = h - v; break;
      case 4: x = u, y = h - v; break;
      case 5: x = v, y = u; break;
      case 6: x = v, y = h - u; break;
      case 7: x = w - v, y = h - u; break;
      case 8: x = w - v, y = u; break;
      default: x = u, y = v; break;
    }
  }

  // The decoded pixels at (x, y), clamped to the edges, as the browser's canvas samples them:
  // bilinear with sixteenths of a pixel, the fraction cut down and the sum cut to a whole.
  void sample(double x, double y, unsigned char out[3]) const {
    const int width = decoded.size.width, height = decoded.size.height;
    // Clamping comes before the cast to int, so x0 and y0 are valid indexes. On the last column or
    // row the neighbour is the pixel itself.
    x = std::clamp(x, 0.0, width - 1.0);
    y = std::clamp(y, 0.0, height - 1.0);
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
    // The fraction is cut down, not rounded: x = 10.3 gives 4 sixteenths. Between values 100 and
    // 200 on one row that is (100 * 12 * 16 + 200 * 4 * 16) >> 8 = 125, where exact interpolation
    // would give 130. The four weights add up to 256, hence the shift by 8. drawLayer repeats this
    // arithmetic for unturned stills, so the two must be changed together.
    const int fx = static_cast<int>((x - x0) * 16), fy = static_cast<int>((y - y0) * 16);
    const unsigned char* rgb = decoded.rgb.data();
    const auto at = [&](int px, int py) { return rgb + (static_cast<std::size_t>(py) * width + px) * 3; };
    const unsigned char *a = at(x0, y0), *b = at(x1, y0), *c = at(x0, y1), *d = at(x1, y1);
    for (int k = 0; k < 3; ++k)
      out[k] = static_cast<unsigned char>(
          (a[k] * (16 - fx) * (16 - fy) + b[k] * fx * (16 - fy) + c[k] * (16 - fx) * fy + d[k] * fx * fy) >> 8);
  }
};

unsigned char toByte(double value) { return static_cast<unsigned char>(std::lrint(std::clamp(value, 0.0, 255.0))); }

// Halves round upwards, as the page sizes its canvases.
int roundSize(double value) { return static_cast<int>(std::floor(value + 0.5)); }

// The whole pixels of the layer the placed still covers (Templates.gradedArea).
struct Area {
  // Right and bottom are exclusive.
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};

// The near edges round up and the far edges down, so pixels the still covers just in part are left
// out: x = 2.4 and w = 10.2 give columns 3 to 11. When mirrored, the box is measured from the
// other side: x = 10, w = 30 in a width of 100 starts at 60. drawLayer must compute its left edge
// the same way.
Area gradedArea(const FinishBox& placed, int width, int height, bool mirrored) {
  const double x = mirrored ? width - placed.x - placed.w : placed.x;
  return {std::max(0, static_cast<int>(std::ceil(x))), std::max(0, static_cast<int>(std::ceil(placed.y))),
          std::min(width, static_cast<int>(std::floor(x + placed.w))),
          std::min(height, static_cast<int>(std::floor(placed.y + placed.h)))};
}

// ---- The grade -----------------------------------------------------------------------------

// The look as the loop's 24 parameters (looks.js's affine), or none when it changes nothing.
std::optional<std::array<float, 24>> lookParameters(const FinishGrade& grade) {
  // A value that is not finite counts as 0, which is neutral for all three controls.
  const auto finite = [](double value) { return std::isfinite(value) ? value : 0.0; };
  const double exposure = std::pow(2.0, finite(grade.exposure));
  const double temperature = finite(grade.temperature), tint = finite(grade.tint);
  // Exposure is in stops, so 1 doubles every channel. Temperature moves red and blue in opposite
  // directions: 0.5 gives gains of 1.16 and 0.84. Tint above 0 lowers green and raises the other
  // two.
  const double gains[4] = {exposure * (1 + 0.32 * temperature + 0.13 * tint), exposure * (1 - 0.24 * tint),
                           exposure * (1 - 0.32 * temperature + 0.13 * tint), 1};
  const LookPreset& preset = presetOf(grade.preset);
  double amount = 0;
  if (preset.id != "original")
    amount = std::isfinite(grade.presetStrength) ? std::clamp(grade.presetStrength / 100, 0.0, 1.0) : 1;
  // Comparing with exactly 1 works because neutral controls compute exactly 1. Returning none lets
  // gradeArea skip the look loop.
  if (amount == 0 && gains[0] == 1 && gains[1] == 1 && gains[2] == 1) return std::nullopt;
  std::array<float, 24> p{};
  // Layout of the result: 0 to 3 hold the channel gains, 4 to 15 a colour matrix stored by source
  // channel with four places each, 16 to 18 the constants to add, 20 the weight of the gained
  // pixel and 21 that of the preset. Places not written stay 0. mireloLooks takes the array by
  // position, so the order is fixed.
  for (int c = 0; c < 4; ++c) p[c] = static_cast<float>(gains[c]);
  p[20] = static_cast<float>(1 - amount);
  p[21] = static_cast<float>(amount);
  if (amount == 0) return p;
  const double luma[3] = {0.2126, 0.7152, 0.0722};
  for (int c = 0; c < 3; ++c) {
    if (preset.mono) {
      // For a grey the gains belong to the source channel, inside the sum, so exposure and
      // temperature change how much each channel adds to the grey. The constant that follows
      // therefore carries no gain.
      for (int from = 0; from < 3; ++from) p[4 + from * 4 + c] = static_cast<float>(*preset.mono * luma[from] * gains[from]);
      p[16 + c] = static_cast<float>(128 - 128 * *preset.mono);
      continue;
    }
    for (int from = 0; from < 3; ++from)
      p[4 + from * 4 + c] =
          static_cast<float>(gains[c] * ((preset.contrast - preset.sat) * luma[from] + (from == c ? preset.sat : 0)));
    // The matrix row adds up to the contrast, as the luma weights sum to 1, so this constant keeps
    // 128 in place before lift and tint. For "cream" at neutral gains, a grey of 128 gives 128 *
    // 0.90 + 12.8 + 12 + 8 = 148 in red. The channel's gain multiplies the constant as well as the
    // matrix.
    p[16 + c] = static_cast<float>(gains[c] * (128 - 128 * preset.contrast + preset.lift + preset.tint[c]));
  }
  return p;
}

// The colour table prepared for its loop (lut.js's makeLUT, kernels.js's scaled copy).
struct PreparedTable {
  std::vector<int> offsets = std::vector<int>(768);
  std::vector<float> fractions = std::vector<float>(768);
  std::vector<float> table;
  int steps[3] = {0, 0, 0};
  // The share of the original pixel that remains; the table's own share is already multiplied into
  // its values.
  float keep = 1;
};

std::optional<PreparedTable> prepareTable(const FinishGrade& grade) {
  // The test !(strength > 0) also turns away NaN. Strength above 1 is taken as 1 below, which
  // keeps the remaining share from going negative.
  if (!grade.filtered || !grade.table || !(grade.strength > 0)) return std::nullopt;
  const FinishTable& source = *grade.table;
  const double strength = std::min(1.0, grade.strength);
  PreparedTable prepared;
  const int size = source.size;
  prepared.steps[0] = 3;
  prepared.steps[1] = 3 * size;
  prepared.steps[2] = 3 * size * size;
  // Runs when the job brought no positions of its own; otherwise those are copied below,
  // unchanged.
  for (int axis = 0; axis < 3 && source.offsets.empty(); ++axis) {
    const double low = source.min[axis], span = source.max[axis] - low;
    for (int v = 0; v < 256; ++v) {
      const double unit = (v / 255.0 - low) / span;
      const double position = std::clamp(unit, 0.0, 1.0) * (size - 1);
      // The cell stops at size - 2 so that its neighbour exists; the top level then sits in the
      // last cell with fraction 1. With size 33 and bounds 0 to 1, level 128 is at 128 / 255 * 32
      // = 16.06: cell 16, fraction 0.06, and on the second axis the offset 16 * 99 = 1584.
      const int cell = std::min(size - 2, static_cast<int>(std::floor(position)));
      prepared.offsets[axis * 256 + v] = cell * prepared.steps[axis];
      prepared.fractions[axis * 256 + v] = static_cast<float>(position - cell);
    }
  }
  if (!source.offsets.empty()) {
    prepared.offsets = source.offsets;
    prepared.fractions = source.fractions;
  }
  // Four zeros follow the last colour, so a read of four floats that starts at that colour stays
  // inside the buffer.
  prepared.table.resize(source.table.size() + 4, 0.0f);
  for (std::size_t i = 0; i < source.table.size(); ++i) prepared.table[i] = static_cast<float>(source.table[i] * strength);
  prepared.keep = static_cast<float>(1 - strength);
  return prepared;
}

struct PreparedGrade {
  std::optional<std::array<float, 24>> look;
  std::optional<PreparedTable> table;
};

// Grades the area of an RGBA layer of `width` pixels a row, row by row: the look, then the table.
void gradeArea(unsigned char* layer, int width, const Area& area, const PreparedGrade& grade) {
  // The area must not be empty: a right edge left of the left edge would become a huge unsigned
  // count. drawLayer checks this before calling.
  const auto count = static_cast<unsigned>(area.right - area.left);
  for (int y = area.top; y < area.bottom; ++y) {
    unsigned char* row = layer + (static_cast<std::size_t>(y) * width + area.left) * 4;
    // Works in place, and the order matters: the table is looked up with the colours the look has
    // produced.
    if (grade.look) mireloLooks(row, count, grade.look->data());
    if (grade.table) {
      const PreparedTable& t = *grade.table;
      mireloLut(row, count, t.offsets.data(), t.fractions.data(), t.table.data(), t.steps[0], t.steps[1], t.steps[2],
                t.keep);
    }
  }
}

// ---- Drawing -------------------------------------------------------------------------------

// Whether pixel p is drawn by a picture over [from, to): the canvas draws it without smoothing its
// edges, so a pixel is the picture's when its centre is.
double coverage(int p, double from, double to) { return p + 0.5 >= from && p + 0.5 < to ? 1 : 0; }

// A window's layer, RGBA: white (grey without a still), the still placed and graded, the mask's
// alpha.
std::vector<unsigned char> drawLayer(const FinishSlot& slot, const Still* still, const FinishJob& job, int width,
                                     int height, const PreparedGrade& grade) {
  std::vector<unsigned char> layer(static_cast<std::size_t>(width) * height * 4);
  // With a still the ground is white and opaque, seen wherever the placed still does not reach.
  // Without one the window is a light grey, and the layer is left ungraded.
  const unsigned char fill[4] = {static_cast<unsigned char>(still ? 255 : 231), static_cast<unsigned char>(still ? 255 : 231),
                                 static_cast<unsigned char>(still ? 255 : 225), 255};
  for (std::size_t i = 0; i < layer.size(); i += 4) std::memcpy(&layer[i], fill, 4);
  if (still && slot.placed) {
    // The placement is read in the pixels of this layer as it stands, while slot.w and slot.h are
    // sizes before scaling.
    const FinishBox& placed = *slot.placed;
    const double left = job.mirrored ? width - placed.x - placed.w : placed.x;
    const double right = left + placed.w, top = placed.y, bottom = placed.y + placed.h;
    const double perX = still->width() / placed.w, perY = still->height() / placed.h;
    // Rounded outwards and cut to the layer, so no pixel is missed; coverage then decides which of
    // the edge pixels are drawn. A box wholly beside the layer gives an empty range, which is why
    // the length of across is held at 0 or more.
    const int fromX = std::max(0, static_cast<int>(std::floor(left))), toX = std::min(width, static_cast<int>(std::ceil(right)));
    const int fromY = std::max(0, static_cast<int>(std::floor(top))), toY = std::min(height, static_cast<int>(std::ceil(bottom)));
    // Where each column and row of the layer samples the turned still.
    std::vector<double> across(static_cast<std::size_t>(std::max(0, toX - fromX)));
    std::vector<double> coverX(across.size());
    for (int x = fromX; x < toX; ++x) {
      // Mirrored, the distance runs back from the right edge, so the still's first column lands on
      // the right.
      const double along = job.mirrored ? right - (x + 0.5) : x + 0.5 - left;
      // Goes from pixel centre to pixel centre. A still 3000 wide over 1000 layer pixels has perX
      // = 3, so the first pixel samples 0.5 * 3 - 0.5 = 1, the middle one of the three source
      // pixels it stands for.
      across[x - fromX] = along * perX - 0.5;
      coverX[x - fromX] = coverage(x, left, right);
    }
    // A still that is not turned a quarter samples one source row a layer row: its columns'
    // cells and weights are found once.
    const bool rowWise = !still->swapped();
    std::vector<int> cellX, nextX, weightX;
    if (rowWise) {
      for (const double u : across) {
        double rawX, rawY;
        still->rawAt(u, 0, rawX, rawY);
        rawX = std::clamp(rawX, 0.0, still->decoded.size.width - 1.0);
        const int x0 = static_cast<int>(rawX);
        // Offsets are in bytes, three to a pixel, ready to be added to a row pointer.
        cellX.push_back(x0 * 3);
        nextX.push_back(std::min(x0 + 1, still->decoded.size.width - 1) * 3);
        weightX.push_back(static_cast<int>((rawX - x0) * 16));
      }
    }
    const int stillWidth = still->decoded.size.width, stillHeight = still->decoded.size.height;
    for (int y = fromY; y < toY; ++y) {
      const double coverY = coverage(y, top, bottom);
      const double v = (y + 0.5 - top) * perY - 0.5;
      unsigned char* row = layer.data() + (static_cast<std::size_t>(y) * width + fromX) * 4;
      if (rowWise) {
        double rawX, rawY;
        still->rawAt(0, v, rawX, rawY);
        rawY = std::clamp(rawY, 0.0, stillHeight - 1.0);
        const int y0 = static_cast<int>(rawY), y1 = std::min(y0 + 1, stillHeight - 1);
        const int fy = static_cast<int>((rawY - y0) * 16);
        const unsigned char* upper = still->decoded.rgb.data() + static_cast<std::size_t>(y0) * stillWidth * 3;
        const unsigned char* lower = still->decoded.rgb.data() + static_cast<std::size_t>(y1) * stillWidth * 3;
        for (std::size_t i = 0; i < across.size(); ++i) {
          const int fx = weightX[i];
          const int wa = (16 - fx) * (16 - fy), wb = fx * (16 - fy), wc = (16 - fx) * fy, wd = fx * fy;
          const unsigned char *a = upper + cellX[i], *b = upper + nextX[i], *c = lower + cellX[i], *d = lower + nextX[i];
          unsigned char* pixel = row + i * 4;
          const double cover = coverY * coverX[i];
          for (int k = 0; k < 3; ++k) {
            const int value = (a[k] * wa + b[k] * wb + c[k] * wc + d[k] * wd) >> 8;
            pixel[k] = cover >= 1 ? static_cast<unsigned char>(value) : toByte(value * cover + pixel[k] * (1 - cover));
          }
        }
        continue;
      }
      for (std::size_t i = 0; i < across.size(); ++i) {
        const double cover = coverY * coverX[i];
        double rawX, rawY;
        unsigned char rgb[3];
        still->rawAt(across[i], v, rawX, rawY);
        still->sample(rawX, rawY, rgb);
        unsigned char* pixel = row + i * 4;
        for (int k = 0; k < 3; ++k) pixel[k] = toByte(rgb[k] * cover + pixel[k] * (1 - cover));
      }
    }
    // Grading waits until the still is drawn and covers just its area, so the white ground around
    // it keeps its colour. It comes before the mask, which touches alpha alone.
    const Area area = gradedArea(placed, width, height, job.mirrored);
    if (!area.empty()) gradeArea(layer.data(), width, area, grade);
  }
  // The mask holds slot.w by slot.h bytes and is read at the nearest point: with a slot 200 wide
  // drawn at 100, layer column 10 reads mask column 21. It replaces the alpha. Without a mask the
  // layer stays opaque.
  if (!slot.mask.empty()) {
    for (int y = 0; y < height; ++y) {
      const int my = std::min(slot.h - 1, static_cast<int>((y + 0.5) * slot.h / height));
      for (int x = 0; x < width; ++x) {
        const int mx = std::min(slot.w - 1, static_cast<int>((x + 0.5) * slot.w / width));
        layer[(static_cast<std::size_t>(y) * width + x) * 4 + 3] =
            static_cast<unsigned char>(slot.mask[static_cast<std::size_t>(my) * slot.w + mx]);
      }
    }
  }
  return layer;
}

// Lays RGBA pixels over the RGB canvas at (atX, atY), clipped to it.
void drawOver(std::vector<unsigned char>& canvas, int canvasWidth, int canvasHeight, const unsigned char* rgba, int width,
              int height, int atX, int atY) {
  // For a negative position the first columns are skipped: atX = -5 starts at source column 5. The
  // target pointer below is offset by atX and only lands inside the row once x is added.
  const int fromX = std::max(0, -atX), toX = std::min(width, canvasWidth - atX);
  for (int y = std::max(0, -atY); y < std::min(height, canvasHeight - atY); ++y) {
    const unsigned char* source = rgba + static_cast<std::size_t>(y) * width * 4;
    unsigned char* target = canvas.data() + (static_cast<std::size_t>(y + atY) * canvasWidth + atX) * 3;
    for (int x = fromX; x < toX; ++x) {
      const unsigned char* s = source + x * 4;
      unsigned char* t = target + x * 3;
      const unsigned alpha = s[3];
      if (alpha == 255) {
        std::memcpy(t, s, 3);
      } else if (alpha != 0) {
        // Straight, not premultiplied, alpha; the 127 rounds the division to the nearest. White at
        // alpha 128 over black gives (255 * 128 + 127) / 255 = 128.
        for (int k = 0; k < 3; ++k) t[k] = static_cast<unsigned char>((s[k] * alpha + t[k] * (255 - alpha) + 127) / 255);
      }
    }
  }
}

// The paper at the canvas's size: itself when it has it, else sampled bilinearly.
RgbaPicture paperAt(const RgbaPicture& paper, int width, int height) {
  // Always resamples, even at equal size; finishPhoto skips the call when the paper already fits.
  RgbaPicture scaled;
  scaled.width = width;
  scaled.height = height;
  scaled.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const double perX = static_cast<double>(paper.width) / width, perY = static_cast<double>(paper.height) / height;
  for (int y = 0; y < height; ++y) {
    const double v = std::clamp((y + 0.5) * perY - 0.5, 0.0, paper.height - 1.0);
    const int y0 = static_cast<int>(v), y1 = std::min(y0 + 1, paper.height - 1);
    const double fy = v - y0;
    for (int x = 0; x < width; ++x) {
      const double u = std::clamp((x + 0.5) * perX - 0.5, 0.0, paper.width - 1.0);
      const int x0 = static_cast<int>(u), x1 = std::min(x0 + 1, paper.width - 1);
      const double fx = u - x0;
      const auto at = [&](int px, int py) { return &paper.pixels[(static_cast<std::size_t>(py) * paper.width + px) * 4]; };
      const unsigned char *a = at(x0, y0), *b = at(x1, y0), *c = at(x0, y1), *d = at(x1, y1);
      // Interpolated premultiplied, as a canvas holds its pixels.
      double out[4] = {0, 0, 0, 0};
      const double weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      const unsigned char* corners[4] = {a, b, c, d};
      for (int i = 0; i < 4; ++i) {
        // Weighting colour by alpha keeps the hidden colour of transparent pixels from bleeding
        // into edges. Halfway between opaque white and transparent black the result is white at
        // alpha 128; a plain average would make it grey.
        const double alpha = corners[i][3] * weights[i];
        for (int k = 0; k < 3; ++k) out[k] += corners[i][k] * alpha;
        out[3] += alpha;
      }
      unsigned char* pixel = &scaled.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // Where all four corners are transparent there is no colour to recover, and the test avoids
      // dividing by 0.
      for (int k = 0; k < 3; ++k) pixel[k] = out[3] > 0 ? toByte(out[k] / out[3]) : 0;
      pixel[3] = toByte(out[3]);
    }
  }
  return scaled;
}

// Buffers kept from one photo to the next, as the page's worker keeps its canvas: bringing a
// fresh 24 MP canvas into memory costs more than drawing the photo on it. One set, taken by the
// photo being made; another made at the same time makes its own.
struct Scratch {
  std::vector<unsigned char> canvas;
  std::vector<std::vector<unsigned char>> stills;
};

std::mutex scratchMu;
Scratch keptScratch;  // GUARDED_BY(scratchMu)

// Leaves an empty set behind, so a second photo made meanwhile finds nothing to reuse and
// allocates. The lock is held for the exchange alone, not while the photo is drawn.
Scratch takeScratch() {
  std::lock_guard lock(scratchMu);
  return std::exchange(keptScratch, {});
}

// Replaces whatever is kept, so when two photos overlap, the one that ends last leaves its
// buffers.
void keepScratch(Scratch scratch) {
  std::lock_guard lock(scratchMu);
  keptScratch = std::move(scratch);
}

}  // namespace

// Gives two kinds of failure: a job that is malformed or beyond the limits is an invalid argument,
// while a valid job asking for an effect not drawn here is refused with 501.
ErrorOr<FinishJob> parseFinishJob(std::string_view text) {
  json::value document;
  if (!parseFirstValue(text, document).ok() || !document.is_object()) return Status::InvalidArgument(std::string(kMalformed));
  const json::object& root = document.get_object();
  FinishJob job;
  const double width = number(root, "width"), height = number(root, "height");
  job.scale = number(root, "scale", 1);
  job.mirrored = flag(root, "mirrored");
  if (!wholeNumber(width, 1, 1 << 16) || !wholeNumber(height, 1, 1 << 16) || !(job.scale > 0) || job.scale > 1)
    return Status::InvalidArgument(std::string(kMalformed));
  job.width = static_cast<int>(width);
  job.height = static_cast<int>(height);
  // The limit is on the output after scaling, so a large paper with a small scale passes. One
  // factor is widened first because two sides of 65536 would overflow an int product.
  if (static_cast<std::int64_t>(roundSize(job.width * job.scale)) * roundSize(job.height * job.scale) > kFinishMaxPixels)
    return Status::InvalidArgument(std::string(kMalformed));

  const auto* stills = root.if_contains("stills");
  if (!stills || !stills->is_array()) return Status::InvalidArgument(std::string(kMalformed));
  for (const auto& still : stills->get_array()) {
    if (!still.is_string()) return Status::InvalidArgument(std::string(kMalformed));
    job.stills.emplace_back(still.get_string());
  }

  const auto* slots = root.if_contains("slots");
  if (!slots || !slots->is_array() || slots->get_array().size() > kFinishMaxWindows || job.stills.size() > kFinishMaxWindows)
    return Status::InvalidArgument(std::string(kMalformed));
  // Windows lie on the paper, and their layers together are a few papers at most.
  std::int64_t layerArea = 0;
  for (const auto& value : slots->get_array()) {
    if (!value.is_object()) return Status::InvalidArgument(std::string(kMalformed));
    const json::object& object = value.get_object();
    FinishSlot slot;
    const double x = number(object, "x", NAN), y = number(object, "y", NAN);
    const double w = number(object, "w", NAN), h = number(object, "h", NAN), shot = number(object, "shot", -1);
    // The highest shot is the last still's index. With no stills it is -1, so every window must
    // then be without one. The stills are therefore read before the windows.
    if (!wholeNumber(x, -(1 << 16), 1 << 16) || !wholeNumber(y, -(1 << 16), 1 << 16) || !wholeNumber(w, 1, 1 << 16) ||
        !wholeNumber(h, 1, 1 << 16) || !wholeNumber(shot, -1, static_cast<int>(job.stills.size()) - 1))
      return Status::InvalidArgument(std::string(kMalformed));
    slot.x = static_cast<int>(x), slot.y = static_cast<int>(y), slot.w = static_cast<int>(w), slot.h = static_cast<int>(h);
    layerArea += static_cast<std::int64_t>(slot.w) * slot.h;
    // A window may touch the paper's edges but not cross them. The running sum bounds the memory
    // for layers: four windows the size of the paper are accepted, a fifth is refused.
    if (slot.x < 0 || slot.y < 0 || slot.x + slot.w > job.width || slot.y + slot.h > job.height ||
        layerArea > 4 * static_cast<std::int64_t>(job.width) * job.height)
      return Status::InvalidArgument(std::string(kMalformed));
    slot.over = flag(object, "over");
    slot.shot = static_cast<int>(shot);
    if (present(object, "mask")) {
      const auto& mask = object.at("mask");
      // The size must match exactly, because drawLayer indexes the mask by slot.w and slot.h
      // without checking again.
      if (!mask.is_string() || !decodeBase64(mask.get_string(), slot.mask) ||
          slot.mask.size() != static_cast<std::size_t>(slot.w) * slot.h)
        return Status::InvalidArgument(std::string(kMalformed));
    }
    // A window with a still needs a placement; for one without, any placement in the job is
    // ignored.
    if (slot.shot >= 0) {
      const auto* placed = objectAt(object, "placed");
      if (!placed || !(slot.placed = boxOf(*placed))) return Status::InvalidArgument(std::string(kMalformed));
    }
    job.slots.push_back(std::move(slot));
  }

  const auto* grade = objectAt(root, "grade");
  if (!grade) return Status::InvalidArgument(std::string(kMalformed));
  // Refused just when the filter is on, since a texture has no effect without it.
  if (flag(*grade, "filtered") && present(*grade, "texture"))
    return Status::Refused(501, "胶片颗粒由页面合成");
  if (flag(*grade, "retouch")) {
    const auto* faces = root.if_contains("faces");
    // Retouching matters once some list of faces has an entry; with none found the job goes on as
    // if it were off.
    const bool anyFace = faces && faces->is_array() &&
                         std::any_of(faces->get_array().begin(), faces->get_array().end(),
                                     [](const json::value& list) { return list.is_array() && !list.get_array().empty(); });
    if (anyFace) return Status::Refused(501, "美颜由页面合成");
  }
  job.grade.toned = flag(*grade, "toned");
  job.grade.filtered = flag(*grade, "filtered");
  job.grade.strength = number(*grade, "strength");
  if (const auto* look = objectAt(*grade, "look")) {
    if (const auto* preset = look->if_contains("preset"); preset && preset->is_string())
      job.grade.preset = std::string(preset->get_string());
    // NAN marks a strength that was not given, which lookParameters takes as full strength,
    // whereas a given 0 switches the preset off.
    job.grade.presetStrength = number(*look, "presetStrength", NAN);
  }
  if (const auto* tone = objectAt(*grade, "tone")) {
    job.grade.exposure = number(*tone, "exposure");
    job.grade.temperature = number(*tone, "temperature");
    job.grade.tint = number(*tone, "tint");
  }
  // Checked even when the filter is off, so a broken table makes the job malformed in either case.
  if (present(*grade, "lut")) {
    const auto* table = objectAt(*grade, "lut");
    if (!table || !(job.grade.table = tableOf(*table))) return Status::InvalidArgument(std::string(kMalformed));
  }
  if (present(root, "paper")) {
    const auto& paper = root.at("paper");
    if (!paper.is_string()) return Status::InvalidArgument(std::string(kMalformed));
    job.paper = std::string(paper.get_string());
  }
  return job;
}

ErrorOr<RgbaPicture> decodePaperPNG(std::string_view png) {
  png_image image;
  // libpng's simplified reader requires a zeroed structure with the version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return Status::InvalidArgument("相纸图片无法读取");
  // The header is known here but no pixel is decoded yet, so an oversized picture is turned away
  // before its memory is allocated. Leaving early has to free what the begin call set up.
  if (static_cast<std::int64_t>(image.width) * image.height > kFinishMaxPixels || image.width == 0 || image.height == 0) {
    png_image_free(&image);
    return Status::InvalidArgument("相纸图片无法读取");
  }
  // Asking for RGBA makes libpng convert grey, palette and 16-bit pictures, so the rest of the
  // code meets one layout with straight alpha.
  image.format = PNG_FORMAT_RGBA;
  RgbaPicture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return Status::InvalidArgument("相纸图片无法读取");
  }
  return picture;
}

// The buffer is taken by value and handed on, so its memory can be reused for the pixels. Failure
// shows in ok() of the result.
DecodedStill decodeStillWhole(std::string_view jpeg, std::vector<unsigned char> buffer) {
  // A still decoded smaller by the decoder's DCT scaling differs from the browser's drawing of
  // it by tens of levels at hard edges.
  constexpr int kWhole = std::numeric_limits<int>::max();
  return jpegDecodeAtLeast(jpeg, kWhole, kWhole, std::move(buffer));
}

// The stills match job.stills by index, and their bytes must stay alive during the call. The ready
// list may be shorter or hold nulls; a still missing there, or one that failed to decode, is
// decoded here.
ErrorOr<std::string> finishPhoto(const FinishJob& job, const std::vector<std::string_view>& stills, const RgbaPicture& paper,
                                 const std::vector<std::shared_ptr<const DecodedStill>>& ready) {
  if (stills.size() != job.stills.size()) return Status::InvalidArgument(std::string(kMalformed));
  const int width = roundSize(job.width * job.scale), height = roundSize(job.height * job.scale);

  // Each still decoded once, whole: the browser draws a still from all its pixels, and a still
  // decoded smaller by the decoder's DCT scaling differs from that by tens of levels at hard edges.
  // A still shown by several shots (one picture in every window) is one still.
  std::vector<std::size_t> same(stills.size());
  // Stills are the same when they view the same bytes in memory; contents are not compared. Each
  // maps to its first occurrence, so three shots of one buffer give 0, 0, 0, and from here on just
  // index 0 is decoded.
  for (std::size_t i = 0; i < stills.size(); ++i) {
    same[i] = i;
    for (std::size_t j = 0; j < i; ++j)
      if (stills[j].data() == stills[i].data() && stills[j].size() == stills[i].size()) {
        same[i] = j;
        break;
      }
  }
  // Each still decoded once, whole, unless it was decoded ahead.
  std::vector<DecodedStill> decodedHere(stills.size());
  // Each Still refers to an element of decodedHere or ready, so decodedHere gets its full size up
  // front and must not grow later.
  std::vector<std::optional<Still>> drawn(stills.size());
  std::vector<bool> shown(stills.size());
  for (const auto& slot : job.slots)
    if (slot.shot >= 0 && slot.placed) shown[same[slot.shot]] = true;
  Scratch scratch = takeScratch();
  for (std::size_t i = 0; i < stills.size(); ++i) {
    // Stills that no window shows are not decoded, nor are repeats. A picture decoded ahead is
    // thus looked for at the first index of its still.
    if (!shown[i]) continue;
    if (i < ready.size() && ready[i] && ready[i]->ok()) {
      drawn[i].emplace(Still{*ready[i]});
      continue;
    }
    std::vector<unsigned char> buffer;
    if (!scratch.stills.empty()) {
      buffer = std::move(scratch.stills.back());
      scratch.stills.pop_back();
    }
    decodedHere[i] = decodeStillWhole(stills[i], std::move(buffer));
    if (!decodedHere[i].ok()) return Status::InvalidArgument("相机照片无法读取或超过 6500 万像素");
    drawn[i].emplace(Still{decodedHere[i]});
  }

  PreparedGrade grade;
  // The look depends on toned and the table on filtered, independently of each other.
  if (job.grade.toned) grade.look = lookParameters(job.grade);
  grade.table = prepareTable(job.grade);

  std::vector<unsigned char> canvas = std::move(scratch.canvas);
  canvas.resize(static_cast<std::size_t>(width) * height * 3);
  // A reused canvas still holds the previous photo, so it has to be painted over entirely.
  std::fill(canvas.begin(), canvas.end(), 255);
  // Windows showing one still at one placement share their layer.
  std::map<std::tuple<int, int, int, double, double, double, double, std::string_view>, std::vector<unsigned char>> layers;
  const auto drawLayers = [&](bool over) {
    for (const auto& slot : job.slots) {
      if (slot.over != over) continue;
      const int shot = slot.shot >= 0 ? static_cast<int>(same[slot.shot]) : -1;
      const Still* still = shot >= 0 && drawn[shot] ? &*drawn[shot] : nullptr;
      // A window above the paper without a still is left out, as its grey would hide the paper.
      // Below the paper the grey is drawn.
      if (slot.over && !still) continue;
      const int layerWidth = std::max(1, roundSize(slot.w * job.scale)), layerHeight = std::max(1, roundSize(slot.h * job.scale));
      const FinishBox placed = slot.placed.value_or(FinishBox{});
      // The key holds the still, the layer size, the placement and the mask. The window's position
      // is absent because it decides where the layer is laid, not its pixels. The mask is a view
      // into the job, which outlives the map.
      const auto key = std::make_tuple(shot, layerWidth, layerHeight, placed.x, placed.y, placed.w, placed.h,
                                       std::string_view(slot.mask));
      auto found = layers.find(key);
      if (found == layers.end())
        found = layers.emplace(key, drawLayer(slot, still, job, layerWidth, layerHeight, grade)).first;
      drawOver(canvas, width, height, found->second.data(), layerWidth, layerHeight, roundSize(slot.x * job.scale),
               roundSize(slot.y * job.scale));
    }
  };
  // The order makes the picture: these windows show through the transparent parts of the paper,
  // and those marked over are laid on top of it at the end.
  drawLayers(false);
  if (paper.width == width && paper.height == height) {
    drawOver(canvas, width, height, paper.pixels.data(), width, height, 0, 0);
  } else {
    const RgbaPicture scaled = paperAt(paper, width, height);
    drawOver(canvas, width, height, scaled.pixels.data(), width, height, 0, 0);
  }
  drawLayers(true);

  std::string jpeg = jpegEncodeRGB(canvas.data(), {width, height}, kFinishQuality);
  scratch.canvas = std::move(canvas);
  // Returns the pixel memory of stills decoded here for the next photo; those passed in ready are
  // shared with the caller and left alone. This happens before the encoder's result is checked, so
  // a failed encoding keeps the buffers too.
  for (auto& still : decodedHere)
    if (!still.rgb.empty()) scratch.stills.push_back(std::move(still.rgb));
  keepScratch(std::move(scratch));
  if (jpeg.empty()) return Status::IOError("照片编码失败");
  return jpeg;
}

}  // namespace mirelo
