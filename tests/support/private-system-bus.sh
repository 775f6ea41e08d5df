# Sourced by test harness scripts. qv_start_private_system_bus DIR starts a private D-Bus system
# bus on the socket DIR/system_bus_socket (a path: abstract sockets belong to a network namespace)
# with python3-dbusmock's logind stand-in on it, and exports DBUS_SYSTEM_BUS_ADDRESS. It fails
# unless the variable then names that bus. qv_stop_private_system_bus ends both.

qv_start_private_system_bus() {
    qv_bus_dir=$1
    mkdir -p "$qv_bus_dir"
    qv_bus_address="unix:path=$qv_bus_dir/system_bus_socket"
    cat > "$qv_bus_dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>$qv_bus_address</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --nofork --nopidfile --config-file="$qv_bus_dir/bus.conf" 2>/dev/null &
    qv_bus_daemon_pid=$!
    i=0
    while [ ! -S "$qv_bus_dir/system_bus_socket" ]; do
        i=$((i + 1)); [ $i -gt 500 ] && { echo "private bus did not start" >&2; return 1; }
        sleep 0.02
    done
    export DBUS_SYSTEM_BUS_ADDRESS="$qv_bus_address"
    # Debian's interpreter: the first python3 on PATH may lack dbusmock.
    /usr/bin/python3 -m dbusmock --system --template logind >/dev/null 2>&1 &
    qv_bus_mock_pid=$!
    i=0
    until dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.login1 2>/dev/null | grep -q "boolean true"; do
        i=$((i + 1)); [ $i -gt 1000 ] && { echo "logind stand-in did not start" >&2; return 1; }
        sleep 0.02
    done
    [ "$DBUS_SYSTEM_BUS_ADDRESS" = "$qv_bus_address" ] || { echo "system bus is not the private one" >&2; return 1; }
}

qv_stop_private_system_bus() {
    [ -n "${qv_bus_mock_pid:-}" ] && kill "$qv_bus_mock_pid" 2>/dev/null
    [ -n "${qv_bus_daemon_pid:-}" ] && kill "$qv_bus_daemon_pid" 2>/dev/null
    wait 2>/dev/null
    qv_bus_mock_pid=""; qv_bus_daemon_pid=""
}
