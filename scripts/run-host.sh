#!/usr/bin/env bash
# Installs what is needed, builds Quorvane and runs it as the hall's host on the data folder ./hall
# (the program keeps its database in hall/db beside its own binary).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)" --target quorvane
mkdir -p hall
# A copy, not a link: the program's own folder is its data folder.
cp build/core/quorvane hall/quorvane
db=hall/db/Center_Control.db
if [ ! -f "$db" ]; then
  # A new database starts in slave mode. Let the program create and seed it once, without any
  # network, then switch it to host mode.
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO unshare --net timeout -s TERM 3 ./hall/quorvane || true
  $SUDO chown -R "$(id -u):$(id -g)" hall
  sqlite3 "$db" "update T_Config set Config_Value0=X'30', Config_Value1='false', Config_Value2=0 where Config_Name='IS_SLAVE_MODEL'"
fi
echo "Quorvane runs as the hall's host in $(pwd)/hall; stop it with Ctrl+C."
exec ./hall/quorvane
