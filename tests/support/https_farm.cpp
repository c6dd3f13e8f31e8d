/*
 * Turns plain structs into a plug-in configuration and starts the farm with it. The XML is
 * assembled by string concatenation, one Server element per back end in vector order, and
 * startHttpsFarm writes it before the web server starts. Strings go in as they are, so names,
 * values and attribute text must already be valid inside XML.
 */
#include "https_farm.h"

#include "kst_test_pki.h"

namespace e2etest {

namespace {

std::string transportXml(const BackendServer& server) {
    std::string xml = "      <Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(server.port) +
                      "\" Protocol=\"" + server.protocol + "\"";
    // Without properties the element closes itself; otherwise the open tag is finished and each
    // pair becomes a nested Property.
    if (server.properties.empty()) return xml + "/>\n";
    xml += ">\n";
    for (const auto& [name, value] : server.properties)
        xml += "        <Property Name=\"" + name + "\" Value=\"" + value + "\"/>\n";
    return xml + "      </Transport>\n";
}

}  // namespace

HttpsConfig serversOnly(std::vector<BackendServer> servers) {
    HttpsConfig config;
    config.servers = std::move(servers);
    return config;
}

std::string httpsConfigXml(const E2eFarm& farm, const HttpsConfig& config) {
    const std::string root = config.installRoot.empty() ? ksttest::kitInstallRoot() : config.installRoot;
    std::string xml = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\" " + config.configAttributes +
                      ">\n  <Log LogLevel=\"" + config.logLevel + "\" Name=\"" + farm.pluginLog +
                      "\"/>\n  <Property Name=\"PluginInstallRoot\" Value=\"" + root +
                      "\"/>\n"
                      "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
                      "  <UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n"
                      "  <ServerGroup Name=\"farm\" " +
                      config.groupAttributes + ">\n";
    for (const BackendServer& server : config.servers)
        xml += "    <Server Name=\"" + server.name + "\" " + server.attributes + ">\n" + transportXml(server) +
               "    </Server>\n";
    return xml +
           "  </ServerGroup>\n"
           "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"app\" ServerGroup=\"farm\"/>\n"
           "</Config>\n";
}

bool startHttpsFarm(E2eFarm& farm, const HttpsConfig& config) {
    farm.writePluginConfig(httpsConfigXml(farm, config));
    FarmSettings settings;
    settings.host.startServers = 1;
    return farm.web.start(farm.hostSettings(settings));
}

std::vector<std::pair<std::string, std::string>> keyStore(const std::string& db, const std::string& password,
                                                          const std::string& label) {
    std::vector<std::pair<std::string, std::string>> properties{{"Keyring", db}, {"Password", password}};
    // An empty label leaves the property out altogether, which differs from writing certLabel with
    // an empty value.
    if (!label.empty()) properties.emplace_back("certLabel", label);
    return properties;
}

}  // namespace e2etest
