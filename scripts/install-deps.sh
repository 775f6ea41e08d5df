#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the system, and any further
# package names given as arguments.
#   bash scripts/install-deps.sh [package...]
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqt5serialport5-dev libqt5sql5-sqlite
  protobuf-compiler libprotobuf-dev libssl-dev zlib1g-dev
  sqlite3 libsqlite3-dev libbenchmark-dev
  iproute2 util-linux socat
  # tests: filesystem images for the temporary folder; packet filters for links that fail
  btrfs-progs e2fsprogs nftables
  libarchive-tools libxtst-dev libxi-dev libx11-dev libpulse-dev
  # tests: private system bus with a logind stand-in, X server, sound server, unit checks
  dbus-daemon dbus-bin python3-dbusmock xvfb xinput x11-xserver-utils pulseaudio pulseaudio-utils
  desktop-file-utils systemd
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
