#!/bin/bash
# Side-by-side benchmark: the same wrk load against the back end itself and
# against each front end in turn (ap13d with our module, nginx, HAProxy,
# Apache 2.4 with mod_proxy_balancer), every front end given the same worker
# budget and the same balanced pair of one nginx back end.  Prints one table
# and writes it, with the micro-benchmarks' output, to bench/results/latest.md.
#
# Everything listens on 127.0.0.1 only, every run is bounded in time, and
# every process started here is stopped on exit, failure or interrupt.
#
# Knobs (environment):
#   BENCH_DURATION       measured run per load and front end (default 10s)
#   BENCH_WARMUP         warm-up run before each measured run (default 2s)
#   BENCH_CONNECTIONS    wrk connections (default 64)
#   BENCH_THREADS        wrk threads (default 4)
#   BENCH_WORKERS        worker budget W of every front end (default 4)
#   BENCH_BACKEND_WORKERS  nginx back-end workers (default W+2)
#   BENCH_PIN            1: pin front end, back end and wrk to disjoint CPUs
#                        when there are enough of them (default 1)
#   BENCH_FRONTENDS      subset, e.g. "direct ap13d nginx" (default all;
#                        ap13d-nagle is ap13d with the configuration's default
#                        ASDisableNagle="false")
#   BENCH_LOADS          subset of "get1k get64k post100k cookie1k"
#   BENCH_NAGLE_LOADS    the loads ap13d-nagle runs (default "get1k post100k")
#   BENCH_MICRO          0 skips the Google Benchmark programs (default 1)
#   BENCH_MICRO_MIN_TIME --benchmark_min_time in seconds (default 0.2)
#   BENCH_SKIP_BUILD     1 skips `make build` (default 0)
#   BENCH_BUILD_DIR      the build whose ap13d and module are measured
#                        (default build/; given, nothing is built)
#   BENCH_KEEP           1 keeps the temporary directory (configs, logs)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_DIR=$ROOT/bench
CONF_DIR=$BENCH_DIR/conf
RESULTS_DIR=$BENCH_DIR/results
RESULTS=$RESULTS_DIR/latest.md

DURATION=${BENCH_DURATION:-10s}
WARMUP=${BENCH_WARMUP:-2s}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
THREADS=${BENCH_THREADS:-4}
WORKERS=${BENCH_WORKERS:-4}
BACKEND_WORKERS=${BENCH_BACKEND_WORKERS:-$((WORKERS + 2))}
PIN=${BENCH_PIN:-1}
FRONTENDS=${BENCH_FRONTENDS:-direct ap13d ap13d-nagle nginx haproxy apache}
LOADS=${BENCH_LOADS:-get1k get64k post100k cookie1k}
NAGLE_LOADS=${BENCH_NAGLE_LOADS:-get1k post100k}
MICRO=${BENCH_MICRO:-1}
MICRO_MIN_TIME=${BENCH_MICRO_MIN_TIME:-0.2}

# ap13d: W children of enough worker threads that all connections are
# served at once (a child whose workers all have a connection to serve
# leaves new connections to the others).
THREADS_PER_CHILD=$(((CONNECTIONS + WORKERS - 1) / WORKERS))
COOKIE="JSESSIONID=0000abc:be2"

log() { printf '%s\n' "bench: $*" >&2; }
die() { log "$*"; exit 1; }

# --- processes -------------------------------------------------------------

STARTED=""
TMP=""

# Every server runs in a session of its own (setsid), so stopping it stops
# its workers too; only the process groups started here are signalled.
stop_group() {
    local pid=$1
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        kill -0 -- "-$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    log "process group $pid did not stop on TERM; killing it"
    kill -KILL -- "-$pid" 2>/dev/null || true
}

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    for pid in $STARTED; do stop_group "$pid"; done
    STARTED=""
    if [ -n "$TMP" ] && [ -d "$TMP" ]; then
        if [ "${BENCH_KEEP:-0}" = 1 ]; then log "kept $TMP"; else rm -rf "$TMP"; fi
    fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start NAME CPUS LOGFILE COMMAND... ; sets LAST_PID
start() {
    local name=$1 cpus=$2 out=$3
    shift 3
    local pin=()
    [ -n "$cpus" ] && pin=(taskset -c "$cpus")
    setsid "${pin[@]}" "$@" >"$out" 2>&1 </dev/null &
    LAST_PID=$!
    STARTED="$LAST_PID $STARTED"
    log "started $name (pid $LAST_PID${cpus:+, cpus $cpus})"
}

stop() {
    local pid=$1 rest=""
    stop_group "$pid"
    for p in $STARTED; do [ "$p" = "$pid" ] || rest="$rest $p"; done
    STARTED=$rest
}

wait_listening() {
    local port=$1 pid=$2 out=$3
    for _ in $(seq 1 100); do
        if ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then return 0; fi
        if ! kill -0 "$pid" 2>/dev/null; then
            cat "$out" >&2 || true
            die "the server for port $port exited"
        fi
        sleep 0.1
    done
    cat "$out" >&2 || true
    die "nothing listens on 127.0.0.1:$port after 10s"
}

USED_PORTS=""
free_port() {
    local port
    for _ in $(seq 1 200); do
        port=$((20000 + RANDOM % 30000))
        case " $USED_PORTS " in *" $port "*) continue ;; esac
        if ! ss -Htan "sport = :$port" 2>/dev/null | grep -q .; then
            USED_PORTS="$USED_PORTS $port"
            echo "$port"
            return 0
        fi
    done
    die "no free port found"
}

# render TEMPLATE OUTPUT KEY=VALUE...
render() {
    local template=$1 output=$2
    shift 2
    local script=()
    for kv in "$@"; do
        local key=${kv%%=*} value=${kv#*=}
        value=${value//\\/\\\\}
        value=${value//|/\\|}
        value=${value//&/\\&}
        script+=(-e "s|@${key}@|${value}|g")
    done
    sed "${script[@]}" "$template" >"$output"
    if grep -q '@[A-Z_0-9]*@' "$output"; then die "unfilled placeholder in $output"; fi
}

# --- preparation ------------------------------------------------------------

"$BENCH_DIR/install-deps.sh"
for tool in nginx haproxy apache2 wrk ss setsid curl; do
    command -v "$tool" >/dev/null || die "$tool is missing"
done
BUILD_DIR=${BENCH_BUILD_DIR:-$ROOT/build}
if [ "${BENCH_SKIP_BUILD:-0}" != 1 ] && [ -z "${BENCH_BUILD_DIR:-}" ]; then make -C "$ROOT" build >&2; fi
AP13D=$BUILD_DIR/bin/ap13d
MODULE=$BUILD_DIR/lib/mod_app_server_http.so
[ -x "$AP13D" ] && [ -f "$MODULE" ] || die "$BUILD_DIR/bin/ap13d or $BUILD_DIR/lib/mod_app_server_http.so missing"

TMP=$(mktemp -d /tmp/orvane-bench.XXXXXX)
chmod 755 "$TMP"
mkdir -p "$RESULTS_DIR"

CORES=$(nproc)
FRONT_CPUS="" BACKEND_CPUS="" WRK_CPUS=""
if [ "$PIN" = 1 ] && [ $((WORKERS + BACKEND_WORKERS + THREADS)) -le "$CORES" ]; then
    FRONT_CPUS="0-$((WORKERS - 1))"
    BACKEND_CPUS="$WORKERS-$((WORKERS + BACKEND_WORKERS - 1))"
    WRK_CPUS="$((WORKERS + BACKEND_WORKERS))-$((CORES - 1))"
fi

WWW=$TMP/www
mkdir -p "$WWW"
head -c 1024 /dev/zero | tr '\0' 'a' >"$WWW/1k"
head -c 65536 /dev/zero | tr '\0' 'b' >"$WWW/64k"
chmod 644 "$WWW"/*

BACKEND_PORT1=$(free_port)
BACKEND_PORT2=$(free_port)
BE=$TMP/backend
mkdir -p "$BE"
render "$CONF_DIR/backend-nginx.conf.in" "$BE/nginx.conf" DIR="$BE" WWW="$WWW" \
    BACKEND_WORKERS="$BACKEND_WORKERS" BACKEND_PORT1="$BACKEND_PORT1" BACKEND_PORT2="$BACKEND_PORT2"
start "back end nginx" "$BACKEND_CPUS" "$BE/stdout.log" nginx -p "$BE" -e "$BE/error.log" -c "$BE/nginx.conf"
BACKEND_PID=$LAST_PID
wait_listening "$BACKEND_PORT1" "$BACKEND_PID" "$BE/stdout.log"
wait_listening "$BACKEND_PORT2" "$BACKEND_PID" "$BE/stdout.log"

# --- front ends -------------------------------------------------------------

frontend_label() {
    case $1 in
        direct) echo "back end direct (limit)" ;;
        ap13d) echo "ap13d + mod_app_server_http" ;;
        ap13d-nagle) echo "ap13d + module, Nagle on (default)" ;;
        nginx) echo "nginx proxy_pass" ;;
        haproxy) echo "HAProxy" ;;
        apache) echo "Apache 2.4 event + balancer" ;;
    esac
}

# start_frontend NAME ; sets FRONT_PORT and FRONT_PID (empty for direct)
start_frontend() {
    local name=$1 dir=$TMP/$1
    FRONT_PID=""
    if [ "$name" = direct ]; then FRONT_PORT=$BACKEND_PORT1; return 0; fi
    FRONT_PORT=$(free_port)
    mkdir -p "$dir"
    local common=(DIR="$dir" PORT="$FRONT_PORT" WORKERS="$WORKERS" BACKEND_PORT1="$BACKEND_PORT1"
        BACKEND_PORT2="$BACKEND_PORT2" THREADS_PER_CHILD="$THREADS_PER_CHILD")
    case $name in
        ap13d | ap13d-nagle)
            mkdir -p "$dir/htdocs"
            local nodelay=true
            [ "$name" = ap13d-nagle ] && nodelay=false
            render "$CONF_DIR/plugin-cfg.xml.in" "$dir/plugin-cfg.xml" "${common[@]}" DISABLE_NAGLE=$nodelay
            render "$CONF_DIR/ap13d.conf.in" "$dir/httpd.conf" "${common[@]}" MODULE="$MODULE"
            start ap13d "$FRONT_CPUS" "$dir/stdout.log" "$AP13D" -f "$dir/httpd.conf"
            ;;
        nginx)
            render "$CONF_DIR/front-nginx.conf.in" "$dir/nginx.conf" "${common[@]}"
            start "nginx proxy" "$FRONT_CPUS" "$dir/stdout.log" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
            ;;
        haproxy)
            render "$CONF_DIR/haproxy.cfg.in" "$dir/haproxy.cfg" "${common[@]}"
            start haproxy "$FRONT_CPUS" "$dir/stdout.log" haproxy -db -f "$dir/haproxy.cfg"
            ;;
        apache)
            mkdir -p "$dir/run"
            local user_line="# User: the children keep this user" group_line="# Group: likewise"
            if [ "$(id -u)" = 0 ]; then
                # As root the children run as www-data and share the runtime files.
                user_line="User www-data" group_line="Group www-data"
                chown www-data:www-data "$dir/run"
            fi
            render "$CONF_DIR/apache2.conf.in" "$dir/apache2.conf" "${common[@]}" \
                APACHE_THREADS="$CONNECTIONS" MAX_WORKERS=$((WORKERS * CONNECTIONS)) USER_LINE="$user_line" GROUP_LINE="$group_line"
            start "apache2" "$FRONT_CPUS" "$dir/stdout.log" apache2 -f "$dir/apache2.conf" -DFOREGROUND
            ;;
        *) die "unknown front end $name" ;;
    esac
    FRONT_PID=$LAST_PID
    wait_listening "$FRONT_PORT" "$FRONT_PID" "$dir/stdout.log"
}

NOTES=$TMP/notes
: >"$NOTES"

# The answers are checked once per front end before it is measured.
check_frontend() {
    local name=$1 url="http://127.0.0.1:$FRONT_PORT" got
    got=$(curl -s -m 5 -o /dev/null -w '%{http_code} %{size_download}' "$url/1k" || true)
    [ "$got" = "200 1024" ] || echo "- $(frontend_label "$name"): GET /1k answered '$got'" >>"$NOTES"
    got=$(curl -s -m 5 -o /dev/null -w '%{http_code} %{size_download}' "$url/64k" || true)
    [ "$got" = "200 65536" ] || echo "- $(frontend_label "$name"): GET /64k answered '$got'" >>"$NOTES"
    got=$(head -c 102400 /dev/zero | curl -s -m 5 -o /dev/null -w '%{http_code}' \
        -H 'Content-Type: application/octet-stream' --data-binary @- "$url/post" || true)
    [ "$got" = "200" ] || echo "- $(frontend_label "$name"): POST /post answered '$got'" >>"$NOTES"
    got=$(curl -s -m 5 -o /dev/null -w '%{http_code} %{size_download}' -H "Cookie: $COOKIE" "$url/1k" || true)
    [ "$got" = "200 1024" ] || echo "- $(frontend_label "$name"): GET /1k with cookie answered '$got'" >>"$NOTES"
}

# --- load -------------------------------------------------------------------

RAW=$TMP/results.tsv
: >"$RAW"

# wrk's latency with its unit (us, ms, s) in milliseconds.
to_ms() {
    awk -v v="$1" 'BEGIN {
        if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
        else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.2f", v }
        else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.1f", v * 1000 }
        else printf "%s", v }'
}

seconds() { local d=$1; d=${d%s}; case $d in *m) echo $((${d%m} * 60)) ;; *) echo "$d" ;; esac; }

run_wrk() {
    local load=$1 duration=$2 out=$3 url="http://127.0.0.1:$FRONT_PORT"
    local args=(-t "$THREADS" -c "$CONNECTIONS" -d "$duration" --latency --timeout 5s)
    local limit=$(($(seconds "$duration") + 30))
    local pin=()
    [ -n "$WRK_CPUS" ] && pin=(taskset -c "$WRK_CPUS")
    case $load in
        get1k) args+=("$url/1k") ;;
        get64k) args+=("$url/64k") ;;
        post100k) args+=(-s "$CONF_DIR/post-100k.lua" "$url/post") ;;
        cookie1k) args+=(-H "Cookie: $COOKIE" "$url/1k") ;;
    esac
    timeout --kill-after=5 "$limit" "${pin[@]}" wrk "${args[@]}" >"$out" 2>&1 || true
}

record() {
    local load=$1 name=$2 out=$3 rps p50 p99 socket non2xx
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    p50=$(awk '$1 == "50%" {print $2}' "$out")
    p99=$(awk '$1 == "99%" {print $2}' "$out")
    socket=$(awk '/Socket errors:/ {gsub(/,/, ""); print $4 + $6 + $8 + $10}' "$out")
    non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
    if [ -z "$rps" ]; then
        echo "- $(frontend_label "$name"), $load: wrk gave no result: $(tr '\n' ' ' <"$out" | cut -c1-200)" >>"$NOTES"
        rps=0
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$load" "$name" "$rps" "$(to_ms "${p50:--}")" "$(to_ms "${p99:--}")" \
        "$(( ${socket:-0} + ${non2xx:-0} ))" >>"$RAW"
    log "$(printf '%-9s %-28s %10s req/s  p50 %s  p99 %s  errors %s' "$load" "$(frontend_label "$name")" \
        "$rps" "${p50:--}" "${p99:--}" "$(( ${socket:-0} + ${non2xx:-0} ))")"
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
for name in $FRONTENDS; do
    start_frontend "$name"
    check_frontend "$name"
    loads=$LOADS
    if [ "$name" = ap13d-nagle ]; then
        loads=""
        for load in $LOADS; do
            case " $NAGLE_LOADS " in *" $load "*) loads="$loads $load" ;; esac
        done
    fi
    for load in $loads; do
        run_wrk "$load" "$WARMUP" "$TMP/$name-$load-warmup.txt"
        run_wrk "$load" "$DURATION" "$TMP/$name-$load.txt"
        record "$load" "$name" "$TMP/$name-$load.txt"
    done
    if [ -n "$FRONT_PID" ]; then
        for f in "$TMP/$name"/error.log "$TMP/$name"/plugin.log; do
            if [ -s "$f" ] && grep -qiE 'error|crit|alert|emerg' "$f"; then
                echo "- $(frontend_label "$name"): $(grep -ciE 'error|crit|alert|emerg' "$f") error lines in $(basename "$f"), first: $(grep -iE -m1 'error|crit|alert|emerg' "$f" | cut -c1-200)" >>"$NOTES"
            fi
        done
        stop "$FRONT_PID"
    fi
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

# --- table ------------------------------------------------------------------

load_label() {
    case $1 in
        get1k) echo "GET 1 KiB" ;;
        get64k) echo "GET 64 KiB" ;;
        post100k) echo "POST 100 KiB" ;;
        cookie1k) echo "GET 1 KiB + affinity cookie" ;;
    esac
}

table() {
    echo "| load | front end | req/s | p50 ms | p99 ms | errors | req/s vs nginx |"
    echo "|---|---|---:|---:|---:|---:|---:|"
    for load in $LOADS; do
        local base
        base=$(awk -F'\t' -v l="$load" '$1 == l && $2 == "nginx" {print $3}' "$RAW")
        for name in $FRONTENDS; do
            awk -F'\t' -v l="$load" -v n="$name" -v base="${base:-0}" \
                -v ll="$(load_label "$load")" -v nl="$(frontend_label "$name")" '
                $1 == l && $2 == n {
                    ratio = (base > 0) ? sprintf("%.2f", $3 / base) : "-"
                    printf "| %s | %s | %.0f | %s | %s | %s | %s |\n", ll, nl, $3, $4, $5, $6, ratio
                }' "$RAW"
        done
    done
}

{
    echo "# Benchmark results"
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- machine: $CORES cores ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), load average $LOAD_START at start, $LOAD_END at end"
    echo "- wrk: $THREADS threads, $CONNECTIONS connections, $DURATION per run after a $WARMUP warm-up, keep-alive"
    echo "- worker budget W=$WORKERS per front end: nginx worker_processes $WORKERS; HAProxy nbthread $WORKERS;" \
        "Apache event StartServers=ServerLimit=$WORKERS x ThreadsPerChild $CONNECTIONS (a child whose threads are all busy closes its kept-alive connections);" \
        "ap13d StartServers $WORKERS x ThreadsPerChild $THREADS_PER_CHILD (a head reader and worker threads)"
    if [ -n "$FRONT_CPUS" ]; then
        echo "- CPUs: front end pinned to $FRONT_CPUS, back end to $BACKEND_CPUS, wrk to $WRK_CPUS"
    else
        echo "- CPUs: not pinned"
    fi
    echo "- back end: nginx $(nginx -v 2>&1 | sed 's|.*/||'), $BACKEND_WORKERS workers, two loopback ports (the two members)," \
        "static 1 KiB / 64 KiB files, POST /post answered by 'return 200'"
    echo "- ap13d: plugin-cfg.xml with two servers (CloneIDs be1, be2), Round Robin, ASDisableNagle=\"true\" (TCP_NODELAY on the" \
        "back-end connections, as Apache's mod_proxy and HAProxy set it); the \"Nagle on\" row keeps the default \"false\""
    echo "- affinity cookie: \`$COOKIE\` (ap13d: CloneID; nginx: map on the cookie; HAProxy: use-server; Apache: stickysession with stickysessionsep=:)"
    echo "- versions: $(haproxy -v 2>/dev/null | head -1 | cut -d' ' -f1-3), $(apache2 -v 2>/dev/null | head -1 | sed 's/Server version: //'), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)"
    echo
    table
    if [ -s "$NOTES" ]; then
        echo
        echo "Notes:"
        echo
        cat "$NOTES"
    fi
} >"$RESULTS"

echo
cat "$RESULTS"

# --- micro-benchmarks -------------------------------------------------------

if [ "$MICRO" = 1 ]; then
    {
        echo
        echo "## Micro-benchmarks (Google Benchmark, --benchmark_min_time=$MICRO_MIN_TIME)"
        for program in "$BUILD_DIR"/bin/bench_*; do
            [ -x "$program" ] || continue
            echo
            echo "### $(basename "$program")"
            echo
            echo '```'
            timeout 300 "$program" --benchmark_min_time="$MICRO_MIN_TIME" 2>&1 || echo "($(basename "$program") failed: $?)"
            echo '```'
        done
    } >"$TMP/micro.md"
    cat "$TMP/micro.md" >>"$RESULTS"
    cat "$TMP/micro.md"
fi

log "results written to ${RESULTS#"$ROOT"/}"
