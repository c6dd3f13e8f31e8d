// Route matching cost as the number of routes grows.
//
// Distinct: every route has a URI group of its own ("/appN/*"), as a site
// with one route per application has; the request belongs to the route
// that stands first in the file, the last one a walk over the routes
// reaches.  1 against 1 000 routes shows what each further route costs.
//
// Overlapping: every URI group also holds "*.jsp", so every route matches
// the request and has to be scored: the worst case for any index.
#include <benchmark/benchmark.h>

#include <string>

#include "core_config.h"
#include "lib_mpool.h"
#include "ov_common.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"

namespace {

const char* const REQUEST_HOST = "www.example.com";
const char* const REQUEST_URI = "/app0/catalog/item.jsp";

std::string routesConfig(int routes, bool everyGroupTakesJsp) {
    std::string xml =
        "<Config RefreshInterval=\"-1\">\n"
        "<VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:80\"/>"
        "<VirtualHost Name=\"www.example.com:80\"/></VirtualHostGroup>\n";
    for (int r = 0; r < routes; ++r) {
        xml += "<UriGroup Name=\"u" + std::to_string(r) + "\"><Uri Name=\"/app" + std::to_string(r) + "/*\"/>";
        if (everyGroupTakesJsp) xml += "<Uri Name=\"*.jsp\"/>";
        xml += "</UriGroup>\n";
    }
    xml += serverGroupXml("cluster", {9001, 9002});
    for (int r = 0; r < routes; ++r)
        xml += "<Route VirtualHostGroup=\"hosts\" UriGroup=\"u" + std::to_string(r) + "\" ServerGroup=\"cluster\"/>\n";
    return xml + "</Config>\n";
}

RequestInfo benchRequestInfo() {
    RequestInfo info;
    requestInfoInit(&info);
    info.hostname = REQUEST_HOST;
    info.port = info.logicalPort = 80;
    info.uri = REQUEST_URI;
    return info;
}

void findServerGroup(benchmark::State& state, bool everyGroupTakesJsp) {
    CoreConfig file;
    if (file.init(routesConfig(static_cast<int>(state.range(0)), everyGroupTakesJsp)) != OV_OK) {
        state.SkipWithError("configuration did not load");
        return;
    }
    RequestInfo info = benchRequestInfo();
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

void BM_FindServerGroupDistinct(benchmark::State& state) { findServerGroup(state, false); }
BENCHMARK(BM_FindServerGroupDistinct)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kNanosecond);

void BM_FindServerGroupOverlapping(benchmark::State& state) { findServerGroup(state, true); }
BENCHMARK(BM_FindServerGroupOverlapping)->Arg(1)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The host's early yes-or-no, which also takes and releases a reference on
// the current configuration.
void BM_ShouldHandleRequestDistinct(benchmark::State& state) {
    CoreConfig file;
    if (file.init(routesConfig(static_cast<int>(state.range(0)), false)) != OV_OK) {
        state.SkipWithError("configuration did not load");
        return;
    }
    RequestInfo info = benchRequestInfo();
    for (auto _ : state) {
        const int rc = orvaneShouldHandleRequest(&info);
        if (rc != OV_OK) state.SkipWithError("no route matched");
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_ShouldHandleRequestDistinct)->Arg(1)->Arg(1000)->Unit(benchmark::kNanosecond);

}  // namespace
