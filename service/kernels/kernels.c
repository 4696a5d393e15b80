// The pixel loops of the looks, the colour table, the film texture and the face retouch, built
// to WebAssembly for the pages (kernels.js loads it) and natively for the service's full-size
// photo (kernels.h), from this one source. Each loop does what its JavaScript twin in service/web
// does; the caller prepares the parameters and these only walk the pixels.
// The look, the table and the film texture run in single precision four lanes at a time, which may
// move a channel by one where the exact result lies next to a rounding boundary; the retouch is
// kept in double precision in the JavaScript's order of operations, so it gives its bytes exactly.
#ifdef __wasm__
#include <wasm_simd128.h>
#define EXPORT(name) __attribute__((export_name(#name)))
#else
#include "kernels.h"
#include "simd_native.h"
#define EXPORT(name) MIRELO_NATIVE_CLONES
#endif

typedef unsigned char u8;
typedef unsigned int u32;
typedef int i32;

static inline u32 load32(const u8* p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

static inline void store32(u8* p, u32 v) { __builtin_memcpy(p, &v, 4); }

// 2²³ as a float: below it, a float's mantissa holds whole numbers exactly, so bits and values
// convert by a sum. (The compiler turns plain conversions of bytes into one lane at a time.)
#define MAGIC 8388608.0f

// The four bytes of a pixel as floats.
static inline v128_t widen(u32 pixel) {
  const v128_t bytes = wasm_i8x16_shuffle(wasm_u32x4_make(pixel, 0, 0, 0), wasm_i32x4_splat(0), 0, 16, 16, 16, 1,
                                          16, 16, 16, 2, 16, 16, 16, 3, 16, 16, 16);
  return wasm_f32x4_sub(wasm_v128_or(bytes, wasm_f32x4_splat(MAGIC)), wasm_f32x4_splat(MAGIC));
}

// Clamps to 0…255 (NaN to 0) and rounds half to even, as a clamped byte array stores; the sum with
// 2²³ rounds in the current mode, which is to nearest even. The alpha byte is taken from `alpha`.
static inline u32 narrow(v128_t f, u32 alpha) {
  const v128_t clamped = wasm_f32x4_pmin(wasm_f32x4_splat(255.0f), wasm_f32x4_pmax(wasm_f32x4_splat(0.0f), f));
  const v128_t bits = wasm_f32x4_add(clamped, wasm_f32x4_splat(MAGIC));
  const v128_t packed = wasm_i8x16_shuffle(bits, bits, 0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const u32 out = (u32)wasm_i32x4_extract_lane(packed, 0);
  return (out & 0x00ffffffu) | (alpha & 0xff000000u);
}


static inline v128_t clamp255(v128_t v) {
  return wasm_f32x4_pmin(wasm_f32x4_splat(255.0f), wasm_f32x4_pmax(wasm_f32x4_splat(0.0f), v));
}

static inline double clampByte(double v) {
  v = v > 0 ? v : 0;  // NaN becomes 0, as in a clamped byte array
  return v < 255 ? v : 255;
}

static inline u8 toByte(double v) { return (u8)(i32)__builtin_rint(clampByte(v)); }

// The grade and look preset: every channel is clamp(channel · gain) · keep + clamp(M · rgb + c) ·
// amount. p holds gain[4], the columns of M for red, green and blue [4 each], c[4], keep, amount.
EXPORT(looks) void mireloLooks(u8* pixels, u32 count, const float* p) {
  const v128_t gain = wasm_v128_load(p);
  const v128_t mr = wasm_v128_load(p + 4);
  const v128_t mg = wasm_v128_load(p + 8);
  const v128_t mb = wasm_v128_load(p + 12);
  const v128_t c = wasm_v128_load(p + 16);
  const v128_t keep = wasm_f32x4_splat(p[20]);
  const v128_t amount = wasm_f32x4_splat(p[21]);
  u8* end = pixels + (__SIZE_TYPE__)count * 4;
  if (p[21] == 0.0f) {
    for (u8* at = pixels; at < end; at += 4) {
      const u32 pixel = load32(at);
      store32(at, narrow(wasm_f32x4_mul(widen(pixel), gain), pixel));
    }
    return;
  }
  for (u8* at = pixels; at < end; at += 4) {
    const u32 pixel = load32(at);
    const v128_t v = widen(pixel);
    const v128_t base = clamp255(wasm_f32x4_mul(v, gain));
    v128_t styled = wasm_f32x4_add(c, wasm_f32x4_mul(mr, wasm_i32x4_shuffle(v, v, 0, 0, 0, 0)));
    styled = wasm_f32x4_add(styled, wasm_f32x4_mul(mg, wasm_i32x4_shuffle(v, v, 1, 1, 1, 1)));
    styled = wasm_f32x4_add(styled, wasm_f32x4_mul(mb, wasm_i32x4_shuffle(v, v, 2, 2, 2, 2)));
    const v128_t out = wasm_f32x4_add(wasm_f32x4_mul(base, keep), wasm_f32x4_mul(clamp255(styled), amount));
    store32(at, narrow(out, pixel));
  }
}

// The axes (0 red, 1 green, 2 blue) by falling fraction for k = 4·[fr ≥ fg] + 2·[fg ≥ fb] + [fr ≥ fb],
// ties decided as the JavaScript's tree decides them.
static const u8 ORDER[8][3] = {{2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {0, 2, 1}, {0, 1, 2}, {0, 1, 2}};

// Tetrahedral interpolation in a table of floats already scaled by the strength; `keep` of the
// original is added. offsets and fractions: 256 per axis, red then green then blue; steps: the
// distance between neighbouring entries along each axis, in floats.
EXPORT(lut) void mireloLut(u8* pixels, u32 count, const i32* offsets, const float* fractions, const float* table,
                     i32 stepR, i32 stepG, i32 stepB, float keep) {
  const i32 all = stepR + stepG + stepB;
  const i32 steps[3] = {stepR, stepG, stepB};
  // By m = [fr ≥ fg] + 2·[fg ≥ fb] + 4·[fr ≥ fb] (the comparisons' bit mask): the steps along the
  // largest and the second fraction, and shuffles that spread the largest, middle and smallest
  // fraction over all lanes.
  i32 firstSteps[8], secondSteps[8];
  v128_t spread[8][3];
  for (i32 m = 0; m < 8; m++) {
    const u8* order = ORDER[(m & 1) << 2 | (m & 2) | (m >> 2)];
    firstSteps[m] = steps[order[0]];
    secondSteps[m] = steps[order[1]];
    for (i32 rank = 0; rank < 3; rank++) {
      const u8 a = order[rank] * 4;
      spread[m][rank] = wasm_u8x16_make(a, a + 1, a + 2, a + 3, a, a + 1, a + 2, a + 3, a, a + 1, a + 2, a + 3,
                                        a, a + 1, a + 2, a + 3);
    }
  }
  const v128_t keeps = wasm_f32x4_splat(keep);
  u8* end = pixels + (__SIZE_TYPE__)count * 4;
  for (u8* at = pixels; at < end; at += 4) {
    const u32 pixel = load32(at);
    const u32 r = pixel & 255, g = (pixel >> 8) & 255, b = (pixel >> 16) & 255;
    const i32 p0 = offsets[r] + offsets[256 + g] + offsets[512 + b];
    const v128_t f = wasm_f32x4_make(fractions[r], fractions[256 + g], fractions[512 + b], 0.0f);
    const v128_t ge = wasm_f32x4_ge(wasm_i32x4_shuffle(f, f, 0, 1, 0, 3), wasm_i32x4_shuffle(f, f, 1, 2, 2, 3));
    const u32 m = wasm_i32x4_bitmask(ge) & 7;
    const float* t0 = table + p0;
    const float* t1 = t0 + firstSteps[m];
    const float* t2 = t1 + secondSteps[m];
    const float* t3 = t0 + all;
    // The weights 1 − hi, hi − mid, mid − lo, lo regrouped by fraction: exact where the table is flat.
    const v128_t e0 = wasm_v128_load(t0), e1 = wasm_v128_load(t1);
    const v128_t e2 = wasm_v128_load(t2), e3 = wasm_v128_load(t3);
    v128_t acc = wasm_f32x4_add(e0, wasm_f32x4_mul(wasm_f32x4_sub(e1, e0), wasm_i8x16_swizzle(f, spread[m][0])));
    acc = wasm_f32x4_add(acc, wasm_f32x4_mul(wasm_f32x4_sub(e2, e1), wasm_i8x16_swizzle(f, spread[m][1])));
    acc = wasm_f32x4_add(acc, wasm_f32x4_mul(wasm_f32x4_sub(e3, e2), wasm_i8x16_swizzle(f, spread[m][2])));
    store32(at, narrow(wasm_f32x4_add(acc, wasm_f32x4_mul(widen(pixel), keeps)), pixel));
  }
}

// One channel of four pixels (bytes `lane`, `lane` + 4, …) as floats.
static inline v128_t channel(v128_t pixels, int lane) {
  const v128_t zero = wasm_i32x4_splat(0);
  v128_t bytes;
  switch (lane) {
    case 0:
      bytes = wasm_i8x16_shuffle(pixels, zero, 0, 16, 16, 16, 4, 16, 16, 16, 8, 16, 16, 16, 12, 16, 16, 16);
      break;
    case 1:
      bytes = wasm_i8x16_shuffle(pixels, zero, 1, 16, 16, 16, 5, 16, 16, 16, 9, 16, 16, 16, 13, 16, 16, 16);
      break;
    default:
      bytes = wasm_i8x16_shuffle(pixels, zero, 2, 16, 16, 16, 6, 16, 16, 16, 10, 16, 16, 16, 14, 16, 16, 16);
      break;
  }
  return wasm_f32x4_sub(wasm_v128_or(bytes, wasm_f32x4_splat(MAGIC)), wasm_f32x4_splat(MAGIC));
}

// Clamped and rounded like narrow(), each lane's byte in the lowest byte of the lane.
static inline v128_t byteLanes(v128_t f) {
  const v128_t clamped = wasm_f32x4_pmin(wasm_f32x4_splat(255.0f), wasm_f32x4_pmax(wasm_f32x4_splat(0.0f), f));
  return wasm_f32x4_add(clamped, wasm_f32x4_splat(MAGIC));
}

static inline v128_t madd(v128_t a, v128_t b, v128_t c) { return wasm_f32x4_add(wasm_f32x4_mul(a, b), c); }

// The film texture of one pixel, in double precision.
static inline void filmPixel(u8* at, u32 hashed, double sample, i32 glowing, double grainAmount, double haloAmount,
                             double coolAmount, double strength) {
  const double r = at[0], g = at[1], b = at[2];
  const double luminance = 0.213 * r + 0.715 * g + 0.072 * b;
  const double y01 = luminance / 255;
  const double noise = hashed / 127.5 - 1;
  const double grain = noise * grainAmount * (0.18 + 3.28 * y01 * (1 - y01));
  double halo = 0;
  if (glowing) {
    double core = (luminance - 185) / 70;
    core = core > 0 ? core : 0;
    const double over = sample - core * core;
    halo = (over > 0 ? over : 0) * haloAmount;
  }
  const double shade = 1 - y01;
  const double cool = coolAmount * shade * shade;
  at[0] = toByte(r + (grain + halo - 0.55 * cool) * strength);
  at[1] = toByte(g + (grain + 0.28 * halo) * strength);
  at[2] = toByte(b + (grain + 0.08 * halo + cool) * strength);
}

static inline u32 grainHash(u32 h) { return ((h ^ (h >> 16)) * 0x7feb352du) >> 16 & 255; }

// Film texture over `rows` whole rows of a region `width` wide, the first of them row `y0`, four
// pixels at a time in single precision. columnHash: the grain hash of each column; glowMap: cols ×
// glowRows cells, or none when glowRows is 0; across*/down*: each pixel column's and row's cells
// and fraction between them; glowRow: scratch of cols doubles; sampleRow: of width floats.
EXPORT(film) void mireloFilm(u8* pixels, i32 width, i32 y0, i32 rows, const i32* columnHash, double span,
                       double grainAmount, double haloAmount, double coolAmount, double strength,
                       const float* glowMap, i32 cols, i32 glowRows, const i32* acrossLow,
                       const i32* acrossHigh, const double* acrossFraction, const i32* downLow,
                       const i32* downHigh, const double* downFraction, double* glowRow, float* sampleRow) {
  const v128_t grains = wasm_f32x4_splat((float)grainAmount);
  const v128_t halos = wasm_f32x4_splat((float)haloAmount);
  const v128_t cools = wasm_f32x4_splat((float)coolAmount);
  const v128_t strengths = wasm_f32x4_splat((float)strength);
  const v128_t zero = wasm_f32x4_splat(0.0f);
  const v128_t one = wasm_f32x4_splat(1.0f);
  for (i32 y = y0; y < y0 + rows; y++) {
    const u32 rowHash = (u32)(i32)__builtin_floor(y / span) * 0x9e3779b9u;
    i32 glowing = 0;
    if (glowRows) {
      const i32 row0 = downLow[y] * cols;
      const i32 row1 = downHigh[y] * cols;
      const double fy = downFraction[y];
      for (i32 c = 0; c < cols; c++) {
        const double top = glowMap[row0 + c];
        const double value = top + ((double)glowMap[row1 + c] - top) * fy;
        glowRow[c] = value;
        if (value > 0) glowing = 1;
      }
    }
    if (glowing) {
      for (i32 x = 0; x < width; x++) {
        const double left = glowRow[acrossLow[x]];
        sampleRow[x] = (float)(left + (glowRow[acrossHigh[x]] - left) * acrossFraction[x]);
      }
    }
    u8* row = pixels + (__SIZE_TYPE__)(y - y0) * width * 4;
    const v128_t rowHashes = wasm_i32x4_splat((i32)rowHash);
    i32 x = 0;
    for (; x + 4 <= width; x += 4) {
      u8* at = row + x * 4;
      const v128_t v = wasm_v128_load(at);
      const v128_t r = channel(v, 0), g = channel(v, 1), b = channel(v, 2);
      const v128_t luminance = madd(wasm_f32x4_splat(0.072f), b,
                                    madd(wasm_f32x4_splat(0.715f), g, wasm_f32x4_mul(wasm_f32x4_splat(0.213f), r)));
      const v128_t y01 = wasm_f32x4_mul(luminance, wasm_f32x4_splat(1.0f / 255));
      const v128_t h = wasm_v128_xor(wasm_v128_load(columnHash + x), rowHashes);
      const v128_t mixed = wasm_i32x4_mul(wasm_v128_xor(h, wasm_u32x4_shr(h, 16)), wasm_i32x4_splat(0x7feb352d));
      const v128_t hashed = wasm_v128_and(wasm_u32x4_shr(mixed, 16), wasm_i32x4_splat(255));
      const v128_t noise = wasm_f32x4_sub(
          wasm_f32x4_mul(wasm_f32x4_convert_i32x4(hashed), wasm_f32x4_splat(1.0f / 127.5f)), one);
      const v128_t bell = madd(wasm_f32x4_mul(wasm_f32x4_splat(3.28f), y01), wasm_f32x4_sub(one, y01),
                               wasm_f32x4_splat(0.18f));
      const v128_t grain = wasm_f32x4_mul(wasm_f32x4_mul(noise, grains), bell);
      v128_t halo = zero;
      if (glowing) {
        v128_t core = wasm_f32x4_mul(wasm_f32x4_sub(luminance, wasm_f32x4_splat(185.0f)), wasm_f32x4_splat(1.0f / 70));
        core = wasm_f32x4_pmax(zero, core);
        const v128_t over = wasm_f32x4_sub(wasm_v128_load(sampleRow + x), wasm_f32x4_mul(core, core));
        halo = wasm_f32x4_mul(wasm_f32x4_pmax(zero, over), halos);
      }
      const v128_t shade = wasm_f32x4_sub(one, y01);
      const v128_t cool = wasm_f32x4_mul(wasm_f32x4_mul(cools, shade), shade);
      const v128_t dr = wasm_f32x4_sub(wasm_f32x4_add(grain, halo), wasm_f32x4_mul(wasm_f32x4_splat(0.55f), cool));
      const v128_t dg = madd(wasm_f32x4_splat(0.28f), halo, grain);
      const v128_t db = wasm_f32x4_add(madd(wasm_f32x4_splat(0.08f), halo, grain), cool);
      const v128_t outR = byteLanes(madd(dr, strengths, r));
      const v128_t outG = byteLanes(madd(dg, strengths, g));
      const v128_t outB = byteLanes(madd(db, strengths, b));
      const v128_t rg = wasm_i8x16_shuffle(outR, outG, 0, 16, 4, 20, 8, 24, 12, 28, 0, 0, 0, 0, 0, 0, 0, 0);
      const v128_t ba = wasm_i8x16_shuffle(outB, v, 0, 19, 4, 23, 8, 27, 12, 31, 0, 0, 0, 0, 0, 0, 0, 0);
      wasm_v128_store(at, wasm_i8x16_shuffle(rg, ba, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23));
    }
    for (; x < width; x++) {
      filmPixel(row + x * 4, grainHash((u32)columnHash[x] ^ rowHash), glowing ? sampleRow[x] : 0, glowing,
                grainAmount, haloAmount, coolAmount, strength);
    }
  }
}

static inline double unit(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
static inline double absd(double v) { return v < 0 ? -v : v; }

// Retouches one face. pixels and source hold the same rows of the region from row `top` on (source
// unchanged); f: cx, cy, 1/rx, 1/ry, then smooth, bright, flush; box: x0, x1, y0, y1, step, width,
// height; features: 4 doubles each (centre, inverse radii); references: pairs of (r − g, b − g);
// active: scratch of featureCount ints.
EXPORT(face) void mireloFace(u8* pixels, const u8* source, i32 top, const double* f, const i32* box,
                       const double* features, i32 featureCount, const double* references,
                       i32 referenceCount, i32* active) {
  const double cx = f[0], cy = f[1], irx = f[2], iry = f[3];
  const double smooth = f[4], bright = f[5], flush = f[6];
  const i32 x0 = box[0], x1 = box[1], y0 = box[2], y1 = box[3], step = box[4], width = box[5], height = box[6];
  const i32 rowBytes = width * 4;
  i32 offsets[8];
  double weights[8];
  i32 n = 0;
  for (i32 oy = -1; oy <= 1; oy++) {
    for (i32 ox = -1; ox <= 1; ox++) {
      if (ox == 0 && oy == 0) continue;
      offsets[n] = (oy * width + ox) * step * 4;
      weights[n++] = ox != 0 && oy != 0 ? 0.62 : 1;
    }
  }
  const i32 smoothing = smooth > 0;
  for (i32 y = y0; y <= y1; y++) {
    const double dy = (y - cy) * iry;
    const double dy2 = dy * dy;
    if (dy2 >= 0.94) continue;
    i32 count = 0;
    for (i32 k = 0; k < featureCount; k++) {
      const double fy = (y - features[k * 4 + 1]) * features[k * 4 + 3];
      if (fy * fy < 1.53) active[count++] = k * 4;
    }
    const double half = __builtin_sqrt(0.94 - dy2) / irx;
    const double left = __builtin_floor(cx - half);
    const double right = __builtin_ceil(cx + half);
    const i32 from = left > x0 ? (i32)left : x0;
    const i32 to = right < x1 ? (i32)right : x1;
    const i32 rowInside = smoothing && y >= step && y + step < height;
    for (i32 x = from; x <= to; x++) {
      const double dx = (x - cx) * irx;
      const double d = dx * dx + dy2;
      if (d >= 0.94) continue;
      double mask = unit((0.94 - d) / 0.30);
      for (i32 a = 0; a < count; a++) {
        const double* e = features + active[a];
        const double fx = (x - e[0]) * e[2];
        const double fy = (y - e[1]) * e[3];
        const double m = unit((fx * fx + fy * fy - 0.88) / 0.65);
        if (m < mask) {
          mask = m;
          if (mask == 0) break;
        }
      }
      if (mask == 0) continue;
      const i32 p = (y - top) * rowBytes + x * 4;
      const i32 r = source[p], g = source[p + 1], b = source[p + 2];
      if (referenceCount) {
        double diff = __builtin_inf();
        for (i32 k = 0; k < referenceCount; k += 2) {
          const double dr = (r - g) - references[k];
          const double db = (b - g) - references[k + 1];
          const double t = absd(dr) + absd(db);
          if (t < diff) diff = t;
        }
        mask *= unit((55 - diff) / 31);
        if (mask == 0) continue;
      }
      double sr = r, sg = g, sb = b;
      if (rowInside && x >= step && x + step < width) {
        double wsum = 1, rsum = r, gsum = g, bsum = b;
        for (i32 k = 0; k < 8; k++) {
          const u8* q = source + p + offsets[k];
          const i32 nr = q[0], ng = q[1], nb = q[2];
          const i32 dr = nr - r, dg = ng - g, db = nb - b;
          const double delta = (double)((dr < 0 ? -dr : dr) + 2 * (dg < 0 ? -dg : dg) + (db < 0 ? -db : db)) / 4;
          const double range = 1 - delta / 32;
          if (range <= 0) continue;
          const double weight = range * range * weights[k];
          wsum += weight;
          rsum += nr * weight;
          gsum += ng * weight;
          bsum += nb * weight;
        }
        const double blend = 0.62 * smooth * mask;
        sr = r + (rsum / wsum - r) * blend;
        sg = g + (gsum / wsum - g) * blend;
        sb = b + (bsum / wsum - b) * blend;
      }
      const double luminance = 0.213 * r + 0.715 * g + 0.072 * b;
      const double light = unit((242 - luminance) / 142) * unit((luminance - 9) / 34) * mask;
      const double lift = 17 * bright * light;
      const double tone = 8 * flush * light;
      pixels[p] = toByte(sr + lift + tone);
      pixels[p + 1] = toByte(sg + lift - 0.24 * tone);
      pixels[p + 2] = toByte(sb + lift + 0.31 * tone);
    }
  }
}
