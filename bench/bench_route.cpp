// Route matching cost against configurations of 10, 1 000 and 10 000
// routes: the request matches the route that stands first in the file, so
// every route is scored.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core_config.h"
#include "lib_mpool.h"
#include "ov_common.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"

namespace {

std::string routesConfig(int routes) {
    std::string xml =
        "<Config RefreshInterval=\"-1\">\n"
        "<VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:80\"/>"
        "<VirtualHost Name=\"www.example.com:80\"/></VirtualHostGroup>\n";
    for (int r = 0; r < routes; ++r)
        xml += "<UriGroup Name=\"u" + std::to_string(r) + "\"><Uri Name=\"/app" + std::to_string(r) +
               "/*\"/><Uri Name=\"*.jsp\"/></UriGroup>\n";
    xml += serverGroupXml("cluster", {9001, 9002});
    for (int r = 0; r < routes; ++r)
        xml += "<Route VirtualHostGroup=\"hosts\" UriGroup=\"u" + std::to_string(r) + "\" ServerGroup=\"cluster\"/>\n";
    return xml + "</Config>\n";
}

void BM_FindServerGroup(benchmark::State& state) {
    CoreConfig file;
    if (file.init(routesConfig(static_cast<int>(state.range(0)))) != OV_OK) {
        state.SkipWithError("configuration did not load");
        return;
    }
    RequestInfo info;
    requestInfoInit(&info);
    info.hostname = "www.example.com";
    info.port = info.logicalPort = 80;
    info.uri = "/app0/catalog/item.jsp";
    for (auto _ : state) {
        OVRequest request;
        requestInit(&request);
        request.requestInfo = &info;
        request.config = orvaneGetConfig();
        const int rc = orvaneFindServerGroup(&request);
        orvaneReleaseConfig(request.config);
        if (rc != OV_OK) state.SkipWithError("no route matched");
        benchmark::DoNotOptimize(request.serverGroup);
    }
}
BENCHMARK(BM_FindServerGroup)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
