#include "varnish_peer.h"

#include "loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace e2etest {

using namespace ap13test;

VarnishPeer::VarnishPeer() : dir(makeTempDir()) {}

VarnishPeer::~VarnishPeer() {
    process_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string VarnishPeer::program() {
    const std::string path = "/usr/sbin/varnishd";
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

bool VarnishPeer::start(const std::string& vcl) {
    for (int attempt = 0; attempt < 3; ++attempt)
        if (startOnce(vcl)) return true;
    return false;
}

bool VarnishPeer::startOnce(const std::string& vcl) {
    process_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir + "/work", ignored);
    port = looptest::freeLoopbackPort();
    if (port == 0 || program().empty()) return false;
    writeFile(dir + "/test.vcl", vcl);
    // -j none: no privilege separation, so that it runs as whoever runs the
    // test and reads the test's files; -T none: no management port; a few
    // threads, since many tests may run at once.  Every answer the VCL
    // turns ESI on for is parsed, whatever its first byte.
    // Both of its outputs go to one file (through a shell that becomes
    // varnishd), so that a VCL error is there to show.  A test killed
    // before its destructors ran takes varnishd with it (SIGTERM when its
    // parent ends, through setpriv).
    std::vector<std::string> argv{"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh",
                                  dir + "/varnishd.log"};
    if (access("/usr/bin/setpriv", X_OK) == 0)
        for (const char* word : {"/usr/bin/setpriv", "--pdeathsig", "TERM"}) argv.push_back(word);
    for (const std::string& word :
         {program(), std::string("-F"), std::string("-j"), std::string("none"), std::string("-T"), std::string("none"),
          std::string("-a"), "127.0.0.1:" + std::to_string(port), std::string("-f"), dir + "/test.vcl",
          std::string("-n"), dir + "/work", std::string("-s"), std::string("malloc,32m"), std::string("-p"),
          std::string("feature=+esi_disable_xml_check"), std::string("-p"), std::string("thread_pools=1"),
          std::string("-p"), std::string("thread_pool_min=5"), std::string("-p"), std::string("thread_pool_max=50")})
        argv.push_back(word);
    if (!process_.start(argv)) return false;
    // It compiles the VCL with the C compiler first: slow on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!looptest::loopbackAccepts(port)) {
        if (std::chrono::steady_clock::now() > deadline || process_.waitExit(0) != -1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string VarnishPeer::output() const { return readFile(dir + "/varnishd.log"); }

}  // namespace e2etest
