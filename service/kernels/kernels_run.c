// The native build of the pixel loops on pixels from standard input, for the test that holds it to
// the WebAssembly build byte for byte. Input, little-endian: the loop (0 looks, 1 lut), the pixel
// count, the loop's parameters (looks: 24 floats; lut: the three steps, keep, the table's length
// in floats and the table, 768 offsets, 768 fractions), then the RGBA pixels. Output: the pixels.
#include <stdio.h>
#include <stdlib.h>

#include "kernels.h"

static void* readAll(size_t bytes) {
  void* data = malloc(bytes ? bytes : 1);
  if (!data || fread(data, 1, bytes, stdin) != bytes) {
    fprintf(stderr, "mirelo-kernels-run: short input\n");
    exit(2);
  }
  return data;
}

int main(void) {
  const unsigned* head = readAll(8);
  const unsigned kind = head[0], count = head[1];
  if (kind == 0) {
    const float* params = readAll(24 * sizeof(float));
    unsigned char* pixels = readAll((size_t)count * 4);
    mireloLooks(pixels, count, params);
    fwrite(pixels, 1, (size_t)count * 4, stdout);
    return 0;
  }
  const int* steps = readAll(3 * sizeof(int));
  const float* keep = readAll(sizeof(float));
  const unsigned* length = readAll(sizeof(unsigned));
  const float* table = readAll(*length * sizeof(float));
  const int* offsets = readAll(768 * sizeof(int));
  const float* fractions = readAll(768 * sizeof(float));
  unsigned char* pixels = readAll((size_t)count * 4);
  mireloLut(pixels, count, offsets, fractions, table, steps[0], steps[1], steps[2], *keep);
  fwrite(pixels, 1, (size_t)count * 4, stdout);
  return 0;
}
