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
# shellcheck disable=SC2086
./scripts/install-deps.sh $PACKAGES || status=$?
[ -n "$created_policy" ] && $SUDO rm -f "$policy"
exit $status
