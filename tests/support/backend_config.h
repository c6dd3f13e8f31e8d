// plugin-cfg.xml texts for end-to-end tests: one route from every host and
// URI to one server group "g" whose servers listen on 127.0.0.1 ports.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ServerDef {
    ServerDef(std::string name_, int port_, std::string attributes_ = "", std::string transportAttributes_ = "")
        : name(std::move(name_)),
          port(port_),
          attributes(std::move(attributes_)),
          transportAttributes(std::move(transportAttributes_)) {}
    std::string name;
    int port;
    std::string attributes;           // extra Server attributes, e.g. CloneID="a"
    std::string transportAttributes;  // extra Transport attributes
};

std::string backendConfigXml(const std::vector<ServerDef>& servers, const std::string& groupAttributes = "",
                             const std::string& configAttributes = "", const std::string& virtualHost = "*:*");
