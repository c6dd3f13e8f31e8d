// nginx as an HTTPS back end for end-to-end tests: one private instance
// with one TLS site per port, each answering every request with a line
// that names the site, the client certificate's subject and the TLS
// connection, and logging one line per request.
#pragma once

#include <string>
#include <vector>

#include "ap13_process.h"

namespace e2etest {

struct TlsSite {
    std::string name;
    std::string cert, key;  // PEM files of the site's certificate
    std::string clientCa;   // when set, a client certificate from this CA is required
    bool stall = false;     // a plain TCP listener that accepts and never answers, no nginx
};

class NginxTlsBackend {
public:
    NginxTlsBackend();
    ~NginxTlsBackend();
    NginxTlsBackend(const NginxTlsBackend&) = delete;
    NginxTlsBackend& operator=(const NginxTlsBackend&) = delete;

    // Starts nginx with the sites (a few attempts should a chosen port be
    // taken meanwhile); ports[i] is the port of sites[i].
    bool start(const std::vector<TlsSite>& sites);
    std::string errors() const;
    // Lines of the access log: "site=NAME conn=N requests=M client=DN".
    std::string accessLog() const;

    std::string dir;
    std::vector<int> ports;

private:
    bool startOnce(const std::vector<TlsSite>& sites);
    ap13test::TestProcess process_;
    std::vector<int> stalled_;  // listeners of the stalled sites
};

}  // namespace e2etest
