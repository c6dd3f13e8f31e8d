# shellcheck shell=bash
# Sourced by run-bench.sh: what a server costs while wrk loads it.  A server
# is the session started for it (stop_group's unit): all its processes,
# whatever user they run as.
#
# Its variables are shared with run-bench.sh, which sources it.
# shellcheck disable=SC2034,SC2153

CLK_TCK=$(getconf CLK_TCK)
PAGE_KIB=$(($(getconf PAGESIZE) / 1024))

# session_pids SID : the processes of the session, one a line.
session_pids() {
    local sid=$1 file line rest
    local fields
    for file in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$file" || continue
        rest=${line##*) }
        read -ra fields <<<"$rest"
        [ "${fields[3]}" = "$sid" ] && echo "${file//[!0-9]/}"
    done
    return 0
}

# session_usage SID : "TICKS RSS_KIB PROCESSES", TICKS being the CPU time
# (user + system) of the session's processes and of their children that
# have ended, in clock ticks.
session_usage() {
    local sid=$1 pid line rest ticks=0 rss=0 count=0
    local fields
    for pid in $(session_pids "$sid"); do
        read -r line 2>/dev/null <"/proc/$pid/stat" || continue
        rest=${line##*) }
        read -ra fields <<<"$rest"
        ticks=$((ticks + fields[11] + fields[12] + fields[13] + fields[14]))
        rss=$((rss + fields[21] * PAGE_KIB))
        count=$((count + 1))
    done
    echo "$ticks $rss $count"
}

# session_context_switches SID : voluntary + involuntary, all threads.
session_context_switches() {
    local sid=$1 pid total=0 n
    for pid in $(session_pids "$sid"); do
        n=$(cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print s + 0}')
        total=$((total + n))
    done
    echo "$total"
}

# wrk's latency with its unit (us, ms, s) in milliseconds.
to_ms() {
    awk -v v="$1" 'BEGIN {
        if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
        else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.2f", v }
        else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.1f", v * 1000 }
        else printf "%s", v }'
}

seconds() {
    local d=$1
    d=${d%s}
    case $d in *m) echo $((${d%m} * 60)) ;; *) echo "$d" ;; esac
}

# wrk_args LOAD CONNECTIONS DURATION BASE_URL : wrk's command line
wrk_args() {
    local load=$1 connections=$2 duration=$3 url=$4 threads=$THREADS
    [ "$threads" -gt "$connections" ] && threads=$connections
    WRK_ARGS=(-t "$threads" -c "$connections" -d "$duration" --latency --timeout "$WRK_TIMEOUT")
    case $load in
        get1k) WRK_ARGS+=("$url/1k") ;;
        get64k) WRK_ARGS+=("$url/64k") ;;
        post100k) WRK_ARGS+=(-s "$CONF_DIR/post-100k.lua" "$url/post") ;;
        cookie1k) WRK_ARGS+=(-H "Cookie: $COOKIE" "$url/1k") ;;
        route1k) WRK_ARGS+=("$url$ROUTE_PATH") ;;
        https1k) WRK_ARGS+=("$url/1k") ;;
        esi10) WRK_ARGS+=("$url$ESI_PATH") ;;
        *) die "unknown load $load" ;;
    esac
}

# spawn_wrk LOAD CONNECTIONS DURATION OUTFILE ; sets WRK_PID
spawn_wrk() {
    local load=$1 connections=$2 duration=$3 out=$4
    wrk_args "$load" "$connections" "$duration" "http://127.0.0.1:$FRONT_PORT"
    spawn "$WRK_CPUS" "$out" timeout --kill-after=5 $(($(seconds "$duration") + 30)) wrk "${WRK_ARGS[@]}"
    WRK_PID=$LAST_PID
}

run_wrk() {
    spawn_wrk "$@"
    finish "$WRK_PID"
}

# measure LOAD CONNECTIONS OUTFILE : one measured run with the server's CPU
# time around it and its memory near the end of it, while the connections
# are still open; sets CPU_US_PER_REQ and RSS_KIB.
measure() {
    local load=$1 connections=$2 out=$3 before after secs
    secs=$(seconds "$DURATION")
    before=$(session_usage "$SERVER_SID")
    spawn_wrk "$load" "$connections" "$DURATION" "$out"
    # Memory is read about nine tenths into the run.
    pause "$(awk -v s="$secs" 'BEGIN {printf "%.1f", s * 0.9}')"
    RSS_KIB=$(session_usage "$SERVER_SID" | cut -d' ' -f2)
    finish "$WRK_PID"
    after=$(session_usage "$SERVER_SID")
    local requests
    requests=$(wrk_requests "$out")
    CPU_US_PER_REQ=$(awk -v b="${before%% *}" -v a="${after%% *}" -v n="$requests" -v hz="$CLK_TCK" \
        'BEGIN { if (n > 0) printf "%.1f", (a - b) * 1e6 / hz / n; else printf "-" }')
}

wrk_requests() { awk '/ requests in / {print $1; exit}' "$1"; }

# parse_wrk OUTFILE : sets RPS P50 P99 ERRORS TIMEOUTS NON2XX REQUESTS
parse_wrk() {
    local out=$1
    RPS=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    P50=$(to_ms "$(awk '$1 == "50%" {print $2}' "$out")")
    P99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")
    ERRORS=$(awk '/Socket errors:/ {gsub(/,/, ""); print $4 + $6 + $8}' "$out")
    TIMEOUTS=$(awk '/Socket errors:/ {gsub(/,/, ""); print $10}' "$out")
    NON2XX=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
    REQUESTS=$(wrk_requests "$out")
    ERRORS=${ERRORS:-0} TIMEOUTS=${TIMEOUTS:-0} NON2XX=${NON2XX:-0} P50=${P50:--} P99=${P99:--}
}

# --- idle keep-alive connections --------------------------------------------

# measure_idle COUNT OUTFILE : opens COUNT idle keep-alive connections after
# one request each; sets IDLE_ANSWERED, IDLE_BEFORE_KIB, IDLE_AFTER_KIB.
measure_idle() {
    local count=$1 out=$2 pid
    IDLE_BEFORE_KIB=$(session_usage "$SERVER_SID" | cut -d' ' -f2)
    spawn "$WRK_CPUS" "$out" python3 "$BENCH_DIR/idle-conns.py" 127.0.0.1 "$FRONT_PORT" "$count" \
        --timeout "$IDLE_TIMEOUT"
    pid=$LAST_PID
    for _ in $(seq 1 $((IDLE_TIMEOUT * 10 + 100))); do
        grep -qx ready "$out" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    # Let the server finish with the last answers before its memory is read.
    pause 1
    IDLE_AFTER_KIB=$(session_usage "$SERVER_SID" | cut -d' ' -f2)
    IDLE_ANSWERED=$(awk '/^answered/ {print $2}' "$out")
    IDLE_ANSWERED=${IDLE_ANSWERED:-0}
    stop "$pid"
}

# --- system calls and context switches ----------------------------------------

# hidden_costs_tool : perf when it can count system calls here, strace
# otherwise, or nothing; prints the tool's name.
hidden_costs_tool() {
    local wanted=${BENCH_PERF_TOOL:-}
    if [ -z "$wanted" ] || [ "$wanted" = perf ]; then
        if command -v perf >/dev/null &&
            perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -- true 2>&1 >/dev/null |
            grep -q '^[0-9][0-9.]*,[^,]*,raw_syscalls:sys_enter'; then
            echo perf
            return
        fi
    fi
    if [ -z "$wanted" ] || [ "$wanted" = strace ]; then
        if command -v strace >/dev/null && strace -c -o /dev/null true 2>/dev/null; then
            echo strace
            return
        fi
    fi
    echo none
}

# per_request COUNT REQUESTS SCALE [DECIMALS] : COUNT * SCALE / REQUESTS, or "-"
per_request() {
    awk -v v="$1" -v n="$2" -v k="$3" -v d="${4:-2}" \
        'BEGIN { if (v ~ /^[0-9.]+$/ && n > 0) printf "%." d "f", v * k / n; else printf "-" }'
}

# measure_hidden TOOL OUTDIR : attaches TOOL to the server's processes, runs
# GET 1 KiB for PERF_SECONDS at the first connection count, detaches, and
# divides by the requests wrk made; sets HC_RPS HC_SYSCALLS_PER_REQ
# HC_CSW_PER_REQ HC_CPU_US_PER_REQ.  The few calls of the idle second
# before the run are counted too; they are noise next to the run's.
measure_hidden() {
    local tool=$1 dir=$2 pids pid attach=() tracer syscalls="" csw="" cpu_ms="" csw_before=0
    pids=$(session_pids "$SERVER_SID" | paste -sd, -)
    case $tool in
        perf)
            spawn "" "$dir/perf.txt" perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -p "$pids"
            ;;
        strace)
            csw_before=$(session_context_switches "$SERVER_SID")
            for pid in ${pids//,/ }; do attach+=(-p "$pid"); done
            spawn "" "$dir/strace.log" strace -c -f -qq -o "$dir/strace.txt" "${attach[@]}"
            ;;
    esac
    tracer=$LAST_PID
    # Attaching to every thread takes a moment.
    pause 1
    run_wrk get1k "$PERF_CONNECTIONS" "${PERF_SECONDS}s" "$dir/wrk.txt"
    kill -INT "$tracer" 2>/dev/null || true
    finish "$tracer"
    case $tool in
        perf)
            syscalls=$(awk -F, '$3 ~ /^raw_syscalls:sys_enter/ {print $1}' "$dir/perf.txt")
            csw=$(awk -F, '$3 ~ /^context-switches/ {print $1}' "$dir/perf.txt")
            cpu_ms=$(awk -F, '$3 ~ /^task-clock/ {print $1}' "$dir/perf.txt")
            ;;
        strace)
            syscalls=$(awk '$NF == "total" {print $4}' "$dir/strace.txt" 2>/dev/null || true)
            csw=$(($(session_context_switches "$SERVER_SID") - csw_before))
            ;;
    esac
    parse_wrk "$dir/wrk.txt"
    HC_RPS=${RPS:-0}
    HC_SYSCALLS_PER_REQ=$(per_request "$syscalls" "${REQUESTS:-0}" 1)
    HC_CSW_PER_REQ=$(per_request "$csw" "${REQUESTS:-0}" 1 3)
    HC_CPU_US_PER_REQ=$(per_request "$cpu_ms" "${REQUESTS:-0}" 1000 1)
    return 0
}
