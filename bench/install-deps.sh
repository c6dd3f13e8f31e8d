#!/bin/sh
# Installs what the side-by-side benchmark needs from Debian's packages, only
# what is missing.  Package scripts are kept from starting the services they
# install: the benchmark starts its own instances on loopback ports.
set -e

PACKAGES="nginx-light haproxy apache2 wrk"

missing=""
for pkg in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done
[ -z "$missing" ] && exit 0

echo "Installing missing packages:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

policy=/usr/sbin/policy-rc.d
created_policy=""
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
    created_policy=yes
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q || true
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
[ -n "$created_policy" ] && $SUDO rm -f "$policy"
# Services the packages may have started anyway are stopped again.
for daemon in nginx haproxy apache2; do
    $SUDO pkill -x "$daemon" 2>/dev/null || true
done
exit 0
