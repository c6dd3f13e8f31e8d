/*
 * Turns a list of sites into an nginx configuration, runs nginx on it as a child process and waits
 * until the ports accept. Ports are found first by binding listeners here: a stalled site's
 * listener stays open in this process, the others are closed so that nginx can bind the same
 * numbers. As a port may be lost in between, the whole round is repeated with new ports, up to
 * three times. Configuration and logs live in a temporary directory that goes with the object.
 */
#include "nginx_tls_backend.h"

#include "loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace e2etest {

using namespace ap13test;

namespace {

// A listening loopback socket on a port of the system's choice.
int listenAnywhere(int* port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order of the chain matters: bind with port 0 makes the kernel choose, and getsockname
    // can report the choice only afterwards. On failure *port is left untouched.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return s;
}

// The $site variable set here feeds the shared log format kst, which is how a log line names its
// site. Without clientCa nginx asks for no certificate, so client= stays empty in both the answer
// and the log.
std::string siteBlock(const TlsSite& site, int port) {
    std::string block = "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
                        site.cert + ";\n    ssl_certificate_key " + site.key + ";\n    access_log access.log kst;\n";
    if (!site.clientCa.empty())
        block += "    ssl_verify_client on;\n    ssl_client_certificate " + site.clientCa + ";\n";
    return block + "    set $site " + site.name +
           ";\n    location / {\n      default_type text/plain;\n      return 200 \"site=" + site.name +
           " client=$ssl_client_s_dn conn=$connection\\n\";\n    }\n  }\n";
}

}  // namespace

NginxTlsBackend::NginxTlsBackend() : dir(makeTempDir()) {}

NginxTlsBackend::~NginxTlsBackend() {
    // nginx is stopped first because it keeps its logs and pid file in the directory removed
    // below.
    process_.stop();
    for (int s : stalled_) close(s);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

bool NginxTlsBackend::start(const std::vector<TlsSite>& sites) {
    for (int attempt = 0; attempt < 3; ++attempt)
        if (startOnce(sites)) return true;
    return false;
}

bool NginxTlsBackend::startOnce(const std::vector<TlsSite>& sites) {
    // Each attempt starts from nothing; ports left over from an earlier one would break the match
    // between ports[i] and sites[i].
    process_.stop();
    for (int s : stalled_) close(s);
    stalled_.clear();
    ports.clear();
    std::string servers;
    for (const TlsSite& site : sites) {
        int port = 0;
        const int s = listenAnywhere(&port);
        if (s < 0) return false;
        ports.push_back(port);
        if (site.stall) {
            stalled_.push_back(s);  // kept listening: connections are accepted by the kernel, never answered
        } else {
            close(s);  // nginx takes the port over
            servers += siteBlock(site, port);
        }
    }
    // With stalled sites alone there is nothing for nginx to serve.
    if (servers.empty()) return true;
    std::filesystem::create_directories(dir + "/tmp");
    // "daemon off" keeps nginx in the foreground, so process_ can stop it and notice its exit.
    // Relative paths such as tmp and access.log resolve against the prefix given with -p, which is
    // dir.
    writeFile(dir + "/nginx.conf",
              "daemon off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                  "/error.log info;\nevents { worker_connections 64; }\nhttp {\n"
                  "  log_format kst 'site=$site conn=$connection requests=$connection_requests "
                  "client=$ssl_client_s_dn';\n  keepalive_timeout 60s;\n"
                  "  client_body_temp_path tmp;\n  proxy_temp_path tmp;\n  fastcgi_temp_path tmp;\n"
                  "  uwsgi_temp_path tmp;\n  scgi_temp_path tmp;\n" +
                  servers + "}\n");
    if (!process_.start({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                        dir + "/stderr.log"))
        return false;
    // One limit of 20 seconds covers all sites together. If nginx exits early, for instance
    // because a port was taken, the wait ends at once and start can try again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (size_t i = 0; i < sites.size(); ++i) {
        if (sites[i].stall) continue;
        while (!looptest::loopbackAccepts(ports[i])) {
            if (std::chrono::steady_clock::now() > deadline || process_.waitExit(0) != -1) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return true;
}

std::string NginxTlsBackend::errors() const { return readFile(dir + "/stderr.log") + readFile(dir + "/error.log"); }
std::string NginxTlsBackend::accessLog() const { return readFile(dir + "/access.log"); }

}  // namespace e2etest
