// The request `orvane-cfg explain` asks about, from its command line.
#pragma once

#include <string>
#include <vector>

struct ExplainOptions {
    std::string configFile;
    std::string host = "localhost";
    int port = 80;  // of the Host header, also taken as the connection's
    bool https = false;
    std::string method = "GET";
    std::string uri;                   // path with its parameters and query, as the browser sent it
    std::vector<std::string> cookies;  // NAME=VALUE
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    std::vector<std::string> downServers;                      // marked down, as after a failed attempt
    std::string partitionTable;                                // a partition table as a server sends it
    bool partitionTableGiven = false;
    bool json = false;
};

// FILE --host HOST[:PORT] [options] URI; false with a message for problem.
bool parseExplainOptions(const std::vector<std::string>& args, ExplainOptions& options, std::string& problem);
