// The WebAssembly SIMD operations kernels.c uses, in the compiler's portable vector types, so that
// the service runs the pages' own pixel loops. Each keeps the WebAssembly meaning to the bit (lane
// order, rounding, the pmin/pmax choice of operand, NaN), which is what lets the service's photo
// and the page's agree.
#pragma once

// Byte shuffles are one instruction from SSSE3 on and a dozen before it: on x86-64 each loop is
// built for SSE4.1 beside the baseline, and the loader picks the one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MIRELO_NATIVE_CLONES __attribute__((target_clones("sse4.1", "default")))
#else
#define MIRELO_NATIVE_CLONES
#endif

typedef int v128_t __attribute__((vector_size(16), aligned(16)));
typedef float mirelo_f32x4 __attribute__((vector_size(16)));
typedef unsigned int mirelo_u32x4 __attribute__((vector_size(16)));
typedef unsigned char mirelo_u8x16 __attribute__((vector_size(16)));

#define MIRELO_F(v) ((mirelo_f32x4)(v))
#define MIRELO_U(v) ((mirelo_u32x4)(v))
#define MIRELO_B(v) ((mirelo_u8x16)(v))

static inline v128_t wasm_v128_load(const void* p) {
  v128_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
static inline void wasm_v128_store(void* p, v128_t v) { __builtin_memcpy(p, &v, sizeof v); }

static inline v128_t wasm_i32x4_splat(int v) { return (v128_t){v, v, v, v}; }
static inline v128_t wasm_f32x4_splat(float v) { return (v128_t)(mirelo_f32x4){v, v, v, v}; }
static inline v128_t wasm_u32x4_make(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (v128_t)(mirelo_u32x4){a, b, c, d};
}
static inline v128_t wasm_f32x4_make(float a, float b, float c, float d) { return (v128_t)(mirelo_f32x4){a, b, c, d}; }
static inline v128_t wasm_u8x16_make(unsigned char c0, unsigned char c1, unsigned char c2, unsigned char c3,
                                     unsigned char c4, unsigned char c5, unsigned char c6, unsigned char c7,
                                     unsigned char c8, unsigned char c9, unsigned char c10, unsigned char c11,
                                     unsigned char c12, unsigned char c13, unsigned char c14, unsigned char c15) {
  return (v128_t)(mirelo_u8x16){c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15};
}

static inline v128_t wasm_f32x4_add(v128_t a, v128_t b) { return (v128_t)(MIRELO_F(a) + MIRELO_F(b)); }
static inline v128_t wasm_f32x4_sub(v128_t a, v128_t b) { return (v128_t)(MIRELO_F(a) - MIRELO_F(b)); }
static inline v128_t wasm_f32x4_mul(v128_t a, v128_t b) { return (v128_t)(MIRELO_F(a) * MIRELO_F(b)); }
static inline v128_t wasm_f32x4_ge(v128_t a, v128_t b) { return (v128_t)(MIRELO_F(a) >= MIRELO_F(b)); }
static inline v128_t wasm_v128_or(v128_t a, v128_t b) { return a | b; }
static inline v128_t wasm_v128_and(v128_t a, v128_t b) { return a & b; }
static inline v128_t wasm_v128_xor(v128_t a, v128_t b) { return a ^ b; }
static inline v128_t wasm_i32x4_mul(v128_t a, v128_t b) { return (v128_t)(MIRELO_U(a) * MIRELO_U(b)); }
static inline v128_t wasm_u32x4_shr(v128_t a, unsigned n) { return (v128_t)(MIRELO_U(a) >> n); }
static inline v128_t wasm_f32x4_convert_i32x4(v128_t a) { return (v128_t)__builtin_convertvector(a, mirelo_f32x4); }

// pmin(a, b) is b < a ? b : a and pmax(a, b) is a < b ? b : a, lane by lane: a NaN in b gives a.
static inline v128_t wasm_f32x4_pmin(v128_t a, v128_t b) {
  const v128_t pick = (v128_t)(MIRELO_F(b) < MIRELO_F(a));
  return (pick & b) | (~pick & a);
}
static inline v128_t wasm_f32x4_pmax(v128_t a, v128_t b) {
  const v128_t pick = (v128_t)(MIRELO_F(a) < MIRELO_F(b));
  return (pick & b) | (~pick & a);
}

static inline int wasm_i32x4_extract_lane(v128_t a, int lane) { return a[lane]; }
static inline unsigned wasm_i32x4_bitmask(v128_t a) {
  const mirelo_u32x4 u = MIRELO_U(a);
  return (u[0] >> 31) | (u[1] >> 31) << 1 | (u[2] >> 31) << 2 | (u[3] >> 31) << 3;
}

// Lanes of a at s, 0 where s is 16 or more.
static inline v128_t wasm_i8x16_swizzle(v128_t a, v128_t s) {
  const mirelo_u8x16 index = MIRELO_B(s);
#if defined(__clang__)
  // Clang has no shuffle by lanes known only at run time (the fuzzing build uses it).
  const mirelo_u8x16 from = MIRELO_B(a);
  mirelo_u8x16 picked;
  for (int lane = 0; lane < 16; ++lane) picked[lane] = from[index[lane] & 15];
#else
  const mirelo_u8x16 picked = __builtin_shuffle(MIRELO_B(a), index & 15);
#endif
  return (v128_t)(picked & (mirelo_u8x16)(index < 16));
}

// Lanes named by constants: one builtin that GCC (from 12) and Clang both have.
#define wasm_i8x16_shuffle(a, b, c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15) \
  ((v128_t)__builtin_shufflevector(MIRELO_B(a), MIRELO_B(b), c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, \
                                   c12, c13, c14, c15))
#define wasm_i32x4_shuffle(a, b, c0, c1, c2, c3) \
  ((v128_t)__builtin_shufflevector(MIRELO_U(a), MIRELO_U(b), c0, c1, c2, c3))
