/*
 * Records a request's TLS details for modules, as a context entry and as environment variables in
 * subprocess_env.
 */
#include <string>

#include "ap13_httpd.h"
#include "ap13_request.h"
#include "ap13_table.h"
#include "http1_tls.h"

namespace ap13 {

namespace {

// An empty value leaves the variable as it was, so a detail the session lacks does not appear as
// an empty string.
void setVariable(request_rec* r, const char* name, const std::string& value) {
    if (!value.empty()) ap_table_set(r->subprocess_env, name, value.c_str());
}

}  // namespace

void describeTls(request_rec* r, const http1::TlsSession& tls) {
    ap_ctx_set(r->ctx, "ap::http::method", const_cast<char*>("https"));
    ap_table_set(r->subprocess_env, "HTTPS", "on");
    setVariable(r, "SSL_VERSION_LIBRARY", http1::tlsLibraryVersion());
    setVariable(r, "SSL_PROTOCOL", tls.protocol());
    setVariable(r, "SSL_CIPHER", tls.cipher());
    setVariable(r, "SSL_SESSION_ID", tls.sessionIdHex());
    setVariable(r, "SSL_CLIENT_CERT", tls.peerCertificatePem());
}

}  // namespace ap13
