#!/bin/bash
# desktop-session.sh PROGRAM [ARGS...]
# Runs PROGRAM in a desktop session of its own and returns its status: an X server (Xvfb,
# 1920x1080), a private D-Bus system bus with the logind stand-in, and a sound server with a
# null output as its default. Run it inside the test's network namespace: X listens on an
# abstract socket, which belongs to the namespace. Everything started here ends with the script.
#
# For PROGRAM: DISPLAY, QT_QPA_PLATFORM=xcb (without OpenGL), DBUS_SYSTEM_BUS_ADDRESS (the private bus),
# XDG_RUNTIME_DIR (the sound server's socket) and QV_SOUND_SERVER_PID (to stop it in a test).
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/private-system-bus.sh"

session=$(mktemp -d "${TMPDIR:-/tmp}/qv-desktop-session.XXXXXX") || exit 1
xvfb_pid=""
sound_pid=""

stop_all() {
    [ -n "$sound_pid" ] && kill "$sound_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    qv_stop_private_system_bus
    rm -rf "$session"
}
trap stop_all EXIT
trap 'exit 143' TERM INT

fail() {
    echo "desktop-session: $*" >&2
    for log in "$session"/*.log; do [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
    exit 1
}

# wait_for WHAT PID CHECK...: runs CHECK until it succeeds, for up to 30 s while PID lives.
wait_for() {
    what=$1 pid=$2
    shift 2
    i=0
    until "$@"; do
        kill -0 "$pid" 2>/dev/null || fail "$what ended"
        i=$((i + 1)); [ $i -gt 1500 ] && fail "$what did not start"
        sleep 0.02
    done
}

# Nothing here may reach the machine's own session bus, and no client may start a sound server.
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/qv-test-no-session-bus"
export HOME="$session/home" XDG_RUNTIME_DIR="$session/run" XDG_CONFIG_HOME="$session/home/.config"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
export PULSE_CLIENTCONFIG="$session/client.conf"
echo "autospawn = no" > "$PULSE_CLIENTCONFIG"

# The three start side by side. The X server picks a free display number itself; without GLX
# it starts in half the time, and nothing here draws with OpenGL.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -nolisten unix -noreset -extension GLX \
    3>"$session/display" 2>"$session/xvfb.log" &
xvfb_pid=$!

pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --realtime=no --high-priority=no \
    --load="module-null-sink sink_name=qv_null" --load="module-native-protocol-unix auth-anonymous=1" >"$session/sound.log" 2>&1 &
sound_pid=$!

qv_start_private_system_bus "$session/bus" || fail "the private system bus did not start"
[ "$DBUS_SYSTEM_BUS_ADDRESS" = "unix:path=$session/bus/system_bus_socket" ] \
    || fail "refusing to run: the system bus is not the private one"

wait_for "the X server" "$xvfb_pid" test -s "$session/display"
export DISPLAY=":$(head -n1 "$session/display")" QT_QPA_PLATFORM=xcb
# Nothing here draws with OpenGL; Qt's GL integration would load the system's software rasterizer
# and unload it at exit, leaving what it allocated to look like a leak of ours.
export QT_XCB_GL_INTEGRATION=none
wait_for "the sound server" "$sound_pid" test -S "$XDG_RUNTIME_DIR/pulse/native"
export QV_SOUND_SERVER_PID=$sound_pid

"$@"
status=$?
exit $status
