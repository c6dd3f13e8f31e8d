# shellcheck shell=bash
# Sourced by run-bench.sh: configuration files from the templates of conf/.

# render TEMPLATE OUTPUT KEY=VALUE... : every @KEY@ replaced by VALUE.  A
# value of the form <FILE replaces the whole line holding @KEY@ by FILE's
# lines (for generated blocks such as a thousand routes); an empty file
# just removes the line.
render() {
    local template=$1 output=$2
    shift 2
    local script=() kv key value
    for kv in "$@"; do
        key=${kv%%=*} value=${kv#*=}
        if [ "${value:0:1}" = "<" ]; then
            [ -f "${value:1}" ] || die "render: no file ${value:1} for @$key@"
            script+=(-e "/@${key}@/{" -e "r ${value:1}" -e "d" -e "}")
            continue
        fi
        value=${value//\\/\\\\}
        value=${value//|/\\|}
        value=${value//&/\\&}
        script+=(-e "s|@${key}@|${value}|g")
    done
    sed "${script[@]}" "$template" >"$output"
    if grep -q '@[A-Z_0-9]*@' "$output"; then die "unfilled placeholder in $output: $(grep -m1 -o '@[A-Z_0-9]*@' "$output")"; fi
}
