// JPEG pictures that stand in for a camera's: a gradient with grain, a large digit and a
// comment segment that carries a number, so that tests can tell pictures apart.
#pragma once

#include <string>
#include <string_view>

namespace mirelo::fake {

// Encodes a width × height picture. `variant` moves the gradient and picks the digit shown;
// grain (±`grain` levels of noise; 8 by default) makes the size close to a real camera's
// live-view frame of the same dimensions, and costs time to encode.
std::string makePicture(int width, int height, int variant, int quality, int grain = 8);

// Returns `jpeg` with a comment segment "<label> <number>" after its first header segment.
std::string withComment(std::string_view jpeg, std::string_view label, long number);

// The number of a comment "<label> <number>" in `jpeg`, or -1.
long commentNumber(std::string_view jpeg, std::string_view label);

}  // namespace mirelo::fake
