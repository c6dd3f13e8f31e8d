#!/bin/sh
# Installs what the side-by-side benchmark needs from Debian's packages, only
# what is missing (scripts/install-deps.sh keeps the servers it installs from
# starting as services: the benchmark starts its own on loopback ports).
set -e
cd "$(dirname "$0")/.."

PACKAGES="nginx-light haproxy apache2 apache2-dev wrk python3"
# Only for counting system calls: the benchmark runs without them.
OPTIONAL_PACKAGES="linux-perf strace"
# The HTTPS row's certificates and the ESI row's peer: without them those
# rows say what is missing and the rest runs.
ROW_PACKAGES="openssl varnish"

# shellcheck disable=SC2086
./scripts/install-deps.sh $PACKAGES
# shellcheck disable=SC2086
./scripts/install-deps.sh $OPTIONAL_PACKAGES ||
    echo "bench: could not install $OPTIONAL_PACKAGES; system calls will not be counted" >&2
# shellcheck disable=SC2086
./scripts/install-deps.sh $ROW_PACKAGES ||
    echo "bench: could not install $ROW_PACKAGES; the HTTPS and ESI rows run with what there is" >&2
