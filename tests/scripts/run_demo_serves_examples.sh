#!/usr/bin/env bash
# scripts/run-demo.sh with the shipped examples (only their ports moved to
# free ones): the HTTPS route reaches its TLS-only application server
# through the key database the demo made, the ESI page is assembled from
# its fragments with the cached one fetched once, the invalidation the
# demo prints drops it, the status page it prints shows every server, and
# Ctrl-C (SIGTERM) stops everything.
#
# Usage: run_demo_serves_examples.sh BUILD_DIR
set -euo pipefail

BUILD=${1:?build directory}
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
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

failed() {
    echo "FAILED: $*" >&2
    echo "--- what the demo printed:" >&2
    cat "$WORK/demo.out" >&2 || true
    echo "--- plugin.log:" >&2
    tail -n 40 "$WORK/run/plugin.log" >&2 || true
    exit 1
}

# GET URL: the body on standard output; fails on no answer or a status
# other than 200.
get() {
    python3 - "$1" <<'EOF'
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=60) as reply:
    sys.stdout.write(reply.read().decode("latin-1"))
EOF
}

# The examples with every port of httpd.conf and plugin-cfg.xml moved to
# one the kernel gave a moment ago (all at once, so that a new port never
# meets an old one).
. "$ROOT/scripts/lib/demo-on-free-ports.sh"
started=0
demo_start_on_free_ports "$ROOT" "$BUILD" "$WORK" || started=$?
case $started in
    1) failed "the demo ended before it was running" ;;
    2) failed "the demo did not start within 120 s" ;;
esac

# The lines to try name the URLs; the test takes them from there (empty
# when no line has one, which the checks below report).
line_with() { { grep -m1 -F -- "$1" "$WORK/demo.out" || true; } | grep -oE "https?://[^ ']+" | head -1 || true; }
secure=$(line_with "/secure/hello")
page=$(line_with "/esi/page.html")
count=$(line_with "/_sim/esi/count?path=/esi/offer.html")
invalidate=$(line_with "/_sim/esi/send?")
[[ -n $secure && -n $page && -n $count && -n $invalidate ]] || failed "the demo does not print the HTTPS and ESI lines"
grep -qE "secure_node1 .* \(HTTPS\)$" "$WORK/demo.out" || failed "secure_node1 is not listed as HTTPS"

# HTTPS: the server speaks TLS only, so an answer naming it came through
# the plug-in's verified TLS connection.
answer=$(get "$secure") || failed "no answer from $secure"
[[ $(head -1 <<<"$answer") == "server=secure_node1" ]] || failed "$secure answered: $(head -3 <<<"$answer")"
grep -q "listening on .* (TLS)$" "$WORK/run/secure_node1.log" || failed "secure_node1 does not serve TLS"
stash=$(find "$WORK/run" -maxdepth 1 -name '*.sth')
[[ -n $stash && $(stat -c %a "$stash") == 600 ]] || failed "no stash file of mode 0600 in the run directory"

# ESI: the page as its fragments make it, twice; the cached fragment is
# fetched once, the other one every time.
# (The x keeps the fragments' last newlines, which the page keeps too.)
offer=$(cat "$ROOT/examples/esi/offer.html"; echo x) offer=${offer%x}
news=$(cat "$ROOT/examples/esi/news.html"; echo x) news=${news%x}
template=$(cat "$ROOT/examples/esi/page.html")
expected=${template/'<esi:include src="/esi/offer.html"/>'/$offer}
expected=${expected/'<esi:include src="/esi/news.html"/>'/$news}
for round in 1 2; do
    body=$(get "$page") || failed "no answer from $page"
    [[ $body == "$expected" ]] || failed "page $round: got
$body
expected
$expected"
done
[[ $(get "$count") == 1 ]] || failed "offer.html fetched $(get "$count") times, expected once"
[[ $(grep -c "GET /esi/news.html" "$WORK/run/esi_node1.log") == 2 ]] || failed "news.html not fetched for every page"

# Invalidation: a changed fragment shows only once the servlet dropped it.
sed -i 's/Offer of the day/Offer of the hour/' "$WORK/run/pages/esi/offer.html"
[[ $(get "$page") == "$expected" ]] || failed "the page changed before the invalidation"
pid=$(get "$invalidate") || failed "the invalidation servlet did not answer (is the monitor connected?)"
[[ $pid =~ ^[0-9a-f]{8}$ ]] || failed "the invalidation answered '$pid'"
[[ $(get "$page") == "${expected/Offer of the day/Offer of the hour}" ]] || failed "the page still shows the old offer"
[[ $(get "$count") == 2 ]] || failed "offer.html fetched $(get "$count") times after the invalidation, expected twice"

# The status page the demo prints: a row for every server of the examples,
# and in the Prometheus text the requests sent to secure_node1 (the HTTPS
# line's; the ESI invalidation monitor's connection counts too).
status_url=$(line_with "/orvane-status")
metrics=$(line_with "/orvane-status?format=prometheus")
[[ -n $status_url && -n $metrics ]] || failed "the demo does not print the status page's URLs"
html=$(get "$status_url") || failed "no answer from $status_url"
for server in shop_node1 shop_node2 shop_node3 shop_spare admin_node1 admin_node2 secure_node1 esi_node1; do
    grep -qF "data-server=\"$server\"" <<<"$html" || failed "$status_url has no row for $server"
done
text=$(get "$metrics") || failed "no answer from $metrics"
grep -qE '^orvane_server_requests_total\{group="secure_cluster",server="secure_node1",clone=""\} [1-9][0-9]*$' <<<"$text" ||
    failed "$metrics counts no request to secure_node1: $(grep requests_total <<<"$text")"

# Ctrl-C's way to stop: SIGTERM ends the demo with status 0 and nothing left.
kill -TERM "$demo"
status=0
wait "$demo" || status=$?
demo=""
[[ $status == 0 ]] || failed "the demo ended with status $status on SIGTERM"
for cmdline in /proc/[0-9]*/cmdline; do
    if { tr '\0' ' ' <"$cmdline"; } 2>/dev/null | grep -qF "$WORK/run/"; then
        failed "still running: $({ tr '\0' ' ' <"$cmdline"; } 2>/dev/null)"
    fi
done
echo "PASSED: HTTPS route, ESI page, fragment cached and invalidated, status page"
