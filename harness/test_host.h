// A host of our own for driving the request core without a web server: a
// browser request goes in, the answer the core writes through the host
// callbacks comes out recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct BrowserRequest {
    std::string method = "GET";
    std::string uri = "/";
    std::string query;  // without '?'; empty: none
    bool hasQuery = false;
    const char* hostname = "localhost";  // null: the request names no host
    int port = 80;                       // physical port of the connection
    int logicalPort = 80;                // port of the Host header
    HeaderList headers;                  // the browser's headers, in order
    std::string body;
    bool chunked = false;        // body arrives with chunked transfer coding
    size_t readPiece = 65536;    // most bytes read_body hands over per call
    int readBodyResult = 0;      // non-zero: read_body fails with it on the first call
    int extendedInfoResult = 0;  // non-zero: get_extended_info fails with it
    // Runs inside get_extended_info: after the core took the request's
    // configuration, before it builds the outgoing request.
    std::function<void()> duringRequest;
    // ExtRequestInfo the host reports.
    std::string scheme = "http";
    std::string isSecure = "false";
    std::string remoteAddr = "127.0.0.1";
    std::string remoteHost = "localhost";
    std::string protocol = "HTTP/1.1";
    std::string cipherSuite, clientCert, authType, remoteUser, sslSessionID;
    // Browser that goes away: write_body fails with 7 once this many body
    // bytes were written (-1: never).
    long writeBodyFailAfter = -1;
    int64_t time = 0;  // arrival time; 0: now
};

struct BrowserAnswer {
    int headerWrites = 0;
    int status = 0;
    std::string reason;
    HeaderList headers;
    std::string body;
    int bodyWrites = 0;
    bool bodyBrokenOff = false;   // the core said the body will never be complete
    std::vector<int> states;      // set_state calls, in order
    std::string bodyRead;         // what read_body handed to the core
    HeaderList forwardedHeaders;  // what get_headers put on the outgoing request
    bool poolReleased = false;    // the core destroyed the request's pool

    const std::string* header(const std::string& name) const;
};

class TestHost {
public:
    // Installs the test host's callback table as ovCallbacks.
    static void install();
    // Runs one request through orvaneHandleRequest; the result code.
    static int handle(const BrowserRequest& request, BrowserAnswer& answer);
    // orvaneShouldHandleRequest for the same request.
    static int shouldHandle(const BrowserRequest& request);
};
