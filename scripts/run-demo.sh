#!/usr/bin/env bash
# The demo behind `make run`.  Builds only what it runs (ap13d, the module,
# appserver-sim; tests and benchmarks off) in its own build directory, starts
# one appserver-sim for every server of examples/plugin-cfg.xml that has an
# HTTP transport on this machine, then ap13d with the plug-in as
# examples/httpd.conf says (with --host apache24, Debian's Apache httpd 2.4
# with the 2.4 module, as examples/apache24/httpd.conf says).  It runs copies of the two files, written into the
# run directory with their log, module and document paths pointing there, so
# that every file of a demo run stays in that directory.  A server whose
# only transport is HTTPS is started with a certificate the demo makes with
# openssl (its own CA, in RUN/tls/), and the transport's key database and
# stash file are made with kstcmd; every server serves the ESI pages of
# examples/esi/ (a copy in RUN/pages/esi/, to edit) under /esi/.  The lines
# to try include the status page's URL when plugin-cfg.xml has a StatusPath
# (the plug-in answers it itself).  Runs in the
# foreground until Ctrl-C (or SIGTERM), then stops what it started and
# exits 0.  A program that cannot listen stops the demo with a message
# naming it and its port.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/lib/loopback-pki.sh
. "$ROOT/scripts/lib/loopback-pki.sh"
BUILD="$ROOT/build/demo"
RUN="$ROOT/build/run"
EXAMPLES="$ROOT/examples"
BUILD_FIRST=1
WEB_HOST="${DEMO_HOST:-ap13d}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
# Seconds a program may take to report that it listens; generous, for loaded
# machines.
START_TIMEOUT="${DEMO_START_TIMEOUT:-30}"

usage() {
    cat <<EOF
Usage: scripts/run-demo.sh [--host ap13d|apache24] [--build-dir DIR] [--no-build] [--run-dir DIR] [--examples DIR]
  --host NAME      the web server: ap13d (default) or apache24 (Debian's
                   apache2 with mod_app_server_http24.so); also DEMO_HOST=NAME
  --build-dir DIR  where the programs are built (default build/demo); any
                   configured build tree of this project will do
  --no-build       use the programs already in the build directory
  --run-dir DIR    the generated configurations, certificates and key
                   databases, the ESI pages and every log (default build/run)
  --examples DIR   where httpd.conf, plugin-cfg.xml, htdocs/ and esi/ come
                   from (default examples)
Environment: JOBS (parallel build jobs), DEMO_START_TIMEOUT (seconds, default 30),
  DEMO_HOST (as --host).
EOF
}

say() { echo "run-demo: $*"; }
fail() {
    echo "run-demo: $*" >&2
    exit 1
}

absolute() { [[ $1 == /* ]] && echo "$1" || echo "$PWD/$1"; }

# A path for messages: relative to the top of the tree when inside it.
shown() { [[ $1 == "$ROOT"/* ]] && echo "${1#"$ROOT"/}" || echo "$1"; }

parse_arguments() {
    while (($#)); do
        case $1 in
        --build-dir) BUILD="$(absolute "${2:?--build-dir needs a directory}")"; shift ;;
        --run-dir) RUN="$(absolute "${2:?--run-dir needs a directory}")"; shift ;;
        --examples) EXAMPLES="$(absolute "${2:?--examples needs a directory}")"; shift ;;
        --no-build) BUILD_FIRST=0 ;;
        --host) WEB_HOST="${2:?--host needs ap13d or apache24}"; shift ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
        esac
        shift
    done
}

# The TLS kit (its libraries under the build's kst8/, and kstcmd) serves
# the HTTPS transports.
KIT_TARGETS=(kst8ssl kst8km kstcmd)
DEMO_TARGETS=(ap13d mod_app_server_http appserver-sim "${KIT_TARGETS[@]}")
# The password of the demo's key databases; the plug-in reads it from the
# stash file.
KEY_DB_PASSWORD=orvane-demo
# The group whose server the ESI lines to try talk to, when there is one.
ESI_GROUP=esi_cluster
APACHE2=/usr/sbin/apache2

# What the chosen web server needs: its program, module and example file.
choose_web_server() {
    case $WEB_HOST in
    ap13d)
        WEB_PROGRAM="$BIN/ap13d"
        MODULE="$BUILD/lib/mod_app_server_http.so"
        HTTPD_EXAMPLE="$EXAMPLES/httpd.conf"
        ;;
    apache24)
        DEMO_TARGETS=(mod_app_server_http24 appserver-sim "${KIT_TARGETS[@]}")
        WEB_PROGRAM="$APACHE2"
        MODULE="$BUILD/lib/mod_app_server_http24.so"
        HTTPD_EXAMPLE="$EXAMPLES/apache24/httpd.conf"
        [[ -x $APACHE2 ]] || fail "$APACHE2 is missing (packages apache2 and apache2-dev; make run installs them)"
        ;;
    *) fail "unknown web server '$WEB_HOST' (ap13d or apache24)" ;;
    esac
}

build_demo() {
    if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
        say "configuring $(shown "$BUILD") (the demo's programs only: tests and benchmarks off)"
        cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF >/dev/null
    fi
    say "building ${DEMO_TARGETS[*]} in $(shown "$BUILD")"
    cmake --build "$BUILD" -j "$JOBS" --target "${DEMO_TARGETS[@]}"
}

check_programs() {
    local file
    for file in "$WEB_PROGRAM" "$BIN/appserver-sim" "$MODULE"; do
        [[ -e $file ]] || fail "$file is missing; build it first (make run builds it)"
    done
    for file in "$HTTPD_EXAMPLE" "$EXAMPLES/plugin-cfg.xml"; do
        [[ -f $file ]] || fail "$file is missing"
    done
}

# The run directory's copy of plugin-cfg.xml: the example with the Name of
# its Log element replaced by the run directory's plugin.log, the Value of
# every Keyring and Stashfile property by a file of that name in the run
# directory, and that of PluginInstallRoot by the build directory (where the
# TLS kit is).  Reads the whole file, so that an element spread over
# several lines is found too.
write_plugin_config() {
    LOG_FILE="$RUN/plugin.log" SOURCE="$EXAMPLES/plugin-cfg.xml" RUN_DIR="$RUN" INSTALL_ROOT="$BUILD" awk '
        # Finds the double-quoted value of attribute NAME in TAG (lower case):
        # sets valueStart and valueLength, 0 when there is none.
        function valueAt(tag, name) {
            if (!match(tag, "[ \t\r\n]" name "[ \t\r\n]*=[ \t\r\n]*\"[^\"]*\"")) return 0
            valueStart = RSTART + index(substr(tag, RSTART), "\"")
            valueLength = RSTART + RLENGTH - 1 - valueStart
            return 1
        }
        # The Property elements outside comments, with the values the run
        # needs.
        function rewriteProperties(text,    out, lower, at, tag, value, name, replacement, base) {
            out = ""
            while ((at = index(text, "<")) > 0) {
                out = out substr(text, 1, at - 1)
                text = substr(text, at)
                if (substr(text, 1, 4) == "<!--") {
                    at = index(text, "-->")
                    if (!at) break
                    out = out substr(text, 1, at + 2)
                    text = substr(text, at + 3)
                    continue
                }
                at = index(text, ">")
                if (!at) break
                tag = substr(text, 1, at)
                text = substr(text, at + 1)
                lower = tolower(tag)
                if (lower ~ /^<property[ \t\r\n]/ && valueAt(lower, "name")) {
                    name = substr(lower, valueStart, valueLength)
                    replacement = ""
                    if (valueAt(lower, "value")) {
                        value = substr(tag, valueStart, valueLength)
                        base = value
                        sub(/^.*\//, "", base)
                        if (name == "keyring" || name == "stashfile") replacement = ENVIRON["RUN_DIR"] "/" base
                        else if (name == "plugininstallroot") replacement = ENVIRON["INSTALL_ROOT"]
                        if (replacement != "")
                            tag = substr(tag, 1, valueStart - 1) replacement substr(tag, valueStart + valueLength)
                    }
                }
                out = out tag
            }
            return out text
        }
        { text = text $0 "\n" }
        END {
            lower = tolower(text)
            at = 0
            # The first <Log element outside comments.
            for (pos = 1; pos <= length(text); ) {
                rest = substr(lower, pos)
                comment = index(rest, "<!--")
                element = 0
                if (match(rest, /<log[ \t\r\n]/)) element = RSTART
                if (!element) break
                if (comment && comment < element) {
                    close_at = index(substr(rest, comment), "-->")
                    if (!close_at) break
                    pos += comment + close_at + 1
                    continue
                }
                at = pos + element - 1
                break
            }
            if (at) {
                tag_end = at + index(substr(text, at), ">")
                tag = substr(lower, at, tag_end - at)
                if (match(tag, /[ \t\r\n]name[ \t\r\n]*=[ \t\r\n]*"[^"]*"/)) {
                    value_start = at + RSTART - 1 + index(substr(tag, RSTART), "\"")
                    value_end = value_start + index(substr(text, value_start), "\"") - 1
                    text = substr(text, 1, value_start - 1) ENVIRON["LOG_FILE"] substr(text, value_end)
                }
            }
            text = rewriteProperties(text)
            note = "<!-- Written by scripts/run-demo.sh from " ENVIRON["SOURCE"] \
                   ": change that file, not this copy. -->\n"
            if (substr(text, 1, 5) == "<?xml") {
                first = index(text, "\n")
                text = substr(text, 1, first) note substr(text, first + 1)
            } else {
                text = note text
            }
            printf "%s", text
        }' "$EXAMPLES/plugin-cfg.xml" >"$RUN/plugin-cfg.xml"
}

# The example httpd.conf with the host's files in the run directory, the
# module from the build, the plug-in configuration written above, and the
# other relative paths made absolute against the examples directory (the
# host would resolve them against the copy's directory).
write_httpd_config() {
    RUN_DIR="$RUN" MODULE="$MODULE" EXAMPLES_DIR="$(dirname "$HTTPD_EXAMPLE")" AS_ROOT="$((EUID == 0))" awk '
        function quoted(path) { return "\"" path "\"" }
        function fromExamples(path) {
            gsub(/^["\047]|["\047]$/, "", path)
            return path ~ /^\// ? path : ENVIRON["EXAMPLES_DIR"] "/" path
        }
        BEGIN {
            run = ENVIRON["RUN_DIR"]
            print "# Written by scripts/run-demo.sh from " ENVIRON["EXAMPLES_DIR"] "/httpd.conf:"
            print "# change that file, not this copy."
        }
        # Apache 2.4 started as root serves as www-data.
        END { if (apache && ENVIRON["AS_ROOT"] == 1) print "User www-data\nGroup www-data" }
        tolower($1) == "serverroot" { apache = 1 }
        {
            directive = tolower($1)
            if (directive == "errorlog") print $1, quoted(run "/error.log")
            else if (directive == "transferlog") print $1, quoted(run "/access.log")
            else if (directive == "customlog") print $1, quoted(run "/access.log"), $3
            else if (directive == "pidfile") print $1, quoted(run "/" (apache ? "httpd" : "ap13d") ".pid")
            else if (directive == "defaultruntimedir") print $1, quoted(run)
            else if (directive == "mutex") print $1, "file:" run, $3
            else if (directive == "<directory") print $1, quoted(fromExamples(substr($2, 1, length($2) - 1))) ">"
            else if (directive == "orvanepluginconfig") print $1, quoted(run "/plugin-cfg.xml")
            else if (directive == "documentroot") print $1, quoted(fromExamples($2))
            else if (directive == "loadmodule" && $2 == "app_server_http_module")
                print $1, $2, quoted(ENVIRON["MODULE"])
            else if (directive == "loadmodule") print $1, $2, quoted(fromExamples($3))
            else print
        }' "$HTTPD_EXAMPLE" >"$RUN/httpd.conf"
}

# The listen addresses of httpd.conf, one ADDR:PORT a line (0.0.0.0 when
# the directive names only a port).
listen_addresses() {
    awk 'tolower($1) == "listen" { print ($2 ~ /:/ ? $2 : "0.0.0.0:" $2) }' "$RUN/httpd.conf"
}

# Fields of the lines below: separated by the unit separator (octal 037),
# which, unlike a tab, keeps empty fields when read splits them.
FS_=$'\037'

# The server groups and servers of plugin-cfg.xml, one a line:
#   group NAME LOADBALANCE
#   server GROUP NAME CLONEID WEIGHT ROLE HOST PORT PROTOCOL KEYRING STASHFILE
# ROLE is primary or backup (servers outside a group's PrimaryServers list
# when it has one are "unused"); HOST, PORT and PROTOCOL are those of the
# server's first HTTP transport or, when it has none, of its first HTTPS
# one (with the Keyring and Stashfile properties of that transport), empty
# when it has neither.  Element and attribute names
# are matched without regard to case, as the plug-in's loader does.
list_servers() {
    awk '
        function attribute(tag, name,    lower, value) {
            lower = tolower(tag)
            if (!match(lower, "[ \t\r\n]" name "[ \t\r\n]*=[ \t\r\n]*(\"[^\"]*\"|\047[^\047]*\047)"))
                return ""
            value = substr(tag, RSTART, RLENGTH)
            value = substr(value, index(value, "=") + 1)
            sub(/^[ \t\r\n]*/, "", value)
            return substr(value, 2, length(value) - 2)
        }
        function finishGroup(    i, name, role) {
            print "group", group, balance
            for (i = 1; i <= count; ++i) {
                name = names[i]
                if (name in backup) role = "backup"
                else if (!hasPrimaryList || name in primary) role = "primary"
                else role = "unused"
                print "server", group, name, clone[name], weight[name], role, host[name], port[name], \
                    protocol[name], keyring[name], stash[name]
            }
            group = ""
            count = 0
            hasPrimaryList = 0
            split("", primary); split("", backup)
            split("", clone); split("", weight); split("", host); split("", port)
            split("", protocol); split("", keyring); split("", stash)
        }
        function element(tag,    lower, word, closing, selfClosing, value) {
            lower = tolower(tag)
            closing = substr(lower, 1, 1) == "/"
            selfClosing = substr(lower, length(lower), 1) == "/"
            word = lower
            sub(/^\//, "", word)
            sub(/[ \t\r\n\/].*$/, "", word)
            if (word == "servergroup" || word == "servercluster") {
                if (closing) finishGroup()
                else {
                    group = attribute(tag, "name")
                    balance = attribute(tag, "loadbalance")
                    if (balance == "") balance = "Round Robin"
                }
            } else if (word == "primaryservers" || word == "backupservers") {
                list = closing ? "" : word
                if (word == "primaryservers" && !closing) hasPrimaryList = 1
            } else if (word == "server" && group != "") {
                if (closing) { server = ""; return }
                value = attribute(tag, "name")
                if (list == "primaryservers") primary[value] = 1
                else if (list == "backupservers") backup[value] = 1
                else {
                    names[++count] = value
                    clone[value] = attribute(tag, "cloneid")
                    weight[value] = attribute(tag, "loadbalanceweight")
                    if (weight[value] == "") weight[value] = 1
                    server = selfClosing ? "" : value
                }
            } else if (word == "clusteraddress") {
                server = ""
            } else if (word == "transport") {
                transportOf = ""
                if (closing || server == "") return
                value = tolower(attribute(tag, "protocol"))
                if ((value == "http" && protocol[server] != "http") || (value == "https" && !(server in port))) {
                    host[server] = attribute(tag, "hostname")
                    port[server] = attribute(tag, "port")
                    protocol[server] = value
                    keyring[server] = stash[server] = ""
                    if (!selfClosing) transportOf = server
                }
            } else if (word == "property" && transportOf != "" && protocol[transportOf] == "https") {
                value = tolower(attribute(tag, "name"))
                if (value == "keyring") keyring[transportOf] = attribute(tag, "value")
                else if (value == "stashfile") stash[transportOf] = attribute(tag, "value")
            }
        }
        BEGIN { OFS = "\037" }
        { text = text $0 "\n" }
        END {
            while ((open = index(text, "<")) > 0) {
                text = substr(text, open + 1)
                if (substr(text, 1, 3) == "!--") {
                    end = index(text, "-->")
                    if (!end) break
                    text = substr(text, end + 3)
                    continue
                }
                end = index(text, ">")
                if (!end) break
                element(substr(text, 1, end - 1))
                text = substr(text, end + 1)
            }
        }' "$RUN/plugin-cfg.xml"
}

pids=()
stopping=0

# Stops the programs in the reverse order of their start, each with SIGTERM
# and, if it is still there after ten seconds, SIGKILL.
stop_all() {
    ((stopping)) && return 0
    stopping=1
    local i pid tries
    for ((i = ${#pids[@]} - 1; i >= 0; --i)); do
        pid=${pids[i]}
        kill -TERM "$pid" 2>/dev/null || continue
        for ((tries = 0; tries < 100; ++tries)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

# Waits until the program PID has printed its "listening on ADDR:PORT" line
# into OUTPUT: only then is it the program that holds the port.  A program
# that ends first, or never says so, stops the demo.
wait_until_listening() {
    local pid=$1 output=$2 address=$3 program=$4
    local port=${address##*:} deadline=$((SECONDS + START_TIMEOUT))
    while ((SECONDS < deadline)); do
        if grep -Eq "listening on [0-9.]+:$port( \(TLS\))?\$" "$output" 2>/dev/null; then
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            {
                echo "run-demo: $program could not listen on $address (is port $port in use by another program?)."
                echo "run-demo: what it printed ($(shown "$output")):"
                sed 's/^/    /' "$output"
            } >&2
            stop_and_fail
        fi
        sleep 0.1
    done
    echo "run-demo: $program did not report listening on $address within $START_TIMEOUT s; see $(shown "$output")" >&2
    stop_and_fail
}

stop_and_fail() {
    if ((${#pids[@]} > 1)); then
        echo "run-demo: stopping what was already started" >&2
    fi
    stop_all
    exit 1
}

# What the banner lists: a "group" line per server group, then one line per
# started server (name, role, weight, clone id, address).
started_servers=()
not_started=()
# The weights of the first group's primaries, "4:4:2", for the lines to try.
first_group=""
first_group_weights=""

# The demo's certificates, made once per run in RUN/tls/: a CA, and the
# certificate of the HTTPS application servers (localhost and 127.0.0.1),
# which the plug-in verifies against that CA.
TLS_DIR=""
make_certificates() {
    [[ -n $TLS_DIR ]] && return 0
    TLS_DIR="$RUN/tls"
    command -v openssl >/dev/null || fail "openssl is missing (package openssl; make run installs it)"
    rm -rf "$TLS_DIR"
    mkdir -p "$TLS_DIR"
    loopback_pki "$TLS_DIR" "Orvane demo CA" ||
        fail "openssl could not make the demo's certificates; see $(shown "$TLS_DIR/openssl.log")"
}

# The key database KEYRING (trusting the demo's CA) and its stash file, with
# kstcmd; the plug-in refuses a stash file that others can read.  Under
# Apache 2.4 started as root, the serving processes (www-data) read them.
make_key_store() {
    local keyring=$1 stash=$2 log="$TLS_DIR/kstcmd.log"
    [[ -n $keyring ]] || return 0
    [[ -x $BIN/kstcmd ]] || fail "$BIN/kstcmd is missing; build it first (make run builds it)"
    rm -f "$keyring"
    "$BIN/kstcmd" create --db "$keyring" --password "$KEY_DB_PASSWORD" --trust "$TLS_DIR/ca.pem" >>"$log" 2>&1 ||
        fail "kstcmd could not make the key database $(shown "$keyring"); see $(shown "$log")"
    if [[ -n $stash ]]; then
        rm -f "$stash"
        "$BIN/kstcmd" stash --db "$keyring" --password "$KEY_DB_PASSWORD" --out "$stash" >>"$log" 2>&1 ||
            fail "kstcmd could not make the stash file $(shown "$stash"); see $(shown "$log")"
        chmod 0600 "$stash"
    fi
    if [[ $WEB_HOST == apache24 && $EUID == 0 ]]; then
        chown www-data:www-data "$keyring" ${stash:+"$stash"}
    fi
}

# The ESI pages every application server serves (--esi-dir): a copy of
# examples/esi/ under RUN/pages/esi/, which a run may change.
ESI_PAGES=""
copy_esi_pages() {
    [[ -d $EXAMPLES/esi ]] || return 0
    ESI_PAGES="$RUN/pages"
    rm -rf "$ESI_PAGES"
    mkdir -p "$ESI_PAGES"
    cp -R "$EXAMPLES/esi" "$ESI_PAGES/esi"
}

# Where the lines to try send their HTTPS and ESI requests.
https_server=""
esi_server=""
esi_server_name=""
# What the invalidation servlet sends to the plug-in's monitor to drop the
# fragments of id "offer": message 5 (invalidate by id: a 4-byte type, a
# 2-byte length, the id), then message 1 (the plug-in's process id), whose
# 4-byte answer tells that the first was handled.
ESI_INVALIDATE_OFFER=0000000500056f6666657200000001

start_application_servers() {
    local kind group name clone weight role host port protocol keyring stash listen tls
    while IFS=$FS_ read -r kind group name clone weight role host port protocol keyring stash; do
        if [[ $kind == group ]]; then
            # A group line: NAME LOADBALANCE.
            started_servers+=("group$FS_$group ($name)")
            continue
        fi
        if [[ -z $port ]]; then
            not_started+=("$name (no HTTP transport)")
            continue
        fi
        case $host in
        localhost) listen=127.0.0.1 ;;
        127.*) listen=$host ;;
        *)
            not_started+=("$name ($host is not this machine)")
            continue
            ;;
        esac
        tls=()
        if [[ $protocol == https ]]; then
            make_certificates
            make_key_store "$keyring" "$stash"
            tls=(--tls-cert "$TLS_DIR/server.pem" --tls-key "$TLS_DIR/server.key")
            https_server=${https_server:-$name}
        fi
        if [[ $group == "$ESI_GROUP" && -n $ESI_PAGES && -z $esi_server ]]; then
            esi_server=$listen:$port
            esi_server_name=$name
        fi
        setsid "$BIN/appserver-sim" --name "$name" ${clone:+--clone "$clone"} --listen "$listen:$port" \
            ${ESI_PAGES:+--esi-dir "$ESI_PAGES"} --verbose "${tls[@]}" >"$RUN/$name.log" 2>&1 &
        pids+=("$!")
        wait_until_listening "$!" "$RUN/$name.log" "$listen:$port" "appserver-sim $name"
        started_servers+=("$name$FS_$role$FS_$weight$FS_$clone$FS_$listen:$port$FS_$protocol")
        first_group=${first_group:-$group}
        if [[ $group == "$first_group" && $role == primary ]]; then
            first_group_weights+="${first_group_weights:+:}$weight"
        fi
    done < <(list_servers)
}

# The StatusPath of plugin-cfg.xml's Config element (outside comments), empty
# when it has none: the path the plug-in answers with its status page.
status_path() {
    awk '
        { text = text $0 "\n" }
        END {
            out = ""
            while ((at = index(text, "<!--")) > 0) {
                out = out substr(text, 1, at - 1)
                text = substr(text, at + 4)
                at = index(text, "-->")
                text = at ? substr(text, at + 3) : ""
            }
            text = out text
            if (!match(tolower(text), /<config[ \t\r\n][^>]*>/)) exit
            tag = substr(text, RSTART, RLENGTH)
            if (!match(tolower(tag), "[ \t\r\n]statuspath[ \t\r\n]*=[ \t\r\n]*(\"[^\"]*\"|\047[^\047]*\047)")) exit
            value = substr(tag, RSTART, RLENGTH)
            value = substr(value, index(value, "=") + 1)
            sub(/^[ \t\r\n]*/, "", value)
            print substr(value, 2, length(value) - 2)
        }' "$RUN/plugin-cfg.xml"
}

web_server=""
web_addresses=()

# Apache says nothing when it listens: the demo waits until the port takes
# connections, or the server has ended.
wait_until_accepting() {
    local pid=$1 output=$2 address=$3 program=$4
    local host=${address%:*} port=${address##*:} deadline=$((SECONDS + START_TIMEOUT))
    [[ $host == 0.0.0.0 ]] && host=127.0.0.1
    while ((SECONDS < deadline)); do
        if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            {
                echo "run-demo: $program could not listen on $address (is port $port in use by another program?)."
                echo "run-demo: what it printed ($(shown "$output"), and $(shown "$RUN")/error.log):"
                sed 's/^/    /' "$output" "$RUN/error.log" 2>/dev/null
            } >&2
            stop_and_fail
        fi
        sleep 0.1
    done
    echo "run-demo: $program did not listen on $address within $START_TIMEOUT s; see $(shown "$output")" >&2
    stop_and_fail
}

start_apache24() {
    # Its serving processes run as www-data when started as root: they read
    # the configuration and write the plug-in's log in the run directory.
    chmod a+rx "$RUN"
    touch "$RUN/plugin.log" && chmod a+rw "$RUN/plugin.log"
    (cd "$RUN" && exec setsid "$APACHE2" -f "$RUN/httpd.conf" -DFOREGROUND) >"$RUN/apache2.out" 2>&1 &
    web_server=$!
    pids+=("$web_server")
    local address
    for address in "${web_addresses[@]}"; do
        wait_until_accepting "$web_server" "$RUN/apache2.out" "$address" apache2
    done
}

start_web_server() {
    mapfile -t web_addresses < <(listen_addresses)
    ((${#web_addresses[@]})) || fail "$(shown "$HTTPD_EXAMPLE") has no Listen directive"
    if [[ $WEB_HOST == apache24 ]]; then
        start_apache24
        return
    fi
    # The plug-in opens whatever relative paths it is given from here.
    (cd "$RUN" && exec setsid "$BIN/ap13d" -f "$RUN/httpd.conf") >"$RUN/ap13d.out" 2>&1 &
    web_server=$!
    pids+=("$web_server")
    local address
    for address in "${web_addresses[@]}"; do
        wait_until_listening "$web_server" "$RUN/ap13d.out" "$address" ap13d
    done
}

# The URL of a listen address, for curl.
url_of() {
    local address=$1
    [[ $address == 0.0.0.0:* ]] && address="127.0.0.1:${address#*:}"
    echo "http://$address"
}

# How a server takes part in its group's load balancing.
role_text() {
    local role=$1 weight=$2
    case $role in
    primary) echo "primary, weight $weight" ;;
    backup) echo "backup" ;;
    *) echo "not in PrimaryServers" ;;
    esac
}

print_servers() {
    local line name role weight clone address protocol
    for line in "${started_servers[@]}"; do
        IFS=$FS_ read -r name role weight clone address protocol <<<"$line"
        if [[ $name == group ]]; then
            echo "  $role"
        else
            printf '    %-12s %-18s %-14s %s%s\n' "$name" "$(role_text "$role" "$weight")" \
                "${clone:+clone $clone}" "$address" "$([[ $protocol == https ]] && echo " (HTTPS)")"
        fi
    done
    for line in "${not_started[@]}"; do
        echo "  not started: $line"
    done
}

# The lines to try are those of the sample configuration: the shop on the
# first listen address, the console on the second one.
print_examples() {
    local shop cookies="$RUN/cookies.txt"
    shop=$(url_of "${web_addresses[0]}")
    cat <<EOF
  # load balancing: the primaries share the requests by their weights $first_group_weights
  for i in \$(seq 100); do curl -s $shop/shop/hello | head -1; done | sort | uniq -c

  # affinity: the session cookie brings every request back to its server
  curl -s -c $cookies -b $cookies $shop/shop/cart | head -1
  curl -s -c $cookies -b $cookies $shop/shop/cart | head -1

  # no route matches: the web server serves the file itself
  curl -s -i $shop/index.html
EOF
    local status
    status=$(status_path)
    if [[ -n $status ]]; then
        cat <<EOF

  # the status page (StatusPath, to this machine only): every server's state and figures,
  # as all the web server's processes share them; HTML for a browser, or Prometheus text
  #   $shop$status
  curl -s '$shop$status?format=prometheus' | grep '^orvane_server_requests_total'
EOF
    fi
    if [[ -n $https_server ]]; then
        cat <<EOF

  # HTTPS to the application server: $https_server answers over TLS only, the plug-in
  # verifies its certificate against the CA in its key database ($(shown "$RUN")/tls/ca.pem)
  curl -s $shop/secure/hello | head -1
EOF
    fi
    if [[ -n $esi_server ]]; then
        cat <<EOF

  # ESI: a page assembled from its fragments; offer.html is cached (fetched once: see
  # $(shown "$RUN")/${esi_server_name}.log), news.html is fetched for every page
  curl -s $shop/esi/page.html
  curl -s 'http://$esi_server/_sim/esi/count?path=/esi/offer.html'; echo
  # invalidate the fragments of id "offer" through the invalidation servlet (after an
  # edit of $(shown "$ESI_PAGES")/esi/offer.html, the next page shows the new one)
  curl -s 'http://$esi_server/_sim/esi/send?msg=${ESI_INVALIDATE_OFFER}&reply=4'; echo
EOF
    fi
    ((${#web_addresses[@]} > 1)) || return 0
    local port=${web_addresses[1]##*:}
    cat <<EOF

  # virtual hosts: the console is routed only on port $port
  curl -s http://localhost:$port/console/ | head -1
  curl -s -o /dev/null -w '%{http_code}\\n' $shop/console/
EOF
}

print_banner() {
    local address urls=""
    for address in "${web_addresses[@]}"; do
        urls+=" $(url_of "$address")"
    done
    echo
    echo "The demo is running: $WEB_HOST with the plug-in on$urls"
    echo "Application servers (appserver-sim), as $(shown "$EXAMPLES")/plugin-cfg.xml describes them:"
    print_servers
    echo "Configuration: $(shown "$RUN")/httpd.conf and plugin-cfg.xml, written from $(shown "$HTTPD_EXAMPLE")"
    echo "  and $(shown "$EXAMPLES")/plugin-cfg.xml"
    echo "Logs in $(shown "$RUN")/: error.log, access.log, plugin.log (the plug-in's own), $(basename "$WEB_PROGRAM").out,"
    echo "  and NAME.log of every application server"
    echo
    print_examples
    echo
    echo "Press Ctrl-C to stop."
}

# The programs run in sessions of their own (setsid, which keeps their
# process ids): Ctrl-C, or a signal to the demo's process group, reaches
# the demo only, whose trap then stops them in order.  Were they to get it
# too, ap13d could end before the trap ran, and the demo would take that
# for a web server that stopped by itself.
#
# Ctrl-C in a terminal goes to the whole foreground process group, and make
# reports its recipe as interrupted even when the demo then ends cleanly.
# In a terminal the demo therefore runs as a job of its own (bash -m gives
# it its own process group and the terminal), so that Ctrl-C reaches the
# demo and its programs only.  Ctrl-Z is ignored there: a stopped job of
# that inner shell would be left behind when it exits.
run_as_terminal_job() {
    if [[ -t 0 && -z ${RUN_DEMO_AS_JOB:-} ]]; then
        # shellcheck disable=SC2016 # expanded by the inner shell
        RUN_DEMO_AS_JOB=1 exec "$BASH" -m -c '"$BASH" "$0" "$@"; exit $?' "$0" "$@"
    fi
    [[ -n ${RUN_DEMO_AS_JOB:-} ]] && trap '' TSTP
    return 0
}

main() {
    run_as_terminal_job "$@"
    parse_arguments "$@"
    BIN="$BUILD/bin"
    choose_web_server
    mkdir -p "$RUN"
    RUN="$(cd "$RUN" && pwd)"

    trap stop_all EXIT
    # Ctrl-C and SIGTERM are the ordinary way to end the demo, also while it
    # builds; so is closing its terminal.
    trap 'echo; say "stopping"; stop_all; say "stopped"; exit 0' INT TERM HUP

    ((BUILD_FIRST)) && build_demo
    check_programs
    write_plugin_config
    write_httpd_config
    copy_esi_pages
    start_application_servers
    start_web_server
    print_banner

    local status=0
    wait "$web_server" || status=$?
    # Reached only when ap13d ended by itself; a signal to the demo runs the
    # trap above instead.
    echo "run-demo: $WEB_HOST stopped by itself (exit status $status); see $(shown "$RUN")/error.log" >&2
    exit 1
}

main "$@"
