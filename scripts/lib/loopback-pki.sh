# shellcheck shell=bash
# Sourced by the demo and the benchmark: a throw-away CA and the certificate
# of the loopback servers it signs (DNS localhost, IP 127.0.0.1), made with
# the openssl command.
#
# loopback_pki DIR "CA NAME" : DIR/ca.pem, ca.key, server.pem, server.key;
# openssl's output goes to DIR/openssl.log.  Returns non-zero when openssl
# fails.
loopback_pki() {
    local dir=$1 ca_name=$2 key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    mkdir -p "$dir" || return 1
    cat >"$dir/pki.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
    {
        openssl req -x509 "${key[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 30 \
            -subj "/CN=$ca_name" -config "$dir/pki.cnf" -extensions ca &&
            openssl req -new "${key[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" \
                -subj "/CN=localhost" -config "$dir/pki.cnf" &&
            openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
                -set_serial "$(date +%s)" -days 30 -out "$dir/server.pem" \
                -extfile "$dir/pki.cnf" -extensions server
    } >"$dir/openssl.log" 2>&1
}
