#!/usr/bin/env bash
# Installs what is needed, builds everything with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=ON -DQV_BUILD_BENCH=OFF
cmake --build build-test -j "$jobs"
cd build-test
ctest --output-on-failure -j "$jobs"
