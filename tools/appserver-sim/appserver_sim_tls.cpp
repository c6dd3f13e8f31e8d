// HTTPS for appserver-sim: one server context for the process, made from
// --tls-cert / --tls-key (and --tls-client-ca, which makes every browser
// show a certificate issued by it), and the handshake of each connection.
#include <cstdio>
#include <memory>
#include <string>

#include "appserver_sim.h"
#include "http1_io.h"
#include "http1_tls.h"

namespace appsim {

namespace {

constexpr long handshakeTimeoutMs = 10000;

// Set once before the first connection is accepted, read-only afterwards.
std::shared_ptr<const http1::TlsContext> tlsContext;

}  // namespace

bool setUpTls(const Options& opt) {
    if (opt.tlsCert.empty() && opt.tlsKey.empty() && opt.tlsClientCa.empty()) return true;
    http1::TlsServerSettings settings;
    settings.certificateFile = opt.tlsCert;
    settings.keyFile = opt.tlsKey;
    settings.caCertificateFile = opt.tlsClientCa;
    settings.verifyClient = opt.tlsClientCa.empty() ? http1::VerifyClient::none : http1::VerifyClient::require;
    settings.certificateName = "--tls-cert";
    settings.keyName = "--tls-key";
    settings.caName = "--tls-client-ca";
    std::string error;
    tlsContext = http1::TlsContext::makeServer(settings, error);
    if (!tlsContext) std::fprintf(stderr, "appserver-sim: %s\n", error.c_str());
    return tlsContext != nullptr;
}

bool tlsEnabled() { return tlsContext != nullptr; }

bool beginTls(http1::SocketConn& conn) {
    if (!tlsContext) return true;
    return conn.startTls(tlsContext) &&
           conn.completeHandshake(http1::deadlineAfterMs(handshakeTimeoutMs)) == http1::IoStatus::ok;
}

}  // namespace appsim
