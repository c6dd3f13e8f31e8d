# shellcheck shell=bash
# Sourced by run-bench.sh: the row of GET 1 KiB with HTTPS between the front
# end and the back end, the browser's side plain HTTP as in the other rows.
# The benchmark makes its own CA and server certificate with openssl, and
# the plug-in's key database (trusting that CA) with the build's kstcmd.
#
# Its variables are shared with run-bench.sh, which sources it.
# shellcheck disable=SC2034,SC2153

HTTPS_PASSWORD=bench-key-db

# shellcheck source=scripts/lib/loopback-pki.sh
. "$ROOT/scripts/lib/loopback-pki.sh"

# make_pki DIR : ca.pem, server.pem/.key (localhost and 127.0.0.1),
# plugin-key.p12 and its stash plugin-key.sth in DIR; on failure returns 1
# with the reason in PKI_ERROR.
make_pki() {
    local dir=$1
    PKI_ERROR=""
    if ! loopback_pki "$dir" "orvane bench CA"; then
        PKI_ERROR="openssl failed: $(tail -1 "$dir/openssl.log")"
        return 1
    fi
    # The key database is ap13d's alone.
    [ -x "$KSTCMD" ] || return 0
    if ! "$KSTCMD" create --db "$dir/plugin-key.p12" --password "$HTTPS_PASSWORD" --trust "$dir/ca.pem" \
        >"$dir/kstcmd.log" 2>&1 ||
        ! "$KSTCMD" stash --db "$dir/plugin-key.p12" --password "$HTTPS_PASSWORD" --out "$dir/plugin-key.sth" \
            >>"$dir/kstcmd.log" 2>&1; then
        PKI_ERROR="kstcmd failed: $(tail -1 "$dir/kstcmd.log")"
        return 1
    fi
    # The plug-in refuses a stash that group or others can read.
    chmod 600 "$dir/plugin-key.sth"
}

# start_https_frontend NAME CONNECTIONS : as start_frontend, with HTTPS to
# the back end's TLS listeners.
start_https_frontend() {
    local name=$1 connections=$2
    FRONT_DIR=$TMP/$name-https-c$connections
    local dir=$FRONT_DIR
    free_port FRONT_PORT
    mkdir -p "$dir"
    local common=(DIR="$dir" PORT="$FRONT_PORT" WORKERS="$WORKERS" PKI="$PKI"
        BACKEND_TLS_PORT1="$BACKEND_TLS_PORT1" BACKEND_TLS_PORT2="$BACKEND_TLS_PORT2")
    case $name in
        ap13d)
            mkdir -p "$dir/htdocs"
            ap13d_settings "$connections"
            printf '%s' "$AP13D_EXTRA" >"$dir/extra.conf"
            render "$CONF_DIR/plugin-cfg-https.xml.in" "$dir/plugin-cfg.xml" "${common[@]}" INSTALL_ROOT="$BUILD_DIR" \
                KEYRING="$PKI/plugin-key.p12" STASHFILE="$PKI/plugin-key.sth"
            render "$CONF_DIR/ap13d.conf.in" "$dir/httpd.conf" "${common[@]}" MODULE="$MODULE" \
                START_SERVERS="$AP13D_START_SERVERS" THREADS_PER_CHILD="$AP13D_THREADS_PER_CHILD" \
                AP13D_EXTRA="<$dir/extra.conf"
            start "ap13d (HTTPS to the back end)" "$FRONT_CPUS" "$dir/stdout.log" "$AP13D" -f "$dir/httpd.conf"
            ;;
        nginx)
            render "$CONF_DIR/front-nginx-https.conf.in" "$dir/nginx.conf" "${common[@]}"
            start "nginx proxy (HTTPS to the back end)" "$FRONT_CPUS" "$dir/stdout.log" \
                nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
            ;;
        haproxy)
            render "$CONF_DIR/haproxy-https.cfg.in" "$dir/haproxy.cfg" "${common[@]}"
            start "haproxy (HTTPS to the back end)" "$FRONT_CPUS" "$dir/stdout.log" haproxy -db -f "$dir/haproxy.cfg"
            ;;
        *) die "no HTTPS configuration for $name" ;;
    esac
    FRONT_PID=$LAST_PID SERVER_SID=$LAST_PID
    wait_listening "$FRONT_PORT" "$FRONT_PID" "$dir/stdout.log"
}

# check_https_frontend NAME : one GET /1k marked with an X-Bench-Check
# header; true when it was answered in full and the back end logged it on
# one of its TLS listeners.  Sets HTTPS_CHECK: what went wrong, or the
# back end's view of the TLS connection (protocol, cipher, resumed or not).
check_https_frontend() {
    local name=$1 tag="$1-$RANDOM$RANDOM" got line=""
    got=$(curl -s -m 10 -o /dev/null -w '%{http_code} %{size_download}' -H "X-Bench-Check: $tag" \
        "http://127.0.0.1:$FRONT_PORT/1k" || true)
    if [ "$got" != "200 1024" ]; then
        HTTPS_CHECK="GET /1k answered '$got'"
        return 1
    fi
    # nginx logs a request just after its answer has gone.
    for _ in $(seq 1 50); do
        line=$(grep -m1 "^$tag " "$EXTRA_BE/checks.log" 2>/dev/null || true)
        [ -z "$line" ] || break
        sleep 0.1
    done
    case $line in
        "$tag port=$BACKEND_TLS_PORT1 https=on "* | "$tag port=$BACKEND_TLS_PORT2 https=on "*)
            HTTPS_CHECK=$(sed -E 's/.* (protocol=[^ ]*) (cipher=[^ ]*) (reused=[^ ]*) .*/\1 \2 \3/' <<<"$line")
            return 0
            ;;
        "") HTTPS_CHECK="the request never reached the back end's TLS listeners" ;;
        *) HTTPS_CHECK="the back end saw it as: $line" ;;
    esac
    return 1
}

# backend_tls_connections : established connections to the TLS listeners
backend_tls_connections() {
    ss -Htn state established "( sport = :$BACKEND_TLS_PORT1 or sport = :$BACKEND_TLS_PORT2 )" 2>/dev/null | wc -l
}
