// Time to load a large configuration: 500 servers in 50 server groups,
// 2000 routes over 10 virtual-host groups and 200 URI groups.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ov_config.h"
#include "ov_config_parser.h"

namespace {

// Generates a large XML configuration as text, stores it in a fresh temporary directory, and times
// parsing it and freeing the result. The constants drive both the loops that define groups and the
// modulo arithmetic that refers to them, so a route names only groups that exist. Text and file
// are made once, before the timed loop; each iteration then runs a parser's whole life, from
// creation through parse and fetch to destruction.
constexpr int SERVER_GROUPS = 50;
constexpr int SERVERS_PER_GROUP = 10;
constexpr int VHOST_GROUPS = 10;
constexpr int URI_GROUPS = 200;
constexpr int URIS_PER_GROUP = 5;
constexpr int ROUTES = 2000;

std::string generateConfig() {
    std::string xml = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"60\">\n";
    for (int v = 0; v < VHOST_GROUPS; ++v) {
        xml += "<VirtualHostGroup Name=\"hosts" + std::to_string(v) + "\">\n";
        xml += "  <VirtualHost Name=\"site" + std::to_string(v) + ".example.com:80\"/>\n";
        xml += "  <VirtualHost Name=\"*:" + std::to_string(8000 + v) + "\"/>\n";
        xml += "</VirtualHostGroup>\n";
    }
    for (int u = 0; u < URI_GROUPS; ++u) {
        xml += "<UriGroup Name=\"uris" + std::to_string(u) + "\">\n";
        for (int i = 0; i < URIS_PER_GROUP; ++i)
            xml += "  <Uri Name=\"/app" + std::to_string(u) + "/part" + std::to_string(i) +
                   "/*\" AffinityCookie=\"JSESSIONID\"/>\n";
        xml += "</UriGroup>\n";
    }
    // One counter runs across all groups, so the 500 servers get the distinct ports 10000 to
    // 10499.
    int port = 10000;
    for (int g = 0; g < SERVER_GROUPS; ++g) {
        xml += "<ServerGroup Name=\"cluster" + std::to_string(g) + "\" RetryInterval=\"60\">\n";
        for (int s = 0; s < SERVERS_PER_GROUP; ++s) {
            std::string name = "node" + std::to_string(g) + "_" + std::to_string(s);
            xml += "  <Server Name=\"" + name + "\" CloneID=\"" + name + "\" LoadBalanceWeight=\"" +
                   std::to_string(2 * (s + 1)) + "\" ServerIOTimeout=\"60\">\n";
            xml +=
                "    <Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(port++) + "\" Protocol=\"http\"/>\n";
            xml += "  </Server>\n";
        }
        xml += "  <PrimaryServers>";
        // All but the last server are primaries and the last is the only backup: group 3 lists
        // node3_0 to node3_8 here and node3_9 below.
        for (int s = 0; s < SERVERS_PER_GROUP - 1; ++s)
            xml += "<Server Name=\"node" + std::to_string(g) + "_" + std::to_string(s) + "\"/>";
        xml += "</PrimaryServers>\n  <BackupServers><Server Name=\"node" + std::to_string(g) + "_" +
               std::to_string(SERVERS_PER_GROUP - 1) + "\"/></BackupServers>\n";
        xml += "</ServerGroup>\n";
    }
    // Route 257 joins hosts7, uris57 and cluster7. Since 10 and 50 both divide 200, the
    // combinations repeat after 200 routes.
    for (int r = 0; r < ROUTES; ++r)
        xml += "<Route VirtualHostGroup=\"hosts" + std::to_string(r % VHOST_GROUPS) + "\" UriGroup=\"uris" +
               std::to_string(r % URI_GROUPS) + "\" ServerGroup=\"cluster" + std::to_string(r % SERVER_GROUPS) +
               "\"/>\n";
    return xml + "</Config>\n";
}

class GeneratedConfig {
public:
    GeneratedConfig() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvbench.XXXXXX").string();
        // mkdtemp overwrites the X's in place, so pattern holds the real directory name
        // afterwards.
        if (mkdtemp(pattern.data())) dir_ = pattern;
        file_ = dir_ + "/plugin-cfg.xml";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a parser opens it.
        std::ofstream(file_) << generateConfig();
    }
    ~GeneratedConfig() {
        // With an error_code, remove_all reports a file system error through it instead of
        // throwing from the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::string& file() const { return file_; }

private:
    std::string dir_;
    std::string file_;
};

void BM_ConfigLoad(benchmark::State& state) {
    GeneratedConfig generated;
    for (auto _ : state) {
        ConfigParser* loader = configParserCreate(generated.file().c_str());
        if (!configParserParse(loader)) {
            configParserDestroy(loader, 1);
            state.SkipWithError("the generated configuration did not load");
            return;
        }
        // The configuration must be fetched while the parser still exists. Destroying the parser
        // with 0 leaves the configuration to this loop, which frees it separately.
        Config* config = configParserGetConfig(loader);
        configParserDestroy(loader, 0);
        benchmark::DoNotOptimize(config);
        configDestroy(config);
    }
}

}  // namespace

BENCHMARK(BM_ConfigLoad)->Unit(benchmark::kMillisecond);
