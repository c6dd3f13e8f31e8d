// What the plug-in would do with one request under a configuration, as
// `orvane-cfg explain` reports it.
#pragma once

#include <string>
#include <vector>

struct RouteMatchReport {
    std::string virtualHostGroup;  // "" when the route has none (matches any host)
    std::string virtualHost;       // the best virtual host, as "host:port"
    int virtualHostScore = 0;
    int virtualHostExact = 0;
    std::string uriGroup;  // "" when the route has none
    std::string uri;       // the best URI pattern
    int uriScore = 0;
    int uriExact = 0;
    int score = 0;  // of the route: virtual host plus URI
    int exact = 0;
    std::string serverGroup;
};

struct SessionIdReport {
    std::string source;  // "ssl-cookie", "cookie" or "url"
    std::string name;    // the cookie or URL parameter
    std::string value;
    std::vector<std::string> cloneIds;
    std::vector<std::string> servers;  // per clone id, the server with it ("" when none)
};

struct Explanation {
    std::string method;
    std::string host;
    int port = 0;
    std::string uri;

    std::vector<RouteMatchReport> matchingRoutes;  // in the order the plug-in weighs them
    // "forwarded": a route with a server group won; "web-server": no route
    // scores, the web server keeps the request; "no-server-group": the
    // winning route names no server group (the request fails with 400).
    std::string outcome;
    int chosenRoute = -1;  // index into matchingRoutes
    std::string serverGroup;

    bool affinityUsed = false;
    std::string affinityCookie;
    std::string affinityUrl;
    std::vector<SessionIdReport> sessionIds;
    // "server": affinity chose affinityServer; "none": ordinary balancing
    // picks the server; "no-server": no server can take it (partition
    // lookup); "undecided": the partition table must be fetched first.
    std::string affinityDecision = "none";
    std::string affinityServer;
    std::string affinityCloneId;
    bool failover = false;

    bool partitionsUsed = false;
    bool partitionTableStored = false;
    std::string partitionCase;

    std::string clusterAddress;
    std::string loadBalance;  // "round-robin" or "random"
    std::vector<std::string> balancingOrder;
    std::vector<std::string> downServers;
    std::vector<std::string> drainingServers;  // Drain="true": only their sessions reach them
    std::string firstServer;                   // the server the first attempt goes to
};
