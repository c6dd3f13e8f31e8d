/*
 * Gives a test a configuration file in a directory of its own and starts the core from it. Later
 * calls of write replace the file under the same path, and the directory goes with the object. The
 * modification time counter is shared by all instances, so two files never carry the same time.
 */
#include "core_config.h"

#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "ov_common.h"

namespace {

// Distinct, increasing modification times across all files of a test run.
long nextModTime = 1700000000;

}  // namespace

CoreConfig::CoreConfig() {
    // A writable array, because mkdtemp puts the final name in place of the X's.
    char dir[] = "/tmp/orvcfgXXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    directory_ = dir;
    path_ = directory_ + "/plugin-cfg.xml";
}

CoreConfig::~CoreConfig() {
    std::string command = "rm -rf '" + directory_ + "'";
    if (std::system(command.c_str()) != 0) std::perror("rm");
}

void CoreConfig::write(const std::string& xml) {
    // Replaced whole, as an operator's editor or deployment does, so that a
    // request reloading at this moment never reads half a file.
    const std::string next = path_ + ".next";
    {
        // The inner block closes the stream before the times are set; a later flush would
        // overwrite them with the current time.
        std::ofstream out(next, std::ios::trunc);
        out << xml;
    }
    struct timeval times[2];
    // Whole-second steps, starting at 1700000001, show up even in a comparison that ignores
    // fractions.
    times[0].tv_sec = times[1].tv_sec = ++nextModTime;
    times[0].tv_usec = times[1].tv_usec = 0;
    utimes(next.c_str(), times);
    // The rename comes last and keeps the file's times, so the new content appears together with
    // its new time.
    std::rename(next.c_str(), path_.c_str());
}

int CoreConfig::init(const std::string& xml) {
    write(xml);
    OrvaneInitArgs args{path_.c_str(), "test-host/1.0"};
    return orvaneInit(&args);
}

std::string serverGroupXml(const std::string& name, std::initializer_list<int> ports,
                           const std::string& groupAttributes) {
    std::string xml = "<ServerGroup Name=\"" + name + "\" " + groupAttributes + ">\n";
    int n = 0;
    for (int port : ports) {
        // Numbering starts at 1: group "cluster" with two ports gets cluster_s1 and cluster_s2.
        const std::string server = name + "_s" + std::to_string(++n);
        xml += "  <Server Name=\"" + server + "\">\n";
        xml += "    <Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\" Protocol=\"http\"/>\n";
        xml += "  </Server>\n";
    }
    xml += "</ServerGroup>\n";
    return xml;
}
