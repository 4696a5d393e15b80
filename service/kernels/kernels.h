// The pages' pixel loops (kernels.c) as the service links them: the same source the pages load as
// WebAssembly, so that a photo made here has the page's pixels. Each walks RGBA bytes in place;
// the parameters are those the page's scripts prepare (kernels.js says how for each).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The look and tone: every channel becomes clamp(c · gain) · keep + clamp(M · rgb + offset) ·
// amount; p: gain[4], M's columns for red, green and blue [4 each], offset[4], keep, amount.
void mireloLooks(unsigned char* pixels, unsigned count, const float* p);
// Tetrahedral interpolation in a table already scaled by the strength, plus `keep` of the pixel;
// offsets and fractions: 256 per axis; steps: between neighbouring entries, in floats. The table
// has 4 floats of room after its last entry.
void mireloLut(unsigned char* pixels, unsigned count, const int* offsets, const float* fractions, const float* table,
               int stepR, int stepG, int stepB, float keep);
// The film texture over `rows` rows from row y0 of a region `width` wide (film.js prepares it).
void mireloFilm(unsigned char* pixels, int width, int y0, int rows, const int* columnHash, double span,
                double grainAmount, double haloAmount, double coolAmount, double strength, const float* glowMap,
                int cols, int glowRows, const int* acrossLow, const int* acrossHigh, const double* acrossFraction,
                const int* downLow, const int* downHigh, const double* downFraction, double* glowRow,
                float* sampleRow);
// The retouch of one face (faces.js prepares it).
void mireloFace(unsigned char* pixels, const unsigned char* source, int top, const double* f, const int* box,
                const double* features, int featureCount, const double* references, int referenceCount, int* active);

#ifdef __cplusplus
}
#endif
