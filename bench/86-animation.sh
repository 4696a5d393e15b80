#!/usr/bin/env bash
# Framed animations: a boomerang and a stop-motion encoded to MP4 by the service's encoder against
# the ffmpeg command line on the same frames; time, ratio and size.
set -euo pipefail
build=${MIRELO_BUILD:-build-release}
"$build/bench/bench-animation" "${MIRELO_BENCH_ROUNDS:-5}"
