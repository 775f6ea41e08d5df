#!/usr/bin/env bash
# Installs what is needed, builds everything with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Line tables only (-g1): sanitizer reports still name file and line, and the build takes
# a good third less time than with full debug information.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DQV_SANITIZE=ON -DQV_WERROR=ON -DQV_BUILD_BENCH=OFF
cmake --build build-test -j "$jobs"
cd build-test
# Seven tests spend minutes waiting on real clocks (outages, late hosts, the link's hello and its
# log, the internet link's real intervals) and start first; slots beside them keep every core busy
# with the rest.
ctest --output-on-failure -j "$((jobs + 7))"
