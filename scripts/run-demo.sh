#!/usr/bin/env bash
# The demo behind `make run`: the sample application servers of
# examples/plugin-cfg.xml (appserver-sim on 127.0.0.1:9081 to :9086) behind
# ap13d with the plug-in on 127.0.0.1:8080, configured by
# examples/httpd.conf.  Runs in the foreground; Ctrl-C stops everything.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/bin"
RUN="$ROOT/build/run"
EXAMPLES="$ROOT/examples"

if [[ ! -x "$BIN/ap13d" || ! -x "$BIN/appserver-sim" || ! -f "$ROOT/build/lib/mod_app_server_http.so" ]]; then
    echo "run-demo: building first (make build)"
    make -C "$ROOT" build
fi
mkdir -p "$RUN"

pids=()
stopped=0
stop_all() {
    [[ $stopped == 1 ]] && return
    stopped=1
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    echo "run-demo: stopped"
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

# Waits until something accepts connections on 127.0.0.1:PORT (5 s at most).
wait_for_port() {
    local port=$1 name=$2 pid=$3
    for _ in $(seq 1 50); do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "run-demo: $name did not start (is port $port in use?)" >&2
            return 1
        fi
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "run-demo: $name is not listening on port $port" >&2
    return 1
}

start_sim() {
    local name=$1 clone=$2 port=$3
    "$BIN/appserver-sim" --name "$name" --clone "$clone" --listen "127.0.0.1:$port" \
        >"$RUN/$name.log" 2>&1 &
    pids+=($!)
    wait_for_port "$port" "appserver-sim $name" "$!"
}

start_sim shop_node1 shop01 9081
start_sim shop_node2 shop02 9082
start_sim shop_node3 shop03 9083
start_sim shop_spare shop99 9084
start_sim admin_node1 admin1 9085
start_sim admin_node2 admin2 9086

# The plug-in opens OrvanePluginConfig (and its own log) from the working
# directory; the host's paths are relative to httpd.conf.
(cd "$EXAMPLES" && exec "$BIN/ap13d" -f httpd.conf) &
web=$!
pids+=("$web")
wait_for_port 8080 ap13d "$web"

cat <<EOF

The demo is running: ap13d on http://127.0.0.1:8080, application servers on 9081 to 9086
(shop_cluster: shop_node1..3 primary, weights 4:4:2, shop_spare backup; admin_cluster).
Logs: $RUN/{error,access}.log, plug-in log /tmp/orvane-plugin.log.

  # load balancing: the primaries share the requests by their weights 2:2:1
  for i in 1 2 3 4 5; do curl -s http://127.0.0.1:8080/shop/hello | head -1; done

  # affinity: the session cookie brings every request back to its server
  curl -s -c /tmp/demo-jar -b /tmp/demo-jar http://127.0.0.1:8080/shop/cart | head -1
  curl -s -c /tmp/demo-jar -b /tmp/demo-jar http://127.0.0.1:8080/shop/cart | head -1

  # no route matches: the web server serves the file itself
  curl -s -i http://127.0.0.1:8080/index.html

Press Ctrl-C to stop.
EOF

# ap13d runs until Ctrl-C (or until it stops by itself).
wait "$web" || true
