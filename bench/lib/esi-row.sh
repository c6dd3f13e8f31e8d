# shellcheck shell=bash
# Sourced by run-bench.sh: the ESI row, a page of ESI_FRAGMENTS cached
# fragments assembled by the plug-in and by Varnish.  The back end serves
# the template (fetched at every request) and the fragments (cached by both
# surrogates for an hour); the page is checked to be assembled before it is
# measured.
#
# Its variables are shared with run-bench.sh, which sources it.
# shellcheck disable=SC2034,SC2153

ESI_FRAGMENTS=10
ESI_PATH=/esi/page

# fragment_text N : what fragment N holds, about 100 bytes with a marker
# that no other fragment holds.
fragment_text() {
    printf '<div class="fragment">esi-fragment-%s-of-%s: %s</div>\n' "$1" "$ESI_FRAGMENTS" \
        "$(head -c 48 /dev/zero | tr '\0' 'f')"
}

# make_esi_site DIR : DIR/esi/page, the template, and DIR/esi/frag/1...;
# DIR/assembled is the page as a surrogate should answer it: each include
# replaced by its fragment, the template's line ends kept.
make_esi_site() {
    local dir=$1 n
    mkdir -p "$dir/esi/frag"
    {
        echo '<html><head><title>ESI benchmark page</title></head><body>'
        for n in $(seq 1 "$ESI_FRAGMENTS"); do echo "<esi:include src=\"/esi/frag/$n\"/>"; done
        echo '</body></html>'
    } >"$dir/esi/page"
    {
        echo '<html><head><title>ESI benchmark page</title></head><body>'
        for n in $(seq 1 "$ESI_FRAGMENTS"); do
            fragment_text "$n"
            echo
        done
        echo '</body></html>'
    } >"$dir/assembled"
    for n in $(seq 1 "$ESI_FRAGMENTS"); do fragment_text "$n" >"$dir/esi/frag/$n"; done
    chmod -R a+rX "$dir"
}

# start_esi_frontend NAME CONNECTIONS : as start_frontend, in front of the
# back end's ESI listeners.
start_esi_frontend() {
    local name=$1 connections=$2
    FRONT_DIR=$TMP/$name-esi-c$connections
    local dir=$FRONT_DIR
    free_port FRONT_PORT
    mkdir -p "$dir"
    local common=(DIR="$dir" PORT="$FRONT_PORT" WORKERS="$WORKERS"
        BACKEND_ESI_PORT1="$BACKEND_ESI_PORT1" BACKEND_ESI_PORT2="$BACKEND_ESI_PORT2")
    case $name in
        ap13d)
            mkdir -p "$dir/htdocs"
            : >"$dir/no-routes"
            ap13d_settings "$connections"
            printf '%s' "$AP13D_EXTRA" >"$dir/extra.conf"
            # The plain rows' configuration, ESI on as it is by default.
            render "$CONF_DIR/plugin-cfg.xml.in" "$dir/plugin-cfg.xml" "${common[@]}" DISABLE_NAGLE=true \
                BACKEND_PORT1="$BACKEND_ESI_PORT1" BACKEND_PORT2="$BACKEND_ESI_PORT2" EXTRA_ROUTES="<$dir/no-routes"
            render "$CONF_DIR/ap13d.conf.in" "$dir/httpd.conf" "${common[@]}" MODULE="$MODULE" \
                START_SERVERS="$AP13D_START_SERVERS" THREADS_PER_CHILD="$AP13D_THREADS_PER_CHILD" \
                AP13D_EXTRA="<$dir/extra.conf"
            start "ap13d (ESI)" "$FRONT_CPUS" "$dir/stdout.log" "$AP13D" -f "$dir/httpd.conf"
            ;;
        varnish)
            render "$CONF_DIR/varnish-esi.vcl.in" "$dir/esi.vcl" "${common[@]}"
            # -j none: no jail, so that a run as root needs no varnish user's
            # rights on the temporary directory.
            start "varnishd" "$FRONT_CPUS" "$dir/stdout.log" varnishd -F -j none -n "$dir/work" \
                -a "127.0.0.1:$FRONT_PORT" -f "$dir/esi.vcl" -s malloc,64m
            ;;
        *) die "no ESI configuration for $name" ;;
    esac
    FRONT_PID=$LAST_PID SERVER_SID=$LAST_PID
    wait_listening "$FRONT_PORT" "$FRONT_PID" "$dir/stdout.log"
}

# check_esi_frontend NAME : the page once; true when it came back 200 with
# every fragment's text and no ESI markup left.  Sets ESI_CHECK: what went
# wrong, or whether the page is byte for byte the assembled one.
check_esi_frontend() {
    local name=$1 body=$FRONT_DIR/esi-page.html got n missing=""
    got=$(curl -s -m 10 -o "$body" -w '%{http_code}' "http://127.0.0.1:$FRONT_PORT$ESI_PATH" || true)
    if [ "$got" != 200 ]; then
        ESI_CHECK="GET $ESI_PATH answered '$got'"
        return 1
    fi
    for n in $(seq 1 "$ESI_FRAGMENTS"); do
        grep -q "esi-fragment-$n-of-$ESI_FRAGMENTS:" "$body" || missing="$missing $n"
    done
    if [ -n "$missing" ]; then
        ESI_CHECK="the page lacks fragment(s)$missing: $(head -c 200 "$body" | tr '\n' ' ')"
        return 1
    fi
    if grep -q 'esi:' "$body"; then
        ESI_CHECK="the page still holds ESI markup: $(grep -m1 -o '<esi:[^>]*>' "$body")"
        return 1
    fi
    if cmp -s "$body" "$ESI_WWW/assembled"; then
        ESI_CHECK="assembled, $(wc -c <"$body") bytes, identical to the expected page"
    else
        ESI_CHECK="assembled, $(wc -c <"$body") bytes (every fragment, but not byte for byte the expected page)"
    fi
}

# fragment_fetches : how many fragments the back end has served so far
fragment_fetches() { if [ -f "$EXTRA_BE/fragments.log" ]; then wc -l <"$EXTRA_BE/fragments.log"; else echo 0; fi; }

# run_load's hook between the warm-up and the measured run
FETCHES_WARM=0
count_warm_fetches() { FETCHES_WARM=$(fragment_fetches); }
