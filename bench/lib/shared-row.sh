# shellcheck shell=bash
# Sourced by run-bench.sh: what the state shared by all processes of the web
# server costs the forwarding.  ap13d with the plain rows' configuration,
# once with SharedState="true" (the default) and once with "false", GET 1 KiB
# at SHARED_CONNECTIONS connections, in rounds that alternate which of the
# two goes first, so that a change in the machine's load falls on both.
# Each configuration is started afresh and measured only after its status
# page says that its figures are (or are not) shared.
#
# Its variables are shared with run-bench.sh, which sources it.
# shellcheck disable=SC2034,SC2153

SHARED_LOAD=get1k
SHARED_STATUS=/orvane-status

# shared_name true|false : the front end's name in the tables
shared_name() { if [ "$1" = true ]; then echo ap13d-shared; else echo ap13d-noshare; fi; }

# start_shared_frontend true|false CONNECTIONS ROUND : as start_frontend
# ap13d, with SharedState set and the status page on (both runs pay for the
# status path's comparison alike).
start_shared_frontend() {
    local shared=$1 connections=$2 round=$3
    FRONT_DIR=$TMP/$(shared_name "$shared")-c$connections-round$round
    local dir=$FRONT_DIR
    free_port FRONT_PORT
    mkdir -p "$dir/htdocs"
    : >"$dir/no-routes"
    local common=(DIR="$dir" PORT="$FRONT_PORT" WORKERS="$WORKERS" BACKEND_PORT1="$BACKEND_PORT1"
        BACKEND_PORT2="$BACKEND_PORT2")
    ap13d_settings "$connections"
    printf '%s' "$AP13D_EXTRA" >"$dir/extra.conf"
    render "$CONF_DIR/plugin-cfg.xml.in" "$dir/plugin-cfg.xml" "${common[@]}" DISABLE_NAGLE=true \
        EXTRA_ROUTES="<$dir/no-routes"
    sed -i "s|<Config |<Config SharedState=\"$shared\" StatusPath=\"$SHARED_STATUS\" |" "$dir/plugin-cfg.xml"
    grep -q "SharedState=\"$shared\"" "$dir/plugin-cfg.xml" || die "$dir/plugin-cfg.xml: no <Config element to set SharedState on"
    render "$CONF_DIR/ap13d.conf.in" "$dir/httpd.conf" "${common[@]}" MODULE="$MODULE" \
        START_SERVERS="$AP13D_START_SERVERS" THREADS_PER_CHILD="$AP13D_THREADS_PER_CHILD" \
        AP13D_EXTRA="<$dir/extra.conf"
    start ap13d "$FRONT_CPUS" "$dir/stdout.log" "$AP13D" -f "$dir/httpd.conf"
    FRONT_PID=$LAST_PID SERVER_SID=$LAST_PID
    wait_listening "$FRONT_PORT" "$FRONT_PID" "$dir/stdout.log"
}

# check_shared_frontend true|false : the status page's orvane_shared_state
# is 1 for "true" and 0 for "false"; otherwise returns 1 with what it said
# in SHARED_CHECK.
check_shared_frontend() {
    local wanted=0 got
    [ "$1" = true ] && wanted=1
    got=$(curl -s -m 5 "http://127.0.0.1:$FRONT_PORT$SHARED_STATUS?format=prometheus" |
        awk '$1 == "orvane_shared_state" {print $2}' || true)
    SHARED_CHECK="orvane_shared_state ${got:-missing}"
    [ "$got" = "$wanted" ]
}

# run_shared_row : the rounds, into SHARED_TSV (round, SharedState, the
# run's ROW)
run_shared_row() {
    local round shared order
    for round in $(seq 1 "$SHARED_ROUNDS"); do
        order="true false"
        [ $((round % 2)) = 0 ] && order="false true"
        for shared in $order; do
            start_shared_frontend "$shared" "$SHARED_CONNECTIONS" "$round"
            if check_shared_frontend "$shared"; then
                run_load "$(shared_name "$shared")" "$SHARED_LOAD" "$SHARED_CONNECTIONS"
                printf '%s\t%s\t%s\n' "$round" "$shared" "$ROW" >>"$SHARED_TSV"
                [ $((ERRORS + TIMEOUTS + NON2XX)) = 0 ] ||
                    note "Shared state row: SharedState=\"$shared\" in round $round: $ERRORS socket errors, $TIMEOUTS time-outs, $NON2XX non-2xx answers"
            else
                log "SharedState=\"$shared\", round $round: not measured: the status page says $SHARED_CHECK"
                note "Shared state row: SharedState=\"$shared\" in round $round not measured: the status page says $SHARED_CHECK"
            fi
            scan_logs "$(shared_name "$shared")"
            stop "$FRONT_PID"
        done
    done
}

# shared_table TSV : one line per round, then the ratios over all rounds:
# req/s with the shared state over req/s without (1.00: it costs nothing),
# and the front end's CPU time per request the other way round.
shared_table() {
    echo "| round | first | req/s shared | req/s not shared | shared ÷ not | CPU µs/req shared | CPU µs/req not shared | p99 ms shared | p99 ms not shared |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
    awk -F'\t' '
        function num(v) { return v ~ /^[0-9.]+$/ && v + 0 > 0 }
        function ratio(a, b) { return (num(a) && num(b)) ? sprintf("%.3f", a / b) : "-" }
        function whole(v) { return num(v) ? sprintf("%.0f", v) : "-" }
        # sorts v[1..n] in place and returns its median
        function sortedMedian(v, n,    i, j, t) {
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        {
            r = $1; s = $2
            if (!(r in seen)) { seen[r] = 1; rounds[++n] = r; first[r] = s }
            rps[r, s] = $3; p99[r, s] = $5; cpu[r, s] = $9; req[r, s] = $11
        }
        END {
            for (i = 1; i <= n; i++) {
                r = rounds[i]
                printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r, first[r] == "true" ? "shared" : "not shared",
                    whole(rps[r, "true"]), whole(rps[r, "false"]), ratio(rps[r, "true"], rps[r, "false"]),
                    cpu[r, "true"], cpu[r, "false"], p99[r, "true"], p99[r, "false"]
                if (num(rps[r, "true"]) && num(rps[r, "false"])) {
                    ratios[++m] = rps[r, "true"] / rps[r, "false"]
                    on[m] = rps[r, "true"]; off[m] = rps[r, "false"]
                    sumOn += rps[r, "true"]; sumOff += rps[r, "false"]
                    if (num(cpu[r, "true"]) && num(cpu[r, "false"])) { cpuOn += cpu[r, "true"]; cpuOff += cpu[r, "false"]; k++ }
                }
            }
            if (!m) { print ""; print "No round measured both."; exit }
            median = sortedMedian(ratios, m)
            print ""
            printf "Shared ÷ not shared, req/s: median of the %d rounds %.3f (min %.3f, max %.3f); median req/s %.0f ÷ %.0f = %.3f;" \
                " mean req/s %.3f", m, median, ratios[1], ratios[m], sortedMedian(on, m), sortedMedian(off, m),
                sortedMedian(on, m) / sortedMedian(off, m), sumOn / sumOff
            if (k) printf "; CPU µs/req shared ÷ not shared, mean %.3f", cpuOn / cpuOff
            printf ". Throughput cost of the shared state: %.1f %% (median; goal at most 2 %%).\n", (1 - median) * 100
        }' "$1"
}
