#!/usr/bin/env bash
# Builds the frame reader fuzzer with clang and runs it for a bounded time.
#   fuzz/run-fuzz.sh [seconds]     (default: 600)
# Findings (crash-*, leak-*, timeout-*) land in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=build-fuzz
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
corpus="$build/corpus"
mkdir -p "$corpus" "$build/artifacts"
# Seeds: an empty heartbeat request, and a reply with a payload (both with their mode byte).
printf '\x00\x0a\x0d\x6f\x5e\x4d\x3c\x2b\x1a\x00\x00\x01\x70\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x70' >"$corpus/seed-request"
printf '\x01\x07\x00\x01\x30\x0b\x00\x00\x00\x03\x0f\x00\x00\xc8\x00\x03\x00\x00\x00xyz\x6c\x01\xd7\x02\x00\x00\x00\x00\x07\x00\x01\x30' >"$corpus/seed-reply"
exec "$build/fuzz_framereader" "$corpus" -max_total_time="$seconds" \
    -max_len=4096 -artifact_prefix="$build/artifacts/" -print_final_stats=1
