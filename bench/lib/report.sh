# shellcheck shell=bash
# Sourced by run-bench.sh: the tables of results.latest.md, from the
# tab-separated rows that the runs recorded.  "ours" is ap13d with the
# module; "best" is the better of nginx and HAProxy for that measure (the
# higher req/s, the lower of everything else).

load_label() {
    case $1 in
        get1k) echo "GET 1 KiB" ;;
        get64k) echo "GET 64 KiB" ;;
        post100k) echo "POST 100 KiB" ;;
        cookie1k) echo "GET 1 KiB + affinity cookie" ;;
        route1k) echo "GET 1 KiB ($ROUTE_PATH)" ;;
        https1k) echo "GET 1 KiB, HTTPS to the back end" ;;
        esi10) echo "ESI page of $ESI_FRAGMENTS cached fragments" ;;
        *) echo "$1" ;;
    esac
}

frontend_label() {
    case $1 in
        direct) echo "back end direct (limit)" ;;
        ap13d) echo "ap13d + mod_app_server_http" ;;
        ap13d-nagle) echo "ap13d + module, Nagle on (default)" ;;
        ap13d-shared) echo "ap13d + module, SharedState on" ;;
        ap13d-noshare) echo "ap13d + module, SharedState off" ;;
        nginx) echo "nginx proxy_pass" ;;
        haproxy) echo "HAProxy" ;;
        apache) echo "Apache 2.4 event + balancer" ;;
        apache24) echo "Apache 2.4 event + mod_app_server_http24" ;;
        varnish) echo "Varnish $(varnishd -V 2>&1 | sed -n 's/.*varnish-\([0-9.]*\).*/\1/p;q')" | sed 's/ $//' ;;
        *) echo "$1" ;;
    esac
}

# Functions shared by the awk programs below.
AWK_LIB='
function mib(kib) { return (kib ~ /^[0-9]+$/) ? sprintf("%.1f", kib / 1024) : "-" }
function num(v) { return v ~ /^[0-9.]+$/ && v + 0 > 0 }
# best(key, higher): the better of nginx and HAProxy for value[key SUBSEP name]
function best(key, higher,    b, n, v, i, names) {
    split("nginx haproxy", names, " ")
    b = ""
    for (i = 1; i <= 2; i++) {
        v = value[key, names[i]]
        if (!num(v)) continue
        if (b == "" || (higher ? v + 0 > b + 0 : v + 0 < b + 0)) b = v
    }
    return b
}
function ratio(v, b) { return (num(v) && num(b)) ? sprintf("%.2f", v / b) : "-" }
function split_labels(text,    n, i, pairs, at) {
    n = split(text, pairs, "|")
    for (i = 1; i <= n; i++) { at = index(pairs[i], "="); label[substr(pairs[i], 1, at - 1)] = substr(pairs[i], at + 1) }
}
'

# label_pairs FRONTENDS : "name=label|name=label..." for awk's split_labels
label_pairs() {
    local name out=""
    for name in $1; do out="$out|$name=$(frontend_label "$name")"; done
    echo "${out#|}"
}

# median_rows TSV : of the rounds of each load, connection count and front
# end (rows "load conns name rps ... requests [round]"), the one with the
# median req/s (the lower middle one of an even number).
median_rows() {
    awk -F'\t' '
        {
            k = $1 SUBSEP $2 SUBSEP $3
            n = ++runs[k]
            if (n == 1) keys[++nk] = k
            for (i = n; i > 1 && rps[k, i - 1] + 0 > $4 + 0; i--) { row[k, i] = row[k, i - 1]; rps[k, i] = rps[k, i - 1] }
            row[k, i] = $0
            rps[k, i] = $4
        }
        END { for (j = 1; j <= nk; j++) print row[keys[j], int((runs[keys[j]] + 1) / 2)] }' "$1"
}

# rounds_table TSV KEYS : ours ÷ best req/s in each round of each row, the
# best taken among the same round's runs.
rounds_table() {
    local tsv=$1 keys=$2 key load conns rounds
    rounds=$(awk -F'\t' '$13 + 0 > r { r = $13 + 0 } END { print r + 0 }' "$tsv")
    [ "$rounds" -gt 1 ] || return 0
    printf '| load | conns |'
    for r in $(seq 1 "$rounds"); do printf ' round %s |' "$r"; done
    printf '\n|---|---:|'
    for r in $(seq 1 "$rounds"); do printf -- '---:|'; done
    echo
    for key in $keys; do
        load=${key%%:*} conns=${key#*:}
        awk -F'\t' -v l="$load" -v c="$conns" -v ll="$(load_label "$load")" -v rounds="$rounds" "$AWK_LIB"'
            $1 == l && $2 == c { r = $13 + 0; value["rps" r, $3] = $4; seen[r] = 1 }
            END {
                if (!(1 in seen)) exit
                text = ""
                for (r = 1; r <= rounds; r++)
                    text = text " " ((r in seen) ? ratio(value["rps" r, "ap13d"], best("rps" r, 1)) : "-") " |"
                printf "| %s | %s |%s\n", ll, c, text
            }' "$tsv"
    done
}

# main_table TSV KEYS : one row per load, connection count and front end
# (the median round of each); KEYS are "load:connections" in the order of
# the runs.
main_table() {
    local tsv=$1 keys=$2 key load conns
    echo "| load | conns | front end | req/s | p50 ms | p99 ms | socket errors | timeouts | non-2xx | CPU µs/req | RSS MiB | req/s ÷ best |"
    echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for key in $keys; do
        load=${key%%:*} conns=${key#*:}
        awk -F'\t' -v l="$load" -v c="$conns" -v ll="$(load_label "$load")" \
            -v order="$FRONTENDS" -v labels="$(label_pairs "$FRONTENDS")" "$AWK_LIB"'
            $1 == l && $2 == c { row[$3] = $0; value["rps", $3] = $4 }
            END {
                split_labels(labels)
                b = best("rps", 1)
                m = split(order, names, " ")
                for (i = 1; i <= m; i++) {
                    if (!(names[i] in row)) continue
                    split(row[names[i]], f, "\t")
                    printf "| %s | %s | %s | %.0f | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                        ll, c, label[names[i]], f[4], f[5], f[6], f[7], f[8], f[9], f[10], mib(f[11]), ratio(f[4], b)
                }
            }' <(median_rows "$tsv")
    done
}

# summary_table TSV KEYS : ours divided by the best of nginx and HAProxy,
# one row per load and connection count (the median rounds).
summary_table() {
    local tsv=$1 keys=$2 key load conns
    echo "| load | conns | req/s (higher is better) | p99 (lower is better) | CPU µs/req (lower) | RSS (lower) |"
    echo "|---|---:|---:|---:|---:|---:|"
    for key in $keys; do
        load=${key%%:*} conns=${key#*:}
        awk -F'\t' -v l="$load" -v c="$conns" -v ll="$(load_label "$load")" "$AWK_LIB"'
            $1 == l && $2 == c { value["rps", $3] = $4; value["p99", $3] = $6; value["cpu", $3] = $10; value["rss", $3] = $11 }
            END {
                if (!(("rps", "ap13d") in value)) exit
                printf "| %s | %s | %s | %s | %s | %s |\n", ll, c,
                    ratio(value["rps", "ap13d"], best("rps", 1)), ratio(value["p99", "ap13d"], best("p99", 0)),
                    ratio(value["cpu", "ap13d"], best("cpu", 0)), ratio(value["rss", "ap13d"], best("rss", 0))
            }' <(median_rows "$tsv")
    done
}

# routes_table TSV : rows "routes name rps p50 p99 err tmo non2xx cpu rss
# requests round"; of several rounds, the row with the median req/s (the
# lower middle one of an even number), and under the table each round's
# ratio to the first route count.
routes_table() {
    local tsv=$1
    echo "| routes | front end | req/s | p50 ms | p99 ms | socket errors / timeouts / non-2xx | CPU µs/req | RSS MiB | req/s ÷ best | req/s vs ${ROUTES%% *} route(s) |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    awk -F'\t' -v order="$ROUTE_FRONTENDS" -v counts="$ROUTES" -v labels="$(label_pairs "$ROUTE_FRONTENDS")" "$AWK_LIB"'
        {
            k = $1 SUBSEP $2
            n = ++runs[k]
            all[k, n] = $0
            # Insertion by req/s, so that the middle one is the median.
            for (i = n; i > 1 && ordered_rps[k, i - 1] + 0 > $3 + 0; i--) {
                ordered[k, i] = ordered[k, i - 1]
                ordered_rps[k, i] = ordered_rps[k, i - 1]
            }
            ordered[k, i] = $0
            ordered_rps[k, i] = $3
        }
        END {
            for (k in runs) {
                row[k] = ordered[k, int((runs[k] + 1) / 2)]
                split(row[k], g, "\t")
                value["rps" g[1], g[2]] = g[3]
            }
            split_labels(labels)
            nc = split(counts, rc, " ")
            m = split(order, names, " ")
            for (j = 1; j <= nc; j++) {
                b = best("rps" rc[j], 1)
                for (i = 1; i <= m; i++) {
                    if (!((rc[j], names[i]) in row)) continue
                    split(row[rc[j], names[i]], f, "\t")
                    printf "| %s | %s | %.0f | %s | %s | %s / %s / %s | %s | %s | %s | %s |\n", rc[j], label[names[i]],
                        f[3], f[4], f[5], f[6], f[7], f[8], f[9], mib(f[10]), ratio(f[3], b), ratio(f[3], value["rps" rc[1], names[i]])
                }
            }
            # Each round on its own: req/s of the last count over the first.
            if (nc < 2) exit
            for (i = 1; i <= m; i++) {
                first = rc[1] SUBSEP names[i]
                last = rc[nc] SUBSEP names[i]
                if (runs[first] < 2) continue
                text = ""
                for (n = 1; n <= runs[first] && n <= runs[last]; n++) {
                    split(all[first, n], f, "\t")
                    split(all[last, n], g, "\t")
                    text = text (text == "" ? "" : ", ") ratio(g[3], f[3])
                }
                printf "%s%s: %s routes ÷ %s, round by round: %s", (shown++ ? "; " : "\n"), label[names[i]], rc[nc], rc[1], text
            }
            if (shown) print ""
        }' "$tsv"
}

# idle_table TSV : rows "name count answered before_kib after_kib"
idle_table() {
    local tsv=$1
    echo "| front end | idle connections answered | RSS before MiB | RSS with them MiB | KiB per idle connection | ÷ best |"
    echo "|---|---:|---:|---:|---:|---:|"
    awk -F'\t' -v order="$FRONTENDS" -v labels="$(label_pairs "$FRONTENDS")" "$AWK_LIB"'
        {
            row[$1] = $0
            per[$1] = ($3 > 0) ? sprintf("%.1f", ($5 - $4) / $3) : "-"
            value["kib", $1] = (per[$1] + 0 > 0) ? per[$1] : ""
        }
        END {
            split_labels(labels)
            b = best("kib", 0)
            m = split(order, names, " ")
            for (i = 1; i <= m; i++) {
                if (!(names[i] in row)) continue
                split(row[names[i]], f, "\t")
                printf "| %s | %s of %s | %s | %s | %s | %s |\n", label[names[i]], f[3], f[2], mib(f[4]), mib(f[5]),
                    per[names[i]], ratio(per[names[i]], b)
            }
        }' "$tsv"
}

# hidden_table TSV : rows "name tool rps syscalls csw cpu" (per request)
hidden_table() {
    local tsv=$1
    echo "| front end | counted by | req/s while counted | system calls/req | context switches/req | task-clock µs/req | calls ÷ best | switches ÷ best |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|"
    awk -F'\t' -v order="$FRONTENDS" -v labels="$(label_pairs "$FRONTENDS")" "$AWK_LIB"'
        { row[$1] = $0; value["sys", $1] = $4; value["csw", $1] = $5 }
        END {
            split_labels(labels)
            bs = best("sys", 0); bc = best("csw", 0)
            m = split(order, names, " ")
            for (i = 1; i <= m; i++) {
                if (!(names[i] in row)) continue
                split(row[names[i]], f, "\t")
                printf "| %s | %s | %.0f | %s | %s | %s | %s | %s |\n", label[names[i]], f[2], f[3], f[4], f[5], f[6],
                    ratio(f[4], bs), ratio(f[5], bc)
            }
        }' "$tsv"
}

# esi_table TSV : rows "connections name rps p50 p99 err tmo non2xx cpu rss
# requests warm-fetches run-fetches"; ours divided by Varnish at the same
# connections.
esi_table() {
    local tsv=$1
    echo "| conns | front end | req/s | p50 ms | p99 ms | socket errors / timeouts / non-2xx | CPU µs/req | RSS MiB | fragments fetched: check + warm-up / run | req/s ÷ Varnish | p99 ÷ Varnish | CPU ÷ Varnish |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    awk -F'\t' -v order="ap13d varnish" -v labels="$(label_pairs "ap13d varnish")" "$AWK_LIB"'
        { row[$1, $2] = $0; if (!($1 in seen)) { seen[$1] = 1; conns[++nc] = $1 } }
        END {
            split_labels(labels)
            m = split(order, names, " ")
            for (j = 1; j <= nc; j++) {
                delete v
                if ((conns[j], "varnish") in row) split(row[conns[j], "varnish"], v, "\t")
                for (i = 1; i <= m; i++) {
                    if (!((conns[j], names[i]) in row)) continue
                    split(row[conns[j], names[i]], f, "\t")
                    printf "| %s | %s | %.0f | %s | %s | %s / %s / %s | %s | %s | %s / %s | %s | %s | %s |\n", conns[j],
                        label[names[i]], f[3], f[4], f[5], f[6], f[7], f[8], f[9], mib(f[10]), f[12], f[13],
                        ratio(f[3], v[3]), ratio(f[5], v[5]), ratio(f[9], v[9])
                }
            }
        }' "$tsv"
}
