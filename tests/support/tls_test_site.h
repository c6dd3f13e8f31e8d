// TLS for tests of ap13d's own listener: the directives of a site serving
// the test PKI's server certificate, the client contexts a browser would
// use, and the port of the TLS listener.
#pragma once

#include <memory>
#include <string>

#include "ap13_server.h"
#include "http1_tls.h"
#include "kst_test_pki.h"

namespace tlstest {

// SSLListen on a free port with the server certificate; client
// certificates from the test CA when `verify` is optional or require.
inline std::string sslDirectives(const ksttest::TestPki& pki, const std::string& verify = "none") {
    std::string text = "SSLListen 127.0.0.1:0\nSSLCertificateFile " + pki.server.cert + "\nSSLCertificateKeyFile " +
                       pki.server.key + "\n";
    if (verify != "none") text += "SSLCACertificateFile " + pki.caCert + "\nSSLVerifyClient " + verify + "\n";
    return text;
}

enum class ClientCert { none, trusted, untrusted };

inline std::shared_ptr<const http1::TlsContext> browserContext(const ksttest::TestPki& pki,
                                                               ClientCert cert = ClientCert::none,
                                                               bool tls12Only = false) {
    http1::TlsClientSettings s;
    s.caCertificateFile = pki.caCert;
    s.tls12Only = tls12Only;
    if (cert == ClientCert::trusted) {
        s.certificateFile = pki.client.cert;
        s.keyFile = pki.client.key;
    } else if (cert == ClientCert::untrusted) {
        s.certificateFile = pki.rogue.cert;
        s.keyFile = pki.rogue.key;
    }
    std::string error;
    return http1::TlsContext::makeClient(s, error);
}

// The TLS listener's port from its "listening on ... (TLS)" line, which
// follows the plain listener's; 0 when it does not come.
inline int tlsPort(ap13test::TestProcess& process) {
    auto line = process.waitForLine("(TLS)", 10000);
    if (!line) return 0;
    size_t colon = line->rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(line->substr(colon + 1));
}

}  // namespace tlstest
