#!/bin/bash
# Prints COUNT routing rules that never match the benchmark's requests, in
# the syntax of one front end, for a configuration with many applications
# of which only the catch-all one is asked for:
#
#   gen-routes.sh plugin-cfg COUNT   UriGroup + Route pairs (ap13d's module)
#   gen-routes.sh nginx COUNT        location blocks
#   gen-routes.sh haproxy COUNT      use_backend lines of the frontend
#
# Every rule names a context root /ctxNNNN/ of its own.  The requests ask
# for /shop/catalog/1k, longer than the rules' literal prefixes, so that
# each rule has to be compared and none can be passed over by its length
# alone.  Every rule leads to the same balanced pair as the catch-all: only
# the cost of finding the route differs.
set -euo pipefail

usage() {
    echo "usage: $0 plugin-cfg|nginx|haproxy COUNT" >&2
    exit 2
}

[ $# -eq 2 ] || usage
kind=$1 count=$2
case $count in '' | *[!0-9]*) usage ;; esac

case $kind in
    plugin-cfg)
        for ((i = 1; i <= count; i++)); do
            printf '    <UriGroup Name="ctx%04d_uris">\n' "$i"
            printf '        <Uri Name="/ctx%04d/*" AffinityCookie="JSESSIONID"/>\n' "$i"
            printf '    </UriGroup>\n'
            printf '    <Route VirtualHostGroup="all_hosts" UriGroup="ctx%04d_uris" ServerGroup="cluster"/>\n' "$i"
        done
        ;;
    nginx)
        for ((i = 1; i <= count; i++)); do
            printf '        location /ctx%04d/ {\n' "$i"
            # shellcheck disable=SC2016 # nginx variable, not ours
            printf '            proxy_pass http://$member;\n'
            printf '            proxy_http_version 1.1;\n'
            printf '            proxy_set_header Connection "";\n'
            printf '        }\n'
        done
        ;;
    haproxy)
        for ((i = 1; i <= count; i++)); do
            printf '    use_backend cluster if { path_beg /ctx%04d/ }\n' "$i"
        done
        ;;
    *) usage ;;
esac
