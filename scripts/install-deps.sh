#!/bin/sh
# Installs Debian packages that are missing, only those: by default what the
# build and the tests need, or the packages named as arguments.  Runs
# apt-get non-interactively (as root, or through sudo).
set -e

PACKAGES="${*:-g++ make cmake pkg-config python3 libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl libboost-context-dev nginx-light apache2 apache2-dev tomcat10 tomcat10-examples varnish python3-prometheus-client chromium fonts-dejavu-core}"

missing=""
for pkg in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done

[ -z "$missing" ] && exit 0

echo "Installing missing packages:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# Servers installed for the tests (nginx, Tomcat) must not start as system
# services: the tests start their own instances on loopback ports.
policy=/usr/sbin/policy-rc.d
created_policy=""
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
    created_policy=yes
fi
status=0
$SUDO apt-get update -q || true
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing || status=$?
[ -n "$created_policy" ] && $SUDO rm -f "$policy"
exit $status
