#!/bin/sh
# private-pids.sh PROGRAM [ARGS...]
# Runs PROGRAM in a process-id namespace of its own, with a /proc that lists only its processes:
# a look through /proc then takes moments, not the time a busy machine's thousands of processes
# take. Whatever it leaves running ends with it.
exec unshare --pid --fork --mount-proc --kill-child -- "$@"
