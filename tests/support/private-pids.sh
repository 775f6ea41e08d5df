#!/bin/sh
# private-pids.sh PROGRAM [ARGS...]
# Runs PROGRAM in a process-id namespace of its own, with a /proc that lists only its processes:
# a look through /proc then takes moments, not the time a busy machine's thousands of processes
# take. The /proc comes with a mount namespace of its own, so what PROGRAM mounts (a tmpfs, a
# filesystem image on a loop device) is seen by it and its children only and goes when they end,
# however they end; so does whatever it leaves running.
exec unshare --pid --fork --mount-proc --propagation private --kill-child -- "$@"
