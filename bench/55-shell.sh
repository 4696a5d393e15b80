#!/usr/bin/env bash
# Cold start of the desktop shell under Xvfb until its home page is revealed, and its peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
# The build folder may be given relative to the checkout or as an absolute path.
build=$(cd "${MIRELO_BUILD:-build-release}" && pwd)
MIRELO_BUILD_DIR="$build" node bench/lib/shell-start.mjs
