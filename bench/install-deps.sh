#!/bin/sh
# Installs what the side-by-side benchmark needs from Debian's packages, only
# what is missing.  Package scripts are kept from starting the services they
# install: the benchmark starts its own instances on loopback ports.
set -e
cd "$(dirname "$0")/.."

PACKAGES="nginx-light haproxy apache2 wrk"

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
policy=/usr/sbin/policy-rc.d
created_policy=""
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
    created_policy=yes
fi
status=0
log=$(mktemp)
# shellcheck disable=SC2086
./scripts/install-deps.sh $PACKAGES >"$log" 2>&1 || status=$?
cat "$log"
[ -n "$created_policy" ] && $SUDO rm -f "$policy"
# Services a fresh install may have started anyway are stopped again.
if grep -q "Installing missing packages" "$log"; then
    for daemon in nginx haproxy apache2; do
        $SUDO pkill -x "$daemon" 2>/dev/null || true
    done
fi
rm -f "$log"
exit $status
