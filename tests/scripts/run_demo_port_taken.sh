#!/usr/bin/env bash
# scripts/run-demo.sh when a port it needs is taken: the demo must stop with
# exit status 1 and a message naming the program and the port, and leave
# none of its programs running.
#
# Usage: run_demo_port_taken.sh BUILD_DIR appserver|webserver
#   appserver: the port of the second application server is taken (the
#              first one is already running and must be stopped);
#   webserver: the port of ap13d is taken (both application servers are
#              running and must be stopped).
set -euo pipefail

BUILD=${1:?build directory}
TAKEN=${2:?appserver or webserver}
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d)"
TAG="porttaken$$"
holders=()

cleanup() {
    local pid
    for pid in "${holders[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

failed() {
    echo "FAILED: $*" >&2
    echo "--- what the demo printed:" >&2
    cat "$WORK/demo.out" >&2 || true
    exit 1
}

# Starts appserver-sim on a port the kernel picks and sets PORT to it; the
# holder keeps the port until it is stopped.
start_holder() {
    local out="$WORK/$1.out"
    PORT=""
    # Made here, so that it can be read before the program has written to it.
    : >"$out"
    "$BUILD/bin/appserver-sim" --name "$1" --listen 127.0.0.1:0 >"$out" 2>&1 &
    holders+=("$!")
    for _ in $(seq 300); do
        PORT=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
        [[ -n $PORT ]] && return 0
        sleep 0.1
    done
    echo "FAILED: the port holder did not start" >&2
    exit 1
}

start_holder taken
taken=$PORT
# Ports free a moment ago, outside the range the kernel gives connections
# their local ports from (so that none is taken before the demo listens).
mapfile -t ports < <(python3 "$ROOT/scripts/lib/free_ports.py" 3)
first=${ports[0]} second=${ports[1]} web=${ports[2]}
case $TAKEN in
appserver) second=$taken ;;
webserver) web=$taken ;;
*) echo "unknown case $TAKEN" >&2; exit 2 ;;
esac

mkdir -p "$WORK/examples/htdocs"
cat >"$WORK/examples/httpd.conf" <<EOF
Listen 127.0.0.1:$web
ServerName localhost
DocumentRoot htdocs
ErrorLog logs/error.log
StartServers 1
ThreadsPerChild 4
LoadModule app_server_http_module libexec/mod_app_server_http.so
OrvanePluginConfig /nonexistent/plugin-cfg.xml
EOF
cat >"$WORK/examples/plugin-cfg.xml" <<EOF
<?xml version="1.0" encoding="ISO-8859-1"?>
<Config>
    <Log LogLevel="Error" Name="/nonexistent/plugin.log"/>
    <VirtualHostGroup Name="hosts"><VirtualHost Name="*:$web"/></VirtualHostGroup>
    <UriGroup Name="uris"><Uri Name="/*"/></UriGroup>
    <ServerGroup Name="cluster">
        <Server Name="first-$TAG">
            <Transport Hostname="127.0.0.1" Port="$first" Protocol="http"/>
        </Server>
        <Server Name="second-$TAG">
            <Transport Hostname="127.0.0.1" Port="$second" Protocol="http"/>
        </Server>
    </ServerGroup>
    <Route VirtualHostGroup="hosts" UriGroup="uris" ServerGroup="cluster"/>
</Config>
EOF

status=0
timeout 120 "$ROOT/scripts/run-demo.sh" --no-build --build-dir "$BUILD" --examples "$WORK/examples" \
    --run-dir "$WORK/run" </dev/null >"$WORK/demo.out" 2>&1 || status=$?

[[ $status == 1 ]] || failed "exit status $status, expected 1"
case $TAKEN in
appserver) program="appserver-sim second-$TAG" port=$second ;;
webserver) program="ap13d" port=$web ;;
esac
grep -qF "run-demo: $program could not listen on 127.0.0.1:$port" "$WORK/demo.out" ||
    failed "no message naming $program and port $port"
grep -q "The demo is running" "$WORK/demo.out" && failed "the demo claims to be running"
[[ $TAKEN == webserver ]] || [[ ! -e $WORK/run/ap13d.out ]] || failed "ap13d was started"

# Nothing the demo started may be left: no process names the tag or the
# run directory on its command line.
for cmdline in /proc/[0-9]*/cmdline; do
    if { tr '\0' ' ' <"$cmdline"; } 2>/dev/null | grep -qE "(first|second)-$TAG|$WORK/run/"; then
        failed "still running: $({ tr '\0' ' ' <"$cmdline"; } 2>/dev/null)"
    fi
done
echo "PASSED: $program on port $port"
