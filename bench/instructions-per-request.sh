#!/bin/bash
# Instructions per request of ap13d with the plug-in, counted by callgrind:
# a figure that, unlike req/s on a shared machine, does not move with the
# neighbours' load, for comparing two builds of the request path.
#
#   bench/instructions-per-request.sh [BUILD_DIR] [REQUESTS] [PATH]
#
# Starts an nginx back end (the bench's configuration) and a single-process
# ap13d (-X) under callgrind, sends warm-up requests, zeroes the counters,
# sends REQUESTS keep-alive GETs of PATH (default /1k, 2000 of them) on 4
# connections, and prints the user-space instructions per request, in all
# and per shared object.  Keeps callgrind's file when CALLGRIND_KEEP is set
# (then: callgrind_annotate FILE).  ROUTES=N puts N - 1 rules that never
# match before the catch-all route (as the bench's routes row does; ask for
# /shop/catalog/1k then).  BODY=N sends POSTs of N bytes instead (PATH then
# defaults to /post, which the back end answers without reading a file).
# CONNECTIONS=N sends on N connections at once (default 4), and CACHE=1 has
# callgrind simulate this machine's caches (32 KiB L1, 512 KiB L2 per core)
# and print the L2 misses per request as well: with some 50 requests under
# way on a loop, as at 256 connections, what each request touches has to
# share the L2 with the others'.  FRONT=nginx counts nginx instead (the
# bench's proxy configuration, one worker without a master process), the
# same load in front of the same back end, for a figure to compare with.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
REQUESTS=${2:-2000}
BODY=${BODY:-0}
CONNECTIONS=${CONNECTIONS:-4}
CACHE_SIM=()
[ "${CACHE:-0}" = 1 ] && CACHE_SIM=(--cache-sim=yes --I1=32768,8,64 --D1=32768,8,64 --LL=524288,8,64)
if [ "$BODY" -gt 0 ]; then URLPATH=${3:-/post}; else URLPATH=${3:-/1k}; fi
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 2; }
TMP=$(mktemp -d /tmp/orvane-ipr.XXXXXX)
chmod 755 "$TMP"  # the back end's workers run as another user
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${CALLGRIND_KEEP:-}" ] || rm -rf "$TMP"
}
trap cleanup EXIT INT TERM
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
source "$ROOT/bench/lib/render.sh"
BE=$TMP/backend; mkdir -p "$BE/www" "$BE/body" "$BE/proxy" "$BE/fastcgi" "$BE/uwsgi" "$BE/scgi"
head -c 1024 /dev/zero | tr '\0' x >"$BE/www/1k"
head -c 65536 /dev/zero | tr '\0' x >"$BE/www/64k"
mkdir -p "$BE/www/shop/catalog" && cp "$BE/www/1k" "$BE/www/shop/catalog/1k"
: >"$TMP/routes.xml"
[ "${ROUTES:-1}" -gt 1 ] && "$ROOT/bench/gen-routes.sh" plugin-cfg $((ROUTES - 1)) >"$TMP/routes.xml"
P1=$(free_port); P2=$(free_port); FP=$(free_port)
render "$ROOT/bench/conf/backend-nginx.conf.in" "$BE/nginx.conf" DIR="$BE" WWW="$BE/www" \
    BACKEND_WORKERS=2 BACKEND_PORT1="$P1" BACKEND_PORT2="$P2"
nginx -p "$BE" -e "$BE/error.log" -c "$BE/nginx.conf" >/dev/null 2>&1 &
PIDS+=($!)
FE=$TMP/front; mkdir -p "$FE/htdocs"
if [ "${FRONT:-ap13d}" = nginx ]; then
    for d in body proxy fastcgi uwsgi scgi; do mkdir -p "$FE/$d"; done
    render "$ROOT/bench/conf/front-nginx.conf.in" "$FE/nginx.conf" DIR="$FE" WORKERS=1 PORT="$FP" \
        BACKEND_PORT1="$P1" BACKEND_PORT2="$P2" EXTRA_LOCATIONS=
    sed -i 's/^master_process on;/master_process off;/' "$FE/nginx.conf"
    FRONT_COMMAND=(nginx -p "$FE" -e "$FE/error.log" -c "$FE/nginx.conf")
else
    render "$ROOT/bench/conf/plugin-cfg.xml.in" "$FE/plugin-cfg.xml" DIR="$FE" BACKEND_PORT1="$P1" \
        BACKEND_PORT2="$P2" DISABLE_NAGLE=true EXTRA_ROUTES="<$TMP/routes.xml"
    render "$ROOT/bench/conf/ap13d.conf.in" "$FE/httpd.conf" PORT="$FP" DIR="$FE" START_SERVERS=1 \
        THREADS_PER_CHILD=$((CONNECTIONS > 16 ? CONNECTIONS : 16)) MODULE="$BUILD/lib/mod_app_server_http.so" AP13D_EXTRA=
    FRONT_COMMAND=("$BUILD/bin/ap13d" -X -f "$FE/httpd.conf")
fi
valgrind --tool=callgrind "${CACHE_SIM[@]}" --callgrind-out-file="$TMP/callgrind.out" --collect-atstart=yes \
    "${FRONT_COMMAND[@]}" >"$TMP/valgrind.log" 2>&1 &
VG=$!
PIDS+=($VG)
python3 - "$FP" "$URLPATH" "$TMP" "$REQUESTS" "$BODY" "$CONNECTIONS" <<'PY'
import http.client, subprocess, sys, threading, time
port, path, tmp, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
connections = int(sys.argv[6])
body = b"x" * int(sys.argv[5]) if int(sys.argv[5]) > 0 else None
method = "POST" if body else "GET"
deadline = time.time() + 60
while True:
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30); c.request("GET", path)
        r = c.getresponse(); r.read(); c.close()
        if r.status == 200: break
    except OSError:
        pass
    if time.time() > deadline: sys.exit("ap13d did not answer")
    time.sleep(0.5)
def run(count, out):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for _ in range(count):
        c.request(method, path, body=body); r = c.getresponse(); r.read()
        out.append(r.status)
def load(total):
    outs = [[] for _ in range(connections)]
    ts = [threading.Thread(target=run, args=(total // connections, o)) for o in outs]
    for t in ts: t.start()
    for t in ts: t.join()
    bad = sum(1 for o in outs for s in o if s != 200)
    if bad: sys.exit(f"{bad} answers were not 200")
load(max(400, 10 * connections))
subprocess.run(["callgrind_control", "-z"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
load(n)
subprocess.run(["callgrind_control", "-d"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
PY
sleep 1
OUT=$(ls -t "$TMP"/callgrind.out* | head -1)
total=$(grep -m1 '^summary:\|^totals:' "$OUT" | awk '{print $2}')
what=$URLPATH; [ "$BODY" -gt 0 ] && what="POST of $BODY bytes to $URLPATH"
echo "requests $REQUESTS of $what: $((total / REQUESTS)) instructions per request (user space)"
if [ ${#CACHE_SIM[@]} -gt 0 ]; then
    # The last-level misses of the simulation, reads and writes, are the L2's.
    awk -v n="$REQUESTS" -v c="$CONNECTIONS" '
        /^events:/ { for (i = 2; i <= NF; i++) at[$i] = i }
        /^summary:|^totals:/ && !done { done = 1
            printf "L2 misses per request on %d connections: %.1f (%.1f reads, %.1f writes)\n", c,
                ($at["DLmr"] + $at["DLmw"]) / n, $at["DLmr"] / n, $at["DLmw"] / n }' "$OUT"
fi
# Own instructions per object: the request's fibers confuse callgrind's
# call stacks, which charge the thread's and the fibers' entry functions
# with nearly everything; those (more than half the total) are left out,
# and so are lines without an object.
callgrind_annotate --inclusive=no --threshold=100 "$OUT" 2>/dev/null | awk -v n="$REQUESTS" -v total="$total" '
    $1 ~ /^[0-9,]+$/ && $NF ~ /^\[.*\]$/ {
        v = $1; gsub(",", "", v); if (v + 0 > total / 2) next
        o = $NF; gsub(/^\[|\]$/, "", o); sub(/.*\//, "", o); obj[o] += v }
    END { for (o in obj) printf "%10d  %s\n", obj[o] / n, o }' | sort -rn | head -8
[ -n "${CALLGRIND_KEEP:-}" ] && echo "kept: $OUT"
exit 0
