// The plug-in in ap13d in front of HTTPS back ends: a plugin-cfg.xml whose
// servers have HTTPS transports with key-store properties, the kit found
// under the build directory (PluginInstallRoot), and the certificates and
// key databases of a test PKI.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "e2e_farm.h"

namespace e2etest {

struct BackendServer {
    std::string name;
    std::string protocol;  // "https" or "http"
    int port = 0;
    std::vector<std::pair<std::string, std::string>> properties;  // of the transport
    std::string attributes = "ConnectTimeout=\"3\" ServerIOTimeout=\"10\"";
};

struct HttpsConfig {
    std::vector<BackendServer> servers;
    std::string configAttributes;  // e.g. SSLConsolidate="true"
    std::string installRoot;       // "" for the build directory
    std::string groupAttributes = "RetryInterval=\"60\"";
    std::string logLevel = "Trace";
};

// A configuration of these servers with every other setting at its default.
HttpsConfig serversOnly(std::vector<BackendServer> servers);

std::string httpsConfigXml(const E2eFarm& farm, const HttpsConfig& config);
// Writes the configuration and starts ap13d (one serving process, so that
// its connection pool is the only one).
bool startHttpsFarm(E2eFarm& farm, const HttpsConfig& config);

// Key-store properties for a key database and its password.
std::vector<std::pair<std::string, std::string>> keyStore(const std::string& db, const std::string& password,
                                                          const std::string& label = "");

}  // namespace e2etest
