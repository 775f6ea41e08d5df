#!/bin/sh
# private-mounts.sh PROGRAM [ARGS...]
# Runs PROGRAM in a mount namespace of its own: what it mounts (a tmpfs, a filesystem image on a
# loop device) is seen by it and its children only and goes when they end, however they end.
exec unshare --mount --propagation private -- "$@"
