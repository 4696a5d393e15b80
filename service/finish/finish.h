// The full-size photo made in the service from the stills it holds: the shooting page sends the
// composition it would draw (the paper, each window's placement, the grade) and the service
// decodes each still, places it as the page's canvas draws it, grades it, lays the paper over and
// encodes the photo. The grade runs the pages' own pixel loops (kernels.h), so the photo has the
// pixels of the page's composition.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jpeg.h"
#include "status.h"

namespace mirelo {

// Quality of the finished photo, as the page encodes it.
inline constexpr int kFinishQuality = 97;
// Largest paper, width × height, that is composed, and most windows and stills on it.
inline constexpr std::int64_t kFinishMaxPixels = 65'000'000;
inline constexpr std::size_t kFinishMaxWindows = 24;

struct FinishBox {
  double x = 0, y = 0, w = 0, h = 0;
};

// One window's layer: the window in paper pixels, the alpha of each of its pixels when it cuts
// the layer (w × h bytes, empty when not), the index of its still (−1 for none) and where that
// still goes in the layer (layer pixels, unmirrored).
struct FinishSlot {
  int x = 0, y = 0, w = 0, h = 0;
  bool over = false;
  std::string mask;
  int shot = -1;
  std::optional<FinishBox> placed;
};

// A colour table of size³ entries, red fastest, in byte units, over the domain min…max per axis,
// or with each axis's cells and fractions as the page computed them (256 a axis, red first).
struct FinishTable {
  int size = 0;
  std::vector<float> table;
  std::array<double, 3> min{0, 0, 0}, max{1, 1, 1};
  std::vector<int> offsets;
  std::vector<float> fractions;
};

// The grade as the page's composer has it: the look preset at its strength, the manual tone, and
// the colour table at `strength` (0…1). Face retouch and film texture are the page's own.
struct FinishGrade {
  std::string preset = "original";
  double presetStrength = 100;
  double exposure = 0, temperature = 0, tint = 0;
  bool toned = false;
  bool filtered = false;
  std::optional<FinishTable> table;
  double strength = 0;
};

// The composition of a paper of width × height at `scale` (its canvas is the paper's size at that
// scale, halves rounded up), its layers and grade, and the stills by index as the service named
// them when it handed them out.
struct FinishJob {
  int width = 0, height = 0;
  double scale = 1;
  bool mirrored = false;
  std::vector<FinishSlot> slots;
  FinishGrade grade;
  std::vector<std::string> stills;
  // The paper's data URL when the job carries it.
  std::string paper;
};

// An RGBA picture, 4 bytes a pixel, not premultiplied.
struct RgbaPicture {
  std::vector<unsigned char> pixels;
  int width = 0, height = 0;
};

// Reads a job from the page's JSON: {width, height, scale, mirrored, stills: [id…], slots: [{x, y,
// w, h, over, mask: Base64 | null, shot, placed: {x, y, w, h} | null}], grade: {look: {preset,
// presetStrength}, tone: {exposure, temperature, tint}, toned, filtered, retouch, lut: {size,
// table: [number…], min?, max? | offsets, fractions} | null, texture, strength}, faces, paper?: data
// URL}. InvalidArgument for anything malformed (a window off the paper, more than
// kFinishMaxWindows windows or stills); Refused(501) for a job whose grade retouches faces or lays
// a film texture, which the page makes itself.
ErrorOr<FinishJob> parseFinishJob(std::string_view json);

// A PNG decoded to RGBA (libpng). InvalidArgument when it is none or larger than kFinishMaxPixels.
ErrorOr<RgbaPicture> decodePaperPNG(std::string_view png);

// The finished photo as JPEG (kFinishQuality, 4:2:0): white, the layers below the paper in window
// order, the paper drawn over the whole canvas, the layers above it (those without a still left
// out). `stills[i]` is the JPEG of the job's still i. InvalidArgument when a still cannot be
// decoded or a slot names no still; IOError when the photo cannot be encoded.
// `decoded[i]`, where given and not null, is still i decoded whole already (decodeStillWhole).
ErrorOr<std::string> finishPhoto(const FinishJob& job, const std::vector<std::string_view>& stills,
                                 const RgbaPicture& paper,
                                 const std::vector<std::shared_ptr<const DecodedStill>>& decoded = {});

// A still decoded as finishPhoto draws it: whole, as the browser draws a still from all its pixels.
DecodedStill decodeStillWhole(std::string_view jpeg, std::vector<unsigned char> buffer = {});

}  // namespace mirelo
