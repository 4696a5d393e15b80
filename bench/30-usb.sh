#!/usr/bin/env bash
# The USB camera bridge: frame cutter throughput, and the frame route against nginx and timed
# request by request.
set -euo pipefail
build=${MIRELO_BUILD:-build-release}

echo "frame cutter, 500 MB of live-view JPEGs, median of 5 (goal: >= 0.5 of a memchr scan of the same reads)"
"$build/bench/bench-frame-cutter" --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_.*_median"/ { name = $1; gsub(/"|\/.*/, "", name); real[name] = $3; cpu[name] = $4
                               printf "  %-16s %8.1f ms wall %8.1f ms cpu\n", name, $3, $4 }
           END { printf "  ratio: %.2f wall, %.2f cpu\n", real["BM_MemchrScan"] / real["BM_FrameCutter"],
                        cpu["BM_MemchrScan"] / cpu["BM_FrameCutter"] }'
bash "$(dirname "$0")/lib/frame-route.sh" "$build"
