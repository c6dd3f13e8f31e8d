#!/usr/bin/env bash
# Makes bench/figures/status-page.png, the status page of the README: the
# demo (scripts/run-demo.sh with the shipped examples, their ports moved to
# free ones), 60 requests to the shop, 8 to the console, the HTTPS and ESI
# lines, one shop server stopped so that its row shows a mark-down, then a
# headless Chromium screenshot of the HTML page.
#
# Usage: bench/figures/status-page.sh BUILD_DIR [OUTPUT.png]
#   BUILD_DIR: a build tree with ap13d, the module, appserver-sim and the TLS
#   kit (make run's build/demo will do).
# Environment: SHOT_WINDOW (default 1400,560), the browser window's size.
set -euo pipefail

BUILD=$(cd "${1:?build directory}" && pwd)
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUTPUT=${2:-$ROOT/bench/figures/status-page.png}
WINDOW=${SHOT_WINDOW:-1400,560}
WORK="$(mktemp -d)"
demo=""

cleanup() {
    if [[ -n $demo ]] && kill -0 "$demo" 2>/dev/null; then
        kill -TERM "$demo" 2>/dev/null || true
        wait "$demo" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "status-page.sh: $*" >&2
    exit 1
}

command -v chromium >/dev/null || fail "chromium is missing (package chromium)"

# The demo on a copy of the examples whose ports are free ones.
. "$ROOT/scripts/lib/demo-on-free-ports.sh"
started=0
demo_start_on_free_ports "$ROOT" "$BUILD" "$WORK" || started=$?
case $started in
    1) cat "$WORK/demo.out" >&2; fail "the demo ended before it was running" ;;
    2) fail "the demo did not start within 120 s" ;;
esac

url_on() { grep -m1 -F -- "$1" "$WORK/demo.out" | grep -oE "https?://[^ ']+" | head -1; }
status=$(url_on "/orvane-status")
shop=${status%/orvane-status}
console=$(url_on "/console/")
[[ -n $status && -n $console ]] || fail "the demo printed no status page or console URL"

# shop_node3 stops: the next request that picks it marks it down.
node3=$(grep -m1 -E '^ +shop_node3 ' "$WORK/demo.out" | grep -oE '127\.0\.0\.1:[0-9]+$')
node3_pid=$(ss -Hltnp "sport = :${node3##*:}" | grep -oE 'pid=[0-9]+' | head -1 | cut -d= -f2)
[[ -n $node3_pid ]] || fail "no process listens for shop_node3 at $node3"

get() { curl -s -o /dev/null -m 30 "$@" || true; }
for i in $(seq 40); do get "$shop/shop/hello?i=$i"; done
get -c "$WORK/cookies" -b "$WORK/cookies" "$shop/shop/cart"
for i in $(seq 5); do get -c "$WORK/cookies" -b "$WORK/cookies" "$shop/shop/cart"; done
for i in $(seq 8); do get "$console"; done
get "$shop/secure/hello"
for i in $(seq 3); do get "$shop/esi/page.html"; done
kill -TERM "$node3_pid"
for i in $(seq 20); do get "$shop/shop/hello?after=$i"; done
sleep 2

chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$WORK/chromium" \
    --window-size="$WINDOW" --screenshot="$WORK/shot.png" "$status" >"$WORK/chromium.log" 2>&1 ||
    { cat "$WORK/chromium.log" >&2; fail "chromium failed"; }
[[ -s $WORK/shot.png ]] || fail "chromium wrote no screenshot"
cp "$WORK/shot.png" "$OUTPUT"
echo "status-page.sh: wrote $OUTPUT ($(stat -c %s "$OUTPUT") bytes)"
