#!/bin/bash
# Side-by-side benchmark: the same wrk load against the back end itself and
# against each front end in turn (ap13d with our module, nginx, HAProxy,
# Apache 2.4 with mod_proxy_balancer), every front end given the same worker
# budget, the same CPUs and the same balanced pair of one nginx back end.
# Per front end, load and connection count it records req/s, p50 and p99,
# wrk's socket errors and time-outs and the non-2xx answers, the front end's
# CPU time per request and its memory; then 1 and 1000 routes, the memory
# of idle keep-alive connections, and system calls and context switches per
# request; GET 1 KiB with HTTPS between the front end and the back end
# (ap13d, nginx, HAProxy); an ESI page of 10 cached fragments through ap13d
# and Varnish; ap13d with and without the state its processes share
# (SharedState).  Prints the tables and writes them, with the
# micro-benchmarks' output, to bench/results/latest.md.  About 20 minutes
# with the defaults.
#
# Everything listens on 127.0.0.1 only, every run is bounded in time, and
# every process started here is stopped on exit, failure or interrupt.
#
# Knobs (environment):
#   BENCH_DURATION       measured run per load and front end (default 10s)
#   BENCH_WARMUP         warm-up run before each measured run (default 2s)
#   BENCH_LOADS          subset of "get1k get64k post100k cookie1k" (default all)
#   BENCH_CONNECTIONS_LIST  wrk connections each load runs at (default "64 256";
#                        BENCH_CONNECTIONS, if set, is the default instead)
#   BENCH_HIGH_CONNECTIONS  one more connection count (default 1024; 0 skips) ...
#   BENCH_HIGH_LOADS     ... for these of BENCH_LOADS only (default get1k)
#   BENCH_THREADS        wrk threads (default 4)
#   BENCH_WRK_TIMEOUT    wrk's per-request time-out, counted as "timeouts" (default 5s)
#   BENCH_WORKERS        worker budget W of every front end (default 4)
#   BENCH_BACKEND_WORKERS  nginx back-end workers (default W+2)
#   BENCH_PIN            1: pin front end, back end and wrk to disjoint CPUs
#                        when there are enough of them (default 1)
#   BENCH_FRONTENDS      subset, e.g. "direct ap13d nginx" (default all;
#                        ap13d-nagle is ap13d with the configuration's default
#                        ASDisableNagle="false")
#   BENCH_NAGLE_LOADS    the loads ap13d-nagle runs (default "get1k post100k"),
#                        at BENCH_CONNECTIONS_LIST
#   BENCH_MAIN_ROUNDS    rounds of the loads through ap13d, nginx and HAProxy
#                        (those of them in BENCH_FRONTENDS): the first with
#                        every front end, the others with these three, in an
#                        order that alternates from round to round; each row
#                        of the table is the round with the median req/s
#                        (default 3)
#   BENCH_ROUTES         route counts compared with GET 1 KiB at the first
#                        connection count (default "1 1000"; empty skips)
#   BENCH_ROUTE_FRONTENDS  of BENCH_FRONTENDS (default "ap13d nginx haproxy")
#   BENCH_ROUTE_ROUNDS   rounds of the routes row, each measuring every route
#                        count, in an order that alternates from round to
#                        round; the table shows each count's median (default 3)
#   BENCH_IDLE           idle keep-alive connections whose memory is measured
#                        (default 1000; 0 skips), in the run with the most
#                        connections, so that every front end is sized for them
#   BENCH_IDLE_TIMEOUT   seconds to wait for their answers (default 30)
#   BENCH_PERF           1: system calls and context switches per request with
#                        perf stat, or strace -c -f where perf cannot count
#                        them, skipped with a note where neither works;
#                        0 skips (default 1)
#   BENCH_PERF_TOOL      perf or strace: only that one
#   BENCH_PERF_SECONDS   the counted GET 1 KiB run (default 5)
#   BENCH_HTTPS          0 skips the row of GET 1 KiB with HTTPS to the back end,
#                        browser side plain HTTP, through those of ap13d, nginx
#                        and HAProxy in BENCH_FRONTENDS (default 1)
#   BENCH_HTTPS_CONNECTIONS  its connection counts (default: GET 1 KiB's)
#   BENCH_ESI            0 skips the ESI row: a page of 10 cached fragments
#                        through ap13d (when in BENCH_FRONTENDS) and Varnish
#                        (default 1)
#   BENCH_ESI_CONNECTIONS  its connection counts (default BENCH_CONNECTIONS_LIST)
#   BENCH_SHARED         0 skips the shared-state row: ap13d with SharedState="true"
#                        and "false", GET 1 KiB, in rounds that alternate which
#                        goes first; prints req/s shared ÷ not shared (default 1;
#                        needs ap13d in BENCH_FRONTENDS)
#   BENCH_SHARED_ROUNDS  its rounds, each measuring both (default 3)
#   BENCH_SHARED_CONNECTIONS  its connection count (default 64)
#   BENCH_MICRO          0 skips the Google Benchmark programs (default 1)
#   BENCH_MICRO_MIN_TIME --benchmark_min_time in seconds (default 0.2)
#   BENCH_SKIP_BUILD     1 skips `make build` (default 0)
#   BENCH_BUILD_DIR      the build whose ap13d and module are measured
#                        (default build/; given, nothing is built)
#   BENCH_KEEP           1 keeps the temporary directory (configs, logs, wrk output)
#   BENCH_RESULTS        the results file (default bench/results/latest.md), so that
#                        a run of a few rows leaves the full run's file alone
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_DIR=$ROOT/bench
CONF_DIR=$BENCH_DIR/conf
RESULTS_DIR=$BENCH_DIR/results
RESULTS=${BENCH_RESULTS:-$RESULTS_DIR/latest.md}

# shellcheck source=lib/processes.sh
. "$BENCH_DIR/lib/processes.sh"
# shellcheck source=lib/render.sh
. "$BENCH_DIR/lib/render.sh"
# shellcheck source=lib/measure.sh
. "$BENCH_DIR/lib/measure.sh"
# shellcheck source=lib/report.sh
. "$BENCH_DIR/lib/report.sh"
# shellcheck source=lib/https-row.sh
. "$BENCH_DIR/lib/https-row.sh"
# shellcheck source=lib/esi-row.sh
. "$BENCH_DIR/lib/esi-row.sh"
# shellcheck source=lib/shared-row.sh
. "$BENCH_DIR/lib/shared-row.sh"

DURATION=${BENCH_DURATION:-10s}
WARMUP=${BENCH_WARMUP:-2s}
LOADS=${BENCH_LOADS:-get1k get64k post100k cookie1k}
CONNECTIONS_LIST=${BENCH_CONNECTIONS_LIST:-${BENCH_CONNECTIONS:-64 256}}
HIGH_CONNECTIONS=${BENCH_HIGH_CONNECTIONS:-1024}
HIGH_LOADS=${BENCH_HIGH_LOADS:-get1k}
THREADS=${BENCH_THREADS:-4}
WRK_TIMEOUT=${BENCH_WRK_TIMEOUT:-5s}
WORKERS=${BENCH_WORKERS:-4}
BACKEND_WORKERS=${BENCH_BACKEND_WORKERS:-$((WORKERS + 2))}
PIN=${BENCH_PIN:-1}
FRONTENDS=${BENCH_FRONTENDS:-direct ap13d ap13d-nagle nginx haproxy apache apache24}
NAGLE_LOADS=${BENCH_NAGLE_LOADS:-get1k post100k}
ROUTES=${BENCH_ROUTES-1 1000}
ROUTE_ROUNDS=${BENCH_ROUTE_ROUNDS:-3}
MAIN_ROUNDS=${BENCH_MAIN_ROUNDS:-3}
IDLE=${BENCH_IDLE:-1000}
IDLE_TIMEOUT=${BENCH_IDLE_TIMEOUT:-30}
PERF=${BENCH_PERF:-1}
PERF_SECONDS=${BENCH_PERF_SECONDS:-5}
HTTPS=${BENCH_HTTPS:-1}
ESI=${BENCH_ESI:-1}
SHARED=${BENCH_SHARED:-1}
SHARED_ROUNDS=${BENCH_SHARED_ROUNDS:-3}
SHARED_CONNECTIONS=${BENCH_SHARED_CONNECTIONS:-64}
MICRO=${BENCH_MICRO:-1}
MICRO_MIN_TIME=${BENCH_MICRO_MIN_TIME:-0.2}

COOKIE="JSESSIONID=0000abc:be2"
# The routes' requests: longer than the literal prefix of every rule that
# does not match, so that no rule is passed over by its length alone.
ROUTE_PATH=/shop/catalog/1k

# ap13d's settings, all here: how many processes, and how many requests or
# connections each serves at once, for a run of CONNECTIONS connections.
# Today a worker thread keeps the connection it serves, so W children share
# the connections; AP13D_EXTRA holds any further directives, one a line.
ap13d_settings() {
    local connections=$1
    AP13D_START_SERVERS=$WORKERS
    AP13D_THREADS_PER_CHILD=$(((connections + WORKERS - 1) / WORKERS))
    AP13D_EXTRA=""
    AP13D_DESCRIPTION="StartServers $AP13D_START_SERVERS x ThreadsPerChild $AP13D_THREADS_PER_CHILD"
}

# Apache's event MPM: each child has threads for all connections, since
# connections do not spread evenly over the children and a child whose
# threads are all busy closes its kept-alive connections.
apache_settings() {
    local connections=$1
    APACHE_THREADS=$connections
    APACHE_MAX_WORKERS=$((WORKERS * connections))
}

# --- the plan -------------------------------------------------------------------

in_list() { case " $2 " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

# every connection count, ascending
all_connections() { tr ' ' '\n' <<<"$CONNECTIONS_LIST $HIGH_CONNECTIONS" | grep -v '^0*$' | sort -nu | tr '\n' ' '; }

# the loads a front end runs at a connection count
frontend_loads() {
    local name=$1 conns=$2 load out=""
    for load in $LOADS; do
        if [ "$name" = ap13d-nagle ]; then
            if in_list "$load" "$NAGLE_LOADS" && in_list "$conns" "$CONNECTIONS_LIST"; then out="$out $load"; fi
        elif in_list "$conns" "$CONNECTIONS_LIST" || { [ "$conns" = "$HIGH_CONNECTIONS" ] && in_list "$load" "$HIGH_LOADS"; }; then
            out="$out $load"
        fi
    done
    echo "$out"
}

# the connection counts a front end runs at, ascending
frontend_connections() {
    local name=$1 conns out=""
    for conns in $(all_connections); do
        [ -z "$(frontend_loads "$name" "$conns")" ] || out="$out $conns"
    done
    echo "$out"
}

# "load:connections" keys of the main table, in table order
table_keys() {
    local load conns out=""
    for load in $LOADS; do
        for conns in $(all_connections); do
            if in_list "$conns" "$CONNECTIONS_LIST" || in_list "$load" "$HIGH_LOADS"; then out="$out $load:$conns"; fi
        done
    done
    echo "$out"
}

# --- the knobs, checked before anything starts ---------------------------------

whole_numbers() {
    local knob=$1 value
    shift
    for value in "$@"; do
        case $value in '' | *[!0-9]*) die "$knob: '$value' is not a whole number" ;; esac
    done
}
durations() {
    local knob=$1 value
    shift
    for value in "$@"; do
        [[ $value =~ ^[1-9][0-9]*(s|m)?$ ]] || die "$knob: '$value' is not a duration such as 10s or 1m"
    done
}
known() {
    local knob=$1 allowed=$2 value
    shift 2
    for value in "$@"; do in_list "$value" "$allowed" || die "$knob: '$value' is not one of: $allowed"; done
}
# shellcheck disable=SC2086 # the lists are meant to be split into words
{
    durations BENCH_DURATION "$DURATION"
    durations BENCH_WARMUP "$WARMUP"
    whole_numbers BENCH_CONNECTIONS_LIST $CONNECTIONS_LIST
    [ -n "${CONNECTIONS_LIST// /}" ] || die "BENCH_CONNECTIONS_LIST is empty"
    whole_numbers BENCH_HIGH_CONNECTIONS "$HIGH_CONNECTIONS"
    whole_numbers BENCH_ROUTES $ROUTES
    whole_numbers BENCH_ROUTE_ROUNDS "$ROUTE_ROUNDS"
    whole_numbers BENCH_IDLE "$IDLE"
    whole_numbers "BENCH_THREADS, BENCH_WORKERS, BENCH_BACKEND_WORKERS, BENCH_IDLE_TIMEOUT or BENCH_PERF_SECONDS" \
        "$THREADS" "$WORKERS" "$BACKEND_WORKERS" "$IDLE_TIMEOUT" "$PERF_SECONDS"
    known BENCH_LOADS "get1k get64k post100k cookie1k" $LOADS
    known BENCH_HIGH_LOADS "get1k get64k post100k cookie1k" $HIGH_LOADS
    known BENCH_NAGLE_LOADS "get1k get64k post100k cookie1k" $NAGLE_LOADS
    known BENCH_FRONTENDS "direct ap13d ap13d-nagle nginx haproxy apache apache24" $FRONTENDS
    known BENCH_PERF_TOOL "perf strace" ${BENCH_PERF_TOOL:-}
    known "BENCH_HTTPS, BENCH_ESI or BENCH_SHARED" "0 1" "$HTTPS" "$ESI" "$SHARED"
    whole_numbers "BENCH_SHARED_ROUNDS or BENCH_SHARED_CONNECTIONS" "$SHARED_ROUNDS" "$SHARED_CONNECTIONS"
    whole_numbers BENCH_HTTPS_CONNECTIONS ${BENCH_HTTPS_CONNECTIONS:-1}
    whole_numbers BENCH_ESI_CONNECTIONS ${BENCH_ESI_CONNECTIONS:-1}
}
for value in $CONNECTIONS_LIST $ROUTES $THREADS $WORKERS $BACKEND_WORKERS $PERF_SECONDS $SHARED_ROUNDS $SHARED_CONNECTIONS $MAIN_ROUNDS; do
    [ "$value" -gt 0 ] || die "connection, route, thread, worker, round counts and BENCH_PERF_SECONDS must be at least 1"
done

ROUTE_FRONTENDS=""
for name in ${BENCH_ROUTE_FRONTENDS:-ap13d nginx haproxy}; do
    case $name in ap13d | nginx | haproxy) ;; *) die "BENCH_ROUTE_FRONTENDS: $name has no generated routes" ;; esac
    in_list "$name" "$FRONTENDS" && ROUTE_FRONTENDS="$ROUTE_FRONTENDS $name"
done
# The front ends of the main rows' later rounds: those that every row compares.
ROUND_FRONTENDS=""
for name in ap13d nginx haproxy; do
    in_list "$name" "$FRONTENDS" && ROUND_FRONTENDS="$ROUND_FRONTENDS $name"
done
ROUND_FRONTENDS=${ROUND_FRONTENDS# }
FIRST_CONNECTIONS=${CONNECTIONS_LIST%% *}
PERF_CONNECTIONS=$FIRST_CONNECTIONS
MOST_CONNECTIONS=$(table_keys | tr ' ' '\n' | grep . | cut -d: -f2 | sort -n | tail -1)
[ -n "$MOST_CONNECTIONS" ] || die "nothing to run: BENCH_LOADS=\"$LOADS\", BENCH_CONNECTIONS_LIST=\"$CONNECTIONS_LIST\""

# The HTTPS row runs at GET 1 KiB's connection counts, the ESI row at the
# main list's; each through the front ends it compares.
ascending() { tr ' ' '\n' <<<"$*" | grep -v '^0*$' | sort -nu | tr '\n' ' '; }
HTTPS_CONNECTIONS=$(ascending "${BENCH_HTTPS_CONNECTIONS:-$CONNECTIONS_LIST $(in_list get1k "$HIGH_LOADS" && echo "$HIGH_CONNECTIONS")}")
ESI_CONNECTIONS=$(ascending "${BENCH_ESI_CONNECTIONS:-$CONNECTIONS_LIST}")
HTTPS_FRONTENDS="" ESI_FRONTENDS="" HTTPS_SKIPPED="" ESI_SKIPPED=""
if [ "$HTTPS" = 1 ]; then
    for name in ap13d nginx haproxy; do in_list "$name" "$FRONTENDS" && HTTPS_FRONTENDS="$HTTPS_FRONTENDS $name"; done
    [ -n "$HTTPS_FRONTENDS" ] || HTTPS_SKIPPED="none of ap13d, nginx, HAProxy is in BENCH_FRONTENDS"
    [ -n "${HTTPS_CONNECTIONS// /}" ] || HTTPS_FRONTENDS="" HTTPS_SKIPPED="BENCH_HTTPS_CONNECTIONS is empty"
else
    HTTPS_SKIPPED="BENCH_HTTPS=0"
fi
if [ "$ESI" = 1 ]; then
    if in_list ap13d "$FRONTENDS"; then ESI_FRONTENDS="ap13d varnish"; else ESI_SKIPPED="ap13d is not in BENCH_FRONTENDS"; fi
    [ -n "${ESI_CONNECTIONS// /}" ] || ESI_FRONTENDS="" ESI_SKIPPED="BENCH_ESI_CONNECTIONS is empty"
else
    ESI_SKIPPED="BENCH_ESI=0"
fi
SHARED_SKIPPED=""
if [ "$SHARED" != 1 ]; then
    SHARED_SKIPPED="BENCH_SHARED=0"
elif ! in_list ap13d "$FRONTENDS"; then
    SHARED_SKIPPED="ap13d is not in BENCH_FRONTENDS"
else
    [ "$SHARED_CONNECTIONS" -le "$MOST_CONNECTIONS" ] || MOST_CONNECTIONS=$SHARED_CONNECTIONS
fi
for value in $HTTPS_CONNECTIONS $ESI_CONNECTIONS; do
    [ "$value" -le "$MOST_CONNECTIONS" ] || MOST_CONNECTIONS=$value
done

# --- preparation ------------------------------------------------------------

install_traps
"$BENCH_DIR/install-deps.sh"
for tool in nginx haproxy apache2 wrk ss setsid curl python3 taskset timeout; do
    command -v "$tool" >/dev/null || die "$tool is missing"
done
BUILD_DIR=${BENCH_BUILD_DIR:-$ROOT/build}
if [ "${BENCH_SKIP_BUILD:-0}" != 1 ] && [ -z "${BENCH_BUILD_DIR:-}" ]; then make -C "$ROOT" build >&2; fi
AP13D=$BUILD_DIR/bin/ap13d
MODULE=$BUILD_DIR/lib/mod_app_server_http.so
if [ ! -x "$AP13D" ] || [ ! -f "$MODULE" ]; then die "$BUILD_DIR/bin/ap13d or $BUILD_DIR/lib/mod_app_server_http.so missing"; fi
MODULE24=$BUILD_DIR/lib/mod_app_server_http24.so
if in_list apache24 "$FRONTENDS" && [ ! -f "$MODULE24" ]; then
    log "$MODULE24 missing (apache2-dev not installed when it was built): no Apache 2.4 + plug-in rows"
    FRONTENDS=$(tr ' ' '\n' <<<"$FRONTENDS" | grep -vx apache24 | tr '\n' ' ')
fi

# wrk, the idle connections and the front end's two sides all hold sockets.
FD_NEEDED=$((4 * MOST_CONNECTIONS + IDLE + 1024))
FD_LIMIT=$(raise_fd_limit "$FD_NEEDED")
[ "$FD_LIMIT" = unlimited ] || [ "$FD_LIMIT" -ge "$FD_NEEDED" ] ||
    log "open files limited to $FD_LIMIT (wanted $FD_NEEDED): the largest runs may see errors"

TMP=$(mktemp -d /tmp/orvane-bench.XXXXXX)
chmod 755 "$TMP"
mkdir -p "$(dirname "$RESULTS")"

CORES=$(nproc)
FRONT_CPUS="" BACKEND_CPUS="" WRK_CPUS=""
if [ "$PIN" = 1 ] && [ $((WORKERS + BACKEND_WORKERS + THREADS)) -le "$CORES" ]; then
    FRONT_CPUS="0-$((WORKERS - 1))"
    BACKEND_CPUS="$WORKERS-$((WORKERS + BACKEND_WORKERS - 1))"
    WRK_CPUS="$((WORKERS + BACKEND_WORKERS))-$((CORES - 1))"
    CPU_LAYOUT="front end on CPUs $FRONT_CPUS, back end on $BACKEND_CPUS, wrk and the idle-connection helper on $WRK_CPUS"
else
    CPU_LAYOUT="not pinned ($CORES CPUs; pinning needs W + back-end workers + wrk threads = $((WORKERS + BACKEND_WORKERS + THREADS)))"
fi
log "CPU layout: $CPU_LAYOUT"

HIDDEN_TOOL=none
[ "$PERF" = 1 ] && HIDDEN_TOOL=$(hidden_costs_tool)

WWW=$TMP/www
mkdir -p "$WWW${ROUTE_PATH%/*}"
head -c 1024 /dev/zero | tr '\0' 'a' >"$WWW/1k"
head -c 65536 /dev/zero | tr '\0' 'b' >"$WWW/64k"
cp "$WWW/1k" "$WWW$ROUTE_PATH"
chmod -R a+rX "$WWW"

free_port BACKEND_PORT1
free_port BACKEND_PORT2
BE=$TMP/backend
mkdir -p "$BE"
render "$CONF_DIR/backend-nginx.conf.in" "$BE/nginx.conf" DIR="$BE" WWW="$WWW" \
    BACKEND_WORKERS="$BACKEND_WORKERS" BACKEND_PORT1="$BACKEND_PORT1" BACKEND_PORT2="$BACKEND_PORT2"
start "back end nginx" "$BACKEND_CPUS" "$BE/stdout.log" nginx -p "$BE" -e "$BE/error.log" -c "$BE/nginx.conf"
BACKEND_PID=$LAST_PID
wait_listening "$BACKEND_PORT1" "$BACKEND_PID" "$BE/stdout.log"
wait_listening "$BACKEND_PORT2" "$BACKEND_PID" "$BE/stdout.log"

NOTES=$TMP/notes
: >"$NOTES"
note() { echo "- $*" >>"$NOTES"; }

# --- the back end of the HTTPS and ESI rows --------------------------------------

# skip_row HTTPS|ESI REASON : the whole row is not run, and says why
skip_row() {
    log "$1 row skipped: $2"
    if [ "$1" = HTTPS ]; then HTTPS_FRONTENDS="" HTTPS_SKIPPED=$2; else ESI_FRONTENDS="" ESI_SKIPPED=$2; fi
}
# drop_peer HTTPS|ESI NAME REASON : the row is run without that front end
drop_peer() {
    log "$1 row: $(frontend_label "$2") left out: $3"
    note "$1 row: $(frontend_label "$2") left out: $3"
    if [ "$1" = HTTPS ]; then
        HTTPS_FRONTENDS=$(tr ' ' '\n' <<<"$HTTPS_FRONTENDS" | grep -vx "$2" | tr '\n' ' ')
    else
        ESI_FRONTENDS=$(tr ' ' '\n' <<<"$ESI_FRONTENDS" | grep -vx "$2" | tr '\n' ' ')
    fi
}

KSTCMD=$BUILD_DIR/bin/kstcmd
PKI=$TMP/pki
if [ -n "$HTTPS_FRONTENDS" ]; then
    if ! command -v openssl >/dev/null; then
        skip_row HTTPS "openssl is missing (package openssl)"
    elif ! nginx -V 2>&1 | grep -q -- --with-http_ssl_module; then
        skip_row HTTPS "this nginx, the back end, has no TLS (http_ssl_module)"
    elif in_list ap13d "$HTTPS_FRONTENDS" && [ ! -x "$KSTCMD" ]; then
        skip_row HTTPS "$KSTCMD is missing"
    elif in_list ap13d "$HTTPS_FRONTENDS" && [ ! -f "$BUILD_DIR/kst8/kst8_64/lib64/libkst8ssl_64.so" ]; then
        skip_row HTTPS "the TLS kit is missing from $BUILD_DIR/kst8/kst8_64/lib64/"
    elif ! make_pki "$PKI"; then
        skip_row HTTPS "$PKI_ERROR"
    fi
fi
if in_list haproxy "$HTTPS_FRONTENDS" && ! haproxy -vv 2>/dev/null | grep -q 'USE_OPENSSL=1'; then
    drop_peer HTTPS haproxy "this HAProxy is built without OpenSSL"
fi
if in_list varnish "$ESI_FRONTENDS" && ! command -v varnishd >/dev/null; then
    drop_peer ESI varnish "varnishd is missing (package varnish); the row is measured through ap13d only"
fi

EXTRA_BE=$TMP/backend-extra
ESI_WWW=$TMP/esi-www
if [ -n "$HTTPS_FRONTENDS$ESI_FRONTENDS" ]; then
    mkdir -p "$EXTRA_BE"
    : >"$EXTRA_BE/tls-server.conf"
    : >"$EXTRA_BE/esi-server.conf"
    if [ -n "$HTTPS_FRONTENDS" ]; then
        free_port BACKEND_TLS_PORT1
        free_port BACKEND_TLS_PORT2
        render "$CONF_DIR/backend-tls-server.conf.in" "$EXTRA_BE/tls-server.conf" DIR="$EXTRA_BE" WWW="$WWW" PKI="$PKI" \
            BACKEND_TLS_PORT1="$BACKEND_TLS_PORT1" BACKEND_TLS_PORT2="$BACKEND_TLS_PORT2"
    fi
    if [ -n "$ESI_FRONTENDS" ]; then
        make_esi_site "$ESI_WWW"
        free_port BACKEND_ESI_PORT1
        free_port BACKEND_ESI_PORT2
        render "$CONF_DIR/backend-esi-server.conf.in" "$EXTRA_BE/esi-server.conf" DIR="$EXTRA_BE" ESI_WWW="$ESI_WWW" \
            BACKEND_ESI_PORT1="$BACKEND_ESI_PORT1" BACKEND_ESI_PORT2="$BACKEND_ESI_PORT2"
    fi
    render "$CONF_DIR/backend-extra-nginx.conf.in" "$EXTRA_BE/nginx.conf" DIR="$EXTRA_BE" \
        BACKEND_WORKERS="$BACKEND_WORKERS" TLS_SERVER="<$EXTRA_BE/tls-server.conf" ESI_SERVER="<$EXTRA_BE/esi-server.conf"
    start "back end nginx (TLS, ESI)" "$BACKEND_CPUS" "$EXTRA_BE/stdout.log" \
        nginx -p "$EXTRA_BE" -e "$EXTRA_BE/error.log" -c "$EXTRA_BE/nginx.conf"
    EXTRA_BACKEND_PID=$LAST_PID
    for port in ${BACKEND_TLS_PORT1:-} ${BACKEND_TLS_PORT2:-} ${BACKEND_ESI_PORT1:-} ${BACKEND_ESI_PORT2:-}; do
        wait_listening "$port" "$EXTRA_BACKEND_PID" "$EXTRA_BE/stdout.log"
    done
fi

# --- front ends -------------------------------------------------------------

# route_rules KIND ROUTES : a file of the ROUTES - 1 rules that never match
route_rules() {
    local kind=$1 routes=$2 file=$TMP/rules-$1-$2
    if [ ! -f "$file" ]; then
        "$BENCH_DIR/gen-routes.sh" "$kind" $((routes > 1 ? routes - 1 : 0)) >"$file" || {
            rm -f "$file"
            return 1
        }
    fi
    echo "$file"
}

# start_frontend NAME CONNECTIONS [ROUTES] ; sets FRONT_PORT, FRONT_PID and
# SERVER_SID (the session whose processes are measured: the back end's for
# direct), and FRONT_DIR
start_frontend() {
    local name=$1 connections=$2 routes=${3:-1} round=${4:-}
    FRONT_DIR=$TMP/$name-c$connections-r$routes${round:+-round$round}
    FRONT_PID=""
    if [ "$name" = direct ]; then
        FRONT_PORT=$BACKEND_PORT1 SERVER_SID=$BACKEND_PID FRONT_DIR=$BE
        return 0
    fi
    local dir=$FRONT_DIR
    free_port FRONT_PORT
    mkdir -p "$dir"
    local common=(DIR="$dir" PORT="$FRONT_PORT" WORKERS="$WORKERS" BACKEND_PORT1="$BACKEND_PORT1"
        BACKEND_PORT2="$BACKEND_PORT2")
    case $name in
        ap13d | ap13d-nagle)
            mkdir -p "$dir/htdocs"
            local nodelay=true
            [ "$name" = ap13d-nagle ] && nodelay=false
            ap13d_settings "$connections"
            printf '%s' "$AP13D_EXTRA" >"$dir/extra.conf"
            render "$CONF_DIR/plugin-cfg.xml.in" "$dir/plugin-cfg.xml" "${common[@]}" DISABLE_NAGLE=$nodelay \
                EXTRA_ROUTES="<$(route_rules plugin-cfg "$routes")"
            render "$CONF_DIR/ap13d.conf.in" "$dir/httpd.conf" "${common[@]}" MODULE="$MODULE" \
                START_SERVERS="$AP13D_START_SERVERS" THREADS_PER_CHILD="$AP13D_THREADS_PER_CHILD" \
                AP13D_EXTRA="<$dir/extra.conf"
            start ap13d "$FRONT_CPUS" "$dir/stdout.log" "$AP13D" -f "$dir/httpd.conf"
            ;;
        nginx)
            render "$CONF_DIR/front-nginx.conf.in" "$dir/nginx.conf" "${common[@]}" \
                EXTRA_LOCATIONS="<$(route_rules nginx "$routes")"
            start "nginx proxy" "$FRONT_CPUS" "$dir/stdout.log" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
            ;;
        haproxy)
            render "$CONF_DIR/haproxy.cfg.in" "$dir/haproxy.cfg" "${common[@]}" \
                EXTRA_RULES="<$(route_rules haproxy "$routes")"
            start haproxy "$FRONT_CPUS" "$dir/stdout.log" haproxy -db -f "$dir/haproxy.cfg"
            ;;
        apache | apache24)
            mkdir -p "$dir/run"
            local user_line="# User: the children keep this user" group_line="# Group: likewise"
            if [ "$(id -u)" = 0 ]; then
                # As root the children run as www-data and share the runtime
                # files (and the plug-in's log).
                user_line="User www-data" group_line="Group www-data"
                chown www-data:www-data "$dir/run"
                chmod 777 "$dir"
            fi
            apache_settings "$connections"
            local template=apache2.conf.in
            if [ "$name" = apache24 ]; then
                template=apache24-plugin.conf.in
                render "$CONF_DIR/plugin-cfg.xml.in" "$dir/plugin-cfg.xml" "${common[@]}" DISABLE_NAGLE=true \
                    EXTRA_ROUTES="<$(route_rules plugin-cfg "$routes")"
            fi
            render "$CONF_DIR/$template" "$dir/apache2.conf" "${common[@]}" MODULE="$MODULE24" \
                APACHE_THREADS="$APACHE_THREADS" MAX_WORKERS="$APACHE_MAX_WORKERS" \
                USER_LINE="$user_line" GROUP_LINE="$group_line"
            start "apache2" "$FRONT_CPUS" "$dir/stdout.log" apache2 -f "$dir/apache2.conf" -DFOREGROUND
            ;;
        *) die "unknown front end $name" ;;
    esac
    FRONT_PID=$LAST_PID SERVER_SID=$LAST_PID
    wait_listening "$FRONT_PORT" "$FRONT_PID" "$dir/stdout.log"
}

# expect NAME WHAT WANTED CURL-ARGS... : one request, a note when its answer differs
expect() {
    local name=$1 what=$2 wanted=$3 got
    shift 3
    got=$(curl -s -m 5 -o /dev/null "$@" || true)
    [ "$got" = "$wanted" ] || note "$(frontend_label "$name"): $what answered '$got'"
}

# The answers are checked once per front end and configuration before it is measured.
check_frontend() {
    local name=$1 url="http://127.0.0.1:$FRONT_PORT" size='%{http_code} %{size_download}' got
    expect "$name" "GET /1k" "200 1024" -w "$size" "$url/1k"
    expect "$name" "GET /64k" "200 65536" -w "$size" "$url/64k"
    expect "$name" "GET $ROUTE_PATH" "200 1024" -w "$size" "$url$ROUTE_PATH"
    expect "$name" "GET /1k with cookie" "200 1024" -w "$size" -H "Cookie: $COOKIE" "$url/1k"
    got=$(head -c 102400 /dev/zero | curl -s -m 5 -o /dev/null -w '%{http_code}' \
        -H 'Content-Type: application/octet-stream' --data-binary @- "$url/post" || true)
    [ "$got" = 200 ] || note "$(frontend_label "$name"): POST /post answered '$got'"
}

# Error lines of the front end's logs, once per configuration.
scan_logs() {
    local name=$1 f
    for f in "$FRONT_DIR"/error.log "$FRONT_DIR"/plugin.log; do
        if [ -s "$f" ] && grep -qiE 'error|crit|alert|emerg' "$f"; then
            note "$(frontend_label "$name") ($(basename "$FRONT_DIR")): $(grep -ciE 'error|crit|alert|emerg' "$f") error lines in $(basename "$f"), first: $(grep -iE -m1 'error|crit|alert|emerg' "$f" | cut -c1-200)"
        fi
    done
}

# --- runs -------------------------------------------------------------------

MAIN_TSV=$TMP/main.tsv ROUTES_TSV=$TMP/routes.tsv IDLE_TSV=$TMP/idle.tsv HIDDEN_TSV=$TMP/hidden.tsv
HTTPS_TSV=$TMP/https.tsv TLS_SEEN_TSV=$TMP/tls-seen.tsv ESI_TSV=$TMP/esi.tsv SHARED_TSV=$TMP/shared.tsv
: >"$HTTPS_TSV"
: >"$SHARED_TSV"
: >"$TLS_SEEN_TSV"
: >"$ESI_TSV"
: >"$MAIN_TSV"
: >"$ROUTES_TSV"
: >"$IDLE_TSV"
: >"$HIDDEN_TSV"

# run_load NAME LOAD CONNECTIONS : warm-up, measured run; sets ROW, the
# tab-separated fields from req/s on.  Runs in this shell, not in a $(...),
# so that an interrupt finds wrk among the processes to stop.
run_load() {
    local name=$1 load=$2 conns=$3 out=$FRONT_DIR/wrk-$2-c$3.txt
    run_wrk "$load" "$conns" "$WARMUP" "$out.warmup"
    [ -z "${AFTER_WARMUP:-}" ] || "$AFTER_WARMUP"
    measure "$load" "$conns" "$out"
    parse_wrk "$out"
    if [ -z "$RPS" ]; then
        note "$(frontend_label "$name"), $load, $conns connections: wrk gave no result: $(tr '\n' ' ' <"$out" | cut -c1-200)"
        RPS=0
    fi
    log "$(printf '%-9s %5s conns %-28s %9s req/s  p50 %s  p99 %s  err %s  t/o %s  non-2xx %s  %s us/req  RSS %s KiB' \
        "$load" "$conns" "$(frontend_label "$name")" "$RPS" "$P50" "$P99" "$ERRORS" "$TIMEOUTS" "$NON2XX" \
        "$CPU_US_PER_REQ" "$RSS_KIB")"
    ROW=$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s' "$RPS" "$P50" "$P99" "$ERRORS" "$TIMEOUTS" "$NON2XX" \
        "$CPU_US_PER_REQ" "${RSS_KIB:--}" "${REQUESTS:-0}")
}

run_idle() {
    local name=$1
    measure_idle "$IDLE" "$FRONT_DIR/idle.txt"
    log "$(printf '%-28s %s of %s idle connections answered, RSS %s -> %s KiB' "$(frontend_label "$name")" \
        "$IDLE_ANSWERED" "$IDLE" "$IDLE_BEFORE_KIB" "$IDLE_AFTER_KIB")"
    [ "$IDLE_ANSWERED" = "$IDLE" ] || note "$(frontend_label "$name"): $(head -1 "$FRONT_DIR/idle.txt") idle connections within ${IDLE_TIMEOUT}s"
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$IDLE" "$IDLE_ANSWERED" "$IDLE_BEFORE_KIB" "$IDLE_AFTER_KIB" >>"$IDLE_TSV"
}

run_hidden() {
    local name=$1 dir=$FRONT_DIR/hidden
    mkdir -p "$dir"
    measure_hidden "$HIDDEN_TOOL" "$dir"
    log "$(printf '%-28s %s: %s system calls, %s context switches, %s us task-clock per request' \
        "$(frontend_label "$name")" "$HIDDEN_TOOL" "$HC_SYSCALLS_PER_REQ" "$HC_CSW_PER_REQ" "$HC_CPU_US_PER_REQ")"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$HIDDEN_TOOL" "$HC_RPS" "$HC_SYSCALLS_PER_REQ" "$HC_CSW_PER_REQ" \
        "$HC_CPU_US_PER_REQ" >>"$HIDDEN_TSV"
}

# How long the plan takes, roughly: every run with its warm-up, plus the
# counted run and the idle connections of each front end.
planned_seconds() {
    local name conns runs=0 extras=0
    for name in $FRONTENDS; do
        for conns in $(frontend_connections "$name"); do
            runs=$((runs + $(wc -w <<<"$(frontend_loads "$name" "$conns")")))
        done
        [ "$name" = ap13d-nagle ] && continue
        [ "$HIDDEN_TOOL" = none ] || extras=$((extras + PERF_SECONDS + 2))
        [ "$IDLE" = 0 ] || extras=$((extras + 3))
    done
    for name in $ROUND_FRONTENDS; do
        for conns in $(frontend_connections "$name"); do
            runs=$((runs + (MAIN_ROUNDS - 1) * $(wc -w <<<"$(frontend_loads "$name" "$conns")")))
        done
    done
    runs=$((runs + $(wc -w <<<"$ROUTE_FRONTENDS") * $(wc -w <<<"$ROUTES") * ROUTE_ROUNDS))
    runs=$((runs + $(wc -w <<<"$HTTPS_FRONTENDS") * $(wc -w <<<"$HTTPS_CONNECTIONS")))
    runs=$((runs + $(wc -w <<<"$ESI_FRONTENDS") * $(wc -w <<<"$ESI_CONNECTIONS")))
    [ -n "$SHARED_SKIPPED" ] || runs=$((runs + 2 * SHARED_ROUNDS))
    echo $((runs * ($(seconds "$DURATION") + $(seconds "$WARMUP") + 1) + extras))
}
PLANNED=$(planned_seconds)
log "about $((PLANNED / 60)) min $((PLANNED % 60)) s of load; system calls counted with: $HIDDEN_TOOL"

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
STARTED_AT=$(date +%s)
for name in $FRONTENDS; do
    for conns in $(frontend_connections "$name"); do
        start_frontend "$name" "$conns"
        check_frontend "$name"
        if [ "$IDLE" != 0 ] && [ "$conns" = "$(frontend_connections "$name" | awk '{print $NF}')" ] &&
            [ "$name" != ap13d-nagle ]; then
            run_idle "$name"
        fi
        for load in $(frontend_loads "$name" "$conns"); do
            run_load "$name" "$load" "$conns"
            printf '%s\t%s\t%s\t%s\t1\n' "$load" "$conns" "$name" "$ROW" >>"$MAIN_TSV"
        done
        if [ "$HIDDEN_TOOL" != none ] && [ "$conns" = "$PERF_CONNECTIONS" ] && [ "$name" != ap13d-nagle ]; then
            run_hidden "$name"
        fi
        scan_logs "$name"
        [ -z "$FRONT_PID" ] || stop "$FRONT_PID"
    done
done

# The front ends compared in every row again, in an order that alternates
# from round to round, so that a change in the machine's load falls on all
# of them alike; the tables show each row's median round.
for round in $(seq 2 "$MAIN_ROUNDS"); do
    order=$ROUND_FRONTENDS
    [ $((round % 2)) = 0 ] && order=$(tr ' ' '\n' <<<"$ROUND_FRONTENDS" | tac | tr '\n' ' ')
    for name in $order; do
        for conns in $(frontend_connections "$name"); do
            start_frontend "$name" "$conns" 1 "$round"
            check_frontend "$name"
            for load in $(frontend_loads "$name" "$conns"); do
                run_load "$name" "$load" "$conns"
                printf '%s\t%s\t%s\t%s\t%s\n' "$load" "$conns" "$name" "$ROW" "$round" >>"$MAIN_TSV"
            done
            scan_logs "$name"
            stop "$FRONT_PID"
        done
    done
done

# In rounds that alternate the order of the route counts, so that a change
# in the machine's load falls on all of them alike.
for name in $ROUTE_FRONTENDS; do
    for round in $(seq 1 "$ROUTE_ROUNDS"); do
        order=$ROUTES
        [ $((round % 2)) = 0 ] && order=$(tr ' ' '\n' <<<"$ROUTES" | tac | tr '\n' ' ')
        for routes in $order; do
            start_frontend "$name" "$FIRST_CONNECTIONS" "$routes" "$round"
            check_frontend "$name"
            run_load "$name" route1k "$FIRST_CONNECTIONS"
            printf '%s\t%s\t%s\t%s\n' "$routes" "$name" "$ROW" "$round" >>"$ROUTES_TSV"
            scan_logs "$name"
            stop "$FRONT_PID"
        done
    done
done

# Each configuration is measured only when its first answer shows that it
# does what the row says: over TLS to the back end, or the page assembled.
for name in $HTTPS_FRONTENDS; do
    for conns in $HTTPS_CONNECTIONS; do
        start_https_frontend "$name" "$conns"
        if check_https_frontend "$name"; then
            log "$(frontend_label "$name"), HTTPS to the back end, $conns connections: the back end saw $HTTPS_CHECK"
            run_load "$name" https1k "$conns"
            printf '%s\t%s\t%s\t%s\n' https1k "$conns" "$name" "$ROW" >>"$HTTPS_TSV"
            printf '%s\t%s\t%s\t%s\n' "$name" "$conns" "$HTTPS_CHECK" "$(backend_tls_connections)" >>"$TLS_SEEN_TSV"
        else
            log "$(frontend_label "$name"), HTTPS to the back end, $conns connections: not measured: $HTTPS_CHECK"
            note "HTTPS row: $(frontend_label "$name") at $conns connections not measured: $HTTPS_CHECK"
        fi
        scan_logs "$name"
        stop "$FRONT_PID"
    done
done

for name in $ESI_FRONTENDS; do
    for conns in $ESI_CONNECTIONS; do
        start_esi_frontend "$name" "$conns"
        fetched_before=$(fragment_fetches)
        if check_esi_frontend "$name"; then
            log "$(frontend_label "$name"), ESI page, $conns connections: $ESI_CHECK"
            AFTER_WARMUP=count_warm_fetches
            run_load "$name" esi10 "$conns"
            AFTER_WARMUP=""
            printf '%s\t%s\t%s\t%s\t%s\n' "$conns" "$name" "$ROW" $((FETCHES_WARM - fetched_before)) \
                $(($(fragment_fetches) - FETCHES_WARM)) >>"$ESI_TSV"
        else
            log "$(frontend_label "$name"), ESI page, $conns connections: not measured: $ESI_CHECK"
            note "ESI row: $(frontend_label "$name") at $conns connections not measured: $ESI_CHECK"
        fi
        scan_logs "$name"
        stop "$FRONT_PID"
    done
done
[ -n "$SHARED_SKIPPED" ] || run_shared_row
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
ELAPSED=$(($(date +%s) - STARTED_AT))

# --- results ------------------------------------------------------------------

{
    echo "# Benchmark results"
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); the runs took $((ELAPSED / 60)) min $((ELAPSED % 60)) s"
    echo "- machine: $CORES cores ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), load average $LOAD_START at start, $LOAD_END at end"
    echo "- CPU layout: $CPU_LAYOUT"
    echo "- wrk: up to $THREADS threads, keep-alive, $DURATION per run after a $WARMUP warm-up, time-out $WRK_TIMEOUT;" \
        "connections $CONNECTIONS_LIST$([ "$HIGH_CONNECTIONS" = 0 ] || echo " (and $HIGH_CONNECTIONS for $HIGH_LOADS)"); open files limit $FD_LIMIT"
    ap13d_sizes=""
    for conns in $(all_connections); do
        ap13d_settings "$conns"
        ap13d_sizes="$ap13d_sizes; $AP13D_DESCRIPTION at $conns connections"
    done
    echo "- worker budget W=$WORKERS per front end, each started afresh for each connection count: nginx worker_processes $WORKERS;" \
        "HAProxy nbthread $WORKERS; Apache event StartServers=ServerLimit=$WORKERS x ThreadsPerChild = connections" \
        "(a child whose threads are all busy closes its kept-alive connections); ap13d: ${ap13d_sizes#; }"
    echo "- back end: nginx $(nginx -v 2>&1 | sed 's|.*/||'), $BACKEND_WORKERS workers, two loopback ports (the two members)," \
        "static 1 KiB / 64 KiB files, POST /post answered by 'return 200'"
    echo "- ap13d: plugin-cfg.xml with two servers (CloneIDs be1, be2), Round Robin, ASDisableNagle=\"true\" (TCP_NODELAY on the" \
        "back-end connections, as Apache's mod_proxy and HAProxy set it); the \"Nagle on\" rows keep the default \"false\""
    echo "- affinity cookie: \`$COOKIE\` (ap13d: CloneID; nginx: map on the cookie; HAProxy: use-server; Apache: stickysession with stickysessionsep=:)"
    echo "- CPU µs/req: user + system time of all the front end's processes (of the back end for \"direct\") during the" \
        "measured run, from /proc/PID/stat, divided by wrk's requests; RSS: the sum over those processes nine tenths" \
        "into the run (pages shared by several processes count once for each)"
    echo "- best: the better of nginx and HAProxy in that row's load and connections (higher req/s; lower p99, CPU, memory);" \
        "ours: ap13d + mod_app_server_http"
    echo "- versions: $(haproxy -v 2>/dev/null | head -1 | cut -d' ' -f1-3), $(apache2 -v 2>/dev/null | head -1 | sed 's/Server version: //'), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)"
    echo
    echo "## Loads"
    echo
    if [ "$MAIN_ROUNDS" -gt 1 ] && [ -n "$ROUND_FRONTENDS" ]; then
        echo "$MAIN_ROUNDS rounds of $(for name in $ROUND_FRONTENDS; do printf '%s, ' "$(frontend_label "$name")"; done | sed 's/, $//'):" \
            "the first with every front end in the order of the table, then these again, in the reverse order in even" \
            "rounds; each of their rows is the round with the median req/s (each round's ratio below)."
        echo
    fi
    main_table "$MAIN_TSV" "$(table_keys)"
    if in_list ap13d "$FRONTENDS"; then
        echo
        echo "## Ours / best of nginx, HAProxy"
        echo
        summary_table "$MAIN_TSV" "$(table_keys)"
        if [ "$MAIN_ROUNDS" -gt 1 ] && in_list ap13d "$ROUND_FRONTENDS"; then
            echo
            rounds_table "$MAIN_TSV" "$(table_keys)"
        fi
    fi
    if [ -s "$ROUTES_TSV" ]; then
        echo
        echo "## Routes"
        echo
        echo "GET $ROUTE_PATH at $FIRST_CONNECTIONS connections. N routes: N - 1 rules for context roots /ctxNNNN/ that" \
            "never match, and the catch-all one that does, looked at last (ap13d: UriGroup + Route pairs, visited from" \
            "the last in the file; nginx: prefix locations; HAProxy: use_backend ... if { path_beg } lines before the default)." \
            "$ROUTE_ROUNDS round(s), the route counts in turn in an order that alternates from round to round; each row is" \
            "the count's run with the median req/s."
        echo
        routes_table "$ROUTES_TSV"
    fi
    echo
    echo "## HTTPS to the back end"
    echo
    if [ -s "$HTTPS_TSV" ]; then
        echo "GET /1k (1 KiB), the browser side plain HTTP, each front end to the same two members over TLS: a second" \
            "nginx back end (same workers and CPUs as the first) with TLS listeners, its certificate (EC P-256, for" \
            "localhost and 127.0.0.1) signed by a CA the benchmark makes with openssl, verified by every front end." \
            "ap13d: Protocol=\"https\" transports, a kstcmd key database trusting that CA, its password in a stash file," \
            "PluginInstallRoot the build directory; nginx: proxy_pass https:// to an upstream keepalive pool," \
            "proxy_ssl_session_reuse on, proxy_ssl_verify on, TLS 1.2 and 1.3 offered (1.22 offers 1.2 at most by default);" \
            "HAProxy: server ... ssl verify required ca-file, http-reuse safe, tune.pool-low/high-fd-ratio 60/75 (with the" \
            "defaults it closes server connections rather than keep them idle once 1024 browsers and their server connections" \
            "are open, and then makes a TLS handshake per request)." \
            "Each configuration is measured only after its first request, marked with a header, was logged by the back" \
            "end on a TLS listener."
        echo
        main_table "$HTTPS_TSV" "$(for conns in $HTTPS_CONNECTIONS; do echo "https1k:$conns"; done)"
        if in_list ap13d "$HTTPS_FRONTENDS"; then
            echo
            summary_table "$HTTPS_TSV" "$(for conns in $HTTPS_CONNECTIONS; do echo "https1k:$conns"; done)"
        fi
        echo
        echo "What the back end saw of each front end's first request, and the TLS connections to it still open after the run:"
        echo
        echo "| front end | conns | TLS as the back end saw it | TLS connections open after the run |"
        echo "|---|---:|---|---:|"
        while IFS=$'\t' read -r name conns seen open; do
            echo "| $(frontend_label "$name") | $conns | $seen | $open |"
        done <"$TLS_SEEN_TSV"
    elif [ -n "$HTTPS_SKIPPED" ]; then
        echo "Skipped: $HTTPS_SKIPPED."
    else
        echo "Nothing measured: no configuration passed its check (see the notes)."
    fi
    echo
    echo "## ESI"
    echo
    if [ -s "$ESI_TSV" ]; then
        echo "GET $ESI_PATH: a template of $ESI_FRAGMENTS \`<esi:include src=\"/esi/frag/N\"/>\` served by a second nginx" \
            "back end with \`Surrogate-Control: content=\"ESI/1.0\"\` and fetched at every request; the fragments (about" \
            "100 bytes each) with \`Surrogate-Control: max-age=3600, cacheid=\"URL\"\`, kept by the surrogate; the assembled" \
            "page $(wc -c <"$ESI_WWW/assembled") bytes. ap13d: the plain rows' plugin-cfg.xml, ESI on (the default);" \
            "Varnish: \`varnishd -j none -s malloc,64m\`, its default threads, pinned like the other front ends, the page" \
            "passed (return (pass)) and assembled with beresp.do_esi, the fragments cached for 3600 s (varnish-esi.vcl.in)." \
            "Each configuration is measured only after one page came back with every fragment's text and no ESI markup;" \
            "\"fragments fetched\" counts the back end's answers for fragments during that check and the warm-up (each" \
            "ap13d process has its own cache, and requests that miss at once all fetch), then during the measured run."
        echo
        esi_table "$ESI_TSV"
    elif [ -n "$ESI_SKIPPED" ]; then
        echo "Skipped: $ESI_SKIPPED."
    else
        echo "Nothing measured: no configuration passed its check (see the notes)."
    fi
    echo
    echo "## Shared state"
    echo
    if [ -s "$SHARED_TSV" ]; then
        echo "GET /1k at $SHARED_CONNECTIONS connections through ap13d with the plain rows' plugin-cfg.xml (and" \
            "StatusPath=\"$SHARED_STATUS\", which showed orvane_shared_state 1 or 0 before each run), once with" \
            "SharedState=\"true\" (the default: mark-downs, connection counts and every server's figures in one segment" \
            "all $WORKERS children share) and once with \"false\" (each child its own), each started afresh; $SHARED_ROUNDS" \
            "rounds, odd ones shared first, even ones not shared first."
        echo
        shared_table "$SHARED_TSV"
    elif [ -n "$SHARED_SKIPPED" ]; then
        echo "Skipped: $SHARED_SKIPPED."
    else
        echo "Nothing measured: no configuration passed its check (see the notes)."
    fi
    if [ -s "$IDLE_TSV" ]; then
        echo
        echo "## Idle keep-alive connections"
        echo
        echo "$IDLE connections opened at once, one GET /1k on each, then left open (bench/idle-conns.py), in the" \
            "configuration for $MOST_CONNECTIONS connections; the front end's RSS growth divided by the connections answered."
        echo
        idle_table "$IDLE_TSV"
    fi
    echo
    echo "## Hidden costs"
    echo
    if [ -s "$HIDDEN_TSV" ]; then
        echo "GET 1 KiB at $PERF_CONNECTIONS connections for ${PERF_SECONDS}s while counting the front end's processes" \
            "(perf stat -e task-clock,context-switches,raw_syscalls:sys_enter -p, or strace -c -f with context" \
            "switches from /proc), divided by wrk's requests. Counting slows the front end: compare these rows with each other only."
        if grep -q $'\tstrace\t' "$HIDDEN_TSV"; then
            echo "strace stops every thread at every call: its context switches include those stops."
        fi
        echo
        hidden_table "$HIDDEN_TSV"
    elif [ "$PERF" = 1 ]; then
        echo "Skipped: neither perf stat (raw_syscalls:sys_enter) nor strace -c works for this user here."
    else
        echo "Skipped (BENCH_PERF=0)."
    fi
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
