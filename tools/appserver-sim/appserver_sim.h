// The sample application server's settings and the answer it builds for one
// request.
#pragma once

#include <atomic>
#include <string>

#include "http1_http_parse.h"
#include "http1_io.h"

namespace appsim {

struct Options {
    std::string name = "appserver";
    std::string cloneId;  // empty: no session cookies
    std::string listen = "127.0.0.1:0";
    std::string cookieName = "JSESSIONID";
    char cloneSeparator = ':';
    std::string partitionTable;  // empty: no partition table
    std::string tableVersion = "1";
    int handshakeStatus = 200;
    int status = 200;  // of every answer without a sim_status switch
    int delayMs = 0;
    bool verbose = false;
    std::string recordFile;  // empty: no record of requests and answers
    bool garbage = false;    // answer bytes that are not HTTP
    long idleTimeoutMs = 30000;
    std::string esiDir;  // empty: no ESI pages (appserver_sim_esi.cpp)
    // HTTPS (appserver_sim_tls.cpp): PEM files; with a client CA every
    // browser must show a certificate it issued.
    std::string tlsCert, tlsKey, tlsClientCa;
};

// What a request asks for through sim_* query parameters or X-Sim-*
// headers (the header wins).
struct Switches {
    int delayMs = 0;
    int status = 200;
    long closeAfter = -1;            // body bytes sent before closing; -1 all
    std::string framing = "length";  // length, chunked or close
    long size = 0;                   // pad the body to this many bytes
    std::string partitionTable, tableVersion;
    std::string cookie;       // "0": none, "new": a new session
    std::string extraHeader;  // "Name: value"
    std::string body;         // replaces the echo when set
    std::string contentType = "text/plain";
};

struct Answer {
    int status = 200;
    std::string head;  // status line and headers, without framing
    std::string body;
    std::string framing = "length";
    long closeAfter = -1;
    int delayMs = 0;
    bool headOnly = false;
};

Switches readSwitches(const http1::MessageHead& head, const Options& opt);
Answer buildAnswer(const http1::MessageHead& head, const std::string& body, const Options& opt, long count);
std::string percentDecode(const std::string& s);
const char* reasonFor(int status);

// The record lets a test tell which request reached which server and
// whether that server answered it.  All servers may share one file: each
// line is one append, so the file keeps the order in which things happened.
bool openRecord(const std::string& path);
void recordReceived(const Options& opt, const http1::MessageHead& head, const std::string& body, bool peerGone);
void recordAnswered(const Options& opt, const http1::MessageHead& head, const std::string& outcome);

// False (with a message on standard error) when the TLS files are unusable.
bool setUpTls(const Options& opt);
bool tlsEnabled();
// The handshake of a new connection when TLS is on; false when it failed.
bool beginTls(http1::SocketConn& conn);

}  // namespace appsim
