# shellcheck shell=bash
# Sourced by run-bench.sh: starting, watching and stopping the processes of
# a benchmark run.  Every process started here runs in a session of its own
# (setsid), so stopping it stops whatever it started too, and only the
# sessions started here are ever signalled.

STARTED=""
TMP=""

log() { printf '%s\n' "bench: $*" >&2; }
die() {
    log "$*"
    exit 1
}

stop_group() {
    local pid=$1
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        kill -0 -- "-$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 -- "-$pid" 2>/dev/null; then
        log "process group $pid did not stop on TERM; killing it"
        kill -KILL -- "-$pid" 2>/dev/null || true
    fi
    # Reap it when it is our own child, so that no zombie outlives the run.
    wait "$pid" 2>/dev/null || true
}

forget() {
    local pid=$1 rest="" p
    for p in $STARTED; do [ "$p" = "$pid" ] || rest="$rest $p"; done
    STARTED=$rest
}

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    local pid
    [ -z "$PAUSE_PID" ] || kill "$PAUSE_PID" 2>/dev/null || true
    for pid in $STARTED; do stop_group "$pid"; done
    STARTED=""
    if [ -n "$TMP" ] && [ -d "$TMP" ]; then
        if [ "${BENCH_KEEP:-0}" = 1 ]; then log "kept $TMP"; else rm -rf "$TMP"; fi
    fi
    exit "$rc"
}

install_traps() {
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# spawn CPUS OUTFILE COMMAND... ; sets LAST_PID.  The process is our child
# and the leader of its own session: `wait` reaps it, stop_group ends it.
spawn() {
    local cpus=$1 out=$2
    shift 2
    local pin=()
    [ -n "$cpus" ] && pin=(taskset -c "$cpus")
    setsid "${pin[@]}" "$@" >"$out" 2>&1 </dev/null &
    LAST_PID=$!
    STARTED="$LAST_PID $STARTED"
}

# start NAME CPUS LOGFILE COMMAND... : a server; sets LAST_PID
start() {
    local name=$1
    shift
    spawn "$@"
    log "started $name (pid $LAST_PID${1:+, cpus $1})"
}

stop() {
    stop_group "$1"
    forget "$1"
}

# finish PID : waits for a spawned helper to end on its own.  `wait` returns
# at once when a trapped signal arrives, so an interrupt is not held up by
# a running load.
finish() {
    local pid=$1
    wait "$pid" 2>/dev/null || true
    forget "$pid"
}

# pause SECONDS : a sleep that an interrupt cuts short (a trap waits for a
# command in the foreground to end, but not for `wait`).
PAUSE_PID=""
pause() {
    sleep "$1" &
    PAUSE_PID=$!
    wait "$PAUSE_PID" || true
    PAUSE_PID=""
}

wait_listening() {
    local port=$1 pid=$2 out=$3
    for _ in $(seq 1 150); do
        if ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then return 0; fi
        if ! kill -0 "$pid" 2>/dev/null; then
            cat "$out" >&2 || true
            die "the server for port $port exited"
        fi
        sleep 0.1
    done
    cat "$out" >&2 || true
    die "nothing listens on 127.0.0.1:$port after 15s"
}

# free_port VAR : a port nothing uses and this run has not handed out yet.
# Sets VAR rather than printing, so that the record of ports handed out
# stays in this shell.
USED_PORTS=""
free_port() {
    local var=$1 port
    for _ in $(seq 1 200); do
        port=$((20000 + RANDOM % 30000))
        case " $USED_PORTS " in *" $port "*) continue ;; esac
        if ! ss -Htan "sport = :$port" 2>/dev/null | grep -q .; then
            USED_PORTS="$USED_PORTS $port"
            printf -v "$var" '%s' "$port"
            return 0
        fi
    done
    die "no free port found"
}

# raise_fd_limit NEEDED : the soft limit up to the hard one, and the hard one
# too when we may (root); prints the limit in force.
raise_fd_limit() {
    local need=$1 hard
    hard=$(ulimit -Hn)
    if [ "$hard" != unlimited ] && [ "$hard" -lt "$need" ]; then
        ulimit -Hn "$need" 2>/dev/null || true
        hard=$(ulimit -Hn)
    fi
    ulimit -Sn "$hard" 2>/dev/null || true
    ulimit -Sn
}
