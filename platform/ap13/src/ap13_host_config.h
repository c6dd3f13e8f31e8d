// The host's own settings, read from the httpd.conf subset.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http1_tls.h"

namespace ap13 {

struct ListenAddress {
    std::string text;  // as written, e.g. "127.0.0.1:8080"
    in_addr addr{};
    uint16_t port = 0;  // 0: an ephemeral port chosen at bind time
    bool tls = false;   // SSLListen: every connection begins with a TLS handshake
};

struct HostConfig {
    std::string configFile;  // absolute
    std::string configDir;
    std::vector<ListenAddress> listens;
    std::string serverName;
    std::string documentRoot;
    std::string errorLog;
    std::string transferLog;
    std::string pidFile;
    int timeout = 300;
    bool keepAlive = true;
    int keepAliveTimeout = 15;
    int maxKeepAliveRequests = 100;
    int startServers = 5;
    int threadsPerChild = 1;      // requests in flight per process (fibers)
    int loopThreadsPerChild = 1;  // event-loop threads per process
    int limitRequestLine = 8190;
    int limitRequestFields = 100;
    int limitRequestFieldsize = 8190;
    long limitRequestBody = 0;
    int logLevel = 4;  // APLOG_WARNING
    // Extensions for testing modules: variables put into every request's
    // subprocess environment, and the scheme reported as "ap::http::method".
    std::vector<std::pair<std::string, std::string>> setEnv;
    std::string scheme;
    // SSLCertificateFile and the like; the context is made from them once
    // the whole file is read, and is shared by every TLS connection.
    http1::TlsServerSettings tlsSettings;
    std::shared_ptr<const http1::TlsContext> tls;
};

// Resolves `path` against `dir` unless it is absolute.
std::string resolvePath(const std::string& dir, const std::string& path);

}  // namespace ap13
