#!/bin/sh
# Runs a command in a fresh network namespace that has only the loopback interface.
# Every 127.0.0.x address is local there, so one test can play several hosts.
set -e
user_ns=""
[ "$(id -u)" -eq 0 ] || user_ns="--map-root-user"
exec unshare --net $user_ns -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
