#include "tomcat_farm.h"

#include "loopback_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tomcattest {

using namespace ap13test;

namespace {

using Clock = std::chrono::steady_clock;

// These strings are initialised in the order written; CONF_SOURCES is built from CATALINA_HOME,
// which must therefore stay above it.
const std::string CATALINA_HOME = "/usr/share/tomcat10";
const std::string EXAMPLES_DIR = "/usr/share/tomcat10-examples/examples";
// Debian keeps a world-readable copy of the default configuration there;
// /etc/tomcat10 is readable by the tomcat group only.
const std::string CONF_SOURCES[] = {CATALINA_HOME + "/etc", "/etc/tomcat10"};
// Copied unchanged into each instance. server.xml is not among them because it is generated with
// the instance's port and route.
const char* const CONF_FILES[] = {"web.xml", "catalina.properties", "context.xml", "logging.properties"};
// A file of each instance's own: whatever else may have bound the port
// meanwhile (another test's server) cannot serve it, and the servlets'
// lines in the access log stay the tests' own.
const std::string PROBE_PATH = "/instance.txt";
// Small, quick to start and cheap enough for several suites at once.
const std::string JVM_OPTIONS =
    "-Xmx128m -XX:TieredStopAtLevel=1 -Xshare:auto -XX:+UseSerialGC"
    " -Djava.security.egd=file:/dev/urandom"
    " -Dorg.apache.catalina.startup.EXIT_ON_INIT_FAILURE=true";
constexpr int MAX_LAUNCHES = 3;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Tests for read permission, not mere existence, since a directory may be there and yet be closed
// to the user running the tests. The first readable one wins; if none is, the first entry is
// returned.
std::string confSource() {
    for (const std::string& dir : CONF_SOURCES)
        if (access((dir + "/web.xml").c_str(), R_OK) == 0) return dir;
    return CONF_SOURCES[0];
}

// The whole answer to a GET of path on 127.0.0.1:port (the connection is
// closed after it), or what arrived of it within the time.
std::string fetch(int port, const std::string& path, int timeoutMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    std::string reply;
    // "Connection: close" makes the server end the connection after its answer, so the end of the
    // stream marks the end of the reply and no length has to be parsed.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test. A request sent only in part counts as failed and leaves the reply
    // empty.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char buffer[4096];
        // The timeout applies to each wait for more bytes, so a reply that keeps arriving can take
        // longer in total.
        while (poll(&p, 1, timeoutMs) > 0) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

// Port -1 on the Server element turns Tomcat's shutdown port off, so instances side by side cannot
// collide on it; they are ended through their process. Tomcat appends jvmRoute to the session ids
// it issues, which ties a session to its instance. The access log is unbuffered so that a test can
// read a line soon after the request.
std::string serverXml(int port, const std::string& route) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Server port=\"-1\" shutdown=\"SHUTDOWN\">\n"
           "  <Service name=\"Catalina\">\n"
           "    <Connector address=\"127.0.0.1\" port=\"" +
           std::to_string(port) +
           "\" protocol=\"HTTP/1.1\"\n"
           "               connectionTimeout=\"20000\" maxThreads=\"8\" minSpareThreads=\"2\"/>\n"
           "    <Engine name=\"Catalina\" defaultHost=\"localhost\" jvmRoute=\"" +
           route +
           "\">\n"
           "      <Host name=\"localhost\" appBase=\"webapps\" unpackWARs=\"false\" autoDeploy=\"false\">\n"
           "        <Valve className=\"org.apache.catalina.valves.AccessLogValve\" directory=\"logs\"\n"
           "               prefix=\"access\" suffix=\".log\" rotatable=\"false\" buffered=\"false\"\n"
           "               pattern=\"%r %s\"/>\n"
           "      </Host>\n"
           "    </Engine>\n"
           "  </Service>\n"
           "</Server>\n";
}

// Two patterns are needed: reports such as AddressSanitizer's carry the word "Sanitizer", while
// the undefined-behaviour checker's lines may say only "runtime error:". Each hit is prefixed with
// its file; an empty result means nothing matched.
std::string sanitizerReports(const std::vector<std::string>& files) {
    std::string reports;
    for (const auto& file : files) {
        std::istringstream in(readFile(file));
        for (std::string line; std::getline(in, line);)
            if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos)
                reports += file + ": " + line + "\n";
    }
    return reports;
}

}  // namespace

// The examples come as a separate directory from Tomcat itself, so both are looked for.
bool tomcatInstalled() {
    return exists(CATALINA_HOME + "/bin/catalina.sh") && exists(EXAMPLES_DIR + "/WEB-INF/web.xml");
}

TomcatInstance::TomcatInstance(std::string jvmRoute) : route_(std::move(jvmRoute)), dir_(makeTempDir()) {}

TomcatInstance::~TomcatInstance() {
    // Tomcat writes logs and work files below dir_, so it has to stop before the tree is removed.
    process_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Can run again for a relaunch: directories that exist already just make mkdir fail, which is
// ignored, and the files are rewritten, server.xml with the new port. Parents are listed before
// their children because mkdir creates one level at a time.
void TomcatInstance::writeBase() const {
    for (const char* sub :
         {"conf", "conf/Catalina", "conf/Catalina/localhost", "logs", "temp", "webapps", "webapps/ROOT", "work"})
        mkdir((dir_ + "/" + sub).c_str(), 0755);
    // The file holds the instance's own directory name, which differs from one instance to the
    // next; waitUntilServing looks for it in the answer.
    writeFile(dir_ + "/webapps/ROOT" + PROBE_PATH, dir_ + "\n");
    const std::string source = confSource();
    for (const char* file : CONF_FILES) writeFile(dir_ + "/conf/" + file, readFile(source + "/" + file));
    writeFile(dir_ + "/conf/server.xml", serverXml(port_, route_));
    // The examples' jars are links into /usr/share/java.
    writeFile(dir_ + "/conf/Catalina/localhost/examples.xml",
              "<Context docBase=\"" + EXAMPLES_DIR + "\"><Resources allowLinking=\"true\"/></Context>\n");
}

// Picks a new port on each call and writes the base afterwards, so that server.xml carries it.
// True means only that the process was started; whether Tomcat serves is for waitUntilServing to
// find out.
bool TomcatInstance::launch() {
    process_.stop();  // what is left of an earlier launch
    port_ = looptest::freeLoopbackPort();
    if (port_ == 0) return false;
    writeBase();
    const std::string console = dir_ + "/logs/console.log";
    // exec puts catalina.sh in the shell's place and "run" keeps Tomcat in the foreground, so
    // process_ follows Tomcat and not a shell that has already returned. The quotes hold the
    // options, which contain spaces, together as one value.
    const std::string script = "export CATALINA_HOME='" + CATALINA_HOME + "' CATALINA_BASE='" + dir_ +
                               "' CATALINA_OPTS='" + JVM_OPTIONS + "'; exec '" + CATALINA_HOME +
                               "/bin/catalina.sh' run >>'" + console + "' 2>&1";
    return process_.start({"/bin/sh", "-c", script}, console);
}

// Probes until the instance answers or the time is up, and launches it again if it has exited. The
// first launch counts towards MAX_LAUNCHES: launches goes from 1 to 2 and 3 on the first two
// exits, each followed by a relaunch, and the third exit makes it 4 and gives up. The deadline is
// not extended for a relaunch.
bool TomcatInstance::waitUntilServing(int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int launches = 1;
    while (Clock::now() < until) {
        const std::string reply = fetch(port_, PROBE_PATH, 5000);
        // The first 12 characters are exactly "HTTP/1.1 200". The status alone would not do, as
        // another server on the port might answer 200 as well; the directory name shows that the
        // answer is this instance's.
        if (reply.compare(0, 12, "HTTP/1.1 200") == 0 && reply.find(dir_ + "\n") != std::string::npos) return true;
        if (process_.waitExit(0) >= 0) {
            if (++launches > MAX_LAUNCHES || !launch()) return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::string TomcatInstance::consoleText() const { return readFile(dir_ + "/logs/console.log"); }

// Both paths are built from web.dir, so web has to be declared ahead of these members in the
// class.
TomcatFarm::TomcatFarm() : pluginCfg_(web.dir + "/plugin-cfg.xml"), pluginLog_(web.dir + "/plugin.log") {}

TomcatFarm::~TomcatFarm() {
    // Stopped before its logs are read, so that reports written while it shuts down are included.
    web.process.stop();
    tomcats.clear();
    // In sanitized builds the web server and the plug-in report there.
    const std::string reports = sanitizerReports({web.errorLog, web.dir + "/stderr.log"});
    if (!reports.empty()) ADD_FAILURE() << "sanitizer reports of the web server:\n" << reports;
}

// Returns false at the first step that fails and keeps the instances made so far, so startupErrors
// can still show their consoles.
bool TomcatFarm::start(const std::vector<std::string>& routes, const std::string& groupAttributes) {
    for (const std::string& route : routes) {
        tomcats.push_back(std::make_unique<TomcatInstance>(route));
        if (!tomcats.back()->launch()) return false;
    }
    // Started together, so the waits overlap; start-up takes seconds.
    const auto until = Clock::now() + std::chrono::seconds(60);
    // Each instance gets what is left of the common 60 seconds: if the first takes 12, the second
    // has 48. Once the deadline has passed the difference is zero or negative, and the floor of 1
    // ms still gives an instance that is already up a brief chance to be probed.
    for (auto& tomcat : tomcats) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (!tomcat->waitUntilServing(static_cast<int>(std::max<int64_t>(left.count(), 1)))) return false;
    }
    // Written only now because a relaunch during the waits may have changed a port.
    writeFile(pluginCfg_, pluginConfigXml(groupAttributes));
    Ap13dSettings host;
    host.loadEchoModule = false;
    host.extra = "LoadModule app_server_http_module " + modulePath("mod_app_server_http.so") + "\n" +
                 "OrvanePluginConfig " + pluginCfg_ + "\n";
    return web.start(host);
}

// An unknown route throws, so a mistyped name stops the test at that point. The reference stays
// good while the farm holds the instance, since the vector stores pointers and its growth does not
// move the object.
TomcatInstance& TomcatFarm::tomcat(const std::string& route) {
    for (auto& tomcat : tomcats)
        if (tomcat->route() == route) return *tomcat;
    throw std::invalid_argument("no Tomcat with the jvmRoute " + route);
}

// CloneID repeats the Tomcat's jvmRoute, so the suffix of a session id names the server it belongs
// to. groupAttributes goes into the ServerGroup tag as it stands and must be well-formed XML
// attributes, or empty.
std::string TomcatFarm::pluginConfigXml(const std::string& groupAttributes) const {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\">\n"
        "  <Log LogLevel=\"Error\" Name=\"" +
        pluginLog_ +
        "\"/>\n"
        "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
        "  <UriGroup Name=\"examples\"><Uri Name=\"/examples/*\"/></UriGroup>\n"
        "  <ServerGroup Name=\"tomcats\" RetryInterval=\"60\" " +
        groupAttributes + ">\n";
    for (const auto& tomcat : tomcats)
        xml += "    <Server Name=\"" + tomcat->route() + "\" CloneID=\"" + tomcat->route() +
               "\" ConnectTimeout=\"5\" ServerIOTimeout=\"60\">\n"
               "      <Transport Hostname=\"127.0.0.1\" Port=\"" +
               std::to_string(tomcat->port()) +
               "\" Protocol=\"http\"/>\n"
               "    </Server>\n";
    return xml +
           "  </ServerGroup>\n"
           "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"examples\" ServerGroup=\"tomcats\"/>\n"
           "</Config>\n";
}

// Meant for a failed start as well: it joins the web server's output with each Tomcat's console,
// headed by route and current port so that the sections can be told apart.
std::string TomcatFarm::startupErrors() const {
    std::string text = readFile(web.dir + "/stderr.log") + readFile(web.errorLog);
    for (const auto& tomcat : tomcats)
        text += "--- Tomcat " + tomcat->route() + " (port " + std::to_string(tomcat->port()) + "):\n" +
                tomcat->consoleText();
    return text;
}

}  // namespace tomcattest
