#!/usr/bin/env bash
# One print status poll over IPP (the queue and 8 jobs) against the two lpstat runs it replaces,
# on a private scheduler. Medians in milliseconds and their ratio.
set -euo pipefail
build=${MIRELO_BUILD:-build-release}
"$build/bench/bench-print-status" 30
