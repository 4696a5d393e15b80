#!/usr/bin/env bash
# The cloud album: one sync run of 24 photos of 24 MP (about 8 MB each) to the workbench simulator
# on loopback, and the share of it spent making thumbnails.
set -euo pipefail
build=${MIRELO_BUILD:-build-release}
"$build/bench/bench-cloud-sync"
