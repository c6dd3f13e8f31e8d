/*
 * Builds the plug-in configuration as one string, from the outside in: host and URI groups, the
 * server group with one entry for each given server, then the route that ties them together by the
 * names "vh", "all" and "g".
 */
#include "backend_config.h"

std::string backendConfigXml(const std::vector<ServerDef>& servers, const std::string& groupAttributes,
                             const std::string& configAttributes, const std::string& virtualHost) {
    // The attribute texts are pasted in unescaped, so they must be valid XML already and must not
    // repeat an attribute written here, such as RefreshInterval.
    std::string xml = "<Config RefreshInterval=\"-1\" " + configAttributes + ">\n";
    xml += "<VirtualHostGroup Name=\"vh\"><VirtualHost Name=\"" + virtualHost + "\"/></VirtualHostGroup>\n";
    xml += "<UriGroup Name=\"all\"><Uri Name=\"/*\"/></UriGroup>\n";
    xml += "<ServerGroup Name=\"g\" " + groupAttributes + ">\n";
    for (const ServerDef& server : servers) {
        xml += "  <Server Name=\"" + server.name + "\" " + server.attributes + ">\n";
        xml += "    <Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(server.port) + "\" Protocol=\"http\" " +
               server.transportAttributes + "/>\n";
        xml += "  </Server>\n";
    }
    xml += "</ServerGroup>\n";
    xml += "<Route VirtualHostGroup=\"vh\" UriGroup=\"all\" ServerGroup=\"g\"/>\n";
    xml += "</Config>\n";
    return xml;
}
