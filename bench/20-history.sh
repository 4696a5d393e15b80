#!/usr/bin/env bash
# Photo history and events: thumbnails against djpeg and vipsthumbnail, save throughput against
# raw atomic writes taken in turns, listing latency with 5,000 photos (kept, and right after a
# save, beside nginx listing the same folder), memory for one 96 MiB add-papers request.
set -euo pipefail
build=${MIRELO_BUILD:-build-release}
bin=$build/bench
service=$build/service/Mirelo-Service
work=$(mktemp -d /var/tmp/mirelo-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The benchmark programs make their folders in here, so that the trap removes them too.
export TMPDIR=$work

photo=$work/photo-24mp.jpg
"$bin/bench-thumbnail" make "$photo"
"$bin/bench-thumbnail" run "$photo" 15
"$bin/bench-thumbnail" rss "$bin/bench-thumbnail" once "$photo"
"$bin/bench-thumbnail" rss djpeg -outfile /dev/null "$photo"
"$bin/bench-thumbnail" rss vipsthumbnail "$photo" -s 480 -o "$work/vips.jpg[Q=78]"
hyperfine --warmup 2 --runs 15 -N --style basic \
  -n jpegThumbnail "$bin/bench-thumbnail once $photo" \
  -n "djpeg (full decode)" "djpeg -outfile /dev/null $photo" \
  -n vipsthumbnail "vipsthumbnail $photo -s 480 -o $work/vips.jpg[Q=78]"
echo "(goals: jpegThumbnail faster than the full djpeg decode, under 10 MiB of extra memory)"

# Rounds of 120 photos: with 40 the raw writes' round figure swings 0.6-1.8x with the disk's writeback.
"$bin/bench-history" save "$service" "${MIRELO_BENCH_SAVES:-600}"
echo "(goal: median ratio >= 0.8)"
"$bin/bench-history" list "$service"
echo "(goals: median under 50 ms each; the listing right after a save >= 1.5x nginx)"
"$bin/bench-history" papers "$service"
echo "(goal: peak under 4x the body)"
