# Sourced by scripts that run the demo beside whatever else the machine
# runs (the demo's test, the status-page screenshot).
#
# demo_start_on_free_ports ROOT BUILD WORK: copies ROOT/examples to
# WORK/examples with every port moved to a free one, starts the demo from
# BUILD with its run directory WORK/run and its output in WORK/demo.out,
# sets `demo` to its process id and waits until it serves.  Returns 1 when
# the demo ended first, 2 when it did not serve within 120 s.
demo_start_on_free_ports() {
    local root=$1 build=$2 work=$3
    cp -R "$root/examples" "$work/examples"
    python3 "$root/scripts/lib/examples-on-free-ports.py" "$work/examples"
    "$root/scripts/run-demo.sh" --no-build --build-dir "$build" --examples "$work/examples" \
        --run-dir "$work/run" </dev/null >"$work/demo.out" 2>&1 &
    demo=$!
    for _ in $(seq 1200); do
        grep -q "Press Ctrl-C to stop" "$work/demo.out" && return 0
        kill -0 "$demo" 2>/dev/null || return 1
        sleep 0.1
    done
    return 2
}
