// Pages: a request for PATH is answered from the file ESI_DIR/PATH when it
// exists; ESI_DIR/PATH.control holds its Surrogate-Control value and
// ESI_DIR/PATH.headers further header lines.  Every such answer is counted
// per path.
//
// The servlet ("/_TidecacheEsi/esiInvalidator"): answered 200 with a
// chunked body that stays open; the messages the tests send become chunks
// of it, and the chunks of the monitor's request body are its replies.
// Control requests (GET):
//   /_sim/esi/monitors            number of open servlet connections
//   /_sim/esi/send?msg=HEX&reply=N  sends the bytes to every open servlet
//                                 connection, answers the first N reply
//                                 bytes of the first one (hex), waiting up
//                                 to 10 s for them
//   /_sim/esi/close               closes every servlet connection
//   /_sim/esi/count?path=P        how often P was served
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "appserver_sim_esi.h"

namespace appsim {

namespace {

constexpr const char* servletPath = "/_TidecacheEsi/esiInvalidator";
constexpr long replyWaitMs = 10000;

struct ServletConnection {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> outbox;
    std::string replies;
    bool open = true;
    bool closeWanted = false;
};

std::mutex registryMutex;
std::vector<std::shared_ptr<ServletConnection>> servlets;
std::map<std::string, long> servedCount;

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

std::string queryValue(const std::string& target, const std::string& name) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return {};
    std::stringstream query(target.substr(q + 1));
    std::string pair;
    while (std::getline(query, pair, '&')) {
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
    }
    return {};
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::shared_ptr<ServletConnection>> openServlets() {
    std::lock_guard<std::mutex> guard(registryMutex);
    std::vector<std::shared_ptr<ServletConnection>> open;
    for (const auto& s : servlets) {
        std::lock_guard<std::mutex> g(s->mutex);
        if (s->open) open.push_back(s);
    }
    return open;
}

bool readFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    content = all.str();
    return true;
}

Answer textAnswer(int status, const std::string& body) {
    Answer a;
    a.status = status;
    a.head = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\nContent-Type: text/plain\r\n";
    a.body = body;
    return a;
}

Answer sendToServlets(const std::string& target) {
    const std::string message = unhex(queryValue(target, "msg"));
    const size_t wanted = static_cast<size_t>(std::atol(queryValue(target, "reply").c_str()));
    const auto open = openServlets();
    if (open.empty()) return textAnswer(409, "no servlet connection");
    size_t base = 0;
    for (const auto& s : open) {
        std::lock_guard<std::mutex> guard(s->mutex);
        if (s == open.front()) base = s->replies.size();
        s->outbox.push_back(message);
    }
    const auto& first = open.front();
    std::unique_lock<std::mutex> lock(first->mutex);
    first->changed.wait_for(lock, std::chrono::milliseconds(replyWaitMs),
                            [&] { return first->replies.size() >= base + wanted || !first->open; });
    if (first->replies.size() < base + wanted) return textAnswer(504, hex(first->replies.substr(base)));
    return textAnswer(200, hex(first->replies.substr(base, wanted)));
}

Answer control(const std::string& target) {
    const std::string path = pathOf(target);
    if (path == "/_sim/esi/monitors") return textAnswer(200, std::to_string(openServlets().size()));
    if (path == "/_sim/esi/send") return sendToServlets(target);
    if (path == "/_sim/esi/close") {
        for (const auto& s : openServlets()) {
            std::lock_guard<std::mutex> guard(s->mutex);
            s->closeWanted = true;
        }
        return textAnswer(200, "closing");
    }
    if (path == "/_sim/esi/count") {
        std::lock_guard<std::mutex> guard(registryMutex);
        return textAnswer(200, std::to_string(servedCount[queryValue(target, "path")]));
    }
    return textAnswer(404, "unknown control request");
}

// Takes the complete chunks at the front of `input` (chunked request body)
// and appends their data to `data`; false once the body has ended or is
// not chunked coding.
bool takeChunks(std::string& input, std::string& data) {
    for (;;) {
        const size_t lineEnd = input.find("\r\n");
        if (lineEnd == std::string::npos) return true;
        char* end = nullptr;
        const unsigned long size = std::strtoul(input.c_str(), &end, 16);
        if (end == input.c_str()) return false;
        if (size == 0) return false;
        if (input.size() < lineEnd + 2 + size + 2) return true;
        data.append(input, lineEnd + 2, size);
        input.erase(0, lineEnd + 2 + size + 2);
    }
}

// Sends what the tests queued and collects the monitor's replies until
// either side ends the connection.  Never blocks in a read for long, so
// that queued messages go out while the monitor is silent.
void servletLoop(http1::SocketConn& conn, ServletConnection& servlet) {
    std::string input(conn.buffered());
    conn.consume(conn.buffered().size());
    for (;;) {
        std::deque<std::string> outgoing;
        {
            std::lock_guard<std::mutex> guard(servlet.mutex);
            if (servlet.closeWanted) return;
            outgoing.swap(servlet.outbox);
        }
        for (const std::string& message : outgoing)
            if (conn.writeAll(http1::chunkFrame(message), http1::deadlineAfterMs(replyWaitMs)) != http1::IoStatus::ok)
                return;
        pollfd p{conn.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) == 0) continue;
        if (conn.fill(http1::deadlineAfterMs(replyWaitMs)) != http1::IoStatus::ok) return;
        input.append(conn.buffered());
        conn.consume(conn.buffered().size());
        std::string data;
        const bool going = takeChunks(input, data);
        if (!data.empty()) {
            std::lock_guard<std::mutex> guard(servlet.mutex);
            servlet.replies += data;
            servlet.changed.notify_all();
        }
        if (!going) return;
    }
}

}  // namespace

bool esiServeServlet(http1::SocketConn& conn, const http1::MessageHead& head) {
    if (pathOf(head.target) != servletPath) return false;
    auto servlet = std::make_shared<ServletConnection>();
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        servlets.push_back(servlet);
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (conn.writeAll(answer, http1::deadlineAfterMs(replyWaitMs)) == http1::IoStatus::ok) servletLoop(conn, *servlet);
    std::lock_guard<std::mutex> guard(servlet->mutex);
    servlet->open = false;
    servlet->changed.notify_all();
    return true;
}

bool esiAnswerFor(const http1::MessageHead& head, const Options& opt, Answer& answer) {
    const std::string path = pathOf(head.target);
    if (path.rfind("/_sim/esi/", 0) == 0) {
        answer = control(head.target);
        return true;
    }
    if (opt.esiDir.empty() || path.find("..") != std::string::npos) return false;
    std::string body;
    if (!readFile(opt.esiDir + path, body)) return false;
    answer = textAnswer(200, body);
    answer.head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Server-Name: " + opt.name + "\r\n";
    std::string control, headers;
    if (readFile(opt.esiDir + path + ".control", control)) {
        while (!control.empty() && (control.back() == '\n' || control.back() == '\r')) control.pop_back();
        answer.head += "Surrogate-Control: " + control + "\r\n";
    }
    if (readFile(opt.esiDir + path + ".headers", headers)) {
        std::istringstream lines(headers);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) answer.head += line + "\r\n";
    }
    answer.headOnly = head.method == "HEAD";
    std::lock_guard<std::mutex> guard(registryMutex);
    ++servedCount[path];
    return true;
}

}  // namespace appsim
