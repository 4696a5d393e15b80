#!/usr/bin/env bash
# Cold start of the desktop shell under Xvfb until its home page is revealed, and its peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
MIRELO_BUILD_DIR="$PWD/${MIRELO_BUILD:-build}" node bench/lib/shell-start.mjs
