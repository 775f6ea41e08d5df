#!/usr/bin/env bash
# Saves a picture of Tessaline's window, started on a fresh folder under a private X server,
# to docs/tessaline.png (or the path given). Not part of the test run.
#   bash scripts/screenshot-tessaline.sh [output.png]
# BUILD_DIR (default build-test) is configured and built as needed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-docs/tessaline.png}")
build=${BUILD_DIR:-build-test}

# The build's packages and, on top, Chinese fonts and the tools that find and save the window.
bash "$root/scripts/install-deps.sh" fonts-wqy-zenhei xvfb x11-apps netpbm xdotool

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_BUILD_BENCH=OFF
cmake --build "$build" --target tessaline -j4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/config_tool/tessaline" "$work/"
mkdir -p "$(dirname "$out")"

# Only loopback inside: the status bar shows 127.0.0.1 and no card's address.
"$root/tests/netns-run.sh" env WORK="$work" OUT="$out" bash -c '
  set -euo pipefail
  display=:57
  Xvfb "$display" -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap "kill \$app \$xvfb 2>/dev/null || true" EXIT
  export DISPLAY=$display QT_QPA_PLATFORM=xcb TMPDIR="$WORK"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  "$WORK/tessaline" >"$WORK/tessaline.log" 2>&1 &
  app=$!
  window=$(timeout 30 xdotool search --sync --name "中控从机配置工具" | head -1)
  sleep 2  # let the first paint finish
  xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng >"$OUT"
'
echo "saved $out"
