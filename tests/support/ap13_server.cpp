/*
 * Sets up a directory with documents, a configuration and log paths, runs ap13d in it and learns
 * which port it took. The constructor creates the directories and documents, start writes the
 * configuration and waits for the server, and the destructor cleans up.
 */
#include "ap13_server.h"

#include <sys/stat.h>

#include <filesystem>

namespace ap13test {

Ap13dServer::Ap13dServer() {
    dir = makeTempDir();
    confPath = dir + "/httpd.conf";
    docRoot = dir + "/htdocs";
    errorLog = dir + "/error.log";
    accessLog = dir + "/access.log";
    hookLog = dir + "/hooks.log";
    mkdir(docRoot.c_str(), 0755);
    mkdir((docRoot + "/sub").c_str(), 0755);
    writeFile(docRoot + "/index.html", "<h1>index</h1>\n");
    writeFile(docRoot + "/sub/style.css", "body { color: red }\n");
}

Ap13dServer::~Ap13dServer() {
    // Stopped explicitly, because the member's own destructor would run only after this body, when
    // the directory is already gone.
    process.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string Ap13dServer::configText(const Ap13dSettings& s) const {
    // Relative paths on purpose: they resolve against this file's directory.
    std::string text =
        "# test configuration\n"
        "Listen 127.0.0.1:0\n"
        "ServerName localhost\n"
        "DocumentRoot htdocs\n"
        "ErrorLog error.log\n"
        "TransferLog access.log\n"
        "PidFile ap13d.pid\n"
        "LogLevel info\n"
        "Timeout " +
        std::to_string(s.timeout) +
        "\n"
        "KeepAlive On\n"
        "KeepAliveTimeout 5\n"
        "MaxKeepAliveRequests 100\n"
        "StartServers " +
        std::to_string(s.startServers) +
        "\n"
        "ThreadsPerChild " +
        std::to_string(s.threadsPerChild) + "\n";
    if (s.loadEchoModule)
        text += "LoadModule echo_test_module " + modulePath("mod_ap13_echo.so") +
                "\n"
                "EchoGreeting \"hello there\"\n"
                "EchoHookLog " +
                hookLog + "\n";
    // The extra directives come last, after the module is loaded, so they may use its directives
    // too.
    return text + s.extra;
}

bool Ap13dServer::start(const Ap13dSettings& settings) {
    writeFile(confPath, configText(settings));
    if (!process.start({binaryPath("ap13d"), "-f", confPath}, dir + "/stderr.log")) return false;
    auto line = process.waitForLine("listening on", 10000);
    if (!line) return false;
    port = std::stoi(line->substr(line->rfind(':') + 1));
    return true;
}

}  // namespace ap13test
