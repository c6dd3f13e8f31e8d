/*
 * Runs a site of real processes: back ends first, because their kernel-chosen ports go into the
 * plug-in configuration, then the web server that loads it. Back ends are known by their index,
 * which sims, simPorts and simNames_ share with the settings' list. The files written here lie in
 * the web server's directory. The free functions at the end read the results: echoed request
 * lines, child processes, open descriptors and log lines.
 */
#include "e2e_farm.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2etest {

using namespace ap13test;

// Uses web.dir in the initializers, which works because web is declared before both paths and so
// is constructed first.
E2eFarm::E2eFarm() : pluginCfg(web.dir + "/plugin-cfg.xml"), pluginLog(web.dir + "/plugin.log") {}

void E2eFarm::stopSim(size_t index) {
    sims[index]->stop();
    if (index >= simPorts.size()) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int on = 1;
    // Without this, connections of the stopped back end still in TIME_WAIT could make the bind
    // below fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(simPorts[index]));
    // Bound without listen(), the port answers connection attempts with a refusal. If the bind
    // fails, the port is simply not held.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        heldPorts.push_back(fd);
    else
        close(fd);
}

E2eFarm::~E2eFarm() {
    // All processes are stopped before their logs are read, so reports written while they exit are
    // found too.
    web.process.stop();
    for (auto& sim : sims) sim->stop();
    for (int fd : heldPorts) close(fd);
    // In sanitized builds the processes report into these files.
    std::string reports;
    std::vector<std::string> files{web.errorLog, web.dir + "/stderr.log"};
    for (const auto& sim : simNames_) files.push_back(simLog(sim));
    for (const auto& file : files) {
        std::istringstream in(readFile(file));
        for (std::string line; std::getline(in, line);)
            if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos)
                reports += file + ": " + line + "\n";
    }
    if (!reports.empty()) ADD_FAILURE() << "sanitizer reports of the started processes:\n" << reports;
}

bool E2eFarm::startSims(const std::vector<SimServer>& servers) {
    for (const SimServer& wanted : servers) {
        auto sim = std::make_unique<TestProcess>();
        // Port 0 lets the kernel pick a free port, so farms running in parallel do not collide.
        std::vector<std::string> argv{
            binaryPath("appserver-sim"), "--name", wanted.name, "--listen", "127.0.0.1:0", "--verbose"};
        if (!wanted.clone.empty()) {
            argv.push_back("--clone");
            argv.push_back(wanted.clone);
        }
        argv.insert(argv.end(), wanted.simArgs.begin(), wanted.simArgs.end());
        if (!sim->start(argv, simLog(wanted.name))) return false;
        // This line appears once the back end has its port, so waiting for it both proves the
        // start and tells the port.
        auto line = sim->waitForLine("listening on", 10000);
        if (!line) return false;
        simNames_.push_back(wanted.name);
        simPorts.push_back(std::stoi(line->substr(line->rfind(':') + 1)));
        sims.push_back(std::move(sim));
    }
    return true;
}

std::string E2eFarm::pluginConfigXml(const FarmSettings& s) const {
    std::string xml = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"" + std::to_string(s.refreshInterval) +
                      "\">\n  <Log LogLevel=\"" + s.logLevel + "\" Name=\"" + pluginLog +
                      "\"/>\n"
                      "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
                      "  <UriGroup Name=\"app\"><Uri Name=\"/app/*\" AffinityCookie=\"JSESSIONID\""
                      " AffinityURLIdentifier=\"jsessionid\"/></UriGroup>\n"
                      "  <ServerGroup Name=\"farm\" RetryInterval=\"60\" " +
                      s.groupAttributes + ">\n";
    // Pairs settings and ports by index and stops at the shorter list, so the order must be the
    // one given to startSims().
    for (size_t i = 0; i < s.sims.size() && i < simPorts.size(); ++i) {
        const SimServer& sim = s.sims[i];
        xml += "    <Server Name=\"" + sim.name + "\" CloneID=\"" + sim.clone + "\" LoadBalanceWeight=\"" +
               std::to_string(sim.weight) + "\" ConnectTimeout=\"3\" ServerIOTimeout=\"10\" " + sim.serverAttributes +
               ">\n      <Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(simPorts[i]) +
               "\" Protocol=\"http\"/>\n    </Server>\n";
    }
    return xml +
           "  </ServerGroup>\n"
           "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"app\" ServerGroup=\"farm\"/>\n"
           "</Config>\n";
}

void E2eFarm::writePluginConfig(const std::string& xml) {
    writeFile(pluginCfg, xml);
    // A time in the past that only grows: the reload compares modification
    // times, which have a resolution of one second.
    modTime_ = modTime_ ? modTime_ + 10 : static_cast<long>(std::time(nullptr)) - 3600;
    // For a first write at time 1000000 the file gets 996400, the next write 996410. Steps of 10
    // stay behind the real clock for hundreds of writes.
    timeval times[2]{{modTime_, 0}, {modTime_, 0}};
    utimes(pluginCfg.c_str(), times);
}

Ap13dSettings E2eFarm::hostSettings(const FarmSettings& s) const {
    Ap13dSettings host = s.host;
    host.loadEchoModule = false;
    // The plug-in must be loaded before its directive can be understood, and the caller's extra
    // lines come after both.
    host.extra = "LoadModule app_server_http_module " + modulePath("mod_app_server_http.so") + "\n" +
                 "OrvanePluginConfig " + pluginCfg + "\n" + s.host.extra;
    return host;
}

bool E2eFarm::start(const FarmSettings& s) {
    // Back ends already started through startSims() are kept, so a test can start them first and
    // write its own variations.
    if (simPorts.empty() && !startSims(s.sims)) return false;
    writePluginConfig(pluginConfigXml(s));
    return web.start(hostSettings(s));
}

std::string E2eFarm::startupErrors() const { return readFile(web.dir + "/stderr.log") + readFile(web.errorLog); }

namespace {

// Returns the rest of the first line that starts with the prefix, or "" when there is none, so an
// empty value looks the same as a missing line.
std::string lineValue(const std::string& body, const std::string& prefix) {
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    return "";
}

}  // namespace

std::string echoedServer(const std::string& body) { return lineValue(body, "server="); }

std::string echoedHeader(const std::string& body, const std::string& name) {
    return lineValue(body, "header=" + name + ": ");
}

bool echoedHeaderPresent(const std::string& body, const std::string& name) {
    // Tells a header sent empty from one not sent. The leading newline ties the match to a line
    // start, so a header on the very first line would not count.
    return body.find("\nheader=" + name + ":") != std::string::npos;
}

std::vector<pid_t> childPids(pid_t parent) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = readdir(proc)) {
        char* end;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not process numbers, such as "self", where the conversion stops
        // before the end of the name.
        if (*end || pid <= 0) continue;
        std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
        // The program name stands in parentheses and may itself contain spaces or ")", so fields
        // are counted from the last one. "12 (a b) S 7" leaves "S 7": state S, parent 7.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        // A zombie has exited and merely waits to be reaped, so it does not count as a serving
        // child.
        if (ppid == parent && state != "Z") pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

int countOpenFds(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    // Counts the entries except "." and "..". For the calling process itself, the descriptor of
    // this listing is included.
    int n = 0;
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return n;
}

bool waitForFileLines(const std::string& file, const std::string& needle, size_t count, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looks before checking the time, so even a timeout of 0 gets one look at the file.
        if (countLines(readFile(file), needle) >= count) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace e2etest
