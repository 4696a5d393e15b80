#!/usr/bin/env bash
# The shell's device actions: face landmarks on a 512-pixel portrait, share QR codes, the
# print crop of a 24-megapixel photo. Medians in milliseconds.
set -euo pipefail
build=${MIRELO_BUILD:-build-release}
"$build/bench/bench-device-actions" /usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png 40
