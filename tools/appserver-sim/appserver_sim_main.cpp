// appserver-sim: a small multi-threaded HTTP/1.1 application server for the
// demo and the tests.  One thread per connection, keep-alive, bounded waits.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "appserver_sim.h"
#include "appserver_sim_esi.h"
#include "http1_body.h"
#include "http1_io.h"

namespace appsim {

namespace {

// Parses the command line, prepares the record file and TLS, then binds the listening socket and
// accepts connections until SIGTERM or SIGINT ends the process. Each accepted socket goes to a
// detached thread running serve, which does the TLS handshake and then repeats one cycle: read a
// head, read the body, build an answer, write it, and decide whether the connection can carry
// another request. The threads share the options, which are not changed after start-up, and two
// atomic counters. Set-up order matters: signals are blocked before this code starts its first
// thread, and TLS is ready before the first accept.
constexpr long ioTimeoutMs = 10000;
constexpr uint64_t maxBody = 64u << 20;
constexpr int maxConnections = 1000;

// Counts requests over all connections, once the body has been read in full. Those taken by the
// ESI servlet or refused earlier are not counted.
std::atomic<long> requestCount{0};
// Raised by the accept loop and lowered by serve on both of its exits.
std::atomic<int> openConnections{0};

const char usageText[] =
    "Usage: appserver-sim [options]\n"
    "  --name NAME              server name echoed in every answer (default appserver)\n"
    "  --clone ID               clone id; JSESSIONID cookies carry it (default: no cookies)\n"
    "  --listen ADDR:PORT       where to listen (default 127.0.0.1:0; port 0 picks one)\n"
    "  --cookie-name NAME       session cookie name (default JSESSIONID)\n"
    "  --clone-separator C      ':' (default) or '+'\n"
    "  --partition-table TEXT   answer /_OV/PT with $OVPT TEXT (pairs partition:clone;...)\n"
    "  --table-version V        _OV_HAPRT_WLMVERSION sent with the table (default 1)\n"
    "  --handshake-status N     status answered to the extended handshake (default 200)\n"
    "  --status N               status of every answer (default 200)\n"
    "  --delay-ms N             delay before every answer (default 0)\n"
    "  --verbose                log each request line on standard error\n"
    "  --record FILE            append a line per request received and per answer\n"
    "                           completed (X-Request-Id, body digest) to FILE\n"
    "  --garbage                answer every request with bytes that are not HTTP\n"
    "  --idle-timeout-ms N      close kept-alive connections idle this long (default 30000)\n"
    "  --esi-dir DIR            ESI pages and fragments from DIR, and the invalidation servlet\n"
    "  --tls-cert FILE          serve HTTPS with this PEM certificate (chain) ...\n"
    "  --tls-key FILE           ... and this PEM key\n"
    "  --tls-client-ca FILE     require client certificates issued by these PEM CAs\n"
    "Prints \"appserver-sim NAME listening on ADDR:PORT\" when ready (\" (TLS)\" follows with HTTPS).\n"
    "The answer echoes the request line, headers and body.  Per request, query\n"
    "parameters sim_NAME=VALUE or headers X-Sim-NAME: VALUE switch behaviour:\n"
    "  delay=MS  status=N  framing=length|chunked|close  close=N (send N body bytes,\n"
    "  then close)  size=N (pad the body)  pt=TEXT ptver=V (send a partition table)\n"
    "  cookie=0|new  header=Name:Value  body=TEXT  type=CONTENT-TYPE\n";

// The last occurrence of a repeated option wins. A value that fails the condition in its branch
// falls through to the final else, so it is rejected just like an unknown option.
bool parseOptions(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            // Advances the loop's own index, so the value is not taken for an option: with "--name
            // a --verbose", i moves from 1 to 2 here and the loop goes on at 3.
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            std::fputs(usageText, stdout);
            std::exit(0);
        } else if (a == "--verbose") {
            opt.verbose = true;
        } else if (a == "--garbage") {
            opt.garbage = true;
        } else if (!value(v)) {
            // The flags without a value are tested above this point, so v is filled for every
            // branch below.
            return false;
        } else if (a == "--name") {
            opt.name = v;
        } else if (a == "--clone") {
            opt.cloneId = v;
        } else if (a == "--listen") {
            opt.listen = v;
        } else if (a == "--cookie-name") {
            opt.cookieName = v;
        } else if (a == "--clone-separator" && (v == ":" || v == "+")) {
            opt.cloneSeparator = v[0];
        } else if (a == "--partition-table") {
            opt.partitionTable = v;
        } else if (a == "--table-version") {
            opt.tableVersion = v;
        } else if (a == "--handshake-status") {
            opt.handshakeStatus = std::atoi(v.c_str());
        } else if (a == "--status" && std::atoi(v.c_str()) >= 100 && std::atoi(v.c_str()) <= 999) {
            // Text that is not a number gives 0 from atoi and fails the range test, which keeps
            // the status at three digits.
            opt.status = std::atoi(v.c_str());
        } else if (a == "--delay-ms") {
            opt.delayMs = std::atoi(v.c_str());
        } else if (a == "--esi-dir") {
            opt.esiDir = v;
        } else if (a == "--record") {
            opt.recordFile = v;
        } else if (a == "--tls-cert") {
            opt.tlsCert = v;
        } else if (a == "--tls-key") {
            opt.tlsKey = v;
        } else if (a == "--tls-client-ca") {
            opt.tlsClientCa = v;
        } else if (a == "--idle-timeout-ms" && std::atol(v.c_str()) > 0) {
            opt.idleTimeoutMs = std::atol(v.c_str());
        } else {
            return false;
        }
    }
    return true;
}

// Each call gets a fresh ten-second deadline.
bool send(http1::SocketConn& conn, const std::string& s) {
    return conn.writeAll(s, http1::deadlineAfterMs(ioTimeoutMs)) == http1::IoStatus::ok;
}

// Writes the answer; false when the connection must be closed after it.
// `delivered` tells whether the whole answer went out.
bool writeAnswer(http1::SocketConn& conn, const Answer& a, bool keepAlive, bool& delivered) {
    // Cleared first, so the path that cuts the body short reports an undelivered answer.
    delivered = false;
    if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    // Without a length or chunks, only the end of the connection marks the end of the body, and a
    // cut body leaves the client out of step. Neither can be followed by another answer.
    bool keep = keepAlive && a.framing != "close" && a.closeAfter < 0;
    std::string head = a.head;
    // These answers end at the blank line whatever the framing asked for, so the head below falls
    // back to Content-Length even for chunked or close.
    bool noBody = a.headOnly || a.status == 204 || a.status == 304 || a.status < 200;
    if (a.framing == "chunked" && !noBody)
        head += "Transfer-Encoding: chunked\r\n";
    else if (a.framing != "close" || noBody)
        head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    // Ends the header block, so a.head must hold complete lines without the closing blank line.
    head += keep ? "\r\n" : "Connection: close\r\n\r\n";
    if (noBody) return (delivered = send(conn, head)) && keep;
    std::string body = a.body;
    // The head still announces the full body: with closeAfter 5 and 20 bytes under length framing,
    // the client is told 20 and gets 5. A closeAfter of 20 or more sends everything, but the
    // connection still closes.
    if (a.closeAfter >= 0 && static_cast<size_t>(a.closeAfter) < body.size()) {
        send(conn, head + body.substr(0, static_cast<size_t>(a.closeAfter)));
        return false;
    }
    if (a.framing == "chunked") {
        // Sends two chunks where possible: 5 bytes become 2 and 3, and 1 byte becomes a single
        // chunk. The size tests matter because an empty chunk is the terminator and would end the
        // body early.
        size_t half = body.size() / 2;
        std::string out = head;
        if (half) out += http1::chunkFrame(body.substr(0, half));
        if (body.size() > half) out += http1::chunkFrame(body.substr(half));
        out += http1::chunkFrame("");
        return (delivered = send(conn, out)) && keep;
    }
    return (delivered = send(conn, head + body)) && keep;
}

void refuse(http1::SocketConn& conn, int status) {
    send(conn, "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// True when the sender has already shut its side: it gave up on the
// request before this server got round to reading it.
bool peerHasHungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    // A zero timeout makes this a glance that doesn't wait. POLLHUP and POLLERR are reported
    // without being requested.
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void serve(int fd, const Options& opt) {
    http1::SocketConn conn(fd);
    if (!beginTls(conn)) {
        // Every way out of serve must give the slot back, or the accept loop would in time turn
        // away all connections.
        --openConnections;
        return;
    }
    for (;;) {
        if (conn.waitReadable(http1::deadlineAfterMs(opt.idleTimeoutMs)) != http1::IoStatus::ok) break;
        http1::MessageHead head;
        http1::HeadLimits limits;
        limits.fieldSize = 65536;
        http1::HeadResult r;
        // One deadline covers the whole head, so a client sending it byte by byte cannot stretch
        // the wait. The body loop below instead renews its deadline for each read.
        auto deadline = http1::deadlineAfterMs(ioTimeoutMs);
        bool gone = false;
        while ((r = http1::parseRequestHead(conn.buffered(), limits, head)).status == http1::HeadStatus::incomplete)
            if (conn.fill(deadline) != http1::IoStatus::ok) {
                // The break leaves only the inner loop, so the flag carries the failure out.
                gone = true;
                break;
            }
        if (gone) break;
        if (r.status == http1::HeadStatus::error) {
            refuse(conn, r.httpStatus);
            break;
        }
        // Only now does the head leave the buffer, because each parse above starts again from its
        // first byte. What remains is the body and perhaps the next request.
        conn.consume(r.consumed);
        http1::BodyFraming framing = http1::requestBodyFraming(head);
        // Without a known body length the start of the next request cannot be found, so the
        // connection ends.
        if (framing.httpStatus) {
            refuse(conn, framing.httpStatus);
            break;
        }
        // Must come before the body is read, since the servlet does its own reading and writing on
        // the connection.
        if (esiServeServlet(conn, head)) break;
        // A client sending this header may hold back its body until the interim answer arrives, so
        // it goes out before the first body read.
        if (const std::string* expect = head.find("Expect"); expect && http1::equalsNoCase(*expect, "100-continue"))
            send(conn, "HTTP/1.1 100 Continue\r\n\r\n");
        http1::BodyReader reader;
        reader.start(framing.kind, framing.length, maxBody);
        std::string body;
        char buf[16384];
        long n;
        while ((n = reader.read(conn, buf, sizeof buf, http1::deadlineAfterMs(ioTimeoutMs))) > 0)
            body.append(buf, static_cast<size_t>(n));
        if (n < 0) {
            // Only an oversized body gets an answer; after other failures the connection just
            // closes.
            if (reader.error() == http1::BodyError::tooLarge) refuse(conn, 413);
            break;
        }
        long count = ++requestCount;
        if (opt.verbose) std::fprintf(stderr, "appserver-sim %s: %s\n", opt.name.c_str(), head.firstLine.c_str());
        const std::string* connection = head.find("Connection");
        // HTTP/1.1 stays open unless "close" is given, while HTTP/1.0 closes unless "keep-alive"
        // is given. When both tokens appear, "close" wins.
        bool keep = !(connection && http1::containsTokenNoCase(*connection, "close")) &&
                    !(head.minor == 0 && !(connection && http1::containsTokenNoCase(*connection, "keep-alive")));
        // Recorded before any answer delay, so the hang-up test reflects the moment the request
        // was read.
        if (!opt.recordFile.empty()) recordReceived(opt, head, body, peerHasHungUp(conn.fd()));
        if (opt.garbage) {
            bool sent = send(conn, "\x01\x02 this is not HTTP \xff\r\n\r\n");
            if (!opt.recordFile.empty()) recordAnswered(opt, head, sent ? "garbage" : "unsent");
            break;
        }
        Answer answer;
        if (!esiAnswerFor(head, opt, answer)) answer = buildAnswer(head, body, opt, count);
        bool delivered = false;
        bool again = writeAnswer(conn, answer, keep, delivered);
        if (!opt.recordFile.empty())
            recordAnswered(opt, head, delivered ? std::to_string(answer.status) : "unsent");
        if (!again) break;
    }
    --openConnections;
}

int listenOn(const std::string& address, sockaddr_in& bound) {
    size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? "127.0.0.1" : address.substr(0, colon);
    int port = std::atoi(colon == std::string::npos ? address.c_str() : address.c_str() + colon + 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof bound;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 511) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int simMain(int argc, char** argv) {
    Options opt;
    if (!parseOptions(argc, argv, opt)) {
        std::fputs(usageText, stderr);
        return 2;
    }
    // Writing to a socket the client has closed then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    if (!opt.recordFile.empty() && !openRecord(opt.recordFile)) {
        std::fprintf(stderr, "appserver-sim: cannot open the record %s: %s\n", opt.recordFile.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!setUpTls(opt)) return 1;
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // New threads inherit this mask, so the signals stay pending until the sigwait thread takes
    // them.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops] {
        int sig = 0;
        sigwait(&stops, &sig);
        std::fflush(nullptr);
        // Skips static destructors, which could pull shared objects from under connection threads
        // that are still running.
        _exit(0);
    }).detach();
    sockaddr_in bound{};
    int lfd = listenOn(opt.listen, bound);
    if (lfd < 0) {
        std::fprintf(stderr, "appserver-sim: cannot listen on %s: %s\n", opt.listen.c_str(), std::strerror(errno));
        return 1;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
    std::printf("appserver-sim %s listening on %s:%u%s\n", opt.name.c_str(), ip, ntohs(bound.sin_port),
                tlsEnabled() ? " (TLS)" : "");
    // Standard output is fully buffered when piped, so a script waiting for the ready line would
    // not see it without this.
    std::fflush(stdout);
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The pending connection stays queued when descriptors run out, so accept would fail
            // again at once. The pause avoids a busy loop while other connections finish.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Only this thread raises the counter, so the limit cannot be passed between the test and
        // the increment.
        if (openConnections.load() >= maxConnections) {
            close(fd);
            continue;
        }
        ++openConnections;
        // Capturing opt by reference works because this loop has no exit, so simMain's local
        // outlives every connection thread.
        std::thread([fd, &opt] { serve(fd, opt); }).detach();
    }
}

}  // namespace appsim

int main(int argc, char** argv) { return appsim::simMain(argc, argv); }
