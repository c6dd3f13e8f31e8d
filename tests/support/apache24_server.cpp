#include "apache24_server.h"

#include "loopback_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace ap13test {

namespace {

const char APACHE2[] = "/usr/sbin/apache2";
const char MODULES[] = "/usr/lib/apache2/modules";

std::string mpmSettings(const Apache24Settings& s) {
    const std::string workers = std::to_string(s.servers * s.threadsPerChild);
    if (s.mpm == "prefork")
        return "StartServers " + std::to_string(s.servers) + "\nMinSpareServers 1\nMaxSpareServers " +
               std::to_string(s.servers) + "\nServerLimit " + std::to_string(s.servers) + "\nMaxRequestWorkers " +
               std::to_string(s.servers) + "\n";
    // Spare-thread bounds wide enough that the server neither starts nor
    // stops processes on its own while a test runs.
    return "StartServers " + std::to_string(s.servers) + "\nServerLimit " + std::to_string(s.servers) +
           "\nThreadsPerChild " + std::to_string(s.threadsPerChild) + "\nThreadLimit " +
           std::to_string(s.threadsPerChild) + "\nMaxRequestWorkers " + workers + "\nMinSpareThreads 1\n" +
           "MaxSpareThreads " + workers + "\n";
}

}  // namespace

std::string apache24ModulePath() {
    const std::string path = modulePath("mod_app_server_http24.so");
    return access(path.c_str(), R_OK) == 0 ? path : "";
}

Apache24Server::Apache24Server() {
    dir = makeTempDir();
    // The children run as www-data when the tests run as root: they read
    // the configurations and write the plug-in's log here.
    chmod(dir.c_str(), 0777);
    confPath = dir + "/httpd.conf";
    docRoot = dir + "/htdocs";
    errorLog = dir + "/error.log";
    accessLog = dir + "/access.log";
    mkdir(docRoot.c_str(), 0755);
    mkdir((dir + "/run").c_str(), 0777);
    writeFile(docRoot + "/index.html", "<h1>index</h1>\n");
}

Apache24Server::~Apache24Server() {
    process.stop();
    // In sanitized builds the module's reports go to these files.
    for (const std::string& file : {errorLog, dir + "/stderr.log"}) {
        const std::string text = readFile(file);
        if (text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << "sanitizer reports in " << file << ":\n" << text;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string Apache24Server::configText(const Apache24Settings& s) const {
    std::string text = "ServerRoot " + dir + "\nListen 127.0.0.1:" + std::to_string(port) +
                       "\nServerName localhost\nPidFile " + dir + "/httpd.pid\nDefaultRuntimeDir " + dir +
                       "/run\nMutex file:" + dir + "/run default\nErrorLog " + errorLog +
                       "\nLogLevel notice\nLogFormat \"%h \\\"%r\\\" %>s %b\" short\nCustomLog " + accessLog +
                       " short\nTimeout " + std::to_string(s.timeout) +
                       "\nKeepAlive On\nKeepAliveTimeout 5\nMaxKeepAliveRequests 1000\n" + "LoadModule mpm_" + s.mpm +
                       "_module " + MODULES + "/mod_mpm_" + s.mpm + ".so\n" + "LoadModule authz_core_module " +
                       MODULES + "/mod_authz_core.so\n" + mpmSettings(s) + "DocumentRoot " + docRoot +
                       "\n<Directory " + docRoot + ">\n  Require all granted\n</Directory>\n";
    if (geteuid() == 0) text += "User www-data\nGroup www-data\n";
    if (s.loadPlugin)
        text += "LoadModule app_server_http_module " + apache24ModulePath() + "\nOrvanePluginConfig " +
                s.pluginConfig + "\n";
    return text + s.extra;
}

// apache2 with the sanitizer runtime of a sanitized build first in its
// libraries, so that it can load our module; leaks are not looked for:
// Apache leaves its pools to the end of the process on purpose.  Debian's
// apache2 and APR are not built for ThreadSanitizer: what the library
// functions they call (memset on pool memory handed between threads, say)
// touch is not checked, only what instrumented code, the plug-in's, does.
std::vector<std::string> Apache24Server::command(std::vector<std::string> arguments) const {
    std::vector<std::string> argv;
    if (*ORV_SANITIZER_RUNTIME)
        argv = {
            "/usr/bin/env", std::string("LD_PRELOAD=") + ORV_SANITIZER_RUNTIME,
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
            std::string(
                "TSAN_OPTIONS=halt_on_error=1:report_signal_unsafe=0:ignore_noninstrumented_modules=1:suppressions=") +
                ORV_SOURCE_DIR + "/tests/support/apache24.tsan.supp"};
    argv.push_back(APACHE2);
    argv.push_back("-f");
    argv.push_back(confPath);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

bool Apache24Server::start(const Apache24Settings& settings) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = looptest::freeLoopbackPort();
        writeFile(confPath, configText(settings));
        if (!process.start(command({"-DFOREGROUND"}), dir + "/stderr.log")) return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (looptest::loopbackAccepts(port)) return true;
            if (process.waitExit(50) != -1) break;  // it stopped: the port was taken, or the configuration is bad
        }
        process.stop();
        if (readFile(dir + "/stderr.log").find("Address already in use") == std::string::npos) return false;
    }
    return false;
}

bool Apache24Server::graceful() {
    std::string errors;
    return runProgram(command({"-k", "graceful"}), 20000, &errors) == 0;
}

int Apache24Server::configTest(const Apache24Settings& settings, std::string* output) {
    if (port == 0) port = looptest::freeLoopbackPort();
    writeFile(confPath, configText(settings));
    return runProgram(command({"-t"}), 30000, output);
}

std::string Apache24Server::startupErrors() const { return readFile(dir + "/stderr.log") + readFile(errorLog); }

}  // namespace ap13test
