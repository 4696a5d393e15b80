#!/usr/bin/env bash
# Cold start of the desktop shell under Xvfb until its home page is revealed, beside a bare GTK 4 +
# WebKitGTK window, and its peak memory; pinned to two cores, as the figures are quoted.
set -euo pipefail
cd "$(dirname "$0")/.."
# The build folder may be given relative to the checkout or as an absolute path.
build=$(cd "${MIRELO_BUILD:-build-release}" && pwd)
MIRELO_BUILD_DIR="$build" exec taskset -c 0,1 node bench/lib/shell-start.mjs
